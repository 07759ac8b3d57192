/*
 * Implements the shared test helpers: wrappers over std::filesystem and the file streams that take
 * UTF-8 paths through PathOf, a scoped temporary folder, deterministic test data, and the runner
 * that starts the built tool through the process layer and turns its ProcessResult into a
 * RunResult. The helpers that pass an error_code report failure as false, zero or an empty result,
 * while WriteFile, MakeTempFolder and TempDir::Enter throw. RunTool and StartTool both launch
 * kToolPath in a given directory; only RunTool waits, applies the guard limits and retries a start
 * that ran nothing.
 */
#include "tests/support/harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <zlib.h>

#include "platform/env.h"

namespace testing_support {

namespace fs = std::filesystem;

// The path comes from the TARVEX_BINARY macro, set when the tests are built.
const char* const kToolPath = TARVEX_BINARY;

// Each attempt names a folder with a fresh random number; create_directory returns false without
// an error when the name already exists, so a collision just moves on to the next number, and only
// after 100 failed attempts does it throw.
std::string MakeTempFolder(const std::string& prefix) {
    std::random_device random;
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = base / (prefix + std::to_string(random()));
        std::error_code error;
        if (fs::create_directory(candidate, error)) return candidate.u8string();
    }
    throw std::runtime_error("cannot make a temporary folder");
}

TempDir::TempDir() : path_(MakeTempFolder("tarvex-test-")) {
    // Runs as an unprivileged user write here too.
    std::error_code ignored;
    // Opening the folder to every user lets a run made with RunOptions::unprivileged, which drops
    // to another user, create files in it; a failure to change the mode is ignored.
    fs::permissions(PathOf(path_), fs::perms::all, ignored);
}

// Goes back to the directory Enter left before removing the folder, so the process no longer sits
// inside it; failures are printed to stderr instead of thrown, as a throwing destructor would end
// the program.
TempDir::~TempDir() {
    std::error_code error;
    if (!previous_.empty()) {
        fs::current_path(PathOf(previous_), error);
        if (error) std::fprintf(stderr, "cannot leave %s: %s\n", path_.c_str(), error.message().c_str());
    }
    fs::remove_all(PathOf(path_), error);
    if (error) std::fprintf(stderr, "cannot remove %s: %s\n", path_.c_str(), error.message().c_str());
}

void TempDir::Enter() {
    // The previous directory is saved first so the destructor can return to it; entering the
    // folder throws std::filesystem::filesystem_error when it cannot be done.
    previous_ = fs::current_path().u8string();
    fs::current_path(PathOf(path_));
}

fs::path PathOf(const std::string& path) { return fs::u8path(path); }

void WriteFile(const std::string& path, const Bytes& bytes) {
    // trunc means a shorter write leaves no old bytes behind; the single check after the write
    // catches a failed open as well as a failed write.
    std::ofstream out(PathOf(path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteText(const std::string& path, const std::string& text) { WriteFile(path, TextBytes(text)); }

Bytes ReadFile(const std::string& path) {
    std::ifstream in(PathOf(path), std::ios::binary);
    // A missing or unreadable file gives an empty result, the same as an empty file.
    if (!in) return {};
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
    std::error_code error;
    // symlink_status does not follow links, so a link whose target is gone still counts as
    // existing.
    return fs::exists(fs::symlink_status(PathOf(path), error));
}

uint64_t FileSize(const std::string& path) {
    std::error_code error;
    const uintmax_t size = fs::file_size(PathOf(path), error);
    // Any error, such as a missing file or a folder, reads as 0, which looks the same as an empty
    // file.
    return error ? 0 : static_cast<uint64_t>(size);
}

bool RemoveFile(const std::string& path) {
    std::error_code error;
    return fs::remove(PathOf(path), error);
}

bool MakeFolder(const std::string& path) {
    std::error_code error;
    return fs::create_directory(PathOf(path), error);
}

#ifdef _WIN32
const char* const kNoLinks =
    "symbolic links take a privilege on Windows, and the tool treats a link as the file it names there";
bool MakeSymlink(const std::string&, const std::string&) { return false; }
#else
const char* const kNoLinks = "";
bool MakeSymlink(const std::string& target, const std::string& link) {
    std::error_code error;
    fs::create_symlink(PathOf(target), PathOf(link), error);
    return !error;
}
#endif

bool IsSymlink(const std::string& path) {
    std::error_code error;
    return fs::is_symlink(fs::symlink_status(PathOf(path), error));
}

bool SetWritable(const std::string& path, bool writable) {
    constexpr fs::perms kWrite = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    std::error_code error;
    fs::permissions(PathOf(path), kWrite, writable ? fs::perm_options::add : fs::perm_options::remove, error);
    return !error;
}

std::vector<std::string> NamesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // Iteration stops quietly at the first error, so a missing folder gives an empty list and a
    // failure part-way gives the names read so far; sorting makes the order independent of the
    // file system's.
    for (fs::directory_iterator it(PathOf(folder), error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().u8string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

void SetEnvironment(const std::string& name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name.c_str(), value.c_str());
#else
    // An empty value unsets the variable, as _putenv_s with an empty value does on Windows, so
    // both systems treat empty as removal.
    if (value.empty()) {
        ::unsetenv(name.c_str());
    } else {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
#endif
}

uint64_t OwnProcessId() { return platform::SystemEnv().ProcessId(); }

Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string Format(const char* format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    // vsnprintf stops at 511 characters plus the terminator, so a longer result comes back cut
    // short.
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

Bytes Compressible(size_t n, uint32_t seed) {
    // With seed 1 the phrase is the 22 bytes "the quick brown fox 1 " and byte i is phrase[i %
    // 22], so the output repeats every 22 bytes.
    const std::string phrase = "the quick brown fox " + std::to_string(seed) + " ";
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(phrase[i % phrase.size()]);
    return out;
}

Bytes Noise(size_t n, uint32_t seed) {
    Bytes out(n);
    // A xorshift generator; the seed is mixed by a multiply and add first, so seed 0 starts from
    // 12345 instead of 0, a state xorshift would never leave. Each byte is the top 8 bits of the
    // state after one step.
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

namespace {

// Windows line ends as Linux ones: standard output is in text mode there.
std::string LinuxLineEnds(std::string text) {
    size_t kept = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Only a CR directly followed by LF is dropped, and that LF is kept on the next step; a
        // lone CR stays, so "a\r\nb\r" becomes "a\nb\r". kept never passes i, so the string is
        // compacted in place.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        text[kept++] = text[i];
    }
    text.resize(kept);
    return text;
}

}  // namespace

RunResult ResultOf(ProcessResult result) {
    RunResult run;
    // Masking to 8 bits gives the status a POSIX shell would report: an exit code of -1 reads as
    // 255 and 256 as 0; a run that did not exit normally gets -1.
    run.status = result.exited ? (result.status & 0xFF) : -1;
    run.signal = result.signal;
    run.killed = result.killed;
    run.output = LinuxLineEnds(std::move(result.output));
    run.errors = LinuxLineEnds(std::move(result.errors));
    return run;
}

bool RunsUnprivileged() {
#ifdef _WIN32
    return false;
#else
    return true;
#endif
}

RunResult RunTool(const std::string& dir, const std::vector<std::string>& args, RunOptions options) {
    ProcessOptions process;
    process.dir = dir;
    process.unprivileged = options.unprivileged;
    // guarded adds a memory limit of 1 << 30 bytes (1 GiB), left out under AddressSanitizer, and a
    // 30000 ms timeout; unguarded runs have neither.
    if (options.guarded) {
        // Sanitizers need the address space for their shadow memory.
#if !defined(__SANITIZE_ADDRESS__)
        process.memoryLimit = uint64_t{1} << 30;
#endif
        process.timeoutMs = 30000;
    }
    // A start the system refuses ran nothing, so it is tried again: Wine's
    // process start fails now and then ("Internal error") on a busy machine.
    ProcessResult result;
    // A result that neither exited, was killed nor ended by a signal means the start itself
    // failed; up to three starts are made, 200 ms apart, and the last one's error text goes into
    // the exception.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        result = RunProcess(kToolPath, args, process);
        if (result.exited || result.killed || result.signal != 0) return ResultOf(std::move(result));
    }
    throw std::runtime_error("cannot run the tool: " + result.errors);
}

// Unlike RunTool there is no guard, no privilege drop and no retry.
Process StartTool(const std::string& dir, const std::vector<std::string>& args) {
    ProcessOptions process;
    process.dir = dir;
    return Process::Start(kToolPath, args, process);
}

}  // namespace testing_support
