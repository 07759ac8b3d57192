// Narrow file interface used by the archive, the front end and the PCX reader.
//
// Every operation returns 0 on success or an errno value; nothing throws.
// Reads and writes are positional (pread/pwrite), so no caller depends on a
// shared file position. All operations pass through the fault-injection seam
// (fault_injection.h), which tests use to fail the k-th read, write or seek.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

class File {
public:
    enum class Mode {
        Read,       // existing file, read only
        ReadWrite,  // existing file, read and write
        Create,     // new file, read and write; fails when the name exists
        Replace,    // create or truncate, read and write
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
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    int Descriptor() const { return fd_; }

    // Reads up to n bytes at offset; *got tells how many arrived (fewer only
    // at the end of the file).
    int ReadAt(uint64_t offset, void* dst, size_t n, size_t* got) const;
    // Reads exactly n bytes at offset; a file that ends early gives EIO.
    int ReadExactAt(uint64_t offset, void* dst, size_t n) const;
    // Writes all n bytes at offset or reports why it could not.
    int WriteAt(uint64_t offset, const void* src, size_t n) const;
    int Size(uint64_t* size) const;
    int Truncate(uint64_t size) const;
    int Sync() const;
    // Blocks until this process holds an exclusive advisory lock on the file.
    int LockExclusive() const;
    // True when path names this very file (same device and inode).
    bool IsSameFileAs(const std::string& path) const;

private:
    int fd_ = -1;
};

// True when a file-system object of that name exists (a directory or a
// dangling link counts).
bool PathExists(const std::string& path);

// Reads a whole regular file. Files of limit bytes or more give EFBIG and
// nothing is read.
int ReadWholeFile(const std::string& path, uint64_t limit, std::vector<uint8_t>* out);

// Resizes a byte buffer; allocation failures (real or injected) give ENOMEM.
int ResizeBuffer(std::vector<uint8_t>* buffer, size_t size);

// Creates a new, empty file beside path (path plus a unique suffix), opened
// for reading and writing, with the usual permissions.
int CreateTempBeside(const std::string& path, File* file, std::string* tempPath);
// Gives the file at from the name to without ever replacing an existing
// file: EEXIST when to exists. from keeps its own name as well.
int LinkNoReplace(const std::string& from, const std::string& to);
// Renames from to to, replacing to atomically.
int RenameReplace(const std::string& from, const std::string& to);
void RemoveFile(const std::string& path);

// Message text for an errno value returned above.
std::string ErrorText(int err);

}  // namespace platform
