#include "image/pcx_reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/file.h"

namespace image {

const std::array<std::array<uint8_t, 3>, 16> kPcxDefaultPalette = {{
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xA8}, {0x00, 0xA8, 0x00}, {0x00, 0xA8, 0xA8},
    {0xA8, 0x00, 0x00}, {0xA8, 0x00, 0xA8}, {0xA8, 0x54, 0x00}, {0xA8, 0xA8, 0xA8},
    {0x54, 0x54, 0x54}, {0x54, 0x54, 0xFC}, {0x54, 0xFC, 0x54}, {0x54, 0xFC, 0xFC},
    {0xFC, 0x54, 0x54}, {0xFC, 0x54, 0xFC}, {0xFC, 0xFC, 0x54}, {0xFC, 0xFC, 0xFC},
}};

namespace {

uint32_t get16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8); }

void writeEntry(uint8_t* entry, uint8_t red, uint8_t green, uint8_t blue) {
    entry[0] = blue;
    entry[1] = green;
    entry[2] = red;
}

}  // namespace

ImageResult decodePcxInfo(const uint8_t header[kPcxHeaderSize], PcxInfo* info) {
    *info = PcxInfo{};
    if (header[0] != kPcxManufacturer || header[2] != kPcxRunLengthEncoding) {
        return ImageResult::BadFormat;
    }
    info->version = header[1];
    // Unsigned 32-bit difference: xmax below xmin wraps to a huge width (or
    // to 0 for xmax = xmin - 1), which checkPcxSize refuses.
    info->width = get16(header + 8) - get16(header + 4) + 1;
    info->height = get16(header + 10) - get16(header + 6) + 1;
    info->bitsPerPlane = header[3];
    info->planes = header[65];
    info->bytesPerLine = get16(header + 66);
    info->paletteInfo = get16(header + 68);
    info->bitsPerPixel = info->bitsPerPlane * info->planes;
    if ((info->planes == 4 && info->bitsPerPlane == 1) || info->bitsPerPlane == 4) {
        info->bitsPerPixel = 8;
    }
    return ImageResult::Ok;
}

PcxLayout pcxLayout(const PcxInfo& info) {
    if (info.planes == 1 && info.bitsPerPlane == 8) return PcxLayout::Colour256;
    if (info.planes == 4 && info.bitsPerPlane == 1) return PcxLayout::Planar16;
    if (info.planes == 1 && info.bitsPerPlane == 4) return PcxLayout::Packed16;
    if (info.planes == 3 && info.bitsPerPlane == 8) return PcxLayout::Rgb24;
    return PcxLayout::None;
}

uint32_t pcxLayoutBitsPerPixel(PcxLayout layout) {
    switch (layout) {
        case PcxLayout::Colour256:
        case PcxLayout::Planar16:
        case PcxLayout::Packed16: return 8;
        case PcxLayout::Rgb24: return 24;
        case PcxLayout::None: break;
    }
    return 0;
}

ImageResult checkPcxSize(const PcxInfo& info) {
    if (info.width == 0 || info.width > kMaxImageSide) return ImageResult::BadRange;
    if (info.height == 0 || info.height > kMaxImageSide) return ImageResult::BadRange;
    const uint64_t needed = (uint64_t{info.width} * info.bitsPerPlane + 7) / 8;
    if (info.bytesPerLine < needed) return ImageResult::BadRange;
    return ImageResult::Ok;
}

ImageResult readPcxInfo(const std::string& path, PcxInfo* info) {
    *info = PcxInfo{};
    platform::File file;
    if (file.Open(path, platform::File::Mode::Read) != 0) return ImageResult::OpenFailed;
    uint8_t header[kPcxHeaderSize];
    size_t got = 0;
    if (file.ReadAt(0, header, sizeof header, &got) != 0) return ImageResult::OpenFailed;
    // A file shorter than its header is not a PCX file: no unread byte is used.
    if (got < sizeof header) return ImageResult::BadFormat;
    return decodePcxInfo(header, info);
}

size_t decodePcxLine(uint8_t* destination, uint8_t* source, size_t available, size_t count,
                     size_t* written) {
    size_t pos = 0;
    size_t out = 0;
    while (out < count && pos < available) {
        const uint8_t b = source[pos];
        size_t run = 1;
        uint8_t value = b;
        size_t next = pos + 1;
        if (b > 0xC0) {
            // A marker whose value byte is missing: the data ends here.
            if (pos + 1 >= available) break;
            run = b & 0x3F;
            value = source[pos + 1];
            next = pos + 2;
        }
        const size_t n = std::min(run, count - out);
        std::memset(destination + out, value, n);
        out += n;
        if (n < run) {
            // The run goes on into the next plane or line: leave the rest of
            // it for the next call.
            source[pos] = static_cast<uint8_t>(0xC0 + (run - n));
            break;
        }
        pos = next;
    }
    *written = out;
    return pos;
}

int readPcxPalette(const std::string& path, uint8_t* colourTable, size_t tableBytes) {
    PcxInfo info;
    if (ImageResult r = readPcxInfo(path, &info); r != ImageResult::Ok) return static_cast<int>(r);
    if (info.version != 2 && info.version != 5) return 0;
    const PcxLayout layout = pcxLayout(info);
    // Only the 256- and 16-colour layouts carry a palette we know how to read.
    if (layout != PcxLayout::Colour256 && layout != PcxLayout::Planar16 &&
        layout != PcxLayout::Packed16) {
        return 0;
    }
    size_t n = layout == PcxLayout::Colour256 ? 256 : 16;
    if (tableBytes < kColourEntrySize * n) return static_cast<int>(ImageResult::BadRange);

    std::vector<uint8_t> buffer;
    if (platform::ResizeBuffer(&buffer, kPcxTrailerSize + 1) != 0) {
        return static_cast<int>(ImageResult::NoMemory);
    }
    platform::File file;
    if (file.Open(path, platform::File::Mode::Read) != 0) {
        return static_cast<int>(ImageResult::OpenFailed);
    }
    const uint8_t* triples = buffer.data() + 1;
    if (n == 256) {
        uint64_t size = 0;
        if (file.Size(&size) != 0) return static_cast<int>(ImageResult::OpenFailed);
        bool marked = false;
        // A file too short to hold the trailer has none.
        if (size >= kPcxTrailerSize) {
            size_t got = 0;
            if (file.ReadAt(size - kPcxTrailerSize, buffer.data(), kPcxTrailerSize, &got) != 0) {
                return static_cast<int>(ImageResult::OpenFailed);
            }
            marked = got == kPcxTrailerSize && buffer[0] == kPcxTrailerMarker;
        }
        if (!marked) n = 16;
    }
    if (n == 16) {
        std::fill(buffer.begin(), buffer.end(), 0);
        size_t got = 0;
        if (file.ReadAt(kPcxHeaderPaletteOffset, buffer.data() + 1, 3 * n, &got) != 0) {
            return static_cast<int>(ImageResult::OpenFailed);
        }
    }
    std::memset(colourTable, 0, kColourEntrySize * n);
    for (size_t i = 0; i < n; ++i) {
        writeEntry(colourTable + kColourEntrySize * i, triples[3 * i], triples[3 * i + 1],
                   triples[3 * i + 2]);
    }
    return static_cast<int>(n);
}

ImageResult loadPcx(const std::string& path, ImageDescriptor* image) {
    if (ImageResult r = validateImage(image); r != ImageResult::Ok) return r;
    PcxInfo info;
    if (ImageResult r = readPcxInfo(path, &info); r != ImageResult::Ok) return r;
    {
        platform::File file;
        if (file.Open(path, platform::File::Mode::Read) != 0) return ImageResult::OpenFailed;

        const uint32_t rows = std::min(image->bottom - image->top + 1, info.height);
        const uint32_t cols = std::min(image->right - image->left + 1, info.width);
        const PcxLayout layout = pcxLayout(info);
        if (layout == PcxLayout::None) return ImageResult::BadFormat;
        // A 24-bit line written into an 8-bit row would run past the row.
        if (pcxLayoutBitsPerPixel(layout) != imageBitsPerPixel(*image)) return ImageResult::BadDepth;
        // The conversions below read cols pixels out of each plane.
        if (ImageResult r = checkPcxSize(info); r != ImageResult::Ok) return r;

        const size_t bytesPerLine = info.bytesPerLine;
        const size_t lineBytes = bytesPerLine * info.planes;
        const size_t callBytes = layout == PcxLayout::Rgb24 ? bytesPerLine : lineBytes;
        // One line of run-length data takes at most 2 x lineBytes; the refill
        // keeps that much loaded ahead of each decoder call, so the read
        // area must exceed it. Lines above half the usual area get one of
        // four lines' worth.
        const size_t readArea = 2 * lineBytes < kPcxReadArea ? kPcxReadArea : 4 * lineBytes;
        const bool twoAreas = layout == PcxLayout::Packed16 || layout == PcxLayout::Rgb24;
        std::vector<uint8_t> work;
        if (platform::ResizeBuffer(&work, readArea + (twoAreas ? 2 : 1) * lineBytes) != 0) {
            return ImageResult::NoMemory;
        }
        uint8_t* const readBuf = work.data();
        uint8_t* const line = readBuf + readArea;
        uint8_t* const second = line + lineBytes;

        uint64_t fileOffset = kPcxHeaderSize;
        size_t fill = 0;
        size_t pos = 0;
        size_t mark = 0;
        uint32_t linesDone = 0;
        uint32_t plane = 0;  // 24-bit layout: plane of the current scan line
        bool ended = false;
        while (linesDone < rows && !ended) {
            bool haveData = true;
            if (pos >= mark) {
                const size_t keep = fill > pos ? fill - pos : 0;
                std::memmove(readBuf, readBuf + pos, keep);
                size_t got = 0;
                if (file.ReadAt(fileOffset, readBuf + keep, readArea - keep, &got) != 0) {
                    return ImageResult::OpenFailed;
                }
                fileOffset += got;
                fill = keep + got;
                pos = 0;
                haveData = fill != 0;
                mark = fill > 2 * lineBytes ? fill - 2 * lineBytes : fill;
            }
            size_t written = 0;
            if (haveData) pos += decodePcxLine(line, readBuf + pos, fill - pos, callBytes, &written);
            if (written < callBytes) {
                // The data ends inside this scan line: keep what arrived,
                // zeros for the rest, and decode nothing further.
                ended = true;
                if (written == 0 && plane == 0) break;
                std::memset(line + written, 0, callBytes - written);
            }

            uint8_t* row = pixelAddress(*image, image->left, image->top + linesDone);
            switch (layout) {
                case PcxLayout::Colour256:
                    std::memcpy(row, line, cols);
                    break;
                case PcxLayout::Planar16:
                    for (uint32_t i = 0; i < cols; ++i) {
                        uint8_t value = 0;
                        for (uint32_t p = 0; p < 4; ++p) {
                            const uint8_t byte = line[p * bytesPerLine + i / 8];
                            value |= static_cast<uint8_t>(((byte >> (7 - i % 8)) & 1) << p);
                        }
                        row[i] = value;
                    }
                    break;
                case PcxLayout::Packed16:
                    // Backwards, so no byte is overwritten before it is read.
                    for (uint32_t i = cols; i-- > 0;) {
                        const uint8_t byte = line[i / 2];
                        line[i] = (i % 2 == 0) ? static_cast<uint8_t>(byte >> 4)
                                               : static_cast<uint8_t>(byte & 0x0F);
                    }
                    std::memcpy(row, line, cols);
                    break;
                case PcxLayout::Rgb24:
                    std::memcpy(second + static_cast<size_t>(plane) * cols, line, cols);
                    if (ended && plane < 2) {
                        std::memset(second + static_cast<size_t>(plane + 1) * cols, 0,
                                    static_cast<size_t>(2 - plane) * cols);
                        plane = 2;
                    }
                    if (++plane < 3) continue;  // the line is not complete yet
                    plane = 0;
                    for (uint32_t i = 0; i < cols; ++i) {
                        line[3 * i] = second[2 * static_cast<size_t>(cols) + i];
                        line[3 * i + 1] = second[cols + i];
                        line[3 * i + 2] = second[i];
                    }
                    std::memcpy(row, line, 3 * static_cast<size_t>(cols));
                    break;
                case PcxLayout::None:
                    break;
            }
            ++linesDone;
        }
    }

    if (imageBitsPerPixel(*image) != 8 || image->colourTable == nullptr) {
        image->colourCount = 0;
        image->flags &= ~kGreyRampFlag;
        return ImageResult::Ok;
    }
    const int colours = readPcxPalette(path, image->colourTable, kColourEntrySize * kMaxColours);
    // A palette that cannot be read leaves the picture incomplete.
    if (colours < 0) return static_cast<ImageResult>(colours);
    image->colourCount = colours;
    image->flags &= ~kGreyRampFlag;
    if (colours == 0) {
        const PcxLayout layout = pcxLayout(info);
        if (layout == PcxLayout::Planar16 || layout == PcxLayout::Packed16) {
            image->colourCount = 16;
            for (size_t i = 0; i < kPcxDefaultPalette.size(); ++i) {
                const auto& c = kPcxDefaultPalette[i];
                writeEntry(image->colourTable + kColourEntrySize * i, c[0], c[1], c[2]);
            }
        } else {
            setGreyPalette(image);
        }
    }
    return ImageResult::Ok;
}

}  // namespace image
