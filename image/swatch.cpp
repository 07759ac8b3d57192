/*
 * Writes a palette as a Bitmap8 payload whose indices follow each pixel's cell, leaving PNG
 * writing and the read-back check to exportBitmapPng. Reading decodes the file as the entry type
 * its header names, then takes each cell's colour from its top-left pixel once every pixel there
 * matches it. The reader's outputs are cleared first, so success leaves the cell position zero.
 */
#include "image/swatch.h"

#include <cstring>

#include "image/bitmap_payload.h"
#include "image/png.h"
#include "platform/little_endian.h"

namespace image {

ImageError paletteSwatchPng(const uint8_t* palette, platform::ByteBuffer* png) {
    platform::ByteBuffer payload;
    const size_t pixels = size_t{kSwatchSide} * kSwatchSide;
    // Head, the 65536 indices, then the 768-byte palette.
    if (platform::ResizeBuffer(&payload, kBitmapHeadBytes + pixels + kPaletteBytes) != 0) return ImageError::NoMemory;
    uint8_t* out = payload.data();
    platform::PutU32(out, static_cast<uint32_t>(pixels));
    platform::PutU32(out + 4, kSwatchSide);
    platform::PutU32(out + 8, kSwatchSide);
    for (uint32_t y = 0; y < kSwatchSide; ++y) {
        for (uint32_t x = 0; x < kSwatchSide; ++x) {
            // Pixel (40, 20) lies in cell row 1, column 2, so it gets index 1 x 16 + 2 = 18.
            out[kBitmapHeadBytes + size_t{y} * kSwatchSide + x] =
                static_cast<uint8_t>(y / kSwatchCell * 16 + x / kSwatchCell);
        }
    }
    std::memcpy(out + kBitmapHeadBytes + pixels, palette, kPaletteBytes);
    return exportBitmapPng(payload.data(), payload.size(), kTypeBitmap8, png);
}

ImageOutcome readPaletteSwatch(const uint8_t* file, size_t size, platform::ByteBuffer* palette, uint32_t* cellColumn,
                               uint32_t* cellRow) {
    platform::ByteBuffer().swap(*palette);
    *cellColumn = *cellRow = 0;
    ImageOutcome outcome;
    uint32_t type = pngEntryType(file, size);
    platform::ByteBuffer payload;
    // A file not recognised is still passed to loadPng, so that the import's own refusal and found
    // text are returned.
    outcome = loadPng(file, size, type == 0 ? kTypeBitmap8 : type, &payload);
    if (!outcome.ok()) return outcome;
    BitmapHead head;
    if (readBitmapHead(payload.data(), payload.size(), type, &head) != ImageError::None ||
        head.width != kSwatchSide || head.height != kSwatchSide) {
        outcome.error = ImageError::BadSize;
        PngInfo info;
        // Its result goes unused, since loadPng has already accepted this header.
        readPngInfo(file, size, &info);
        outcome.found = describePngLayout(info);
        return outcome;
    }
    // The colour of the pixel at (x, y), as red, green, blue.
    auto colourAt = [&](uint32_t x, uint32_t y, uint8_t* rgb) {
        const size_t at = size_t{y} * kSwatchSide + x;
        if (type == kTypeBitmap8) {
            std::memcpy(rgb, head.palette + 3 * size_t{head.rows[at]}, 3);
        } else {
            // Bitmap24 rows hold blue, green, red, which is reversed here to match the palette's
            // order.
            rgb[0] = head.rows[3 * at + 2];
            rgb[1] = head.rows[3 * at + 1];
            rgb[2] = head.rows[3 * at];
        }
    };
    if (platform::ResizeBuffer(palette, kPaletteBytes) != 0) {
        outcome.error = ImageError::NoMemory;
        return outcome;
    }
    for (uint32_t row = 0; row < 16; ++row) {
        for (uint32_t column = 0; column < 16; ++column) {
            uint8_t* cell = palette->data() + 3 * (row * 16 + column);
            // Cells are scanned row by row, so the first uneven cell is the one reported.
            colourAt(column * kSwatchCell, row * kSwatchCell, cell);
            for (uint32_t y = row * kSwatchCell; y < (row + 1) * kSwatchCell; ++y) {
                for (uint32_t x = column * kSwatchCell; x < (column + 1) * kSwatchCell; ++x) {
                    uint8_t rgb[3];
                    colourAt(x, y, rgb);
                    if (std::memcmp(rgb, cell, 3) != 0) {
                        platform::ByteBuffer().swap(*palette);
                        *cellColumn = column;
                        *cellRow = row;
                        outcome.error = ImageError::UnevenSwatch;
                        return outcome;
                    }
                }
            }
        }
    }
    return outcome;
}

}  // namespace image
