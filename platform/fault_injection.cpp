/*
 * Process-wide fault counters and the recorder live in function-local statics, created on first
 * use and shared by every thread. ArmFault turns a count relative to now into an absolute target,
 * and FaultCheck bumps the counter and fails only at that target. Record hands an event to the
 * recorder only while one is set.
 */
#include "platform/fault_injection.h"

#include <atomic>

namespace platform {
namespace {

// Counters are atomic: readers on several threads pass the seam at once.
struct FaultState {
    std::atomic<uint64_t> seen[kFaultOpCount] = {};
    std::atomic<uint64_t> armedAt[kFaultOpCount] = {};  // 0: not armed
    std::atomic<int> err[kFaultOpCount] = {};
    std::atomic<bool> fired{false};
};

FaultState& State() {
    static FaultState state;
    return state;
}

struct RecorderState {
    IoRecorder recorder = nullptr;
    void* context = nullptr;
};

RecorderState& Recorder() {
    static RecorderState state;
    return state;
}

}  // namespace

void ResetFaults() {
    FaultState& s = State();
    for (int i = 0; i < kFaultOpCount; ++i) {
        s.seen[i] = 0;
        s.armedAt[i] = 0;
        s.err[i] = 0;
    }
    s.fired = false;
}

void ArmFault(FaultOp op, uint64_t nth, int err) {
    FaultState& s = State();
    const int i = static_cast<int>(op);
    // With seen at 5 and nth 2, armedAt becomes 7, so the checks that make seen 6 and 7 return 0
    // and err respectively; nth 0 disarms.
    s.armedAt[i] = nth == 0 ? 0 : s.seen[i] + nth;
    s.err[i] = err;
}

uint64_t FaultOpsSeen(FaultOp op) { return State().seen[static_cast<int>(op)]; }

bool FaultFired() { return State().fired; }

int FaultCheck(FaultOp op) {
    FaultState& s = State();
    const int i = static_cast<int>(op);
    const uint64_t seen = ++s.seen[i];
    // The counter only grows and armedAt stays set, so a fault fires at most once until it is
    // re-armed or reset.
    if (s.armedAt[i] != 0 && seen == s.armedAt[i]) {
        s.fired = true;
        return s.err[i];
    }
    return 0;
}

void SetIoRecorder(IoRecorder recorder, void* context) {
    Recorder().recorder = recorder;
    Recorder().context = context;
}

bool Recording() { return Recorder().recorder != nullptr; }

void Record(const IoEvent& event) {
    const RecorderState& r = Recorder();
    if (r.recorder != nullptr) r.recorder(event, r.context);
}

}  // namespace platform
