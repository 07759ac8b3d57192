#include "image/pcx_reader.h"

#include <algorithm>
#include <cstring>

#include "image/picture_format.h"
#include "platform/file.h"
#include "platform/little_endian.h"

namespace image {

const std::array<std::array<uint8_t, 3>, 16> kPcxDefaultPalette = {{
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xA8}, {0x00, 0xA8, 0x00}, {0x00, 0xA8, 0xA8},
    {0xA8, 0x00, 0x00}, {0xA8, 0x00, 0xA8}, {0xA8, 0x54, 0x00}, {0xA8, 0xA8, 0xA8},
    {0x54, 0x54, 0x54}, {0x54, 0x54, 0xFC}, {0x54, 0xFC, 0x54}, {0x54, 0xFC, 0xFC},
    {0xFC, 0x54, 0x54}, {0xFC, 0x54, 0xFC}, {0xFC, 0xFC, 0x54}, {0xFC, 0xFC, 0xFC},
}};

namespace {

// The decoder itself: expands the next count bytes of run-length data at
// the cursor and hands them on piece by piece as put(offset, value, n), n
// copies of value for the bytes offset to offset + n - 1 of this call.
// Returns the bytes expanded, fewer than count only when the data ends.
template <typename Put>
size_t expandRuns(const uint8_t* data, size_t size, PcxRunCursor* cursor, size_t count, Put put) {
    // The cursor is worked on in locals: the pixel stores behind put could
    // alias it, which would keep the compiler reloading it for every byte.
    size_t position = cursor->position;
    size_t owed = cursor->owed;
    uint8_t value = cursor->value;
    size_t done = 0;
    while (done < count) {
        if (owed == 0) {
            if (position >= size) break;
            const uint8_t b = data[position];
            if (b > kPcxRunMarker) {
                // A marker whose value byte is missing: the data ends here.
                if (size - position < 2) break;
                owed = b & kPcxRunLengthMask;
                value = data[position + 1];
                position += 2;
            } else {
                owed = 1;
                value = b;
                position += 1;
            }
        }
        const size_t n = std::min(owed, count - done);
        put(done, value, n);
        done += n;
        owed -= n;
    }
    cursor->position = position;
    cursor->owed = owed;
    cursor->value = value;
    return done;
}

// The fewest data bytes that can expand to total bytes: a run of 63 takes
// two bytes, a last lone byte below 0xC0 one. Runs may go on from one line
// into the next, so the bound holds for the data as a whole.
uint64_t fewestDataBytes(uint64_t total) {
    const uint64_t rest = total % kPcxLongestRun;
    return 2 * (total / kPcxLongestRun) + (rest == 0 ? 0 : rest == 1 ? 1 : 2);
}

// Decodes one scan line, every plane of it, into row: the width pixels of a
// payload row. CutShort when the data ends first; Transparent when a pixel
// of the 4 x 8 layout is not fully opaque.
ImageError decodeScanLine(const uint8_t* data, size_t size, PcxRunCursor* cursor, const PcxInfo& info,
                          PcxLayout layout, uint8_t* row) {
    const size_t width = info.width;
    const size_t bytesPerLine = info.bytesPerLine;
    switch (layout) {
        case PcxLayout::Colour256:
            if (decodePcxLine(data, size, cursor, row, width, bytesPerLine) != bytesPerLine) return ImageError::CutShort;
            return ImageError::None;
        case PcxLayout::Packed16: {
            // Two pixels to a byte, the high nibble first. The packed bytes
            // land at the front of the row and spread from the last pixel
            // back, so no byte is overwritten before it is read.
            const size_t packed = (width + 1) / 2;
            if (decodePcxLine(data, size, cursor, row, packed, bytesPerLine) != bytesPerLine) {
                return ImageError::CutShort;
            }
            for (size_t i = width; i-- > 0;) {
                const uint8_t byte = row[i / 2];
                row[i] = static_cast<uint8_t>(i % 2 == 0 ? byte >> 4 : byte & 0x0F);
            }
            return ImageError::None;
        }
        case PcxLayout::Planar16:
            // Plane p gives bit p of every pixel; pixel i is bit 7 - i % 8 of
            // the plane's byte i / 8. Plane 0 sets each pixel, the others add
            // their bit.
            for (uint32_t plane = 0; plane < info.planes; ++plane) {
                const size_t got = expandRuns(data, size, cursor, bytesPerLine,
                                              [&](size_t at, uint8_t value, size_t n) {
                    const size_t end = std::min(8 * (at + n), width);
                    for (size_t i = 8 * at; i < end; ++i) {
                        const auto bit = static_cast<uint8_t>(((value >> (7 - i % 8)) & 1) << plane);
                        row[i] = plane == 0 ? bit : static_cast<uint8_t>(row[i] | bit);
                    }
                });
                if (got != bytesPerLine) return ImageError::CutShort;
            }
            return ImageError::None;
        case PcxLayout::Rgb24:
        case PcxLayout::Rgba32: {
            // Planes red, green, blue; pixels blue, green, red.
            for (uint32_t plane = 0; plane < 3; ++plane) {
                uint8_t* channel = row + (2 - plane);
                const size_t got = expandRuns(data, size, cursor, bytesPerLine,
                                              [&](size_t at, uint8_t value, size_t n) {
                    const size_t end = std::min(at + n, width);
                    for (size_t i = at; i < end; ++i) channel[3 * i] = value;
                });
                if (got != bytesPerLine) return ImageError::CutShort;
            }
            if (layout == PcxLayout::Rgb24) return ImageError::None;
            // The alpha plane is only looked at: a pixel that is not fully
            // opaque would lose what lies behind it.
            bool transparent = false;
            const size_t got = expandRuns(data, size, cursor, bytesPerLine, [&](size_t at, uint8_t value, size_t) {
                if (at < width && value != kPcxOpaque) transparent = true;
            });
            if (got != bytesPerLine) return ImageError::CutShort;
            return transparent ? ImageError::Transparent : ImageError::None;
        }
        case PcxLayout::None:
            break;
    }
    return ImageError::CutShort;
}

}  // namespace

bool readPcxInfo(const uint8_t* file, size_t size, PcxInfo* info) {
    *info = PcxInfo{};
    // A file shorter than its header is not a PCX file: no byte past its
    // end is used.
    if (size < kPcxHeaderSize || file[0] != kPcxManufacturer || file[2] != kPcxRunLengthEncoding) {
        return false;
    }
    const uint32_t xmin = platform::GetU16(file + 4), ymin = platform::GetU16(file + 6);
    const uint32_t xmax = platform::GetU16(file + 8), ymax = platform::GetU16(file + 10);
    info->version = file[1];
    // Unsigned 32-bit difference: xmax below xmin wraps to a huge width (or
    // to 0 for xmax = xmin - 1), which checkPcxSize refuses.
    info->width = xmax - xmin + 1;
    info->height = ymax - ymin + 1;
    info->bitsPerPlane = file[3];
    info->planes = file[65];
    info->bytesPerLine = platform::GetU16(file + 66);
    info->bitsPerPixel = info->bitsPerPlane * info->planes;
    if ((info->planes == 4 && info->bitsPerPlane == 1) || info->bitsPerPlane == 4) {
        info->bitsPerPixel = 8;
    }
    return true;
}

PcxLayout pcxLayout(const PcxInfo& info) {
    if (info.planes == 1 && info.bitsPerPlane == 8) return PcxLayout::Colour256;
    if (info.planes == 4 && info.bitsPerPlane == 1) return PcxLayout::Planar16;
    if (info.planes == 1 && info.bitsPerPlane == 4) return PcxLayout::Packed16;
    if (info.planes == 3 && info.bitsPerPlane == 8) return PcxLayout::Rgb24;
    if (info.planes == 4 && info.bitsPerPlane == 8) return PcxLayout::Rgba32;
    return PcxLayout::None;
}

uint32_t pcxLayoutBitsPerPixel(PcxLayout layout) {
    switch (layout) {
        case PcxLayout::Colour256:
        case PcxLayout::Planar16:
        case PcxLayout::Packed16: return 8;
        case PcxLayout::Rgb24:
        case PcxLayout::Rgba32: return 24;
        case PcxLayout::None: break;
    }
    return 0;
}

std::string describePcxLayout(const PcxInfo& info) {
    std::string text = std::to_string(info.planes) + (info.planes == 1 ? " plane of " : " planes of ") +
                       std::to_string(info.bitsPerPlane) + (info.bitsPerPlane == 1 ? " bit" : " bits");
    const uint32_t bits = info.planes * info.bitsPerPlane;
    if (bits >= 1 && bits <= 8) text += ", " + std::to_string(1u << bits) + " colours";
    return text;
}

bool checkPcxSize(const PcxInfo& info, uint32_t entryType) {
    if (!checkBitmapSize(entryType, info.width, info.height)) return false;
    return info.bytesPerLine >= (uint64_t{info.width} * info.bitsPerPlane + 7) / 8;
}

uint32_t pcxEntryType(const uint8_t* header, size_t size) {
    PcxInfo info;
    if (!readPcxInfo(header, size, &info)) return 0;
    if (info.bitsPerPixel == 8) return kTypeBitmap8;
    if (info.bitsPerPixel == 24 || pcxLayout(info) == PcxLayout::Rgba32) return kTypeBitmap24;
    return 0;
}

size_t decodePcxLine(const uint8_t* data, size_t size, PcxRunCursor* cursor,
                     uint8_t* destination, size_t keep, size_t count) {
    return expandRuns(data, size, cursor, count, [&](size_t at, uint8_t value, size_t n) {
        if (at >= keep) return;
        // Most pieces are single bytes: store them without a call.
        if (n == 1) {
            destination[at] = value;
        } else {
            std::memset(destination + at, value, std::min(n, keep - at));
        }
    });
}

void readPcxPalette(const uint8_t* file, size_t size, const PcxInfo& info,
                    uint8_t triples[kPaletteBytes]) {
    for (size_t i = 0; i < kPaletteBytes; ++i) triples[i] = static_cast<uint8_t>(i / 3);
    const PcxLayout layout = pcxLayout(info);
    const bool sixteen = layout == PcxLayout::Planar16 || layout == PcxLayout::Packed16;
    if (info.version != 2 && info.version != 5) {
        if (sixteen) {
            for (size_t i = 0; i < kPcxDefaultPalette.size(); ++i) {
                std::memcpy(triples + 3 * i, kPcxDefaultPalette[i].data(), 3);
            }
        }
        return;
    }
    if (layout == PcxLayout::Colour256 && size >= kPcxTrailerSize &&
        file[size - kPcxTrailerSize] == kPcxTrailerMarker) {
        std::memcpy(triples, file + size - kPaletteBytes, kPaletteBytes);
        return;
    }
    if (layout == PcxLayout::Colour256 || sixteen) {
        std::memcpy(triples, file + kPcxHeaderPaletteOffset, kPcxHeaderPaletteBytes);
    }
}

ImageOutcome loadPcx(const uint8_t* file, size_t size, uint32_t entryType, platform::ByteBuffer* payload) {
    platform::ByteBuffer().swap(*payload);
    ImageOutcome outcome;
    PcxInfo info;
    if (!readPcxInfo(file, size, &info)) {
        outcome.error = ImageError::NotThisFormat;
        outcome.found = describeImage(file, size);
        return outcome;
    }
    auto refuse = [&](ImageError error) {
        platform::ByteBuffer().swap(*payload);
        outcome.error = error;
        outcome.found = describePcxLayout(info);
        return outcome;
    };
    // Only the layouts decoded, and only into a payload of their depth:
    // anything else would be stored as undefined pixels.
    const PcxLayout layout = pcxLayout(info);
    const uint32_t bytesPerPixel = bitmapBytesPerPixel(entryType);
    if (bytesPerPixel == 0 || pcxLayoutBitsPerPixel(layout) != 8 * bytesPerPixel) return refuse(ImageError::Layout);
    if (!checkPcxSize(info, entryType)) return refuse(ImageError::BadSize);
    const uint64_t payloadSize = bitmapPayloadSize(entryType, info.width, info.height);
    const uint8_t* data = file + kPcxHeaderSize;
    const size_t dataSize = size - kPcxHeaderSize;
    const uint64_t lineBytes = uint64_t{info.bytesPerLine} * info.planes;
    // A header may claim far more than the file can hold: refuse before the
    // payload is allocated from it.
    if (dataSize < fewestDataBytes(lineBytes * info.height)) return refuse(ImageError::CutShort);
    // Not filled first: every byte is written once, the rows as they are
    // decoded.
    if (payloadSize > SIZE_MAX || platform::ResizeBuffer(payload, static_cast<size_t>(payloadSize)) != 0) {
        return refuse(ImageError::NoMemory);
    }
    uint8_t* out = payload->data();
    const size_t rowBytes = size_t{info.width} * bytesPerPixel;
    platform::PutU32(out, static_cast<uint32_t>(rowBytes * info.height));
    platform::PutU32(out + 4, info.width);
    platform::PutU32(out + 8, info.height);
    uint8_t* row = out + kBitmapHeadBytes;
    PcxRunCursor cursor;
    for (uint32_t y = 0; y < info.height; ++y, row += rowBytes) {
        const ImageError error = decodeScanLine(data, dataSize, &cursor, info, layout, row);
        if (error != ImageError::None) return refuse(error);
    }
    if (bitmapPaletteBytes(entryType) != 0) readPcxPalette(file, size, info, row);
    return outcome;
}

}  // namespace image
