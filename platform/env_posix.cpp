// The system interface on POSIX systems. Linux's own calls (unnamed files,
// copies in the kernel, writeback hints, whole-file-system syncs) are the
// fast path where the kernel has them; each has a portable fallback, and
// TARVEX_PORTABLE_IO builds every fallback, the paths macOS and the BSDs
// take, so that they are built and tested here too.
#ifndef _WIN32

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/env.h"

#if defined(__linux__) && !defined(TARVEX_PORTABLE_IO)
// Selects the Linux-only calls below (O_TMPFILE, linkat through /proc, copy_file_range,
// sync_file_range, syncfs); TARVEX_PORTABLE_IO leaves it undefined so every fallback branch
// compiles instead.
#define TARVEX_LINUX_CALLS 1
#endif

namespace platform {
namespace {

// The mode keeps only the permission, set-id and sticky bits (07777), and hidden stays false
// because POSIX keeps no such mark.
FileInfo InfoOf(const struct stat& st) {
    FileInfo info;
    info.id = FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    info.size = static_cast<uint64_t>(st.st_size);
    info.links = static_cast<uint32_t>(st.st_nlink);
    info.regular = S_ISREG(st.st_mode);
    info.directory = S_ISDIR(st.st_mode);
    info.symlink = S_ISLNK(st.st_mode);
    info.fifo = S_ISFIFO(st.st_mode);
    info.mode = static_cast<uint32_t>(st.st_mode & 07777);
    return info;
}

// Handles on POSIX are file descriptors held in the wider Handle type, so each method narrows back
// to int for the system call.
int Fd(Handle handle) { return static_cast<int>(handle); }

// Takes fd when it is a regular file; closes it otherwise. A file opened
// without blocking (in case it was a fifo) is made to block again.
int Adopt(int fd, bool openedNonBlocking, Handle* handle) {
    // Checks the opened object itself with fstat rather than the name, so the type tested is that
    // of the descriptor about to be handed out.
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    // The descriptor is closed before any refusal, so a caller never ends up holding a directory
    // (EISDIR) or a device, fifo or socket (EINVAL).
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
    // Clears O_NONBLOCK so later reads and writes behave as on a blocking descriptor; the fcntl
    // results are not checked.
    if (openedNonBlocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *handle = fd;
    return 0;
}

// Holds no state of its own; the single instance from SystemEnv serves every caller.
class PosixEnv final : public Env {
public:
    int Open(const std::string& path, OpenMode mode, Handle* handle) override {
        // O_CLOEXEC on every open keeps the descriptor out of any program started by exec.
        int flags = O_CLOEXEC;
        switch (mode) {
            case OpenMode::Read: flags |= O_RDONLY; break;
            case OpenMode::ReadWrite: flags |= O_RDWR; break;
            case OpenMode::ReadNoFollow: flags |= O_RDONLY | O_NOFOLLOW; break;
            case OpenMode::ReadWriteNoFollow: flags |= O_RDWR | O_NOFOLLOW; break;
            // Both create modes use O_EXCL, so any existing name fails with EEXIST instead of
            // being opened or followed.
            case OpenMode::Create:
            case OpenMode::CreatePrivate: flags |= O_RDWR | O_CREAT | O_EXCL; break;
        }
        // Never block on a fifo that happens to carry the name; a new file
        // cannot be one.
        const bool nonBlocking = !Creates(mode);
        // The permission argument only counts when a file is created: 0600 stays owner-only
        // whatever the umask, because the umask can only remove bits, while 0666 is cut down by
        // it.
        const int fd = ::open(path.c_str(), flags | (nonBlocking ? O_NONBLOCK : 0),
                              mode == OpenMode::CreatePrivate ? 0600 : 0666);
        if (fd < 0) return errno;
        const int err = Adopt(fd, nonBlocking, handle);
        // A file this call created and cannot hand over is no one's.
        if (err != 0 && Creates(mode)) ::unlink(path.c_str());
        return err;
    }

    int OpenUnnamedBeside(const std::string& path, Handle* handle) override {
#if defined(TARVEX_LINUX_CALLS) && defined(O_TMPFILE)
        const size_t slash = path.rfind('/');
        // The directory part of path: "a/b" gives "a", "/x" gives "/", and a bare "x" gives ".".
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        // O_TMPFILE creates a file with no name in dir that is freed on close unless LinkAs names
        // it; where the file system lacks it, the open's errno goes back to the caller.
        const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd < 0) return errno;
        return Adopt(fd, false, handle);
#else
        (void)path;
        (void)handle;
        return EOPNOTSUPP;
#endif
    }

    int LinkAs(Handle handle, const std::string& path) override {
#if defined(TARVEX_LINUX_CALLS)
        // Through /proc, which needs no privilege (AT_EMPTY_PATH would).
        const std::string self = "/proc/self/fd/" + std::to_string(Fd(handle));
        // AT_SYMLINK_FOLLOW makes linkat resolve the /proc entry to the open file itself rather
        // than link the entry; as with link, an existing path gives EEXIST.
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
        return 0;
#else
        (void)handle;
        (void)path;
        return EOPNOTSUPP;
#endif
    }

    void Close(Handle handle) override { ::close(Fd(handle)); }

    // Loops because pread may return fewer bytes than asked. EINTR retries, and a 0 return is end
    // of file, so the result is 0 with a short *got: 10 bytes at offset 95 of a 100-byte file give
    // *got 5.
    int ReadAt(Handle handle, uint64_t offset, void* dst, size_t n, size_t* got) override {
        *got = 0;
        auto* out = static_cast<uint8_t*>(dst);
        while (*got < n) {
            const ssize_t r = ::pread(Fd(handle), out + *got, n - *got, static_cast<off_t>(offset + *got));
            if (r < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (r == 0) break;
            *got += static_cast<size_t>(r);
        }
        return 0;
    }

    int WriteAt(Handle handle, uint64_t offset, const void* src, size_t n, size_t* written) override {
        *written = 0;
        const auto* in = static_cast<const uint8_t*>(src);
        while (*written < n) {
            const ssize_t w = ::pwrite(Fd(handle), in + *written, n - *written, static_cast<off_t>(offset + *written));
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            // A pwrite that writes nothing would make this loop spin forever, so it ends as EIO,
            // with *written still counting what landed before.
            if (w == 0) return EIO;
            *written += static_cast<size_t>(w);
        }
        return 0;
    }

    int CopyRange(Handle from, uint64_t fromOffset, Handle to, uint64_t toOffset, size_t n, size_t* copied,
                  bool* sourceFailed) override {
        *copied = 0;
        *sourceFailed = false;
#if defined(TARVEX_LINUX_CALLS)
        // in and out are rebuilt from *copied on each round, so a retry after EINTR resumes at the
        // exact next byte.
        while (*copied < n) {
            loff_t in = static_cast<loff_t>(fromOffset + *copied);
            loff_t out = static_cast<loff_t>(toOffset + *copied);
            const ssize_t c = ::copy_file_range(Fd(from), &in, Fd(to), &out, n - *copied, 0);
            if (c < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            // Zero bytes copied means the source has ended; the short count goes back with result
            // 0.
            if (c == 0) break;
            *copied += static_cast<size_t>(c);
        }
        return 0;
#else
        (void)from;
        (void)fromOffset;
        (void)to;
        (void)toOffset;
        (void)n;
        // ENOSYS sends the caller to its copy through a buffer.
        return ENOSYS;
#endif
    }

    int Info(Handle handle, FileInfo* info) override {
        struct stat st;
        if (::fstat(Fd(handle), &st) != 0) return errno;
        *info = InfoOf(st);
        return 0;
    }

    int Truncate(Handle handle, uint64_t size) override {
        // Retried only while interrupted by a signal; any other failure returns its errno.
        while (::ftruncate(Fd(handle), static_cast<off_t>(size)) != 0) {
            if (errno != EINTR) return errno;
        }
        return 0;
    }

    int SetMode(Handle handle, uint32_t mode) override {
        return ::fchmod(Fd(handle), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
    }

    // On macOS a failed F_FULLFSYNC, which some file systems refuse, falls through to a plain
    // fsync.
    int Sync(Handle handle) override {
#if defined(__APPLE__)
        // fsync leaves the data in the drive's cache on macOS.
        if (::fcntl(Fd(handle), F_FULLFSYNC) == 0) return 0;
#endif
        return ::fsync(Fd(handle)) == 0 ? 0 : errno;
    }

    void StartWriteback(Handle handle, uint64_t offset, uint64_t n) override {
#if defined(TARVEX_LINUX_CALLS)
        ::sync_file_range(Fd(handle), static_cast<off64_t>(offset), static_cast<off64_t>(n), SYNC_FILE_RANGE_WRITE);
#else
        (void)handle;
        (void)offset;
        (void)n;
#endif
    }

    int Lock(Handle handle, bool wait) override {
        // flock locks the whole open file, not a byte range; LOCK_NB makes a held lock fail at
        // once with EWOULDBLOCK instead of waiting.
        while (::flock(Fd(handle), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
            if (errno == EINTR) continue;
            return errno == EWOULDBLOCK ? EWOULDBLOCK : errno;
        }
        return 0;
    }

    int JournalTrust(Handle journal, Handle archive, std::string* refusal) override {
        refusal->clear();
        struct stat j;
        struct stat a;
        if (::fstat(Fd(journal), &j) != 0 || ::fstat(Fd(archive), &a) != 0) return errno;
        // Together these allow a journal owned by someone else whose group is that of a
        // group-writable archive: archive 0664 with gid 100 and journal 0660 with gid 100 passes
        // every test below.
        const bool groupWritesArchive = (a.st_mode & S_IWGRP) != 0;
        const bool sameGroup = j.st_gid == a.st_gid;
        if (!S_ISREG(j.st_mode)) {
            *refusal = "it is not a regular file";
        } else if (j.st_uid != a.st_uid && j.st_uid != 0 && !(groupWritesArchive && sameGroup)) {
            *refusal = "it belongs to " + UserText(j.st_uid) + ", who could not have written the archive (it belongs to " +
                       UserText(a.st_uid) + ")";
        } else if ((j.st_mode & S_IWOTH) != 0) {
            *refusal = "it belongs to " + UserText(j.st_uid) + ", and every user may write it";
        } else if ((j.st_mode & S_IWGRP) != 0 && !(groupWritesArchive && sameGroup)) {
            *refusal = "it belongs to " + UserText(j.st_uid) + ", and the members of " + GroupText(j.st_gid) +
                       " may write it but not the archive";
        }
        // 0 whenever both fstat calls succeed, so a refusal reaches the caller only through
        // *refusal.
        return 0;
    }

    int ShareJournalWith(Handle journal, Handle archive) override {
        struct stat a;
        if (::fstat(Fd(archive), &a) != 0) return errno;
        // When the archive's group cannot write it, the journal keeps the owner-only mode it was
        // created with.
        if ((a.st_mode & S_IWGRP) == 0) return 0;
        // An owner of -1 leaves the owner unchanged, so only the group moves to the archive's.
        if (::fchown(Fd(journal), static_cast<uid_t>(-1), a.st_gid) != 0) return errno;
        return ::fchmod(Fd(journal), 0660) == 0 ? 0 : errno;
    }

    int PathInfo(const std::string& path, bool followLinks, FileInfo* info) override {
        struct stat st;
        // Only lstat reports the link itself, which is the only way FileInfo::symlink can come out
        // true.
        if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return errno;
        *info = InfoOf(st);
        return 0;
    }

    int ReadLink(const std::string& path, std::string* target) override {
        // readlink neither ends the text with NUL nor says when it cut it, so a result that fills
        // the buffer may be cut; the buffer then doubles from 256 bytes up to 65536, past which
        // the result is ENAMETOOLONG.
        std::vector<char> buffer(256);
        for (;;) {
            const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
            if (n < 0) return errno;
            if (static_cast<size_t>(n) < buffer.size()) {
                target->assign(buffer.data(), static_cast<size_t>(n));
                return 0;
            }
            if (buffer.size() >= 65536) return ENAMETOOLONG;
            buffer.resize(buffer.size() * 2);
        }
    }

    int Rename(const std::string& from, const std::string& to) override {
        // rename puts from in place of to in one step, even while to is open.
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    }

    int Link(const std::string& existing, const std::string& name) override {
        return ::link(existing.c_str(), name.c_str()) == 0 ? 0 : errno;
    }

    // Open descriptors of the file stay usable after unlink, and the data goes when the last one
    // closes.
    int Remove(const std::string& path) override { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

    // 0777 is cut down by the umask.
    int MakeDirectory(const std::string& path) override { return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno; }

    int ListDirectory(const std::string& path, std::vector<std::string>* names) override {
        names->clear();
        // Closed however this returns: a name that cannot be stored throws.
        const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
        if (dir == nullptr) return errno;
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names->push_back(name);
        }
        return 0;
    }

    int Glob(const std::string& pattern, std::vector<std::string>* paths) override {
        paths->clear();
        glob_t found{};
        // Freed however this returns: a path that cannot be stored throws.
        const std::unique_ptr<glob_t, void (*)(glob_t*)> owner(&found, ::globfree);
        // With flags 0 glob returns its matches sorted. Any result but GLOB_NOSPACE returns 0, and
        // paths are filled only on success, so no match gives an empty list.
        const int rc = ::glob(pattern.c_str(), 0, nullptr, &found);
        if (rc == 0) {
            for (size_t i = 0; i < found.gl_pathc; ++i) paths->push_back(found.gl_pathv[i]);
        }
        if (rc == GLOB_NOSPACE) return ENOMEM;
        return 0;
    }

    int SyncDirectoryOf(const std::string& path) override {
        const size_t slash = path.rfind('/');
        // Derives the directory as OpenUnnamedBeside does.
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        return SyncPath(dir);
    }

    int SyncFileSystemOf(const std::string& path) override {
#if defined(TARVEX_LINUX_CALLS)
        // syncfs through any descriptor on a file system flushes that whole file system; a
        // read-only open of a directory path works for this too.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        const int err = ::syncfs(fd) == 0 ? 0 : errno;
        ::close(fd);
        return err;
#else
        // No whole-file-system sync: the files were synced one by one as
        // they were written (see SyncsWholeFileSystems); what is left is the folder.
        return SyncPath(path);
#endif
    }

    // True tells callers that SyncFileSystemOf covers their files, so they need not fsync each one
    // as it is written.
    bool SyncsWholeFileSystems() override {
#if defined(TARVEX_LINUX_CALLS)
        return true;
#else
        return false;
#endif
    }

    uint64_t ProcessId() override { return static_cast<uint64_t>(::getpid()); }

    bool ProcessAlive(uint64_t pid) override {
        // kill takes 0 to mean the caller's process group, and an id above INT32_MAX could come
        // out as a negative pid_t, which names a group, so both are refused first.
        if (pid == 0 || pid > static_cast<uint64_t>(INT32_MAX)) return false;
        // Signal 0 only tests for the process; EPERM means it exists but belongs to another user,
        // so only ESRCH counts as gone.
        return !(::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
    }

private:
    static std::string UserText(uid_t uid) {
        std::string text = "user " + std::to_string(uid);
        struct passwd entry;
        struct passwd* found = nullptr;
        std::vector<char> buffer(16384);
        // On a failed lookup or no entry the text stays the bare number, as "user 1001"; otherwise
        // the name is added: "user 1001 (bob)".
        if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
            text += std::string(" (") + found->pw_name + ")";
        }
        return text;
    }

    static std::string GroupText(gid_t gid) {
        std::string text = "group " + std::to_string(gid);
        struct group entry;
        struct group* found = nullptr;
        std::vector<char> buffer(16384);
        if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
            text += std::string(" (") + found->gr_name + ")";
        }
        return text;
    }

    // Opening a directory read-only and calling fsync on it makes the names created, renamed or
    // removed in it durable.
    static int SyncPath(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        const int err = ::fsync(fd) == 0 ? 0 : errno;
        ::close(fd);
        return err;
    }
};

}  // namespace

Env& SystemEnv() {
    // A function-local static is built on the first call, and its construction is thread-safe, so
    // every caller gets the same instance.
    static PosixEnv env;
    return env;
}

// On POSIX only the slash and NUL are barred from a name, besides the empty name, "." and "..".
bool HoldsAsFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

bool StandardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

uint32_t TerminalColumns() {
    struct winsize size {};
    // The ioctl fails when standard output is no terminal, giving 0; a terminal that reports 0
    // columns gives 0 as well.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

// POSIX terminals act on escapes without setup, so why is never written.
bool EnableTerminalEscapes(std::string*) { return true; }

bool TerminalHasDirectColour() {
    const char* colour = std::getenv("COLORTERM");
    if (colour == nullptr) return false;
    // The match is exact and case-sensitive; any other value, or COLORTERM unset, means no direct
    // colour.
    return std::strcmp(colour, "truecolor") == 0 || std::strcmp(colour, "24bit") == 0;
}

void StandardOutputAsBytes() {}

std::string ErrorText(int err) {
    // EFBIG gets its own wording; every other value uses the C library's text.
    if (err == EFBIG) return "the file is too large";
    return std::strerror(err);
}

// On POSIX argv is taken byte for byte, with no conversion.
std::vector<std::string> CommandLineWords(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void PrepareConsole() {}

// Any bytes but a slash and NUL make a name here.
const char* WhyNotAFileName(std::string_view) { return nullptr; }

}  // namespace platform

#endif  // _WIN32
