// The show command through the built tool, its standard output a pipe: the
// escapes and half blocks of a 4 x 4 picture with --force, in 24-bit and in
// 256 colours, shrunk to fewer columns; refused on a pipe without --force.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/harness.h"
#include "tests/support/png_test_files.h"

using namespace testing_support;

namespace {

std::array<uint8_t, 3> colourAt(uint32_t x, uint32_t y) {
    if (x == 0 && y == 0) return {255, 0, 0};
    if (x == 0 && y == 1) return {0, 0, 0};
    return {static_cast<uint8_t>(x * 60), static_cast<uint8_t>(y * 60), static_cast<uint8_t>(100 + x + y)};
}

class CliShow : public ::testing::Test {
protected:
    void SetUp() override {
        png_test::PngSpec s;
        s.width = s.height = 4;
        s.colourType = 2;
        for (uint32_t y = 0; y < 4; ++y) {
            for (uint32_t x = 0; x < 4; ++x) {
                const auto c = colourAt(x, y);
                s.samples.insert(s.samples.end(), {c[0], c[1], c[2]});
            }
        }
        WriteFile(dir / "tile.png", png_test::encodePng(s));
        WriteText(dir / "notes.txt", "text\n");
        ASSERT_EQ(0, Run({"add", "tile.png", "notes.txt"}).status);
    }
    void TearDown() override { SetEnvironment("COLORTERM", previous); }
    RunResult Run(const std::vector<std::string>& args) { return RunTool(dir.path(), args); }
    TempDir dir;
    std::string previous = std::getenv("COLORTERM") ? std::getenv("COLORTERM") : "";
};

TEST_F(CliShow, HalfBlocksInDirectColourAnd256Colours) {
    // 24-bit: 2 rows of 4 cells, upper pixel the foreground, lower the
    // background.
    SetEnvironment("COLORTERM", "truecolor");
    std::string expected;
    for (uint32_t y = 0; y < 4; y += 2) {
        for (uint32_t x = 0; x < 4; ++x) {
            const auto u = colourAt(x, y), l = colourAt(x, y + 1);
            expected += Format("\x1b[38;2;%u;%u;%u;48;2;%u;%u;%um\xE2\x96\x80", u[0], u[1], u[2], l[0], l[1], l[2]);
        }
        expected += "\x1b[0m\n";
    }
    RunResult r = Run({"show", "--force", "--width", "4", "tile.png"});
    EXPECT_EQ(0, r.status) << r.errors;
    EXPECT_EQ(expected, r.output);

    // 256 colours when COLORTERM does not say 24-bit: red is 196, black 16.
    SetEnvironment("COLORTERM", "");
    r = Run({"show", "--force", "--width", "4", "tile.png"});
    EXPECT_EQ(0, r.status) << r.errors;
    EXPECT_EQ(0u, r.output.find("\x1b[38;5;196;48;5;16m\xE2\x96\x80\x1b[38;5;")) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find(";2;"));

    // Two columns: the picture shrunk to 2 x 2, one row of 2 cells taking
    // every other pixel.
    SetEnvironment("COLORTERM", "24bit");
    r = Run({"show", "--force", "--width", "2", "tile.png"});
    const auto a = colourAt(0, 0), b = colourAt(0, 2), c = colourAt(2, 0), d = colourAt(2, 2);
    EXPECT_EQ(Format("\x1b[38;2;%u;%u;%u;48;2;%u;%u;%um\xE2\x96\x80\x1b[38;2;%u;%u;%u;48;2;%u;%u;%um\xE2\x96\x80"
                     "\x1b[0m\n",
                     a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2], d[0], d[1], d[2]),
              r.output);
}

TEST_F(CliShow, RefusedOnAPipeAndForWhatIsNoPicture) {
    RunResult r = Run({"show", "tile.png"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.output);
    EXPECT_EQ("tarvex: Unable to show pictures: standard output is no terminal; --force writes the colour escapes "
              "anyway.\n",
              r.errors);
    r = Run({"show", "--force", "notes.txt"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.output);
    EXPECT_NE(std::string::npos, r.errors.find("Unable to show notes.txt: it is no picture entry")) << r.errors;
    EXPECT_EQ(2, Run({"show", "--force", "--width", "0", "tile.png"}).status);
}

}  // namespace
