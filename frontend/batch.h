// The changes of one command, committed as they go: a long command (rebuild,
// recompress) commits every 256 items or every second, whichever comes
// first, and sooner when the overwrites waiting in memory pass 64 MiB. What
// the command prints meanwhile is held back until those changes are
// committed, so the output never claims a change that a failure, a kill or
// a power loss then undoes.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "archive/archive_handle.h"

namespace tarvex {

class Batch {
public:
    Batch(ArchiveHandle& archive, std::FILE* out);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Where the command prints while the batch runs: held until a commit.
    std::FILE* Out() const { return held_; }
    // One item is done; commits when one is due.
    ArchiveStatus ItemDone();
    // Commits what is left and prints what was held.
    ArchiveStatus Finish();
    // After a failed change: what a refusal left stands and is committed;
    // what a failure undid is dropped with its text. Returns the status of
    // that commit.
    ArchiveStatus AfterFailure(const ArchiveStatus& failure);

private:
    void Hold();
    void Release(bool print);

    ArchiveHandle& archive_;
    std::FILE* out_;
    std::FILE* held_ = nullptr;
    char* text_ = nullptr;
    size_t length_ = 0;
    uint32_t items_ = 0;
    std::chrono::steady_clock::time_point since_;
};

}  // namespace tarvex
