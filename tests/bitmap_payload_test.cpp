// The one size check of a picture and the head words of bitmap payloads.
#include "image/bitmap_payload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace image {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds a payload of size zero bytes whose first three little-endian 32-bit words are count,
// width and height. For example, head(18, 3, 2, 30) gives 18,0,0,0, 3,0,0,0, 2,0,0,0 and then 18
// zero bytes; size must be at least 12.
Bytes head(uint32_t count, uint32_t width, uint32_t height, size_t size) {
    Bytes b(size, 0);
    for (int i = 0; i < 4; ++i) {
        b[i] = static_cast<uint8_t>(count >> (8 * i));
        b[4 + i] = static_cast<uint8_t>(width >> (8 * i));
        b[8 + i] = static_cast<uint8_t>(height >> (8 * i));
    }
    return b;
}

// Only checkBitmapSize is tested here. 32768 x 21846 x 3 = 2147549184 passes 2^31, while 21845
// rows give 2147450880. Types 0 and 1 are refused as not being bitmap types.
TEST(BitmapSizeTest, SidesAndPayloadBound) {
    const struct {
        uint32_t type, width, height;
        bool fits;
    } cases[] = {
        {kTypeBitmap8, 1, 1, true},
        {kTypeBitmap8, 32768, 32768, true},  // 2^30 + 780 bytes
        {kTypeBitmap24, 32768, 21845, true},  // the largest payload below 2^31
        {kTypeBitmap24, 32768, 21846, false},
        {kTypeBitmap8, 0, 5, false},
        {kTypeBitmap24, 5, 0, false},
        {kTypeBitmap8, 32769, 1, false},
        {kTypeBitmap24, 1, 32769, false},
        {kTypeBitmap24, 2900561549u, 4239809835u, false},
        {1, 5, 5, false},
        {0, 5, 5, false},
    };
    for (const auto& c : cases) {
        // The streamed message names the failing row, because the loop would otherwise hide which
        // case failed.
        EXPECT_EQ(checkBitmapSize(c.type, c.width, c.height), c.fits)
            << "type " << c.type << ", " << c.width << " x " << c.height;
    }
}

// The head words must pass the size check before they are multiplied: a
// Bitmap24 entry of 25 bytes claiming 2900561549 x 4239809835 pixels (whose
// product times 3 wraps to 13 in 64 bits) is no sound bitmap.
TEST(BitmapSizeTest, HeadWordsAgreeOnlyWithinTheSizeCheck) {
    const struct {
        const char* name;
        uint32_t type;
        Bytes payload;
        ImageError error;
    } cases[] = {
        {"a sound Bitmap24", kTypeBitmap24, head(18, 3, 2, 30), ImageError::None},
        {"a sound Bitmap8", kTypeBitmap8, head(6, 3, 2, 786), ImageError::None},
        {"sides that wrap", kTypeBitmap24, head(13, 2900561549u, 4239809835u, 25), ImageError::BadSize},
        {"a width of 0", kTypeBitmap8, head(0, 0, 5, 780), ImageError::BadSize},
        {"the count of the other depth", kTypeBitmap24, head(6, 3, 2, 30), ImageError::BadHead},
        {"a byte more", kTypeBitmap8, head(6, 3, 2, 787), ImageError::BadHead},
        {"shorter than the head", kTypeBitmap8, Bytes(11, 0), ImageError::BadHead},
        {"Data", 1, Bytes(3, 0), ImageError::NotABitmap},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BitmapHead h;
        // readBitmapHead is expected to return the case's error.
        EXPECT_EQ(readBitmapHead(c.payload.data(), c.payload.size(), c.type, &h), c.error);
        // bitmapHeadAgrees is true for a sound bitmap and for a payload of a non-bitmap type, so
        // it refuses only bitmaps whose head words fail.
        EXPECT_EQ(bitmapHeadAgrees(c.type, c.payload.data(), c.payload.size()),
                  c.error == ImageError::None || c.error == ImageError::NotABitmap);
        if (c.error == ImageError::None) {
            EXPECT_EQ(h.width, 3u);
            EXPECT_EQ(h.height, 2u);
            // The rows start right after the 12 head bytes.
            EXPECT_EQ(h.rows, c.payload.data() + kBitmapHeadBytes);
            // A sound Bitmap8 has 3 x 2 = 6 pixel bytes, so its palette starts at 12 + 6 = 18, and
            // 786 = 18 + 768.
            EXPECT_EQ(h.palette, c.type == kTypeBitmap8 ? c.payload.data() + 18 : nullptr);
        } else {
            // On any error, rows is expected to be null.
            EXPECT_EQ(h.rows, nullptr);
        }
    }
}

}  // namespace
}  // namespace image
