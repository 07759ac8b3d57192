// PCX export: a Bitmap8 or Bitmap24 payload (bitmap_payload.h) written back
// as a PCX file in memory, one that loadPcx turns back into the very same
// payload.
//
// The file: a version 5 header (manufacturer 10, run-length encoding, 8
// bits per plane, xmin = ymin = 0, xmax = width - 1, ymax = height - 1,
// 72 dots per inch both ways, palette info 1, every other byte zero), then
// for each row from the top down one run-length encoded line per plane, of
// bytes per line = width rounded up to even (the pad byte is 0):
//   Bitmap8:  one plane of colour indices; the header palette holds the
//             first 16 payload colours; behind the data the 769-byte
//             trailer, marker 12 and the payload's 768 palette bytes.
//   Bitmap24: three planes, red, green, blue; the header palette is zero.
//
// Why the file gives the payload back: the header and the palette are read
// back through the importer's own functions (readPcxInfo, pcxLayout,
// checkPcxSize, pcxEntryType, readPcxPalette) and compared; the rows are
// right by construction, each plane line holding exactly its payload bytes
// and its pad in runs that never leave the line, which the tests and the
// PCX fuzz target check by decoding every file made. So no export decodes
// its rows a second time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/image_error.h"
#include "platform/byte_buffer.h"

namespace image {

constexpr uint8_t kPcxExportVersion = 5;
constexpr uint16_t kPcxExportDpi = 72;

// Writes one plane line of bytesPerLine bytes, run-length encoded, at out,
// which must have room for 2 x bytesPerLine bytes; returns the bytes
// written. The line's bytes are values[i * step] for i below width, then
// zeros up to bytesPerLine (bytesPerLine >= width). Runs are the longest the
// greedy rule gives, 1 to 63 bytes, and never leave the line; a lone byte
// below 0xC0 is written as itself, a lone byte from 0xC0 up as a run of one
// (0xC1, value).
size_t encodePcxLine(const uint8_t* values, size_t step, size_t width, size_t bytesPerLine, uint8_t* out);

// Writes the payload (size bytes, of entry type entryType) as a PCX file
// into pcx, all in memory. Checks, in order: the payload's head
// (readBitmapHead: NotABitmap, BadHead, BadSize), the memory (NoMemory), a
// file of kMaxPcxFileBytes or more (BadSize), the header and palette read
// back (NotIdentical). pcx holds the file after None and nothing after any
// other result.
ImageError exportBitmapPcx(const uint8_t* payload, size_t size, uint32_t entryType, platform::ByteBuffer* pcx);

}  // namespace image
