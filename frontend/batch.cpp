#include "frontend/batch.h"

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

void Batch::Release(bool print) {
    if (held_ != out_ && held_ != nullptr) {
        std::fclose(held_);
        if (print) std::fwrite(text_, 1, length_, out_);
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
