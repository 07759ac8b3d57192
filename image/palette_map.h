// A picture mapped onto a given palette: the payload of a Bitmap8 or
// Bitmap24 picture (bitmap_payload.h) turned into a Bitmap8 payload whose
// palette is the target's 768 bytes, unchanged, and whose pixels are the
// indices of their colours in it. On bytes in memory.
//
// Each pixel takes the index of its exact colour. Where the palette holds a
// colour more than once, a pixel keeps its index in the old payload (the
// entry being replaced) when the picture has the old payload's width and
// height and the pixel's colour is the old pixel's colour; every other
// pixel takes the lowest index of its colour. A colour the palette lacks is
// counted; with nearest, it takes the palette colour at the least squared
// distance (dr^2 + dg^2 + db^2; the lowest index on ties).
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/image_error.h"
#include "platform/byte_buffer.h"

namespace image {

// What a mapping came to.
struct PaletteMapReport {
    // Distinct colours and pixels whose colour the palette lacks, and the
    // first such pixel (rows from the top, left to right) and its colour.
    uint64_t outsideColours = 0;
    uint64_t outsidePixels = 0;
    uint32_t firstX = 0, firstY = 0;
    uint8_t firstRed = 0, firstGreen = 0, firstBlue = 0;
    // With nearest: the pixels that took another colour (outsidePixels) and
    // the largest squared distance one of them moved.
    uint32_t largestDistance = 0;
};

// Maps the picture (a payload of size bytes, entryType Bitmap8 or Bitmap24)
// onto palette (768 bytes of red, green, blue). old is the payload of the
// Bitmap8 entry being replaced (null or oldSize 0 when there is none; a
// payload that is not a sound Bitmap8 one counts as none). Results: None
// with out holding the Bitmap8 payload; OutsidePalette when some colour is
// not in the palette and nearest is false (out empty, report filled);
// NotABitmap, BadHead, BadSize for a payload readBitmapHead refuses;
// NoMemory. The report is filled in every case that reads the pixels.
// mask (null for none; one byte per pixel) marks the pixels that take the
// index key whatever their colour: the transparent ones of a picture
// imported with a key colour.
ImageError mapOntoPalette(const uint8_t* payload, size_t size, uint32_t entryType, const uint8_t* palette,
                          const uint8_t* old, size_t oldSize, bool nearest, const uint8_t* mask, uint8_t key,
                          platform::ByteBuffer* out, PaletteMapReport* report);

}  // namespace image
