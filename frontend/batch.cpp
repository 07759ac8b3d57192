#include "frontend/batch.h"

#include <cstdarg>
#include <cstdlib>

namespace tarvex {
namespace {

constexpr uint32_t kItemsPerCommit = 256;
constexpr std::chrono::milliseconds kCommitInterval{1000};
constexpr uint64_t kPendingBytesPerCommit = uint64_t{64} << 20;

}  // namespace

Batch::Batch(ArchiveHandle& archive, std::FILE* out) : archive_(archive), out_(out) { Hold(); }

Batch::~Batch() { Release(false); }

// A memory stream holds the text; should it not open, the text goes out at
// once, as it would without a batch.
void Batch::Hold() {
    held_ = open_memstream(&text_, &length_);
    if (held_ == nullptr) held_ = out_;
    items_ = 0;
    since_ = std::chrono::steady_clock::now();
}

// Moves what the stream holds into the pieces and empties the stream.
void Batch::Drain() {
    if (held_ == out_ || held_ == nullptr) return;
    std::fflush(held_);
    if (length_ > 0) {
        pieces_.push_back(Piece{false, std::string(text_, length_)});
        std::rewind(held_);
        std::fflush(held_);
    }
}

void Batch::Claim(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (held_ == out_) {
        std::fputs(text, out_);
        return;
    }
    Drain();
    pieces_.push_back(Piece{true, text});
}

void Batch::Release(bool claims) {
    Drain();
    for (const Piece& piece : pieces_) {
        if (claims || !piece.claim) std::fputs(piece.text.c_str(), out_);
    }
    pieces_.clear();
    if (held_ != out_ && held_ != nullptr) {
        std::fclose(held_);
        std::free(text_);
        text_ = nullptr;
        length_ = 0;
    }
    held_ = nullptr;
    std::fflush(out_);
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
