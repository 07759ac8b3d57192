// PCX reader: header facts, run-length decoding of the four layouts we
// support (256 colours in one 8-bit plane, 16 colours in four 1-bit planes or
// one 4-bit plane, 24-bit colour in three 8-bit planes) into an image of
// image_memory.h, and the palette (256-colour trailer or header palette).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "image/image_memory.h"

namespace image {

constexpr size_t kPcxHeaderSize = 128;
constexpr uint8_t kPcxManufacturer = 10;
constexpr uint8_t kPcxRunLengthEncoding = 1;
// Offset of the 16 header palette triples.
constexpr size_t kPcxHeaderPaletteOffset = 16;
// Marker byte and 256 triples at the end of a 256-colour file.
constexpr size_t kPcxTrailerSize = 769;
constexpr uint8_t kPcxTrailerMarker = 12;
// Smallest read area of the decoder; lines longer than half of it get a
// larger one.
constexpr size_t kPcxReadArea = 65540;

struct PcxInfo {
    uint32_t version = 0;
    uint32_t width = 0;         // xmax - xmin + 1, 32-bit wrap-around kept
    uint32_t height = 0;        // ymax - ymin + 1
    uint32_t bitsPerPlane = 0;
    uint32_t planes = 0;
    uint32_t bytesPerLine = 0;  // per plane
    uint32_t paletteInfo = 0;
    uint32_t bitsPerPixel = 0;  // planes x bits; 4 x 1 and every 4-bit layout count as 8
};

enum class PcxLayout {
    None,       // not decoded
    Colour256,  // 1 x 8
    Planar16,   // 4 x 1
    Packed16,   // 1 x 4
    Rgb24,      // 3 x 8
};

// The default 16-colour table (red, green, blue) given to 16-colour files
// that carry no palette.
extern const std::array<std::array<uint8_t, 3>, 16> kPcxDefaultPalette;

// Fills info from the first 128 bytes of a file: Ok, or BadFormat with info
// cleared when the manufacturer or encoding byte is wrong.
ImageResult decodePcxInfo(const uint8_t header[kPcxHeaderSize], PcxInfo* info);

PcxLayout pcxLayout(const PcxInfo& info);
// Bits per pixel of the image a layout fills: 8, 24, or 0 for None.
uint32_t pcxLayoutBitsPerPixel(PcxLayout layout);

// Size checks made before anything is allocated from the header: width and
// height 1 to 32768, and bytes per line enough for the width. BadRange when
// one fails.
ImageResult checkPcxSize(const PcxInfo& info);

// Ok, OpenFailed (cannot open or read), or BadFormat (not a PCX file,
// including a file shorter than its header); on BadFormat info is zero.
ImageResult readPcxInfo(const std::string& path, PcxInfo* info);

// Decodes the picture into image's working area (first scan line at its
// top row) and sets its colour table. Ok, a validation code, OpenFailed,
// BadFormat (layout not decoded), BadDepth (layout does not fill an image of
// this depth), BadRange (sizes refused by checkPcxSize) or NoMemory. Data
// that ends early leaves the rows below untouched and is not an error.
ImageResult loadPcx(const std::string& path, ImageDescriptor* image);

// Writes the file's palette into colourTable (blue, green, red, 0 entries;
// tableBytes must hold the entries written). Returns the number of entries
// written (256 or 16), 0 when the file carries none, or a negative
// ImageResult.
int readPcxPalette(const std::string& path, uint8_t* colourTable, size_t tableBytes);

// Expands run-length data into count bytes of destination, reading at most
// available bytes of source. A run cut off by the end of the line has its
// marker byte rewritten to the copies still owed and is not consumed, so the
// next call resumes it. Sets *written (less than count only when the data
// ran out) and returns the source bytes consumed.
size_t decodePcxLine(uint8_t* destination, uint8_t* source, size_t available, size_t count,
                     size_t* written);

}  // namespace image
