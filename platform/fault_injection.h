// Test seam of the I/O layer: makes the k-th read, write, seek or allocation
// fail. Disarmed it costs one counter increment per operation. Only tests and
// the fault-injection runs arm it.
#pragma once

#include <cstdint>

namespace platform {

enum class FaultOp { Read = 0, Write = 1, Seek = 2, Alloc = 3 };
constexpr int kFaultOpCount = 4;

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

}  // namespace platform
