// PNG import and export on bytes in memory: every colour type and bit depth
// against pixels computed without the library (files of the tests' own
// encoder, and files ImageMagick and netpbm make at test time), alpha and
// transparency, the refusals, and the export's round trip.
#include "image/png.h"

#include <gtest/gtest.h>

#include <new>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "image/bitmap_payload.h"
#include "image/picture_format.h"
#include "tests/support/fault_env.h"
#include "tests/support/pcx_test_files.h"
#include "tests/support/png_test_files.h"
#include "tests/support/harness.h"

namespace image {
namespace {

using png_test::Bytes;
using png_test::encodePng;
using png_test::expectedPayload;
using png_test::load;
using png_test::Loaded;
using png_test::picture;
using png_test::PngSpec;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// The payload type the header of a PNG file implies; the netpbm test treats 0 as a file with no
// usable type.
uint32_t typeOf(const Bytes& file) { return pngEntryType(file.data(), file.size()); }

// The pixels of a payload as red, green, blue bytes: Bitmap8 through its
// palette, Bitmap24 turned from blue-green-red round.
Bytes rgbOf(const Bytes& payload, uint32_t type) {
    // Width and height sit at payload bytes 4 and 8, pixels start at 12, and a Bitmap8 palette
    // follows the pixels at 3 bytes per entry: with 20 pixels, index 5 reads its colour from byte
    // 12 + 20 + 15 = 47.
    const uint32_t pixels = pcx_test::payloadWord(payload, 4) * pcx_test::payloadWord(payload, 8);
    Bytes rgb;
    for (uint32_t i = 0; i < pixels; ++i) {
        if (type == kTypeBitmap8) {
            const size_t at = 12 + pixels + 3 * size_t{payload[12 + i]};
            rgb.insert(rgb.end(), {payload[at], payload[at + 1], payload[at + 2]});
        } else {
            // Bitmap24 stores blue, green, red, so the bytes at offsets +2, +1 and +0 give red,
            // green and blue.
            rgb.insert(rgb.end(), {payload[12 + 3 * i + 2], payload[12 + 3 * i + 1], payload[12 + 3 * i]});
        }
    }
    return rgb;
}

// Empty on exit status 0 and otherwise the failing command, so ASSERT_EQ(run(...), "") prints what
// failed; the command's error output is discarded.
std::string run(const std::string& command) {
    return std::system((command + " 2>/dev/null").c_str()) == 0 ? "" : "failed: " + command;
}

TEST(PngImportTest, EveryColourTypeAndBitDepth) {
    // Every colour type with every bit depth PNG allows for it: 1, 2, 4 and 8 for palettes, up to
    // 16 for grey, 8 and 16 for the rest.
    const struct {
        uint8_t colourType, bitDepth;
    } layouts[] = {{3, 1},  {3, 2}, {3, 4},  {3, 8},  {0, 1}, {0, 2},  {0, 4},  {0, 8},
                   {0, 16}, {2, 8}, {2, 16}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
    // Widths of 13 and 33 end packed rows inside a byte, and 1 x 1 and 3 x 2 leave some interlace
    // passes empty.
    const struct {
        uint32_t width, height;
    } sizes[] = {{13, 7}, {1, 1}, {3, 2}, {33, 9}, {8, 8}};
    // Incremented for every picture, so each combination gets its own pixels and a chunk count of
    // 1, 2 or 3.
    uint32_t seed = 0;
    for (const auto& l : layouts) {
        for (const auto& size : sizes) {
            for (const bool interlaced : {false, true}) {
                SCOPED_TRACE(testing::Message() << "colour type " << int(l.colourType) << ", " << int(l.bitDepth)
                                                << " bits, " << size.width << " x " << size.height
                                                << (interlaced ? ", interlaced" : ""));
                PngSpec s = picture(l.colourType, l.bitDepth, size.width, size.height, ++seed);
                s.interlaced = interlaced;
                // The second argument is the number of image data chunks the stream is split into,
                // as the eight-chunk count in the checksum test shows.
                const Bytes file = encodePng(s, 1 + static_cast<int>(seed % 3));
                // RGB colour types 2 and 6 load as Bitmap24; grey, palette and grey with alpha
                // load as Bitmap8.
                const uint32_t type = l.colourType == 2 || l.colourType == 6 ? kTypeBitmap24 : kTypeBitmap8;
                ASSERT_EQ(typeOf(file), type);
                const Loaded got = load(file, type);
                ASSERT_TRUE(got.outcome.ok()) << got.outcome.found;
                EXPECT_TRUE(got.payload == expectedPayload(s));
                // Only 16-bit files carry the warning, and their description names the depth; all
                // others import with no warning and an empty description.
                if (l.bitDepth == 16) {
                    EXPECT_EQ(got.outcome.warning, ImageWarning::Reduced16Bits);
                    EXPECT_NE(got.outcome.found.find("16 bits"), std::string::npos) << got.outcome.found;
                } else {
                    EXPECT_EQ(got.outcome.warning, ImageWarning::None);
                    EXPECT_EQ(got.outcome.found, "");
                }
            }
        }
    }
}

// 16-bit samples go to the nearest 8-bit value; 8-bit values stored as 16
// (v x 257, what editors write) come back exactly.
TEST(PngImportTest, SixteenBitsGoToTheNearestValue) {
    PngSpec s = picture(0, 16, 8, 1, 1);
    // Each result is the nearest whole v / 257: 128 is 0.498 and gives 0, 129 is 0.502 and gives
    // 1, 385 gives 1 and 386 gives 2, while 257 and 200 * 257 come back as 1 and 200 exactly.
    s.samples = {0, 128, 129, 257, 385, 386, 65535, 200 * 257};
    const Loaded got = load(encodePng(s), kTypeBitmap8);
    ASSERT_TRUE(got.outcome.ok());
    // Payload bytes 12 to 19 are the eight pixels of the 8 x 1 grey picture.
    EXPECT_EQ(Bytes(got.payload.begin() + 12, got.payload.begin() + 20), (Bytes{0, 0, 1, 1, 1, 2, 255, 200}));
}

// Alpha, from a channel or a transparency chunk, is dropped when every pixel
// is fully opaque; one pixel that is not refuses the picture.
TEST(PngImportTest, AlphaIsDroppedOnlyWhenEveryPixelIsOpaque) {
    // Both helpers take the spec by value, so each case changes its own copy of a shared picture.
    auto withSample = [](PngSpec s, size_t index, uint16_t value) {
        s.samples[index] = value;
        return s;
    };
    auto withTrns = [](PngSpec s, const Bytes& trns) {
        s.trns = trns;
        return s;
    };
    // Pixel 0 of these pictures is set to the transparency chunk's value
    // where a case says so.
    PngSpec grey8 = picture(0, 8, 5, 4, 3);
    // Pixel 0 alone holds 77 and no pixel holds 79, so a transparency value of 77 is used once and
    // 79 never.
    grey8.samples[0] = 77;
    for (size_t i = 1; i < grey8.samples.size(); ++i) {
        if (grey8.samples[i] == 77 || grey8.samples[i] == 79) grey8.samples[i] = 80;
    }
    PngSpec grey2 = picture(0, 2, 5, 4, 4);
    // No 2-bit sample is 3 any more, so value 3 appears only where a case writes it, at pixel 4
    // below.
    for (uint16_t& v : grey2.samples) v = v == 3 ? 2 : v;
    PngSpec rgb8 = picture(2, 8, 5, 4, 5);
    // Pixel 0 is set to (1, 2, 3), the colour the "used" case's transparency chunk names as three
    // big-endian 16-bit values.
    rgb8.samples[0] = 1, rgb8.samples[1] = 2, rgb8.samples[2] = 3;
    PngSpec rgb16 = picture(2, 16, 5, 4, 6);
    // The 16-bit colour of pixel 0; the matching chunk below splits each value into high and low
    // bytes, 1000 as 3 and 232.
    rgb16.samples[0] = 1000, rgb16.samples[1] = 2000, rgb16.samples[2] = 3000;
    PngSpec palette = picture(3, 4, 5, 4, 7);
    // Index 2 becomes 3, leaving palette entry 2, the transparent one in alpha2, unused until a
    // case puts it at pixel 0.
    for (uint16_t& v : palette.samples) v = v == 2 ? 3 : v;
    // One alpha per entry of the 16-entry 4-bit palette, all opaque except entry 2.
    Bytes alpha2(16, 0xFF);
    alpha2[2] = 0;

    // Alpha samples are two per pixel in grey with alpha and four in RGB with alpha: sample 7 is
    // pixel 3's alpha, 4 * 19 + 3 is the alpha of pixel 19, the last of 5 x 4, and sample 3 is
    // pixel 0's. Even 254 and 65534 refuse, and a chunk with fewer alphas than entries leaves the
    // remaining entries opaque.
    const struct {
        const char* name;
        PngSpec layout;
        bool opaque;
        const char* found;  // for the refusals
    } cases[] = {
        {"grey with alpha, all opaque", picture(4, 8, 5, 4, 1), true, ""},
        {"grey with alpha, one 254", withSample(picture(4, 8, 5, 4, 1), 7, 254), false,
         "a PNG image of grey with alpha, 8 bits per channel"},
        {"RGB with alpha, one 0", withSample(picture(6, 8, 5, 4, 2), 4 * 19 + 3, 0), false,
         "a PNG image of RGB with alpha, 8 bits per channel"},
        {"RGB with alpha 16, one 65534", withSample(picture(6, 16, 5, 4, 2), 3, 65534), false,
         "a PNG image of RGB with alpha, 16 bits per channel"},
        {"palette, transparent entry used", withSample(withTrns(palette, alpha2), 0, 2), false,
         "a PNG image of palette colours, 4 bits per pixel"},
        {"palette, transparent entry unused", withTrns(palette, alpha2), true, ""},
        {"palette, every entry opaque", withTrns(palette, Bytes(16, 0xFF)), true, ""},
        {"palette, fewer alphas than entries", withTrns(palette, Bytes(2, 0xFF)), true, ""},
        {"grey, transparent value used", withTrns(grey8, {0, 77}), false, "a PNG image of grey, 8 bits per pixel"},
        {"grey, transparent value unused", withTrns(grey8, {0, 79}), true, ""},
        {"grey 2 bits, transparent value used", withSample(withTrns(grey2, {0, 3}), 4, 3), false,
         "a PNG image of grey, 2 bits per pixel"},
        {"grey 2 bits, transparent value unused", withTrns(grey2, {0, 3}), true, ""},
        {"RGB, transparent colour used", withTrns(rgb8, {0, 1, 0, 2, 0, 3}), false, "a PNG image of RGB, 8 bits per channel"},
        {"RGB, transparent colour unused", withTrns(rgb8, {0, 1, 0, 2, 0, 4}), true, ""},
        {"RGB 16, transparent colour used", withTrns(rgb16, {1000 >> 8, 1000 & 255, 2000 >> 8, 2000 & 255, 3000 >> 8, 3000 & 255}),
         false, "a PNG image of RGB, 16 bits per channel"},
    };
    for (const auto& c : cases) {
        // Each case runs plain and interlaced, so the opacity check must see every pixel whichever
        // pass carries it.
        for (const bool interlaced : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (interlaced ? ", interlaced" : ""));
            PngSpec s = c.layout;
            s.interlaced = interlaced;
            const uint32_t type = s.colourType == 2 || s.colourType == 6 ? kTypeBitmap24 : kTypeBitmap8;
            const Loaded got = load(encodePng(s), type);
            if (c.opaque) {
                ASSERT_TRUE(got.outcome.ok()) << got.outcome.found;
                EXPECT_TRUE(got.payload == expectedPayload(s));
            } else {
                // A refusal names the layout it found and hands out no payload at all.
                EXPECT_EQ(got.outcome.error, ImageError::Transparent);
                EXPECT_EQ(got.outcome.found, c.found);
                EXPECT_TRUE(got.payload.empty());
            }
        }
    }
}

// Patches a file's chunk data and gives the chunk its checksum again.
Bytes patched(Bytes file, size_t at, uint8_t value, size_t chunkStart) {
    // The length is big-endian at chunkStart; the checksum covers the 4 type bytes and the data
    // and sits right after them at chunkStart + 8 + length, so for the header chunk at 8 with
    // length 13 it is bytes 29 to 32.
    file[at] = value;
    const uint32_t length = uint32_t{file[chunkStart]} << 24 | uint32_t{file[chunkStart + 1]} << 16 |
                            uint32_t{file[chunkStart + 2]} << 8 | file[chunkStart + 3];
    const uint32_t crc = png_test::crc32Of(file.data() + chunkStart + 4, 4 + length);
    for (int i = 0; i < 4; ++i) file[chunkStart + 8 + length + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    return file;
}

TEST(PngImportTest, RefusalsNameWhatWasFound) {
    const Bytes rgb = encodePng(picture(2, 8, 6, 5, 1));
    const Bytes pal = encodePng(picture(3, 8, 6, 5, 2));
    // The header chunk starts at 8, its data at 16: width, height, depth,
    // colour type.
    auto header = [&](uint32_t width, uint32_t height, uint8_t depth, uint8_t colourType) {
        // Width and height are written raw, then both patched calls recompute the header checksum,
        // the last over all four fields, so each file is refused for its values and never for a
        // bad checksum.
        Bytes f = rgb;
        for (int i = 0; i < 4; ++i) f[16 + i] = static_cast<uint8_t>(width >> (24 - 8 * i));
        for (int i = 0; i < 4; ++i) f[20 + i] = static_cast<uint8_t>(height >> (24 - 8 * i));
        f = patched(f, 24, depth, 8);
        return patched(f, 25, colourType, 8);
    };
    Bytes cut = rgb;
    // 40 bytes off the end take the 12-byte end chunk and part of the image data.
    cut.resize(cut.size() - 40);
    Bytes badCrc = rgb;
    // Flipping a byte without a new checksum breaks the image data chunk's own checksum.
    badCrc[60] ^= 0x10;
    // A stored block's pixel byte changed, the chunk's checksum made again:
    // only the stream's own checksum knows.
    const Bytes badAdler = patched(rgb, 60, static_cast<uint8_t>(rgb[60] ^ 0x10), 33);
    PngSpec noPlte = picture(3, 8, 6, 5, 2);
    noPlte.palette.clear();
    Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0};
    jpeg.resize(200, 0);
    const Bytes pcxFile = testing_support::ReadFile(pcx_test::fixture("pcx/nb_256.pcx"));

    // Widths up to 32768 pass and 32769 does not. 32768 x 21846 x 3 is 2,147,549,184 bytes, just
    // over 2^31, where 21845 rows would stay under; 32768 x 32768 of grey is 2^30 bytes, within
    // bounds, so only the file's length can refuse it.
    const struct {
        const char* name;
        Bytes file;
        uint32_t type;
        ImageError error;
        const char* found;
    } cases[] = {
        {"empty", {}, kTypeBitmap8, ImageError::NotThisFormat, ""},
        {"a PCX file", pcxFile, kTypeBitmap8, ImageError::NotThisFormat, "1 plane of 8 bits, 256 colours"},
        {"a JPEG file", jpeg, kTypeBitmap24, ImageError::NotThisFormat, "a JPEG image"},
        {"the signature alone", Bytes(kPngSignature, kPngSignature + 8), kTypeBitmap24, ImageError::NotThisFormat,
         "a PNG image"},
        {"RGB as Bitmap8", rgb, kTypeBitmap8, ImageError::Layout, "a PNG image of RGB, 8 bits per channel"},
        {"palette as Bitmap24", pal, kTypeBitmap24, ImageError::Layout, "a PNG image of palette colours, 8 bits per pixel"},
        {"as Data", pal, 1, ImageError::Layout, "a PNG image of palette colours, 8 bits per pixel"},
        {"RGB of 4 bits", header(6, 5, 4, 2), kTypeBitmap24, ImageError::Damaged, "a PNG image of RGB, 4 bits per channel"},
        {"colour type 5", header(6, 5, 8, 5), kTypeBitmap24, ImageError::Damaged,
         "a PNG image of colour type 5, 8 bits per pixel"},
        {"width 0", header(0, 5, 8, 2), kTypeBitmap24, ImageError::BadSize, "a PNG image of RGB, 8 bits per channel"},
        {"width 32769", header(32769, 5, 8, 2), kTypeBitmap24, ImageError::BadSize, "a PNG image of RGB, 8 bits per channel"},
        {"width 2^31", header(0x80000000u, 1, 8, 2), kTypeBitmap24, ImageError::BadSize,
         "a PNG image of RGB, 8 bits per channel"},
        {"payload of 2^31 bytes", header(32768, 21846, 8, 2), kTypeBitmap24, ImageError::BadSize,
         "a PNG image of RGB, 8 bits per channel"},
        {"32768 x 32768 in a small file", header(32768, 32768, 8, 0), kTypeBitmap8, ImageError::CutShort,
         "a PNG image of grey, 8 bits per pixel"},
        {"cut inside the data", cut, kTypeBitmap24, ImageError::CutShort, "a PNG image of RGB, 8 bits per channel"},
        {"a chunk's checksum wrong", badCrc, kTypeBitmap24, ImageError::Damaged, "a PNG image of RGB, 8 bits per channel"},
        {"the stream's checksum wrong", badAdler, kTypeBitmap24, ImageError::Damaged,
         "a PNG image of RGB, 8 bits per channel"},
        {"palette without its chunk", encodePng(noPlte), kTypeBitmap8, ImageError::Damaged,
         "a PNG image of palette colours, 8 bits per pixel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each case, so the allocation count below starts from 0.
        testing_support::ResetFaults();
        const Loaded got = load(c.file, c.type);
        EXPECT_EQ(got.outcome.error, c.error);
        EXPECT_EQ(got.outcome.found, c.found);
        EXPECT_TRUE(got.payload.empty());
        // Refused by the header before anything is allocated.
        if (c.error != ImageError::Damaged && c.error != ImageError::CutShort) {
            // Damaged and CutShort are exempt from the zero count because they are only found
            // while the data is read.
            EXPECT_EQ(testing_support::FaultOpsSeen(testing_support::FaultOp::Alloc), 0u);
        }
    }
    testing_support::ResetFaults();
    // The gigabyte grey picture again on its own: CutShort must come from comparing the header
    // with the file's length, with no allocation made.
    EXPECT_EQ(load(header(32768, 32768, 8, 0), kTypeBitmap8).outcome.error, ImageError::CutShort);
    EXPECT_EQ(testing_support::FaultOpsSeen(testing_support::FaultOp::Alloc), 0u) << "allocated before refusing";
}

// The chunks of a file: where each starts and its type.
std::vector<std::pair<size_t, std::string>> chunksOf(const Bytes& file) {
    std::vector<std::pair<size_t, std::string>> chunks;
    // Each chunk is 12 bytes of length, type and checksum plus its data; the walk stops when fewer
    // than 12 bytes are left.
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t length = uint32_t{file[at]} << 24 | uint32_t{file[at + 1]} << 16 | uint32_t{file[at + 2]} << 8 |
                                file[at + 3];
        chunks.emplace_back(at, std::string(file.begin() + static_cast<long>(at + 4), file.begin() + static_cast<long>(at + 8)));
        at += 12 + length;
    }
    return chunks;
}

// A file with text chunks put in before its image data and after it.
Bytes withText(const Bytes& file, size_t before, size_t after) {
    const auto chunks = chunksOf(file);
    size_t firstIdat = 0;
    // Walking backwards, the last assignment is the start of the first image data chunk.
    for (size_t i = chunks.size(); i-- > 0;) {
        if (chunks[i].second == "IDAT") firstIdat = chunks[i].first;
    }
    // The last chunk is taken as the end chunk, and the after-text goes in just before it.
    const size_t iend = chunks.back().first;
    Bytes text;
    // Each text chunk holds the keyword "C", a NUL separator and one character of text.
    for (size_t i = 0; i < before; ++i) png_test::putChunk(&text, "tEXt", {'C', 0, 'x'});
    Bytes out(file.begin(), file.begin() + static_cast<long>(firstIdat));
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), file.begin() + static_cast<long>(firstIdat), file.begin() + static_cast<long>(iend));
    for (size_t i = 0; i < after; ++i) png_test::putChunk(&out, "tEXt", {'C', 0, 'y'});
    out.insert(out.end(), file.begin() + static_cast<long>(iend), file.end());
    return out;
}

// A wrong checksum is damage in whichever chunk it is, the last image data
// chunk and the chunks after the image included; ancillary chunks past a
// sane number are refused as what they are, never as a lack of memory.
TEST(PngImportTest, EveryChunksChecksumCountsAndAncillaryChunksAreBounded) {
    // A 40 x 30 palette picture in 3 image data chunks, with one text chunk before them and one
    // after.
    const Bytes file = withText(encodePng(picture(3, 8, 40, 30, 4), 3), 1, 1);
    const auto chunks = chunksOf(file);
    ASSERT_EQ(chunks.size(), 8u);  // IHDR PLTE tEXt IDAT IDAT IDAT tEXt IEND
    ASSERT_TRUE(load(file, kTypeBitmap8).outcome.ok());
    for (size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE(std::to_string(i) + " " + chunks[i].second);
        // A chunk ends where the next one begins, or at the file's end for the last, so every
        // chunk is damaged in turn, the header and the end chunk included.
        const size_t end = i + 1 < chunks.size() ? chunks[i + 1].first : file.size();
        Bytes bad = file;
        bad[end - 1] ^= 0x01;  // the checksum's last byte
        const Loaded got = load(bad, kTypeBitmap8);
        EXPECT_EQ(got.outcome.error, ImageError::Damaged);
        EXPECT_EQ(got.outcome.found, "a PNG image of palette colours, 8 bits per pixel");
        EXPECT_TRUE(got.payload.empty());
    }
    Bytes noEnd = file;
    // Cutting at the end chunk's start keeps every image byte but loses the end chunk, which
    // counts as cut short.
    noEnd.resize(chunks.back().first);
    EXPECT_EQ(load(noEnd, kTypeBitmap8).outcome.error, ImageError::CutShort);

    // Many image data chunks are not ancillary; a thousand text chunks are
    // read, one more is refused, and so are 100,000.
    EXPECT_TRUE(load(encodePng(picture(3, 8, 200, 100, 5), 5000), kTypeBitmap8).outcome.ok());
    const Bytes small = encodePng(picture(2, 8, 6, 5, 6));
    // The 5000 image data chunks above load, so the bound counts only ancillary chunks; here 600 +
    // 400 = 1000 text chunks still load.
    EXPECT_TRUE(load(withText(small, 600, 400), kTypeBitmap24).outcome.ok());
    for (const size_t count : {size_t{1001}, size_t{100000}}) {
        SCOPED_TRACE(count);
        // count / 2 go before the image data and the rest after, so 1001 splits as 500 and 501.
        const Loaded got = load(withText(small, count / 2, count - count / 2), kTypeBitmap24);
        EXPECT_EQ(got.outcome.error, ImageError::TooManyChunks);
        EXPECT_EQ(got.outcome.found, "a PNG image of RGB, 8 bits per channel");
        EXPECT_TRUE(got.payload.empty());
    }
}

// A failed allocation comes back as such, never as a picture.
TEST(PngImportTest, ReportsFailedAllocations) {
    // A palette picture, RGB with alpha and 4-bit grey, each plain and interlaced.
    for (const PngSpec& s : {picture(3, 8, 9, 4, 1), picture(6, 8, 9, 4, 2), picture(0, 4, 9, 4, 3)}) {
        for (const bool interlaced : {false, true}) {
            PngSpec layout = s;
            layout.interlaced = interlaced;
            const Bytes file = encodePng(layout);
            const uint32_t type = typeOf(file);
            testing_support::ResetFaults();
            testing_support::SetFaultableAllocation(1);
            // A clean run under faultable allocation counts how many allocations a load makes;
            // each of them, 1 to that count, is then made to fail in turn.
            ASSERT_TRUE(load(file, type).outcome.ok());
            const uint64_t allocs = testing_support::FaultOpsSeen(testing_support::FaultOp::Alloc);
            EXPECT_GE(allocs, 1u);
            for (uint64_t n = 1; n <= allocs; ++n) {
                testing_support::ResetFaults();
                testing_support::SetFaultableAllocation(1);
                testing_support::ArmFault(testing_support::FaultOp::Alloc, n, ENOMEM);
                try {
                    const Loaded got = load(file, type);
                    // Whichever allocation fails, the load must report NoMemory and give no
                    // partial payload.
                    EXPECT_EQ(got.outcome.error, ImageError::NoMemory) << "allocation " << n;
                    EXPECT_TRUE(got.payload.empty());
                } catch (const std::bad_alloc&) {
                    // One of the test's own copies.
                }
            }
        }
    }
    // The fault set-up is global, so it is cleared before the next test runs.
    testing_support::ResetFaults();
}

// Builds a payload of three 32-bit words (pixel byte count, width, height), then the pixels, and
// for Bitmap8 the palette padded with zeros to 768 bytes, 256 entries.
Bytes payloadOf(uint32_t type, uint32_t width, uint32_t height, const Bytes& pixels, const Bytes& palette = {}) {
    Bytes p;
    png_test::put32(&p, static_cast<uint32_t>(pixels.size()));
    png_test::put32(&p, width);
    png_test::put32(&p, height);
    p.insert(p.end(), pixels.begin(), pixels.end());
    if (type == kTypeBitmap8) {
        Bytes full = palette;
        full.resize(768, 0);
        p.insert(p.end(), full.begin(), full.end());
    }
    return p;
}

struct Exported {
    ImageError result = ImageError::None;
    Bytes png;
};

Exported exportOf(const Bytes& payload, uint32_t type) {
    Exported e;
    platform::ByteBuffer png = {0xEE};  // whatever the buffer held before goes
    e.result = exportBitmapPng(payload.data(), payload.size(), type, &png);
    e.png.assign(png.begin(), png.end());
    return e;
}

// The entries of a PNG file's palette chunk; 0 without one.
size_t paletteEntriesOf(const Bytes& png) {
    // Walks the chunks from just after the signature and stops when no full length-and-type head
    // remains.
    for (size_t at = 8; at + 8 <= png.size();) {
        const uint32_t length = uint32_t{png[at]} << 24 | uint32_t{png[at + 1]} << 16 | uint32_t{png[at + 2]} << 8 |
                                png[at + 3];
        if (std::string(png.begin() + static_cast<long>(at + 4), png.begin() + static_cast<long>(at + 8)) == "PLTE") {
            // Three bytes per entry, so a 123-byte chunk holds 41 entries.
            return length / 3;
        }
        at += 12 + length;
    }
    return 0;
}

Bytes noise(size_t n, uint32_t seed, uint32_t below = 256) {
    Bytes b(n);
    // The seed is spread by a multiplier before the linear congruential steps, so consecutive
    // seeds start from distant states; each value is taken modulo below, so below = 10 gives
    // colours 0 to 9.
    uint32_t s = seed * 2654435761u + 1;
    for (uint8_t& v : b) {
        s = s * 1103515245u + 12345u;
        v = static_cast<uint8_t>((s >> 8) % below);
    }
    return b;
}

// Payloads of both depths and every shape worth a doubt export as PNG files
// that import back to them byte for byte: palette pictures as palette PNG
// files (the palette cut after the last colour used or not black), the
// others as RGB.
TEST(PngExportTest, RoundTrips) {
    Bytes palette(768);
    // i * 131 + 17, cut to a byte, leaves the last entry non-black, so a full palette keeps all
    // 256 entries.
    for (size_t i = 0; i < 768; ++i) palette[i] = static_cast<uint8_t>(i * 131 + 17);
    Bytes shortPalette(768, 0);
    // Entries 0 to 40 are non-zero (bytes 1 to 123) and all later ones black, so the chunk ends at
    // entry 40 unless a pixel uses a later index.
    for (size_t i = 0; i < 41 * 3; ++i) shortPalette[i] = static_cast<uint8_t>(i + 1);
    // Entry counts follow that rule: colours 0 to 9 keep the 41 entries up to the last non-black
    // one, a pixel of 200 stretches it to 201, and an all-black palette with only index 0 used
    // keeps 1.
    const struct {
        const char* name;
        uint32_t type, width, height;
        Bytes pixels, palette;
        size_t entries;  // in the palette chunk
    } cases[] = {
        {"8 bits, 1 x 1", kTypeBitmap8, 1, 1, {7}, palette, 256},
        {"8 bits, noise", kTypeBitmap8, 37, 11, noise(37 * 11, 1), palette, 256},
        {"8 bits, colours 0 to 9, palette to 40", kTypeBitmap8, 20, 3, noise(60, 2, 10), shortPalette, 41},
        {"8 bits, colours to 200, palette to 40", kTypeBitmap8, 20, 3, [] { Bytes b = noise(60, 3, 10); b[7] = 200; return b; }(),
         shortPalette, 201},
        {"8 bits, all black", kTypeBitmap8, 4, 4, Bytes(16, 0), Bytes(768, 0), 1},
        {"8 bits, 1 x 500", kTypeBitmap8, 1, 500, noise(500, 4), palette, 256},
        {"24 bits, 1 x 1", kTypeBitmap24, 1, 1, {1, 2, 3}, {}, 0},
        {"24 bits, noise", kTypeBitmap24, 37, 11, noise(37 * 11 * 3, 5), {}, 0},
        {"24 bits, flat", kTypeBitmap24, 300, 2, Bytes(1800, 0x80), {}, 0},
        {"24 bits, 500 x 1", kTypeBitmap24, 500, 1, noise(1500, 6), {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes payload = payloadOf(c.type, c.width, c.height, c.pixels, c.palette);
        const Exported e = exportOf(payload, c.type);
        ASSERT_EQ(e.result, ImageError::None);
        PngInfo info;
        ASSERT_TRUE(readPngInfo(e.png.data(), e.png.size(), &info));
        // The export writes 8 bits per sample and no interlace: a palette file for Bitmap8 and RGB
        // for Bitmap24.
        EXPECT_EQ(info.colourType, c.type == kTypeBitmap8 ? kPngPalette : kPngRgb);
        EXPECT_EQ(info.bitDepth, 8);
        EXPECT_EQ(info.interlace, 0);
        EXPECT_EQ(paletteEntriesOf(e.png), c.entries);
        // Importing the export must give the payload byte for byte, the zero-padded 768-byte
        // palette included.
        const Loaded back = load(e.png, c.type);
        ASSERT_TRUE(back.outcome.ok());
        EXPECT_TRUE(back.payload == payload);
    }
}

TEST(PngExportTest, RefusesWhatIsNotExportable) {
    const Bytes good8 = payloadOf(kTypeBitmap8, 3, 2, Bytes(6, 1));
    const Bytes good24 = payloadOf(kTypeBitmap24, 3, 2, Bytes(18, 1));
    // Writes a little-endian 32-bit word into a payload at the given offset.
    auto withWord = [](Bytes p, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (8 * i));
        return p;
    };
    // A 3 x 2 Bitmap8 has 6 pixel bytes, so a count of 5 is a bad head, and the Bitmap24 payload's
    // count of 18 cannot match a 3 x 2 Bitmap8. The 32768 x 21846 head counts 0 bytes yet is
    // refused for its size, so the size is judged before the count.
    const struct {
        const char* name;
        Bytes payload;
        uint32_t type;
        ImageError result;
    } cases[] = {
        {"Data", good8, 1, ImageError::NotABitmap},
        {"empty", Bytes(), kTypeBitmap8, ImageError::BadHead},
        {"width 0", payloadOf(kTypeBitmap8, 0, 2, {}), kTypeBitmap8, ImageError::BadSize},
        {"width 32769", payloadOf(kTypeBitmap8, 32769, 1, Bytes(32769, 0)), kTypeBitmap8, ImageError::BadSize},
        {"24 bits, 32768 x 21846", withWord(withWord(Bytes(12, 0), 4, 32768), 8, 21846), kTypeBitmap24,
         ImageError::BadSize},
        {"byte count one less", withWord(good8, 0, 5), kTypeBitmap8, ImageError::BadHead},
        {"Bitmap24 as Bitmap8", good24, kTypeBitmap8, ImageError::BadHead},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::ResetFaults();
        const Exported e = exportOf(c.payload, c.type);
        EXPECT_EQ(e.result, c.result);
        EXPECT_TRUE(e.png.empty());
        // Every refusal comes before the export allocates anything.
        EXPECT_EQ(testing_support::FaultOpsSeen(testing_support::FaultOp::Alloc), 0u);
    }
}

TEST(PngExportTest, FailedAllocationsGiveNoFile) {
    Bytes palette(768);
    for (size_t i = 0; i < 768; ++i) palette[i] = static_cast<uint8_t>(i);
    for (const uint32_t type : {kTypeBitmap8, kTypeBitmap24}) {
        // 50 x 40 = 2000 pixels; the type doubles as the noise seed, so the two payloads differ.
        const Bytes payload = payloadOf(type, 50, 40, noise(2000 * bitmapBytesPerPixel(type), type), palette);
        testing_support::ResetFaults();
        testing_support::SetFaultableAllocation(1);
        // A clean export counts the allocations first, then each is made to fail in turn below.
        ASSERT_EQ(exportOf(payload, type).result, ImageError::None);
        const uint64_t allocs = testing_support::FaultOpsSeen(testing_support::FaultOp::Alloc);
        EXPECT_GE(allocs, 2u);  // the file (and its growth), the row read back
        for (uint64_t n = 1; n <= allocs; ++n) {
            testing_support::ResetFaults();
            testing_support::SetFaultableAllocation(1);
            testing_support::ArmFault(testing_support::FaultOp::Alloc, n, ENOMEM);
            try {
                const Exported e = exportOf(payload, type);
                // Each failure must give NoMemory and leave the output buffer empty, the 0xEE that
                // exportOf put there included.
                EXPECT_EQ(e.result, ImageError::NoMemory) << "type " << type << ", allocation " << n;
                EXPECT_TRUE(e.png.empty());
            } catch (const std::bad_alloc&) {
                // One of the test's own copies.
            }
        }
    }
    testing_support::ResetFaults();
}

// An independent decoder, netpbm's pngtopnm, sees the payload's picture in
// what is exported.
TEST(PngExportTest, ReferenceDecoderSeesThePayloadsPicture) {
    // Skipped, with the reason, when netpbm is not installed.
    if (const std::string why = png_test::netpbmMissing(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    Bytes palette(768);
    for (size_t i = 0; i < 768; ++i) palette[i] = static_cast<uint8_t>(i * 131 + 17);
    int n = 0;
    for (const uint32_t type : {kTypeBitmap8, kTypeBitmap24}) {
        // A single pixel, an odd width and a tall narrow strip.
        for (const auto& [width, height] : {std::pair{1u, 1u}, std::pair{33u, 5u}, std::pair{2u, 70u}}) {
            SCOPED_TRACE(testing::Message() << width << " x " << height << ", type " << type);
            // ++n gives each payload its own noise seed and each file its own name.
            const Bytes payload = payloadOf(type, width, height, noise(size_t{width} * height * bitmapBytesPerPixel(type), ++n),
                                            palette);
            const Exported e = exportOf(payload, type);
            ASSERT_EQ(e.result, ImageError::None);
            const std::string path = dir / ("p" + std::to_string(n) + ".png");
            WriteFile(path, e.png);
            // pngtopnm writes the picture as a PPM file, which readPpm loads for comparison with
            // the payload's RGB.
            ASSERT_EQ(run("/usr/bin/pngtopnm '" + path + "' > '" + path + ".ppm'"), "");
            pcx_test::Ppm ppm;
            ASSERT_TRUE(pcx_test::readPpm(path + ".ppm", &ppm));
            EXPECT_EQ(ppm.width, width);
            EXPECT_EQ(ppm.height, height);
            EXPECT_TRUE(ppm.rgb == rgbOf(payload, type));
        }
    }
}

// A picture of 23 x 17 pixels in 12 colours (so that the programs may write
// it with a palette), as red, green, blue samples.
std::vector<uint16_t> twelveColours() {
    std::vector<uint16_t> rgb;
    for (uint32_t y = 0; y < 17; ++y) {
        for (uint32_t x = 0; x < 23; ++x) {
            // Bands 3 pixels wide, shifted by 5 colours every 4 rows: at x = 7, y = 9 the colour
            // is (2 + 2 * 5) % 12 = 0.
            const uint32_t c = (x / 3 + y / 4 * 5) % 12;
            // The channels c * 21, 255 - c * 13 and c * 97 mod 256 stay within 0 to 255 and differ
            // for each of the 12 colours.
            rgb.insert(rgb.end(), {static_cast<uint16_t>(c * 21), static_cast<uint16_t>(255 - c * 13),
                                   static_cast<uint16_t>((c * 97) % 256)});
        }
    }
    return rgb;
}

// Narrows each sample to a byte; every sample given here is at most 255.
Bytes bytesOf(const std::vector<uint16_t>& samples) { return Bytes(samples.begin(), samples.end()); }

// What the programs a modder uses write: every file imports as the picture
// it was made from. The expected pixels are the source's, never the
// library's.
TEST(PngToolsTest, ImageMagickFilesImportAsTheirPictures) {
    if (const std::string why = png_test::imageMagickMissing(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    const std::vector<uint16_t> rgb = twelveColours();
    WriteFile(dir / "in.ppm", png_test::pnm("P6", 23, 17, 255, rgb));
    std::vector<uint16_t> grey;
    // Grey is the green channel, and mono turns it into 255 above 128 and 0 otherwise.
    for (size_t i = 0; i < rgb.size(); i += 3) grey.push_back(rgb[i + 1]);
    WriteFile(dir / "in.pgm", png_test::pnm("P5", 23, 17, 255, grey));
    std::vector<uint16_t> mono;
    for (uint16_t g : grey) mono.push_back(g > 128 ? 255 : 0);
    WriteFile(dir / "mono.pgm", png_test::pnm("P5", 23, 17, 255, mono));
    auto greyRgb = [](const std::vector<uint16_t>& g) {
        Bytes out;
        // Each grey value repeated as red, green and blue, the form rgbOf returns for a grey
        // Bitmap8.
        for (uint16_t v : g) out.insert(out.end(), 3, static_cast<uint8_t>(v));
        return out;
    };

    // Each argument string ends in ImageMagick's output format prefix, such as PNG24: for 8-bit
    // RGB or PNG8: for a palette, which the command joins to the quoted output path with no space
    // between.
    const struct {
        const char* name;
        const char* arguments;  // between the input and the output
        const char* input;
        uint32_t type;
        Bytes rgb;
        ImageWarning warning;
    } cases[] = {
        {"RGB", "PNG24:", "in.ppm", kTypeBitmap24, bytesOf(rgb), ImageWarning::None},
        {"palette", "PNG8:", "in.ppm", kTypeBitmap8, bytesOf(rgb), ImageWarning::None},
        {"RGB 16", "PNG48:", "in.ppm", kTypeBitmap24, bytesOf(rgb), ImageWarning::Reduced16Bits},
        {"RGB with alpha, opaque", "-alpha set PNG32:", "in.ppm", kTypeBitmap24, bytesOf(rgb), ImageWarning::None},
        {"RGB with alpha 16, opaque", "-alpha set PNG64:", "in.ppm", kTypeBitmap24, bytesOf(rgb),
         ImageWarning::Reduced16Bits},
        {"interlaced RGB", "-interlace PNG PNG24:", "in.ppm", kTypeBitmap24, bytesOf(rgb), ImageWarning::None},
        {"interlaced palette", "-interlace PNG PNG8:", "in.ppm", kTypeBitmap8, bytesOf(rgb), ImageWarning::None},
        {"grey 8", "-define png:color-type=0 -define png:bit-depth=8 PNG:", "in.pgm", kTypeBitmap8, greyRgb(grey),
         ImageWarning::None},
        {"grey 16", "-depth 16 -define png:color-type=0 -define png:bit-depth=16 PNG:", "in.pgm", kTypeBitmap8,
         greyRgb(grey), ImageWarning::Reduced16Bits},
        {"grey 1", "-define png:color-type=0 -define png:bit-depth=1 PNG:", "mono.pgm", kTypeBitmap8, greyRgb(mono),
         ImageWarning::None},
        {"grey with alpha, opaque", "-alpha set -define png:color-type=4 PNG:", "in.pgm", kTypeBitmap8, greyRgb(grey),
         ImageWarning::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir / (std::string(c.name) + ".png");
        ASSERT_EQ(run(std::string("/usr/bin/convert '") + (dir / c.input) + "' " + c.arguments + "'" + out + "'"), "");
        const Bytes file = ReadFile(out);
        // If the file's type is not the expected one, the description shows which layout the tool
        // wrote.
        ASSERT_EQ(typeOf(file), c.type) << describeImage(file.data(), file.size());
        const Loaded got = load(file, c.type);
        ASSERT_TRUE(got.outcome.ok()) << got.outcome.found;
        EXPECT_EQ(got.outcome.warning, c.warning);
        // The payload must keep the 23 x 17 size of the source picture.
        EXPECT_EQ(pcx_test::payloadWord(got.payload, 4), 23u);
        EXPECT_EQ(pcx_test::payloadWord(got.payload, 8), 17u);
        EXPECT_TRUE(rgbOf(got.payload, c.type) == c.rgb);
    }

    // One pixel half transparent: refused, whatever the layout.
    for (const char* format : {"PNG32:", "PNG64:", "PNG8:"}) {
        SCOPED_TRACE(format);
        const std::string out = dir / "t.png";
        // -fx sets alpha 0 at column 3 of row 2 and 1 everywhere else, so exactly one pixel is
        // transparent.
        ASSERT_EQ(run("/usr/bin/convert '" + (dir / "in.ppm") + "' -alpha set -channel A -fx 'i==3&&j==2?0:1' +channel " +
                      format + "'" + out + "'"),
                  "");
        const Bytes file = ReadFile(out);
        const Loaded got = load(file, typeOf(file));
        EXPECT_EQ(got.outcome.error, ImageError::Transparent) << got.outcome.found;
    }
}

TEST(PngToolsTest, NetpbmFilesImportAsTheirPictures) {
    if (const std::string why = png_test::netpbmMissing(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    const std::vector<uint16_t> rgb = twelveColours();
    WriteFile(dir / "in.ppm", png_test::pnm("P6", 23, 17, 255, rgb));
    std::vector<uint16_t> deep;
    // Each 8-bit value v becomes v * 257 plus at most 6 * 9 = 54; since 54 is under half of 257,
    // every sample still rounds back to v, e.g. 10 gives 2597 and (2597 + 128) / 257 = 10.
    for (uint16_t v : rgb) deep.push_back(static_cast<uint16_t>(v * 257 + (v % 7) * 9));
    WriteFile(dir / "deep.ppm", png_test::pnm("P6", 23, 17, 65535, deep));
    Bytes deepRgb;
    // (v + 128) / 257 is the nearest 8-bit value, the rounding the import is expected to apply.
    for (uint16_t v : deep) deepRgb.push_back(static_cast<uint8_t>((v + 128) / 257));
    // Grey of 2, 4 and 16 levels: netpbm writes the fewest bits that hold
    // them.
    std::vector<std::vector<uint16_t>> levels(3);
    const uint32_t maxvals[3] = {1, 3, 15};
    for (int k = 0; k < 3; ++k) {
        // (i * 7 + i / 23) mod (maxval + 1) spreads each picture over its levels, shifting at
        // every row.
        for (size_t i = 0; i < 23 * 17; ++i) levels[k].push_back(static_cast<uint16_t>((i * 7 + i / 23) % (maxvals[k] + 1)));
        WriteFile(dir / ("grey" + std::to_string(k) + ".pgm"), png_test::pnm("P5", 23, 17, maxvals[k], levels[k]));
    }
    auto shown = [&](int k) {
        Bytes out;
        // Expected grey scales each level onto 0 to 255: with maxval 3 the levels show as 0, 85,
        // 170 and 255.
        for (uint16_t v : levels[k]) out.insert(out.end(), 3, static_cast<uint8_t>(v * 255 / maxvals[k]));
        return out;
    };
    std::vector<uint16_t> opaqueMask(23 * 17, 255), holeMask(23 * 17, 255);
    // Index 40 is column 17 of row 1; a 0 there makes that one pixel transparent.
    holeMask[40] = 0;
    WriteFile(dir / "opaque.pgm", png_test::pnm("P5", 23, 17, 255, opaqueMask));
    WriteFile(dir / "hole.pgm", png_test::pnm("P5", 23, 17, 255, holeMask));

    // netpbm picks the layout (a palette for few colours, the fewest grey
    // bits): whichever it is, the picture must come through.
    const struct {
        const char* name;
        std::string command;
        Bytes rgb;
        bool opaque;
    } cases[] = {
        {"colours", "/usr/bin/pnmtopng in.ppm", bytesOf(rgb), true},
        {"colours, interlaced", "/usr/bin/pnmtopng -interlace in.ppm", bytesOf(rgb), true},
        {"16 bits per channel", "/usr/bin/pnmtopng deep.ppm", deepRgb, true},
        {"16 bits, interlaced", "/usr/bin/pnmtopng -interlace deep.ppm", deepRgb, true},
        {"grey of 2 levels", "/usr/bin/pnmtopng grey0.pgm", shown(0), true},
        {"grey of 4 levels", "/usr/bin/pnmtopng grey1.pgm", shown(1), true},
        {"grey of 16 levels, interlaced", "/usr/bin/pnmtopng -interlace grey2.pgm", shown(2), true},
        {"an opaque alpha mask", "/usr/bin/pnmtopng -alpha=opaque.pgm in.ppm", bytesOf(rgb), true},
        {"a mask with a hole", "/usr/bin/pnmtopng -alpha=hole.pgm in.ppm", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Running inside the directory lets the commands use bare file names; every case
        // overwrites out.png.
        ASSERT_EQ(run("cd '" + dir.path() + "' && " + c.command + " > out.png"), "");
        const Bytes file = ReadFile(dir / "out.png");
        const uint32_t type = typeOf(file);
        // netpbm picks the layout, so the type comes from the file and not from the case.
        ASSERT_NE(type, 0u);
        const Loaded got = load(file, type);
        if (!c.opaque) {
            // For the mask with a hole only the refusal is checked, so its expected RGB is left
            // empty.
            EXPECT_EQ(got.outcome.error, ImageError::Transparent) << got.outcome.found;
            continue;
        }
        ASSERT_TRUE(got.outcome.ok()) << got.outcome.found;
        EXPECT_TRUE(rgbOf(got.payload, type) == c.rgb);
    }
}

}  // namespace
}  // namespace image
