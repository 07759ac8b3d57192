/*
 * Prepares the console, takes the command line as UTF-8 words, drops the program's own name and
 * runs the tool with stdout and stderr, returning its status.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "frontend/session.h"
#include "platform/env.h"

int main(int argc, char** argv) {
    platform::PrepareConsole();
    // The words as UTF-8, whatever the system gave argv in.
    const std::vector<std::string> words = platform::CommandLineWords(argc, argv);
    tarvex::StreamOutput out(stdout);
    tarvex::StreamOutput err(stderr, stdout);
    // The empty check keeps begin() + 1 from going past end() when no words were given.
    return tarvex::RunTarvex(std::vector<std::string>(words.begin() + (words.empty() ? 0 : 1), words.end()), out, err,
                             platform::SystemEnv());
}
