// PCX files written by other programs, imported as Bitmap8 and Bitmap24
// payloads: the pictures their writers' own decoders give, the colour-table
// rules, the refusals, and every payload byte as the tool has always made it.
#include <gtest/gtest.h>

#include <new>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "image/bitmap_payload.h"
#include "image/pcx_reader.h"
#include "pcx_test_files.h"
#include "tests/support/fault_env.h"
#include "test_support.h"

namespace image {
namespace {

using pcx_test::Bytes;
using pcx_test::PcxHeaderSpec;
using pcx_test::concat;
using pcx_test::encodeRuns;
using pcx_test::fixture;
using pcx_test::layoutHeader;
using pcx_test::load;
using pcx_test::Loaded;
using pcx_test::payloadPalette;
using pcx_test::payloadWord;
using pcx_test::pcxHeader;
using testing_support::ReadFile;

const std::string kToolDir = fixture("pcx") + "/";
const std::string kPeerDir = fixture("peer-pcx") + "/";

uint32_t typeOf(const Bytes& file) { return pcxEntryType(file.data(), file.size()); }

// The pixels of a payload as red, green, blue bytes: Bitmap8 through its
// palette, Bitmap24 turned from blue-green-red round.
Bytes rgbOf(const Bytes& payload, uint32_t type) {
    const uint32_t pixels = payloadWord(payload, 4) * payloadWord(payload, 8);
    Bytes rgb;
    for (uint32_t i = 0; i < pixels; ++i) {
        if (type == kTypeBitmap8) {
            const size_t at = 12 + pixels + 3 * size_t{payload[12 + i]};
            rgb.insert(rgb.end(), {payload[at], payload[at + 1], payload[at + 2]});
        } else {
            rgb.insert(rgb.end(), {payload[12 + 3 * i + 2], payload[12 + 3 * i + 1], payload[12 + 3 * i]});
        }
    }
    return rgb;
}

enum class PaletteRule { Trailer, HeaderThenGrey, DefaultThenGrey, Grey };

// Checks the 768 palette bytes against the rule, with file the PCX bytes.
void expectPalette(const Bytes& payload, PaletteRule rule, const Bytes& file) {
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
            for (size_t i = 0; i < 16; ++i) {
                std::copy(kPcxDefaultPalette[i].begin(), kPcxDefaultPalette[i].end(), want.begin() + 3 * i);
            }
            break;
        case PaletteRule::Grey:
            break;
    }
    EXPECT_EQ(payloadPalette(payload), want);
}

// Pictures written by netpbm and ImageMagick (commands in fixtures/pcx/README.md)
// must give what those tools' decoders give: the expected .ppm beside each.
TEST(PcxFixturesTest, ToolWrittenFilesDecodeAsTheirToolsDecodeThem) {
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
        const Bytes file = ReadFile(kToolDir + c.name + ".pcx");
        pcx_test::Ppm want;
        ASSERT_TRUE(pcx_test::readPpm(kToolDir + c.name + ".ppm", &want));
        ASSERT_EQ(typeOf(file), c.type);
        const Loaded l = load(file, c.type);
        ASSERT_EQ(l.result, ImageError::None);
        EXPECT_EQ(payloadWord(l.payload, 4), want.width);
        EXPECT_EQ(payloadWord(l.payload, 8), want.height);
        EXPECT_EQ(rgbOf(l.payload, c.type), want.rgb);
        if (c.type == kTypeBitmap8) expectPalette(l.payload, c.rule, file);
    }
    // Depths of 1 and 2 bits are not image entries.
    EXPECT_EQ(typeOf(ReadFile(kToolDir + "nb_1bit.pcx")), 0u);
    EXPECT_EQ(typeOf(ReadFile(kToolDir + "nb_packed2.pcx")), 0u);
}

// The same files with the version or the trailer marker changed select the
// other colour-table rules; the indices stay those of the original.
TEST(PcxFixturesTest, PaletteRulesOnPatchedToolFiles) {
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
        const Bytes original = ReadFile(kToolDir + c.name + ".pcx");
        Bytes patched = original;
        patched[c.offset >= 0 ? static_cast<size_t>(c.offset) : patched.size() - static_cast<size_t>(-c.offset)] =
            c.value;
        const Loaded before = load(original, kTypeBitmap8);
        const Loaded after = load(patched, kTypeBitmap8);
        ASSERT_EQ(after.result, ImageError::None);
        EXPECT_EQ(pcx_test::payloadRows(after.payload, 1), pcx_test::payloadRows(before.payload, 1));
        expectPalette(after.payload, c.rule, patched);
    }
}

TEST(PcxFixturesTest, PayloadSizesHeadWordsAndRowOrder) {
    // Top scan line first: 1 2 3 / 4 5 6, no padding in the payload.
    const Bytes a8 = concat({pcxHeader(layoutHeader(1, 8, 3, 2)), encodeRuns({1, 2, 3, 4, 5, 6}), pcx_test::trailer()});
    Loaded l = load(a8, kTypeBitmap8);
    ASSERT_EQ(l.result, ImageError::None);
    ASSERT_EQ(l.payload.size(), 786u);
    EXPECT_EQ(payloadWord(l.payload, 0), 6u);
    EXPECT_EQ(payloadWord(l.payload, 4), 3u);
    EXPECT_EQ(payloadWord(l.payload, 8), 2u);
    EXPECT_EQ(Bytes(l.payload.begin() + 12, l.payload.begin() + 18), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(Bytes(l.payload.begin() + 18, l.payload.end()), Bytes(a8.end() - 768, a8.end()));

    l = load(concat({pcxHeader(layoutHeader(3, 8, 3, 2)),
                     encodeRuns({1, 2, 3, 11, 12, 13, 21, 22, 23, 4, 5, 6, 14, 15, 16, 24, 25, 26})}),
             kTypeBitmap24);
    ASSERT_EQ(l.result, ImageError::None);
    ASSERT_EQ(l.payload.size(), 30u);
    EXPECT_EQ(payloadWord(l.payload, 0), 18u);
    EXPECT_EQ(payloadWord(l.payload, 4), 3u);
    EXPECT_EQ(payloadWord(l.payload, 8), 2u);
    EXPECT_EQ(Bytes(l.payload.begin() + 12, l.payload.end()),
              (Bytes{21, 11, 1, 22, 12, 2, 23, 13, 3, 24, 14, 4, 25, 15, 5, 26, 16, 6}));

    EXPECT_EQ(load(concat({pcxHeader(layoutHeader(1, 8, 10, 4)), Bytes(40, 9)}), kTypeBitmap8).payload.size(), 820u);
    EXPECT_EQ(load(concat({pcxHeader(layoutHeader(3, 8, 10, 4)), Bytes(120, 9)}), kTypeBitmap24).payload.size(), 132u);
}

// A file is stored only when it decodes: each refusal is its own result,
// with no payload and, for refusals by the header, no allocation.
TEST(PcxFixturesTest, RefusalsAndTheirLoadResults) {
    auto layout = [](uint8_t planes, uint8_t bits) {
        return concat({pcxHeader(layoutHeader(planes, bits, 4, 2)), Bytes(64, 1)});
    };
    auto sized = [](uint8_t planes, uint16_t xmin, uint16_t xmax, uint16_t ymin, uint16_t ymax, uint16_t bpl) {
        PcxHeaderSpec h = layoutHeader(planes, 8, 1, 1);
        h.xmin = xmin;
        h.xmax = xmax;
        h.ymin = ymin;
        h.ymax = ymax;
        h.bytesPerLine = bpl;
        return concat({pcxHeader(h), Bytes(64, 1)});
    };
    Bytes notPcx = layout(1, 8);
    notPcx[2] = 0;
    const struct {
        const char* name;
        Bytes file;
        uint32_t type;  // pcxEntryType
        ImageError result8, result24;
    } cases[] = {
        {"not a PCX file", notPcx, 0, ImageError::NotThisFormat, ImageError::NotThisFormat},
        {"shorter than a header", Bytes(50, 10), 0, ImageError::NotThisFormat, ImageError::NotThisFormat},
        {"empty", Bytes(), 0, ImageError::NotThisFormat, ImageError::NotThisFormat},
        // 8 or 24 bits per pixel in layouts that are not decoded.
        {"2 planes of 4 bits", layout(2, 4), 16, ImageError::Layout, ImageError::Layout},
        {"4 planes of 2 bits", layout(4, 2), 16, ImageError::Layout, ImageError::Layout},
        {"8 planes of 1 bit", layout(8, 1), 16, ImageError::Layout, ImageError::Layout},
        {"3 planes of 4 bits", layout(3, 4), 16, ImageError::Layout, ImageError::Layout},
        {"1 plane of 24 bits", layout(1, 24), 17, ImageError::Layout, ImageError::Layout},
        {"1 plane of 1 bit", layout(1, 1), 0, ImageError::Layout, ImageError::Layout},
        // Decoded layouts, but only into the entry type of their depth.
        {"256 colours", layout(1, 8), 16, ImageError::None, ImageError::Layout},
        {"24 bits", layout(3, 8), 17, ImageError::Layout, ImageError::None},
        // Sizes refused before anything is allocated.
        {"xmax below xmin", sized(1, 5, 4, 0, 0, 8), 16, ImageError::BadSize, ImageError::Layout},
        {"ymax below ymin", sized(3, 0, 3, 9, 2, 8), 17, ImageError::Layout, ImageError::BadSize},
        {"width 32769", sized(1, 0, 32768, 0, 0, 32770), 16, ImageError::BadSize, ImageError::Layout},
        {"height 32769", sized(3, 0, 0, 0, 32768, 2), 17, ImageError::Layout, ImageError::BadSize},
        {"bytes per line too few", sized(1, 0, 87, 0, 51, 12), 16, ImageError::BadSize, ImageError::Layout},
        {"payload of 3 x 2^30 bytes", sized(3, 0, 32767, 0, 32767, 32768), 17, ImageError::Layout, ImageError::BadSize},
        {"payload just over 2^31 bytes", sized(3, 0, 32767, 0, 21845, 32768), 17, ImageError::Layout,
         ImageError::BadSize},
        // Sizes the header may give, but far more than the file holds.
        {"a gigabyte from 64 bytes", sized(1, 0, 32767, 0, 32767, 32768), 16, ImageError::CutShort, ImageError::Layout},
        {"24 bits, 64 bytes short", sized(3, 0, 63, 0, 63, 64), 17, ImageError::Layout, ImageError::CutShort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(typeOf(c.file), c.type);
        for (const uint32_t type : {kTypeBitmap8, kTypeBitmap24}) {
            testing_support::ResetFaults();
            const Loaded l = load(c.file, type);
            EXPECT_EQ(l.result, type == kTypeBitmap8 ? c.result8 : c.result24) << "type " << type;
            if (l.result != ImageError::None) {
                EXPECT_TRUE(l.payload.empty());
                EXPECT_EQ(testing_support::FaultOpsSeen(testing_support::FaultOp::Alloc), 0u);
            }
        }
    }
}

// A failed allocation is reported, never stored as a picture.
TEST(PcxFixturesTest, FailedAllocationsAreReported) {
    for (const char* name : {"nb_256.pcx", "nb_24.pcx"}) {
        SCOPED_TRACE(name);
        const Bytes file = ReadFile(kToolDir + name);
        const uint32_t type = typeOf(file);
        testing_support::ResetFaults();
        testing_support::SetFaultableAllocation(1);
        ASSERT_EQ(load(file, type).result, ImageError::None);
        const uint64_t allocs = testing_support::FaultOpsSeen(testing_support::FaultOp::Alloc);
        EXPECT_GE(allocs, 1u);
        for (uint64_t n = 1; n <= allocs; ++n) {
            testing_support::ResetFaults();
            testing_support::SetFaultableAllocation(1);
            testing_support::ArmFault(testing_support::FaultOp::Alloc, n, ENOMEM);
            try {
                const Loaded l = load(file, type);
                EXPECT_EQ(l.result, ImageError::NoMemory) << "allocation " << n;
                EXPECT_TRUE(l.payload.empty());
            } catch (const std::bad_alloc&) {
                // One of the test's own copies.
            }
        }
    }
    testing_support::ResetFaults();
}

// Files whose data ends early used to be stored with rows of zeros; they
// are refused now, however much of the picture arrived.
TEST(PcxFixturesTest, ShortDataIsRefused) {
    const Bytes s8 = concat({pcxHeader(layoutHeader(1, 8, 64, 64)), Bytes(64 + 10, 7)});
    const Bytes s24 = concat({pcxHeader(layoutHeader(3, 8, 64, 64)), Bytes(3 * 64, 7)});
    const Bytes fixtureCut = [] {
        Bytes b = ReadFile(kToolDir + "nb_24.pcx");
        b.resize(b.size() - 3);
        return b;
    }();
    for (const auto& [file, type] : {std::pair{s8, kTypeBitmap8}, std::pair{s24, kTypeBitmap24},
                                     std::pair{fixtureCut, kTypeBitmap24}}) {
        const Loaded l = load(file, type);
        EXPECT_EQ(l.result, ImageError::CutShort);
        EXPECT_TRUE(l.payload.empty());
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
TEST(PcxFixturesTest, PeerFilesAreStoredCorrectlyOrRefused) {
    const struct {
        const char* file;
        uint32_t type;  // what type detection gives; 0 is passed over
        ImageError result8, result24;
        const char* why;
    } cases[] = {
        {"01r_00.pcx", 16, ImageError::BadSize, ImageError::Layout,
         "88 pixels wide in 12 bytes per line: refused rather than decoded past the line"},
        {"odd_stride.pcx", 16, ImageError::None, ImageError::Layout, "371 x 150 in 371 bytes per line, 256-colour trailer"},
        {"p_4_planes.pcx", 16, ImageError::None, ImageError::Layout, "1 x 1, four 1-bit planes, header palette"},
        {"pil184.pcx", 0, ImageError::Layout, ImageError::Layout, "one 1-bit plane: no image entry"},
        {"pcx_overrun.bin", 0, ImageError::Layout, ImageError::Layout, "one 1-bit plane: no image entry"},
        {"pcx_overrun2.bin", 0, ImageError::Layout, ImageError::Layout, "two 1-bit planes: no image entry"},
        {"ossfuzz-4836216264589312.pcx", 0, ImageError::NotThisFormat, ImageError::NotThisFormat, "encoding byte 32: not a PCX file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << ": " << c.why);
        const Bytes file = ReadFile(kPeerDir + c.file);
        EXPECT_EQ(typeOf(file), c.type);
        EXPECT_EQ(load(file, kTypeBitmap8).result, c.result8);
        EXPECT_EQ(load(file, kTypeBitmap24).result, c.result24);
    }

    // odd_stride.pcx: the pixels netpbm's pcxtoppm and ImageMagick both
    // decode (their RGB bytes hash to this value), palette from the trailer.
    const Bytes odd = ReadFile(kPeerDir + "odd_stride.pcx");
    const Loaded l = load(odd, kTypeBitmap8);
    EXPECT_EQ(payloadWord(l.payload, 4), 371u);
    EXPECT_EQ(payloadWord(l.payload, 8), 150u);
    EXPECT_EQ(fnv1a(rgbOf(l.payload, kTypeBitmap8)), 0x63b17ce546e8786dull);
    expectPalette(l.payload, PaletteRule::Trailer, odd);

    // p_4_planes.pcx: one pixel of value 3, red in the header palette, as
    // both tools show it.
    const Bytes fourPlanes = ReadFile(kPeerDir + "p_4_planes.pcx");
    const Loaded one = load(fourPlanes, kTypeBitmap8);
    EXPECT_EQ(Bytes(one.payload.begin() + 12, one.payload.begin() + 13), Bytes{3});
    expectPalette(one.payload, PaletteRule::HeaderThenGrey, fourPlanes);
    EXPECT_EQ(Bytes(one.payload.end() - 768 + 9, one.payload.end() - 768 + 12), (Bytes{255, 0, 0}));
}

// Every fixture's payload, byte for byte, as the tool made it before it
// decoded from memory (FNV-1a of the whole payload; 0 for no payload).
TEST(PcxFixturesTest, PayloadsAreThoseTheToolAlwaysMade) {
    const struct {
        const char* file;
        uint32_t type;
        size_t size;
        uint64_t hash;
    } cases[] = {
        {"pcx/im_16.pcx", 16, 808, 0xc5c809c38e8f9742ull},
        {"pcx/im_24.pcx", 17, 57, 0x0c423d291eb35691ull},
        {"pcx/im_256.pcx", 16, 807, 0x63973e6b4f62dca1ull},
        {"pcx/nb_24.pcx", 17, 57, 0x0c423d291eb35691ull},
        {"pcx/nb_256.pcx", 16, 807, 0x01d8422521dcebd6ull},
        {"pcx/nb_8bit16.pcx", 16, 808, 0xceb313dad3a89a89ull},
        {"pcx/nb_packed16.pcx", 16, 808, 0x6ed38a67607e3a39ull},
        {"pcx/nb_planar16.pcx", 16, 808, 0x6ed38a67607e3a39ull},
        {"pcx/nb_planar16_pos.pcx", 16, 808, 0x6ed38a67607e3a39ull},
        {"pcx/nb_std16.pcx", 16, 795, 0xd7dc4f490ca78110ull},
        {"peer-pcx/odd_stride.pcx", 16, 56430, 0x212599fb465a091cull},
        {"peer-pcx/p_4_planes.pcx", 16, 781, 0xc4d0d901d84bbf90ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes file = ReadFile(fixture(c.file));
        ASSERT_EQ(typeOf(file), c.type);
        const Loaded l = load(file, c.type);
        ASSERT_EQ(l.result, ImageError::None);
        EXPECT_EQ(l.payload.size(), c.size);
        EXPECT_EQ(fnv1a(l.payload), c.hash);
    }
}

}  // namespace
}  // namespace image
