// The table of picture formats: names, headers, what a file is, and every
// row's export imported back through the same row.
#include "image/picture_format.h"

#include <gtest/gtest.h>

#include <string>

#include "image/bitmap_payload.h"
#include "image/png.h"
#include "tests/pcx_test_files.h"
#include "tests/png_test_files.h"
#include "tests/test_support.h"

namespace image {
namespace {

using testing_support::Bytes;

// Suffix lookup matches only the lower-case suffix ("PCX" finds nothing), while name lookup folds
// case and looks at the last three characters alone: "nodotpcx" and "pcx" match, "hero.pcx.txt"
// and "px" do not.
TEST(PictureFormatTest, FormatsByTheEndOfTheName) {
    const PictureFormat* pcx = pictureFormatOfSuffix("pcx");
    const PictureFormat* png = pictureFormatOfSuffix("png");
    ASSERT_NE(pcx, nullptr);
    ASSERT_NE(png, nullptr);
    EXPECT_STREQ(pcx->name, "PCX");
    EXPECT_STREQ(png->name, "PNG");
    const struct {
        const char* name;
        const PictureFormat* format;
    } cases[] = {
        {"hero.pcx", pcx}, {"HERO.PCX", pcx}, {"pcx", pcx},         {"nodotpcx", pcx}, {"hero.png", png},
        {"Hero.Png", png}, {"hero.bmp", nullptr}, {"px", nullptr}, {"", nullptr},      {"hero.pcx.txt", nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(pictureFormatOfName(c.name), c.format) << c.name;
    EXPECT_EQ(pictureFormatOfSuffix("PCX"), nullptr);
    // Every row's headBytes fits in kPictureHeadBytes, so a caller that reads that many bytes of a
    // file has enough for any row's entryType.
    for (const PictureFormat* format : {pcx, png}) EXPECT_LE(format->headBytes, kPictureHeadBytes) << format->name;
}

TEST(PictureFormatTest, WhatAFileIs) {
    // Pads each signature with zeros to 160 bytes, so the short cases are judged in a buffer as
    // long as a real file's head.
    auto bytes = [](const std::string& s) {
        Bytes b(s.begin(), s.end());
        b.resize(160, 0);
        return b;
    };
    // Colour type 6 at 16 bits in a 2 x 2 picture, which the description must name as RGB with
    // alpha at 16 bits per channel.
    const Bytes rgba = png_test::encodePng(png_test::picture(6, 16, 2, 2, 1));
    const Bytes pcx = testing_support::ReadFile(pcx_test::fixture("pcx/nb_planar16.pcx"));
    const struct {
        const char* name;
        Bytes file;
        const char* found;
    } cases[] = {
        {"PNG", rgba, "a PNG image of RGB with alpha, 16 bits per channel"},
        {"PNG cut after its signature", Bytes(kPngSignature, kPngSignature + 8), "a PNG image"},
        {"PCX", pcx, "4 planes of 1 bit, 16 colours"},
        {"JPEG", bytes("\xFF\xD8\xFF\xE1"), "a JPEG image"},
        {"GIF", bytes("GIF89a"), "a GIF image"},
        {"BMP", bytes("BM6"), "a BMP image"},
        {"TIFF", bytes(std::string("II*\0", 4)), "a TIFF image"},
        {"WebP", bytes(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "a WebP image"},
        {"text", bytes("hello"), ""},
        {"nothing", {}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(describeImage(c.file.data(), c.file.size()), c.found) << c.name;
}

// Each row's export, imported through the same row, is the payload again;
// the file's header gives the payload's type.
TEST(PictureFormatTest, EveryRowGivesItsExportBack) {
    Bytes palette(768);
    // i * 7 + 3, cut to a byte, makes neighbouring entries differ, so a palette shifted or lost on
    // the way breaks the final comparison.
    for (size_t i = 0; i < 768; ++i) palette[i] = static_cast<uint8_t>(i * 7 + 3);
    for (const char* suffix : {"pcx", "png"}) {
        const PictureFormat* format = pictureFormatOfSuffix(suffix);
        for (const uint32_t type : {kTypeBitmap8, kTypeBitmap24}) {
            for (const auto& [width, height] : {std::pair{1u, 1u}, std::pair{17u, 9u}, std::pair{300u, 2u}}) {
                SCOPED_TRACE(testing::Message() << suffix << ", type " << type << ", " << width << " x " << height);
                Bytes payload;
                // The head is three 32-bit words, pixel byte count, width and height; for 17 x 9
                // in Bitmap24 the count is 17 * 9 * 3 = 459.
                png_test::put32(&payload, width * height * bitmapBytesPerPixel(type));
                png_test::put32(&payload, width);
                png_test::put32(&payload, height);
                const Bytes pixels = testing_support::Noise(size_t{width} * height * bitmapBytesPerPixel(type), width);
                payload.insert(payload.end(), pixels.begin(), pixels.end());
                // Only Bitmap8 carries the 768-byte palette after its pixels.
                if (type == kTypeBitmap8) payload.insert(payload.end(), palette.begin(), palette.end());
                platform::ByteBuffer file, back;
                ASSERT_EQ(format->exportTo(payload.data(), payload.size(), type, &file), ImageError::None);
                // entryType gets at most headBytes of the file, as a caller holding only the
                // file's head would.
                EXPECT_EQ(format->entryType(file.data(), std::min(file.size(), format->headBytes)), type);
                ASSERT_TRUE(format->import(file.data(), file.size(), type, &back).ok());
                EXPECT_TRUE(Bytes(back.begin(), back.end()) == payload);
            }
        }
    }
}

}  // namespace
}  // namespace image
