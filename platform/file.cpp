#include "platform/file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fault_injection.h"

namespace platform {

File::~File() { Close(); }

File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

int File::Open(const std::string& path, Mode mode) {
    Close();
    int flags = O_CLOEXEC;
    switch (mode) {
        case Mode::Read: flags |= O_RDONLY; break;
        case Mode::ReadWrite: flags |= O_RDWR; break;
        case Mode::Create: flags |= O_RDWR | O_CREAT | O_EXCL; break;
        case Mode::Replace: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    }
    // Never block on a fifo that happens to carry the name.
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK, 0666);
    if (fd < 0) return errno;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fd_ = fd;
    return 0;
}

void File::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

int File::ReadAt(uint64_t offset, void* dst, size_t n, size_t* got) const {
    *got = 0;
    if (fd_ < 0) return EBADF;
    if (int err = FaultCheck(FaultOp::Read)) return err;
    auto* out = static_cast<uint8_t*>(dst);
    while (*got < n) {
        const ssize_t r = ::pread(fd_, out + *got, n - *got, static_cast<off_t>(offset + *got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (r == 0) break;
        *got += static_cast<size_t>(r);
    }
    return 0;
}

int File::ReadExactAt(uint64_t offset, void* dst, size_t n) const {
    size_t got = 0;
    if (int err = ReadAt(offset, dst, n, &got)) return err;
    return got == n ? 0 : EIO;
}

int File::WriteAt(uint64_t offset, const void* src, size_t n) const {
    if (fd_ < 0) return EBADF;
    const auto* in = static_cast<const uint8_t*>(src);
    size_t limit = n;
    const int injected = FaultCheck(FaultOp::Write);
    // An injected fault behaves like a write cut short: half of it lands.
    if (injected) limit = n / 2;
    size_t done = 0;
    while (done < limit) {
        const ssize_t w = ::pwrite(fd_, in + done, limit - done, static_cast<off_t>(offset + done));
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (w == 0) return EIO;
        done += static_cast<size_t>(w);
    }
    return injected;
}

int File::Size(uint64_t* size) const {
    *size = 0;
    if (fd_ < 0) return EBADF;
    if (int err = FaultCheck(FaultOp::Seek)) return err;
    struct stat st;
    if (::fstat(fd_, &st) != 0) return errno;
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
}

int File::Truncate(uint64_t size) const {
    if (fd_ < 0) return EBADF;
    if (int err = FaultCheck(FaultOp::Seek)) return err;
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

int File::Sync() const {
    if (fd_ < 0) return EBADF;
    return ::fsync(fd_) == 0 ? 0 : errno;
}

int File::LockExclusive() const {
    if (fd_ < 0) return EBADF;
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

bool File::IsSameFileAs(const std::string& path) const {
    if (fd_ < 0) return false;
    struct stat mine, other;
    if (::fstat(fd_, &mine) != 0 || ::stat(path.c_str(), &other) != 0) return false;
    return mine.st_dev == other.st_dev && mine.st_ino == other.st_ino;
}

bool PathExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

int ReadWholeFile(const std::string& path, uint64_t limit, std::vector<uint8_t>* out) {
    out->clear();
    File file;
    if (int err = file.Open(path, File::Mode::Read)) return err;
    uint64_t size = 0;
    if (int err = file.Size(&size)) return err;
    if (size >= limit) return EFBIG;
    if (int err = ResizeBuffer(out, static_cast<size_t>(size))) return err;
    size_t got = 0;
    if (int err = file.ReadAt(0, out->data(), out->size(), &got)) return err;
    // The file shrank while it was read: what arrived is not the file.
    if (got != out->size()) return EIO;
    return 0;
}

int ResizeBuffer(std::vector<uint8_t>* buffer, size_t size) {
    if (size > buffer->size()) {
        if (int err = FaultCheck(FaultOp::Alloc)) return err;
    }
    try {
        buffer->resize(size);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (const std::length_error&) {
        return ENOMEM;
    }
    return 0;
}

int CreateTempBeside(const std::string& path, File* file, std::string* tempPath) {
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        *tempPath = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        const int err = file->Open(*tempPath, File::Mode::Create);
        if (err != EEXIST) return err;
    }
    return EEXIST;
}

int LinkNoReplace(const std::string& from, const std::string& to) {
    return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int RenameReplace(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void RemoveFile(const std::string& path) { ::unlink(path.c_str()); }

std::string ErrorText(int err) {
    if (err == EFBIG) return "the file is too large";
    return std::strerror(err);
}

}  // namespace platform
