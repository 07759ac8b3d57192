/*
 * Keeps the archive's directory twice: as decoded slots that callers read and change, and as a
 * byte copy (disk_) of the region as the file holds it. Load fills both, drops blank and repeated
 * slots, and records whether the names are strictly ascending, which decides whether Find searches
 * by halves or by scanning. PlanWriteBack encodes the slots into a fresh image and compares it
 * with disk_ byte by byte, so disk_ must reach WriteBackEnd() first. WriteBackDone copies the
 * written stretches into disk_, and Revert rebuilds the slots from disk_.
 */
#include "archive/directory.h"

#include <algorithm>
#include <cstring>

namespace tarvex {
namespace {

// Names equal apart from A-Z case compare as neither less nor greater, so they count as the same
// name for ordering.
bool NameLess(const DirectorySlot& a, const DirectorySlot& b) {
    return NameCompare(a.Name(), b.Name()) < 0;
}

// A slot with a name but all four numbers zero is also treated as blank.
bool Blank(const DirectorySlot& slot) {
    return slot.Name().empty() ||
           (slot.offset == 0 && slot.size == 0 && slot.type == 0 && slot.csize == 0);
}

}  // namespace

void Directory::Load(const ArchiveHeader& header, const uint8_t* slots, size_t slotBytes) {
    header_ = header;
    slots_.clear();
    // The header's count is trusted only as far as the given bytes reach: a count of 12 with 320
    // slot bytes decodes 10 slots.
    const size_t used = std::min<size_t>(header.count, slotBytes / kSlotSize);
    slots_.reserve(used);
    for (size_t i = 0; i < used; ++i) {
        const DirectorySlot slot = DecodeSlot(slots + i * kSlotSize);
        // Only a slot identical to the last kept one is dropped; operator== also compares the name
        // bytes after the NUL.
        if (Blank(slot) || (!slots_.empty() && slots_.back() == slot)) continue;
        slots_.push_back(slot);
    }
    // From here the count is that of the kept slots, while disk_ below keeps the file's own count.
    header_.count = static_cast<uint32_t>(slots_.size());
    // Strictly ascending: a name twice also calls for the linear search.
    sorted_ = std::adjacent_find(slots_.begin(), slots_.end(), [](const DirectorySlot& a, const DirectorySlot& b) {
                  return !NameLess(a, b);
              }) == slots_.end();
    // The header passed in is encoded, not header_, so disk_ matches the file byte for byte.
    disk_.resize(kHeaderSize);
    EncodeHeader(header, disk_.data());
    disk_.insert(disk_.end(), slots, slots + slotBytes);
}

int32_t Directory::Find(std::string_view name) const {
    if (sorted_) {
        const auto it = std::lower_bound(slots_.begin(), slots_.end(), name,
                                         [](const DirectorySlot& slot, std::string_view n) {
                                             return NameCompare(slot.Name(), n) < 0;
                                         });
        if (it != slots_.end() && NameCompare(it->Name(), name) == 0) {
            return static_cast<int32_t>(it - slots_.begin());
        }
        return -1;
    }
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (NameCompare(slots_[i].Name(), name) == 0) return static_cast<int32_t>(i);
    }
    return -1;
}

// The sort runs at most once per Load, and stable_sort leaves names that compare equal in their
// loaded order.
int32_t Directory::Insert(const DirectorySlot& record) {
    if (!sorted_) {
        std::stable_sort(slots_.begin(), slots_.end(), NameLess);
        sorted_ = true;
    }
    // lower_bound puts the record before any name comparing equal to it. The index is taken before
    // the insert, which invalidates at.
    const auto at = std::lower_bound(slots_.begin(), slots_.end(), record, NameLess);
    const auto index = at - slots_.begin();
    slots_.insert(at, record);
    header_.count = static_cast<uint32_t>(slots_.size());
    return static_cast<int32_t>(index);
}

// index is not checked; it must name an existing slot.
void Directory::Remove(int32_t index) {
    slots_.erase(slots_.begin() + index);
    header_.count = static_cast<uint32_t>(slots_.size());
}

size_t Directory::WriteBackEnd() const {
    // The max keeps slots the disk held beyond the current count in the region, and Encode writes
    // zeros there: dropping from 5 slots (end 252) to 4 still plans up to byte 252.
    return std::max(kHeaderSize + slots_.size() * kSlotSize, disk_.size());
}

std::vector<uint8_t> Directory::Encode(size_t end) const {
    std::vector<uint8_t> image(end, 0);
    ArchiveHeader header = header_;
    header.count = static_cast<uint32_t>(slots_.size());
    EncodeHeader(header, image.data());
    for (size_t i = 0; i < slots_.size(); ++i) EncodeSlot(slots_[i], &image[kHeaderSize + i * kSlotSize]);
    return image;
}

Directory::WriteBack Directory::PlanWriteBack() const {
    WriteBack plan;
    const size_t end = WriteBackEnd();
    const std::vector<uint8_t> image = Encode(end);
    size_t at = 0;
    for (;;) {
        while (at < end && image[at] == disk_[at]) ++at;
        if (at == end) break;
        // A stretch ends where the next kWriteBackJoinGap bytes all match:
        // the count in the header and the last slot are two small writes,
        // not the whole table between them.
        const size_t first = at;
        size_t last = at + 1;
        for (size_t probe = last; probe < end && probe < last + kWriteBackJoinGap; ++probe) {
            // last moves on with each differing byte, so the window moves too: differing bytes at
            // 8 and 300 form one stretch [8, 301), but a gap of 512 matching bytes ends it.
            if (image[probe] != disk_[probe]) last = probe + 1;
        }
        Stretch stretch;
        stretch.offset = first;
        stretch.bytes.assign(image.begin() + static_cast<std::ptrdiff_t>(first),
                             image.begin() + static_cast<std::ptrdiff_t>(last));
        // The old bytes go with the new so the writer can journal what it overwrites.
        stretch.old.assign(disk_.begin() + static_cast<std::ptrdiff_t>(first),
                           disk_.begin() + static_cast<std::ptrdiff_t>(last));
        plan.push_back(std::move(stretch));
        at = last;
    }
    return plan;
}

// Updating disk_ makes the next plan compare against what the file now holds; each stretch must
// lie inside disk_.
void Directory::WriteBackDone(const WriteBack& done) {
    for (const Stretch& stretch : done) {
        std::memcpy(disk_.data() + stretch.offset, stretch.bytes.data(), stretch.bytes.size());
    }
}

void Directory::Revert() {
    // A copy is needed because Load resizes and refills disk_ while it reads the slot bytes.
    const std::vector<uint8_t> disk = disk_;
    Load(DecodeHeader(disk.data()), disk.data() + kHeaderSize, disk.size() - kHeaderSize);
}

}  // namespace tarvex
