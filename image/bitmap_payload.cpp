#include "image/bitmap_payload.h"

#include <limits>
#include <new>
#include <stdexcept>


namespace image {

uint32_t bitmapBytesPerPixel(uint32_t entryType) {
    switch (entryType) {
        case kTypeBitmap8: return 1;
        case kTypeBitmap24: return 3;
        default: return 0;
    }
}

size_t bitmapPaletteBytes(uint32_t entryType) {
    return entryType == kTypeBitmap8 ? kPaletteBytes : 0;
}

uint64_t bitmapPayloadSize(uint32_t entryType, uint32_t width, uint32_t height) {
    return kBitmapHeadBytes + uint64_t{width} * height * bitmapBytesPerPixel(entryType) +
           bitmapPaletteBytes(entryType);
}

void appendU16(std::vector<uint8_t>* out, uint16_t value) {
    uint8_t bytes[2];
    platform::PutU16(bytes, value);
    out->insert(out->end(), bytes, bytes + sizeof bytes);
}

void appendU32(std::vector<uint8_t>* out, uint32_t value) {
    uint8_t bytes[4];
    platform::PutU32(bytes, value);
    out->insert(out->end(), bytes, bytes + sizeof bytes);
}

bool reserveBytes(std::vector<uint8_t>* out, uint64_t size) {
    // Release what the buffer held before: a refused reservation leaves it
    // holding nothing.
    std::vector<uint8_t>().swap(*out);
    if (size > std::numeric_limits<size_t>::max()) return false;
    try {
        out->reserve(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

bool bitmapHeadAgrees(uint32_t entryType, const uint8_t* head, uint64_t size) {
    const uint32_t bytesPerPixel = bitmapBytesPerPixel(entryType);
    if (bytesPerPixel == 0) return true;
    if (size < kBitmapHeadBytes) return false;
    const uint64_t pixels = uint64_t{platform::GetU32(head + 4)} * platform::GetU32(head + 8) * bytesPerPixel;
    return platform::GetU32(head) == pixels && size == pixels + kBitmapHeadBytes + bitmapPaletteBytes(entryType);
}

}  // namespace image
