// Bitmap payloads: the one in-memory form of a picture. PCX import
// (pcx_reader.h) writes a payload straight from the file's run-length data,
// PCX export (pcx_writer.h) reads one; both lay it out through this header.
//
// Payload layouts, all words 32-bit little-endian, rows from the top of the
// picture down without padding:
//   Bitmap8 (type 16):  byteCount = width x height, width, height,
//                       byteCount colour indices, 768 palette bytes (r, g, b);
//                       byteCount + 780 bytes in all.
//   Bitmap24 (type 17): byteCount = width x height x 3, width, height,
//                       byteCount pixel bytes (b, g, r); byteCount + 12 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/little_endian.h"

namespace image {

constexpr uint32_t kTypeBitmap8 = 16;
constexpr uint32_t kTypeBitmap24 = 17;

constexpr size_t kBitmapHeadBytes = 12;
constexpr size_t kPaletteBytes = 768;
// Widest and tallest picture held (and the most a PCX header can describe
// from xmin 0).
constexpr uint32_t kMaxImageSide = 32768;
// Payloads are refused from this size on.
constexpr uint64_t kMaxPayloadBytes = uint64_t{1} << 31;

// Bytes per pixel of a bitmap entry type: 1 for Bitmap8, 3 for Bitmap24, 0
// for every other type.
uint32_t bitmapBytesPerPixel(uint32_t entryType);

// Bytes behind the rows: the palette of a Bitmap8 payload, none otherwise.
size_t bitmapPaletteBytes(uint32_t entryType);

// Size of the payload of a width x height picture of a bitmap entry type
// (width and height at most kMaxImageSide, so the product cannot wrap).
uint64_t bitmapPayloadSize(uint32_t entryType, uint32_t width, uint32_t height);

// Whether a payload of size bytes whose first bytes are head (at least
// kBitmapHeadBytes of them when size has that many) is laid out as its
// entry type says: a bitmap's head words must give its length; payloads of
// other types have no head to check.
bool bitmapHeadAgrees(uint32_t entryType, const uint8_t* head, uint64_t size);

// Little-endian words appended, as PCX headers hold them.
void appendU16(std::vector<uint8_t>* out, uint16_t value);
void appendU32(std::vector<uint8_t>* out, uint32_t value);

// Empties out and makes room for size bytes to be appended without another
// allocation; false (out empty) when the memory cannot be had. Nothing is
// written yet: payloads are appended row by row, so no byte is filled twice
// over the whole picture.
bool reserveBytes(std::vector<uint8_t>* out, uint64_t size);


}  // namespace image
