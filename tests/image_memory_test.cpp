/*
 * Tests allocation, validation, vertical flipping and release of images that live in one block: a
 * 40-byte info header, a 256-entry grey table for 8-bit depths, then rows padded to the stride.
 * Each test allocates descriptors with allocateImage before any other call, writes rows through
 * pixelAddress in paint, and compares snapshots taken with pixelBlock before and after. A refused
 * allocation also empties a descriptor that held an image, and release empties it once, answering
 * NoPixels after that.
 */
#include "image/image_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/fault_injection.h"

namespace image {
namespace {

// Gives every byte of every row a value made from its row and offset.
void paint(const ImageDescriptor& img) {
    const uint32_t h = imageHeight(img);
    // Counts only the used bytes of a row: 3 pixels at 24 bits give 9 while the stride is 12, so
    // the padding bytes keep their zero.
    const uint32_t rowBytes = imageWidth(img) * imageBitsPerPixel(img) / 8;
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* row = pixelAddress(img, 0, y);
        // Every painted byte is at least 1, so it never matches the zero padding, and y * 16 keeps
        // rows apart while a row has fewer than 16 used bytes (5 pixels at 24 bits use 15).
        for (uint32_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(y * 16 + i + 1);
    }
}

std::vector<uint8_t> pixelBlock(const ImageDescriptor& img) {
    // Takes stride * height bytes from the first row, so the padding of every row is compared too.
    return std::vector<uint8_t>(img.pixels, img.pixels + static_cast<size_t>(img.stride) * imageHeight(img));
}

TEST(ImageMemoryTest, AllocatesHeaderGreyTableAndZeroedRows) {
    // The stride is the row rounded up to 4 bytes (3 pixels at 24 bits: 9 to 12; 5 pixels: 15 to
    // 16); colours is 256 for 8-bit storage and 0 for 24 bits.
    const struct {
        uint32_t width, height, bits;
        uint32_t stride, storedBits, colours;
    } cases[] = {
        {3, 2, 8, 4, 8, 256},  {4, 2, 8, 4, 8, 256},  {3, 2, 24, 12, 24, 0},
        {5, 1, 24, 16, 24, 0}, {3, 2, 4, 4, 8, 256},  // 4 bits are served as 8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " bits " << c.bits);
        // Dirty the heap with a block of the same size first: the new image
        // must not show its bytes.
        {
            // The block is filled with 0xAB and released first so a same-sized allocation may
            // reuse it; the all-zero check at the end then shows the rows are cleared.
            ImageDescriptor old;
            ASSERT_EQ(allocateImage(&old, c.width, c.height, c.bits), ImageResult::Ok);
            std::memset(old.block.data(), 0xAB, old.block.size());
            releaseImage(&old);
        }
        ImageDescriptor img;
        ASSERT_EQ(allocateImage(&img, c.width, c.height, c.bits), ImageResult::Ok);
        EXPECT_EQ(img.stride, c.stride);
        const BitmapInfoHeader h = decodeInfoHeader(img.header);
        EXPECT_EQ(h.headerSize, 40u);
        EXPECT_EQ(h.width, static_cast<int32_t>(c.width));
        EXPECT_EQ(h.height, static_cast<int32_t>(c.height));
        EXPECT_EQ(h.planes, 1);
        EXPECT_EQ(h.bitsPerPixel, c.storedBits);
        EXPECT_EQ(h.compression, 0u);
        EXPECT_EQ(h.imageSize, c.stride * c.height);
        EXPECT_EQ(h.coloursUsed, c.colours);
        EXPECT_EQ(h.coloursImportant, c.colours);
        // For 3 x 2 at 8 bits: 40 + 4 * 256 + 4 * 2 = 1072 bytes.
        EXPECT_EQ(img.block.size(), 40 + 4 * c.colours + c.stride * c.height);
        EXPECT_EQ(img.pixels, img.header + 40 + 4 * c.colours);
        EXPECT_EQ(img.left, 0u);
        EXPECT_EQ(img.top, 0u);
        EXPECT_EQ(img.right, c.width - 1);
        EXPECT_EQ(img.bottom, c.height - 1);
        EXPECT_EQ(img.colourCount, static_cast<int32_t>(c.colours));
        for (uint32_t i = 0; i < c.colours; ++i) {
            const uint8_t* e = img.colourTable + 4 * i;
            // Entry i repeats i in its first three bytes and has 0 in the fourth.
            ASSERT_TRUE(e[0] == i && e[1] == i && e[2] == i && e[3] == 0) << "entry " << i;
        }
        if (c.colours != 0) {
            EXPECT_EQ(img.flags, kGreyRampFlag);
        }
        EXPECT_EQ(pixelBlock(img), std::vector<uint8_t>(img.stride * c.height, 0));
    }
}

TEST(ImageMemoryTest, RefusedAllocationsLeaveTheDescriptorEmpty) {
    // The result depends on which check fails first: at 16 bits the depth is refused before the
    // zero width.
    const struct {
        uint32_t width, height, bits;
        ImageResult result;
    } cases[] = {
        {0, 1, 24, ImageResult::BadRange},
        {0, 1, 16, ImageResult::BadDepth},  // the depth is tested first
        {1, 0, 8, ImageResult::BadRange},
        {1, 1, 1, ImageResult::BadDepth},
        {0x80000000u, 1, 8, ImageResult::BadRange},  // beyond the signed header fields
        {1, 0x80000000u, 8, ImageResult::BadRange},
        {0x7FFFFFFFu, 0x7FFFFFFFu, 24, ImageResult::BadRange},  // image size beyond 32 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " bits " << c.bits);
        ImageDescriptor img;
        // The descriptor holds a 2 x 2 image first, so each case proves that a refusal empties it.
        ASSERT_EQ(allocateImage(&img, 2, 2, 8), ImageResult::Ok);
        EXPECT_EQ(allocateImage(&img, c.width, c.height, c.bits), c.result);
        EXPECT_EQ(img.header, nullptr);
        EXPECT_EQ(img.pixels, nullptr);
        EXPECT_TRUE(img.block.empty());
    }

    // Faults are reset before and after so no armed fault reaches this allocation early or leaks
    // into later tests.
    platform::ResetFaults();
    platform::ArmFault(platform::FaultOp::Alloc, 1, ENOMEM);
    ImageDescriptor img;
    EXPECT_EQ(allocateImage(&img, 4, 4, 8), ImageResult::NoMemory);
    EXPECT_EQ(img.header, nullptr);
    platform::ResetFaults();
}

TEST(ImageMemoryTest, ValidationChecksAreaLimitAndStride) {
    ImageDescriptor wide;
    ASSERT_EQ(allocateImage(&wide, 32768, 1, 8), ImageResult::Ok);
    EXPECT_EQ(validateImage(&wide), ImageResult::Ok);
    // Allocation accepts 32769 pixels; only validation refuses them, in either direction.
    ASSERT_EQ(allocateImage(&wide, 32769, 1, 8), ImageResult::Ok);
    EXPECT_EQ(validateImage(&wide), ImageResult::BadRange);
    ImageDescriptor tall;
    ASSERT_EQ(allocateImage(&tall, 1, 32769, 24), ImageResult::Ok);
    EXPECT_EQ(validateImage(&tall), ImageResult::BadRange);

    ImageDescriptor img;
    ASSERT_EQ(allocateImage(&img, 4, 3, 8), ImageResult::Ok);
    img.left = 3;
    img.right = 1;
    img.top = 2;
    img.bottom = 0;
    // Validation swaps reversed bounds so that left <= right and top <= bottom, and still answers
    // Ok.
    EXPECT_EQ(validateImage(&img), ImageResult::Ok);
    EXPECT_EQ(img.left, 1u);
    EXPECT_EQ(img.right, 3u);
    EXPECT_EQ(img.top, 0u);
    EXPECT_EQ(img.bottom, 2u);

    img.right = 4;  // outside the picture
    EXPECT_EQ(validateImage(&img), ImageResult::BadRange);
    img.right = 3;
    img.stride = 3;  // shorter than a row
    EXPECT_EQ(validateImage(&img), ImageResult::BadRange);
    // A stride of 8 over 3 rows needs 24 bytes, but the block holds 12.
    img.stride = 8;  // rows would run past the block
    EXPECT_EQ(validateImage(&img), ImageResult::BadRange);
    img.stride = 4;
    uint8_t* header = img.header;
    img.header = nullptr;
    // A missing header gives BadRange, while missing pixels, or an empty descriptor, give
    // NoPixels.
    EXPECT_EQ(validateImage(&img), ImageResult::BadRange);
    img.header = header;
    img.pixels = nullptr;
    EXPECT_EQ(validateImage(&img), ImageResult::NoPixels);

    ImageDescriptor empty;
    EXPECT_EQ(validateImage(&empty), ImageResult::NoPixels);
}

TEST(ImageMemoryTest, FlipMirrorsRowsInPlaceAndLeavesPaddingAlone) {
    const struct {
        uint32_t width, height, bits;
    } cases[] = {{3, 3, 8}, {2, 4, 24}, {5, 1, 8}, {1, 2, 24}, {3, 5, 24}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " bits " << c.bits);
        ImageDescriptor img;
        ASSERT_EQ(allocateImage(&img, c.width, c.height, c.bits), ImageResult::Ok);
        paint(img);
        const std::vector<uint8_t> before = pixelBlock(img);
        // The same descriptor as source and destination flips in place.
        ASSERT_EQ(flipImageVertical(&img, &img), ImageResult::Ok);
        // Memory row r now holds what memory row height - 1 - r held; the
        // padding bytes (zero) travel with their rows and stay zero.
        const std::vector<uint8_t> after = pixelBlock(img);
        for (uint32_t r = 0; r < c.height; ++r) {
            EXPECT_TRUE(std::equal(after.begin() + r * img.stride, after.begin() + (r + 1) * img.stride,
                                   before.begin() + (c.height - 1 - r) * img.stride))
                << "row " << r;
        }
        // A second flip must restore every byte, padding included.
        ASSERT_EQ(flipImageVertical(&img, &img), ImageResult::Ok);
        EXPECT_EQ(pixelBlock(img), before);
    }
}

TEST(ImageMemoryTest, FlipBetweenImagesAndOfAWorkingArea) {
    ImageDescriptor src, dst;
    ASSERT_EQ(allocateImage(&src, 2, 3, 8), ImageResult::Ok);
    ASSERT_EQ(allocateImage(&dst, 2, 3, 8), ImageResult::Ok);
    paint(src);
    const std::vector<uint8_t> source = pixelBlock(src);
    ASSERT_EQ(flipImageVertical(&src, &dst), ImageResult::Ok);
    EXPECT_EQ(pixelBlock(src), source);
    for (uint32_t y = 0; y < 3; ++y) {
        // Only the 2 used bytes of each row are compared; the destination's padding is not.
        EXPECT_EQ(0, std::memcmp(pixelAddress(dst, 0, y), pixelAddress(src, 0, 2 - y), 2)) << "row " << y;
    }

    // Only rows 1 and 2, columns 1 and 2 of a 4 x 4 picture change places.
    ImageDescriptor img;
    ASSERT_EQ(allocateImage(&img, 4, 4, 8), ImageResult::Ok);
    paint(img);
    img.left = 1;
    img.right = 2;
    img.top = 1;
    img.bottom = 2;
    // For 8-bit pixels the byte offset equals x, so inside the area (1,1) takes (1,2)'s value: 2 *
    // 16 + 1 + 1 = 34.
    ASSERT_EQ(flipImageVertical(&img, &img), ImageResult::Ok);
    for (uint32_t y = 0; y < 4; ++y) {
        for (uint32_t x = 0; x < 4; ++x) {
            const bool inside = x >= 1 && x <= 2 && y >= 1 && y <= 2;
            const uint32_t fromY = inside ? 3 - y : y;
            EXPECT_EQ(*pixelAddress(img, x, y), static_cast<uint8_t>(fromY * 16 + x + 1)) << x << "," << y;
        }
    }

    ImageDescriptor deep;
    ASSERT_EQ(allocateImage(&deep, 2, 3, 24), ImageResult::Ok);
    const std::vector<uint8_t> untouched = pixelBlock(deep);
    // An 8-bit source and a 24-bit destination give BadDepth, and the destination keeps every
    // byte.
    EXPECT_EQ(flipImageVertical(&src, &deep), ImageResult::BadDepth);
    EXPECT_EQ(pixelBlock(deep), untouched);
}

TEST(ImageMemoryTest, ReleaseEmptiesTheDescriptorOnce) {
    ImageDescriptor img;
    // A descriptor that was never allocated gives NoPixels.
    EXPECT_EQ(releaseImage(&img), ImageResult::NoPixels);
    ASSERT_EQ(allocateImage(&img, 3, 3, 24), ImageResult::Ok);
    EXPECT_EQ(releaseImage(&img), ImageResult::Ok);
    EXPECT_EQ(img.header, nullptr);
    EXPECT_EQ(img.pixels, nullptr);
    EXPECT_TRUE(img.block.empty());
    EXPECT_EQ(releaseImage(&img), ImageResult::NoPixels);
}

}  // namespace
}  // namespace image
