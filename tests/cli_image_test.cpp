// PCX images through the built tool: converted on insert and rebuild,
// refused with a message when the converter cannot hold them.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/archive_bytes.h"
#include "tests/support/pcx_test_files.h"
#include "tests/support/png_test_files.h"
#include "tests/support/harness.h"

using namespace testing_support;
using namespace pcx_test;

namespace {

class CliImage : public ::testing::Test {
protected:
    void Copy(const std::string& fixtureName, const std::string& as) {
        WriteFile(dir / as, ReadFile(fixture("pcx/" + fixtureName)));
    }
    RunResult Run(const std::vector<std::string>& args) { return RunTool(dir.path(), args); }
    Bytes Extract(const std::string& name) {
        const RunResult r = Run({"-extract", name});
        EXPECT_EQ(1, r.status) << r.output;
        return ReadFile(dir / name);
    }
    TempDir dir;
};

// The payload's pixels, shown through its palette (Bitmap8) or turned from
// blue-green-red round (Bitmap24), are the picture the writing tool's own
// decoder gives.
TEST_F(CliImage, InsertConvertsAndExtractGivesThePayload) {
    struct Case {
        const char* file;
        const char* as;  // names are cut to 12 characters
        uint32_t type;
    } cases[] = {{"nb_256", "c256.pcx", 16},   {"nb_planar16", "planar.pcx", 16},
                 {"nb_packed16", "packed.pcx", 16}, {"im_256", "im256.pcx", 16},
                 {"nb_24", "rgb24.pcx", 17},   {"im_24", "im24.pcx", 17}};
    ASSERT_EQ(0, Run({"-list"}).status);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string name = c.as;
        Copy(std::string(c.file) + ".pcx", name);
        const RunResult r = Run({"+" + name});
        ASSERT_EQ(0, r.status) << r.output;
        EXPECT_EQ(0u, r.output.rfind("\nInserting " + name + "...\n" + name + " added at file offset: ", 0));
        Ppm ppm;
        ASSERT_TRUE(readPpm(fixture("pcx/" + std::string(c.file) + ".ppm"), &ppm));
        RemoveFile(dir / name);
        const Bytes payload = Extract(name);
        const uint32_t pixels = ppm.width * ppm.height * (c.type == 17 ? 3 : 1);
        ASSERT_EQ(12 + pixels + (c.type == 16 ? 768 : 0), payload.size());
        EXPECT_EQ(pixels, U32At(payload, 0));
        EXPECT_EQ(ppm.width, U32At(payload, 4));
        EXPECT_EQ(ppm.height, U32At(payload, 8));
        Bytes rgb;
        for (uint32_t i = 0; i < ppm.width * ppm.height; ++i) {
            if (c.type == 16) {
                const size_t at = 12 + pixels + 3 * size_t{payload[12 + i]};
                rgb.insert(rgb.end(), {payload[at], payload[at + 1], payload[at + 2]});
            } else {
                rgb.insert(rgb.end(), {payload[12 + 3 * i + 2], payload[12 + 3 * i + 1], payload[12 + 3 * i]});
            }
        }
        EXPECT_EQ(ppm.rgb, rgb);
    }
    const Bytes archive = ReadFile(dir / "ecbitmap.keg");
    ASSERT_EQ(6u, SlotCountOf(archive));
    for (uint32_t i = 0; i < 6; ++i) {
        const RawSlot s = SlotOf(archive, i);
        EXPECT_EQ(s.name.find("24") != std::string::npos ? 17u : 16u, s.type) << s.name;
    }
}

TEST_F(CliImage, DataOptionStoresTheFileUnconverted) {
    Copy("nb_256.pcx", "pic.pcx");
    ASSERT_EQ(0, Run({"+pic.pcx", "-data"}).status);
    EXPECT_EQ(1u, SlotOf(ReadFile(dir / "ecbitmap.keg"), 0).type);
    EXPECT_EQ(ReadFile(fixture("pcx/nb_256.pcx")), Extract("pic.pcx"));
}

// A header that claims 8 or 24 bits in a layout the converter does not
// decode, or a size it cannot hold, is refused: nothing is stored. So is a
// file whose data ends before its last scan line, and one far too short for
// the picture its header claims (refused before the memory is asked for: a
// run that may not have a gigabyte gets the same message).
TEST_F(CliImage, RefusedPicturesAreNotStored) {
    PcxHeaderSpec twoByFour = layoutHeader(2, 4, 4, 2);
    PcxHeaderSpec narrow = layoutHeader(1, 8, 40, 2);
    narrow.bytesPerLine = 8;
    WriteFile(dir / "two.pcx", concat({pcxHeader(twoByFour), Bytes(64, 0x11)}));
    WriteFile(dir / "narrow.pcx", concat({pcxHeader(narrow), Bytes(64, 0x11)}));
    Copy("nb_1bit.pcx", "mono.pcx");
    // 64 x 64: a thousand bytes of data, 4096 pixels.
    WriteFile(dir / "cut.pcx", concat({pcxHeader(layoutHeader(1, 8, 64, 64)), encodeLiteral(Noise(1000, 5))}));
    Bytes fixtureCut = ReadFile(fixture("pcx/nb_24.pcx"));
    fixtureCut.pop_back();
    WriteFile(dir / "cut24.pcx", fixtureCut);
    const Bytes huge = concat({pcxHeader(layoutHeader(1, 8, 32768, 32768)), {0xFF, 0x11}});
    ASSERT_EQ(130u, huge.size());
    WriteFile(dir / "huge.pcx", huge);
    ASSERT_EQ(0, Run({"-list"}).status);
    const Bytes fresh = ReadFile(dir / "ecbitmap.keg");
    struct Case {
        const char* name;
        int status;
        std::string message;
    } cases[] = {
        {"two.pcx", 255, "Unable to convert image two.pcx: its PCX layout is not supported.\n\n"},
        {"narrow.pcx", 255, "Unable to convert image narrow.pcx: its PCX header gives an impossible size.\n\n"},
        // 1 bit per pixel: typed Null, not an image entry.
        {"mono.pcx", 255,
         "Unable to add mono.pcx: it holds 1 plane of 1 bit, 2 colours, which is not converted to a picture entry; "
         "save it as a PCX or PNG image of 256 colours or of 24-bit colour.\n\n"},
        {"cut.pcx", 255, "Unable to convert image cut.pcx: it ends before its last scan line.\n\n"},
        {"cut24.pcx", 255, "Unable to convert image cut24.pcx: it ends before its last scan line.\n\n"},
        {"huge.pcx", 255, "Unable to convert image huge.pcx: it ends before its last scan line.\n\n"},
    };
    for (const Case& c : cases) {
        RunOptions guarded;
        guarded.guarded = true;
        const RunResult r = RunTool(dir.path(), {std::string("+") + c.name}, guarded);
        EXPECT_EQ(c.status, r.status) << c.name;
        EXPECT_EQ("\nInserting " + std::string(c.name) + "...\n" + c.message, r.output);
        EXPECT_EQ(fresh, ReadFile(dir / "ecbitmap.keg"));
    }
}

TEST_F(CliImage, RebuildGoesOnPastARefusedPictureAndFailsAtTheEnd) {
    WriteFile(dir / "b.pcx", concat({pcxHeader(layoutHeader(4, 2, 4, 2)), Bytes(64, 0)}));
    Copy("nb_24.pcx", "c.pcx");
    Copy("nb_256.pcx", "a.pcx");
    WriteText(dir / "keglist.txt", "+c.pcx\n+b.pcx\n+a.pcx\n");
    const RunResult r = Run({"-rebuild"});
    EXPECT_EQ(255, r.status);
    const Bytes archive = ReadFile(dir / "ecbitmap.keg");
    ASSERT_EQ(2u, SlotCountOf(archive));
    const RawSlot a = SlotOf(archive, 0), c = SlotOf(archive, 1);
    EXPECT_EQ("\nCreating KEG file: ecbitmap.keg\n\n\nRebuilding 3 items...\n"
              "\nAdding a.pcx...\na.pcx added at file offset: 320092\n"
              "\nAdding b.pcx...\nUnable to convert image b.pcx: its PCX layout is not supported.\n\n"
              "\nAdding c.pcx...\nc.pcx added at file offset: " +
                  std::to_string(c.offset) + "\n",
              r.output);
    EXPECT_EQ(16u, a.type);
    EXPECT_EQ(17u, c.type);
    EXPECT_EQ(320092u + (a.csize ? a.csize : a.size), c.offset);
}

TEST_F(CliImage, RebuildGoesOnPastACutShortPicture) {
    Copy("nb_256.pcx", "a.pcx");
    Bytes cut = ReadFile(fixture("pcx/nb_24.pcx"));
    cut.resize(cut.size() - 2);
    WriteFile(dir / "b.pcx", cut);
    Copy("nb_24.pcx", "c.pcx");
    WriteText(dir / "keglist.txt", "+c.pcx\n+b.pcx\n+a.pcx\n");
    const RunResult r = Run({"-rebuild"});
    EXPECT_EQ(255, r.status);
    const Bytes archive = ReadFile(dir / "ecbitmap.keg");
    ASSERT_EQ(2u, SlotCountOf(archive));
    const RawSlot a = SlotOf(archive, 0), c = SlotOf(archive, 1);
    EXPECT_EQ("a.pcx", a.name);
    EXPECT_EQ("c.pcx", c.name);
    EXPECT_EQ("\nCreating KEG file: ecbitmap.keg\n\n\nRebuilding 3 items...\n"
              "\nAdding a.pcx...\na.pcx added at file offset: 320092\n"
              "\nAdding b.pcx...\nUnable to convert image b.pcx: it ends before its last scan line.\n\n"
              "\nAdding c.pcx...\nc.pcx added at file offset: " +
                  std::to_string(c.offset) + "\n",
              r.output);
}

// ImageMagick writes a picture it has drawn on as four 8-bit planes, red,
// green, blue and alpha: stored as a Bitmap24 when every pixel is opaque,
// refused with the way to flatten it otherwise; the flattened file goes in.
TEST_F(CliImage, FourPlanePcxFromImageMagick) {
    if (const std::string why = png_test::imageMagickMissing(); !why.empty()) GTEST_SKIP() << why;
    std::vector<uint16_t> rgb;
    for (uint32_t i = 0; i < 5 * 4; ++i) rgb.insert(rgb.end(), {uint16_t(i * 11), uint16_t(200 - i * 7), uint16_t(i * 3 + 1)});
    WriteFile(dir / "in.ppm", png_test::pnm("P6", 5, 4, 255, rgb));
    const std::string convert = "cd '" + dir.path() + "' && /usr/bin/convert ";
    ASSERT_EQ(0, std::system((convert + "in.ppm -fill '#FF0000' -draw 'point 1,2' drawn.pcx").c_str()));
    ASSERT_EQ(0, std::system((convert + "in.ppm -alpha set -channel A -fx 'i==3&&j==1?0.5:1' +channel see.pcx").c_str()));
    for (const char* name : {"drawn.pcx", "see.pcx"}) ASSERT_EQ(4, ReadFile(dir / name)[65]) << name;
    ASSERT_EQ(0, Run({"-list"}).status);

    RunResult r = Run({"+drawn.pcx"});
    ASSERT_EQ(0, r.status) << r.output;
    EXPECT_EQ(0u, r.output.rfind("\nInserting drawn.pcx...\ndrawn.pcx added at file offset: ", 0));
    EXPECT_EQ(17u, SlotOf(ReadFile(dir / "ecbitmap.keg"), 0).type);
    RemoveFile(dir / "drawn.pcx");
    const Bytes payload = Extract("drawn.pcx");
    rgb[3 * (2 * 5 + 1)] = 255, rgb[3 * (2 * 5 + 1) + 1] = 0, rgb[3 * (2 * 5 + 1) + 2] = 0;
    Bytes bgr = {60, 0, 0, 0, 5, 0, 0, 0, 4, 0, 0, 0};
    for (size_t i = 0; i < rgb.size(); i += 3) bgr.insert(bgr.end(), {uint8_t(rgb[i + 2]), uint8_t(rgb[i + 1]), uint8_t(rgb[i])});
    EXPECT_EQ(bgr, payload);

    const Bytes before = ReadFile(dir / "ecbitmap.keg");
    r = Run({"+see.pcx"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("\nInserting see.pcx...\nUnable to convert image see.pcx: it holds 4 planes of 8 bits, and some of its "
              "pixels are not fully opaque; flatten it onto a background first (with ImageMagick: convert see.pcx "
              "-background black -alpha remove -alpha off flat.pcx).\n\n",
              r.output);
    EXPECT_EQ(before, ReadFile(dir / "ecbitmap.keg"));
    ASSERT_EQ(0, std::system((convert + "see.pcx -background black -alpha remove -alpha off flat.pcx").c_str()));
    r = Run({"+flat.pcx"});
    EXPECT_EQ(0, r.status) << r.output;
}

// Verify checks a bitmap's head words with the one size check before it
// multiplies them: 2900561549 x 4239809835 pixels of 3 bytes wrap to 13
// bytes in 64 bits, which a 25-byte entry would otherwise agree with.
TEST_F(CliImage, VerifyRefusesHeadWordsBeyondAnyPicture) {
    Bytes wraps = {13, 0, 0, 0};
    for (const uint32_t side : {2900561549u, 4239809835u}) {
        for (int i = 0; i < 4; ++i) wraps.push_back(static_cast<uint8_t>(side >> (8 * i)));
    }
    wraps.resize(25, 0x42);
    WriteFile(dir / "wraps", wraps);
    ASSERT_EQ(0, Run({"+wraps", "-type:17"}).status);
    const RunResult r = Run({"-verify"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("Entry wraps is not a sound bitmap: its head words do not agree with its 25 bytes.\n\n"
              "Checked 1 entry of ecbitmap.keg: 1 problem, 0 bytes wasted.\n",
              r.output);
}

}  // namespace
