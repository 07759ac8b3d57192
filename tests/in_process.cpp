#include "tests/support/fault_env.h"
#include "tests/in_process.h"

#include <cstdio>

#include "frontend/session.h"

namespace testing_support {

Outcome RunHere(const std::vector<std::string>& args) {
    std::vector<std::string> words = {"tarvex"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::FILE* out = std::tmpfile();
    Outcome outcome;
    outcome.status = tarvex::RunTarvex(static_cast<int>(words.size()), argv.data(), out, testing_support::TestEnv());
    std::fflush(out);
    std::rewind(out);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) outcome.output.append(buf, n);
    std::fclose(out);
    return outcome;
}

}  // namespace testing_support
