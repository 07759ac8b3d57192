/*
 * Maps file names, suffixes and leading bytes to rows of one table of formats, each row holding a
 * format's size limits and its entry-type, import and export functions. Each lookup walks the
 * table in order and returns a pointer into it, or null. describeImage words what a file's first
 * bytes show, for messages.
 */
#include "image/picture_format.h"

#include <cstring>
#include <iterator>

#include "image/pcx_reader.h"
#include "image/pcx_writer.h"
#include "image/png.h"

namespace image {
namespace {

// The rows' order is the order suffixes are tried; returned pointers point into this static array
// and stay valid.
const PictureFormat kFormats[] = {
    {"pcx", "PCX", kPcxHeaderSize, kMaxPcxFileBytes, pcxEntryType, loadPcx, exportBitmapPcx},
    {"png", "PNG", kPngHeadBytes, kMaxPngFileBytes, pngEntryType, loadPng, exportBitmapPng},
};

// Only ASCII A to Z are lowered, so matching never depends on the locale.
char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool endsWithFolded(std::string_view name, std::string_view suffix) {
    if (name.size() < suffix.size()) return false;
    const std::string_view tail = name.substr(name.size() - suffix.size());
    for (size_t i = 0; i < suffix.size(); ++i) {
        // Only the name is folded, since table suffixes are already lower case.
        if (foldAscii(tail[i]) != suffix[i]) return false;
    }
    return true;
}

// The size test runs first so memcmp never reads past size; with at = 8 and length 4, twelve bytes
// are needed.
bool startsWith(const uint8_t* bytes, size_t size, const char* magic, size_t length, size_t at = 0) {
    return size >= at + length && std::memcmp(bytes + at, magic, length) == 0;
}

}  // namespace

const PictureFormat* pictureFormatOfName(std::string_view name) {
    for (const PictureFormat& format : kFormats) {
        if (endsWithFolded(name, format.suffix)) return &format;
    }
    return nullptr;
}

const PictureFormat* pictureFormatOfSuffix(std::string_view suffix) {
    for (const PictureFormat& format : kFormats) {
        if (suffix == format.suffix) return &format;
    }
    return nullptr;
}

const PictureFormat* pictureFormatOfContent(const uint8_t* head, size_t size) {
    if (startsWith(head, size, reinterpret_cast<const char*>(kPngSignature), sizeof kPngSignature)) {
        return pictureFormatOfSuffix("png");
    }
    PcxInfo pcx;
    if (readPcxInfo(head, size, &pcx)) return pictureFormatOfSuffix("pcx");
    return nullptr;
}

std::string describeImage(const uint8_t* bytes, size_t size) {
    // The signatures that leave no doubt first; a PCX header has only two
    // fixed bytes.
    PngInfo png;
    if (readPngInfo(bytes, size, &png)) return describePngLayout(png);
    // Reached when the signature is there but the IHDR chunk that readPngInfo needs is not, as in
    // a cut-short file.
    if (startsWith(bytes, size, reinterpret_cast<const char*>(kPngSignature), sizeof kPngSignature)) return "a PNG image";
    if (startsWith(bytes, size, "\xFF\xD8\xFF", 3)) return "a JPEG image";
    if (startsWith(bytes, size, "GIF87a", 6) || startsWith(bytes, size, "GIF89a", 6)) return "a GIF image";
    if (startsWith(bytes, size, "RIFF", 4) && startsWith(bytes, size, "WEBP", 4, 8)) return "a WebP image";
    // These literals hold a zero byte inside, so their length is passed as 4, not taken from the
    // string.
    if (startsWith(bytes, size, "II*\0", 4) || startsWith(bytes, size, "MM\0*", 4)) return "a TIFF image";
    if (startsWith(bytes, size, "BM", 2)) return "a BMP image";
    PcxInfo pcx;
    if (readPcxInfo(bytes, size, &pcx)) return describePcxLayout(pcx);
    return {};
}

}  // namespace image
