/*
 * Sizes and checks bitmap entry payloads: it does the size arithmetic by entry type and applies
 * the shared size limit. readBitmapHead and bitmapHeadAgrees both run through checkHead, so they
 * accept exactly the same payloads.
 */
#include "image/bitmap_payload.h"

#include "platform/little_endian.h"

namespace image {
namespace {

// The head words against the type and the length; head holds at least
// kBitmapHeadBytes when size does.
ImageError checkHead(uint32_t entryType, const uint8_t* head, uint64_t size) {
    // Checks run type, short length, sizes, then byte count and length, so the first failing one
    // names the error.
    if (bitmapBytesPerPixel(entryType) == 0) return ImageError::NotABitmap;
    if (size < kBitmapHeadBytes) return ImageError::BadHead;
    const uint32_t width = platform::GetU32(head + 4);
    const uint32_t height = platform::GetU32(head + 8);
    if (!checkBitmapSize(entryType, width, height)) return ImageError::BadSize;
    const uint64_t payloadSize = bitmapPayloadSize(entryType, width, height);
    // byteCount follows from the sizes: a 10 x 4 Bitmap8 gives payloadSize 820 and byteCount 820 -
    // 12 - 768 = 40; a Bitmap24 of the same sides gives 132 and 120.
    const uint64_t byteCount = payloadSize - kBitmapHeadBytes - bitmapPaletteBytes(entryType);
    // The length must match exactly, so trailing bytes are refused as firmly as missing ones.
    if (platform::GetU32(head) != byteCount || size != payloadSize) return ImageError::BadHead;
    return ImageError::None;
}

}  // namespace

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
    // With both sides at most kMaxImageSide the product is at most 3 x 2^30, well inside 64 bits.
    return kBitmapHeadBytes + uint64_t{width} * height * bitmapBytesPerPixel(entryType) +
           bitmapPaletteBytes(entryType);
}

bool checkBitmapSize(uint32_t entryType, uint32_t width, uint32_t height) {
    if (bitmapBytesPerPixel(entryType) == 0) return false;
    if (width == 0 || width > kMaxImageSide || height == 0 || height > kMaxImageSide) return false;
    // Example: 32768 x 32768 passes as Bitmap8 (2^30 + 780 bytes) but not as Bitmap24 (3 x 2^30 +
    // 12 bytes, above 2^31).
    return bitmapPayloadSize(entryType, width, height) < kMaxPayloadBytes;
}

ImageError readBitmapHead(const uint8_t* payload, uint64_t size, uint32_t entryType, BitmapHead* head) {
    *head = BitmapHead{};
    const ImageError error = checkHead(entryType, payload, size);
    if (error != ImageError::None) return error;
    head->width = platform::GetU32(payload + 4);
    head->height = platform::GetU32(payload + 8);
    head->rows = payload + kBitmapHeadBytes;
    // After checkHead, size equals payloadSize, so the palette is the last 768 bytes.
    if (entryType == kTypeBitmap8) head->palette = payload + size - kPaletteBytes;
    return ImageError::None;
}

bool bitmapHeadAgrees(uint32_t entryType, const uint8_t* head, uint64_t size) {
    // Non-bitmap types agree without any check.
    if (bitmapBytesPerPixel(entryType) == 0) return true;
    return checkHead(entryType, head, size) == ImageError::None;
}

}  // namespace image
