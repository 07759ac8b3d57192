#include "platform/file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// Names of the tool's own files beside a target: TARGET + marker + PID-N.
constexpr const char* kTempMarker = ".tarvex-tmp-";
constexpr const char* kAsideMarker = ".tarvex-old-";
// The piece size of copies and reads that pass through a buffer.
constexpr size_t kPieceSize = size_t{1} << 20;
// The most one system copy is asked for at a time.
constexpr size_t kSystemCopyMax = size_t{1} << 30;
// Links followed at most when resolving a name, as the kernel's limit.
constexpr int kMostLinks = 40;

// Errors with which the system refuses a copy that a copy through a buffer
// can still make.
bool CopyRefused(int err) {
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP;
}

std::string NameBeside(Env& env, const std::string& target, const char* marker) {
    static std::atomic<unsigned> counter{0};
    return target + marker + std::to_string(env.ProcessId()) + "-" + std::to_string(counter++);
}

// The process id a name of the tool's own with that marker carries, or 0
// when name is not one; *at tells where the marker starts.
uint64_t OwnerOf(const std::string& name, const char* marker, size_t* at) {
    *at = name.rfind(marker);
    if (*at == std::string::npos || *at == 0) return 0;
    const char* p = name.c_str() + *at + std::strlen(marker);
    uint64_t pid = 0;
    size_t digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 10; ++p, ++digits) pid = pid * 10 + static_cast<uint64_t>(*p - '0');
    if (digits == 0 || *p++ != '-' || !(*p >= '0' && *p <= '9')) return 0;
    while (*p >= '0' && *p <= '9') ++p;
    return *p == '\0' ? pid : 0;
}

bool IsSeparator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

size_t LastSeparator(const std::string& path) {
    for (size_t i = path.size(); i > 0; --i) {
        if (IsSeparator(path[i - 1])) return i - 1;
    }
    return std::string::npos;
}

}  // namespace

File::~File() { Close(); }

File::File(File&& other) noexcept : env_(other.env_), handle_(other.handle_), id_(other.id_) {
    other.handle_ = kNoHandle;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        Close();
        env_ = other.env_;
        handle_ = other.handle_;
        id_ = other.id_;
        other.handle_ = kNoHandle;
    }
    return *this;
}

int File::Adopt(Env& env, Handle handle) {
    env_ = &env;
    handle_ = handle;
    FileInfo info;
    if (int err = env.Info(handle, &info)) {
        Close();
        return err;
    }
    id_ = info.id;
    return 0;
}

int File::Open(Env& env, const std::string& path, Mode mode) {
    Close();
    Handle handle = kNoHandle;
    if (int err = env.Open(path, mode, &handle)) return err;
    const int err = Adopt(env, handle);
    // A file this call created and cannot use is no file of anyone's.
    if (err != 0 && Creates(mode)) env.Remove(path);
    return err;
}

int File::OpenUnnamedBeside(Env& env, const std::string& path) {
    Close();
    Handle handle = kNoHandle;
    if (int err = env.OpenUnnamedBeside(path, &handle)) return err;
    return Adopt(env, handle);
}

int File::LinkAs(const std::string& path) const {
    if (!IsOpen()) return EBADF;
    return env_->LinkAs(handle_, path);
}

void File::Close() {
    if (IsOpen()) {
        env_->Close(handle_);
        handle_ = kNoHandle;
    }
}

int File::ReadAt(uint64_t offset, void* dst, size_t n, size_t* got) const {
    *got = 0;
    if (!IsOpen()) return EBADF;
    return env_->ReadAt(handle_, offset, dst, n, got);
}

int File::ReadExactAt(uint64_t offset, void* dst, size_t n) const {
    size_t got = 0;
    if (int err = ReadAt(offset, dst, n, &got)) return err;
    return got == n ? 0 : EIO;
}

int File::WriteAt(uint64_t offset, const void* src, size_t n) const {
    if (!IsOpen()) return EBADF;
    size_t written = 0;
    return env_->WriteAt(handle_, offset, src, n, &written);
}

int File::Size(uint64_t* size) const {
    *size = 0;
    FileInfo info;
    if (int err = Info(&info)) return err;
    *size = info.size;
    return 0;
}

int File::Info(FileInfo* info) const {
    if (!IsOpen()) return EBADF;
    return env_->Info(handle_, info);
}

int File::Truncate(uint64_t size) const {
    if (!IsOpen()) return EBADF;
    return env_->Truncate(handle_, size);
}

int File::Sync() const {
    if (!IsOpen()) return EBADF;
    return env_->Sync(handle_);
}

void File::StartWriteback(uint64_t offset, uint64_t n) const {
    if (IsOpen()) env_->StartWriteback(handle_, offset, n);
}

int File::LockExclusive() const {
    if (!IsOpen()) return EBADF;
    return env_->Lock(handle_, true);
}

int File::TryLockExclusive() const {
    if (!IsOpen()) return EBADF;
    return env_->Lock(handle_, false);
}

bool File::IsSameFileAs(const std::string& path) const {
    if (!IsOpen()) return false;
    FileInfo other;
    return env_->PathInfo(path, true, &other) == 0 && other.id == id_;
}

bool NameIsFile(Env& env, const std::string& path, const FileId& id) {
    FileInfo info;
    return env.PathInfo(path, false, &info) == 0 && !info.symlink && info.id == id;
}

NewFile::~NewFile() { Discard(); }

void NewFile::Discard() {
    file_.Close();
    if (!committed_ && !tempPath_.empty()) env_->Remove(tempPath_);
    tempPath_.clear();
}

int NewFile::Begin(Env& env, const std::string& path) {
    Discard();
    env_ = &env;
    target_ = path;
    committed_ = false;
    if (file_.OpenUnnamedBeside(env, path) == 0) return 0;
    // No unnamed files here: a temporary name, never one that exists.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string temp = TemporaryName(env, path);
        const int err = file_.Open(env, temp, File::Mode::Create);
        if (err == 0) tempPath_ = temp;
        if (err != EEXIST) return err;
    }
    return EEXIST;
}

int NewFile::Commit(bool replace, bool durable) {
    if (!file_.IsOpen()) return EBADF;
    // Where no sync of the whole file system follows, each file is synced
    // as it is committed.
    if (durable || !env_->SyncsWholeFileSystems()) {
        if (int err = file_.Sync()) return err;
    }
    if (tempPath_.empty() && !replace) {
        if (int err = file_.LinkAs(target_)) return err;
    } else {
        // A rename is the one step that replaces a name; it needs a name to
        // start from.
        while (tempPath_.empty()) {
            const std::string temp = TemporaryName(*env_, target_);
            const int err = file_.LinkAs(temp);
            if (err == 0) tempPath_ = temp;
            if (err != 0 && err != EEXIST) return err;
        }
        // Windows renames nothing over a file that is open: the temporary
        // file is closed first (its contents are on disk or in the cache).
        file_.Close();
        if (replace) {
            if (int err = env_->Rename(tempPath_, target_)) return err;
        } else {
            if (int err = env_->Link(tempPath_, target_)) return err;
            env_->Remove(tempPath_);
        }
        tempPath_.clear();
    }
    committed_ = true;
    file_.Close();
    return durable ? env_->SyncDirectoryOf(target_) : 0;
}

bool PathExists(Env& env, const std::string& path) {
    FileInfo info;
    return env.PathInfo(path, false, &info) == 0;
}

bool IsDirectory(Env& env, const std::string& path) {
    FileInfo info;
    return env.PathInfo(path, true, &info) == 0 && info.directory;
}

bool IsSameFile(Env& env, const std::string& a, const std::string& b) {
    FileInfo x, y;
    return env.PathInfo(a, true, &x) == 0 && env.PathInfo(b, true, &y) == 0 && x.id == y.id;
}

int CopyBytes(const File& from, uint64_t fromOffset, const File& to, uint64_t toOffset, uint64_t n,
              ByteBuffer* buffer, bool* sourceFailed) {
    bool readFailed = false;
    if (sourceFailed == nullptr) sourceFailed = &readFailed;
    *sourceFailed = false;
    uint64_t done = 0;
    bool system = true;
    while (done < n) {
        if (system) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, kSystemCopyMax));
            size_t copied = 0;
            const int err = from.env().CopyRange(from.handle(), fromOffset + done, to.handle(), toOffset + done, want,
                                                 &copied, sourceFailed);
            done += copied;
            if (err != 0 && (*sourceFailed || !CopyRefused(err))) return err;
            // Refused, or stopped short: the rest goes through the buffer,
            // which also tells a short source from a refusal.
            if (err != 0 || copied < want) system = false;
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

int ReadWholeFile(Env& env, const std::string& path, uint64_t limit, ByteBuffer* out) {
    out->clear();
    File file;
    if (int err = file.Open(env, path, File::Mode::Read)) return err;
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

int ResolveLinks(Env& env, const std::string& path, std::string* real) {
    std::string current = path;
    for (int hop = 0; hop <= kMostLinks; ++hop) {
        FileInfo info;
        if (env.PathInfo(current, false, &info) != 0 || !info.symlink) {
            *real = current;
            return 0;
        }
        std::string target;
        if (int err = env.ReadLink(current, &target)) return err;
        const bool absolute = !target.empty() && (IsSeparator(target[0]) || (target.size() > 1 && target[1] == ':'));
        const size_t slash = LastSeparator(current);
        current = absolute || slash == std::string::npos ? target : current.substr(0, slash + 1) + target;
    }
    return ELOOP;
}

std::string TemporaryName(Env& env, const std::string& target) { return NameBeside(env, target, kTempMarker); }

std::string AsideName(Env& env, const std::string& target) { return NameBeside(env, target, kAsideMarker); }

void RemoveDeadTemporaries(Env& env, const std::string& directory) {
    std::vector<std::string> names;
    if (env.ListDirectory(directory, &names) != 0) return;
    for (const std::string& name : names) {
        // A process that no longer exists left it; one that does may still
        // be writing it.
        size_t at = 0;
        if (const uint64_t owner = OwnerOf(name, kTempMarker, &at); owner > 0) {
            if (!env.ProcessAlive(owner)) env.Remove(JoinPath(directory, name));
            continue;
        }
        if (const uint64_t owner = OwnerOf(name, kAsideMarker, &at); owner > 0 && !env.ProcessAlive(owner)) {
            const std::string path = JoinPath(directory, name);
            const std::string original = JoinPath(directory, name.substr(0, at));
            if (PathExists(env, original)) {
                env.Remove(path);
            } else if (env.Rename(path, original) == 0) {
                env.SyncDirectoryOf(original);
            }
        }
    }
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = LastSeparator(path);
    if (slash == std::string::npos) return ".";
    if (slash == 0) return path.substr(0, 1);
    return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
    const size_t slash = LastSeparator(path);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir == ".") return name;
    if (IsSeparator(dir.back())) return dir + name;
#ifdef _WIN32
    return dir + "\\" + name;
#else
    return dir + "/" + name;
#endif
}

bool StaysInFolder(const std::string& path) {
    if (path.empty() || IsSeparator(path[0])) return false;
#ifdef _WIN32
    // A drive ("C:x", "C:\\x") is another folder's.
    if (path.size() >= 2 && path[1] == ':') return false;
#endif
    for (size_t at = 0; at <= path.size();) {
        size_t end = at;
        while (end < path.size() && !IsSeparator(path[end])) ++end;
        if (path.compare(at, end - at, "..") == 0) return false;
        at = end + 1;
    }
    return true;
}

}  // namespace platform
