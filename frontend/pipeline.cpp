/*
 * Picks how many worker threads a pipeline starts, from the user's request or the core count,
 * capped by the memory budget.
 */
#include "frontend/pipeline.h"

#include <algorithm>
#include <cstdlib>

namespace tarvex {

unsigned WorkerCount(unsigned requested) {
    const unsigned wanted = requested != 0 ? requested : std::max(std::thread::hardware_concurrency(), 1u);
    // With the budget's constants, (256 MiB − 16 MiB) / (2 × 8 MiB) caps it at 15 workers.
    const uint64_t affordable = (kPipelineMemoryBudget - kPipelineWaitingBytes) / (2 * kLargestPreparedItem);
    return static_cast<unsigned>(std::min<uint64_t>(wanted, affordable));
}

unsigned RequestedWorkers() {
    const char* text = std::getenv("TARVEX_WORKERS");
    if (text == nullptr || *text == '\0') return 0;
    uint64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        // Any non-digit makes the whole value 0, as if unset.
        if (*p < '0' || *p > '9' || value > 1000000) return 0;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    return static_cast<unsigned>(std::min<uint64_t>(value, 1000000));
}

}  // namespace tarvex
