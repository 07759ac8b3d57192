// The KEG file format: a 92-byte header, a directory of 10000 slots of 32
// bytes, then the data area. Every number is a little-endian u32. The records
// below are decoded from and encoded to bytes field by field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/little_endian.h"

namespace tarvex {

constexpr uint32_t kHeaderSize = 92;
constexpr uint32_t kSlotSize = 32;
constexpr uint32_t kSlotCount = 10000;
constexpr uint32_t kDataStart = kHeaderSize + kSlotCount * kSlotSize;  // 320092
constexpr uint32_t kDefaultTag = 500;
constexpr uint32_t kNameFieldSize = 16;
// Offsets and lengths in the file stay below 2^31 (the game seeks with
// signed 32-bit offsets).
constexpr uint64_t kMaxFileSize = 0x7FFFFFFFu;
// Deflate codes at most 258 bytes in 2 bits, so a zlib stream never inflates
// to more than 1032 times its length.
constexpr uint64_t kMaxInflateRatio = 1032;

struct ArchiveHeader {
    std::array<uint8_t, 4> magic{{'K', 'E', 'G', 0}};
    uint32_t tag = kDefaultTag;
    uint32_t count = 0;
    std::array<uint8_t, 80> reserved{};

    bool HasValidMagic() const;
};

struct DirectorySlot {
    // Name bytes as stored; a name without a NUL in the field is 16 bytes long.
    std::array<char, kNameFieldSize> name{};
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t type = 0;
    uint32_t csize = 0;

    std::string_view Name() const;
    // Stores up to 15 bytes of name followed by zeros.
    void SetName(std::string_view value);
    // The number of bytes the entry occupies in the data area.
    uint32_t StoredLength() const { return csize > 0 ? csize : size; }
    // False when csize bytes of zlib stream cannot inflate to size bytes: a
    // damaged slot, whose size must not be allocated.
    bool SizePossible() const { return csize == 0 || size <= uint64_t{csize} * kMaxInflateRatio; }
    bool operator==(const DirectorySlot& other) const;
};

void EncodeHeader(const ArchiveHeader& header, uint8_t out[kHeaderSize]);
ArchiveHeader DecodeHeader(const uint8_t in[kHeaderSize]);
void EncodeSlot(const DirectorySlot& slot, uint8_t out[kSlotSize]);
DirectorySlot DecodeSlot(const uint8_t in[kSlotSize]);

using platform::GetU32;
using platform::PutU32;

// The one name order of the program: ASCII A-Z folded to a-z, bytes compared
// unsigned, a name that is a prefix of another sorting first. Negative, zero
// or positive like strcmp.
int NameCompare(std::string_view a, std::string_view b);

// NameCompare as the order of ordered containers.
struct NameOrder {
    bool operator()(std::string_view a, std::string_view b) const { return NameCompare(a, b) < 0; }
};

}  // namespace tarvex
