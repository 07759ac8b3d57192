/*
 * Builds a Bitmap8 payload from a Bitmap8 or Bitmap24 picture: each pixel's colour is looked up in
 * a map from palette colour to its lowest index, and a colour the palette lacks gets a
 * nearest-colour search, run once per distinct colour and then cached. The output head holds the
 * pixel count, width and height, then one index byte per pixel, then the target palette unchanged.
 * out is emptied at entry and again on every failure after allocation.
 */
#include "image/palette_map.h"

#include <cstring>
#include <new>
#include <unordered_map>

#include "image/bitmap_payload.h"
#include "platform/little_endian.h"

namespace image {
namespace {

// Starting best distance: above any real squared distance (at most 3 x 255^2 = 195075), so entry 0
// is always taken first.
constexpr uint32_t kNoIndex = 0xFFFFFFFFu;

// Packs red, green, blue into 24 bits, e.g. (1, 2, 3) gives 0x010203; the key of both maps.
uint32_t rgbKey(uint8_t r, uint8_t g, uint8_t b) { return uint32_t{r} << 16 | uint32_t{g} << 8 | b; }

// The palette entry at the least squared distance from the colour, the
// lowest index on ties.
uint32_t nearestIndex(const uint8_t* palette, uint32_t key, uint32_t* distance) {
    const int r = static_cast<int>(key >> 16), g = static_cast<int>(key >> 8 & 0xFF), b = static_cast<int>(key & 0xFF);
    uint32_t best = 0, bestDistance = kNoIndex;
    for (uint32_t i = 0; i < 256; ++i) {
        const int dr = palette[3 * i] - r, dg = palette[3 * i + 1] - g, db = palette[3 * i + 2] - b;
        const auto d = static_cast<uint32_t>(dr * dr + dg * dg + db * db);
        // Strict less-than keeps the lower index when two entries are equally near.
        if (d < bestDistance) {
            best = i;
            bestDistance = d;
        }
    }
    *distance = bestDistance;
    return best;
}

}  // namespace

ImageError mapOntoPalette(const uint8_t* payload, size_t size, uint32_t entryType, const uint8_t* palette,
                          const uint8_t* old, size_t oldSize, bool nearest, const uint8_t* mask, uint8_t key,
                          platform::ByteBuffer* out, PaletteMapReport* report) {
    // Resets out and the report so nothing from an earlier call survives a failure return.
    platform::ByteBuffer().swap(*out);
    *report = PaletteMapReport{};
    BitmapHead head;
    if (const ImageError error = readBitmapHead(payload, size, entryType, &head); error != ImageError::None) {
        return error;
    }
    BitmapHead oldHead;
    // The old payload counts only when it parses as Bitmap8 and has the same width and height;
    // otherwise old indices are never consulted.
    const bool keepOld = old != nullptr && oldSize > 0 &&
                         readBitmapHead(old, oldSize, kTypeBitmap8, &oldHead) == ImageError::None &&
                         oldHead.width == head.width && oldHead.height == head.height;

    // Each colour's lowest index; whether it appears more than once.
    std::unordered_map<uint32_t, uint32_t> indexOf;
    bool duplicates = false;
    try {
        indexOf.reserve(512);
        for (uint32_t i = 0; i < 256; ++i) {
            // emplace refuses a colour already present, so the map keeps its first (lowest) index
            // and duplicates records the repeat.
            const bool added =
                indexOf.emplace(rgbKey(palette[3 * i], palette[3 * i + 1], palette[3 * i + 2]), i).second;
            duplicates = duplicates || !added;
        }
    } catch (const std::bad_alloc&) {
        return ImageError::NoMemory;
    }

    // One index byte per pixel, e.g. 3 x 2 gives 6 indices, and the palette is copied right behind
    // them at indices + 6.
    const size_t pixels = size_t{head.width} * head.height;
    const uint64_t payloadSize = bitmapPayloadSize(kTypeBitmap8, head.width, head.height);
    if (platform::ResizeBuffer(out, static_cast<size_t>(payloadSize)) != 0) return ImageError::NoMemory;
    uint8_t* target = out->data();
    platform::PutU32(target, static_cast<uint32_t>(pixels));
    platform::PutU32(target + 4, head.width);
    platform::PutU32(target + 8, head.height);
    uint8_t* indices = target + kBitmapHeadBytes;
    std::memcpy(indices + pixels, palette, kPaletteBytes);

    // Colours not in the palette, with the index nearest maps them to.
    std::unordered_map<uint32_t, uint32_t> outside;
    try {
        for (size_t i = 0; i < pixels; ++i) {
            // Masked pixels take key and are neither looked up nor counted in the report.
            if (mask != nullptr && mask[i] != 0) {
                indices[i] = key;
                continue;
            }
            uint32_t colour;
            if (entryType == kTypeBitmap8) {
                // A Bitmap8 pixel is an index into its own palette's triples; a Bitmap24 pixel is
                // stored blue, green, red.
                const uint8_t* rgb = head.palette + 3 * size_t{head.rows[i]};
                colour = rgbKey(rgb[0], rgb[1], rgb[2]);
            } else {
                const uint8_t* bgr = head.rows + 3 * i;
                colour = rgbKey(bgr[2], bgr[1], bgr[0]);
            }
            const auto found = indexOf.find(colour);
            if (found != indexOf.end()) {
                uint32_t index = found->second;
                // Only a palette holding some colour twice leaves a choice of index.
                if (duplicates && keepOld) {
                    // The old index, where the old pixel had this colour and
                    // the target palette has it at that index too.
                    const size_t was = oldHead.rows[i];
                    const uint8_t* oldRgb = oldHead.palette + 3 * was;
                    const uint8_t* newRgb = palette + 3 * was;
                    if (rgbKey(oldRgb[0], oldRgb[1], oldRgb[2]) == colour &&
                        rgbKey(newRgb[0], newRgb[1], newRgb[2]) == colour) {
                        index = static_cast<uint32_t>(was);
                    }
                }
                indices[i] = static_cast<uint8_t>(index);
                continue;
            }
            // Post-increment: only the first missing pixel is recorded; with width 4, i = 9 gives
            // x 1, y 2.
            if (report->outsidePixels++ == 0) {
                report->firstX = static_cast<uint32_t>(i % head.width);
                report->firstY = static_cast<uint32_t>(i / head.width);
                report->firstRed = static_cast<uint8_t>(colour >> 16);
                report->firstGreen = static_cast<uint8_t>(colour >> 8);
                report->firstBlue = static_cast<uint8_t>(colour);
            }
            // Each distinct missing colour is searched once; later pixels of that colour reuse the
            // cached index.
            auto [at, added] = outside.emplace(colour, 0);
            if (added) {
                ++report->outsideColours;
                uint32_t distance = 0;
                at->second = nearestIndex(palette, colour, &distance);
                if (distance > report->largestDistance) report->largestDistance = distance;
            }
            indices[i] = static_cast<uint8_t>(at->second);
        }
    } catch (const std::bad_alloc&) {
        platform::ByteBuffer().swap(*out);
        return ImageError::NoMemory;
    }
    // The loop runs to the end even without nearest so the report counts every missing pixel and
    // colour before the output is discarded.
    if (report->outsidePixels > 0 && !nearest) {
        platform::ByteBuffer().swap(*out);
        return ImageError::OutsidePalette;
    }
    return ImageError::None;
}

}  // namespace image
