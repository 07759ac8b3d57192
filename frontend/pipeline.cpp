#include "frontend/pipeline.h"

#include <atomic>

namespace tarvex {
namespace {

std::atomic<unsigned> forcedWorkers{0};

}  // namespace

unsigned WorkerCount() {
    const unsigned forced = forcedWorkers.load();
    if (forced != 0) return forced;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

void SetWorkerCount(unsigned workers) { forcedWorkers.store(workers); }

}  // namespace tarvex
