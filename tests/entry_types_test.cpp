/*
 * Tests TypeName, which turns a stored type code into a name, and DetectType, which picks a type
 * from the last three characters of a file name, ignoring case. TypeName gives "?" for any code
 * without a name. Only names ending in pcx make DetectType open the file. It then judges the PCX
 * header by its bits per plane and plane count, and any unusable header gives 0. The file tests
 * run inside a fresh temporary directory that is made the current directory, so short relative
 * names resolve there.
 */
#include "tests/support/fault_env.h"
#include "frontend/entry_types.h"
#include "tests/support/harness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tarvex {
namespace {

namespace fs = std::filesystem;

// The "?" cases sit between, beyond and above the named codes, including a code with its top bit
// set, so only exact matches may get a name.
TEST(TypeNameTest, NamesEveryCodeAndQuestionMarkForOthers) {
    const struct {
        uint32_t code;
        const char* name;
    } cases[] = {
        {0, "Null"},      {1, "Data"},      {2, "Text"},
        {16, "Bitmap8"},  {17, "Bitmap24"}, {32, "Sound"},
        {48, "Midi"},     {69, "Tileset"},  {80, "Font"},
        {96, "Palette"},  {3, "?"},         {15, "?"},
        {18, "?"},        {97, "?"},        {0xFFFFFFFFu, "?"},  // -1 as stored
        {0x80000010u, "?"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(TypeName(c.code), c.name) << "code " << c.code;
    }
}

TEST(DetectTypeTest, TypesNamesByTheirLastThreeCharacters) {
    // None of these end in pcx, so no file is looked at.
    const struct {
        const char* name;
        int32_t type;
    } cases[] = {
        {"a.txt", 2},         {"A.TXT", 2},     {"Readme.Txt", 2},
        {"notes.text", 1},    {"map.bmp", 69},  {"MAP.BMP", 69},
        {"f.fnt", 80},        {"F.FnT", 80},    {"c.pal", 96},
        {"a_pal", 96},        {"txt", 2},       {"bmp", 69},
        {"a", 1},             {"ab", 1},        {"", 1},
        {"a.tx", 1},          {"a.txt.bak", 1}, {"abcdefghijkl", 1},
        {"a.pcx.txt", 2},     {"a.xcp", 1},
    };
    // A dot is not needed, so "a_pal" gives 96. "notes.text" ends in "ext" and falls to 1 (Data).
    // Names shorter than three characters also give 1.
    for (const auto& c : cases) {
        EXPECT_EQ(DetectType(testing_support::TestEnv(), c.name), c.type) << "name \"" << c.name << "\"";
    }
}

TEST(DetectTypeTest, LeavesTheCallersNameAlone) {
    // The buffer is writable, so if DetectType upper-cased or trimmed the name in place, the check
    // after the call would catch it.
    char name[13] = "Music.TXT";
    EXPECT_EQ(DetectType(testing_support::TestEnv(), name), 2);
    EXPECT_STREQ(name, "Music.TXT");
}

// Runs each test in a fresh directory, so that short relative names work.
class DetectTypeFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = fs::current_path();
        dir_ = testing_support::PathOf(testing_support::MakeTempFolder("tarvex-types-"));
        // TearDown returns to previous_ before removing dir_, so the process is never left inside
        // a deleted directory.
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(previous_);
        fs::remove_all(dir_);
    }

    // bytesPerLine is the bits of one 4-pixel line rounded up to whole 16-bit words, in bytes.
    // With 8 bits that is (32+15)/16*2 = 4, and with 1 bit it is 2.
    static void WritePcxHeader(const std::string& name, uint8_t bitsPerPlane, uint8_t planes,
                               uint8_t manufacturer = 10, uint8_t encoding = 1,
                               size_t length = 128) {
        // A well-formed header of a 4 x 2 picture.
        const unsigned bytesPerLine = (4u * bitsPerPlane + 15u) / 16u * 2u;
        std::vector<char> bytes(128, 0);
        bytes[0] = static_cast<char>(manufacturer);
        bytes[1] = 5;
        bytes[2] = static_cast<char>(encoding);
        bytes[3] = static_cast<char>(bitsPerPlane);
        bytes[8] = 3;   // xmax
        bytes[10] = 1;  // ymax
        bytes[65] = static_cast<char>(planes);
        bytes[66] = static_cast<char>(bytesPerLine);
        bytes[68] = 1;  // colour palette
        // The length trims the 128-byte header or pads it with zeros. short.pcx keeps only 64
        // bytes.
        bytes.resize(length, 0);
        std::ofstream(name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    fs::path previous_;
    fs::path dir_;
};

TEST_F(DetectTypeFileTest, ProbesPcxFilesByDepth) {
    WritePcxHeader("rgb.pcx", 8, 3);
    WritePcxHeader("pal.pcx", 8, 1);
    WritePcxHeader("ega.pcx", 1, 4);
    WritePcxHeader("nib.pcx", 4, 1);
    WritePcxHeader("mono.pcx", 1, 1);
    WritePcxHeader("rgba.pcx", 8, 4);  // what editors write once a picture has alpha
    WritePcxHeader("deep.pcx", 8, 2);
    WritePcxHeader("maker.pcx", 8, 1, /*manufacturer=*/0x0B);
    WritePcxHeader("raw.pcx", 8, 1, 10, /*encoding=*/0);
    WritePcxHeader("short.pcx", 8, 3, 10, 1, /*length=*/64);
    WritePcxHeader("UP.PCX", 8, 3);
    WritePcxHeader("pcx", 8, 1);
    WritePcxHeader("nodotpcx", 8, 3);
    fs::create_directory("dir.pcx");

    const struct {
        const char* name;
        int32_t type;
    } cases[] = {
        {"rgb.pcx", 17},  {"pal.pcx", 16},  {"ega.pcx", 16},   {"nib.pcx", 16},
        {"mono.pcx", 0},  {"rgba.pcx", 17}, {"deep.pcx", 0},   {"maker.pcx", 0},  {"raw.pcx", 0},
        {"short.pcx", 0}, {"UP.PCX", 17},   {"pcx", 16},       {"nodotpcx", 17},
        {"dir.pcx", 0},   {"absent.pcx", 0},
    };
    // 8x3 and 8x4 give 24-bit (17). One plane of 8 or 4 bits, and 1x4, give 8-bit (16). The other
    // headers, the cut-short header, the directory and the missing file all give 0.
    for (const auto& c : cases) {
        EXPECT_EQ(DetectType(testing_support::TestEnv(), c.name), c.type) << "name " << c.name;
    }
}

// tiles.bmp still gives 69 and image.dat gives 1, because a PCX header under another suffix is
// never read.
TEST_F(DetectTypeFileTest, OnlyPcxNamesLookAtTheFile) {
    // A PCX image under another suffix is typed by its name alone.
    WritePcxHeader("tiles.bmp", 8, 3);
    WritePcxHeader("image.dat", 8, 1);
    EXPECT_EQ(DetectType(testing_support::TestEnv(), "tiles.bmp"), 69);
    EXPECT_EQ(DetectType(testing_support::TestEnv(), "image.dat"), 1);
}

}  // namespace
}  // namespace tarvex
