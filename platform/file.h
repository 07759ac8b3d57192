// Files on top of the system interface (env.h): an open file, a new file
// that takes its name only once complete, copies, and the small helpers on
// names that every system shares.
//
// Every operation returns 0 on success or an errno value; nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/byte_buffer.h"
#include "platform/env.h"

namespace platform {

class File {
public:
    using Mode = OpenMode;

    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens path through env (see Env::Open).
    int Open(Env& env, const std::string& path, Mode mode);
    // A new file without a name beside path (see Env::OpenUnnamedBeside).
    int OpenUnnamedBeside(Env& env, const std::string& path);
    // Gives the unnamed file the name path; EEXIST when path exists.
    int LinkAs(const std::string& path) const;
    void Close();
    bool IsOpen() const { return handle_ != kNoHandle; }
    Env& env() const { return *env_; }

    // Reads up to n bytes at offset; *got tells how many arrived (fewer only
    // at the end of the file).
    int ReadAt(uint64_t offset, void* dst, size_t n, size_t* got) const;
    // Reads exactly n bytes at offset; a file that ends early gives EIO.
    int ReadExactAt(uint64_t offset, void* dst, size_t n) const;
    // Writes all n bytes at offset or reports why it could not.
    int WriteAt(uint64_t offset, const void* src, size_t n) const;
    int Size(uint64_t* size) const;
    // The file's identity and its number of hard links, as of now.
    int Info(FileInfo* info) const;
    int Truncate(uint64_t size) const;
    // Makes everything written so far durable.
    int Sync() const;
    // Asks the system to start writing n bytes from offset now (a hint).
    void StartWriteback(uint64_t offset, uint64_t n) const;
    // Blocks until this process holds the exclusive lock on the file.
    int LockExclusive() const;
    // The exclusive lock now, or EWOULDBLOCK.
    int TryLockExclusive() const;
    // True when path names this very file.
    bool IsSameFileAs(const std::string& path) const;
    FileId Id() const { return id_; }
    Handle handle() const { return handle_; }

private:
    int Adopt(Env& env, Handle handle);

    Env* env_ = nullptr;
    Handle handle_ = kNoHandle;
    FileId id_;
};

// A new file that takes its name only once it is complete. It is written
// without a name where the file system offers that, else under a temporary
// name beside the target (which RemoveDeadTemporaries clears away should
// this process die first). Dropped uncommitted, it leaves nothing behind.
class NewFile {
public:
    NewFile() = default;
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // Starts the file that is to become path.
    int Begin(Env& env, const std::string& path);
    const File& Contents() const { return file_; }
    // Syncs the contents, gives the file its name and syncs the directory.
    // With replace, whatever the name held is replaced in one step; without,
    // an existing name is never touched (EEXIST). Without durable the syncs
    // are left to the caller (SyncFileSystemOf once for many files).
    int Commit(bool replace, bool durable = true);
    // True once the file has its name, also when Commit then failed to
    // make the name durable (the folder's sync).
    bool Committed() const { return committed_; }

private:
    void Discard();

    Env* env_ = nullptr;
    File file_;
    std::string target_;
    std::string tempPath_;  // empty while the file has no name
    bool committed_ = false;
};

// True when a file-system object of that name exists (a directory or a
// dangling link counts).
bool PathExists(Env& env, const std::string& path);
bool IsDirectory(Env& env, const std::string& path);
// True when both paths name one existing file.
bool IsSameFile(Env& env, const std::string& a, const std::string& b);

// Copies n bytes from fromOffset of from to toOffset of to: by the system
// where it copies, through buffer (any size, grown to a work size) where it
// refuses or stops short. Within one file the two ranges must not overlap,
// or the target must lie before the source. 0 or an errno; a source that
// ends early gives EIO. *sourceFailed (when given) tells a failure known to
// come from reading from.
int CopyBytes(const File& from, uint64_t fromOffset, const File& to, uint64_t toOffset, uint64_t n,
              ByteBuffer* buffer, bool* sourceFailed = nullptr);

// Reads a whole regular file. Files of limit bytes or more give EFBIG and
// nothing is read.
int ReadWholeFile(Env& env, const std::string& path, uint64_t limit, ByteBuffer* out);

// The path of the file that path names once symbolic links at its last
// component are followed, as far as they go (a link to a link, a dangling
// link's target); path itself when it is no link. ELOOP past 40 links.
int ResolveLinks(Env& env, const std::string& path, std::string* real);
// Whether ResolveLinks sees links at all: not on Windows, where PathInfo
// reports none and a link is taken for the file it names (a name is then
// opened following it, and checked against the open file after the lock).
#ifdef _WIN32
constexpr bool kNamesResolveLinks = false;
#else
constexpr bool kNamesResolveLinks = true;
#endif
// True when path itself, not following a link at its last component, is
// the file id.
bool NameIsFile(Env& env, const std::string& path, const FileId& id);

// A name beside target that no other process uses: TARGET.tarvex-tmp-PID-N
// for a file being written.
std::string TemporaryName(Env& env, const std::string& target);
// TARGET.tarvex-old-PID-N: where a system that cannot replace a file that
// is open moves the old file aside for a moment (env_win32.cpp).
std::string AsideName(Env& env, const std::string& target);

// Clears what runs which have since died left in directory: temporary files
// are removed; a file set aside goes back under its name when nothing took
// that name (the run died between the two renames of a replace), and is
// removed otherwise.
void RemoveDeadTemporaries(Env& env, const std::string& directory);
// The longest suffix the tool puts behind a file's name for a file of its
// own beside it (a temporary name, a journal): a name must leave room for it.
constexpr size_t kLongestSuffix = 32;
// The longest name of one folder entry the file systems take.
constexpr size_t kLongestName = 255;

// The directory part of path ("." when it has none), and its last part.
std::string DirectoryOf(const std::string& path);
std::string BaseNameOf(const std::string& path);
// dir and name joined with the system's separator.
std::string JoinPath(const std::string& dir, const std::string& name);
// Whether the relative path names something in the current folder or below
// it: not empty, not absolute, no drive (Windows), no part "..".
bool StaysInFolder(const std::string& path);

}  // namespace platform
