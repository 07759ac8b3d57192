#include "image/pcx_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "image/image_memory.h"
#include "pcx_test_files.h"
#include "platform/fault_injection.h"
#include "test_support.h"

namespace image {
namespace {

using pcx_test::Bytes;
using pcx_test::PcxHeaderSpec;
using pcx_test::concat;
using pcx_test::encodeLiteral;
using pcx_test::encodeRuns;
using pcx_test::layoutHeader;
using pcx_test::pcxHeader;
using testing_support::TempDir;
using testing_support::WriteFile;

// Rows of a picture as the reader left them, top row first, without padding.
std::vector<Bytes> rowsOf(const ImageDescriptor& img) {
    std::vector<Bytes> rows;
    const size_t rowBytes = static_cast<size_t>(imageWidth(img)) * imageBitsPerPixel(img) / 8;
    for (uint32_t y = 0; y < imageHeight(img); ++y) {
        const uint8_t* row = pixelAddress(img, 0, y);
        rows.emplace_back(row, row + rowBytes);
    }
    return rows;
}

// Writes the file and loads it into a fresh image of width x height.
ImageResult loadInto(const TempDir& dir, const Bytes& file, uint32_t width, uint32_t height,
                     uint32_t bits, ImageDescriptor* img) {
    const std::string path = dir / "t.pcx";
    WriteFile(path, file);
    EXPECT_EQ(allocateImage(img, width, height, bits), ImageResult::Ok);
    return loadPcx(path, img);
}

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
        Bytes source;
        size_t count;
        Bytes out;
        size_t consumed;
        Bytes sourceAfter;
    } cases[] = {
        {{0xC0}, 1, {0xC0}, 1, {0xC0}},                   // 0xC0 is a literal
        {{0xC1, 0xC0}, 1, {0xC0}, 2, {0xC1, 0xC0}},       // a run of one 0xC0
        {{0xC3, 7, 5}, 4, {7, 7, 7, 5}, 3, {0xC3, 7, 5}},
        {{0xFF, 9}, 63, Bytes(63, 9), 2, {0xFF, 9}},      // longest run
        // A run longer than the line: the marker now owes the 2 left copies
        // and is not consumed.
        {{1, 0xC5, 7, 2}, 4, {1, 7, 7, 7}, 1, {1, 0xC2, 7, 2}},
        // The data runs out: only what is there, never past it.
        {{5, 6}, 4, {5, 6}, 2, {5, 6}},
        {{4, 0xC5}, 3, {4}, 1, {4, 0xC5}},                // marker without its value
    };
    for (const auto& c : cases) {
        Bytes src = c.source;
        Bytes out(c.count + 1, 0xEE);
        size_t written = 99;
        EXPECT_EQ(decodePcxLine(out.data(), src.data(), src.size(), c.count, &written), c.consumed);
        EXPECT_EQ(written, c.out.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(written)), c.out);
        EXPECT_EQ(out[c.count], 0xEE) << "wrote past count";
        EXPECT_EQ(src, c.sourceAfter);
    }

    // The next call resumes the carried run.
    Bytes src = {0xC5, 7, 3};
    Bytes out(3);
    size_t written = 0;
    EXPECT_EQ(decodePcxLine(out.data(), src.data(), src.size(), 3, &written), 0u);
    EXPECT_EQ(decodePcxLine(out.data(), src.data(), src.size(), 3, &written), 3u);
    EXPECT_EQ(out, (Bytes{7, 7, 3}));
}

TEST(ReadPcxInfoTest, HeaderFactsAndDepths) {
    TempDir dir;
    const struct {
        uint8_t planes, bits;
        uint32_t bitsPerPixel;
    } depths[] = {
        {1, 8, 8}, {4, 1, 8}, {1, 4, 8}, {3, 8, 24}, {2, 4, 8}, {3, 4, 8},
        {4, 4, 8}, {4, 2, 8}, {8, 1, 8}, {1, 24, 24}, {1, 1, 1}, {2, 1, 2},
    };
    for (const auto& d : depths) {
        PcxHeaderSpec s;
        s.version = 3;
        s.planes = d.planes;
        s.bitsPerPlane = d.bits;
        s.xmin = 10;
        s.xmax = 19;
        s.ymin = 3;
        s.ymax = 3;
        s.bytesPerLine = 12;
        WriteFile(dir / "h.pcx", pcxHeader(s));
        PcxInfo info;
        ASSERT_EQ(readPcxInfo(dir / "h.pcx", &info), ImageResult::Ok);
        EXPECT_EQ(info.bitsPerPixel, d.bitsPerPixel) << int(d.planes) << " x " << int(d.bits);
        EXPECT_EQ(info.version, 3u);
        EXPECT_EQ(info.width, 10u);
        EXPECT_EQ(info.height, 1u);
        EXPECT_EQ(info.planes, d.planes);
        EXPECT_EQ(info.bitsPerPlane, d.bits);
        EXPECT_EQ(info.bytesPerLine, 12u);
        EXPECT_EQ(info.paletteInfo, 1u);
    }

    Bytes noRle = pcxHeader(PcxHeaderSpec{});
    noRle[2] = 0;
    Bytes notPcx = pcxHeader(PcxHeaderSpec{});
    notPcx[0] = 11;
    Bytes shortFile = pcxHeader(PcxHeaderSpec{});
    shortFile.resize(100);
    for (const Bytes& bad : {noRle, notPcx, shortFile}) {
        WriteFile(dir / "bad.pcx", bad);
        PcxInfo info;
        info.width = 5;
        EXPECT_EQ(readPcxInfo(dir / "bad.pcx", &info), ImageResult::BadFormat);
        EXPECT_EQ(info.width, 0u);
        EXPECT_EQ(info.bitsPerPixel, 0u);
    }
    PcxInfo info;
    EXPECT_EQ(readPcxInfo(dir / "absent.pcx", &info), ImageResult::OpenFailed);
}

TEST(LoadPcxTest, DecodesEachLayout) {
    TempDir dir;
    PcxHeaderSpec wide = layoutHeader(1, 8, 3, 2);
    wide.bytesPerLine = 5;  // wider than the picture: the rest is dropped
    PcxHeaderSpec moved = layoutHeader(1, 8, 3, 2);
    moved.xmin = 10;
    moved.xmax = 12;
    moved.ymin = 7;
    moved.ymax = 8;
    PcxHeaderSpec packed = layoutHeader(1, 4, 5, 2);  // odd width, 3 bytes per line
    packed.bytesPerLine = 4;
    const struct {
        const char* name;
        PcxHeaderSpec header;
        Bytes raw;  // decoded scan lines
        uint32_t width, height, bits;
        std::vector<Bytes> rows;
    } cases[] = {
        {"256 colours, long lines", wide, {1, 2, 3, 99, 98, 4, 5, 0xC0, 97, 96}, 3, 2, 8,
         {{1, 2, 3}, {4, 5, 0xC0}}},
        {"xmin and ymin", moved, {1, 2, 3, 4, 5, 6}, 3, 2, 8, {{1, 2, 3}, {4, 5, 6}}},
        {"planar 16 colours", layoutHeader(4, 1, 10, 2),
         concat({planarLine({0, 15, 5, 10, 1, 2, 4, 8, 9, 6}, 2), planarLine({3, 12, 7, 14, 0, 0, 0, 0, 15, 11}, 2)}),
         10, 2, 8, {{0, 15, 5, 10, 1, 2, 4, 8, 9, 6}, {3, 12, 7, 14, 0, 0, 0, 0, 15, 11}}},
        // The last pixel of an odd width is the high nibble of the last byte.
        {"packed 16 colours", packed, {0x12, 0x34, 0x5F, 0xEE, 0xFE, 0xDC, 0xB1, 0xEE}, 5, 2, 8,
         {{1, 2, 3, 4, 5}, {15, 14, 13, 12, 11}}},
        // Planes red, green, blue per line; pixels blue, green, red.
        {"24 bits", layoutHeader(3, 8, 2, 2), {10, 11, 20, 21, 30, 31, 40, 41, 50, 51, 60, 61}, 2, 2, 24,
         {{30, 20, 10, 31, 21, 11}, {60, 50, 40, 61, 51, 41}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Bytes& data : {encodeLiteral(c.raw), encodeRuns(c.raw)}) {
            ImageDescriptor img;
            ASSERT_EQ(loadInto(dir, concat({pcxHeader(c.header), data}), c.width, c.height, c.bits, &img),
                      ImageResult::Ok);
            EXPECT_EQ(rowsOf(img), c.rows);
        }
    }
}

TEST(LoadPcxTest, RunsCarryAcrossLinesAndPlanes) {
    TempDir dir;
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageDescriptor img;
        const uint32_t bits = c.header.planes == 3 ? 24 : 8;
        ASSERT_EQ(loadInto(dir, concat({pcxHeader(c.header), c.data}), c.header.xmax + 1u,
                           c.header.ymax + 1u, bits, &img),
                  ImageResult::Ok);
        EXPECT_EQ(rowsOf(img), c.rows);
    }
}

TEST(LoadPcxTest, ColourTableRules) {
    TempDir dir;
    enum Expect { Trailer, HeaderThenGrey, DefaultThenGrey, Grey };
    const struct {
        const char* name;
        uint8_t planes, bits, version;
        int marker;  // -1: no trailer at all
        Expect expect;
        int32_t colourCount;
    } cases[] = {
        {"256, version 5, marker", 1, 8, 5, 12, Trailer, 256},
        {"256, version 2, marker", 1, 8, 2, 12, Trailer, 256},
        {"256, version 5, wrong marker", 1, 8, 5, 13, HeaderThenGrey, 16},
        {"256, version 5, no trailer", 1, 8, 5, -1, HeaderThenGrey, 16},
        {"256, version 3, marker", 1, 8, 3, 12, Grey, 256},
        {"256, version 0", 1, 8, 0, 12, Grey, 256},
        {"planar, version 5", 4, 1, 5, -1, HeaderThenGrey, 16},
        {"planar, version 3", 4, 1, 3, -1, DefaultThenGrey, 16},
        {"packed, version 2", 1, 4, 2, -1, HeaderThenGrey, 16},
        {"packed, version 0", 1, 4, 0, -1, DefaultThenGrey, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PcxHeaderSpec h = layoutHeader(c.planes, c.bits, 2, 1);
        h.version = c.version;
        for (size_t i = 0; i < 48; ++i) h.palette[i] = static_cast<uint8_t>(200 - i);
        Bytes file = concat({pcxHeader(h), {0, 0, 0, 0, 0, 0, 0, 0}});
        if (c.marker >= 0) file = concat({file, pcx_test::trailer(static_cast<uint8_t>(c.marker))});
        ImageDescriptor img;
        ASSERT_EQ(loadInto(dir, file, 2, 1, 8, &img), ImageResult::Ok);
        EXPECT_EQ(img.colourCount, c.colourCount);
        EXPECT_EQ(img.flags & kGreyRampFlag, c.expect == Grey ? 1u : 0u);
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
            const uint8_t* e = img.colourTable + 4 * i;
            ASSERT_TRUE(e[0] == b && e[1] == g && e[2] == r && e[3] == 0) << "entry " << i;
        }
    }
    EXPECT_EQ(kPcxDefaultPalette[6], (std::array<uint8_t, 3>{0xA8, 0x54, 0x00}));
    EXPECT_EQ(kPcxDefaultPalette[9], (std::array<uint8_t, 3>{0x54, 0x54, 0xFC}));

    ImageDescriptor rgb;
    ASSERT_EQ(loadInto(dir, concat({pcxHeader(layoutHeader(3, 8, 1, 1)), {1, 2, 3}}), 1, 1, 24, &rgb),
              ImageResult::Ok);
    EXPECT_EQ(rgb.colourCount, 0);
}

// Layouts whose depth reads as 8 or 24 bits but which are not decoded: the
// image keeps its zero pixels and grey table rather than undefined bytes.
TEST(LoadPcxTest, RefusesLayoutsItDoesNotDecode) {
    TempDir dir;
    const struct {
        uint8_t planes, bits;
        uint32_t imageBits;
    } cases[] = {{2, 4, 8}, {4, 2, 8}, {8, 1, 8}, {3, 4, 8}, {4, 4, 8}, {1, 24, 24}, {1, 1, 8}, {2, 8, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.planes) << " x " << int(c.bits));
        PcxHeaderSpec h = layoutHeader(c.planes, c.bits, 4, 2);
        const Bytes file = concat({pcxHeader(h), Bytes(64, 0x11)});
        ImageDescriptor img;
        EXPECT_EQ(loadInto(dir, file, 4, 2, c.imageBits, &img), ImageResult::BadFormat);
        EXPECT_EQ(rowsOf(img), std::vector<Bytes>(2, Bytes(4 * c.imageBits / 8, 0)));
        if (c.imageBits == 8) {
            EXPECT_EQ(img.colourTable[4 * 200], 200);
        }
    }
}

TEST(LoadPcxTest, RefusesSizesThatDoNotFit) {
    TempDir dir;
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
        uint32_t imageBits;
    } cases[] = {
        {"xmax below xmin", sized(1, 8, 5, 4, 0, 0, 8), 8},
        {"xmax far below xmin", sized(1, 8, 9, 2, 0, 0, 8), 8},
        {"ymax below ymin", sized(1, 8, 0, 3, 6, 1, 8), 8},
        {"width 32769", sized(1, 8, 0, 32768, 0, 0, 32770), 8},
        {"height 32769", sized(1, 8, 0, 3, 0, 32768, 4), 8},
        {"256 colours, 5 wide in 4 bytes", sized(1, 8, 0, 4, 0, 1, 4), 8},
        {"planar, 9 wide in 1 byte", sized(4, 1, 0, 8, 0, 1, 1), 8},
        {"packed, 5 wide in 2 bytes", sized(1, 4, 0, 4, 0, 1, 2), 8},
        {"24 bits, 3 wide in 2 bytes", sized(3, 8, 0, 2, 0, 1, 2), 24},
        {"no bytes per line", sized(1, 8, 0, 0, 0, 0, 0), 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PcxInfo info;
        WriteFile(dir / "s.pcx", pcxHeader(c.header));
        ASSERT_EQ(readPcxInfo(dir / "s.pcx", &info), ImageResult::Ok);
        EXPECT_EQ(checkPcxSize(info), ImageResult::BadRange);
        ImageDescriptor img;
        EXPECT_EQ(loadInto(dir, concat({pcxHeader(c.header), Bytes(200, 0xFF)}), 8, 2, c.imageBits, &img),
                  ImageResult::BadRange);
    }
    // The largest sides pass.
    PcxInfo info;
    WriteFile(dir / "s.pcx", pcxHeader(sized(1, 8, 100, 32867, 0, 32767, 32768)));
    ASSERT_EQ(readPcxInfo(dir / "s.pcx", &info), ImageResult::Ok);
    EXPECT_EQ(checkPcxSize(info), ImageResult::Ok);
}

// A 24-bit line in an 8-bit row (or the reverse) would not fit the row.
TEST(LoadPcxTest, RefusesAnImageOfAnotherDepth) {
    TempDir dir;
    ImageDescriptor img;
    EXPECT_EQ(loadInto(dir, concat({pcxHeader(layoutHeader(3, 8, 4, 1)), Bytes(12, 1)}), 4, 1, 8, &img),
              ImageResult::BadDepth);
    EXPECT_EQ(loadInto(dir, concat({pcxHeader(layoutHeader(1, 8, 4, 1)), Bytes(4, 1)}), 4, 1, 24, &img),
              ImageResult::BadDepth);
}

TEST(LoadPcxTest, DataThatEndsEarlyLeavesZeros) {
    TempDir dir;
    const struct {
        const char* name;
        PcxHeaderSpec header;
        Bytes data;
        std::vector<Bytes> rows;
    } cases[] = {
        {"mid line", layoutHeader(1, 8, 3, 3), {1, 2, 3, 4}, {{1, 2, 3}, {4, 0, 0}, {0, 0, 0}}},
        {"on a line end", layoutHeader(1, 8, 3, 3), {1, 2, 3}, {{1, 2, 3}, {0, 0, 0}, {0, 0, 0}}},
        {"inside a run's marker", layoutHeader(1, 8, 3, 2), {1, 2, 3, 4, 0xC2}, {{1, 2, 3}, {4, 0, 0}}},
        {"no data", layoutHeader(1, 8, 2, 2), {}, {{0, 0}, {0, 0}}},
        {"after the red plane", layoutHeader(3, 8, 2, 2), {7, 8}, {{0, 0, 7, 0, 0, 8}, {0, 0, 0, 0, 0, 0}}},
        {"inside the green plane", layoutHeader(3, 8, 2, 1), {7, 8, 9}, {{0, 9, 7, 0, 0, 8}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageDescriptor img;
        const uint32_t bits = c.header.planes == 3 ? 24 : 8;
        ASSERT_EQ(loadInto(dir, concat({pcxHeader(c.header), c.data}), c.header.xmax + 1u, c.header.ymax + 1u,
                           bits, &img),
                  ImageResult::Ok);
        EXPECT_EQ(rowsOf(img), c.rows);
    }

    // Data ending after more than one read area: behind the last bytes read
    // lie older ones, which must not be decoded.
    ImageDescriptor img;
    ASSERT_EQ(loadInto(dir, concat({pcxHeader(layoutHeader(1, 8, 1000, 100)), Bytes(70500, 5)}), 1000, 100, 8,
                       &img),
              ImageResult::Ok);
    std::vector<Bytes> want(100, Bytes(1000, 0));
    for (size_t y = 0; y < 70; ++y) want[y] = Bytes(1000, 5);
    std::fill(want[70].begin(), want[70].begin() + 500, 5);
    EXPECT_EQ(rowsOf(img), want);
}

// Lines above 32770 bytes need more than the usual read area to keep a whole
// line's run-length data loaded: the worst encoding (two bytes per byte)
// must still decode exactly.
TEST(LoadPcxTest, DecodesLinesLongerThanHalfTheReadArea) {
    TempDir dir;
    PcxHeaderSpec padded = layoutHeader(1, 8, 100, 3);
    padded.bytesPerLine = 40000;
    const struct {
        const char* name;
        PcxHeaderSpec header;
        uint32_t bits;
    } cases[] = {
        {"24 bits, 32768 wide", layoutHeader(3, 8, 32768, 2), 24},
        {"256 colours, 40000 bytes per line", padded, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t width = c.header.xmax + 1u, height = c.header.ymax + 1u;
        const size_t lineBytes = size_t{c.header.bytesPerLine} * c.header.planes;
        Bytes raw(lineBytes * height);
        for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 7 + i / 251);
        Bytes data;
        for (uint8_t b : raw) data.insert(data.end(), {0xC1, b});
        ImageDescriptor img;
        ASSERT_EQ(loadInto(dir, concat({pcxHeader(c.header), data}), width, height, c.bits, &img),
                  ImageResult::Ok);
        const size_t bpl = c.header.bytesPerLine;
        for (uint32_t y = 0; y < height; ++y) {
            const uint8_t* row = pixelAddress(img, 0, y);
            const uint8_t* line = raw.data() + y * lineBytes;
            bool same = true;
            for (uint32_t x = 0; x < width && same; ++x) {
                if (c.bits == 8) {
                    same = row[x] == line[x];
                } else {
                    same = row[3 * x] == line[2 * bpl + x] && row[3 * x + 1] == line[bpl + x] &&
                           row[3 * x + 2] == line[x];
                }
            }
            EXPECT_TRUE(same) << "row " << y;
        }
    }
}

// Whatever the data holds, the decoder stays inside its buffers; run under
// the sanitizers this catches any stray read or write.
TEST(LoadPcxTest, HostileDataStaysInBounds) {
    TempDir dir;
    uint32_t seed = 7;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    const struct {
        uint8_t planes, bits;
        uint32_t imageBits;
    } layouts[] = {{1, 8, 8}, {4, 1, 8}, {1, 4, 8}, {3, 8, 24}};
    for (int round = 0; round < 60; ++round) {
        for (const auto& l : layouts) {
            const uint16_t width = static_cast<uint16_t>(1 + next(40));
            const uint16_t height = static_cast<uint16_t>(1 + next(6));
            PcxHeaderSpec h = layoutHeader(l.planes, l.bits, width, height);
            h.bytesPerLine = static_cast<uint16_t>(h.bytesPerLine + next(3));
            Bytes data(next(400));
            for (uint8_t& b : data) b = static_cast<uint8_t>(next(4) == 0 ? 0xC0 + next(64) : next(256));
            ImageDescriptor img;
            // The image may be smaller than the picture: only its area is written.
            EXPECT_EQ(loadInto(dir, concat({pcxHeader(h), data}), 1 + next(width), 1 + next(height),
                               l.imageBits, &img),
                      ImageResult::Ok);
        }
    }
}

// Failed reads and allocations come back as failures, never as a picture.
TEST(LoadPcxTest, ReportsFailedReadsAndAllocations) {
    TempDir dir;
    PcxHeaderSpec h = layoutHeader(1, 8, 3, 2);
    const Bytes file = concat({pcxHeader(h), {1, 2, 3, 4, 5, 6}, pcx_test::trailer()});
    WriteFile(dir / "f.pcx", file);
    ImageDescriptor img;
    ASSERT_EQ(allocateImage(&img, 3, 2, 8), ImageResult::Ok);

    platform::ResetFaults();
    ASSERT_EQ(loadPcx(dir / "f.pcx", &img), ImageResult::Ok);
    const uint64_t reads = platform::FaultOpsSeen(platform::FaultOp::Read);
    const uint64_t allocs = platform::FaultOpsSeen(platform::FaultOp::Alloc);
    for (uint64_t n = 1; n <= reads; ++n) {
        platform::ResetFaults();
        platform::ArmFault(platform::FaultOp::Read, n, EIO);
        EXPECT_EQ(loadPcx(dir / "f.pcx", &img), ImageResult::OpenFailed) << "read " << n;
    }
    for (uint64_t n = 1; n <= allocs; ++n) {
        platform::ResetFaults();
        platform::ArmFault(platform::FaultOp::Alloc, n, ENOMEM);
        EXPECT_EQ(loadPcx(dir / "f.pcx", &img), ImageResult::NoMemory) << "allocation " << n;
    }
    platform::ResetFaults();
}

}  // namespace
}  // namespace image
