// Test seams of the I/O layer.
//
// Faults: the k-th read, write, seek, allocation, sync or name change fails.
// Disarmed it costs one counter increment per operation. Only tests and the
// fault-injection runs arm it.
//
// Recording: every change the I/O layer makes to the file system is handed,
// in order, to a recorder when one is set (the power-loss simulator keeps
// them). Unset it costs one test of a null pointer per change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

enum class FaultOp {
    Read = 0,
    Write = 1,
    Seek = 2,   // size queries and truncation
    Alloc = 3,
    Sync = 4,   // fsync of a file or of a directory
    Name = 5,   // creating, linking, renaming and removing names
};
constexpr int kFaultOpCount = 6;

// Resets every counter and clears every armed fault.
void ResetFaults();
// The nth operation of that kind from now on (1 = the next one) fails with err.
void ArmFault(FaultOp op, uint64_t nth, int err);
// Operations of that kind seen since the last reset.
uint64_t FaultOpsSeen(FaultOp op);
// True once an armed fault has fired since the last reset.
bool FaultFired();

// Called by the I/O layer before each operation: 0 to go on, or the errno the
// operation must fail with.
int FaultCheck(FaultOp op);

// A file as the file system knows it, whatever its names.
struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileId& o) const { return device == o.device && inode == o.inode; }
    bool operator<(const FileId& o) const {
        return device != o.device ? device < o.device : inode < o.inode;
    }
};

// One change made through the I/O layer. Paths are as the caller gave them.
struct IoEvent {
    enum class Kind {
        Write,          // file, offset, data, size: bytes written at offset
        Truncate,       // file, offset: the file's new length
        SyncFile,       // file: fsync
        CreateNamed,    // file, path: a new empty file under path
        CreateUnnamed,  // file, path: a new empty file without a name, in path's directory
        LinkFile,       // file, path: the file gets the name path (never replacing one)
        Rename,         // path, target: path takes the place of target, replacing it
        Unlink,         // path: the name goes away
        SyncDirectory,  // path: fsync of the directory that holds path
    };
    Kind kind;
    FileId file;
    std::string path;
    std::string target;
    uint64_t offset = 0;
    const void* data = nullptr;
    size_t size = 0;
};

using IoRecorder = void (*)(const IoEvent& event, void* context);
// Sets the recorder (nullptr: none). Events are handed over after the change
// succeeded, in the order the changes were made.
void SetIoRecorder(IoRecorder recorder, void* context);
bool Recording();
void Record(const IoEvent& event);

}  // namespace platform
