#include "frontend/batch.h"

#include <cstdarg>
#include <cstdio>

namespace tarvex {
namespace {

constexpr uint32_t kItemsPerCommit = 256;
constexpr std::chrono::milliseconds kCommitInterval{1000};
constexpr uint64_t kPendingBytesPerCommit = uint64_t{64} << 20;

}  // namespace

Batch::Batch(ArchiveHandle& archive, Output& out) : archive_(archive), out_(out) { Hold(); }

Batch::~Batch() { Release(false); }

void Batch::Hold() {
    items_ = 0;
    since_ = std::chrono::steady_clock::now();
}

// Moves what was printed since the last claim into the pieces.
void Batch::Drain() {
    if (!held_.Text().empty()) pieces_.push_back(Piece{false, held_.Take()});
}

void Batch::Claim(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Drain();
    pieces_.push_back(Piece{true, text});
}

void Batch::Release(bool claims) {
    Drain();
    for (const Piece& piece : pieces_) {
        if (claims || !piece.claim) out_.Write(piece.text);
    }
    pieces_.clear();
}

ArchiveStatus Batch::ItemDone() {
    ++items_;
    const bool due = items_ >= kItemsPerCommit || archive_.PendingBytes() >= kPendingBytesPerCommit ||
                     std::chrono::steady_clock::now() - since_ >= kCommitInterval;
    return due ? Finish() : ArchiveStatus{};
}

ArchiveStatus Batch::Finish() {
    const ArchiveStatus status = archive_.Commit();
    Release(status.ok());
    Hold();
    return status;
}

ArchiveStatus Batch::AfterFailure(const ArchiveStatus& failure) {
    if (!failure.undone) return Finish();
    Release(false);
    Hold();
    return {};
}

}  // namespace tarvex
