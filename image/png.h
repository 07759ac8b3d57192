// PNG import and export on bytes in memory, through libspng: a PNG file
// turned into the payload of a Bitmap8 or Bitmap24 entry (bitmap_payload.h)
// and back.
//
// Import, by colour type:
//   palette (bit depth 1, 2, 4, 8)  -> Bitmap8: the indices as stored, the
//        palette's colours then black up to 256;
//   grey (1, 2, 4, 8, 16)           -> Bitmap8: the grey values as indices
//        into the grey levels of the depth (entry i = i x 255 / (2^depth - 1)
//        for the 2, 4, 16 or 256 levels), black behind them; 16-bit grey is
//        reduced to 8 bits first, so its palette is the 256-level ramp;
//   grey with alpha (8, 16)         -> Bitmap8 as grey;
//   RGB, RGB with alpha (8, 16)     -> Bitmap24 (b, g, r).
// Channels of 16 bits are reduced to 8, each to the nearest value
// ((v + 128) / 257), and the outcome carries the warning Reduced16Bits.
// Alpha, from an alpha channel or a transparency chunk, is dropped when every
// pixel is fully opaque; a picture with any other pixel is refused
// (Transparent). Interlaced pictures are read. Gamma, colour profiles and
// the other ancillary chunks are not applied: the samples are taken as they
// are stored.
//
// Export: Bitmap8 -> a palette PNG of bit depth 8 (its palette cut after the
// last colour that is used or not black, which import pads back with
// black), Bitmap24 -> an RGB PNG of bit depth 8; never interlaced, no
// ancillary chunk, zlib level kPngCompressionLevel. Rows are unfiltered for
// palette pictures and for RGB pictures of flat artwork (at least half the
// pixels the same as the one to their left), filtered with Paeth otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "image/image_error.h"
#include "platform/byte_buffer.h"

namespace image {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// The signature and the header chunk (length, type, 13 bytes, checksum):
// what pngEntryType reads.
constexpr size_t kPngHeadBytes = 33;
// PNG files are read whole into memory only below this size, the same bound
// as PCX files': twice the largest payload.
constexpr uint64_t kMaxPngFileBytes = uint64_t{1} << 32;
// zlib's level for exported pictures: its default, which most programs
// write. Against level 3 it gives files 4 to 6 % smaller for 1.3 to 1.8
// times the CPU; either is a fraction of the PCX files' size (a fifth to a
// third on the bench's pictures).
constexpr int kPngCompressionLevel = 6;
// The most chunks a PNG file is read with besides its header, palette,
// image data and end: text, colour profiles, Exif and the like, which import
// does not apply. Pictures carry a handful; a file beyond this is refused
// (TooManyChunks) rather than let it make the decoder keep them all. It is
// libspng's own bound on the chunks it keeps, named here for the message.
constexpr int kPngMostAncillaryChunks = 1000;

// PNG colour types.
constexpr uint8_t kPngGrey = 0;
constexpr uint8_t kPngRgb = 2;
constexpr uint8_t kPngPalette = 3;
constexpr uint8_t kPngGreyAlpha = 4;
constexpr uint8_t kPngRgbAlpha = 6;

// The facts of a PNG file's header chunk.
struct PngInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t bitDepth = 0;
    uint8_t colourType = 0;
    uint8_t interlace = 0;  // 0 none, 1 Adam7
};

// Fills info from the signature and header chunk at the start of file: true,
// or false with info cleared when the file is shorter than kPngHeadBytes or
// does not start with the signature and a 13-byte header chunk. The values
// are not checked (the header's checksum neither).
bool readPngInfo(const uint8_t* file, size_t size, PngInfo* info);

// Whether the colour type and bit depth are a combination PNG defines.
bool pngLayoutValid(const PngInfo& info);

// Entry type of a PNG file from its first size bytes (kPngHeadBytes are
// needed): 16 for palette and grey pictures (with or without alpha), 17 for
// RGB ones, 0 when it is not PNG or its header is not one PNG defines.
uint32_t pngEntryType(const uint8_t* head, size_t size);

// The header in words, for messages: "a PNG image of RGB with alpha, 16 bits
// per channel", "a PNG image of palette colours, 4 bits per pixel".
std::string describePngLayout(const PngInfo& info);

// Decodes a whole PNG file (size bytes) into the payload of a Bitmap8 or
// Bitmap24 entry (entryType 16 or 17). Checks, in order: the signature and
// header chunk (NotThisFormat), a header PNG does not define (Damaged), the
// layout against the type (Layout: palette and grey pictures give Bitmap8
// only, RGB ones Bitmap24 only), the size (BadSize, checkBitmapSize), a file
// too short to hold the picture even at zlib's best packing of 1032 to 1
// (CutShort, before any allocation), the payload's memory (NoMemory); then
// while decoding: data that ends before the last row or before the end chunk
// (CutShort), a checksum of any chunk up to the end chunk, a chunk or stream
// the decoder refuses (Damaged), more than kPngMostAncillaryChunks ancillary
// chunks or more than 64 MiB of them (TooManyChunks), a pixel not fully
// opaque (Transparent). payload holds the payload after success and nothing after
// a refusal. found names the header's layout on every refusal after the
// header is read (what the file is for NotThisFormat) and with the warning.
ImageOutcome loadPng(const uint8_t* file, size_t size, uint32_t entryType, platform::ByteBuffer* payload);

// loadPng with a key colour (0 to 255): pixels that are fully transparent
// (alpha 0, from an alpha channel or a transparency chunk) are taken as the
// index key in a Bitmap8 payload (black in a Bitmap24 one), and mask gets
// one byte per pixel (rows from the top), 1 where a pixel was transparent,
// 0 elsewhere. Pixels partly transparent are refused (PartlyTransparent,
// outcome.pixels saying how many) unless nearest, which takes alpha below
// half as transparent and the rest as opaque. mask is empty after a refusal.
ImageOutcome loadPngKeyed(const uint8_t* file, size_t size, uint32_t entryType, uint8_t key, bool nearest,
                          platform::ByteBuffer* payload, platform::ByteBuffer* mask);

// Writes the payload (size bytes, of entry type entryType) as a PNG file into
// png, all in memory, and decodes that file again, comparing each row with
// the payload's as it comes (one row of memory, no second payload). Checks,
// in order: the payload's head (readBitmapHead: NotABitmap, BadHead,
// BadSize), the memory (NoMemory), the read-back (NotIdentical). png holds
// the file after None and nothing after any other result.
ImageError exportBitmapPng(const uint8_t* payload, size_t size, uint32_t entryType, platform::ByteBuffer* png);

// exportBitmapPng with a key colour: a Bitmap8 picture is written with the
// palette index key fully transparent (a transparency chunk), its palette
// written up to that index at least; the read-back takes the key's pixels
// as transparent ones, as loadPngKeyed does. Bitmap24 pictures are written
// as exportBitmapPng writes them.
ImageError exportBitmapPngKeyed(const uint8_t* payload, size_t size, uint32_t entryType, uint8_t key,
                                platform::ByteBuffer* png);

}  // namespace image
