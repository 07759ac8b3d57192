/*
 * Turns the header and directory slots into bytes and back at fixed offsets: magic 0, tag 4, count
 * 8 and reserved 12 in the header; name 0, offset 16, size 20, type 24 and csize 28 in a slot. It
 * also turns a slot's name field to and from text, and compares names with A-Z folded to a-z.
 */
#include "archive/format.h"

#include <algorithm>
#include <cstring>

namespace tarvex {

bool ArchiveHeader::HasValidMagic() const {
    return magic[0] == 'K' && magic[1] == 'E' && magic[2] == 'G' && magic[3] == 0;
}

// The name ends at the first NUL, or after all 16 bytes when there is none.
std::string_view DirectorySlot::Name() const {
    const auto end = std::find(name.begin(), name.end(), '\0');
    return std::string_view(name.data(), static_cast<size_t>(end - name.begin()));
}

void DirectorySlot::SetName(std::string_view value) {
    name.fill('\0');
    // At most 15 bytes are kept, so a NUL always ends the field; fill first clears bytes a longer
    // old name left, which operator== would otherwise see.
    const size_t n = std::min<size_t>(value.size(), kNameFieldSize - 1);
    std::memcpy(name.data(), value.data(), n);
}

bool DirectorySlot::operator==(const DirectorySlot& other) const {
    return name == other.name && offset == other.offset && size == other.size &&
           type == other.type && csize == other.csize;
}

void EncodeHeader(const ArchiveHeader& header, uint8_t out[kHeaderSize]) {
    std::memcpy(out, header.magic.data(), 4);
    PutU32(out + 4, header.tag);
    PutU32(out + 8, header.count);
    std::memcpy(out + 12, header.reserved.data(), header.reserved.size());
}

ArchiveHeader DecodeHeader(const uint8_t in[kHeaderSize]) {
    ArchiveHeader header;
    std::memcpy(header.magic.data(), in, 4);
    header.tag = GetU32(in + 4);
    header.count = GetU32(in + 8);
    std::memcpy(header.reserved.data(), in + 12, header.reserved.size());
    return header;
}

void EncodeSlot(const DirectorySlot& slot, uint8_t out[kSlotSize]) {
    std::memcpy(out, slot.name.data(), kNameFieldSize);
    PutU32(out + 16, slot.offset);
    PutU32(out + 20, slot.size);
    PutU32(out + 24, slot.type);
    PutU32(out + 28, slot.csize);
}

DirectorySlot DecodeSlot(const uint8_t in[kSlotSize]) {
    DirectorySlot slot;
    std::memcpy(slot.name.data(), in, kNameFieldSize);
    slot.offset = GetU32(in + 16);
    slot.size = GetU32(in + 20);
    slot.type = GetU32(in + 24);
    slot.csize = GetU32(in + 28);
    return slot;
}

namespace {
inline unsigned Fold(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Only A-Z are folded; bytes 128 and above stay unchanged and compare unsigned.
    return (u >= 'A' && u <= 'Z') ? u + ('a' - 'A') : u;
}
}  // namespace

int NameCompare(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned x = Fold(a[i]);
        const unsigned y = Fold(b[i]);
        // With "MAPZ" against "MAP_00", index 3 compares 'z' (122) with '_' (95), so MAP_00 sorts
        // first.
        if (x != y) return x < y ? -1 : 1;
    }
    // The terminator counts as 0: the shorter name sorts first.
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace tarvex
