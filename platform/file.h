// Narrow file interface used by the archive and the front end.
//
// Every operation returns 0 on success or an errno value; nothing throws.
// Reads and writes are positional (pread/pwrite), so no caller depends on a
// shared file position. All operations pass through the test seams of
// fault_injection.h: the fault counters, and the recorder that sees every
// change made to the file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/byte_buffer.h"
#include "platform/fault_injection.h"

namespace platform {

class File {
public:
    enum class Mode {
        Read,       // existing file, read only
        ReadWrite,  // existing file, read and write
        Create,     // new file, read and write; EEXIST when the name exists
    };

    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens path. Refuses anything that is not a regular file (EISDIR for a
    // directory, EINVAL for devices, fifos and sockets).
    int Open(const std::string& path, Mode mode);
    // Opens a new file without a name in the directory that holds path; it
    // disappears when closed unless LinkAs names it. EOPNOTSUPP (or another
    // errno) where the file system offers no such files.
    int OpenUnnamedBeside(const std::string& path);
    // Gives the unnamed file the name path; EEXIST when path exists.
    int LinkAs(const std::string& path) const;
    void Close();
    bool IsOpen() const { return fd_ >= 0; }

    // Reads up to n bytes at offset; *got tells how many arrived (fewer only
    // at the end of the file).
    int ReadAt(uint64_t offset, void* dst, size_t n, size_t* got) const;
    // Reads exactly n bytes at offset; a file that ends early gives EIO.
    int ReadExactAt(uint64_t offset, void* dst, size_t n) const;
    // Writes all n bytes at offset or reports why it could not.
    int WriteAt(uint64_t offset, const void* src, size_t n) const;
    // Copies up to n bytes from offset of this file to toOffset of to in the
    // kernel (copy_file_range), without passing them through this process.
    // *copied tells how many were copied; fewer than n with 0 returned when
    // the kernel stopped early (the end of this file). EXDEV, EINVAL, ENOSYS,
    // EOPNOTSUPP and the like when the kernel refuses the copy: CopyBytes
    // below then copies through a buffer. Passes the fault seam as a read
    // and a write; an injected write fault lands half the bytes, an injected
    // read fault none and sets *sourceFailed (the kernel's own errors cannot
    // tell the two files apart and leave it false).
    int CopyRangeTo(uint64_t offset, const File& to, uint64_t toOffset, size_t n, size_t* copied,
                    bool* sourceFailed) const;
    int Size(uint64_t* size) const;
    int Truncate(uint64_t size) const;
    // Makes everything written so far durable (fsync).
    int Sync() const;
    // Asks the kernel to start writing n bytes from offset to the disk now,
    // without waiting (sync_file_range): a later Sync then has less left to
    // wait for. Only a hint: it promises nothing, and nothing fails by it.
    void StartWriteback(uint64_t offset, uint64_t n) const;
    // Blocks until this process holds an exclusive advisory lock on the file.
    int LockExclusive() const;
    // True when path names this very file (same device and inode).
    bool IsSameFileAs(const std::string& path) const;
    FileId Id() const { return id_; }

private:
    int Adopt(int fd, bool openedNonBlocking);

    int fd_ = -1;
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
    int Begin(const std::string& path);
    const File& Contents() const { return file_; }
    // Syncs the contents, gives the file its name and syncs the directory.
    // With replace, whatever the name held is replaced in one step; without,
    // an existing name is never touched (EEXIST). Without durable the syncs
    // are left to the caller (SyncFileSystemOf once for many files).
    int Commit(bool replace, bool durable = true);

private:
    void Discard();

    File file_;
    std::string target_;
    std::string tempPath_;  // empty while the file has no name
    bool committed_ = false;
};

// True when a file-system object of that name exists (a directory or a
// dangling link counts).
bool PathExists(const std::string& path);

// Copies n bytes from fromOffset of from to toOffset of to: in the kernel
// where it copies, through buffer (any size, grown to a work size) where it
// refuses or stops short. Within one file the two ranges must not overlap,
// or the target must lie before the source. 0 or an errno; a source that
// ends early gives EIO. *sourceFailed (when given) tells a failure known to
// come from reading from.
int CopyBytes(const File& from, uint64_t fromOffset, const File& to, uint64_t toOffset, uint64_t n,
              ByteBuffer* buffer, bool* sourceFailed = nullptr);

// Reads a whole regular file. Files of limit bytes or more give EFBIG and
// nothing is read.
int ReadWholeFile(const std::string& path, uint64_t limit, ByteBuffer* out);

// Resizes a byte buffer, leaving new bytes unwritten; allocation failures
// (real or injected) give ENOMEM.
int ResizeBuffer(ByteBuffer* buffer, size_t size);

// Makes the directory that holds path durable: names created, renamed or
// removed in it survive a power loss once this returns 0.
int SyncDirectoryOf(const std::string& path);
// Syncs everything written to the file system that holds path.
int SyncFileSystemOf(const std::string& path);
// Removes the name path.
int RemoveFile(const std::string& path);
// Creates the directory path (its parent must exist).
int MakeDirectory(const std::string& path);
bool IsDirectory(const std::string& path);
// True when both paths name one existing file (device and inode).
bool IsSameFile(const std::string& a, const std::string& b);
// Removes the temporary files that runs which have since died left in
// directory (names NAME.tarvex-tmp-PID-N whose process is gone).
void RemoveDeadTemporaries(const std::string& directory);

// The directory part of path ("." when it has none).
std::string DirectoryOf(const std::string& path);

// Message text for an errno value returned above.
std::string ErrorText(int err);

}  // namespace platform
