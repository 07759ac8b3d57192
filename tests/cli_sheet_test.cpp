// The sheet command through the built tool: the PNG it writes read back,
// each cell's picture (shrunk, enlarged, a palette as a swatch) and a
// label's glyphs at their places; its refusals.
#include <gtest/gtest.h>

#include <string>

#include "image/bitmap_payload.h"
#include "tests/support/harness.h"
#include "tests/support/png_test_files.h"

using namespace testing_support;

namespace {

png_test::PngSpec flat(uint8_t colourType, uint32_t width, uint32_t height, std::array<uint8_t, 3> colour) {
    png_test::PngSpec s;
    s.width = width;
    s.height = height;
    s.colourType = colourType;
    if (colourType == 3) s.palette.push_back(colour);
    for (uint32_t i = 0; i < width * height; ++i) {
        if (colourType == 3) {
            s.samples.push_back(0);
        } else {
            s.samples.insert(s.samples.end(), {colour[0], colour[1], colour[2]});
        }
    }
    return s;
}

struct Sheet {
    uint32_t width = 0, height = 0;
    Bytes pixels;  // b, g, r
    std::array<uint8_t, 3> at(uint32_t x, uint32_t y) const {
        const size_t i = 12 + (size_t{y} * width + x) * 3;
        return {pixels[i + 2], pixels[i + 1], pixels[i]};
    }
    bool dark(uint32_t x, uint32_t y) const { return at(x, y)[0] < 128; }
};

Sheet readSheet(const Bytes& file) {
    const png_test::Loaded loaded = png_test::load(file, image::kTypeBitmap24);
    EXPECT_EQ(image::ImageError::None, loaded.outcome.error);
    Sheet sheet;
    if (loaded.payload.size() < 12) return sheet;
    sheet.width = loaded.payload[4] | loaded.payload[5] << 8;
    sheet.height = loaded.payload[8] | loaded.payload[9] << 8;
    sheet.pixels = loaded.payload;
    return sheet;
}

class CliSheet : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFile(dir / "big.png", png_test::encodePng(flat(2, 300, 150, {0, 200, 0})));
        WriteFile(dir / "bluesprt.png", png_test::encodePng(flat(3, 4, 2, {0, 0, 255})));
        Bytes palette;
        for (uint32_t i = 0; i < 256; ++i) {
            palette.insert(palette.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 7});
        }
        WriteFile(dir / "game.pal", palette);
        WriteText(dir / "notes.txt", "not a picture\n");
        ASSERT_EQ(0, Run({"add", "big.png", "bluesprt.png", "notes.txt"}).status);
        ASSERT_EQ(0, Run({"add", "--type", "96", "game.pal"}).status);
    }
    RunResult Run(const std::vector<std::string>& args) { return RunTool(dir.path(), args); }
    TempDir dir;
};

TEST_F(CliSheet, DrawsEachPictureInItsCellWithItsLabel) {
    const RunResult r = Run({"sheet", "-o", "sheet.png"});
    ASSERT_EQ(0, r.status) << r.errors;
    EXPECT_EQ("", r.output);
    const Sheet sheet = readSheet(ReadFile(dir / "sheet.png"));
    // Cells 128 + 2 x 4 wide, 4 + 128 + 4 + 2 label lines of 8 + 4 tall, in
    // name order: big.png, bluesprt.png, game.pal (notes.txt is no picture).
    ASSERT_EQ(3u * 136, sheet.width);
    ASSERT_EQ(156u, sheet.height);
    using C = std::array<uint8_t, 3>;
    // 300 x 150 shrunk to 128 x 64, centred: x 4 to 131, y 36 to 99.
    EXPECT_EQ((C{0, 200, 0}), sheet.at(4, 36));
    EXPECT_EQ((C{0, 200, 0}), sheet.at(131, 99));
    EXPECT_EQ((C{255, 255, 255}), sheet.at(68, 35));
    EXPECT_EQ((C{255, 255, 255}), sheet.at(68, 100));
    // 4 x 2 enlarged 32 times to 128 x 64.
    EXPECT_EQ((C{0, 0, 255}), sheet.at(140, 36));
    EXPECT_EQ((C{0, 0, 255}), sheet.at(267, 99));
    // The palette as 16 x 16 colours, each 8 x 8 pixels: colour 17 at
    // column 1, row 1.
    EXPECT_EQ((C{17, 238, 7}), sheet.at(276 + 8 + 3, 4 + 8 + 3));
    EXPECT_EQ((C{0, 255, 7}), sheet.at(276, 4));

    // The label of bluesprt.png (12 characters) from x 140, y 136: each
    // glyph 5 x 7 with ink, the column after it blank, nothing after the
    // twelfth; the first column of 'b' is a full stroke.
    for (uint32_t y = 136; y < 143; ++y) EXPECT_TRUE(sheet.dark(140, y)) << y;
    for (uint32_t k = 0; k < 12; ++k) {
        bool ink = false;
        for (uint32_t y = 136; y < 143; ++y) {
            for (uint32_t x = 0; x < 5; ++x) ink = ink || sheet.dark(140 + 6 * k + x, y);
            EXPECT_FALSE(sheet.dark(140 + 6 * k + 5, y)) << k;
        }
        EXPECT_TRUE(ink) << "character " << k;
    }
    for (uint32_t y = 134; y < 144; ++y) {
        for (uint32_t x = 140 + 72; x < 140 + 128; ++x) EXPECT_FALSE(sheet.dark(x, y)) << x << "," << y;
    }
    // The second line: "4x2 8-bit", a '4' starting at y 144.
    bool second = false;
    for (uint32_t x = 140; x < 145; ++x) second = second || sheet.dark(x, 147);
    EXPECT_TRUE(second);
}

TEST_F(CliSheet, PatternsCellAndRefusals) {
    // A pattern and a cell of 16: one cell, the picture shrunk to 16 x 8.
    RunResult r = Run({"sheet", "b*.png", "-o", "one.png", "--cell", "16"});
    ASSERT_EQ(0, r.status) << r.errors;
    Sheet sheet = readSheet(ReadFile(dir / "one.png"));
    EXPECT_EQ(2u * (13 * 6 + 8), sheet.width);  // two cells as wide as 13 characters
    // The file is there: refused without --force, replaced with it.
    r = Run({"sheet", "big.png", "-o", "one.png"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("tarvex: Unable to write the sheet one.png: it is there already; --force replaces it.\n", r.errors);
    r = Run({"sheet", "big.png", "-o", "one.png", "--force"});
    EXPECT_EQ(0, r.status) << r.errors;
    EXPECT_EQ(136u, readSheet(ReadFile(dir / "one.png")).width);  // one cell of 128
    // No picture among those matched: status 1, nothing written.
    r = Run({"sheet", "notes.txt", "-o", "none.png"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("tarvex: No picture entry of KEG file ecbitmap.keg is among those matched; none.png is not written.\n",
              r.errors);
    EXPECT_FALSE(Exists(dir / "none.png"));
    // Usage: no -o, a cell out of range.
    EXPECT_EQ(2, Run({"sheet"}).status);
    EXPECT_EQ(2, Run({"sheet", "-o", "x.png", "--cell", "4"}).status);
    EXPECT_FALSE(Exists(dir / "x.png"));
}

}  // namespace
