// The directory of a KEG file: the header and the used slots, held in
// memory in name order, the one lookup by name, and what a change must
// write to bring the file's directory region in line.
//
// The directory works on bytes only: the archive handle reads the region
// from the file and writes back what PlanWriteBack asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "archive/format.h"

namespace tarvex {

// Stretches of the directory region that differ and lie less than this
// apart are written (and journaled) as one: a sector, so that joining them
// costs less than another write would.
constexpr size_t kWriteBackJoinGap = 512;

class Directory {
public:
    // Takes the header bytes and the slot bytes that follow them (at least
    // the header's count of slots; more are kept as what the disk holds).
    // Slots an interrupted run of an earlier version left behind while it
    // shifted the directory are folded away: a slot identical to the one
    // before it, and one without a name or with every field zero.
    void Load(const ArchiveHeader& header, const uint8_t* slots, size_t slotBytes);

    const ArchiveHeader& Header() const { return header_; }
    const std::vector<DirectorySlot>& Slots() const { return slots_; }
    int32_t Count() const { return static_cast<int32_t>(slots_.size()); }
    bool Full() const { return slots_.size() >= kSlotCount; }

    // Index of the slot whose name compares equal to name, or -1. A binary
    // search while the slots are in order. A file that another program
    // sorted by another rule (upper-case folding puts MAP_00 after MAPZ)
    // holds them out of our order, where a binary search can miss a name
    // that is there: then every slot is compared.
    int32_t Find(std::string_view name) const;
    DirectorySlot& At(int32_t index) { return slots_[static_cast<size_t>(index)]; }
    const DirectorySlot& At(int32_t index) const { return slots_[static_cast<size_t>(index)]; }

    // Adds record in name order and returns its index. A directory held out
    // of order is sorted in full first. The caller checks Full() and that
    // the name is absent.
    int32_t Insert(const DirectorySlot& record);
    void Remove(int32_t index);

    // The bytes of the directory region [0, DiskEnd()) as the file holds
    // them, as far as they were read or written.
    size_t DiskEnd() const { return disk_.size(); }
    const uint8_t* DiskBytes() const { return disk_.data(); }
    // Appends bytes the file holds right after DiskEnd().
    void ExtendDisk(const uint8_t* bytes, size_t n) { disk_.insert(disk_.end(), bytes, bytes + n); }
    // How far the region a write-back covers reaches: the header, the used
    // slots and every slot the disk used before (those become empty).
    size_t WriteBackEnd() const;

    // The writes that bring the region in line with memory: one for each
    // stretch that differs, in order (stretches less than
    // kWriteBackJoinGap apart are joined into one). Empty when the region
    // already matches. DiskEnd() must reach WriteBackEnd() first.
    struct Stretch {
        uint64_t offset = 0;
        std::vector<uint8_t> bytes;  // the new contents
        std::vector<uint8_t> old;    // what the file holds there now
    };
    using WriteBack = std::vector<Stretch>;
    WriteBack PlanWriteBack() const;
    // The planned writes reached the file.
    void WriteBackDone(const WriteBack& done);
    // Forgets every change since the last write-back: memory is again what
    // the file's region holds.
    void Revert();

private:
    std::vector<uint8_t> Encode(size_t end) const;

    ArchiveHeader header_;
    std::vector<DirectorySlot> slots_;
    bool sorted_ = true;
    std::vector<uint8_t> disk_;
};

}  // namespace tarvex
