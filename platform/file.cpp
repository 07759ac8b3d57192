#include "platform/file.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// Temporary names: TARGET + kTempMarker + PID-N.
constexpr const char* kTempMarker = ".tarvex-tmp-";
// The piece size of copies and reads that pass through a buffer.
constexpr size_t kPieceSize = size_t{1} << 20;
// The most one kernel copy is asked for at a time.
constexpr size_t kKernelCopyMax = size_t{1} << 30;

// Errors with which the kernel refuses a copy_file_range that a copy
// through a buffer can still make.
bool CopyRefused(int err) {
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP;
}

FileId IdOf(const struct stat& st) {
    return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::string TemporaryName(const std::string& target) {
    static unsigned counter = 0;
    return target + kTempMarker + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// The process id a temporary name carries, or 0 when name is not one.
pid_t TemporaryOwner(const std::string& name) {
    const size_t at = name.rfind(kTempMarker);
    if (at == std::string::npos || at == 0) return 0;
    const char* p = name.c_str() + at + std::strlen(kTempMarker);
    pid_t pid = 0;
    size_t digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 9; ++p, ++digits) pid = pid * 10 + (*p - '0');
    if (digits == 0 || *p++ != '-' || !(*p >= '0' && *p <= '9')) return 0;
    while (*p >= '0' && *p <= '9') ++p;
    return *p == '\0' ? pid : 0;
}

// Removes a name and records it; cleanup passes faultable false, since a
// temporary left behind by a failed cleanup would be debris of its own.
int Unlink(const std::string& path, bool faultable) {
    if (faultable) {
        if (int err = FaultCheck(FaultOp::Name)) return err;
    }
    if (::unlink(path.c_str()) != 0) return errno;
    Record({IoEvent::Kind::Unlink, {}, path, {}, 0, nullptr, 0});
    return 0;
}

}  // namespace

File::~File() { Close(); }

File::File(File&& other) noexcept : fd_(other.fd_), id_(other.id_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        id_ = other.id_;
        other.fd_ = -1;
    }
    return *this;
}

// Takes fd when it is a regular file; closes it otherwise. A file opened
// without blocking (in case it was a fifo) is made to block again.
int File::Adopt(int fd, bool openedNonBlocking) {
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
    if (openedNonBlocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fd_ = fd;
    id_ = IdOf(st);
    return 0;
}

int File::Open(const std::string& path, Mode mode) {
    Close();
    int flags = O_CLOEXEC;
    switch (mode) {
        case Mode::Read: flags |= O_RDONLY; break;
        case Mode::ReadWrite: flags |= O_RDWR; break;
        case Mode::Create: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    }
    if (mode == Mode::Create) {
        if (int err = FaultCheck(FaultOp::Name)) return err;
    }
    // Never block on a fifo that happens to carry the name.
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK, 0666);
    if (fd < 0) return errno;
    if (int err = Adopt(fd, true)) return err;
    if (mode == Mode::Create) Record({IoEvent::Kind::CreateNamed, id_, path, {}, 0, nullptr, 0});
    return 0;
}

int File::OpenUnnamedBeside(const std::string& path) {
    Close();
    if (int err = FaultCheck(FaultOp::Name)) return err;
    const int fd = ::open(DirectoryOf(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    if (int err = Adopt(fd, false)) return err;
    Record({IoEvent::Kind::CreateUnnamed, id_, path, {}, 0, nullptr, 0});
    return 0;
}

int File::LinkAs(const std::string& path) const {
    if (fd_ < 0) return EBADF;
    if (int err = FaultCheck(FaultOp::Name)) return err;
    // Through /proc, which needs no privilege (AT_EMPTY_PATH would).
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
    Record({IoEvent::Kind::LinkFile, id_, path, {}, 0, nullptr, 0});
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
    int err = 0;
    while (done < limit) {
        const ssize_t w = ::pwrite(fd_, in + done, limit - done, static_cast<off_t>(offset + done));
        if (w < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (w == 0) {
            err = EIO;
            break;
        }
        done += static_cast<size_t>(w);
    }
    if (done > 0) Record({IoEvent::Kind::Write, id_, {}, {}, offset, src, done});
    return err != 0 ? err : injected;
}

int File::CopyRangeTo(uint64_t offset, const File& to, uint64_t toOffset, size_t n, size_t* copied,
                      bool* sourceFailed) const {
    *copied = 0;
    *sourceFailed = false;
    if (fd_ < 0 || to.fd_ < 0) return EBADF;
    if (int err = FaultCheck(FaultOp::Read)) {
        *sourceFailed = true;
        return err;
    }
    // An injected fault behaves like a write cut short, as in WriteAt.
    const int injected = FaultCheck(FaultOp::Write);
    const size_t limit = injected ? n / 2 : n;
    int err = 0;
    while (*copied < limit) {
        loff_t in = static_cast<loff_t>(offset + *copied);
        loff_t out = static_cast<loff_t>(toOffset + *copied);
        const ssize_t c = ::copy_file_range(fd_, &in, to.fd_, &out, limit - *copied, 0);
        if (c < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (c == 0) break;
        *copied += static_cast<size_t>(c);
    }
    // The recorder keeps the bytes of every write: it is shown what landed.
    if (*copied > 0 && Recording()) {
        std::vector<uint8_t> landed(std::min(*copied, kPieceSize));
        for (size_t done = 0; done < *copied;) {
            const size_t piece = std::min(landed.size(), *copied - done);
            const ssize_t r = ::pread(to.fd_, landed.data(), piece, static_cast<off_t>(toOffset + done));
            if (r <= 0) break;
            Record({IoEvent::Kind::Write, to.id_, {}, {}, toOffset + done, landed.data(), static_cast<size_t>(r)});
            done += static_cast<size_t>(r);
        }
    }
    return err != 0 ? err : injected;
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
    Record({IoEvent::Kind::Truncate, id_, {}, {}, size, nullptr, 0});
    return 0;
}

int File::Sync() const {
    if (fd_ < 0) return EBADF;
    if (int err = FaultCheck(FaultOp::Sync)) return err;
    if (::fsync(fd_) != 0) return errno;
    Record({IoEvent::Kind::SyncFile, id_, {}, {}, 0, nullptr, 0});
    return 0;
}

void File::StartWriteback(uint64_t offset, uint64_t n) const {
    if (fd_ >= 0) ::sync_file_range(fd_, static_cast<off64_t>(offset), static_cast<off64_t>(n), SYNC_FILE_RANGE_WRITE);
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
    struct stat other;
    if (::stat(path.c_str(), &other) != 0) return false;
    return IdOf(other) == id_;
}

NewFile::~NewFile() { Discard(); }

void NewFile::Discard() {
    file_.Close();
    if (!committed_ && !tempPath_.empty()) Unlink(tempPath_, false);
    tempPath_.clear();
}

int NewFile::Begin(const std::string& path) {
    Discard();
    target_ = path;
    committed_ = false;
    if (file_.OpenUnnamedBeside(path) == 0) return 0;
    // No unnamed files here: a temporary name, never one that exists.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string temp = TemporaryName(path);
        const int err = file_.Open(temp, File::Mode::Create);
        if (err == 0) tempPath_ = temp;
        if (err != EEXIST) return err;
    }
    return EEXIST;
}

int NewFile::Commit(bool replace, bool durable) {
    if (!file_.IsOpen()) return EBADF;
    if (durable) {
        if (int err = file_.Sync()) return err;
    }
    if (tempPath_.empty() && !replace) {
        if (int err = file_.LinkAs(target_)) return err;
    } else {
        // A rename is the one step that replaces a name; it needs a name to
        // start from.
        while (tempPath_.empty()) {
            const std::string temp = TemporaryName(target_);
            const int err = file_.LinkAs(temp);
            if (err == 0) tempPath_ = temp;
            if (err != 0 && err != EEXIST) return err;
        }
        if (replace) {
            if (int err = FaultCheck(FaultOp::Name)) return err;
            if (::rename(tempPath_.c_str(), target_.c_str()) != 0) return errno;
            Record({IoEvent::Kind::Rename, {}, tempPath_, target_, 0, nullptr, 0});
        } else {
            if (int err = FaultCheck(FaultOp::Name)) return err;
            if (::link(tempPath_.c_str(), target_.c_str()) != 0) return errno;
            Record({IoEvent::Kind::LinkFile, file_.Id(), target_, {}, 0, nullptr, 0});
            Unlink(tempPath_, false);
        }
        tempPath_.clear();
    }
    committed_ = true;
    file_.Close();
    return durable ? SyncDirectoryOf(target_) : 0;
}

bool PathExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

int CopyBytes(const File& from, uint64_t fromOffset, const File& to, uint64_t toOffset, uint64_t n,
              ByteBuffer* buffer, bool* sourceFailed) {
    bool readFailed = false;
    if (sourceFailed == nullptr) sourceFailed = &readFailed;
    *sourceFailed = false;
    uint64_t done = 0;
    bool kernel = true;
    while (done < n) {
        if (kernel) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, kKernelCopyMax));
            size_t copied = 0;
            const int err = from.CopyRangeTo(fromOffset + done, to, toOffset + done, want, &copied, sourceFailed);
            done += copied;
            if (err != 0 && (*sourceFailed || !CopyRefused(err))) return err;
            // Refused, or stopped short: the rest goes through the buffer,
            // which also tells a short source from a refusal.
            if (err != 0 || copied < want) kernel = false;
            continue;
        }
        if (buffer->size() < kPieceSize) {
            if (int err = ResizeBuffer(buffer, kPieceSize)) return err;
        }
        // Read before written: a target before its source within one file
        // never overwrites bytes still to be read.
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(n - done, buffer->size()));
        if (int err = from.ReadExactAt(fromOffset + done, buffer->data(), piece)) {
            *sourceFailed = true;
            return err;
        }
        if (int err = to.WriteAt(toOffset + done, buffer->data(), piece)) return err;
        done += piece;
    }
    return 0;
}

int ReadWholeFile(const std::string& path, uint64_t limit, ByteBuffer* out) {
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

int ResizeBuffer(ByteBuffer* buffer, size_t size) {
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

int SyncDirectoryOf(const std::string& path) {
    if (int err = FaultCheck(FaultOp::Sync)) return err;
    const std::string dir = DirectoryOf(path);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int err = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (err == 0) Record({IoEvent::Kind::SyncDirectory, {}, path, {}, 0, nullptr, 0});
    return err;
}

int SyncFileSystemOf(const std::string& path) {
    if (int err = FaultCheck(FaultOp::Sync)) return err;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int err = ::syncfs(fd) == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

int RemoveFile(const std::string& path) { return Unlink(path, true); }

int MakeDirectory(const std::string& path) {
    if (int err = FaultCheck(FaultOp::Name)) return err;
    return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
}

bool IsSameFile(const std::string& a, const std::string& b) {
    struct stat x, y;
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && IdOf(x) == IdOf(y);
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void RemoveDeadTemporaries(const std::string& directory) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> dead;
    while (const dirent* entry = ::readdir(dir)) {
        const pid_t owner = TemporaryOwner(entry->d_name);
        // A process that no longer exists left it; one that does may still
        // be writing it.
        if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH) dead.push_back(entry->d_name);
    }
    ::closedir(dir);
    for (const std::string& name : dead) Unlink(directory + "/" + name, false);
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string ErrorText(int err) {
    if (err == EFBIG) return "the file is too large";
    return std::strerror(err);
}

}  // namespace platform
