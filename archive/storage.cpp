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
int ArchiveHandle::PrepareStoredBytes(const DirectorySlot& record, const uint8_t* payload,
                                      bool compress, const uint8_t** stored, uint32_t* csize) {
    const uint32_t size = record.size;
    *csize = 0;
    *stored = payload;
    if (!compress || size == 0) return 0;
    const uLong bound = compressBound(size);
    // Grown only: the buffer is written before it is read.
    if (work_.size() < bound) {
        if (int err = platform::ResizeBuffer(&work_, bound)) {
            return Fail(ArchiveError::NoMemory, err, record.Name());
        }
    }
    uLongf length = bound;
    // A failed compression simply stores the payload raw.
    if (::compress(work_.data(), &length, payload, size) == Z_OK && length <= size) {
        *csize = static_cast<uint32_t>(length);
        *stored = work_.data();
    }
    return 0;
}

// Appends length bytes at the end of the file. A write that fails is cut
// back off, so the file keeps its old length.
int ArchiveHandle::AppendBytes(const uint8_t* bytes, uint32_t length, uint64_t* offset) {
    *offset = fileSize_;
    if (fileSize_ + length > kMaxFileSize) return Fail(ArchiveError::ArchiveTooLarge);
    if (RepairDisk()) return -1;
    if (length == 0) return 0;
    if (int err = file_.WriteAt(fileSize_, bytes, length)) {
        file_.Truncate(fileSize_);
        return Fail(ArchiveError::WriteFailed, err);
    }
    fileSize_ += length;
    return 0;
}

// True when the stored bytes of the slot at index overlap those of another
// entry that can be read (only a damaged or hand-made archive has that). A
// slot reaching outside the file has nothing there to lose.
bool ArchiveHandle::SharesBytes(int32_t index) const {
    const DirectorySlot& slot = directory_[static_cast<size_t>(index)];
    const uint64_t begin = slot.offset;
    const uint64_t end = begin + slot.StoredLength();
    if (begin == end) return false;  // nothing there to overwrite
    for (size_t i = 0; i < directory_.size(); ++i) {
        const DirectorySlot& other = directory_[i];
        if (i == static_cast<size_t>(index) || other.StoredLength() == 0 || !EntryInsideFile(other)) {
            continue;
        }
        if (other.offset < end && begin < uint64_t{other.offset} + other.StoredLength()) return true;
    }
    return false;
}

// Replaces the entry at index: in its old place when the new stored bytes
// fit there, else appended. The slot keeps its stored spelling.
int ArchiveHandle::ReplaceAt(int32_t index, DirectorySlot& record, const uint8_t* stored,
                             uint32_t storedLength,
                             uint64_t* writtenAt) {
    DirectorySlot& slot = directory_[static_cast<size_t>(index)];
    // A slot pointing outside the data area (a damaged archive) is never
    // written through: its "old place" may be the directory itself. Nor is
    // a place another slot also uses: that entry would change with it.
    const bool fits = storedLength <= slot.StoredLength() && EntryInsideFile(slot) &&
                      !SharesBytes(index);
    const DirectorySlot previous = slot;
    // The old bytes, so that a failed write can put them back.
    std::vector<uint8_t> old;
    if (fits) {
        *writtenAt = slot.offset;
        if (storedLength > 0) {
            if (int err = platform::ResizeBuffer(&old, storedLength)) {
                return Fail(ArchiveError::NoMemory, err, record.Name());
            }
            if (int err = file_.ReadExactAt(slot.offset, old.data(), storedLength)) {
                return Fail(ArchiveError::ReadFailed, err, record.Name());
            }
            if (RepairDisk()) return -1;
            if (int err = file_.WriteAt(slot.offset, stored, storedLength)) {
                file_.WriteAt(slot.offset, old.data(), storedLength);
                return Fail(ArchiveError::WriteFailed, err, record.Name());
            }
        } else if (RepairDisk()) {
            return -1;
        }
    } else {
        if (AppendBytes(stored, storedLength, writtenAt)) return -1;
        slot.offset = static_cast<uint32_t>(*writtenAt);
    }
    slot.size = record.size;
    slot.csize = record.csize;
    slot.type = record.type;
    record.offset = slot.offset;
    if (WriteSlot(index)) {
        // The slot on disk still describes the old entry: so must its bytes.
        directory_[static_cast<size_t>(index)] = previous;
        if (!old.empty()) file_.WriteAt(previous.offset, old.data(), old.size());
        return -1;
    }
    return 0;
}

int ArchiveHandle::StoreEntry(DirectorySlot& record, const uint8_t* payload, int failIfExists,
                              bool compressPayload) {
    if (!CheckWritable()) return 1;
    if (record.size > kMaxFileSize) return Fail(ArchiveError::PayloadTooLarge, 0, record.Name());

    Search(0, Count(), record.Name());
    // In a directory the file holds out of order the binary search can miss
    // a name that is there; storing it would then add it a second time.
    for (int32_t i = 0; foundIndex_ < 0 && !sorted_ && i < Count(); ++i) {
        if (NameCompare(record.Name(), directory_[static_cast<size_t>(i)].Name()) == 0) foundIndex_ = i;
    }
    const int32_t index = foundIndex_;
    if (index >= 0 && failIfExists != 0) return 4;
    if (index < 0 && Count() >= static_cast<int32_t>(kSlotCount)) {
        return Fail(ArchiveError::DirectoryFull, 0, record.Name());
    }

    const uint8_t* stored = nullptr;
    uint32_t csize = 0;
    if (PrepareStoredBytes(record, payload, compressPayload, &stored, &csize)) return -1;
    record.csize = csize;
    const uint32_t storedLength = record.StoredLength();

    uint64_t writtenAt = 0;
    if (index >= 0) {
        if (ReplaceAt(index, record, stored, storedLength, &writtenAt)) {
            failure_.entry = std::string(record.Name());
            return -1;
        }
    } else {
        if (AppendBytes(stored, storedLength, &writtenAt)) {
            failure_.entry = std::string(record.Name());
            return -1;
        }
        record.offset = static_cast<uint32_t>(writtenAt);
        int32_t at;
        if (sorted_) {
            const auto pos = std::lower_bound(directory_.begin(), directory_.end(), record,
                                              [](const DirectorySlot& a, const DirectorySlot& b) {
                                                  return NameCompare(a.Name(), b.Name()) < 0;
                                              });
            at = static_cast<int32_t>(pos - directory_.begin());
            directory_.insert(pos, record);
        } else {
            // A directory the file held out of order is sorted in full now.
            directory_.push_back(record);
            SortDirectory();
            at = 0;
        }
        if (WriteAfterInsert(at)) {
            failure_.entry = std::string(record.Name());
            return -1;
        }
    }
    std::fprintf(out_, "%s added at file offset: %lu\n", std::string(record.Name()).c_str(),
                 static_cast<unsigned long>(writtenAt));
    return 0;
}

int ArchiveHandle::DeleteEntry(std::string_view name) {
    if (!CheckWritable()) return 1;
    Search(0, Count(), name);
    if (foundIndex_ < 0) return 4;
    const int32_t index = foundIndex_;
    if (RepairDisk()) {
        failure_.entry = std::string(name);
        return -1;
    }
    directory_.erase(directory_.begin() + index);
    if (currentIndex_ >= index) currentIndex_ = -1;
    if (WriteAfterDelete(index)) {
        failure_.entry = std::string(name);
        return -1;
    }
    std::fprintf(out_, "%s deleted\n", std::string(name).c_str());
    return 0;
}

bool ArchiveHandle::BeginRead(std::string_view name) {
    unpacked_ = false;
    std::vector<uint8_t>().swap(unpackBuffer_);
    if (!SeekEntry(name)) {
        currentIndex_ = -1;
        readPosition_ = UINT32_MAX;
        return false;
    }
    readPosition_ = 0;
    return true;
}

int ArchiveHandle::ReadEntry(uint8_t* destination, size_t n) {
    if (!IsOpen()) return Fail(ArchiveError::NotOpen);
    if (currentIndex_ < 0) return -1;
    const DirectorySlot& slot = directory_[static_cast<size_t>(currentIndex_)];
    if (n > slot.size - std::min(readPosition_, slot.size)) return -1;
    if (CheckReadable(slot)) return -1;
    if (slot.csize == 0) {
        if (int err = file_.ReadExactAt(slot.offset + static_cast<uint64_t>(readPosition_),
                                        destination, n)) {
            return Fail(ArchiveError::ReadFailed, err, slot.Name());
        }
    } else {
        // A read of the whole payload inflates straight into the caller's
        // buffer; piecewise reads are served from one inflated copy.
        const bool whole = readPosition_ == 0 && n == slot.size && !unpacked_;
        if (whole) {
            if (InflateEntry(slot, destination)) return -1;
            readPosition_ = slot.size;
            return 0;
        }
        if (!unpacked_) {
            if (int err = platform::ResizeBuffer(&unpackBuffer_, slot.size)) {
                return Fail(ArchiveError::NoMemory, err, slot.Name());
            }
            if (InflateEntry(slot, unpackBuffer_.data())) return -1;
            unpacked_ = true;
        }
        if (n > 0) std::memcpy(destination, unpackBuffer_.data() + readPosition_, n);
    }
    readPosition_ += static_cast<uint32_t>(n);
    return 0;
}

int ArchiveHandle::CheckReadable(const DirectorySlot& slot) {
    if (!EntryInsideFile(slot)) return Fail(ArchiveError::EntryOutsideFile, 0, slot.Name());
    if (!slot.SizePossible()) return Fail(ArchiveError::EntryDamaged, 0, slot.Name());
    return 0;
}

// Reads the slot's zlib stream and inflates it into destination, which has
// room for exactly the payload; anything but an exact fit is damage.
int ArchiveHandle::InflateEntry(const DirectorySlot& slot, uint8_t* destination) {
    std::vector<uint8_t> stream;
    if (int err = platform::ResizeBuffer(&stream, slot.csize)) {
        return Fail(ArchiveError::NoMemory, err, slot.Name());
    }
    if (int err = file_.ReadExactAt(slot.offset, stream.data(), slot.csize)) {
        return Fail(ArchiveError::ReadFailed, err, slot.Name());
    }
    // zlib wants somewhere to write even for an empty payload.
    uint8_t none = 0;
    uLongf length = slot.size;
    const int rc = ::uncompress(slot.size ? destination : &none, &length, stream.data(), slot.csize);
    if (rc != Z_OK || length != slot.size) return Fail(ArchiveError::EntryDamaged, 0, slot.Name());
    return 0;
}

int ArchiveHandle::ReadPayloadAt(int32_t index, std::vector<uint8_t>* payload) {
    const DirectorySlot& slot = directory_[static_cast<size_t>(index)];
    if (CheckReadable(slot)) return -1;
    if (int err = platform::ResizeBuffer(payload, slot.size)) {
        return Fail(ArchiveError::NoMemory, err, slot.Name());
    }
    unpacked_ = false;
    currentIndex_ = index;
    readPosition_ = 0;
    const int rc = ReadEntry(payload->data(), slot.size);
    currentIndex_ = -1;
    unpacked_ = false;
    std::vector<uint8_t>().swap(unpackBuffer_);
    return rc;
}

}  // namespace tarvex
