// PCX import on bytes in memory: header facts, the run-length decoder, the
// colour-table rules, and loadPcx, which decodes a whole PCX file straight
// into the rows of a Bitmap8 or Bitmap24 payload (bitmap_payload.h).
//
// Five layouts (planes x bits per plane) are decoded: 256 colours in one
// 8-bit plane (1 x 8), 16 colours in four 1-bit planes (4 x 1) or one 4-bit
// plane (1 x 4), 24-bit colour in three 8-bit planes (3 x 8), and 24-bit
// colour with alpha in four 8-bit planes (4 x 8, what editors write once a
// picture has an alpha channel), taken only when every pixel is opaque. The
// image data follows the 128-byte header and runs to the end of the file:
// for each scan line from the top down, bytes-per-line bytes of plane 0, then
// of plane 1, and so on; runs may go on from one plane or line into the next.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "image/bitmap_payload.h"
#include "image/image_error.h"
#include "platform/byte_buffer.h"

namespace image {

constexpr size_t kPcxHeaderSize = 128;
constexpr uint8_t kPcxManufacturer = 10;
constexpr uint8_t kPcxRunLengthEncoding = 1;
// Offset of the 16 header palette triples.
constexpr size_t kPcxHeaderPaletteOffset = 16;
constexpr size_t kPcxHeaderPaletteBytes = 48;
// Marker byte and 256 triples at the end of a 256-colour file.
constexpr size_t kPcxTrailerSize = 769;
constexpr uint8_t kPcxTrailerMarker = 12;
// A data byte above kPcxRunMarker starts a run: its low six bits are the
// length (1 to 63) and the next byte the value. Every other byte, 0xC0
// included, is one byte of its own value.
constexpr uint8_t kPcxRunMarker = 0xC0;
constexpr uint8_t kPcxRunLengthMask = 0x3F;
constexpr size_t kPcxLongestRun = 63;
// PCX files are read whole into memory only below this size: twice the
// largest payload, about what the largest picture takes at the worst
// run-length packing (two bytes for every byte). The exporter makes no file
// this large.
constexpr uint64_t kMaxPcxFileBytes = uint64_t{1} << 32;

struct PcxInfo {
    uint32_t version = 0;
    uint32_t width = 0;         // xmax - xmin + 1, 32-bit wrap-around kept
    uint32_t height = 0;        // ymax - ymin + 1
    uint32_t bitsPerPlane = 0;
    uint32_t planes = 0;
    uint32_t bytesPerLine = 0;  // per plane
    uint32_t bitsPerPixel = 0;  // planes x bits; 4 x 1 and every 4-bit layout count as 8
};

// The most opaque alpha value of the 4 x 8 layout's fourth plane.
constexpr uint8_t kPcxOpaque = 0xFF;

enum class PcxLayout {
    None,       // not decoded
    Colour256,  // 1 x 8
    Planar16,   // 4 x 1
    Packed16,   // 1 x 4
    Rgb24,      // 3 x 8
    Rgba32,     // 4 x 8: red, green, blue, alpha
};

// The default 16-colour table (red, green, blue) given to 16-colour files
// that carry no palette.
extern const std::array<std::array<uint8_t, 3>, 16> kPcxDefaultPalette;

// Fills info from the header at the start of file: true, or false with info
// cleared when the file is shorter than the header or its manufacturer or
// encoding byte is wrong.
bool readPcxInfo(const uint8_t* file, size_t size, PcxInfo* info);

PcxLayout pcxLayout(const PcxInfo& info);
// Bits per pixel of the payload a layout is decoded into: 8, 24 (Rgba32
// too), or 0 for None.
uint32_t pcxLayoutBitsPerPixel(PcxLayout layout);

// The layout in words, for messages: "1 plane of 8 bits, 256 colours",
// "4 planes of 1 bit, 16 colours", "3 planes of 8 bits", "4 planes of 8
// bits" (the colours are named up to 8 bits per pixel).
std::string describePcxLayout(const PcxInfo& info);

// Size checks made before anything is allocated from the header: the
// picture's size for a payload of entryType (checkBitmapSize), and bytes per
// line enough for the width.
bool checkPcxSize(const PcxInfo& info, uint32_t entryType);

// Entry type of a PCX file from its header bytes (the first size bytes of
// the file; 128 are needed): 16 for 8 bits per pixel, 17 for 24 and for the
// 4 x 8 layout, 0 when it is not PCX or has another depth.
uint32_t pcxEntryType(const uint8_t* header, size_t size);

// Where the decoder stands in run-length data. A run that goes on past the
// bytes one call asks for is carried here, and the next call goes on with it.
struct PcxRunCursor {
    size_t position = 0;  // next unread data byte
    size_t owed = 0;      // copies of value the current run still owes
    uint8_t value = 0;
};

// Expands the next count bytes of the run-length data (data, size) at the
// cursor: the first keep of them (keep <= count) go to destination, the rest
// are dropped (a scan line's padding). Returns the bytes expanded: count, or
// fewer when the data ends first (a run marker without its value byte ends
// it too). Never reads past size or writes past keep.
size_t decodePcxLine(const uint8_t* data, size_t size, PcxRunCursor* cursor,
                     uint8_t* destination, size_t keep, size_t count);

// Writes the 256 palette triples (red, green, blue) of an 8-bit picture,
// file being one readPcxInfo accepted and info its facts. Versions 2 and 5
// give the 768 bytes behind a trailer marker (256-colour layout only: the
// byte 769 from the end of the file is 12), otherwise the 16 header palette
// triples; other versions give the default 16-colour table to the
// 16-colour layouts and nothing to the 256-colour one. Entries not given are
// the grey ramp (i, i, i).
void readPcxPalette(const uint8_t* file, size_t size, const PcxInfo& info,
                    uint8_t triples[kPaletteBytes]);

// Decodes a whole PCX file (size bytes) into the payload of a Bitmap8 or
// Bitmap24 entry (entryType 16 or 17), its scan lines written straight into
// the payload's rows. Checks, in order: the header (NotThisFormat), the
// layout against the type's depth (Layout), the sizes (BadSize, see
// checkPcxSize), a file too short for the picture even at the best
// run-length packing (CutShort, before any allocation), the payload's
// memory (NoMemory); data that ends before the last scan line gives
// CutShort, a 4 x 8 picture with a pixel not fully opaque Transparent.
// payload holds the payload after success and nothing after a refusal,
// whose found names the layout (or, for NotThisFormat, what the file is).
ImageOutcome loadPcx(const uint8_t* file, size_t size, uint32_t entryType, platform::ByteBuffer* payload);

}  // namespace image
