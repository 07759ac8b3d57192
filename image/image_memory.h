// In-memory image: one heap block holding a 40-byte bitmap information
// header, a colour table (256 entries of blue, green, red, 0 for 8-bit
// images, none for 24-bit ones) and the pixel rows, bottom row first, each
// row padded to a multiple of 4 bytes. ImageDescriptor points into the block
// and marks a working area that the reader and the flip operate on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace image {

// Results of the image routines: 0 or negative.
enum class ImageResult : int32_t {
    Ok = 0,
    BadRange = -1,      // zero or oversized dimensions, no header, area outside the image
    OpenFailed = -4,    // the file cannot be opened (or read)
    NoMemory = -14,     // a block or buffer could not be allocated
    BadFormat = -16,    // not a PCX file, or a layout that is not decoded
    BadDepth = -26,     // bits per pixel other than 8 or 24, or images of different depth
    NoPixels = -42,     // the descriptor holds no pixel memory
};

constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kColourEntrySize = 4;
constexpr uint32_t kMaxColours = 256;
// Largest working-area coordinate + 1 that validation accepts.
constexpr uint32_t kMaxImageSide = 32768;

// The 40-byte information header as it lies at the start of the block.
struct BitmapInfoHeader {
    uint32_t headerSize = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint16_t planes = 0;
    uint16_t bitsPerPixel = 0;
    uint32_t compression = 0;
    uint32_t imageSize = 0;
    int32_t xResolution = 0;
    int32_t yResolution = 0;
    uint32_t coloursUsed = 0;
    uint32_t coloursImportant = 0;
};

void encodeInfoHeader(const BitmapInfoHeader& info, uint8_t out[kInfoHeaderSize]);
BitmapInfoHeader decodeInfoHeader(const uint8_t in[kInfoHeaderSize]);

struct ImageDescriptor {
    ImageDescriptor() = default;
    // The pointers below point into block, so a copy would alias the
    // original's memory; moving keeps them valid.
    ImageDescriptor(const ImageDescriptor&) = delete;
    ImageDescriptor& operator=(const ImageDescriptor&) = delete;
    ImageDescriptor(ImageDescriptor&&) = default;
    ImageDescriptor& operator=(ImageDescriptor&&) = default;

    uint8_t* pixels = nullptr;       // first byte of the bottom row
    uint32_t left = 0;               // working area, inclusive, row 0 = top
    uint32_t top = 0;
    uint32_t right = 0;
    uint32_t bottom = 0;
    uint32_t stride = 0;             // bytes per pixel row
    uint8_t* colourTable = nullptr;  // behind the header; == pixels for 24 bits
    int32_t colourCount = 0;         // meaningful colour-table entries
    uint32_t flags = 0;              // bit 0: the table holds the grey ramp
    uint8_t* header = nullptr;       // start of the image block
    std::vector<uint8_t> block;      // the image block itself (owned)
};

constexpr uint32_t kGreyRampFlag = 1;

// Row length in bytes rounded up to a multiple of 4.
uint64_t imageStride(uint32_t width, uint32_t bitsPerPixel);

// Geometry read back from the block's header (0 for an empty descriptor).
uint32_t imageWidth(const ImageDescriptor& image);
uint32_t imageHeight(const ImageDescriptor& image);
uint32_t imageBitsPerPixel(const ImageDescriptor& image);

// Address of the pixel at column x, row y (row 0 = top of the picture).
// The caller has validated the image and keeps x, y inside it.
uint8_t* pixelAddress(const ImageDescriptor& image, uint32_t x, uint32_t y);

// Allocates a zero-filled image of 8 or 24 bits per pixel (4 is served as
// 8) with a grey colour table. The descriptor is emptied first and stays
// empty on failure: BadDepth, BadRange (zero size, or a size the header
// cannot describe), NoMemory.
ImageResult allocateImage(ImageDescriptor* image, uint32_t width, uint32_t height,
                          uint32_t bitsPerPixel);

// Frees the block and empties the descriptor. An empty descriptor gives
// NoPixels and nothing changes.
ImageResult releaseImage(ImageDescriptor* image);

// Checks the descriptor before pixels are touched; may swap the working
// area's corners into order.
ImageResult validateImage(ImageDescriptor* image);

// Fills an 8-bit image's colour table with the grey ramp (entry i = i, i, i)
// and marks it in flags; leaves a 24-bit image alone.
void setGreyPalette(ImageDescriptor* image);

// Mirrors source's working area top to bottom into destination's. Source and
// destination may be the same descriptor.
ImageResult flipImageVertical(ImageDescriptor* source, ImageDescriptor* destination);

}  // namespace image
