/*
 * Builds and reshapes in-memory picture descriptors whose header, colour table and pixel rows
 * share one byte block owned by the descriptor, with header, colourTable and pixels pointing into
 * it. allocateImage lays out that block with a grey palette. The accessors read width, height and
 * depth back from the header words, but only while the header pointer still sits at the block's
 * start. Rows are stored bottom-up with a 4-byte-aligned stride, so pixelAddress maps a top-down
 * row to a memory row. validateImage puts a descriptor's working rectangle in order and checks it
 * before flipImageVertical swaps rows within it.
 */
#include "image/image_memory.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/file.h"

namespace image {
namespace {

// Header words are little-endian: low byte first.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool hasHeader(const ImageDescriptor& image) {
    // A default or released descriptor fails this test and so reads as width, height and depth 0
    // rather than through a stray pointer.
    return image.header != nullptr && image.block.size() >= kInfoHeaderSize &&
           image.header == image.block.data();
}

}  // namespace

// Field offsets: width 4, height 8, planes 12, depth 14, compression 16, image size 20,
// resolutions 24 and 28, colour counts 32 and 36; decodeInfoHeader reads the same offsets back.
void encodeInfoHeader(const BitmapInfoHeader& info, uint8_t out[kInfoHeaderSize]) {
    put32(out + 0, info.headerSize);
    put32(out + 4, static_cast<uint32_t>(info.width));
    put32(out + 8, static_cast<uint32_t>(info.height));
    put16(out + 12, info.planes);
    put16(out + 14, info.bitsPerPixel);
    put32(out + 16, info.compression);
    put32(out + 20, info.imageSize);
    put32(out + 24, static_cast<uint32_t>(info.xResolution));
    put32(out + 28, static_cast<uint32_t>(info.yResolution));
    put32(out + 32, info.coloursUsed);
    put32(out + 36, info.coloursImportant);
}

BitmapInfoHeader decodeInfoHeader(const uint8_t in[kInfoHeaderSize]) {
    BitmapInfoHeader info;
    info.headerSize = get32(in + 0);
    // Signed fields round-trip through their unsigned bit pattern.
    info.width = static_cast<int32_t>(get32(in + 4));
    info.height = static_cast<int32_t>(get32(in + 8));
    info.planes = get16(in + 12);
    info.bitsPerPixel = get16(in + 14);
    info.compression = get32(in + 16);
    info.imageSize = get32(in + 20);
    info.xResolution = static_cast<int32_t>(get32(in + 24));
    info.yResolution = static_cast<int32_t>(get32(in + 28));
    info.coloursUsed = get32(in + 32);
    info.coloursImportant = get32(in + 36);
    return info;
}

uint64_t imageStride(uint32_t width, uint32_t bitsPerPixel) {
    // Bits per row are rounded up to a multiple of 32 and expressed in bytes: 10 pixels at 24 bits
    // give (240 + 31) >> 3 = 33, masked to 32; at 8 bits (80 + 31) >> 3 = 13, masked to 12.
    return ((static_cast<uint64_t>(bitsPerPixel) * width + 31) >> 3) & ~uint64_t{3};
}

uint32_t imageWidth(const ImageDescriptor& image) {
    return hasHeader(image) ? get32(image.header + 4) : 0;
}

uint32_t imageHeight(const ImageDescriptor& image) {
    return hasHeader(image) ? get32(image.header + 8) : 0;
}

uint32_t imageBitsPerPixel(const ImageDescriptor& image) {
    return hasHeader(image) ? get16(image.header + 14) : 0;
}

uint8_t* pixelAddress(const ImageDescriptor& image, uint32_t x, uint32_t y) {
    // y counts from the top, so with height 4, y 0 is memory row 3; no bounds are checked, so y
    // must be below the height.
    const size_t row = static_cast<size_t>(imageHeight(image)) - 1 - y;
    return image.pixels + row * image.stride +
           static_cast<size_t>(imageBitsPerPixel(image)) * x / 8;
}

ImageResult allocateImage(ImageDescriptor* image, uint32_t width, uint32_t height,
                          uint32_t bitsPerPixel) {
    *image = ImageDescriptor{};
    // A 4-bit request is held as 8 bits, one index per byte.
    if (bitsPerPixel == 4) bitsPerPixel = 8;
    if (bitsPerPixel != 8 && bitsPerPixel != 24) return ImageResult::BadDepth;
    if (width == 0 || height == 0) return ImageResult::BadRange;
    // The header holds width and height as positive 32-bit signed values and
    // the pixel size as an unsigned 32-bit one.
    const uint32_t maxSigned = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
    if (width > maxSigned || height > maxSigned) return ImageResult::BadRange;
    const uint64_t stride = imageStride(width, bitsPerPixel);
    const uint64_t pixelBytes = stride * height;
    // The image-size header word is 32-bit, so larger pixel areas are refused.
    if (pixelBytes > std::numeric_limits<uint32_t>::max()) return ImageResult::BadRange;

    // An 8-bit picture gets the full table; a 24-bit one has none, so its pixels start right after
    // the header.
    const uint32_t colours = bitsPerPixel == 8 ? kMaxColours : 0;
    const uint64_t total = kInfoHeaderSize + uint64_t{kColourEntrySize} * colours + pixelBytes;
    if (total > std::numeric_limits<size_t>::max()) return ImageResult::NoMemory;
    // Zero-filled: rows the reader never reaches hold zeros, not old heap bytes.
    std::vector<uint8_t> block;
    if (platform::ResizeBuffer(&block, static_cast<size_t>(total)) != 0) {
        return ImageResult::NoMemory;
    }

    BitmapInfoHeader info;
    info.headerSize = kInfoHeaderSize;
    info.width = static_cast<int32_t>(width);
    info.height = static_cast<int32_t>(height);
    info.planes = 1;
    info.bitsPerPixel = static_cast<uint16_t>(bitsPerPixel);
    info.imageSize = static_cast<uint32_t>(pixelBytes);
    info.coloursUsed = colours;
    info.coloursImportant = colours;
    encodeInfoHeader(info, block.data());

    image->block = std::move(block);
    image->header = image->block.data();
    image->colourTable = image->header + kInfoHeaderSize;
    // setGreyPalette reads depth and colour count from the header just written, so it must follow
    // encodeInfoHeader and the colourTable assignment.
    setGreyPalette(image);
    image->pixels = image->colourTable + kColourEntrySize * colours;
    image->stride = static_cast<uint32_t>(stride);
    image->left = 0;
    image->top = 0;
    // The working rectangle starts as the whole picture, with inclusive right and bottom edges.
    image->right = width - 1;
    image->bottom = height - 1;
    return ImageResult::Ok;
}

ImageResult releaseImage(ImageDescriptor* image) {
    // Nothing to free: say so rather than touch an absent header.
    if (!hasHeader(*image)) return ImageResult::NoPixels;
    *image = ImageDescriptor{};
    return ImageResult::Ok;
}

ImageResult validateImage(ImageDescriptor* image) {
    if (image->pixels == nullptr) return ImageResult::NoPixels;
    if (!hasHeader(*image)) return ImageResult::BadRange;
    // Swaps put a reversed rectangle in order inside the descriptor itself, which is why it is
    // passed by pointer.
    if (image->left > image->right) std::swap(image->left, image->right);
    if (image->top > image->bottom) std::swap(image->top, image->bottom);
    const uint32_t width = imageWidth(*image);
    const uint32_t height = imageHeight(*image);
    const uint32_t bits = imageBitsPerPixel(*image);
    // The inclusive edges must lie inside the picture and below kMaxImageSide.
    if (image->right >= width || image->right >= kMaxImageSide) return ImageResult::BadRange;
    if (image->bottom >= height || image->bottom >= kMaxImageSide) return ImageResult::BadRange;
    // The stride must hold a row of bits x width / 8 bytes.
    if (static_cast<uint64_t>(bits) * width / 8 > image->stride) return ImageResult::BadRange;
    // The rows must lie inside the block the descriptor owns.
    const uint8_t* begin = image->block.data();
    const uint8_t* end = begin + image->block.size();
    // The depth is tested only after the pointers, so BadDepth is reported only for a descriptor
    // whose layout is otherwise in order.
    if (image->pixels < begin || image->pixels > end ||
        static_cast<uint64_t>(image->stride) * height >
            static_cast<uint64_t>(end - image->pixels)) {
        return ImageResult::BadRange;
    }
    if (bits != 8 && bits != 24) return ImageResult::BadDepth;
    return ImageResult::Ok;
}

void setGreyPalette(ImageDescriptor* image) {
    if (image->colourTable == nullptr || !hasHeader(*image)) return;
    const uint32_t bits = imageBitsPerPixel(*image);
    if (bits == 24) return;
    uint32_t n = get32(image->header + 32);
    // No count in the header means a full table for the depth: 1 << bits, or 256 at 32 bits and
    // above.
    if (n == 0) n = bits < 32 ? (uint32_t{1} << bits) : kMaxColours;
    // The table never has room for more than 256 entries.
    n = std::min(n, kMaxColours);
    image->colourCount = static_cast<int32_t>(n);
    image->flags = kGreyRampFlag;
    // Levels step evenly from 0: n 16 gives step 16 and levels 0 to 240, and allocateImage's 256
    // entries give level i for entry i.
    const uint32_t step = kMaxColours / n;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t* entry = image->colourTable + kColourEntrySize * i;
        const auto level = static_cast<uint8_t>(i * step);
        // Blue, green and red get the same level; the fourth byte is set to 0.
        entry[0] = level;
        entry[1] = level;
        entry[2] = level;
        entry[3] = 0;
    }
}

ImageResult flipImageVertical(ImageDescriptor* source, ImageDescriptor* destination) {
    if (ImageResult r = validateImage(source); r != ImageResult::Ok) return r;
    if (ImageResult r = validateImage(destination); r != ImageResult::Ok) return r;
    const uint32_t bits = imageBitsPerPixel(*source);
    if (bits != imageBitsPerPixel(*destination)) return ImageResult::BadDepth;

    // The flipped area is as large as both rectangles allow; the edges are inclusive, so a
    // rectangle from 0 to 3 gives 4 rows.
    const uint32_t rows = std::min(source->bottom - source->top, destination->bottom - destination->top) + 1;
    const uint32_t cols = std::min(source->right - source->left, destination->right - destination->left) + 1;
    // Only whole bytes per pixel occur, as validateImage passes only depths 8 and 24.
    const size_t rowBytes = static_cast<size_t>(bits / 8) * cols;
    std::vector<uint8_t> scratch;
    if (platform::ResizeBuffer(&scratch, rowBytes) != 0) return ImageResult::NoMemory;

    // Row r of the area (counted down the picture) lies r strides below its top row.
    uint8_t* srcTop = pixelAddress(*source, source->left, source->top);
    uint8_t* dstTop = pixelAddress(*destination, destination->left, destination->top);
    // Pairs row i with row rows - 1 - i: 5 rows give the pairs (0, 4), (1, 3) and (2, 2).
    for (uint32_t i = 0; i < (rows + 1) / 2; ++i) {
        const uint32_t j = rows - 1 - i;
        // Memory is bottom-up, so rows further down the picture lie at lower addresses, hence the
        // subtraction.
        uint8_t* srcUpper = srcTop - static_cast<size_t>(i) * source->stride;
        uint8_t* srcLower = srcTop - static_cast<size_t>(j) * source->stride;
        uint8_t* dstUpper = dstTop - static_cast<size_t>(i) * destination->stride;
        uint8_t* dstLower = dstTop - static_cast<size_t>(j) * destination->stride;
        // The upper source row goes to scratch first: when source and destination are the same,
        // the next write would overwrite it before it is copied down.
        std::memcpy(scratch.data(), srcUpper, rowBytes);
        // memmove: in place with an odd row count the middle row meets itself.
        std::memmove(dstUpper, srcLower, rowBytes);
        std::memmove(dstLower, scratch.data(), rowBytes);
    }
    return ImageResult::Ok;
}

}  // namespace image
