/*
 * Runs the tool's entry function with a text output for each stream and the test environment,
 * returning its status and both streams' text.
 */
#include "tests/in_process.h"

#include "frontend/output.h"
#include "frontend/session.h"
#include "tests/support/fault_env.h"

namespace testing_support {

Outcome RunHere(const std::vector<std::string>& args) {
    tarvex::TextOutput out;
    tarvex::TextOutput err;
    Outcome outcome;
    outcome.status = tarvex::RunTarvex(args, out, err, TestEnv());
    outcome.output = out.Take();
    outcome.errors = err.Take();
    return outcome;
}

}  // namespace testing_support
