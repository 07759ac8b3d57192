#include "image/pcx_writer.h"

#include <cstring>

#include "image/bitmap_payload.h"
#include "image/pcx_reader.h"

namespace image {
namespace {

constexpr uint8_t kPcxExportBitsPerPlane = 8;
constexpr uint16_t kPcxPaletteInfoColour = 1;

// The 128-byte header of a picture of planes planes of 8 bits.
void appendHeader(uint32_t width, uint32_t height, uint8_t planes, uint16_t bytesPerLine,
                  const uint8_t* headerPalette, std::vector<uint8_t>* out) {
    const size_t start = out->size();
    out->push_back(kPcxManufacturer);
    out->push_back(kPcxExportVersion);
    out->push_back(kPcxRunLengthEncoding);
    out->push_back(kPcxExportBitsPerPlane);
    appendU16(out, 0);  // xmin
    appendU16(out, 0);  // ymin
    appendU16(out, static_cast<uint16_t>(width - 1));
    appendU16(out, static_cast<uint16_t>(height - 1));
    appendU16(out, kPcxExportDpi);
    appendU16(out, kPcxExportDpi);
    if (headerPalette != nullptr) {
        out->insert(out->end(), headerPalette, headerPalette + kPcxHeaderPaletteBytes);
    } else {
        out->insert(out->end(), kPcxHeaderPaletteBytes, 0);
    }
    out->push_back(0);  // reserved
    out->push_back(planes);
    appendU16(out, bytesPerLine);
    appendU16(out, kPcxPaletteInfoColour);
    out->insert(out->end(), start + kPcxHeaderSize - out->size(), 0);
}

}  // namespace

void encodePcxLine(const uint8_t* values, size_t step, size_t width, size_t bytesPerLine,
                   std::vector<uint8_t>* out) {
    auto byteAt = [&](size_t i) -> uint8_t { return i < width ? values[i * step] : 0; };
    for (size_t i = 0; i < bytesPerLine;) {
        const uint8_t value = byteAt(i);
        size_t n = 1;
        while (n < kPcxLongestRun && i + n < bytesPerLine && byteAt(i + n) == value) ++n;
        // A lone byte from 0xC0 up would read as a run marker.
        if (n > 1 || value >= kPcxRunMarker) out->push_back(static_cast<uint8_t>(kPcxRunMarker | n));
        out->push_back(value);
        i += n;
    }
}

PcxExportResult exportBitmapPcx(const uint8_t* payload, size_t size, uint32_t entryType,
                                std::vector<uint8_t>* pcx) {
    std::vector<uint8_t>().swap(*pcx);
    const uint32_t bytesPerPixel = bitmapBytesPerPixel(entryType);
    if (bytesPerPixel == 0) return PcxExportResult::NotABitmap;
    if (size < kBitmapHeadBytes) return PcxExportResult::BadHead;
    const uint32_t byteCount = platform::GetU32(payload);
    const uint32_t width = platform::GetU32(payload + 4);
    const uint32_t height = platform::GetU32(payload + 8);
    if (width == 0 || width > kMaxImageSide || height == 0 || height > kMaxImageSide) {
        return PcxExportResult::BadSize;
    }
    const uint64_t payloadSize = bitmapPayloadSize(entryType, width, height);
    if (payloadSize >= kMaxPayloadBytes) return PcxExportResult::BadSize;
    if (byteCount != payloadSize - kBitmapHeadBytes - bitmapPaletteBytes(entryType) || size != payloadSize) {
        return PcxExportResult::BadHead;
    }

    // One plane per byte of a pixel: Bitmap24's blue, green, red bytes go
    // to the planes red, green, blue.
    const auto planes = static_cast<uint8_t>(bytesPerPixel);
    const auto bytesPerLine = static_cast<uint16_t>((width + 1) & ~uint32_t{1});
    const size_t rowBytes = size_t{width} * bytesPerPixel;
    const uint8_t* rows = payload + kBitmapHeadBytes;
    const uint8_t* palette = bitmapPaletteBytes(entryType) != 0 ? rows + byteCount : nullptr;
    // Room for the worst packing, two bytes for every byte, so the file
    // never moves while it grows.
    const uint64_t worst = kPcxHeaderSize + 2 * uint64_t{bytesPerLine} * planes * height +
                           (palette != nullptr ? kPcxTrailerSize : 0);
    if (!reserveBytes(pcx, worst)) return PcxExportResult::NoMemory;

    appendHeader(width, height, planes, bytesPerLine, palette, pcx);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = rows + y * rowBytes;
        for (uint32_t plane = 0; plane < planes; ++plane) {
            encodePcxLine(row + (planes - 1 - plane), planes, width, bytesPerLine, pcx);
        }
    }
    if (palette != nullptr) {
        pcx->push_back(kPcxTrailerMarker);
        pcx->insert(pcx->end(), palette, palette + kPaletteBytes);
    }

    // The file counts only if the import the tool uses gives the payload back.
    PcxExportResult result = PcxExportResult::Ok;
    platform::ByteBuffer again;
    if (pcx->size() >= kMaxPcxFileBytes) {
        result = PcxExportResult::BadSize;
    } else {
        const int loaded = loadPcx(pcx->data(), pcx->size(), entryType, &again);
        if (loaded == kLoadNoMemory) {
            result = PcxExportResult::NoMemory;
        } else if (loaded != kLoadOk || again.size() != size ||
                   std::memcmp(again.data(), payload, size) != 0) {
            result = PcxExportResult::NotIdentical;
        }
    }
    if (result != PcxExportResult::Ok) std::vector<uint8_t>().swap(*pcx);
    return result;
}

}  // namespace image
