/*
 * Puts a fault-injecting, event-recording layer in front of the system's file interface. Each
 * overridden call first passes FaultCheck for its category (Name, Read, Write, Seek or Sync),
 * which counts the call and returns the armed error when the count reaches the number ArmFault
 * set. Calls that then succeed are reported to the IoRecorder, identified by a FileId that the
 * handle map keeps from open until close. The counters, the allocation threshold and the hooks are
 * process-wide, shared by the one TestEnv instance and the allocation seam, and ResetFaults
 * returns them to the unarmed state.
 */
#include "tests/support/fault_env.h"

#include "platform/env_wrapper.h"

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <new>
#include <vector>

namespace testing_support {
namespace {

using platform::Env;
using platform::FileId;
using platform::FileInfo;
using platform::Handle;

// Counters are atomic: readers on several threads pass the seam at once.
struct FaultState {
    // The number of checks of each category since the last reset, counted whether or not anything
    // is armed.
    std::atomic<uint64_t> seen[kFaultOpCount] = {};
    // An absolute count: the check whose seen value equals this one fires.
    std::atomic<uint64_t> armedAt[kFaultOpCount] = {};  // 0: not armed
    std::atomic<int> err[kFaultOpCount] = {};
    std::atomic<bool> persistent[kFaultOpCount] = {};
    std::atomic<bool> fired{false};
    // The size from which operator new and anonymous mmap pass the Alloc check.
    std::atomic<size_t> faultable{kFaultableAllocation};
};

// A function-local static is built on its first call, so it is ready however early FaultCheck or
// FaultableAllocation is first reached.
FaultState& State() {
    static FaultState state;
    return state;
}

struct RecorderState {
    std::atomic<IoRecorder> recorder{nullptr};
    void* context = nullptr;
    std::mutex mutex;  // events are handed over one at a time
};

RecorderState& Recorder() {
    static RecorderState state;
    return state;
}

bool Recording() { return Recorder().recorder.load() != nullptr; }

// The unlocked load keeps the no-recorder case cheap; the value is loaded again under the lock
// because SetIoRecorder may have cleared it in between.
void Record(const IoEvent& event) {
    RecorderState& r = Recorder();
    if (r.recorder.load() == nullptr) return;
    std::lock_guard<std::mutex> lock(r.mutex);
    if (IoRecorder recorder = r.recorder.load()) recorder(event, r.context);
}

// The hook called before each open (SetBeforeOpen).
std::atomic<BeforeOpen> beforeOpen{nullptr};
// SetBeforeOpen stores the context before the hook, and Open loads the hook first, so a newly set
// hook is not handed the older context.
std::atomic<void*> beforeOpenContext{nullptr};

// The system's interface with the faults and the recorder in front of it.
class FaultEnv final : public platform::EnvWrapper {
public:
    explicit FaultEnv(Env& base) : EnvWrapper(base) {}

    // The hook runs before any check, and only opens that create a file pass the Name seam, so
    // opening an existing file is never failed here.
    int Open(const std::string& path, platform::OpenMode mode, Handle* handle) override {
        if (BeforeOpen hook = beforeOpen.load()) hook(path, beforeOpenContext.load());
        if (platform::Creates(mode)) {
            if (int err = FaultCheck(FaultOp::Name)) return err;
        }
        if (int err = base().Open(path, mode, handle)) return err;
        FileId id;
        try {
            id = Remember(*handle);
        } catch (...) {
            // An allocation fault of the test's own: the handle is not leaked.
            base().Close(*handle);
            *handle = platform::kNoHandle;
            throw;
        }
        // Only creating opens are reported; the id came from Remember, so later writes through
        // this handle carry the same id.
        if (platform::Creates(mode)) Record({IoEvent::Kind::CreateNamed, id, path, {}, 0, nullptr, 0});
        return 0;
    }

    int OpenUnnamedBeside(const std::string& path, Handle* handle) override {
        if (int err = FaultCheck(FaultOp::Name)) return err;
        if (int err = base().OpenUnnamedBeside(path, handle)) return err;
        Record({IoEvent::Kind::CreateUnnamed, Remember(*handle), path, {}, 0, nullptr, 0});
        return 0;
    }

    int LinkAs(Handle handle, const std::string& path) override {
        if (int err = FaultCheck(FaultOp::Name)) return err;
        if (int err = base().LinkAs(handle, path)) return err;
        Record({IoEvent::Kind::LinkFile, IdOf(handle), path, {}, 0, nullptr, 0});
        return 0;
    }

    // The handle is forgotten before the system closes it, so that a concurrent Open which
    // receives the same handle value does not have its new entry erased.
    void Close(Handle handle) override {
        Forget(handle);
        base().Close(handle);
    }

    int ReadAt(Handle handle, uint64_t offset, void* dst, size_t n, size_t* got) override {
        *got = 0;
        // got is already 0, so an injected read fault reports that no bytes arrived.
        if (int err = FaultCheck(FaultOp::Read)) return err;
        return base().ReadAt(handle, offset, dst, n, got);
    }

    int WriteAt(Handle handle, uint64_t offset, const void* src, size_t n, size_t* written) override {
        // An injected fault behaves like a write cut short: half of it lands;
        // on a disk gone bad (a fault from then on) nothing does.
        const int injected = FaultCheck(FaultOp::Write);
        // For example, a one-time fault on a 4096-byte write lands 2048 bytes; under FromThenOn it
        // lands 0. Either way, the injected error is returned.
        const size_t lands = !injected ? n : State().persistent[static_cast<int>(FaultOp::Write)] ? 0 : n / 2;
        const int err = base().WriteAt(handle, offset, src, lands, written);
        if (*written > 0) Record({IoEvent::Kind::Write, IdOf(handle), {}, {}, offset, src, *written});
        // An error from the system takes precedence over the injected one.
        return err != 0 ? err : injected;
    }

    // Passes the seam as a read and a write; an injected write fault lands
    // half the bytes, an injected read fault none and blames the source.
    int CopyRange(Handle from, uint64_t fromOffset, Handle to, uint64_t toOffset, size_t n, size_t* copied,
                  bool* sourceFailed) override {
        *copied = 0;
        *sourceFailed = false;
        // A system that copies nothing itself (Windows, the portable
        // build) refuses before any byte passes: the caller's copy through
        // a buffer then meets the seam.
        if (int err = base().CopyRange(from, fromOffset, to, toOffset, 0, copied, sourceFailed)) return err;
        // The source is checked first, so an injected read fault copies nothing and sets
        // sourceFailed, leaving the Write count untouched.
        if (int err = FaultCheck(FaultOp::Read)) {
            *sourceFailed = true;
            return err;
        }
        const int injected = FaultCheck(FaultOp::Write);
        const size_t lands = !injected ? n : State().persistent[static_cast<int>(FaultOp::Write)] ? 0 : n / 2;
        const int err = base().CopyRange(from, fromOffset, to, toOffset, lands, copied, sourceFailed);
        // The recorder keeps the bytes of every write: it is shown what landed.
        if (*copied > 0 && Recording()) {
            // The copied bytes are read back from the destination through a buffer of at most 1
            // MiB and recorded piece by piece; a read error or a zero-length read ends the loop.
            std::vector<uint8_t> landed(std::min<size_t>(*copied, size_t{1} << 20));
            for (size_t done = 0; done < *copied;) {
                const size_t piece = std::min(landed.size(), *copied - done);
                size_t got = 0;
                if (base().ReadAt(to, toOffset + done, landed.data(), piece, &got) != 0 || got == 0) break;
                Record({IoEvent::Kind::Write, IdOf(to), {}, {}, toOffset + done, landed.data(), got});
                done += got;
            }
        }
        if (err != 0) return err;
        return injected;
    }

    // Info and Truncate both count as Seek operations.
    int Info(Handle handle, FileInfo* info) override {
        if (int err = FaultCheck(FaultOp::Seek)) return err;
        return base().Info(handle, info);
    }

    int Truncate(Handle handle, uint64_t size) override {
        if (int err = FaultCheck(FaultOp::Seek)) return err;
        if (int err = base().Truncate(handle, size)) return err;
        Record({IoEvent::Kind::Truncate, IdOf(handle), {}, {}, size, nullptr, 0});
        return 0;
    }

    int Sync(Handle handle) override {
        if (int err = FaultCheck(FaultOp::Sync)) return err;
        if (int err = base().Sync(handle)) return err;
        Record({IoEvent::Kind::SyncFile, IdOf(handle), {}, {}, 0, nullptr, 0});
        return 0;
    }

    int Rename(const std::string& from, const std::string& to) override {
        if (int err = FaultCheck(FaultOp::Name)) return err;
        if (int err = base().Rename(from, to)) return err;
        FileInfo info;
        // The id of the file now at the new path is looked up, since the event has no handle to
        // map.
        base().PathInfo(to, false, &info);
        Record({IoEvent::Kind::Rename, info.id, from, to, 0, nullptr, 0});
        return 0;
    }

    int Link(const std::string& existing, const std::string& name) override {
        if (int err = FaultCheck(FaultOp::Name)) return err;
        if (int err = base().Link(existing, name)) return err;
        FileInfo info;
        base().PathInfo(name, false, &info);
        Record({IoEvent::Kind::LinkFile, info.id, name, {}, 0, nullptr, 0});
        return 0;
    }

    int Remove(const std::string& path) override {
        if (int err = FaultCheck(FaultOp::Name)) return err;
        if (int err = base().Remove(path)) return err;
        // An unlink carries only the path, with an empty FileId.
        Record({IoEvent::Kind::Unlink, {}, path, {}, 0, nullptr, 0});
        return 0;
    }

    int MakeDirectory(const std::string& path) override {
        if (int err = FaultCheck(FaultOp::Name)) return err;
        return base().MakeDirectory(path);
    }

    int SyncDirectoryOf(const std::string& path) override {
        if (int err = FaultCheck(FaultOp::Sync)) return err;
        if (int err = base().SyncDirectoryOf(path)) return err;
        Record({IoEvent::Kind::SyncDirectory, {}, path, {}, 0, nullptr, 0});
        return 0;
    }

    int SyncFileSystemOf(const std::string& path) override {
        if (int err = FaultCheck(FaultOp::Sync)) return err;
        return base().SyncFileSystemOf(path);
    }

private:
    // The map ties a handle to the file's identity, so that events on different handles or names
    // of one file share an id.
    FileId Remember(Handle handle) {
        FileInfo info;
        base().Info(handle, &info);
        std::lock_guard<std::mutex> lock(mutex_);
        ids_[handle] = info.id;
        return info.id;
    }
    void Forget(Handle handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        ids_.erase(handle);
    }
    FileId IdOf(Handle handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = ids_.find(handle);
        // An unknown handle yields an empty FileId rather than an error.
        return it == ids_.end() ? FileId{} : it->second;
    }

    std::mutex mutex_;
    std::map<Handle, FileId> ids_;
};

}  // namespace

// One static FaultEnv over the system environment, so every test's archive handles share the same
// counters and map.
platform::Env& TestEnv() {
    static FaultEnv env(platform::SystemEnv());
    return env;
}

// Besides disarming every category, this also zeroes the counts, so a later ArmFault counts from a
// fresh start.
void ResetFaults() {
    FaultState& s = State();
    for (int i = 0; i < kFaultOpCount; ++i) {
        s.seen[i] = 0;
        s.armedAt[i] = 0;
        s.err[i] = 0;
        s.persistent[i] = false;
    }
    s.fired = false;
    s.faultable = kFaultableAllocation;
}

void SetFaultableAllocation(size_t bytes) { State().faultable = bytes; }

size_t FaultableAllocation() { return State().faultable; }

// nth is relative to the calls already seen. For example, with seen[Write] at 5 and nth 2, armedAt
// becomes 7, so the second write from now fails. nth 0 disarms the category.
void ArmFault(FaultOp op, uint64_t nth, int err, FaultRepeat repeat) {
    FaultState& s = State();
    const int i = static_cast<int>(op);
    s.err[i] = err;
    s.persistent[i] = repeat == FaultRepeat::FromThenOn;
    s.armedAt[i] = nth == 0 ? 0 : s.seen[i] + nth;
}

uint64_t FaultOpsSeen(FaultOp op) { return State().seen[static_cast<int>(op)]; }

bool FaultFired() { return State().fired; }

int FaultCheck(FaultOp op) {
    FaultState& s = State();
    const int i = static_cast<int>(op);
    // The count rises before the comparison, so the first check after arming with nth 1 fires.
    const uint64_t seen = ++s.seen[i];
    const uint64_t armed = s.armedAt[i].load();
    // A one-time fault fires only on exactly the armed count; a persistent one also fires on every
    // later count.
    if (armed != 0 && (seen == armed || (seen > armed && s.persistent[i].load()))) {
        s.fired = true;
        return s.err[i];
    }
    return 0;
}

// A null hook stops the calls.
void SetBeforeOpen(BeforeOpen hook, void* context) {
    beforeOpenContext.store(context);
    beforeOpen.store(hook);
}

// Taking the mutex waits for any event being handed over, so once this returns the old recorder
// gets no more calls; a null recorder stops recording.
void SetIoRecorder(IoRecorder recorder, void* context) {
    RecorderState& r = Recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.context = context;
    r.recorder = recorder;
}

}  // namespace testing_support
