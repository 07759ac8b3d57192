// The picture formats, one row each: what the front end asks to type a file
// by its name and header, to turn a file into a payload and a payload into a
// file, and to word what it found. Each format lives in files of its own
// behind its row (pcx_reader / pcx_writer, png); a new format is its files
// and one row in picture_format.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "image/image_error.h"
#include "platform/byte_buffer.h"

namespace image {

struct PictureFormat {
    // The ending that marks a file of the format, lower case, without a dot:
    // a name whose last characters are these (letter case ignored) is one.
    const char* suffix;
    // The format's name in messages: "PCX", "PNG".
    const char* name;
    // How many of a file's first bytes entryType reads.
    size_t headBytes;
    // Files of the format are read whole only below this size.
    uint64_t maxFileBytes;
    // The entry type a file's header gives: Bitmap8 (16), Bitmap24 (17), or
    // 0 when it is not a picture of the format that can be converted.
    uint32_t (*entryType)(const uint8_t* head, size_t size);
    // A whole file (size bytes) to the payload of entryType; the payload is
    // empty after a refusal.
    ImageOutcome (*import)(const uint8_t* file, size_t size, uint32_t entryType, platform::ByteBuffer* payload);
    // A payload of entryType to a whole file, made only when importing that
    // file gives the payload back byte for byte; the file is empty after a
    // refusal.
    ImageError (*exportTo)(const uint8_t* payload, size_t size, uint32_t entryType, platform::ByteBuffer* file);
};

// The most bytes any format's entryType reads: a head of this many bytes
// (or the whole file, when shorter) serves every format.
constexpr size_t kPictureHeadBytes = 128;

// The format whose suffix ends name (letter case ignored); null for none.
const PictureFormat* pictureFormatOfName(std::string_view name);

// The format a file's first size bytes show by their signature (PNG's, or
// PCX's manufacturer and encoding bytes), whatever its name; null for none.
const PictureFormat* pictureFormatOfContent(const uint8_t* head, size_t size);

// The format of that suffix (lower case, as in the table); null for none.
const PictureFormat* pictureFormatOfSuffix(std::string_view suffix);

// What a file is, from its first size bytes, worded to follow "it holds" in
// a message: a PCX file's layout ("4 planes of 8 bits", "1 plane of 1 bit,
// 2 colours"), a PNG file's ("a PNG image of RGB with alpha, 8 bits per
// channel"), or the kind of picture another format's signature shows ("a
// JPEG image", "a GIF image", "a BMP image", "a TIFF image", "a WebP
// image"); empty when nothing is recognised.
std::string describeImage(const uint8_t* bytes, size_t size);

}  // namespace image
