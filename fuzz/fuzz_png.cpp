// Arbitrary bytes as a PNG file, straight from memory (and again with the
// chunks' checksums made right): type detection and the import into both
// bitmap entry types, whose payloads must be well formed or absent (a
// refusal naming what it found), and must export to a PNG file that imports
// back to the same payload. The same bytes taken as a payload must export
// only when they come back whole.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "image/bitmap_payload.h"
#include "image/png.h"
#include "platform/file.h"

namespace {

uint32_t Get32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Exports a payload of type; a file made must import back to the payload,
// with no warning.
image::ImageError ExportAndReimport(const uint8_t* payload, size_t size, uint32_t type) {
    platform::ByteBuffer png;
    const image::ImageError result = image::exportBitmapPng(payload, size, type, &png);
    if (result != image::ImageError::None) {
        FUZZ_CHECK(png.empty(), "file kept after a refused export");
        FUZZ_CHECK(result != image::ImageError::NotIdentical, "a payload PNG cannot hold");
        return result;
    }
    FUZZ_CHECK(image::pngEntryType(png.data(), png.size()) == type, "exported file of another type");
    platform::ByteBuffer again;
    const image::ImageOutcome back = image::loadPng(png.data(), png.size(), type, &again);
    FUZZ_CHECK(back.ok() && back.warning == image::ImageWarning::None, "export does not import");
    FUZZ_CHECK(again.size() == size && std::equal(again.begin(), again.end(), payload), "round trip differs");
    return result;
}

// Imports the bytes as an entry of type and checks what came out: a
// payload laid out as the header says, or nothing at all.
void Import(const uint8_t* data, size_t size, uint32_t type, uint32_t detected) {
    platform::ByteBuffer payload;
    const image::ImageOutcome outcome = image::loadPng(data, size, type, &payload);
    switch (outcome.error) {
        case image::ImageError::None:
        case image::ImageError::NotThisFormat:
        case image::ImageError::Layout:
        case image::ImageError::BadSize:
        case image::ImageError::CutShort:
        case image::ImageError::Damaged:
        case image::ImageError::Transparent:
        case image::ImageError::TooManyChunks:
        case image::ImageError::NoMemory:
            break;
        default:
            FUZZ_CHECK(false, "an import result PNG does not give: " + std::to_string(static_cast<int>(outcome.error)));
    }
    if (!outcome.ok()) {
        FUZZ_CHECK(payload.empty(), "payload kept after a refusal");
        FUZZ_CHECK(outcome.warning == image::ImageWarning::None, "a warning with a refusal");
        FUZZ_CHECK(outcome.error == image::ImageError::NotThisFormat || !outcome.found.empty(),
                   "a refusal that names nothing found");
        return;
    }
    image::PngInfo info;
    FUZZ_CHECK(image::readPngInfo(data, size, &info), "loaded without a header");
    FUZZ_CHECK(detected == type, "loaded as a type detection does not give");
    FUZZ_CHECK((outcome.warning == image::ImageWarning::Reduced16Bits) == (info.bitDepth == 16),
               "16 bits reduced without a word, or a word without 16 bits");
    FUZZ_CHECK(payload.size() >= image::kBitmapHeadBytes, "payload without a head");
    const uint32_t width = Get32(&payload[4]);
    const uint32_t height = Get32(&payload[8]);
    FUZZ_CHECK(width == info.width && height == info.height, "payload of another size than the header's");
    FUZZ_CHECK(image::checkBitmapSize(type, width, height), "a size the size check refuses");
    const uint64_t count = uint64_t{width} * height * image::bitmapBytesPerPixel(type);
    FUZZ_CHECK(Get32(&payload[0]) == count, "byte count");
    FUZZ_CHECK(payload.size() == image::bitmapPayloadSize(type, width, height), "payload size");

    // Pictures of fewer than 8 bits give indices below 2^depth.
    if (info.bitDepth < 8) {
        const auto pixels = payload.begin() + image::kBitmapHeadBytes;
        const unsigned limit = 1u << info.bitDepth;
        FUZZ_CHECK(std::all_of(pixels, pixels + static_cast<long>(count), [limit](uint8_t v) { return v < limit; }),
                   "an index above the depth's");
    }

    // Every picture imported is exportable.
    FUZZ_CHECK(ExportAndReimport(payload.data(), payload.size(), type) == image::ImageError::None,
               "imported picture not exportable");
}

// The input with every whole chunk's checksum made right: most mutations
// break one, and a file refused for it never reaches the decoding.
std::vector<uint8_t> WithChunkChecksums(const uint8_t* data, size_t size) {
    std::vector<uint8_t> file(data, data + size);
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t length = uint32_t{file[at]} << 24 | uint32_t{file[at + 1]} << 16 | uint32_t{file[at + 2]} << 8 |
                                file[at + 3];
        if (length > file.size() - at - 12) break;
        const uint32_t crc = static_cast<uint32_t>(crc32(0, file.data() + at + 4, 4 + length));
        for (int i = 0; i < 4; ++i) file[at + 8 + length + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
        at += 12 + length;
    }
    return file;
}

void Run(const uint8_t* data, size_t size) {
    const uint32_t type = image::pngEntryType(data, std::min(size, image::kPngHeadBytes));
    FUZZ_CHECK(type == 0 || type == image::kTypeBitmap8 || type == image::kTypeBitmap24, std::to_string(type));
    image::PngInfo info;
    const bool header = image::readPngInfo(data, size, &info);
    if (size < image::kPngHeadBytes) FUZZ_CHECK(!header, "short header");
    if (!header) FUZZ_CHECK(type == 0, "type of a file that is not PNG");

    Import(data, size, image::kTypeBitmap8, type);
    Import(data, size, image::kTypeBitmap24, type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Run(data, size);
    const std::vector<uint8_t> fixed = WithChunkChecksums(data, size);
    if (!std::equal(fixed.begin(), fixed.end(), data)) Run(fixed.data(), fixed.size());
    ExportAndReimport(data, size, image::kTypeBitmap8);
    ExportAndReimport(data, size, image::kTypeBitmap24);
    return 0;
}
