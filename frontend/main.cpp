#include <cstdio>

#include "frontend/session.h"

int main(int argc, char** argv) { return tarvex::RunTarvex(argc, argv, stdout); }
