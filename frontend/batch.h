// The changes of one command, committed as they go: a long command commits
// every 256 items or every second, whichever comes first, and sooner when
// the overwrites waiting in memory pass 64 MiB. What the command prints
// meanwhile is held back until those changes are committed; should a
// failure undo them, what it printed about them is dropped ("added",
// "deleted") and the rest (the items tried, the reasons they were not
// stored) is printed. So the output never claims a change that a failure, a
// kill or a power loss then undoes.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive_handle.h"
#include "frontend/output.h"
#include "platform/printf_format.h"

namespace tarvex {

class Batch {
public:
    // out takes the normal text and the claims, errors the failures.
    Batch(ArchiveHandle& archive, Output& out, Output& errors);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Where the command prints while the batch runs, held until a commit:
    // its normal text, and its failures and warnings.
    Output& Out() { return out_; }
    Output& Errors() { return errors_; }
    // A line that says a change was made: printed only once it is committed.
    void Claim(const char* format, ...) TARVEX_PRINTF(2, 3);
    // The claim of a stored entry: its name and where its bytes went.
    void ClaimStored(const char* name, uint32_t offset) {
        Claim("%s added at file offset: %lu\n", name, static_cast<unsigned long>(offset));
    }
    // One item is done; commits when one is due.
    ArchiveStatus ItemDone();
    // Commits what is left and prints what was held.
    ArchiveStatus Finish();
    // After a failed change: what a refusal left stands and is committed;
    // what a failure undid is dropped with its claims. Returns the status of
    // that commit.
    ArchiveStatus AfterFailure(const ArchiveStatus& failure);
    // The batch's changes were made durable by other means (a compaction
    // that replaced the file): what was held is printed, claims and all.
    void Made();

private:
    struct Piece {
        Output* to = nullptr;
        bool claim = false;
        std::string text;
    };
    // Text written to it waits among the batch's pieces.
    class Held final : public Output {
    public:
        Held(Batch& batch, Output& to) : batch_(batch), to_(to) {}
        void Write(std::string_view text) override;

    private:
        Batch& batch_;
        Output& to_;
    };

    void Hold();
    void Release(bool claims);

    ArchiveHandle& archive_;
    Output& finalOut_;
    Held out_;
    Held errors_;
    std::vector<Piece> pieces_;
    uint32_t items_ = 0;
    std::chrono::steady_clock::time_point since_;
};

}  // namespace tarvex
