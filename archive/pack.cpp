// Whole-archive operations: the compacted copy and recompression.
#include "archive/archive_handle.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarvex {
namespace {

constexpr size_t kCopyBufferSize = 131072;

}  // namespace

// The copy takes the name packedPath only when complete and on disk, so a
// failed or interrupted pack leaves any earlier copy alone.
ArchiveStatus ArchiveHandle::Pack(const std::string& packedPath, std::vector<ArchiveStatus>* leftOut) const {
    if (!IsOpen()) return Failure(ArchiveError::NotOpen);
    // Salvage: what cannot be read is left out, everything else is copied.
    // A damaged stream is copied as it is; the pack never inflates.
    std::vector<int32_t> sound;
    leftOut->clear();
    for (int32_t i = 0; i < Count(); ++i) {
        ArchiveStatus status = CheckReadable(directory_.At(i));
        if (status.ok()) {
            sound.push_back(i);
        } else {
            leftOut->push_back(std::move(status));
        }
    }
    platform::NewFile copy;
    const platform::File& out = copy.Contents();
    auto fail = [&](ArchiveError error, int err, std::string_view entry) {
        ArchiveStatus status = Failure(error, err, entry);
        if (error == ArchiveError::PackFailed) status.file = packedPath;
        return status;
    };
    if (int err = copy.Begin(packedPath)) return fail(ArchiveError::PackFailed, err, {});
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> window;
    if (int err = platform::ResizeBuffer(&buffer, std::max<size_t>(kCopyBufferSize, kDataStart))) {
        return fail(ArchiveError::NoMemory, err, {});
    }
    if (int err = platform::ResizeBuffer(&window, kCopyBufferSize)) {
        return fail(ArchiveError::NoMemory, err, {});
    }
    // A fresh header and 10000 empty slots; the real ones follow at the end.
    std::fill(buffer.begin(), buffer.end(), 0);
    EncodeHeader(ArchiveHeader{}, buffer.data());
    if (int err = out.WriteAt(0, buffer.data(), kDataStart)) {
        return fail(ArchiveError::PackFailed, err, {});
    }

    // The source is read through a window of 128 KiB, so entries that lie
    // next to each other share reads; the copy collects in buffer and goes
    // out 128 KiB at a time. Memory stays the same whatever the entry sizes.
    uint64_t windowStart = 0;
    size_t windowLength = 0;
    uint64_t flushed = kDataStart;  // output offset of buffer[0]
    size_t buffered = 0;
    auto flush = [&]() {
        const int err = buffered > 0 ? out.WriteAt(flushed, buffer.data(), buffered) : 0;
        flushed += buffered;
        buffered = 0;
        return err;
    };

    // Where the run of entries that lie end to end in the source, starting
    // with each one, ends: a refill reads no further than that.
    std::vector<uint64_t> runEnd(sound.size());
    uint64_t nextStart = UINT64_MAX;
    uint64_t nextRunEnd = 0;
    for (size_t k = sound.size(); k-- > 0;) {
        const DirectorySlot& slot = directory_.At(sound[k]);
        const uint64_t end = uint64_t{slot.offset} + slot.StoredLength();
        if (slot.StoredLength() == 0) continue;
        runEnd[k] = end == nextStart ? nextRunEnd : end;
        nextStart = slot.offset;
        nextRunEnd = runEnd[k];
    }

    std::vector<DirectorySlot> packed;
    packed.reserve(sound.size());
    uint64_t position = kDataStart;
    for (size_t k = 0; k < sound.size(); ++k) {
        const DirectorySlot& slot = directory_.At(sound[k]);
        const uint64_t length = slot.StoredLength();
        if (position + length > kMaxFileSize) return fail(ArchiveError::ArchiveTooLarge, 0, {});
        uint64_t source = slot.offset;
        for (uint64_t done = 0; done < length;) {
            if (source < windowStart || source >= windowStart + windowLength) {
                const size_t want =
                    static_cast<size_t>(std::min<uint64_t>(kCopyBufferSize, runEnd[k] - source));
                size_t got = 0;
                int err = file_.ReadAt(source, window.data(), want, &got);
                if (err == 0 && got == 0) err = EIO;  // the file shrank underneath
                if (err) return fail(ArchiveError::ReadFailed, err, slot.Name());
                windowStart = source;
                windowLength = got;
            }
            const size_t piece = static_cast<size_t>(
                std::min<uint64_t>({windowStart + windowLength - source, length - done,
                                    kCopyBufferSize - buffered}));
            std::memcpy(buffer.data() + buffered, window.data() + (source - windowStart), piece);
            buffered += piece;
            source += piece;
            done += piece;
            if (buffered == kCopyBufferSize) {
                if (int err = flush()) return fail(ArchiveError::PackFailed, err, {});
            }
        }
        // Slots without a name or without a payload are dropped; their
        // bytes, if any, stay in the copy unreferenced.
        if (!slot.Name().empty() && slot.size != 0) {
            DirectorySlot moved = slot;
            moved.offset = static_cast<uint32_t>(position);
            packed.push_back(moved);
        }
        position += length;
    }

    if (int err = flush()) return fail(ArchiveError::PackFailed, err, {});

    ArchiveHeader header = directory_.Header();
    header.count = static_cast<uint32_t>(packed.size());
    std::vector<uint8_t> head(kHeaderSize + packed.size() * kSlotSize);
    EncodeHeader(header, head.data());
    for (size_t i = 0; i < packed.size(); ++i) {
        EncodeSlot(packed[i], &head[kHeaderSize + i * kSlotSize]);
    }
    if (int err = out.WriteAt(0, head.data(), head.size())) {
        return fail(ArchiveError::PackFailed, err, {});
    }
    if (int err = copy.Commit(true)) return fail(ArchiveError::PackFailed, err, {});
    return {};
}

}  // namespace tarvex
