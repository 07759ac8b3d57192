// Archive bytes made by hand, for tests that start from an image the tool
// did not write or that damage one on purpose: the one builder of KEG
// images (slots in any order, bytes anywhere), readers and writers of a
// slot and the count, and zlib streams made as other programs make them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

using Bytes = std::vector<uint8_t>;

// The bytes of a freshly created archive (header and 10000 empty slots).
Bytes FreshArchive();

// Reads the header count and slot i of an archive image.
uint32_t U32At(const Bytes& bytes, size_t offset);
struct RawSlot {
    std::string name;
    uint32_t offset, size, type, csize;
};
uint32_t SlotCountOf(const Bytes& archive);
RawSlot SlotOf(const Bytes& archive, uint32_t index);
// Writes slot index and the header count of an archive image as given,
// damaged or not (type stays 0).
void PutSlot(Bytes& archive, uint32_t index, const RawSlot& slot);
void PutCount(Bytes& archive, uint32_t count);

// The zlib stream compress() makes of payload at the default level.
Bytes Deflate(const Bytes& payload);
// A zlib stream made as another program may make it: another level or
// strategy.
Bytes DeflateWith(const Bytes& payload, int level, int strategy);
// A zlib stream of payload made with Huffman coding only: for LowNibbles,
// shorter than the default level makes, so that recompressing such an entry
// has to append.
Bytes DeflateHuffmanOnly(const Bytes& payload);
// Noise with only the low four bits of each byte set.
Bytes LowNibbles(size_t n);

// One slot of a hand-made archive image. The name is copied as it stands,
// up to all 16 bytes of the field (16 bytes leave no NUL).
struct CraftedEntry {
    std::string name;
    Bytes stored;  // the bytes laid into the data area
    uint32_t size = 0;
    uint32_t type = 1;
    uint32_t csize = 0;
    // Where the slot says the bytes lie; 0 means where they were laid.
    uint32_t offset = 0;
};

// A KEG image holding the entries' slots in the given order and their stored
// bytes end to end from 320092.
Bytes BuildArchive(const std::vector<CraftedEntry>& entries);
// A raw entry and a compressed one (zlib at the default level).
CraftedEntry RawEntry(const std::string& name, const Bytes& payload, uint32_t type = 1);
CraftedEntry CompressedEntry(const std::string& name, const Bytes& payload, uint32_t type = 1);
// Forty small entries l10..l49, compressed and raw by turns: a directory
// long enough that a change at its end writes the count in the header and
// the last slot apart.
std::vector<CraftedEntry> LongDirectoryEntries();

}  // namespace testing_support
