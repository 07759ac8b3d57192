// PCX export: a Bitmap8 or Bitmap24 payload (bitmap_payload.h) written back
// as a PCX file in memory, made only when loadPcx turns that file back into
// the very same payload.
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
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace image {

constexpr uint8_t kPcxExportVersion = 5;
constexpr uint16_t kPcxExportDpi = 72;

// Why a payload is not exported (Ok: it is).
enum class PcxExportResult {
    Ok,
    NotABitmap,    // an entry type other than Bitmap8 (16) and Bitmap24 (17)
    BadHead,       // head words that disagree with each other or with the payload's length
    BadSize,       // width or height 0 or above 32768, or a picture import refuses for its
                   // size (payload of 2^31 bytes or more, PCX file of 4 GiB or more)
    NoMemory,      // the PCX file or the payload read back cannot be allocated
    NotIdentical,  // the PCX file made does not import back to the same payload
};

// Appends one plane line of bytesPerLine bytes, run-length encoded, to out:
// the line's bytes are values[i * step] for i below width, then zeros up to
// bytesPerLine. Runs are 1 to 63 bytes long and never leave the line; a
// lone byte below 0xC0 is written as itself, a lone byte from 0xC0 up as a
// run of one (0xC1, value).
void encodePcxLine(const uint8_t* values, size_t step, size_t width, size_t bytesPerLine,
                   std::vector<uint8_t>* out);

// Writes the payload (size bytes, of entry type entryType) as a PCX file
// into pcx, then reads that file back through loadPcx and compares, all in
// memory. Checks, in order: the type (NotABitmap), a payload shorter than
// its head (BadHead), width and height, and the payload size they give
// (BadSize), the byte count and the length against them (BadHead), the
// file's memory (NoMemory), the file's size and the read-back (BadSize,
// NoMemory, NotIdentical). pcx holds the file after Ok and nothing after any
// other result.
PcxExportResult exportBitmapPcx(const uint8_t* payload, size_t size, uint32_t entryType,
                                std::vector<uint8_t>* pcx);

}  // namespace image
