#include "tests/support/harness.h"

#include "tests/support/process.h"

#include <cerrno>
#include <cstdarg>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

namespace testing_support {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarvex-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
    ::chmod(path_.c_str(), 0777);
}

TempDir::~TempDir() {
    if (!previous_.empty()) {
        if (::chdir(previous_.c_str()) != 0) std::perror("chdir");
    }
    const std::string command = "rm -rf '" + path_ + "'";
    if (std::system(command.c_str()) != 0) std::perror("rm");
}

void TempDir::Enter() {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) throw std::runtime_error("getcwd failed");
    previous_ = cwd;
    if (::chdir(path_.c_str()) != 0) throw std::runtime_error("chdir failed");
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteText(const std::string& path, const std::string& text) { WriteFile(path, TextBytes(text)); }

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

uint64_t FileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string Format(const char* format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

Bytes Compressible(size_t n, uint32_t seed) {
    const std::string phrase = "the quick brown fox " + std::to_string(seed) + " ";
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(phrase[i % phrase.size()]);
    return out;
}

Bytes Noise(size_t n, uint32_t seed) {
    Bytes out(n);
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

void ExecTool(const std::string& dir, const std::vector<std::string>& args) {
    if (::chdir(dir.c_str()) != 0) _exit(127);
    std::vector<std::string> words = {TARVEX_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
}

RunResult RunTool(const std::string& dir, const std::vector<std::string>& args, RunOptions options) {
    ProcessOptions run;
    run.dir = dir;
    run.unprivileged = options.unprivileged;
    if (options.guarded) {
        // Sanitizers need the address space for their shadow memory.
#if !defined(__SANITIZE_ADDRESS__)
        run.memoryLimit = uint64_t{1} << 30;
#endif
        run.timeoutMs = 30000;
    }
    const ProcessResult r = RunProcess(TARVEX_BINARY, args, run);
    RunResult result;
    result.status = r.exited ? r.status : -1;
    result.signal = r.signal;
    result.output = r.output;
    result.errors = r.errors;
    return result;
}

}  // namespace testing_support
