/*
 * Builds and edits KEG archive images as plain byte vectors. FreshArchive lays out an empty header
 * and directory, and BuildArchive appends each entry's stored bytes after it and fills that
 * entry's slot. SlotOf, PutSlot and PutCount read or overwrite single fields in place. Multi-byte
 * fields are little-endian, and each slot is 32 bytes starting at offset 92, so slot i begins at
 * 92 + 32*i and the data area at 92 + 32*10000 = 320092. The zlib helpers make the compressed
 * streams that entries carry.
 */
#include "tests/support/archive_bytes.h"

#include <algorithm>
#include <cstring>
#include <zlib.h>

#include "archive/format.h"
#include "tests/support/harness.h"

namespace testing_support {

Bytes FreshArchive() {
    // The image is all zeros except the magic letters and the 16-bit value 500, stored
    // little-endian at offsets 4 and 5 as 0xF4 then 0x01.
    Bytes bytes(320092, 0);
    bytes[0] = 'K';
    bytes[1] = 'E';
    bytes[2] = 'G';
    bytes[4] = 500 & 0xFF;
    bytes[5] = 500 >> 8;
    return bytes;
}

// It uses at(), so an offset within four bytes of the end, or past it, throws std::out_of_range.
uint32_t U32At(const Bytes& bytes, size_t offset) {
    return static_cast<uint32_t>(bytes.at(offset)) | static_cast<uint32_t>(bytes.at(offset + 1)) << 8 |
           static_cast<uint32_t>(bytes.at(offset + 2)) << 16 |
           static_cast<uint32_t>(bytes.at(offset + 3)) << 24;
}

uint32_t SlotCountOf(const Bytes& archive) { return U32At(archive, 8); }

RawSlot SlotOf(const Bytes& archive, uint32_t index) {
    const size_t at = 92 + static_cast<size_t>(index) * 32;
    RawSlot slot;
    const char* name = reinterpret_cast<const char*>(&archive.at(at));
    // The name stops at the first NUL inside the 16-byte field; a field with no NUL yields all 16
    // bytes.
    slot.name.assign(name, std::find(name, name + 16, '\0') - name);
    slot.offset = U32At(archive, at + 16);
    slot.size = U32At(archive, at + 20);
    slot.type = U32At(archive, at + 24);
    slot.csize = U32At(archive, at + 28);
    return slot;
}

namespace {
void PutU32(Bytes& bytes, size_t offset, uint32_t value) {
    for (int k = 0; k < 4; ++k) bytes.at(offset + k) = static_cast<uint8_t>(value >> (8 * k));
}
}  // namespace

void PutSlot(Bytes& archive, uint32_t index, const RawSlot& slot) {
    const size_t at = 92 + static_cast<size_t>(index) * 32;
    // The name field is zeroed first, so a shorter name leaves no tail of the old one; names
    // longer than 16 bytes are cut to 16.
    std::fill(archive.begin() + at, archive.begin() + at + 16, 0);
    std::copy(slot.name.begin(), slot.name.begin() + std::min<size_t>(slot.name.size(), 16),
              archive.begin() + at);
    PutU32(archive, at + 16, slot.offset);
    PutU32(archive, at + 20, slot.size);
    PutU32(archive, at + 24, slot.type);
    PutU32(archive, at + 28, slot.csize);
}

void PutCount(Bytes& archive, uint32_t count) { PutU32(archive, 8, count); }

Bytes Deflate(const Bytes& payload) {
    uLongf length = compressBound(payload.size());
    Bytes out(length);
    // compress sets length to the stream's real size, and the buffer is trimmed to it; any zlib
    // failure returns an empty vector.
    if (compress(out.data(), &length, payload.data(), payload.size()) != Z_OK) return {};
    out.resize(length);
    return out;
}

Bytes DeflateWith(const Bytes& payload, int level, int strategy) {
    z_stream z{};
    // windowBits 15 with memLevel 8 gives a zlib-wrapped stream like compress makes; sizing the
    // buffer with deflateBound lets the single Z_FINISH call end the stream.
    deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy);
    Bytes out(deflateBound(&z, payload.size()));
    z.next_in = const_cast<Bytes::value_type*>(payload.data());
    z.avail_in = static_cast<uInt>(payload.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

Bytes DeflateHuffmanOnly(const Bytes& payload) { return DeflateWith(payload, Z_DEFAULT_COMPRESSION, Z_HUFFMAN_ONLY); }

Bytes LowNibbles(size_t n) {
    Bytes bytes = Noise(n, 11);
    // Masking keeps every byte in 0..15.
    for (uint8_t& b : bytes) b &= 0x0F;
    return bytes;
}

Bytes BuildArchive(const std::vector<CraftedEntry>& entries) {
    Bytes image = FreshArchive();
    // The header count is the number of entries given, whatever their names or offsets.
    tarvex::PutU32(&image[8], static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const CraftedEntry& e = entries[i];
        // Entries are laid end to end: the first at 320092, the second at 320092 plus the first
        // one's stored size, and so on.
        const uint32_t laidAt = static_cast<uint32_t>(image.size());
        image.insert(image.end(), e.stored.begin(), e.stored.end());
        uint8_t* slot = &image[tarvex::kHeaderSize + i * tarvex::kSlotSize];
        for (size_t k = 0; k < e.name.size() && k < tarvex::kNameFieldSize; ++k) slot[k] = static_cast<uint8_t>(e.name[k]);
        // A nonzero offset lets a test point the slot somewhere other than where the bytes were
        // actually laid.
        tarvex::PutU32(slot + 16, e.offset != 0 ? e.offset : laidAt);
        tarvex::PutU32(slot + 20, e.size);
        tarvex::PutU32(slot + 24, e.type);
        tarvex::PutU32(slot + 28, e.csize);
    }
    return image;
}

CraftedEntry RawEntry(const std::string& name, const Bytes& payload, uint32_t type) {
    CraftedEntry e;
    e.name = name;
    e.stored = payload;
    e.size = static_cast<uint32_t>(payload.size());
    e.type = type;
    return e;
}

CraftedEntry CompressedEntry(const std::string& name, const Bytes& payload, uint32_t type) {
    CraftedEntry e = RawEntry(name, payload, type);
    e.stored = Deflate(payload);
    e.csize = static_cast<uint32_t>(e.stored.size());
    return e;
}

std::vector<CraftedEntry> LongDirectoryEntries() {
    std::vector<CraftedEntry> entries;
    for (uint32_t i = 0; i < 40; ++i) {
        // For i=0 this gives l10, compressed from 300 bytes; for i=1 it gives l11, raw, 51 bytes
        // of noise.
        const std::string name = "l" + std::to_string(10 + i);
        entries.push_back(i % 2 ? RawEntry(name, Noise(50 + i, i))
                                : CompressedEntry(name, Compressible(300 + i, i)));
    }
    return entries;
}

}  // namespace testing_support
