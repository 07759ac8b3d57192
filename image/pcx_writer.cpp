#include "image/pcx_writer.h"

#include <algorithm>
#include <cstring>

#include "image/bitmap_payload.h"
#include "image/pcx_reader.h"
#include "platform/file.h"
#include "platform/little_endian.h"

namespace image {
namespace {

constexpr uint8_t kPcxExportBitsPerPlane = 8;
constexpr uint16_t kPcxPaletteInfoColour = 1;

// The 128-byte header of a picture of planes planes of 8 bits.
void writeHeader(uint32_t width, uint32_t height, uint8_t planes, uint16_t bytesPerLine,
                 const uint8_t* headerPalette, uint8_t* out) {
    std::memset(out, 0, kPcxHeaderSize);
    out[0] = kPcxManufacturer;
    out[1] = kPcxExportVersion;
    out[2] = kPcxRunLengthEncoding;
    out[3] = kPcxExportBitsPerPlane;
    // xmin and ymin stay 0.
    platform::PutU16(out + 8, static_cast<uint16_t>(width - 1));
    platform::PutU16(out + 10, static_cast<uint16_t>(height - 1));
    platform::PutU16(out + 12, kPcxExportDpi);
    platform::PutU16(out + 14, kPcxExportDpi);
    if (headerPalette != nullptr) std::memcpy(out + kPcxHeaderPaletteOffset, headerPalette, kPcxHeaderPaletteBytes);
    out[65] = planes;
    platform::PutU16(out + 66, bytesPerLine);
    platform::PutU16(out + 68, kPcxPaletteInfoColour);
}

// One run of n copies of value (n from 1 to 63), as the greedy rule writes
// it.
uint8_t* putRun(uint8_t value, size_t n, uint8_t* out) {
    if (n > 1 || value >= kPcxRunMarker) *out++ = static_cast<uint8_t>(kPcxRunMarker | n);
    *out++ = value;
    return out;
}

// The line encoder every export runs: the width bytes values[i * Step], then
// pad zeros. Greedy runs start where the last one ended, so a stretch of
// zeros at the end of the line and the pad behind it split into runs of 63
// from the stretch's start: they are written together after the rest.
template <size_t Step>
uint8_t* encodeLine(const uint8_t* values, size_t width, size_t pad, uint8_t* out) {
    size_t end = width;
    while (end > 0 && values[(end - 1) * Step] == 0) --end;
    for (size_t i = 0; i < end;) {
        const uint8_t value = values[i * Step];
        size_t j = i + 1;
        if (j < end && values[j * Step] == value) {
            const size_t limit = std::min(end, i + kPcxLongestRun);
            for (++j; j < limit && values[j * Step] == value;) ++j;
            *out++ = static_cast<uint8_t>(kPcxRunMarker | (j - i));
        } else if (value >= kPcxRunMarker) {
            // A lone byte from 0xC0 up would read as a run marker.
            *out++ = static_cast<uint8_t>(kPcxRunMarker | 1);
        }
        *out++ = value;
        i = j;
    }
    for (size_t zeros = width - end + pad; zeros > 0;) {
        const size_t n = std::min(zeros, kPcxLongestRun);
        out = putRun(0, n, out);
        zeros -= n;
    }
    return out;
}

// The output buffer: grown ahead of each row, so the encoder writes through
// a plain pointer.
class Output {
public:
    explicit Output(platform::ByteBuffer* buffer) : buffer_(buffer) {}
    // Room for n more bytes; false when the memory cannot be had.
    bool Reserve(uint64_t n) {
        if (used_ + n <= buffer_->size()) return true;
        const uint64_t want = std::max<uint64_t>(used_ + n, 2 * uint64_t{buffer_->size()});
        return want <= SIZE_MAX && platform::ResizeBuffer(buffer_, static_cast<size_t>(want)) == 0;
    }
    uint8_t* At() { return buffer_->data() + used_; }
    void Advance(uint8_t* to) { used_ = static_cast<size_t>(to - buffer_->data()); }
    size_t Used() const { return used_; }

private:
    platform::ByteBuffer* buffer_;
    size_t used_ = 0;
};

// What loadPcx reads from the file made: the header's facts and, for
// Bitmap8, the palette must be the payload's.
bool readsBackAsPayload(const platform::ByteBuffer& pcx, uint32_t entryType, const BitmapHead& head) {
    PcxInfo info;
    if (!readPcxInfo(pcx.data(), pcx.size(), &info)) return false;
    const PcxLayout layout = pcxLayout(info);
    if (pcxEntryType(pcx.data(), pcx.size()) != entryType ||
        pcxLayoutBitsPerPixel(layout) != 8 * bitmapBytesPerPixel(entryType) || !checkPcxSize(info, entryType) ||
        info.width != head.width || info.height != head.height) {
        return false;
    }
    if (head.palette == nullptr) return true;
    uint8_t palette[kPaletteBytes];
    readPcxPalette(pcx.data(), pcx.size(), info, palette);
    return std::memcmp(palette, head.palette, kPaletteBytes) == 0;
}

}  // namespace

size_t encodePcxLine(const uint8_t* values, size_t step, size_t width, size_t bytesPerLine, uint8_t* out) {
    const size_t pad = bytesPerLine - width;
    switch (step) {
        case 1: return static_cast<size_t>(encodeLine<1>(values, width, pad, out) - out);
        case 3: return static_cast<size_t>(encodeLine<3>(values, width, pad, out) - out);
        default: break;
    }
    // Other steps: the same rule, one byte at a time.
    uint8_t* at = out;
    auto byteAt = [&](size_t i) -> uint8_t { return i < width ? values[i * step] : 0; };
    for (size_t i = 0; i < bytesPerLine;) {
        const uint8_t value = byteAt(i);
        size_t n = 1;
        while (n < kPcxLongestRun && i + n < bytesPerLine && byteAt(i + n) == value) ++n;
        at = putRun(value, n, at);
        i += n;
    }
    return static_cast<size_t>(at - out);
}

ImageError exportBitmapPcx(const uint8_t* payload, size_t size, uint32_t entryType, platform::ByteBuffer* pcx) {
    platform::ByteBuffer().swap(*pcx);
    BitmapHead head;
    if (const ImageError error = readBitmapHead(payload, size, entryType, &head); error != ImageError::None) {
        return error;
    }
    const uint32_t width = head.width, height = head.height;
    // One plane per byte of a pixel: Bitmap24's blue, green, red bytes go
    // to the planes red, green, blue.
    const auto planes = static_cast<uint8_t>(bitmapBytesPerPixel(entryType));
    const size_t bytesPerLine = (size_t{width} + 1) & ~size_t{1};
    const size_t pad = bytesPerLine - width;
    const size_t rowBytes = size_t{width} * planes;
    const size_t trailer = head.palette != nullptr ? kPcxTrailerSize : 0;
    // A first guess of the file's size, grown when a row may not fit: the
    // rows packed a quarter worse than raw (noise of every byte value).
    const uint64_t guess = kPcxHeaderSize + trailer + uint64_t{rowBytes} * height / 4 * 5 + 2 * bytesPerLine * planes;

    auto fail = [&](ImageError error) {
        platform::ByteBuffer().swap(*pcx);
        return error;
    };
    Output out(pcx);
    if (!out.Reserve(guess)) return fail(ImageError::NoMemory);
    writeHeader(width, height, planes, static_cast<uint16_t>(bytesPerLine), head.palette, out.At());
    out.Advance(out.At() + kPcxHeaderSize);
    const uint8_t* row = head.rows;
    for (uint32_t y = 0; y < height; ++y, row += rowBytes) {
        if (!out.Reserve(2 * uint64_t{bytesPerLine} * planes)) return fail(ImageError::NoMemory);
        uint8_t* at = out.At();
        if (planes == 1) {
            at = encodeLine<1>(row, width, pad, at);
        } else {
            for (uint32_t plane = 0; plane < planes; ++plane) at = encodeLine<3>(row + (2 - plane), width, pad, at);
        }
        out.Advance(at);
    }
    if (head.palette != nullptr) {
        if (!out.Reserve(kPcxTrailerSize)) return fail(ImageError::NoMemory);
        uint8_t* at = out.At();
        *at++ = kPcxTrailerMarker;
        std::memcpy(at, head.palette, kPaletteBytes);
        out.Advance(at + kPaletteBytes);
    }
    // Shrinking keeps the memory where it is.
    pcx->resize(out.Used());
    if (pcx->size() >= kMaxPcxFileBytes) return fail(ImageError::BadSize);
    if (!readsBackAsPayload(*pcx, entryType, head)) return fail(ImageError::NotIdentical);
    return ImageError::None;
}

}  // namespace image
