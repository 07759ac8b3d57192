// Opening, creating and closing the archive, lookup by name, the directory
// order and the directory write-back.
#include "archive/archive_handle.h"

#include <algorithm>
#include <cerrno>
#include <climits>

namespace tarvex {
namespace {

constexpr int32_t kClean = INT32_MAX;

uint64_t SlotOffset(int32_t index) {
    return kHeaderSize + static_cast<uint64_t>(index) * kSlotSize;
}

bool NameLess(const DirectorySlot& a, const DirectorySlot& b) {
    return NameCompare(a.Name(), b.Name()) < 0;
}

}  // namespace

int ArchiveHandle::Fail(ArchiveError error, int err, std::string_view entry) {
    failure_.error = error;
    failure_.err = err;
    failure_.entry = std::string(entry);
    failure_.file = path_;
    return -1;
}

int ArchiveHandle::Open(const std::string& path, bool readOnly) {
    Close();
    path_ = path;
    failure_ = ArchiveFailure{};
    platform::File file;
    if (int err = file.Open(path, readOnly ? platform::File::Mode::Read
                                           : platform::File::Mode::ReadWrite)) {
        Fail(ArchiveError::OpenFailed, err);
        return 1;
    }
    if (int err = file.LockExclusive()) {
        Fail(ArchiveError::OpenFailed, err);
        return 1;
    }
    uint64_t size = 0;
    if (int err = file.Size(&size)) {
        Fail(ArchiveError::ReadFailed, err);
        return 1;
    }
    if (size < kDataStart) {
        Fail(ArchiveError::TooShort);
        return 1;
    }
    uint8_t headerBytes[kHeaderSize];
    if (int err = file.ReadExactAt(0, headerBytes, kHeaderSize)) {
        Fail(ArchiveError::ReadFailed, err);
        return 1;
    }
    ArchiveHeader header = DecodeHeader(headerBytes);
    if (!header.HasValidMagic()) {
        Fail(ArchiveError::NotKeg);
        return 1;
    }
    if (header.count > kSlotCount) {
        Fail(ArchiveError::TooManyEntries);
        return 1;
    }
    // The used slots, and the first empty one behind them, which a run
    // stopped in the middle of an insert may have left filled.
    const uint32_t toRead = std::min(header.count + 1, kSlotCount);
    std::vector<uint8_t> bytes;
    if (int err = platform::ResizeBuffer(&bytes, static_cast<size_t>(toRead) * kSlotSize)) {
        Fail(ArchiveError::NoMemory, err);
        return 1;
    }
    if (int err = file.ReadExactAt(kHeaderSize, bytes.data(), bytes.size())) {
        Fail(ArchiveError::ReadFailed, err);
        return 1;
    }
    std::vector<DirectorySlot> directory;
    directory.reserve(header.count);
    int32_t dirtyFrom = kClean;
    for (uint32_t i = 0; i < header.count; ++i) {
        DirectorySlot slot = DecodeSlot(&bytes[static_cast<size_t>(i) * kSlotSize]);
        // A slot identical to the one before it is what an insert or delete
        // cut short leaves while it shifts the directory: keep one copy. A
        // slot without a name, or with every field zero (no entry lies at
        // offset 0), is one the shift was rewriting (MoveSlots): skip it.
        const bool blank = slot.Name().empty() ||
                           (slot.offset == 0 && slot.size == 0 && slot.type == 0 && slot.csize == 0);
        if (blank || (!directory.empty() && directory.back() == slot)) {
            dirtyFrom = std::min(dirtyFrom, static_cast<int32_t>(directory.size()));
            continue;
        }
        directory.push_back(slot);
    }
    int32_t diskCount = static_cast<int32_t>(header.count);
    if (toRead > header.count) {
        const uint8_t* tail = &bytes[static_cast<size_t>(header.count) * kSlotSize];
        if (std::any_of(tail, tail + kSlotSize, [](uint8_t b) { return b != 0; })) ++diskCount;
    }

    file_ = std::move(file);
    readOnly_ = readOnly;
    header_ = header;
    header_.count = static_cast<uint32_t>(directory.size());
    directory_ = std::move(directory);
    sorted_ = std::is_sorted(directory_.begin(), directory_.end(), NameLess);
    fileSize_ = size;
    dirtyFrom_ = dirtyFrom;
    diskCount_ = diskCount;
    foundIndex_ = -1;
    currentIndex_ = -1;
    return 0;
}

int ArchiveHandle::Create(const std::string& path) {
    if (IsOpen()) return 1;
    path_ = path;
    platform::NewFile fresh;
    if (int err = fresh.Begin(path)) {
        Fail(ArchiveError::CreateFailed, err);
        return 3;
    }
    std::vector<uint8_t> bytes;
    if (int err = platform::ResizeBuffer(&bytes, kDataStart)) {
        Fail(ArchiveError::NoMemory, err);
        return 3;
    }
    EncodeHeader(ArchiveHeader{}, bytes.data());
    int err = fresh.Contents().WriteAt(0, bytes.data(), bytes.size());
    // The archive appears under its name complete or not at all; an archive
    // that another run created meanwhile is kept and used.
    if (err == 0) {
        err = fresh.Commit(false);
        if (err == EEXIST) err = 0;
    }
    if (err) {
        Fail(ArchiveError::CreateFailed, err);
        return 3;
    }
    return 0;
}

void ArchiveHandle::Close() {
    if (!IsOpen()) return;
    directory_.clear();
    header_.count = 0;
    file_.Close();
    readOnly_ = false;
    fileSize_ = 0;
    currentIndex_ = -1;
    unpacked_ = false;
    unpackBuffer_.clear();
}

uint32_t ArchiveHandle::FileSize() const {
    return IsOpen() ? static_cast<uint32_t>(fileSize_) : 0;
}

void ArchiveHandle::Search(int32_t lo, int32_t hi, std::string_view name) {
    foundIndex_ = -1;
    while (lo != hi) {
        const int32_t n = hi - lo;
        const int32_t mid = lo + n / 2;
        const int c = NameCompare(name, directory_[static_cast<size_t>(mid)].Name());
        if (c == 0) {
            foundIndex_ = mid;
            return;
        }
        if (n <= 4) {
            for (int32_t i = lo; i < hi; ++i) {
                if (NameCompare(name, directory_[static_cast<size_t>(i)].Name()) == 0) {
                    foundIndex_ = i;
                    return;
                }
            }
            return;
        }
        if (c < 0) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
}

bool ArchiveHandle::Contains(std::string_view name) {
    Search(0, Count(), name);
    return foundIndex_ >= 0;
}

const DirectorySlot* ArchiveHandle::FindSlot(std::string_view name) {
    if (!IsOpen()) return nullptr;
    Search(0, Count(), name);
    return foundIndex_ >= 0 ? &directory_[static_cast<size_t>(foundIndex_)] : nullptr;
}

bool ArchiveHandle::SeekEntry(std::string_view name) {
    if (!IsOpen()) return false;
    Search(0, Count(), name);
    if (foundIndex_ < 0) return false;
    currentIndex_ = foundIndex_;
    return true;
}

void ArchiveHandle::SortDirectory() {
    std::stable_sort(directory_.begin(), directory_.end(), NameLess);
    sorted_ = true;
}

bool ArchiveHandle::CheckWritable() {
    if (!IsOpen()) {
        Fail(ArchiveError::NotOpen);
        return false;
    }
    if (readOnly_) {
        Fail(ArchiveError::ReadOnly);
        return false;
    }
    return true;
}

bool ArchiveHandle::EntryInsideFile(const DirectorySlot& slot) const {
    const uint64_t length = slot.StoredLength();
    if (length == 0) return true;
    return slot.offset >= kDataStart && slot.offset + length <= fileSize_;
}

int ArchiveHandle::WriteHeader() {
    uint8_t bytes[kHeaderSize];
    header_.count = static_cast<uint32_t>(directory_.size());
    EncodeHeader(header_, bytes);
    if (int err = file_.WriteAt(0, bytes, kHeaderSize)) return Fail(ArchiveError::WriteFailed, err);
    return 0;
}

int ArchiveHandle::WriteSlot(int32_t index) {
    uint8_t bytes[kSlotSize];
    EncodeSlot(directory_[static_cast<size_t>(index)], bytes);
    if (int err = file_.WriteAt(SlotOffset(index), bytes, kSlotSize)) {
        return Fail(ArchiveError::WriteFailed, err);
    }
    return 0;
}

// Rewrites the slots a shift moved, one at a time and in the direction of
// the shift, so that a run stopped between two writes shows an entry twice
// at worst. A write of several slots would not do: cut short, it would have
// overwritten slots whose new places it had not reached. Each slot is
// cleared first, so that a write cut short inside a slot leaves it without
// a name or without fields, which Open skips, and never a blend of two.
int ArchiveHandle::MoveSlots(int32_t first, int32_t last, bool backward) {
    for (int32_t n = 0; n <= last - first; ++n) {
        const int32_t i = backward ? last - n : first + n;
        if (ClearSlots(i, i) || WriteSlot(i)) return -1;
    }
    return 0;
}

int ArchiveHandle::ClearSlots(int32_t first, int32_t last) {
    if (first > last) return 0;
    const std::vector<uint8_t> zeros(static_cast<size_t>(last - first + 1) * kSlotSize, 0);
    if (int err = file_.WriteAt(SlotOffset(first), zeros.data(), zeros.size())) {
        return Fail(ArchiveError::WriteFailed, err);
    }
    return 0;
}

// A new slot went in at index, moving the slots behind it one place down.
// The disk is brought along so that a run stopped at any write leaves every
// earlier entry visible (at worst twice, which the next open folds away):
// first the new last slot, then the header that counts it, then the moved
// slots from the back to the front.
int ArchiveHandle::WriteAfterInsert(int32_t index) {
    const int32_t last = Count() - 1;
    const int32_t first = std::min(index, dirtyFrom_);
    const int32_t oldDiskCount = diskCount_;
    dirtyFrom_ = std::min(first, last);
    diskCount_ = std::max(diskCount_, Count());
    if (WriteSlot(last) || WriteHeader() || MoveSlots(first, last - 1, true) ||
        ClearSlots(Count(), oldDiskCount - 1)) {
        return -1;
    }
    dirtyFrom_ = kClean;
    diskCount_ = Count();
    return 0;
}

// The slot at index went away and the ones behind it moved up: moving them
// front to back only ever shows an entry twice, never hides one.
int ArchiveHandle::WriteAfterDelete(int32_t index) {
    const int32_t first = std::min(index, dirtyFrom_);
    const int32_t oldDiskCount = std::max(diskCount_, Count() + 1);
    dirtyFrom_ = std::min(first, Count());
    diskCount_ = oldDiskCount;
    if (MoveSlots(first, Count() - 1, false) || WriteHeader() ||
        ClearSlots(Count(), oldDiskCount - 1)) {
        return -1;
    }
    dirtyFrom_ = kClean;
    diskCount_ = Count();
    return 0;
}

// Open skipped slots that an interrupted shift left (copies, blanks), so
// the disk holds the directory moved down a place or more from dirtyFrom_,
// and perhaps a filled slot after the counted ones. Single-slot writes would
// land in the wrong place there: bring the disk in line first. Moving the
// slots up, front to back, only ever overwrites a slot whose entry already
// stands before it.
int ArchiveHandle::RepairDisk() {
    if (dirtyFrom_ == kClean && diskCount_ == Count()) return 0;
    const int32_t first = std::min(dirtyFrom_, Count());
    if (MoveSlots(first, Count() - 1, false) || WriteHeader() || ClearSlots(Count(), diskCount_ - 1)) {
        return -1;
    }
    dirtyFrom_ = kClean;
    diskCount_ = Count();
    return 0;
}

}  // namespace tarvex
