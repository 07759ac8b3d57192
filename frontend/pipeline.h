// Work on a run's items done ahead on worker threads (loading files,
// converting pictures, compressing) and handed to the one thread that
// stores them, in their order. Whatever the number of workers, the caller
// sees the same results in the same order; with one worker the work is done
// on the calling thread as it asks for each item, exactly as without a
// pipeline.
#pragma once

#include <condition_variable>
#include <exception>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tarvex {

// The largest item a worker holds in memory; a larger one is left to the
// storing thread, which streams it.
constexpr uint64_t kLargestPreparedItem = uint64_t{8} << 20;
// What all the items a pipeline holds may take together, at most.
constexpr uint64_t kPipelineMemoryBudget = uint64_t{256} << 20;
// Workers start no new item while the prepared items that wait for the
// storing thread hold this much; the rest of the budget is for the items
// the workers are preparing.
constexpr uint64_t kPipelineWaitingBytes = uint64_t{16} << 20;
// Items prepared ahead of the one the storing thread takes, at most. Many
// small items ahead keep every worker busy behind one large item.
constexpr size_t kPipelineAhead = 256;

// Workers a pipeline starts: requested (0: as many as the machine has
// cores), but no more than the rest of the memory budget holds items in
// preparation for (one item a worker, its payload and its stored bytes).
unsigned WorkerCount(unsigned requested);
// The workers a user asks for through the environment variable
// TARVEX_WORKERS (a number from 1 on); 0 when it is not set or not a number.
unsigned RequestedWorkers();

template <typename Result>
class Pipeline {
public:
    // prepare(i, result) fills the result of item i; it runs on any thread,
    // for several items at once, and must touch nothing but its result and
    // what is safe to share. Result::HeldBytes() tells what a result holds:
    // up to kPipelineAhead items are prepared ahead of the one the caller
    // takes while the waiting ones hold less than kPipelineWaitingBytes.
    // A prepare that runs out of memory on a worker throws there; Take
    // throws it again on the caller's thread, as if it had run there.
    Pipeline(size_t count, unsigned requestedWorkers, std::function<void(size_t, Result*)> prepare)
        : count_(count), prepare_(std::move(prepare)) {
        const unsigned workers = WorkerCount(requestedWorkers);
        if (workers <= 1 || count <= 1) return;
        window_ = kPipelineAhead;
        slots_.resize(window_);
        for (unsigned i = 0; i < workers; ++i) {
            try {
                threads_.emplace_back([this] { Work(); });
            } catch (...) {
                break;  // fewer workers; none at all: the caller's thread does the work
            }
        }
    }

    ~Pipeline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        moved_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // The result of item index: items are taken one after the other, from 0
    // on, and each stays valid until the next is taken.
    Result& Take(size_t index) {
        if (threads_.empty()) {
            inline_ = Result{};
            prepare_(index, &inline_);
            return inline_;
        }
        Result finished;  // the previous item's, freed once the lock is let go
        std::unique_lock<std::mutex> lock(mutex_);
        if (index > 0) {
            // The previous item's slot is free for the next one ahead.
            Slot& previous = slots_[(index - 1) % window_];
            finished = std::exchange(previous.result, Result{});
            waiting_ -= previous.bytes;
            previous.ready = false;
            taken_ = index;
            moved_.notify_all();
        }
        Slot& slot = slots_[index % window_];
        done_.wait(lock, [&] { return slot.ready && slot.index == index; });
        if (slot.failure) std::rethrow_exception(slot.failure);
        return slot.result;
    }

private:
    struct Slot {
        bool ready = false;
        size_t index = 0;
        uint64_t bytes = 0;  // what result holds
        Result result;
        std::exception_ptr failure;
    };

    void Work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            moved_.wait(lock, [&] {
                return stopping_ || next_ >= count_ || (next_ < taken_ + window_ && waiting_ < kPipelineWaitingBytes);
            });
            if (stopping_ || next_ >= count_) return;
            const size_t index = next_++;
            Slot& slot = slots_[index % window_];
            lock.unlock();
            Result result{};
            std::exception_ptr failure;
            try {
                prepare_(index, &result);
            } catch (...) {
                failure = std::current_exception();
            }
            const uint64_t bytes = result.HeldBytes();
            lock.lock();
            slot.result = std::move(result);
            slot.failure = failure;
            slot.bytes = bytes;
            waiting_ += bytes;
            slot.index = index;
            slot.ready = true;
            done_.notify_all();
        }
    }

    const size_t count_;
    std::function<void(size_t, Result*)> prepare_;
    size_t window_ = 1;
    std::vector<Slot> slots_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable moved_;  // the caller took an item, or stops
    std::condition_variable done_;   // a worker finished an item
    size_t next_ = 0;                // the next item a worker prepares
    size_t taken_ = 0;               // the item the caller works on
    uint64_t waiting_ = 0;           // what the prepared items not yet taken hold
    bool stopping_ = false;
    Result inline_;
};

}  // namespace tarvex
