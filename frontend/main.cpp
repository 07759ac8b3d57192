#include <cstdio>

#include "frontend/session.h"
#include "platform/env.h"

int main(int argc, char** argv) { return tarvex::RunTarvex(argc, argv, stdout, platform::SystemEnv()); }
