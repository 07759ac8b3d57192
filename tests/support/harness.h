// Helpers shared by the tests: temporary directories, small file utilities and
// a runner for the built tool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

using Bytes = std::vector<uint8_t>;

// A fresh directory under the system temp dir, removed with its contents on
// destruction. Enter() makes it the current directory until destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    void Enter();

private:
    std::string path_;
    std::string previous_;
};

void WriteFile(const std::string& path, const Bytes& bytes);
void WriteText(const std::string& path, const std::string& text);
Bytes ReadFile(const std::string& path);
bool Exists(const std::string& path);
uint64_t FileSize(const std::string& path);
Bytes TextBytes(const std::string& text);
// printf into a string (up to 511 characters).
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Deterministic bytes: compressible (a repeating phrase) or not (noise).
Bytes Compressible(size_t n, uint32_t seed = 1);
Bytes Noise(size_t n, uint32_t seed = 1);

struct RunResult {
    int status = -1;     // exit status 0..255, or -1 when killed by a signal
    int signal = 0;      // the signal that ended the run, if one did
    std::string output;  // everything written to standard output
    std::string errors;  // and to standard error
};

struct RunOptions {
    // A run as root drops to an unprivileged user first, so that file
    // permissions apply.
    bool unprivileged = false;
    // A run that hangs is ended by an alarm after 30 s, and (outside
    // sanitizer builds, whose shadow memory needs the address space) one
    // that asks for gigabytes does not get them.
    bool guarded = false;
};

// Runs the built tool with args in dir.
RunResult RunTool(const std::string& dir, const std::vector<std::string>& args,
                  RunOptions options = {});

// In a forked child: becomes the built tool with args, in dir.
[[noreturn]] void ExecTool(const std::string& dir, const std::vector<std::string>& args);

}  // namespace testing_support
