#include <cstdio>
#include <string>
#include <vector>

#include "frontend/session.h"
#include "platform/env.h"

int main(int argc, char** argv) {
    tarvex::StreamOutput out(stdout);
    tarvex::StreamOutput err(stderr, stdout);
    return tarvex::RunTarvex(std::vector<std::string>(argv + 1, argv + argc), out, err, platform::SystemEnv());
}
