/*
 * Checks the order NameCompare gives names, and the exact byte layout that slots and the archive
 * header are encoded to and decoded from.
 */
#include <gtest/gtest.h>

#include "archive/format.h"

using namespace tarvex;

TEST(NameCompare, FoldsAsciiUpperCaseAndComparesBytesUnsigned) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"README.TXT", "readme.txt", 0},
        {"A_B", "AA", -1},  // '_' (0x5F) sorts before every folded letter
        {"AB", "ABC", -1},  // a prefix sorts first
        {"abc", "AB", 1},
        {"", "a", -1},
        {"a\xE9", "a\x7F", 1},  // bytes above 0x7F are unsigned, never folded
        {"\xC9", "\xE9", -1},   // no folding outside A-Z
        {"[", "a", -1},         // '[' sits between 'Z' and 'a'
        {"[", "Z", -1},         // ... and 'Z' counts as 'z'
    };
    for (const Case& c : cases) {
        const int r = NameCompare(c.a, c.b);
        // Only the sign of NameCompare counts. It is folded to -1, 0 or 1, and the call with the
        // arguments swapped must give the opposite sign.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
        EXPECT_EQ((NameCompare(c.b, c.a) > 0) - (NameCompare(c.b, c.a) < 0), -c.sign);
    }
}

TEST(Format, RecordsEncodeLittleEndianFieldByField) {
    DirectorySlot slot;
    slot.SetName("abc.txt");
    slot.offset = 0x01020304;
    slot.size = 5;
    slot.type = 16;
    slot.csize = 0xA0B0C0D0;
    uint8_t bytes[kSlotSize];
    EncodeSlot(slot, bytes);
    // The name is padded with zeros to 16 bytes. It is followed by offset, size, type and csize,
    // four little-endian bytes each, so 0x01020304 is stored as 04 03 02 01.
    const uint8_t expected[kSlotSize] = {'a', 'b', 'c', '.', 't', 'x', 't', 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         4,   3,   2,   1,   5,   0,   0,   0, 16, 0, 0, 0, 0xD0, 0xC0, 0xB0, 0xA0};
    EXPECT_EQ(0, memcmp(bytes, expected, kSlotSize));
    EXPECT_TRUE(DecodeSlot(bytes) == slot);

    ArchiveHeader header;
    header.count = 7;
    header.reserved[79] = 9;
    uint8_t head[kHeaderSize];
    EncodeHeader(header, head);
    // The magic "KEG\0" comes first, then tag 500 (0x01F4, stored as F4 01 00 00), then the count
    // 7.
    EXPECT_EQ(0, memcmp(head, "KEG\0\xF4\x01\0\0\x07\0\0\0", 12));
    // reserved[79] lands at byte 91, so the reserved bytes begin at byte 12.
    EXPECT_EQ(9, head[91]);
    const ArchiveHeader back = DecodeHeader(head);
    EXPECT_TRUE(back.HasValidMagic());
    EXPECT_EQ(500u, back.tag);
    EXPECT_EQ(7u, back.count);
    EXPECT_EQ(9, back.reserved[79]);
}

// A name that fills all 16 bytes has no terminating zero, so Name() must stop at the field's end.
TEST(Format, NameWithoutTerminatorIsReadAsSixteenBytes) {
    uint8_t bytes[kSlotSize] = {};
    memcpy(bytes, "0123456789abcdef", 16);
    const DirectorySlot slot = DecodeSlot(bytes);
    EXPECT_EQ("0123456789abcdef", std::string(slot.Name()));
    // 320092 is the 92-byte header plus 10000 slots of 32 bytes each.
    EXPECT_EQ(kDataStart, 320092u);
}
