// Runs of the tool's entry function inside the test process, where the I/O
// layer's seams (faults, the recorder) reach it.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct Outcome {
    int status = 0;
    std::string output;  // everything the run printed on standard output
    std::string errors;  // and on standard error
};

// One run of the tool with args, in the current directory.
Outcome RunHere(const std::vector<std::string>& args);

}  // namespace testing_support
