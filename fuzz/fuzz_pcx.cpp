// Arbitrary bytes as a PCX file, straight from memory: type detection and
// the import into both bitmap entry types, whose payloads must be well
// formed or absent (a refusal naming what it found), and must export to a
// PCX file that imports back to the same payload. The same bytes taken as a
// payload must export only when they come back whole.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "image/bitmap_payload.h"
#include "image/pcx_reader.h"
#include "image/pcx_writer.h"

namespace {

uint32_t Get32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Exports a payload of type; a file made must import back to the payload.
// The exporter does not decode its rows again (they are right by
// construction): this is where that is held to account.
image::ImageError ExportAndReimport(const uint8_t* payload, size_t size, uint32_t type) {
    platform::ByteBuffer pcx;
    const image::ImageError result = image::exportBitmapPcx(payload, size, type, &pcx);
    if (result != image::ImageError::None) {
        FUZZ_CHECK(pcx.empty(), "file kept after a refused export");
        FUZZ_CHECK(result != image::ImageError::NotIdentical, "a payload PCX cannot hold");
        return result;
    }
    FUZZ_CHECK(image::pcxEntryType(pcx.data(), pcx.size()) == type, "exported file of another type");
    platform::ByteBuffer again;
    FUZZ_CHECK(image::loadPcx(pcx.data(), pcx.size(), type, &again).ok(), "export does not import");
    FUZZ_CHECK(again.size() == size && std::equal(again.begin(), again.end(), payload), "round trip differs");
    return result;
}

// Imports the bytes as an entry of type and checks what came out: a
// payload laid out as its head says, or nothing at all.
void Import(const uint8_t* data, size_t size, uint32_t type, uint32_t detected) {
    platform::ByteBuffer payload;
    const image::ImageOutcome outcome = image::loadPcx(data, size, type, &payload);
    switch (outcome.error) {
        case image::ImageError::None:
        case image::ImageError::NotThisFormat:
        case image::ImageError::Layout:
        case image::ImageError::BadSize:
        case image::ImageError::CutShort:
        case image::ImageError::Transparent:
        case image::ImageError::NoMemory:
            break;
        default:
            FUZZ_CHECK(false, "an import result PCX does not give: " + std::to_string(static_cast<int>(outcome.error)));
    }
    FUZZ_CHECK(outcome.warning == image::ImageWarning::None, "a warning from PCX");
    if (!outcome.ok()) {
        FUZZ_CHECK(payload.empty(), "payload kept after a refusal");
        FUZZ_CHECK(outcome.error == image::ImageError::NotThisFormat || !outcome.found.empty(),
                   "a refusal that names nothing found");
        return;
    }
    FUZZ_CHECK(detected == type, "loaded as a type detection does not give");
    FUZZ_CHECK(payload.size() >= image::kBitmapHeadBytes, "payload without a head");
    const uint32_t width = Get32(&payload[4]);
    const uint32_t height = Get32(&payload[8]);
    FUZZ_CHECK(width > 0 && height > 0, "empty picture loaded");
    const uint64_t count = uint64_t{width} * height * image::bitmapBytesPerPixel(type);
    FUZZ_CHECK(Get32(&payload[0]) == count, "byte count");
    FUZZ_CHECK(payload.size() == image::bitmapPayloadSize(type, width, height), "payload size");

    // The 16-colour layouts give colour indices 0 to 15 only.
    image::PcxInfo info;
    image::readPcxInfo(data, size, &info);
    const image::PcxLayout layout = image::pcxLayout(info);
    if (layout == image::PcxLayout::Planar16 || layout == image::PcxLayout::Packed16) {
        const auto pixels = payload.begin() + image::kBitmapHeadBytes;
        FUZZ_CHECK(std::all_of(pixels, pixels + static_cast<long>(count), [](uint8_t v) { return v < 16; }),
                   "16-colour index above 15");
    }

    // Every picture imported is exportable.
    FUZZ_CHECK(ExportAndReimport(payload.data(), payload.size(), type) == image::ImageError::None,
               "imported picture not exportable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint32_t type = image::pcxEntryType(data, std::min(size, image::kPcxHeaderSize));
    FUZZ_CHECK(type == 0 || type == image::kTypeBitmap8 || type == image::kTypeBitmap24,
               std::to_string(type));
    image::PcxInfo info;
    const bool header = image::readPcxInfo(data, size, &info);
    if (size < image::kPcxHeaderSize) FUZZ_CHECK(!header, "short header");
    if (!header) FUZZ_CHECK(type == 0, "type of a file that is not PCX");

    Import(data, size, image::kTypeBitmap8, type);
    Import(data, size, image::kTypeBitmap24, type);
    ExportAndReimport(data, size, image::kTypeBitmap8);
    ExportAndReimport(data, size, image::kTypeBitmap24);
    return 0;
}
