// Storing, deleting and reading entries: where stored bytes go in the data
// area, compression on the way in and inflation on the way out.
#include "archive/archive_handle.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <zlib.h>

namespace tarvex {

// Points *stored at the bytes that go into the data area: the zlib stream
// (in the reused work buffer) when it is no longer than the payload, else
// the payload itself.
ArchiveStatus ArchiveHandle::PrepareStoredBytes(const DirectorySlot& record, const uint8_t* payload,
                                                const uint8_t** stored, uint32_t* csize) {
    const uint32_t size = record.size;
    *csize = 0;
    *stored = payload;
    if (size == 0) return {};
    const uLong bound = compressBound(size);
    // Grown only: the buffer is written before it is read.
    if (work_.size() < bound) {
        if (int err = platform::ResizeBuffer(&work_, bound)) return Failure(ArchiveError::NoMemory, err, record.Name());
    }
    uLongf length = bound;
    // A failed compression simply stores the payload raw.
    if (::compress(work_.data(), &length, payload, size) == Z_OK && length <= size) {
        *csize = static_cast<uint32_t>(length);
        *stored = work_.data();
    }
    return {};
}

// Appends length bytes at the end of the file. A write that fails is cut
// back off, so the file keeps its old length.
ArchiveStatus ArchiveHandle::AppendBytes(const uint8_t* bytes, uint32_t length, uint64_t* offset) {
    *offset = fileSize_;
    if (fileSize_ + length > kMaxFileSize) return Failure(ArchiveError::ArchiveTooLarge);
    if (length == 0) return {};
    if (int err = file_.WriteAt(fileSize_, bytes, length)) {
        file_.Truncate(fileSize_);
        return Failure(ArchiveError::WriteFailed, err);
    }
    fileSize_ += length;
    return {};
}

// True when the stored bytes of the slot at index overlap those of another
// entry that can be read (only a damaged or hand-made archive has that). A
// slot reaching outside the file has nothing there to lose.
bool ArchiveHandle::SharesBytes(int32_t index) const {
    const DirectorySlot& slot = directory_.At(index);
    const uint64_t begin = slot.offset;
    const uint64_t end = begin + slot.StoredLength();
    if (begin == end) return false;  // nothing there to overwrite
    for (int32_t i = 0; i < Count(); ++i) {
        const DirectorySlot& other = directory_.At(i);
        if (i == index || other.StoredLength() == 0 || !EntryInsideFile(other)) continue;
        if (other.offset < end && begin < uint64_t{other.offset} + other.StoredLength()) return true;
    }
    return false;
}

ArchiveStatus ArchiveHandle::CheckAppend(int32_t index, uint32_t length) const {
    if (pastEnd_.empty() || length == 0) return {};
    if (index >= 0) {
        const DirectorySlot& slot = directory_.At(index);
        if (length <= slot.StoredLength() && EntryInsideFile(slot) && !SharesBytes(index)) return {};
    }
    return Failure(ArchiveError::EntryPastEnd, 0, pastEnd_);
}

// Replaces the entry at index: in its old place when the new stored bytes
// fit there, else appended. Bytes the last commit left are overwritten only
// by the commit (through the journal); bytes appended since can be
// overwritten at once.
ArchiveStatus ArchiveHandle::ReplaceAt(int32_t index, DirectorySlot& record, const uint8_t* stored) {
    DirectorySlot& slot = directory_.At(index);
    const uint32_t length = record.StoredLength();
    // A slot pointing outside the data area (a damaged archive) is never
    // written through: its "old place" may be the directory itself. Nor is
    // a place another slot also uses: that entry would change with it.
    const bool fits = length <= slot.StoredLength() && EntryInsideFile(slot) && !SharesBytes(index);
    uint64_t offset = slot.offset;
    if (!fits) {
        ArchiveStatus status = AppendBytes(stored, length, &offset);
        if (!status.ok()) return status;
    } else if (length > 0 && offset >= committedSize_) {
        if (int err = file_.WriteAt(offset, stored, length)) return Failure(ArchiveError::WriteFailed, err);
    } else if (length > 0) {
        std::vector<uint8_t> bytes;
        if (int err = platform::ResizeBuffer(&bytes, length)) return Failure(ArchiveError::NoMemory, err);
        std::memcpy(bytes.data(), stored, length);
        pending_.push_back(PendingWrite{offset, std::move(bytes)});
        pendingBytes_ += length;
    }
    slot.offset = static_cast<uint32_t>(offset);
    slot.size = record.size;
    slot.csize = record.csize;
    slot.type = record.type;
    record.offset = slot.offset;
    return {};
}

ArchiveStatus ArchiveHandle::StoreEntry(DirectorySlot& record, const uint8_t* payload, bool failIfExists) {
    if (ArchiveStatus status = CheckWritable(); !status.ok()) return status;
    if (record.size > kMaxFileSize) return Failure(ArchiveError::PayloadTooLarge, 0, record.Name());
    const int32_t index = directory_.Find(record.Name());
    if (index >= 0 && failIfExists) return Failure(ArchiveError::NamePresent, 0, record.Name());
    if (index < 0 && directory_.Full()) return Failure(ArchiveError::DirectoryFull, 0, record.Name());

    const uint8_t* stored = nullptr;
    uint32_t csize = 0;
    if (ArchiveStatus status = PrepareStoredBytes(record, payload, &stored, &csize); !status.ok()) return status;
    record.csize = csize;
    if (ArchiveStatus status = CheckAppend(index, record.StoredLength()); !status.ok()) return status;
    changed_ = true;
    ArchiveStatus status;
    if (index >= 0) {
        status = ReplaceAt(index, record, stored);
    } else {
        uint64_t offset = 0;
        status = AppendBytes(stored, record.StoredLength(), &offset);
        record.offset = static_cast<uint32_t>(offset);
        if (status.ok()) directory_.Insert(record);
    }
    if (!status.ok()) {
        if (status.entry.empty()) status.entry = std::string(record.Name());
        return Undo(status);
    }
    return {};
}

ArchiveStatus ArchiveHandle::DeleteEntry(std::string_view name) {
    if (ArchiveStatus status = CheckWritable(); !status.ok()) return status;
    const int32_t index = directory_.Find(name);
    if (index < 0) return Failure(ArchiveError::NameAbsent, 0, name);
    directory_.Remove(index);
    changed_ = true;
    currentIndex_ = -1;
    FindEntryPastEnd();
    return {};
}

ArchiveStatus ArchiveHandle::ReplaceEntryAt(int32_t index, const uint8_t* payload, uint32_t* offset) {
    if (ArchiveStatus status = CheckWritable(); !status.ok()) return status;
    DirectorySlot record = directory_.At(index);
    const uint8_t* stored = nullptr;
    uint32_t csize = 0;
    if (ArchiveStatus status = PrepareStoredBytes(record, payload, &stored, &csize); !status.ok()) return status;
    record.csize = csize;
    if (ArchiveStatus status = CheckAppend(index, record.StoredLength()); !status.ok()) return status;
    changed_ = true;
    ArchiveStatus status = ReplaceAt(index, record, stored);
    if (!status.ok()) {
        status.entry = std::string(record.Name());
        return Undo(status);
    }
    *offset = record.offset;
    return {};
}

bool ArchiveHandle::BeginRead(std::string_view name) {
    unpacked_ = false;
    std::vector<uint8_t>().swap(unpackBuffer_);
    currentIndex_ = IsOpen() ? directory_.Find(name) : -1;
    readPosition_ = currentIndex_ >= 0 ? 0 : UINT32_MAX;
    return currentIndex_ >= 0;
}

ArchiveStatus ArchiveHandle::ReadEntry(uint8_t* destination, size_t n) {
    if (!IsOpen() || currentIndex_ < 0) return Failure(ArchiveError::NotOpen);
    const DirectorySlot& slot = directory_.At(currentIndex_);
    if (n > slot.size - std::min(readPosition_, slot.size)) return Failure(ArchiveError::ReadFailed, EINVAL, slot.Name());
    if (ArchiveStatus status = CheckReadable(slot); !status.ok()) return status;
    if (slot.csize == 0) {
        if (ArchiveStatus status = ReadStored(slot, readPosition_, destination, n); !status.ok()) return status;
    } else {
        // A read of the whole payload inflates straight into the caller's
        // buffer; piecewise reads are served from one inflated copy.
        const bool whole = readPosition_ == 0 && n == slot.size && !unpacked_;
        if (whole) {
            if (ArchiveStatus status = InflateEntry(slot, destination); !status.ok()) return status;
            readPosition_ = slot.size;
            return {};
        }
        if (!unpacked_) {
            if (int err = platform::ResizeBuffer(&unpackBuffer_, slot.size)) {
                return Failure(ArchiveError::NoMemory, err, slot.Name());
            }
            if (ArchiveStatus status = InflateEntry(slot, unpackBuffer_.data()); !status.ok()) return status;
            unpacked_ = true;
        }
        if (n > 0) std::memcpy(destination, unpackBuffer_.data() + readPosition_, n);
    }
    readPosition_ += static_cast<uint32_t>(n);
    return {};
}

ArchiveStatus ArchiveHandle::CheckReadable(const DirectorySlot& slot) const {
    if (!EntryInsideFile(slot)) return Failure(ArchiveError::EntryOutsideFile, 0, slot.Name());
    if (!slot.SizePossible()) return Failure(ArchiveError::EntryDamaged, 0, slot.Name());
    return {};
}

// Reads n stored bytes of slot from position from on, as they will be once
// the overwrites waiting for the commit are made.
ArchiveStatus ArchiveHandle::ReadStored(const DirectorySlot& slot, uint64_t from, uint8_t* destination,
                                        size_t n) const {
    const uint64_t begin = uint64_t{slot.offset} + from;
    if (int err = file_.ReadExactAt(begin, destination, n)) return Failure(ArchiveError::ReadFailed, err, slot.Name());
    for (const PendingWrite& write : pending_) {
        const uint64_t lo = std::max(begin, write.offset);
        const uint64_t hi = std::min(begin + n, write.offset + write.bytes.size());
        if (lo < hi) std::memcpy(destination + (lo - begin), write.bytes.data() + (lo - write.offset), hi - lo);
    }
    return {};
}

// Reads the slot's zlib stream and inflates it into destination, which has
// room for exactly the payload; anything but an exact fit is damage.
ArchiveStatus ArchiveHandle::InflateEntry(const DirectorySlot& slot, uint8_t* destination) const {
    std::vector<uint8_t> stream;
    if (int err = platform::ResizeBuffer(&stream, slot.csize)) return Failure(ArchiveError::NoMemory, err, slot.Name());
    if (ArchiveStatus status = ReadStored(slot, 0, stream.data(), slot.csize); !status.ok()) return status;
    // zlib wants somewhere to write even for an empty payload.
    uint8_t none = 0;
    uLongf length = slot.size;
    const int rc = ::uncompress(slot.size ? destination : &none, &length, stream.data(), slot.csize);
    if (rc != Z_OK || length != slot.size) return Failure(ArchiveError::EntryDamaged, 0, slot.Name());
    return {};
}

ArchiveStatus ArchiveHandle::ReadPayloadAt(int32_t index, std::vector<uint8_t>* payload) const {
    if (!IsOpen()) return Failure(ArchiveError::NotOpen);
    const DirectorySlot& slot = directory_.At(index);
    if (ArchiveStatus status = CheckReadable(slot); !status.ok()) return status;
    if (int err = platform::ResizeBuffer(payload, slot.size)) return Failure(ArchiveError::NoMemory, err, slot.Name());
    if (slot.csize == 0) return ReadStored(slot, 0, payload->data(), slot.size);
    return InflateEntry(slot, payload->data());
}

}  // namespace tarvex
