/*
 * Holds the one scratch directory of the process in a static string that starts empty, is set by
 * the first ScratchDir call through mkdtemp, and is cleared and removed by an exit handler that
 * same call registers. The file helpers loop over short reads and writes; failures to write go to
 * Broken, while failures to read return false.
 */
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzz {
namespace {

// A function-local static, built on first use and before RemoveDir is registered, so the string is
// still alive when that exit handler runs.
std::string& Dir() {
    static std::string dir;
    return dir;
}

void RemoveDir() {
    if (Dir().empty()) return;
    // rmdir only removes an empty directory, so the files are unlinked first.
    ClearDir(Dir());
    ::rmdir(Dir().c_str());
}

}  // namespace

const std::string& ScratchDir(const char* tag) {
    if (Dir().empty()) {
        const char* base = std::getenv("TMPDIR");
        // With TMPDIR unset or empty and tag "tarvex-fuzz-list", the pattern is
        // "/tmp/tarvex-fuzz-list-XXXXXX".
        std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
        // mkdtemp rewrites the Xs in place, so it needs a writable, null-terminated buffer.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()) == nullptr) Broken("mkdtemp", pattern);
        Dir() = buffer.data();
        // Registered once, since later calls find Dir() already set.
        std::atexit(RemoveDir);
    }
    return Dir();
}

void ClearDir(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Broken("open for writing", path);
    size_t done = 0;
    // write may take fewer bytes than asked, so this loops; a return of zero or less aborts.
    while (done < size) {
        const ssize_t w = ::write(fd, data + done, size - done);
        if (w <= 0) Broken("write", path);
        done += static_cast<size_t>(w);
    }
    ::close(fd);
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    WriteFile(path, bytes.data(), bytes.size());
}

bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes) {
    bytes->clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    // The size comes from fstat; if the file shrinks, read returns 0 and the result is false.
    if (ok) bytes->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (ok && done < bytes->size()) {
        const ssize_t r = ::read(fd, bytes->data() + done, bytes->size() - done);
        if (r <= 0) ok = false;
        else done += static_cast<size_t>(r);
    }
    ::close(fd);
    return ok;
}

bool FileExists(const std::string& path) {
    struct stat st;
    // lstat, so a dangling symbolic link still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names.emplace_back(e->d_name);
        }
    }
    ::closedir(d);
    return names;
}

void Broken(const char* what, const std::string& detail) {
    std::fprintf(stderr, "\n*** invariant broken: %s %s\n", what, detail.c_str());
    std::fflush(stderr);
    // abort skips atexit handlers, so the scratch directory is left in place.
    std::abort();
}

}  // namespace fuzz
