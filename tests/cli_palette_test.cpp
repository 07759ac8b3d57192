// Pictures stored over a 256-colour entry keep its palette: the table of
// cases a modder meets (an editor's reordered palette, RGB saves, colours
// outside, the nearest colours, repeated palette colours, a palette from an
// entry or a file), through the built tool, with files ImageMagick writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/archive_bytes.h"
#include "tests/support/harness.h"
#include "tests/support/png_test_files.h"

using namespace testing_support;

namespace {

// The sprite is 20×15, so its payload holds 300 index bytes; pixel (x, y) sits at byte 12 + y*kW +
// x throughout these tests.
constexpr uint32_t kW = 20, kH = 15;
// The indices the sprite uses; 5 and 200 hold the same colour.
constexpr uint8_t kUsed[8] = {5, 200, 9, 17, 33, 64, 128, 250};

// Channels wrap through the uint8_t casts. For example, index 17 gives (119, 221, 238) and index
// 53 gives (115, 177, 202). Index 200 is redirected to 5, so the palette holds one repeated
// colour, while the two indices stay distinct in the pixels.
std::array<uint8_t, 3> paletteColour(uint32_t i) {
    if (i == 200) i = 5;
    return {static_cast<uint8_t>(i * 7), static_cast<uint8_t>(i * 13), static_cast<uint8_t>(255 - i)};
}

// Builds the 768-byte palette, three RGB bytes per index in index order. It serves both as the
// bytes of game.pal and as the expected output of extract --pal.
Bytes palette768() {
    Bytes p;
    for (uint32_t i = 0; i < 256; ++i) {
        const auto c = paletteColour(i);
        p.insert(p.end(), c.begin(), c.end());
    }
    return p;
}

// Colour type 3 is indexed colour in PNG terms. Pixel (x, y) takes kUsed[(x + y) % 8], so (0, 0)
// holds 5, (1, 0) holds 200, (2, 1) holds 17, (4, 1) holds 64 and (3, 4) holds 250.
png_test::PngSpec sprite() {
    png_test::PngSpec s;
    s.width = kW;
    s.height = kH;
    s.colourType = 3;
    for (uint32_t i = 0; i < 256; ++i) s.palette.push_back(paletteColour(i));
    for (uint32_t y = 0; y < kH; ++y) {
        for (uint32_t x = 0; x < kW; ++x) s.samples.push_back(kUsed[(x + y) % 8]);
    }
    return s;
}

// Counts the positions where two byte strings differ. A size mismatch yields SIZE_MAX, so an
// EXPECT_EQ against 0 fails on it and an EXPECT_GT against a small bound passes on it.
size_t bytesDiffering(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size()) return SIZE_MAX;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
    return n;
}

// Each test gets a fresh TempDir holding an archive with spr.png already added by SetUp, and
// `original` holds that entry's raw payload for byte comparisons.
class CliPalette : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here also keeps every later Convert call from running without ImageMagick.
        if (const std::string why = png_test::imageMagickMissing(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(MakeFolder(dir / "raw") && MakeFolder(dir / "sub"));
        WriteFile(dir / "spr.png", png_test::encodePng(sprite()));
        ASSERT_EQ(0, Run({"add", "spr.png"}).status);
        original = Payload("spr.png");
        // 780 is the 12 bytes that precede the pixels plus 768, the size of a 256×3 palette. For
        // the sprite this gives 300 + 780 = 1080.
        ASSERT_EQ(kW * kH + 780, original.size());
    }
    RunResult Run(const std::vector<std::string>& args) { return RunTool(dir.path(), args); }
    // The command runs through the shell inside the test folder with stderr discarded, so the
    // arguments must carry their own shell quoting, as colour17 does. A nonzero exit fails the
    // test, and the arguments appear in the message.
    void Convert(const std::string& args) {
        ASSERT_EQ(0, std::system(("cd '" + dir.path() + "' && /usr/bin/convert " + args + " 2>/dev/null").c_str()))
            << args;
    }
    Bytes Payload(const std::string& name) {
        // --force lets the same entry be extracted again and again over the earlier copy in raw/.
        const RunResult r = Run({"extract", "--raw", "--force", "-C", "raw", name});
        EXPECT_EQ(0, r.status) << r.errors;
        return ReadFile(dir / ("raw/" + name));
    }
    // Scans the slots of ecbitmap.keg for the first slot with this name and returns 0 when none
    // matches. The case table never expects 0, so a missing entry fails the type check.
    uint32_t TypeOf(const std::string& name) {
        const Bytes archive = ReadFile(dir / "ecbitmap.keg");
        for (uint32_t i = 0; i < SlotCountOf(archive); ++i) {
            if (SlotOf(archive, i).name == name) return SlotOf(archive, i).type;
        }
        return 0;
    }
    TempDir dir;
    Bytes original;
};

TEST_F(CliPalette, PicturesKeepTheEntrysPalette) {
    const auto c17 = paletteColour(17);
    const std::string colour17 =
        "'rgb(" + std::to_string(c17[0]) + "," + std::to_string(c17[1]) + "," + std::to_string(c17[2]) + ")'";
    // The pixel is redrawn in index 17's colour and the result is saved as PNG8, so the file
    // carries ImageMagick's own palette order and not the entry's.
    Convert("spr.png -fill " + colour17 + " -draw 'point 3,4' PNG8:edited.png");
    Convert("spr.png PNG24:rgb.png");
    // rgb(1,2,3) is matched by no index of paletteColour, so these two pixels, (2, 1) and (4, 1),
    // are the "outside" colour in the cases below.
    Convert("spr.png -fill 'rgb(1,2,3)' -draw 'point 2,1' -draw 'point 4,1' PNG24:outside.png");
    WriteFile(dir / "game.pal", palette768());
    // Stores the same palette as a type-96 entry, so that --palette=entry:game.pal can name it.
    ASSERT_EQ(0, Run({"add", "--type", "96", "game.pal"}).status);

    // The pixel at (3, 4) held index 250 and now holds the colour of 17.
    Bytes edited = original;
    // Byte 12 + 4*20 + 3 = 95.
    edited[12 + 4 * kW + 3] = 17;
    // The pixels at (2, 1) and (4, 1) go to the palette's nearest colour.
    uint32_t nearest = 0, best = UINT32_MAX;
    // Ties keep the lowest index because the comparison is strict. Channels promote to int before
    // subtracting, so the differences may be negative and only the squares count. For example,
    // index 0 gives 1 + 4 + 63504 = 63509.
    for (uint32_t i = 0; i < 256; ++i) {
        const auto c = paletteColour(i);
        const uint32_t d = (c[0] - 1) * (c[0] - 1) + (c[1] - 2) * (c[1] - 2) + (c[2] - 3) * (c[2] - 3);
        if (d < best) best = d, nearest = i;
    }
    Bytes moved = original;
    // Bytes 12 + 20 + 2 = 34 and 12 + 20 + 4 = 36. Both get the one nearest index, and `best` is
    // the largest distance the notice reports.
    moved[12 + kW + 2] = moved[12 + kW + 4] = static_cast<uint8_t>(nearest);
    const std::string refusal =
        "tarvex: Unable to add spr.png: 2 pixels of outside.png (1 colour) are not in the palette of %s; the first "
        "is at x 2, y 1: red 1, green 2, blue 3 (with --nearest or -nearest they take the nearest colours).\n";
    const std::string movedNotice = "tarvex: Notice: 2 pixels of outside.png moved to the nearest colours of the palette of "
                                    "%s, by a squared distance of at most " + std::to_string(best) + ".\n";
    // Replaces only the first "%s", which is the only one in either template, with the palette's
    // name as the tool prints it: "entry NAME" for an archive entry, or the bare path for a file.
    auto with = [](const std::string& text, const std::string& palette) {
        std::string out = text;
        out.replace(out.find("%s"), 2, palette);
        return out;
    };

    // The status, the exact stderr text and the entry's type are checked for every case. Type 16
    // is the one the listing test shows as Bitmap8, and 17 is the one the warning text names
    // Bitmap24.
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string errors;
        Bytes payload;  // the entry afterwards; empty: the file's own picture (today's behaviour)
        uint32_t type;
    } cases[] = {
        {"an editor's reordered palette: one byte", {"add", "--as", "spr.png", "edited.png"}, 0, "", edited, 16},
        {"a list file's item words", {"update", "-T", "list.txt"}, 0, with(movedNotice, "entry spr.png"), moved, 16},
        {"an RGB save whose colours fit: Bitmap8, unchanged", {"update", "--as-is-not-an-option"}, 0, "", original, 16},
        {"a colour outside: the file's palette, with a notice", {"add", "--as", "spr.png", "outside.png"}, 0,
         "tarvex: Notice: 1 colour of outside.png is not in the palette of entry spr.png; it is stored with the file's own "
         "palette (--palette=entry --nearest or -palette:entry -nearest maps them to the nearest colours).\n"
         "tarvex: Warning: spr.png was a 256-colour picture and is a 24-bit one now (Bitmap24).\n",
         {}, 17},
        {"a colour outside, strictly: refused", {"add", "--palette=entry", "--as", "spr.png", "outside.png"}, 1,
         with(refusal, "entry spr.png"), original, 16},
        {"a colour outside, nearest", {"add", "--palette=entry", "--nearest", "--as", "spr.png", "outside.png"}, 0,
         with(movedNotice, "entry spr.png"), moved, 16},
        {"a palette entry, nearest", {"add", "--palette=entry:game.pal", "--nearest", "--as", "spr.png", "outside.png"},
         0, with(movedNotice, "entry game.pal"), moved, 16},
        {"a palette file, strictly", {"add", "--palette=path:game.pal", "--as", "spr.png", "outside.png"}, 1,
         with(refusal, "game.pal"), original, 16},
        {"a palette file, an RGB picture", {"add", "--palette=path:game.pal", "--as", "spr.png", "rgb.png"}, 0, "",
         original, 16},
        {"the file's palette asked for", {"add", "--palette=file", "--as", "spr.png", "rgb.png"}, 0,
         "tarvex: Warning: spr.png was a 256-colour picture and is a 24-bit one now (Bitmap24).\n", {}, 17},
        {"classic: the file's palette as ever", {"@spr.png", "-from:edited.png"}, 0, "", {}, 16},
        {"classic item word", {"@spr.png", "-from:edited.png", "-palette:entry"}, 0, "", edited, 16},
    };
    // Cases run in order against the same archive, so each one first restores the sprite.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the sprite as it was first stored.
        ASSERT_EQ(0, Run({"add", "--palette=file", "spr.png"}).status);
        std::vector<std::string> args = c.args;
        // The list-file case needs its list written first. The marker case copies the RGB save
        // into sub/, so that update finds a file named like the entry there and runs as `update
        // sub/spr.png`.
        if (args[0] == "update" && args[1] == "-T") {
            WriteText(dir / "list.txt", "@spr.png -from:outside.png -palette:entry -nearest\n");
        } else if (args[1] == "--as-is-not-an-option") {
            WriteFile(dir / "sub/spr.png", ReadFile(dir / "rgb.png"));
            args = {"update", "sub/spr.png"};
        }
        const RunResult r = Run(args);
        EXPECT_EQ(c.status, r.status) << r.output << r.errors;
        // The errors text is compared for every case except those whose first argument starts with
        // '@', the classic syntax.
        if (args[0][0] != '@') {
            EXPECT_EQ(c.errors, r.errors);
        }
        // The type is read from the archive file itself, not from the tool's listing.
        EXPECT_EQ(c.type, TypeOf("spr.png"));
        const Bytes payload = Payload("spr.png");
        if (!c.payload.empty()) {
            // The differing count is streamed again so that a failure shows how many bytes
            // disagreed.
            EXPECT_EQ(0u, bytesDiffering(c.payload, payload)) << bytesDiffering(c.payload, payload);
        } else if (c.type == 16) {
            // The file's own palette: the editor's order, many bytes apart.
            EXPECT_GT(bytesDiffering(original, payload), 100u);
        }
    }
    // update over a file whose colours all fit says it is unchanged.
    ASSERT_EQ(0, Run({"add", "--palette=file", "spr.png"}).status);
    // sub/spr.png still holds the RGB save copied in by the marker case. Its colours all fit the
    // restored entry's palette, so the verbose output reports the entry as unchanged.
    const RunResult r = Run({"-v", "update", "sub/spr.png"});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.output.find("unchanged spr.png")) << r.output;
}

}  // namespace

namespace {

// list -l and list --json give each picture's width, height and depth; the
// other listings stay as they were.
TEST(CliPictureList, LongAndJsonListingsGivePictureFacts) {
    TempDir dir;
    WriteFile(dir / "spr.png", png_test::encodePng(sprite()));
    // The assertions below expect this file to be listed as 300x2 24-bit.
    WriteFile(dir / "wide.png", png_test::encodePng(png_test::picture(2, 8, 300, 2, 3)));
    WriteFile(dir / "notes.txt", Bytes(100, 'x'));
    ASSERT_EQ(0, RunTool(dir.path(), {"add", "spr.png", "wide.png", "notes.txt"}).status);
    // The plain, classic and classic JSON listings are captured before the long ones, so that the
    // last three checks can show that they carry no picture facts.
    const std::string plain = RunTool(dir.path(), {"list"}).output;
    const std::string classic = RunTool(dir.path(), {"-list"}).output;
    const std::string classicJson = RunTool(dir.path(), {"-list", "-json"}).output;

    const RunResult l = RunTool(dir.path(), {"list", "-l", "--bytes"});
    EXPECT_EQ(0, l.status);
    // The column layout is matched exactly, including padding. A non-picture such as notes.txt
    // keeps a blank Picture column.
    EXPECT_NE(std::string::npos, l.output.find("  Picture         Name\n")) << l.output;
    EXPECT_NE(std::string::npos, l.output.find(" 20x15 8-bit     spr.png\n")) << l.output;
    EXPECT_NE(std::string::npos, l.output.find(" 300x2 24-bit    wide.png\n")) << l.output;
    EXPECT_NE(std::string::npos, l.output.find("                 notes.txt\n")) << l.output;
    const RunResult json = RunTool(dir.path(), {"list", "--json"});
    EXPECT_EQ(0, json.status);
    EXPECT_NE(std::string::npos, json.output.find("\"name\": \"spr.png\", \"type\": 16, \"typeName\": \"Bitmap8\""))
        << json.output;
    EXPECT_NE(std::string::npos, json.output.find(", \"width\": 20, \"height\": 15, \"bits\": 8}")) << json.output;
    EXPECT_NE(std::string::npos, json.output.find(", \"width\": 300, \"height\": 2, \"bits\": 24}")) << json.output;
    // Classic JSON must not gain the width field, and neither the plain list nor the classic list
    // may show "Picture" or a size like "20x15".
    EXPECT_EQ(std::string::npos, classicJson.find("width"));
    EXPECT_EQ(std::string::npos, plain.find("Picture"));
    EXPECT_EQ(std::string::npos, classic.find("x15"));
}

}  // namespace

namespace {

// A key colour out and back: unpack --png --key writes the index
// transparent and says -key:N on the list line; an editor's save read back
// through that line gives the payload back with only the edited pixel
// changed. Partly transparent pixels are refused, or with nearest taken as
// transparent below half alpha.
TEST(CliKeyColour, RoundTripAndPartialAlpha) {
    if (const std::string why = png_test::imageMagickMissing(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    WriteFile(dir / "spr.png", png_test::encodePng(sprite()));
    // The RGB picture is there to show that a key applies only to the 256-colour entry.
    WriteFile(dir / "wide.png", png_test::encodePng(png_test::picture(2, 8, 30, 2, 3)));
    ASSERT_EQ(0, RunTool(dir.path(), {"add", "spr.png", "wide.png"}).status);
    ASSERT_TRUE(MakeFolder(dir / "raw"));
    auto payload = [&](const std::string& name) {
        EXPECT_EQ(0, RunTool(dir.path(), {"extract", "--raw", "--force", "-C", "raw", name}).status);
        return ReadFile(dir / ("raw/" + name));
    };
    const Bytes original = payload("spr.png");
    const Bytes wide = payload("wide.png");

    RunResult r = RunTool(dir.path(), {"unpack", "--png", "--key=5", "out"});
    ASSERT_EQ(0, r.status) << r.errors;
    const Bytes listBytes = ReadFile(dir / "out/keglist.txt");
    const std::string list(listBytes.begin(), listBytes.end());
    // The line of the 256-colour picture says its key; the RGB one's none.
    const size_t keyWord = list.find(" -key:5\n");
    EXPECT_TRUE(keyWord != std::string::npos && list.find("+spr.png") < keyWord && list.find("+wide.png") > keyWord)
        << list;
    EXPECT_EQ(list.find("-key"), list.rfind("-key")) << list;
    const Bytes png = ReadFile(dir / "out/spr.png");
    EXPECT_NE(std::string::npos, std::string(png.begin(), png.end()).find("tRNS"));
    // ImageMagick sees index 5 as transparent: (0, 0) holds it.
    ASSERT_EQ(0, std::system(("cd '" + dir.path() + "/out' && /usr/bin/convert spr.png -format '%[fx:p{0,0}.a] "
                              "%[fx:p{1,0}.a]' info: > alpha.txt")
                                 .c_str()));
    const Bytes alpha = ReadFile(dir / "out/alpha.txt");
    // (0, 0) holds index 5 and (1, 0) holds index 200, which has the same colour. Reading "0 1"
    // shows that the key follows the index and not the colour.
    EXPECT_EQ("0 1", std::string(alpha.begin(), alpha.end()));

    // Read back unedited: nothing changes.
    r = RunTool(dir.path() + "/out", {"-f", "../ecbitmap.keg", "update", "-T", "keglist.txt"});
    EXPECT_EQ(0, r.status) << r.errors;
    EXPECT_NE(std::string::npos, r.output.find(" 0 replaced, 0 added, 2 unchanged")) << r.output;

    // One pixel edited in ImageMagick, which writes its own palette order.
    const auto c17 = paletteColour(17);
    // The edited file replaces spr.png in place, so the unchanged list line picks it up along with
    // its key.
    ASSERT_EQ(0, std::system(("cd '" + dir.path() + "/out' && /usr/bin/convert spr.png -fill 'rgb(" +
                              std::to_string(c17[0]) + "," + std::to_string(c17[1]) + "," + std::to_string(c17[2]) +
                              ")' -draw 'point 3,4' PNG8:edited.png && mv edited.png spr.png")
                                 .c_str()));
    r = RunTool(dir.path() + "/out", {"-f", "../ecbitmap.keg", "update", "-T", "keglist.txt"});
    EXPECT_EQ(0, r.status) << r.errors;
    Bytes edited = original;
    edited[12 + 4 * kW + 3] = 17;
    // Only byte 95 may differ, even though ImageMagick rewrote the palette order, and the RGB
    // entry must come back identical.
    EXPECT_EQ(0u, bytesDiffering(edited, payload("spr.png")));
    EXPECT_TRUE(wide == payload("wide.png"));

    // Partly transparent pixels: index 1 transparent, index 2 at alpha 100.
    png_test::PngSpec part = png_test::picture(3, 8, 6, 4, 7);
    // Index 0 stays opaque, index 1 is fully transparent and index 2 has alpha 100, below half of
    // 255.
    part.trns = {255, 0, 100};
    part.samples[0] = 1;
    part.samples[1] = part.samples[7] = 2;
    size_t partly = 0;
    Bytes keyed = png_test::expectedPayload(part);
    // The loop covers all 6×4 = 24 samples. It counts the partly transparent ones, at least the
    // two set above, and builds the payload that --nearest should store: both transparent kinds
    // become the key index 9.
    for (size_t i = 0; i < 24; ++i) {
        partly += part.samples[i] == 2;
        if (part.samples[i] == 1 || part.samples[i] == 2) keyed[12 + i] = 9;
    }
    ASSERT_GT(partly, 0u);
    WriteFile(dir / "part.png", png_test::encodePng(part));
    r = RunTool(dir.path(), {"add", "--key=9", "part.png"});
    // Without --nearest the add must fail, and the message must report the exact count of partly
    // transparent pixels.
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.errors.find("and " + std::to_string(partly) + " of its pixels are partly transparent"))
        << r.errors;
    r = RunTool(dir.path(), {"add", "--key=9", "--nearest", "part.png"});
    EXPECT_EQ(0, r.status) << r.errors;
    EXPECT_TRUE(keyed == payload("part.png"));
}

}  // namespace

namespace {

// Palettes out and in: extract --pal writes a 256-colour picture's palette
// as STEM.pal; a palette entry comes out of extract --png as a swatch that
// add --type 96 (or -type:96 -from:) reads back to the same 768 bytes, as
// it does ImageMagick's RGB copy of it; an uneven cell is refused by name.
TEST(CliPaletteFiles, PalAndSwatchGiveTheSameBytesBack) {
    if (const std::string why = png_test::imageMagickMissing(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    WriteFile(dir / "spr.png", png_test::encodePng(sprite()));
    WriteFile(dir / "game.pal", palette768());
    ASSERT_EQ(0, RunTool(dir.path(), {"add", "spr.png"}).status);
    ASSERT_EQ(0, RunTool(dir.path(), {"add", "--type", "96", "game.pal"}).status);
    ASSERT_TRUE(MakeFolder(dir / "out") && MakeFolder(dir / "raw"));

    // With "*", only the 256-colour picture yields a .pal file. The palette entry game.pal
    // produces none.
    RunResult r = RunTool(dir.path(), {"extract", "--pal", "-C", "out", "*"});
    EXPECT_EQ(0, r.status) << r.errors;
    EXPECT_TRUE(palette768() == ReadFile(dir / "out/spr.pal"));
    EXPECT_FALSE(Exists(dir / "out/game.pal"));
    // A second extract refuses to overwrite out/spr.pal unless --force is given.
    r = RunTool(dir.path(), {"extract", "--pal", "-C", "out", "spr.png"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("tarvex: Unable to extract spr.png: out/spr.pal is there already; --force replaces it.\n", r.errors);
    EXPECT_EQ(0, RunTool(dir.path(), {"extract", "--pal", "--force", "-C", "out", "spr.png"}).status);

    r = RunTool(dir.path(), {"extract", "--png", "-C", "out", "game.pal"});
    ASSERT_EQ(0, r.status) << r.errors;
    const std::string convert = "cd '" + dir.path() + "/out' && /usr/bin/convert ";
    // Cell (5, 3) is index 53, at pixels 80..95 across and 48..63 down.
    ASSERT_EQ(0, std::system((convert + "game.png -format '%w %h %[pixel:p{87,50}]' info: > facts.txt").c_str()));
    const Bytes facts = ReadFile(dir / "out/facts.txt");
    const auto c53 = paletteColour(53);
    EXPECT_EQ("256 256 srgb(" + std::to_string(c53[0]) + "," + std::to_string(c53[1]) + "," + std::to_string(c53[2]) + ")",
              std::string(facts.begin(), facts.end()));
    ASSERT_EQ(0, std::system((convert + "game.png PNG24:rgb.png").c_str()));
    // Point (37, 20) falls in column 37 / 16 = 2 and row 20 / 16 = 1, which is the cell that the
    // refusal below names with its pixel ranges.
    ASSERT_EQ(0, std::system((convert + "game.png -fill 'rgb(1,2,3)' -draw 'point 37,20' PNG24:bad.png").c_str()));

    auto payload = [&](const std::string& name) {
        EXPECT_EQ(0, RunTool(dir.path(), {"extract", "--raw", "--force", "-C", "raw", name}).status);
        return ReadFile(dir / ("raw/" + name));
    };
    EXPECT_EQ(0, RunTool(dir.path(), {"add", "--type", "96", "--as", "back.pal", "out/game.png"}).status);
    EXPECT_TRUE(palette768() == payload("back.pal"));
    // The classic syntax reads ImageMagick's RGB copy of the swatch back to the same 768 bytes.
    EXPECT_EQ(0, RunTool(dir.path(), {"+im.pal", "-type:96", "-from:out/rgb.png"}).status);
    EXPECT_TRUE(palette768() == payload("im.pal"));
    // One odd pixel in a cell makes the whole add fail, naming the cell by its column, row and
    // pixel span.
    r = RunTool(dir.path(), {"add", "--type", "96", "--as", "bad.pal", "out/bad.png"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("tarvex: Unable to add bad.pal: out/bad.png is no palette swatch: its cell at column 2, row 1 (pixels 32 "
              "to 47 across, 16 to 31 down) is not of one colour.\n",
              r.errors);
}

}  // namespace
