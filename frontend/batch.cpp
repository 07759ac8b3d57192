/*
 * Text the command prints is queued as pieces, each tied to its real output, and written only
 * after the archive commits; Held outputs feed that queue. ItemDone counts items and calls Finish,
 * which commits, releases the queue and restarts the count and clock. A failed commit releases
 * only the non-claim pieces.
 */
#include "frontend/batch.h"

#include <cstdarg>
#include <cstdio>

namespace tarvex {
namespace {

constexpr uint32_t kItemsPerCommit = 256;
constexpr std::chrono::milliseconds kCommitInterval{1000};
// 64 << 20 is 67,108,864 bytes, which is 64 MiB.
constexpr uint64_t kPendingBytesPerCommit = uint64_t{64} << 20;

}  // namespace

Batch::Batch(ArchiveHandle& archive, Output& out, Output& errors)
    : archive_(archive), finalOut_(out), out_(*this, out), errors_(*this, errors) {
    Hold();
}

Batch::~Batch() { Release(false); }

void Batch::Held::Write(std::string_view text) {
    std::vector<Piece>& pieces = batch_.pieces_;
    // Consecutive text to the same output joins one piece, but never a claim piece, so dropping a
    // claim drops no ordinary text.
    if (!pieces.empty() && pieces.back().to == &to_ && !pieces.back().claim) {
        pieces.back().text.append(text.data(), text.size());
    } else {
        pieces.push_back(Piece{&to_, false, std::string(text)});
    }
}

void Batch::Hold() {
    items_ = 0;
    since_ = std::chrono::steady_clock::now();
}

void Batch::Claim(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Claims always go to the normal output. vsnprintf cuts longer lines to 511 characters.
    pieces_.push_back(Piece{&finalOut_, true, text});
}

void Batch::Release(bool claims) {
    for (const Piece& piece : pieces_) {
        if (claims || !piece.claim) piece.to->Write(piece.text);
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

void Batch::Made() {
    Release(true);
    Hold();
}

ArchiveStatus Batch::AfterFailure(const ArchiveStatus& failure) {
    // A failure that undid nothing leaves earlier changes standing, so they are committed with
    // their claims.
    if (!failure.undone) return Finish();
    Release(false);
    Hold();
    return {};
}

}  // namespace tarvex
