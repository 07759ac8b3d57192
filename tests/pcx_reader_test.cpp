#include "image/pcx_reader.h"

#include <gtest/gtest.h>

#include <new>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pcx_test_files.h"
#include "tests/support/fault_env.h"

namespace image {
namespace {

using pcx_test::Bytes;
using pcx_test::PcxHeaderSpec;
using pcx_test::concat;
using pcx_test::encodeLiteral;
using pcx_test::encodeRuns;
using pcx_test::layoutHeader;
using pcx_test::load;
using pcx_test::Loaded;
using pcx_test::payloadPalette;
using pcx_test::payloadRows;
using pcx_test::pcxHeader;

uint32_t typeFor(const PcxHeaderSpec& h) { return h.planes == 3 && h.bitsPerPlane == 8 ? kTypeBitmap24 : kTypeBitmap8; }
uint32_t bytesPerPixelFor(const PcxHeaderSpec& h) { return h.planes == 3 && h.bitsPerPlane == 8 ? 3 : 1; }

// Scan-line bytes of the 4 x 1 layout for one row of 4-bit values.
Bytes planarLine(const Bytes& values, size_t bytesPerLine) {
    Bytes line(4 * bytesPerLine, 0);
    for (size_t i = 0; i < values.size(); ++i) {
        for (size_t p = 0; p < 4; ++p) {
            if (values[i] >> p & 1) line[p * bytesPerLine + i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        }
    }
    return line;
}

TEST(DecodePcxLineTest, RunsLiteralsAndCarriedRuns) {
    const struct {
        const char* name;
        Bytes data;
        size_t keep, count;
        Bytes out;        // the bytes kept
        size_t expanded;  // the result
        size_t position, owed;
    } cases[] = {
        {"0xC0 is a literal", {0xC0}, 1, 1, {0xC0}, 1, 1, 0},
        {"a run of one 0xC0", {0xC1, 0xC0}, 1, 1, {0xC0}, 1, 2, 0},
        {"run then literal", {0xC3, 7, 5}, 4, 4, {7, 7, 7, 5}, 4, 3, 0},
        {"longest run", {0xFF, 9}, 63, 63, Bytes(63, 9), 63, 2, 0},
        // A run longer than the line: the cursor owes the 2 copies left.
        {"run past the line", {1, 0xC5, 7, 2}, 4, 4, {1, 7, 7, 7}, 4, 3, 2},
        // Padding: expanded and dropped.
        {"padding dropped", {1, 2, 3, 4}, 2, 4, {1, 2}, 4, 4, 0},
        {"run into the padding", {0xC4, 6}, 1, 3, {6}, 3, 2, 1},
        // The data runs out: only what is there, never past it.
        {"data ends", {5, 6}, 4, 4, {5, 6}, 2, 2, 0},
        {"marker without its value", {4, 0xC5}, 3, 3, {4}, 1, 1, 0},
        {"no data", {}, 2, 2, {}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PcxRunCursor cursor;
        Bytes out(c.keep + 1, 0xEE);
        EXPECT_EQ(decodePcxLine(c.data.data(), c.data.size(), &cursor, out.data(), c.keep, c.count), c.expanded);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(c.out.size())), c.out);
        EXPECT_EQ(out[c.keep], 0xEE) << "wrote past keep";
        EXPECT_EQ(cursor.position, c.position);
        EXPECT_EQ(cursor.owed, c.owed);
    }

    // The next call goes on with the carried run.
    const Bytes data = {0xC5, 7, 3};
    PcxRunCursor cursor;
    Bytes out(3);
    EXPECT_EQ(decodePcxLine(data.data(), data.size(), &cursor, out.data(), 2, 2), 2u);
    EXPECT_EQ(decodePcxLine(data.data(), data.size(), &cursor, out.data(), 3, 3), 3u);
    EXPECT_EQ(out, (Bytes{7, 7, 7}));
    EXPECT_EQ(decodePcxLine(data.data(), data.size(), &cursor, out.data(), 3, 3), 1u);
    EXPECT_EQ(out[0], 3);
}

TEST(ReadPcxInfoTest, HeaderFactsAndDepths) {
    const struct {
        uint8_t planes, bits;
        uint32_t bitsPerPixel;
        uint32_t type;  // pcxEntryType
    } depths[] = {
        {1, 8, 8, 16}, {4, 1, 8, 16}, {1, 4, 8, 16}, {3, 8, 24, 17}, {2, 4, 8, 16}, {3, 4, 8, 16},
        {4, 4, 8, 16}, {4, 2, 8, 16}, {8, 1, 8, 16}, {1, 24, 24, 17}, {1, 1, 1, 0}, {2, 1, 2, 0},
    };
    for (const auto& d : depths) {
        SCOPED_TRACE(testing::Message() << int(d.planes) << " x " << int(d.bits));
        PcxHeaderSpec s;
        s.version = 3;
        s.planes = d.planes;
        s.bitsPerPlane = d.bits;
        s.xmin = 10;
        s.xmax = 19;
        s.ymin = 3;
        s.ymax = 3;
        s.bytesPerLine = 12;
        const Bytes header = pcxHeader(s);
        PcxInfo info;
        ASSERT_TRUE(readPcxInfo(header.data(), header.size(), &info));
        EXPECT_EQ(info.bitsPerPixel, d.bitsPerPixel);
        EXPECT_EQ(info.version, 3u);
        EXPECT_EQ(info.width, 10u);
        EXPECT_EQ(info.height, 1u);
        EXPECT_EQ(info.planes, d.planes);
        EXPECT_EQ(info.bitsPerPlane, d.bits);
        EXPECT_EQ(info.bytesPerLine, 12u);
        EXPECT_EQ(pcxEntryType(header.data(), header.size()), d.type);
    }

    Bytes noRle = pcxHeader(PcxHeaderSpec{});
    noRle[2] = 0;
    Bytes notPcx = pcxHeader(PcxHeaderSpec{});
    notPcx[0] = 11;
    const Bytes whole = pcxHeader(PcxHeaderSpec{});
    for (const Bytes& bad : {noRle, notPcx}) {
        PcxInfo info;
        info.width = 5;
        EXPECT_FALSE(readPcxInfo(bad.data(), bad.size(), &info));
        EXPECT_EQ(info.width, 0u);
        EXPECT_EQ(info.bitsPerPixel, 0u);
        EXPECT_EQ(pcxEntryType(bad.data(), bad.size()), 0u);
    }
    // A file shorter than a header is not PCX, however good its first bytes.
    PcxInfo info;
    EXPECT_FALSE(readPcxInfo(whole.data(), 127, &info));
    EXPECT_EQ(pcxEntryType(whole.data(), 127), 0u);
    EXPECT_EQ(pcxEntryType(whole.data(), 0), 0u);
}

TEST(LoadPcxTest, DecodesEachLayout) {
    PcxHeaderSpec wide = layoutHeader(1, 8, 3, 2);
    wide.bytesPerLine = 5;  // wider than the picture: the rest is dropped
    PcxHeaderSpec moved = layoutHeader(1, 8, 3, 2);
    moved.xmin = 10;
    moved.xmax = 12;
    moved.ymin = 7;
    moved.ymax = 8;
    PcxHeaderSpec packed = layoutHeader(1, 4, 5, 2);  // odd width, 3 bytes per line
    packed.bytesPerLine = 4;
    PcxHeaderSpec planarPadded = layoutHeader(4, 1, 3, 1);
    planarPadded.bytesPerLine = 2;
    PcxHeaderSpec rgbPadded = layoutHeader(3, 8, 1, 2);
    rgbPadded.bytesPerLine = 2;
    const struct {
        const char* name;
        PcxHeaderSpec header;
        Bytes raw;  // decoded scan lines
        std::vector<Bytes> rows;
    } cases[] = {
        {"256 colours, long lines", wide, {1, 2, 3, 99, 98, 4, 5, 0xC0, 97, 96}, {{1, 2, 3}, {4, 5, 0xC0}}},
        {"xmin and ymin", moved, {1, 2, 3, 4, 5, 6}, {{1, 2, 3}, {4, 5, 6}}},
        {"planar 16 colours", layoutHeader(4, 1, 10, 2),
         concat({planarLine({0, 15, 5, 10, 1, 2, 4, 8, 9, 6}, 2), planarLine({3, 12, 7, 14, 0, 0, 0, 0, 15, 11}, 2)}),
         {{0, 15, 5, 10, 1, 2, 4, 8, 9, 6}, {3, 12, 7, 14, 0, 0, 0, 0, 15, 11}}},
        // Bits past the width and padding bytes are dropped.
        {"planar, padded", planarPadded, {0xFF, 0xAA, 0x5F, 0x55, 0xBF, 0xFF, 0x41, 0x12}, {{5, 11, 5}}},
        // The last pixel of an odd width is the high nibble of the last byte.
        {"packed 16 colours", packed, {0x12, 0x34, 0x5F, 0xEE, 0xFE, 0xDC, 0xB1, 0xEE},
         {{1, 2, 3, 4, 5}, {15, 14, 13, 12, 11}}},
        // Planes red, green, blue per line; pixels blue, green, red.
        {"24 bits", layoutHeader(3, 8, 2, 2), {10, 11, 20, 21, 30, 31, 40, 41, 50, 51, 60, 61},
         {{30, 20, 10, 31, 21, 11}, {60, 50, 40, 61, 51, 41}}},
        {"24 bits, padded", rgbPadded, {1, 99, 2, 99, 3, 99, 4, 98, 5, 98, 6, 98}, {{3, 2, 1}, {6, 5, 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Bytes& data : {encodeLiteral(c.raw), encodeRuns(c.raw)}) {
            const Loaded l = load(concat({pcxHeader(c.header), data}), typeFor(c.header));
            ASSERT_EQ(l.result, ImageError::None);
            EXPECT_EQ(payloadRows(l.payload, bytesPerPixelFor(c.header)), c.rows);
        }
    }
}

TEST(LoadPcxTest, RunsCarryAcrossLinesAndPlanes) {
    const struct {
        const char* name;
        PcxHeaderSpec header;
        Bytes data;
        std::vector<Bytes> rows;
    } cases[] = {
        {"line to line", layoutHeader(1, 8, 3, 3), {0xC4, 5, 0xC5, 6}, {{5, 5, 5}, {5, 6, 6}, {6, 6, 6}}},
        {"over a whole line", layoutHeader(1, 8, 2, 3), {1, 0xC4, 7, 2}, {{1, 7}, {7, 7}, {7, 2}}},
        {"red into green", layoutHeader(3, 8, 2, 1), {0xC4, 9, 1, 2}, {{1, 9, 9, 2, 9, 9}}},
        {"blue into the next line", layoutHeader(3, 8, 1, 2), {1, 2, 0xC2, 3, 4, 5}, {{3, 2, 1}, {5, 4, 3}}},
        {"planar planes", layoutHeader(4, 1, 8, 2), {0xC4, 0xFF, 0xC4, 0x0F},
         {Bytes(8, 15), {0, 0, 0, 0, 15, 15, 15, 15}}},
        {"packed lines", layoutHeader(1, 4, 3, 2), {0xC3, 0x9A, 0x12}, {{9, 10, 9}, {9, 10, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(concat({pcxHeader(c.header), c.data}), typeFor(c.header));
        ASSERT_EQ(l.result, ImageError::None);
        EXPECT_EQ(payloadRows(l.payload, bytesPerPixelFor(c.header)), c.rows);
    }
}

TEST(LoadPcxTest, PayloadHeadAndSize) {
    const Loaded l8 = load(concat({pcxHeader(layoutHeader(1, 8, 3, 2)), Bytes(6, 1)}), kTypeBitmap8);
    ASSERT_EQ(l8.result, ImageError::None);
    EXPECT_EQ(l8.payload.size(), 6u + 780);
    EXPECT_EQ(pcx_test::payloadWord(l8.payload, 0), 6u);
    EXPECT_EQ(pcx_test::payloadWord(l8.payload, 4), 3u);
    EXPECT_EQ(pcx_test::payloadWord(l8.payload, 8), 2u);
    const Loaded l24 = load(concat({pcxHeader(layoutHeader(3, 8, 3, 2)), Bytes(18, 1)}), kTypeBitmap24);
    ASSERT_EQ(l24.result, ImageError::None);
    EXPECT_EQ(l24.payload.size(), 18u + 12);
    EXPECT_EQ(pcx_test::payloadWord(l24.payload, 0), 18u);
    EXPECT_EQ(pcx_test::payloadWord(l24.payload, 4), 3u);
    EXPECT_EQ(pcx_test::payloadWord(l24.payload, 8), 2u);
}

TEST(LoadPcxTest, ColourTableRules) {
    enum Expect { Trailer, HeaderThenGrey, DefaultThenGrey, Grey };
    const struct {
        const char* name;
        uint8_t planes, bits, version;
        int marker;  // -1: no trailer at all
        Expect expect;
    } cases[] = {
        {"256, version 5, marker", 1, 8, 5, 12, Trailer},
        {"256, version 2, marker", 1, 8, 2, 12, Trailer},
        {"256, version 5, wrong marker", 1, 8, 5, 13, HeaderThenGrey},
        {"256, version 5, no trailer", 1, 8, 5, -1, HeaderThenGrey},
        {"256, version 3, marker", 1, 8, 3, 12, Grey},
        {"256, version 0", 1, 8, 0, 12, Grey},
        {"planar, version 5", 4, 1, 5, -1, HeaderThenGrey},
        {"planar, version 5, a trailer", 4, 1, 5, 12, HeaderThenGrey},
        {"planar, version 3", 4, 1, 3, -1, DefaultThenGrey},
        {"packed, version 2", 1, 4, 2, -1, HeaderThenGrey},
        {"packed, version 0", 1, 4, 0, -1, DefaultThenGrey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PcxHeaderSpec h = layoutHeader(c.planes, c.bits, 2, 1);
        h.version = c.version;
        for (size_t i = 0; i < 48; ++i) h.palette[i] = static_cast<uint8_t>(200 - i);
        Bytes file = concat({pcxHeader(h), {0, 0, 0, 0, 0, 0, 0, 0}});
        if (c.marker >= 0) file = concat({file, pcx_test::trailer(static_cast<uint8_t>(c.marker))});
        const Loaded l = load(file, kTypeBitmap8);
        ASSERT_EQ(l.result, ImageError::None);
        Bytes want(768);
        for (uint32_t i = 0; i < 256; ++i) {
            uint8_t r = static_cast<uint8_t>(i), g = r, b = r;  // grey
            if (c.expect == Trailer) {
                r = static_cast<uint8_t>(i);
                g = static_cast<uint8_t>(255 - i);
                b = static_cast<uint8_t>(i ^ 0x5A);
            } else if (i < 16 && c.expect == HeaderThenGrey) {
                r = static_cast<uint8_t>(200 - 3 * i);
                g = static_cast<uint8_t>(199 - 3 * i);
                b = static_cast<uint8_t>(198 - 3 * i);
            } else if (i < 16 && c.expect == DefaultThenGrey) {
                r = kPcxDefaultPalette[i][0];
                g = kPcxDefaultPalette[i][1];
                b = kPcxDefaultPalette[i][2];
            }
            want[3 * i] = r;
            want[3 * i + 1] = g;
            want[3 * i + 2] = b;
        }
        EXPECT_EQ(payloadPalette(l.payload), want);
    }
    EXPECT_EQ(kPcxDefaultPalette[6], (std::array<uint8_t, 3>{0xA8, 0x54, 0x00}));
    EXPECT_EQ(kPcxDefaultPalette[9], (std::array<uint8_t, 3>{0x54, 0x54, 0xFC}));

    // The trailer is found by its place alone: in a file of 773 bytes the
    // byte 769 from the end is the low byte of xmin, here 12.
    PcxHeaderSpec h = layoutHeader(1, 8, 1, 1);
    h.xmin = h.xmax = 12;
    const Bytes file = concat({pcxHeader(h), Bytes(645, 0x33)});
    ASSERT_EQ(file.size(), 773u);
    EXPECT_EQ(payloadPalette(load(file, kTypeBitmap8).payload), Bytes(file.begin() + 5, file.end()));
}

// Layouts whose depth reads as 8 or 24 bits but which are not decoded, and
// decoded layouts asked for as the entry type of the other depth (or as no
// bitmap type at all): refused, with nothing in the payload.
TEST(LoadPcxTest, RefusesLayoutsItDoesNotDecode) {
    const struct {
        uint8_t planes, bits;
        uint32_t type;
    } cases[] = {{2, 4, 16}, {4, 2, 16}, {8, 1, 16}, {3, 4, 16}, {4, 4, 16}, {1, 24, 17}, {1, 1, 16},
                 {2, 8, 16}, {3, 8, 16}, {1, 8, 17}, {4, 1, 17}, {1, 8, 1}, {3, 8, 0}, {4, 8, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.planes) << " x " << int(c.bits) << " as type " << c.type);
        const Bytes header = pcxHeader(layoutHeader(c.planes, c.bits, 4, 2));
        const Loaded l = load(concat({header, Bytes(64, 0x11)}), c.type);
        EXPECT_EQ(l.result, ImageError::Layout);
        EXPECT_TRUE(l.payload.empty());
        // The refusal names the layout found.
        PcxInfo info;
        ASSERT_TRUE(readPcxInfo(header.data(), header.size(), &info));
        EXPECT_EQ(l.found, describePcxLayout(info));
    }
}

TEST(PcxLayoutTest, LayoutsInWords) {
    const struct {
        uint8_t planes, bits;
        const char* words;
    } cases[] = {
        {1, 1, "1 plane of 1 bit, 2 colours"},       {1, 4, "1 plane of 4 bits, 16 colours"},
        {4, 1, "4 planes of 1 bit, 16 colours"},     {1, 8, "1 plane of 8 bits, 256 colours"},
        {2, 4, "2 planes of 4 bits, 256 colours"},   {3, 8, "3 planes of 8 bits"},
        {4, 8, "4 planes of 8 bits"},                {1, 24, "1 plane of 24 bits"},
        {0, 8, "0 planes of 8 bits"},
    };
    for (const auto& c : cases) {
        const Bytes header = pcxHeader(layoutHeader(c.planes, c.bits, 4, 2));
        PcxInfo info;
        ASSERT_TRUE(readPcxInfo(header.data(), header.size(), &info));
        EXPECT_EQ(describePcxLayout(info), c.words);
    }
}

// Four 8-bit planes, red, green, blue and alpha, are what editors write once
// a picture has an alpha channel: a Bitmap24 when every pixel is fully
// opaque (the alpha of the pad bytes does not count), refused otherwise.
TEST(LoadPcxTest, FourPlanesAreTakenWhenEveryPixelIsOpaque) {
    PcxHeaderSpec h = layoutHeader(4, 8, 3, 2);
    h.bytesPerLine = 4;
    // Per line: red, green, blue, alpha, each with a pad byte.
    auto line = [](Bytes r, Bytes g, Bytes b, Bytes a) { return concat({r, g, b, a}); };
    const Bytes opaque = concat({line({1, 2, 3, 9}, {4, 5, 6, 9}, {7, 8, 0xC0, 9}, {0xFF, 0xFF, 0xFF, 0}),
                                 line({11, 12, 13, 0}, {14, 15, 16, 0}, {17, 18, 19, 0}, {0xFF, 0xFF, 0xFF, 0x80})});
    ASSERT_EQ(pcxEntryType(pcxHeader(h).data(), 128), kTypeBitmap24);
    const Loaded l = load(concat({pcxHeader(h), encodeRuns(opaque)}), kTypeBitmap24);
    ASSERT_EQ(l.result, ImageError::None);
    EXPECT_EQ(payloadRows(l.payload, 3), (std::vector<Bytes>{{7, 4, 1, 8, 5, 2, 0xC0, 6, 3}, {17, 14, 11, 18, 15, 12, 19, 16, 13}}));
    EXPECT_EQ(l.payload.size(), 12u + 18);

    for (const size_t pixel : {0, 1, 2, 3, 4, 5}) {
        SCOPED_TRACE(testing::Message() << "pixel " << pixel << " at alpha 0xFE");
        Bytes data = opaque;
        data[(pixel / 3) * 16 + 12 + pixel % 3] = 0xFE;
        const Loaded t = load(concat({pcxHeader(h), encodeLiteral(data)}), kTypeBitmap24);
        EXPECT_EQ(t.result, ImageError::Transparent);
        EXPECT_EQ(t.found, "4 planes of 8 bits");
        EXPECT_TRUE(t.payload.empty());
    }
    // Cut inside the last alpha plane.
    const Loaded cut = load(concat({pcxHeader(h), encodeLiteral(Bytes(opaque.begin(), opaque.end() - 2))}), kTypeBitmap24);
    EXPECT_EQ(cut.result, ImageError::CutShort);
}

TEST(LoadPcxTest, RefusesSizesThatDoNotFit) {
    auto sized = [](uint8_t planes, uint8_t bits, uint16_t xmin, uint16_t xmax, uint16_t ymin, uint16_t ymax,
                    uint16_t bytesPerLine) {
        PcxHeaderSpec h = layoutHeader(planes, bits, 1, 1);
        h.xmin = xmin;
        h.xmax = xmax;
        h.ymin = ymin;
        h.ymax = ymax;
        h.bytesPerLine = bytesPerLine;
        return h;
    };
    const struct {
        const char* name;
        PcxHeaderSpec header;
    } cases[] = {
        {"xmax below xmin", sized(1, 8, 5, 4, 0, 0, 8)},
        {"xmax far below xmin", sized(1, 8, 9, 2, 0, 0, 8)},
        {"ymax below ymin", sized(1, 8, 0, 3, 6, 1, 8)},
        {"width 32769", sized(1, 8, 0, 32768, 0, 0, 32770)},
        {"height 32769", sized(1, 8, 0, 3, 0, 32768, 4)},
        {"256 colours, 5 wide in 4 bytes", sized(1, 8, 0, 4, 0, 1, 4)},
        {"planar, 9 wide in 1 byte", sized(4, 1, 0, 8, 0, 1, 1)},
        {"packed, 5 wide in 2 bytes", sized(1, 4, 0, 4, 0, 1, 2)},
        {"24 bits, 3 wide in 2 bytes", sized(3, 8, 0, 2, 0, 1, 2)},
        {"no bytes per line", sized(1, 8, 0, 0, 0, 0, 0)},
        // Sides the header allows, but a payload of 2^31 bytes or more.
        {"24 bits, 32768 x 21846", sized(3, 8, 0, 32767, 0, 21845, 32768)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes header = pcxHeader(c.header);
        PcxInfo info;
        ASSERT_TRUE(readPcxInfo(header.data(), header.size(), &info));
        EXPECT_FALSE(checkPcxSize(info, typeFor(c.header)));
        testing_support::ResetFaults();
        const Loaded l = load(concat({header, Bytes(200, 0xFF)}), typeFor(c.header));
        EXPECT_EQ(l.result, ImageError::BadSize);
        EXPECT_TRUE(l.payload.empty());
        EXPECT_EQ(testing_support::FaultOpsSeen(testing_support::FaultOp::Alloc), 0u);
    }
    // The largest sides pass, and the largest payload below 2^31.
    for (const PcxHeaderSpec& h : {sized(1, 8, 100, 32867, 0, 32767, 32768), sized(3, 8, 0, 32767, 0, 21844, 32768)}) {
        const Bytes header = pcxHeader(h);
        PcxInfo info;
        ASSERT_TRUE(readPcxInfo(header.data(), header.size(), &info));
        EXPECT_TRUE(checkPcxSize(info, typeFor(h)));
        EXPECT_LT(bitmapPayloadSize(typeFor(h), info.width, info.height), kMaxPayloadBytes);
        // Without the data such a picture needs, it goes no further.
        EXPECT_EQ(load(header, typeFor(h)).result, ImageError::CutShort);
    }
}

// Data that ends before the last scan line is complete, wherever it ends:
// nothing is stored.
TEST(LoadPcxTest, DataThatEndsEarlyIsRefused) {
    PcxHeaderSpec padded = layoutHeader(1, 8, 2, 2);
    padded.bytesPerLine = 6;
    const struct {
        const char* name;
        PcxHeaderSpec header;
        Bytes data;
    } cases[] = {
        {"mid line", layoutHeader(1, 8, 3, 3), {1, 2, 3, 4}},
        {"on a line end", layoutHeader(1, 8, 3, 3), {1, 2, 3, 0xC3, 4}},
        {"inside a run's marker", layoutHeader(1, 8, 3, 2), {1, 2, 3, 4, 0xC2}},
        {"in the last line's padding", padded, {0xC4, 1, 0xC4, 2, 0xC3, 3}},
        {"no data", layoutHeader(1, 8, 2, 2), {}},
        {"after the red plane", layoutHeader(3, 8, 2, 2), {7, 8, 0xC3, 1}},
        {"inside the last blue plane", layoutHeader(3, 8, 2, 1), {0xC5, 9}},
        {"inside a planar plane", layoutHeader(4, 1, 8, 2), {0xC7, 0xFF}},
        {"packed", layoutHeader(1, 4, 4, 2), {0x12, 0x34, 0x56}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(concat({pcxHeader(c.header), c.data}), typeFor(c.header));
        EXPECT_EQ(l.result, ImageError::CutShort);
        EXPECT_TRUE(l.payload.empty());
    }

    // Long enough to pass the size bound, but the runs stop in row 71 of
    // 100: the bytes behind the data are never taken for pixels.
    const Loaded l = load(concat({pcxHeader(layoutHeader(1, 8, 1000, 100)), Bytes(70500, 5)}), kTypeBitmap8);
    EXPECT_EQ(l.result, ImageError::CutShort);
    EXPECT_TRUE(l.payload.empty());
}

// A header may claim a picture far larger than the file: refused before
// anything is allocated. The bound is the best run-length packing (runs of
// 63 in two bytes, crossing lines), so a file packed that well still loads
// and one byte less is refused.
TEST(LoadPcxTest, FilesTooShortForThePictureAreRefusedBeforeAllocating) {
    PcxHeaderSpec planarPadded = layoutHeader(4, 1, 9, 5);
    planarPadded.bytesPerLine = 3;
    const struct {
        const char* name;
        PcxHeaderSpec header;
        size_t decodedBytes;  // height x bytes per line x planes
    } cases[] = {
        {"one byte", layoutHeader(1, 8, 1, 1), 1},
        {"two bytes", layoutHeader(1, 8, 2, 1), 2},
        {"63 bytes", layoutHeader(1, 8, 63, 1), 63},
        {"64 bytes: a run and a lone byte", layoutHeader(1, 8, 32, 2), 64},
        {"65 bytes", layoutHeader(1, 8, 13, 5), 65},
        {"126 bytes", layoutHeader(1, 8, 2, 63), 126},
        {"24 bits", layoutHeader(3, 8, 100, 7), 2100},
        {"planar, padded", planarPadded, 60},
        {"packed", layoutHeader(1, 4, 255, 3), 384},
        {"1000 x 1000", layoutHeader(1, 8, 1000, 1000), 1000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A single value below 0xC0: runs of 63 and one shorter run, or a
        // lone byte when one is left over.
        const Bytes best = encodeRuns(Bytes(c.decodedBytes, 0x11));
        const size_t runs = c.decodedBytes / 63, rest = c.decodedBytes % 63;
        ASSERT_EQ(best.size(), 2 * runs + (rest == 0 ? 0 : rest == 1 ? 1 : 2));
        const Bytes header = pcxHeader(c.header);
        const uint32_t type = typeFor(c.header);
        EXPECT_EQ(load(concat({header, best}), type).result, ImageError::None);

        const Bytes shorter = concat({header, Bytes(best.begin(), best.end() - 1)});
        testing_support::ResetFaults();
        const Loaded l = load(shorter, type);
        EXPECT_EQ(l.result, ImageError::CutShort);
        EXPECT_TRUE(l.payload.empty());
        EXPECT_EQ(testing_support::FaultOpsSeen(testing_support::FaultOp::Alloc), 0u) << "allocated before refusing";
    }

    // 130 bytes claiming 32768 x 32768: a gigabyte is never asked for.
    const Bytes huge = concat({pcxHeader(layoutHeader(1, 8, 32768, 32768)), {0xFF, 0x11}});
    ASSERT_EQ(huge.size(), 130u);
    testing_support::ResetFaults();
    EXPECT_EQ(load(huge, kTypeBitmap8).result, ImageError::CutShort);
    EXPECT_EQ(testing_support::FaultOpsSeen(testing_support::FaultOp::Alloc), 0u);
}

// Long lines decode exactly even at the worst packing (two bytes for each).
TEST(LoadPcxTest, DecodesLongLines) {
    PcxHeaderSpec padded = layoutHeader(1, 8, 100, 3);
    padded.bytesPerLine = 40000;
    const struct {
        const char* name;
        PcxHeaderSpec header;
    } cases[] = {
        {"24 bits, 32768 wide", layoutHeader(3, 8, 32768, 2)},
        {"256 colours, 40000 bytes per line", padded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t width = c.header.xmax + 1u, height = c.header.ymax + 1u;
        const size_t lineBytes = size_t{c.header.bytesPerLine} * c.header.planes;
        Bytes raw(lineBytes * height);
        for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 7 + i / 251);
        Bytes data;
        for (uint8_t b : raw) data.insert(data.end(), {0xC1, b});
        const Loaded l = load(concat({pcxHeader(c.header), data}), typeFor(c.header));
        ASSERT_EQ(l.result, ImageError::None);
        const std::vector<Bytes> rows = payloadRows(l.payload, bytesPerPixelFor(c.header));
        ASSERT_EQ(rows.size(), height);
        const size_t bpl = c.header.bytesPerLine;
        for (uint32_t y = 0; y < height; ++y) {
            const uint8_t* line = raw.data() + y * lineBytes;
            Bytes want;
            for (uint32_t x = 0; x < width; ++x) {
                if (c.header.planes == 1) {
                    want.push_back(line[x]);
                } else {
                    want.insert(want.end(), {line[2 * bpl + x], line[bpl + x], line[x]});
                }
            }
            EXPECT_TRUE(rows[y] == want) << "row " << y;
        }
    }
}

// Whatever the data holds, the decoder stays inside the file and the
// payload; run under the sanitizers this catches any stray read or write.
TEST(LoadPcxTest, HostileDataStaysInBounds) {
    uint32_t seed = 7;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    const struct {
        uint8_t planes, bits;
    } layouts[] = {{1, 8}, {4, 1}, {1, 4}, {3, 8}};
    int loaded = 0, cut = 0;
    for (int round = 0; round < 100; ++round) {
        for (const auto& lay : layouts) {
            const uint16_t width = static_cast<uint16_t>(1 + next(40));
            const uint16_t height = static_cast<uint16_t>(1 + next(6));
            PcxHeaderSpec h = layoutHeader(lay.planes, lay.bits, width, height);
            h.bytesPerLine = static_cast<uint16_t>(h.bytesPerLine + next(3));
            Bytes data(next(400));
            for (uint8_t& b : data) b = static_cast<uint8_t>(next(4) == 0 ? 0xC0 + next(64) : next(256));
            const Loaded l = load(concat({pcxHeader(h), data}), typeFor(h));
            if (l.result == ImageError::None) {
                ++loaded;
                EXPECT_EQ(l.payload.size(), bitmapPayloadSize(typeFor(h), width, height));
                if (lay.planes == 4 || lay.bits == 4) {
                    const auto rows = payloadRows(l.payload, 1);
                    for (const Bytes& row : rows) {
                        EXPECT_TRUE(std::all_of(row.begin(), row.end(), [](uint8_t v) { return v < 16; }));
                    }
                }
            } else {
                ++cut;
                EXPECT_EQ(l.result, ImageError::CutShort);
                EXPECT_TRUE(l.payload.empty());
            }
        }
    }
    // Both outcomes were met.
    EXPECT_GT(loaded, 0);
    EXPECT_GT(cut, 0);
}

// A failed allocation comes back as such, never as a picture.
TEST(LoadPcxTest, ReportsFailedAllocations) {
    const Bytes file = concat({pcxHeader(layoutHeader(1, 8, 3, 2)), {1, 2, 3, 4, 5, 6}, pcx_test::trailer()});
    testing_support::ResetFaults();
    testing_support::SetFaultableAllocation(1);
    ASSERT_EQ(load(file, kTypeBitmap8).result, ImageError::None);
    const uint64_t allocs = testing_support::FaultOpsSeen(testing_support::FaultOp::Alloc);
    EXPECT_GE(allocs, 1u);  // the payload (and the test's own copies)
    for (uint64_t n = 1; n <= allocs; ++n) {
        testing_support::ResetFaults();
        testing_support::SetFaultableAllocation(1);
        testing_support::ArmFault(testing_support::FaultOp::Alloc, n, ENOMEM);
        try {
            const Loaded l = load(file, kTypeBitmap8);
            EXPECT_EQ(l.result, ImageError::NoMemory) << "allocation " << n;
            EXPECT_TRUE(l.payload.empty());
        } catch (const std::bad_alloc&) {
            // One of the test's own copies.
        }
    }
    testing_support::ResetFaults();
}

}  // namespace
}  // namespace image
