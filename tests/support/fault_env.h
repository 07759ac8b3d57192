// The system interface the tests run the tool with: the real one wrapped,
// as a key-value store's test environment wraps its own, with two seams.
//
// Faults: the k-th read, write, seek (size queries and truncation),
// allocation, sync or name change fails, once or from then on. Disarmed it costs one counter
// increment per operation. Allocations are seen through the test binary's
// own operator new (those of kFaultableAllocation bytes and more) and its
// wrapped mmap (the large buffers), so the tool carries no hook for them.
//
// Recording: every change made through the wrapper to the file system is
// handed, in order, to a recorder when one is set (the power-loss simulator
// keeps them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/env.h"

namespace testing_support {

enum class FaultOp {
    Read = 0,
    Write = 1,
    Seek = 2,   // size queries and truncation
    Alloc = 3,
    Sync = 4,   // fsync of a file or of a directory
    Name = 5,   // creating, linking, renaming and removing names
};
constexpr int kFaultOpCount = 6;
// Allocations smaller than this are neither counted nor failed: they are
// the small strings and records that no command can do without. A unit
// test of one allocation site may lower it (SetFaultableAllocation) to see
// every allocation; ResetFaults sets it back.
constexpr size_t kFaultableAllocation = 1024;
void SetFaultableAllocation(size_t bytes);
size_t FaultableAllocation();

// The wrapped system every test hands the tool (RunHere, ArchiveHandle).
platform::Env& TestEnv();

// Resets every counter, clears every armed fault and sets the faultable
// allocation size back to kFaultableAllocation.
void ResetFaults();
// Whether an armed fault fires once, as a passing error (a write then
// lands half its bytes), or at every operation of its kind from then on, as
// a disk that has gone bad (a write then lands nothing).
enum class FaultRepeat { Once, FromThenOn };
// The nth operation of that kind from now on (1 = the next one) fails with
// err; with FromThenOn every later one too. nth 0 disarms it.
void ArmFault(FaultOp op, uint64_t nth, int err, FaultRepeat repeat = FaultRepeat::Once);
// Operations of that kind seen since the last reset.
uint64_t FaultOpsSeen(FaultOp op);
// True once an armed fault has fired since the last reset.
bool FaultFired();
// Called before each operation: 0 to go on, or the errno it must fail with.
int FaultCheck(FaultOp op);

// One change made through the wrapper. Paths are as the caller gave them.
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
    platform::FileId file;
    std::string path;
    std::string target;
    uint64_t offset = 0;
    const void* data = nullptr;
    size_t size = 0;
};

// A seam for races: hook is called with the path of every open through the
// wrapper before the open is passed on (a test re-points a link there);
// nullptr: none.
using BeforeOpen = void (*)(const std::string& path, void* context);
void SetBeforeOpen(BeforeOpen hook, void* context);

using IoRecorder = void (*)(const IoEvent& event, void* context);
// Sets the recorder (nullptr: none). Events are handed over after the change
// succeeded, in the order the changes were made.
void SetIoRecorder(IoRecorder recorder, void* context);

}  // namespace testing_support
