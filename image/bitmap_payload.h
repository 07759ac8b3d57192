// Bitmap payloads: the one in-memory form of a picture. Every picture format
// (picture_format.h) imports into it and exports from it.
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

#include "image/image_error.h"

namespace image {

constexpr uint32_t kTypeBitmap8 = 16;
constexpr uint32_t kTypeBitmap24 = 17;

constexpr size_t kBitmapHeadBytes = 12;
constexpr size_t kPaletteBytes = 768;
// Widest and tallest picture held (and the most a PCX header can describe
// from xmin 0).
constexpr uint32_t kMaxImageSide = 32768;
// Payloads are refused from this size on: an entry's size is a 32-bit word,
// and a payload this large is far beyond any picture the game shows.
constexpr uint64_t kMaxPayloadBytes = uint64_t{1} << 31;

// Bytes per pixel of a bitmap entry type: 1 for Bitmap8, 3 for Bitmap24, 0
// for every other type.
uint32_t bitmapBytesPerPixel(uint32_t entryType);

// Bytes behind the rows: the palette of a Bitmap8 payload, none otherwise.
size_t bitmapPaletteBytes(uint32_t entryType);

// Size of the payload of a width x height picture of a bitmap entry type.
// Width and height must be at most kMaxImageSide (checkBitmapSize checks
// them first): with any 32-bit sides the product could wrap.
uint64_t bitmapPayloadSize(uint32_t entryType, uint32_t width, uint32_t height);

// The one size check of a picture, made by every import and export and by
// verify before anything is allocated from the sizes: true when entryType is
// Bitmap8 or Bitmap24, width and height are 1 to kMaxImageSide, and the
// payload is below kMaxPayloadBytes.
bool checkBitmapSize(uint32_t entryType, uint32_t width, uint32_t height);

// The facts of a payload's head, read by readBitmapHead.
struct BitmapHead {
    uint32_t width = 0;
    uint32_t height = 0;
    const uint8_t* rows = nullptr;     // the first row
    const uint8_t* palette = nullptr;  // Bitmap8: the 768 palette bytes; null for Bitmap24
};

// Reads and checks the head of a payload (size bytes) of entryType, in this
// order: the type (NotABitmap), a payload shorter than its head (BadHead),
// width and height by checkBitmapSize (BadSize), the byte count and the
// length against them (BadHead). None fills head.
ImageError readBitmapHead(const uint8_t* payload, uint64_t size, uint32_t entryType, BitmapHead* head);

// Whether a payload of size bytes whose first bytes are head (at least
// kBitmapHeadBytes of them when size has that many) is laid out as its
// entry type says: a bitmap's head words must pass checkBitmapSize and give
// its length; payloads of other types have no head to check.
bool bitmapHeadAgrees(uint32_t entryType, const uint8_t* head, uint64_t size);

}  // namespace image
