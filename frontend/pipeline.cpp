#include "frontend/pipeline.h"

#include <algorithm>
#include <atomic>

namespace tarvex {
namespace {

std::atomic<unsigned> forcedWorkers{0};

}  // namespace

unsigned WorkerCount() {
    const unsigned forced = forcedWorkers.load();
    if (forced != 0) return forced;
    const unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
    const uint64_t affordable = (kPipelineMemoryBudget - kPipelineWaitingBytes) / (2 * kLargestPreparedItem);
    return static_cast<unsigned>(std::min<uint64_t>(cores, affordable));
}

void SetWorkerCount(unsigned workers) { forcedWorkers.store(workers); }

}  // namespace tarvex
