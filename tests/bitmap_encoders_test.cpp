#include "image/bitmap_encoders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "image/pcx_reader.h"
#include "pcx_test_files.h"
#include "platform/fault_injection.h"
#include "test_support.h"

namespace image {
namespace {

using pcx_test::Bytes;
using pcx_test::PcxHeaderSpec;
using pcx_test::concat;
using pcx_test::encodeRuns;
using pcx_test::fixture;
using pcx_test::layoutHeader;
using pcx_test::pcxHeader;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

const std::string kToolDir = fixture("pcx") + "/";
const std::string kPeerDir = fixture("peer-pcx") + "/";

uint32_t word(const Bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// The picture as red, green, blue bytes, through the palette.
Bytes expandRgb(const Bitmap8Image& img) {
    Bytes rgb;
    for (uint8_t i : img.pixels) {
        rgb.insert(rgb.end(), img.palette.triples.begin() + 3 * i, img.palette.triples.begin() + 3 * i + 3);
    }
    return rgb;
}

Bytes rgbOf(const Bitmap24Image& img) {
    Bytes rgb(img.pixels.size());
    for (size_t i = 0; i + 2 < img.pixels.size(); i += 3) {
        rgb[i] = img.pixels[i + 2];
        rgb[i + 1] = img.pixels[i + 1];
        rgb[i + 2] = img.pixels[i];
    }
    return rgb;
}

enum class PaletteRule { Trailer, HeaderThenGrey, DefaultThenGrey, Grey };

// Checks the 768 palette bytes against the rule, with file the PCX bytes.
void expectPalette(const Bitmap8Image& img, PaletteRule rule, const Bytes& file) {
    Bytes want(768);
    for (size_t i = 0; i < 768; ++i) want[i] = static_cast<uint8_t>(i / 3);  // grey ramp
    switch (rule) {
        case PaletteRule::Trailer:
            want.assign(file.end() - 768, file.end());
            break;
        case PaletteRule::HeaderThenGrey:
            std::copy(file.begin() + 16, file.begin() + 64, want.begin());
            break;
        case PaletteRule::DefaultThenGrey:
            for (size_t i = 0; i < 16; ++i) std::copy(kPcxDefaultPalette[i].begin(), kPcxDefaultPalette[i].end(), want.begin() + 3 * i);
            break;
        case PaletteRule::Grey:
            break;
    }
    EXPECT_EQ(Bytes(img.palette.triples.begin(), img.palette.triples.end()), want);
}

// Pictures written by netpbm and ImageMagick (commands in fixtures/pcx/README.md)
// must give what those tools' decoders give: the expected .ppm beside each.
TEST(BitmapEncodersTest, ToolWrittenFilesDecodeAsTheirToolsDecodeThem) {
    const struct {
        const char* name;
        uint32_t type;
        PaletteRule rule;
    } cases[] = {
        {"nb_planar16", 16, PaletteRule::HeaderThenGrey},
        {"nb_packed16", 16, PaletteRule::HeaderThenGrey},
        {"nb_planar16_pos", 16, PaletteRule::HeaderThenGrey},
        {"nb_std16", 16, PaletteRule::HeaderThenGrey},
        {"nb_8bit16", 16, PaletteRule::Trailer},
        {"nb_256", 16, PaletteRule::Trailer},
        {"im_16", 16, PaletteRule::Trailer},
        {"im_256", 16, PaletteRule::Trailer},
        {"nb_24", 17, PaletteRule::Grey},
        {"im_24", 17, PaletteRule::Grey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = std::string(c.name) + ".pcx";
        pcx_test::Ppm want;
        ASSERT_TRUE(pcx_test::readPpm(kToolDir + c.name + ".ppm", &want));
        ASSERT_EQ(pcxEntryType(kToolDir + file), c.type);
        if (c.type == kTypeBitmap8) {
            Bitmap8Image img(file.c_str(), kToolDir.c_str());
            ASSERT_EQ(img.loadResult(), kLoadOk);
            EXPECT_EQ(img.width, want.width);
            EXPECT_EQ(img.height, want.height);
            EXPECT_EQ(expandRgb(img), want.rgb);
            expectPalette(img, c.rule, ReadFile(kToolDir + file));
        } else {
            Bitmap24Image img(file.c_str(), kToolDir.c_str());
            ASSERT_EQ(img.loadResult(), kLoadOk);
            EXPECT_EQ(img.width, want.width);
            EXPECT_EQ(img.height, want.height);
            EXPECT_EQ(rgbOf(img), want.rgb);
        }
    }
    // Depths of 1 and 2 bits are not image entries.
    EXPECT_EQ(pcxEntryType(kToolDir + "nb_1bit.pcx"), 0u);
    EXPECT_EQ(pcxEntryType(kToolDir + "nb_packed2.pcx"), 0u);
}

// The same files with the version or the trailer marker changed select the
// other colour-table rules; the indices stay those of the original.
TEST(BitmapEncodersTest, PaletteRulesOnPatchedToolFiles) {
    TempDir dir;
    const struct {
        const char* name;
        int offset;  // negative: from the end
        uint8_t value;
        PaletteRule rule;
    } cases[] = {
        {"nb_planar16", 1, 3, PaletteRule::DefaultThenGrey},
        {"nb_packed16", 1, 0, PaletteRule::DefaultThenGrey},
        {"nb_packed16", 1, 2, PaletteRule::HeaderThenGrey},
        {"nb_256", 1, 3, PaletteRule::Grey},
        {"nb_256", -769, 0, PaletteRule::HeaderThenGrey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " byte " << c.offset << " = " << int(c.value));
        const std::string file = std::string(c.name) + ".pcx";
        Bytes bytes = ReadFile(kToolDir + file);
        bytes[c.offset >= 0 ? static_cast<size_t>(c.offset) : bytes.size() - static_cast<size_t>(-c.offset)] = c.value;
        WriteFile(dir / file, bytes);
        Bitmap8Image original(file.c_str(), kToolDir.c_str());
        Bitmap8Image patched(file.c_str(), (dir.path() + "/").c_str());
        ASSERT_EQ(patched.loadResult(), kLoadOk);
        EXPECT_EQ(patched.pixels, original.pixels);
        expectPalette(patched, c.rule, bytes);
    }
}

TEST(BitmapEncodersTest, PayloadSizesHeadWordsAndRowOrder) {
    TempDir dir;
    // Top scan line first: 1 2 3 / 4 5 6, no padding in the payload.
    WriteFile(dir / "a8.pcx", concat({pcxHeader(layoutHeader(1, 8, 3, 2)), encodeRuns({1, 2, 3, 4, 5, 6}),
                                      pcx_test::trailer()}));
    WriteFile(dir / "a24.pcx",
              concat({pcxHeader(layoutHeader(3, 8, 3, 2)),
                      encodeRuns({1, 2, 3, 11, 12, 13, 21, 22, 23, 4, 5, 6, 14, 15, 16, 24, 25, 26})}));
    WriteFile(dir / "b8.pcx", concat({pcxHeader(layoutHeader(1, 8, 10, 4)), Bytes(40, 9)}));
    WriteFile(dir / "b24.pcx", concat({pcxHeader(layoutHeader(3, 8, 10, 4)), Bytes(120, 9)}));
    const std::string prefix = dir.path() + "/";

    Bitmap8Image a8("a8.pcx", prefix.c_str());
    Bytes payload;
    ASSERT_EQ(buildBitmap8Payload(a8, &payload), ImageResult::Ok);
    ASSERT_EQ(payload.size(), 786u);
    EXPECT_EQ(word(payload, 0), 6u);
    EXPECT_EQ(word(payload, 4), 3u);
    EXPECT_EQ(word(payload, 8), 2u);
    EXPECT_EQ(Bytes(payload.begin() + 12, payload.begin() + 18), (Bytes{1, 2, 3, 4, 5, 6}));
    const Bytes file = ReadFile(dir / "a8.pcx");
    EXPECT_EQ(Bytes(payload.begin() + 18, payload.end()), Bytes(file.end() - 768, file.end()));
    EXPECT_EQ(a8.byteCountCopy, 6u);

    Bitmap24Image a24("a24.pcx", prefix.c_str());
    ASSERT_EQ(buildBitmap24Payload(a24, &payload), ImageResult::Ok);
    ASSERT_EQ(payload.size(), 30u);
    EXPECT_EQ(word(payload, 0), 18u);
    EXPECT_EQ(word(payload, 4), 3u);
    EXPECT_EQ(word(payload, 8), 2u);
    EXPECT_EQ(Bytes(payload.begin() + 12, payload.end()),
              (Bytes{21, 11, 1, 22, 12, 2, 23, 13, 3, 24, 14, 4, 25, 15, 5, 26, 16, 6}));
    EXPECT_EQ(a24.byteCountCopy, 18u);

    Bitmap8Image b8("b8.pcx", prefix.c_str());
    ASSERT_EQ(buildBitmap8Payload(b8, &payload), ImageResult::Ok);
    EXPECT_EQ(payload.size(), 820u);
    Bitmap24Image b24("b24.pcx", prefix.c_str());
    ASSERT_EQ(buildBitmap24Payload(b24, &payload), ImageResult::Ok);
    EXPECT_EQ(payload.size(), 132u);

    // An object that did not load gives no payload.
    Bitmap8Image none("absent.pcx", prefix.c_str());
    EXPECT_EQ(buildBitmap8Payload(none, &payload), ImageResult::BadRange);
    EXPECT_TRUE(payload.empty());
}

TEST(BitmapEncodersTest, ObjectNamesAndTypeCodes) {
    TempDir dir;
    const std::string prefix = dir.path() + "/";
    Bitmap8Image longName("abcdefghijklmnop.pcx", prefix.c_str());
    EXPECT_STREQ(longName.name.data(), "abcdefghijkl");
    EXPECT_EQ(longName.typeCode, 16u);
    EXPECT_EQ(longName.state, 0);
    Bitmap24Image shortName("a.pcx", prefix.c_str());
    EXPECT_EQ(std::string(shortName.name.data(), 13), std::string("a.pcx\0\0\0\0\0\0\0\0", 13));
    EXPECT_EQ(shortName.typeCode, 17u);
    const ResourceObject unnamed(nullptr, 16);
    EXPECT_STREQ(unnamed.name.data(), "");
    EXPECT_EQ(unnamed.typeCode, 0u);
    EXPECT_EQ(unnamed.state, -1);
    const PaletteObject palette;
    EXPECT_EQ(palette.typeCode, 0u);
    EXPECT_EQ(palette.state, -1);
}

// A file is stored only when it decodes: each refusal is its own result,
// with no pixels and, except after a failed allocation, zero fields.
TEST(BitmapEncodersTest, RefusalsAndTheirLoadResults) {
    TempDir dir;
    auto layout = [](uint8_t planes, uint8_t bits) { return pcxHeader(layoutHeader(planes, bits, 4, 2)); };
    auto sized = [](uint8_t planes, uint16_t xmin, uint16_t xmax, uint16_t ymin, uint16_t ymax, uint16_t bpl) {
        PcxHeaderSpec h = layoutHeader(planes, 8, 1, 1);
        h.xmin = xmin;
        h.xmax = xmax;
        h.ymin = ymin;
        h.ymax = ymax;
        h.bytesPerLine = bpl;
        return pcxHeader(h);
    };
    Bytes notPcx = layout(1, 8);
    notPcx[2] = 0;
    const struct {
        const char* name;
        Bytes file;
        uint32_t type;  // pcxEntryType
        int result8, result24;
    } cases[] = {
        {"not a PCX file", notPcx, 0, kLoadNoHeader, kLoadNoHeader},
        {"shorter than a header", Bytes(50, 10), 0, kLoadNoHeader, kLoadNoHeader},
        // 8 or 24 bits per pixel in layouts that are not decoded.
        {"2 planes of 4 bits", layout(2, 4), 16, kLoadRefusedLayout, kLoadRefusedLayout},
        {"4 planes of 2 bits", layout(4, 2), 16, kLoadRefusedLayout, kLoadRefusedLayout},
        {"8 planes of 1 bit", layout(8, 1), 16, kLoadRefusedLayout, kLoadRefusedLayout},
        {"3 planes of 4 bits", layout(3, 4), 16, kLoadRefusedLayout, kLoadRefusedLayout},
        {"1 plane of 24 bits", layout(1, 24), 17, kLoadRefusedLayout, kLoadRefusedLayout},
        {"1 plane of 1 bit", layout(1, 1), 0, kLoadRefusedLayout, kLoadRefusedLayout},
        // Decoded layouts, but only into the encoder of their depth.
        {"256 colours", layout(1, 8), 16, kLoadOk, kLoadRefusedLayout},
        {"24 bits", layout(3, 8), 17, kLoadRefusedLayout, kLoadOk},
        // Sizes refused before anything is allocated.
        {"xmax below xmin", sized(1, 5, 4, 0, 0, 8), 16, kLoadBadSize, kLoadRefusedLayout},
        {"ymax below ymin", sized(3, 0, 3, 9, 2, 8), 17, kLoadRefusedLayout, kLoadBadSize},
        {"width 32769", sized(1, 0, 32768, 0, 0, 32770), 16, kLoadBadSize, kLoadRefusedLayout},
        {"height 32769", sized(3, 0, 0, 0, 32768, 2), 17, kLoadRefusedLayout, kLoadBadSize},
        {"bytes per line too few", sized(1, 0, 87, 0, 51, 12), 16, kLoadBadSize, kLoadRefusedLayout},
        {"payload of 3 x 2^30 bytes", sized(3, 0, 32767, 0, 32767, 32768), 17, kLoadRefusedLayout, kLoadBadSize},
        {"payload just over 2^31 bytes", sized(3, 0, 32767, 0, 21845, 32768), 17, kLoadRefusedLayout,
         kLoadBadSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir / "r.pcx", c.file);
        const std::string prefix = dir.path() + "/";
        EXPECT_EQ(pcxEntryType(dir / "r.pcx"), c.type);
        platform::ResetFaults();
        Bitmap8Image b8("r.pcx", prefix.c_str());
        Bitmap24Image b24("r.pcx", prefix.c_str());
        EXPECT_EQ(b8.loadResult(), c.result8);
        EXPECT_EQ(b24.loadResult(), c.result24);
        if (c.result8 != kLoadOk && c.result24 != kLoadOk) {
            EXPECT_EQ(platform::FaultOpsSeen(platform::FaultOp::Alloc), 0u);
        }
        if (c.result8 != kLoadOk) {
            EXPECT_EQ(b8.byteCount, 0u);
            EXPECT_EQ(b8.width, 0u);
            EXPECT_EQ(b8.height, 0u);
            EXPECT_TRUE(b8.pixels.empty());
        }
        if (c.result24 != kLoadOk) {
            EXPECT_EQ(b24.byteCount, 0u);
            EXPECT_EQ(b24.width, 0u);
            EXPECT_EQ(b24.height, 0u);
            EXPECT_TRUE(b24.pixels.empty());
        }
    }
    EXPECT_EQ(pcxEntryType(dir / "absent.pcx"), 0u);
    EXPECT_EQ(Bitmap8Image("absent.pcx", (dir.path() + "/").c_str()).loadResult(), kLoadNoHeader);
}

// A failed allocation or read anywhere in the load is reported, never
// stored as a picture of zeros.
TEST(BitmapEncodersTest, FailedAllocationsAndReadsAreReported) {
    const std::string prefix = kToolDir;
    for (const char* name : {"nb_256.pcx", "nb_24.pcx"}) {
        SCOPED_TRACE(name);
        const bool deep = std::string(name) == "nb_24.pcx";
        auto load = [&](int* result, uint32_t* byteCount, size_t* pixels) {
            if (deep) {
                Bitmap24Image img(name, prefix.c_str());
                *result = img.loadResult(), *byteCount = img.byteCount, *pixels = img.pixels.size();
            } else {
                Bitmap8Image img(name, prefix.c_str());
                *result = img.loadResult(), *byteCount = img.byteCount, *pixels = img.pixels.size();
            }
        };
        int result = -1;
        uint32_t byteCount = 0;
        size_t pixels = 0;
        platform::ResetFaults();
        load(&result, &byteCount, &pixels);
        ASSERT_EQ(result, kLoadOk);
        const uint32_t fullCount = byteCount;
        const uint64_t allocs = platform::FaultOpsSeen(platform::FaultOp::Alloc);
        const uint64_t reads = platform::FaultOpsSeen(platform::FaultOp::Read);
        EXPECT_GE(allocs, 3u);  // pixels, image, work buffer (and scratch row, palette)
        for (uint64_t n = 1; n <= allocs; ++n) {
            platform::ResetFaults();
            platform::ArmFault(platform::FaultOp::Alloc, n, ENOMEM);
            load(&result, &byteCount, &pixels);
            EXPECT_EQ(result, kLoadNoMemory) << "allocation " << n;
            EXPECT_EQ(byteCount, fullCount);
            EXPECT_EQ(pixels, 0u);
        }
        for (uint64_t n = 1; n <= reads; ++n) {
            platform::ResetFaults();
            platform::ArmFault(platform::FaultOp::Read, n, EIO);
            load(&result, &byteCount, &pixels);
            EXPECT_EQ(result, kLoadNoHeader) << "read " << n;
            EXPECT_EQ(pixels, 0u);
        }
    }
    platform::ResetFaults();
}

// Rows the data does not reach are zero, not whatever the heap held.
TEST(BitmapEncodersTest, ShortDataGivesZeroRows) {
    TempDir dir;
    const std::string prefix = dir.path() + "/";
    WriteFile(dir / "s8.pcx", concat({pcxHeader(layoutHeader(1, 8, 64, 64)), Bytes(64 + 10, 7)}));
    WriteFile(dir / "s24.pcx", concat({pcxHeader(layoutHeader(3, 8, 64, 64)), Bytes(3 * 64, 7)}));
    for (int round = 0; round < 2; ++round) {
        {
            // Leave dirty memory of the sizes the load allocates.
            std::vector<Bytes> dirt;
            for (size_t n : {size_t{64 * 64}, size_t{40 + 1024 + 64 * 64}, size_t{64 * 64 * 3}, size_t{40 + 64 * 64 * 3}}) {
                dirt.emplace_back(n, 0xAB);
            }
        }
        Bitmap8Image s8("s8.pcx", prefix.c_str());
        ASSERT_EQ(s8.loadResult(), kLoadOk);
        Bytes want8(64 * 64, 0);
        std::fill(want8.begin(), want8.begin() + 74, 7);
        EXPECT_EQ(s8.pixels, want8);

        Bitmap24Image s24("s24.pcx", prefix.c_str());
        ASSERT_EQ(s24.loadResult(), kLoadOk);
        Bytes want24(64 * 64 * 3, 0);
        std::fill(want24.begin(), want24.begin() + 3 * 64, 7);
        EXPECT_EQ(s24.pixels, want24);
    }
}

uint64_t fnv1a(const Bytes& bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
    return h;
}

// Files from another imaging project's test suite, several made to break
// decoders (fixtures/peer-pcx/README.md). Each is stored correctly or not at
// all.
TEST(BitmapEncodersTest, PeerFilesAreStoredCorrectlyOrRefused) {
    const struct {
        const char* file;
        uint32_t type;  // what type detection gives; 0 is passed over
        int result8, result24;
        const char* why;
    } cases[] = {
        {"01r_00.pcx", 16, kLoadBadSize, kLoadRefusedLayout,
         "88 pixels wide in 12 bytes per line: refused rather than decoded past the line"},
        {"odd_stride.pcx", 16, kLoadOk, kLoadRefusedLayout, "371 x 150 in 371 bytes per line, 256-colour trailer"},
        {"p_4_planes.pcx", 16, kLoadOk, kLoadRefusedLayout, "1 x 1, four 1-bit planes, header palette"},
        {"pil184.pcx", 0, kLoadRefusedLayout, kLoadRefusedLayout, "one 1-bit plane: no image entry"},
        {"pcx_overrun.bin", 0, kLoadRefusedLayout, kLoadRefusedLayout, "one 1-bit plane: no image entry"},
        {"pcx_overrun2.bin", 0, kLoadRefusedLayout, kLoadRefusedLayout, "two 1-bit planes: no image entry"},
        {"ossfuzz-4836216264589312.pcx", 0, kLoadNoHeader, kLoadNoHeader, "encoding byte 32: not a PCX file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << ": " << c.why);
        EXPECT_EQ(pcxEntryType(kPeerDir + c.file), c.type);
        Bitmap8Image b8(c.file, kPeerDir.c_str());
        Bitmap24Image b24(c.file, kPeerDir.c_str());
        EXPECT_EQ(b8.loadResult(), c.result8);
        EXPECT_EQ(b24.loadResult(), c.result24);
    }

    // odd_stride.pcx: the pixels netpbm's pcxtoppm and ImageMagick both
    // decode (their RGB bytes hash to this value), palette from the trailer.
    Bitmap8Image odd("odd_stride.pcx", kPeerDir.c_str());
    EXPECT_EQ(odd.width, 371u);
    EXPECT_EQ(odd.height, 150u);
    EXPECT_EQ(fnv1a(expandRgb(odd)), 0x63b17ce546e8786dull);
    expectPalette(odd, PaletteRule::Trailer, ReadFile(kPeerDir + "odd_stride.pcx"));

    // p_4_planes.pcx: one pixel of value 3, red in the header palette, as
    // both tools show it.
    Bitmap8Image one("p_4_planes.pcx", kPeerDir.c_str());
    EXPECT_EQ(one.pixels, Bytes{3});
    expectPalette(one, PaletteRule::HeaderThenGrey, ReadFile(kPeerDir + "p_4_planes.pcx"));
    EXPECT_EQ(Bytes(one.palette.triples.begin() + 9, one.palette.triples.begin() + 12), (Bytes{255, 0, 0}));
}

}  // namespace
}  // namespace image
