// The colours of a picture's pixels, whatever holds them: a Bitmap8 or
// Bitmap24 payload, or a palette of 256 colours taken as a 16 x 16 picture
// (index 0 at the top left). What the contact sheet and the terminal
// renderer draw from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/bitmap_payload.h"
#include "image/image_error.h"

namespace image {

struct PicturePixels {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytesPerPixel = 0;        // 1: indices into palette; 3: b, g, r; 0: the palette itself
    const uint8_t* rows = nullptr;     // rows from the top, without padding
    const uint8_t* palette = nullptr;  // 768 bytes of r, g, b

    // The red, green and blue of the pixel at column x, row y (both inside).
    void at(uint32_t x, uint32_t y, uint8_t rgb[3]) const {
        const uint8_t* p = nullptr;
        if (bytesPerPixel == 3) {
            const uint8_t* bgr = rows + (static_cast<size_t>(y) * width + x) * 3;
            rgb[0] = bgr[2];
            rgb[1] = bgr[1];
            rgb[2] = bgr[0];
            return;
        }
        if (bytesPerPixel == 1) {
            p = palette + size_t{rows[static_cast<size_t>(y) * width + x]} * 3;
        } else {
            p = palette + (static_cast<size_t>(y) * 16 + x) * 3;
        }
        rgb[0] = p[0];
        rgb[1] = p[1];
        rgb[2] = p[2];
    }
};

// The pixels of a payload (size bytes) of entryType: a Bitmap8 or Bitmap24
// payload checked by readBitmapHead (its refusals), or a palette (any other
// type, exactly kPaletteBytes bytes, else NotABitmap). pixels points into
// payload.
inline ImageError picturePixelsOf(const uint8_t* payload, uint64_t size, uint32_t entryType, PicturePixels* pixels) {
    *pixels = PicturePixels();
    if (entryType != kTypeBitmap8 && entryType != kTypeBitmap24) {
        if (size != kPaletteBytes) return ImageError::NotABitmap;
        pixels->width = 16;
        pixels->height = 16;
        pixels->palette = payload;
        return ImageError::None;
    }
    BitmapHead head;
    if (ImageError error = readBitmapHead(payload, size, entryType, &head); error != ImageError::None) return error;
    pixels->width = head.width;
    pixels->height = head.height;
    pixels->bytesPerPixel = bitmapBytesPerPixel(entryType);
    pixels->rows = head.rows;
    pixels->palette = head.palette;
    return ImageError::None;
}

}  // namespace image
