// Helpers shared by the tests: temporary directories, small file utilities and
// a runner for the built tool, the same on every system. Paths are UTF-8.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/printf_format.h"
#include "tests/support/process.h"

namespace testing_support {

using Bytes = std::vector<uint8_t>;

// A new folder under the system's temporary folder, its name starting with
// prefix; throws when none can be made.
std::string MakeTempFolder(const std::string& prefix);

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

// The path of a UTF-8 name, for <filesystem> and the file streams.
std::filesystem::path PathOf(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);
void WriteText(const std::string& path, const std::string& text);
Bytes ReadFile(const std::string& path);
// True when a file-system object of that name exists (a dangling link too).
bool Exists(const std::string& path);
uint64_t FileSize(const std::string& path);
// Removes a file (or an empty folder); false when it could not.
bool RemoveFile(const std::string& path);
// Creates a folder; false when it could not (it exists, say).
bool MakeFolder(const std::string& path);
// Makes link a symbolic link to target. False on Windows, where making one
// takes a privilege and the tool treats a link as the file it names: tests
// of links skip there, saying kNoLinks.
bool MakeSymlink(const std::string& target, const std::string& link);
extern const char* const kNoLinks;
// True when path is a symbolic link.
bool IsSymlink(const std::string& path);
// Sets or clears a file's write permission (on Windows its read-only
// attribute); false when it could not.
bool SetWritable(const std::string& path, bool writable);
// The names in a folder ("." and ".." left out), sorted.
std::vector<std::string> NamesIn(const std::string& folder);
// Sets an environment variable of this process (and of the programs it
// starts); an empty value removes it.
void SetEnvironment(const std::string& name, const std::string& value);
// This test process's id, as the system gives it to the tool too.
uint64_t OwnProcessId();
Bytes TextBytes(const std::string& text);
// printf into a string (up to 511 characters).
std::string Format(const char* format, ...) TARVEX_PRINTF(1, 2);
// Deterministic bytes: compressible (a repeating phrase) or not (noise).
Bytes Compressible(size_t n, uint32_t seed = 1);
Bytes Noise(size_t n, uint32_t seed = 1);

struct RunResult {
    // The exit status as a POSIX shell sees it: its low 8 bits (a status
    // of -1 is 255; on Windows the exit code itself is -1), or -1 when the
    // run was killed.
    int status = -1;
    int signal = 0;      // the POSIX signal that ended the run, if one did
    bool killed = false; // ended by the test (a timeout or a kill)
    // Everything written to standard output and to standard error, with
    // Windows line ends (CRLF) made Linux ones.
    std::string output;
    std::string errors;
};

// Whether RunOptions::unprivileged drops privileges on this system (POSIX
// tests run as root); elsewhere the tool runs as the test's own user.
bool RunsUnprivileged();

struct RunOptions {
    // A run as root drops to an unprivileged user first, so that file
    // permissions apply (POSIX only).
    bool unprivileged = false;
    // A run that hangs is ended after 30 s, and (outside sanitizer builds,
    // whose shadow memory needs the address space) one that asks for
    // gigabytes does not get them.
    bool guarded = false;
};

// The built tool.
extern const char* const kToolPath;

// Runs the built tool with args in dir.
RunResult RunTool(const std::string& dir, const std::vector<std::string>& args,
                  RunOptions options = {});

// Starts the built tool with args in dir without waiting for it.
Process StartTool(const std::string& dir, const std::vector<std::string>& args);

// A process result as RunTool gives it.
RunResult ResultOf(ProcessResult result);

}  // namespace testing_support
