#include "image/png.h"

#include <spng.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

#include "image/bitmap_payload.h"
#include "image/picture_format.h"
#include "platform/file.h"
#include "platform/little_endian.h"

namespace image {
namespace {

constexpr uint32_t kIhdrLength = 13;
// zlib's best packing: a match of 258 bytes in two bits. A file smaller than
// its rows over this cannot hold them.
constexpr uint64_t kMostDeflateExpansion = 1032;
// Memory libspng may keep for the ancillary chunks it stores (text, colour
// profiles, Exif): far beyond any picture's, and a bound on a hostile one.
constexpr size_t kPngChunkCacheBytes = size_t{64} << 20;

// Adam7: where each pass's pixels start and how far apart they lie.
constexpr uint32_t kPassColumn[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr uint32_t kPassColumnStep[7] = {8, 8, 4, 4, 2, 2, 1};

uint32_t getBigU32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint32_t channelsOf(uint8_t colourType) {
    switch (colourType) {
        case kPngRgb: return 3;
        case kPngGreyAlpha: return 2;
        case kPngRgbAlpha: return 4;
        default: return 1;
    }
}

bool hasAlphaChannel(uint8_t colourType) { return colourType == kPngGreyAlpha || colourType == kPngRgbAlpha; }

// The entry type a layout is imported as.
uint32_t typeOfLayout(const PngInfo& info) {
    return info.colourType == kPngRgb || info.colourType == kPngRgbAlpha ? kTypeBitmap24 : kTypeBitmap8;
}

ImageError errorOf(int spngError) {
    switch (spngError) {
        case SPNG_IO_EOF:
        case SPNG_EOF:
        case SPNG_EIDAT_TOO_SHORT: return ImageError::CutShort;
        case SPNG_EMEM: return ImageError::NoMemory;
        case SPNG_ECHUNK_LIMITS: return ImageError::TooManyChunks;
        case SPNG_ESIGNATURE: return ImageError::NotThisFormat;
        case SPNG_EWIDTH:
        case SPNG_EHEIGHT:
        case SPNG_EUSER_WIDTH:
        case SPNG_EUSER_HEIGHT: return ImageError::BadSize;
        default: return ImageError::Damaged;
    }
}

struct ContextFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextFree>;

// What makes a pixel transparent besides an alpha channel: the
// transparency chunk's alpha per palette entry, or its one grey value or
// colour (at the picture's bit depth).
struct Transparency {
    bool any = false;
    uint8_t paletteAlpha[256];
    uint16_t grey = 0, red = 0, green = 0, blue = 0;
};

// Where decoded rows go: the payload's rows (import), or a row that is
// compared with the payload's as soon as it is complete (export's check).
class RowSink {
public:
    virtual ~RowSink() = default;
    // Where row y's payload bytes are to be made. For an interlaced picture
    // the row is filled pass by pass, so it must stay until the end.
    virtual uint8_t* Row(uint32_t y) = 0;
    // Row y is complete: false to stop.
    virtual bool Done(uint32_t y) = 0;
};

// One PNG file being decoded.
class PngDecoder {
public:
    PngDecoder(const uint8_t* file, size_t size) : file_(file), size_(size) {}

    // Transparent pixels become the key (mask, when given, marks them; one
    // byte per pixel of the picture); partly transparent ones are counted,
    // or with nearest taken as transparent below half alpha.
    void SetKey(uint8_t key, bool nearest, uint8_t* mask) {
        keyed_ = true;
        key_ = key;
        nearest_ = nearest;
        mask_ = mask;
    }
    uint64_t PartlyTransparent() const { return partly_; }

    // Reads the header and the chunks before the image data; the facts of
    // the header were read (and the size checked) by the caller.
    ImageError Open(const PngInfo& info) {
        info_ = info;
        ctx_.reset(spng_ctx_new(0));
        if (!ctx_) return ImageError::NoMemory;
        int err = spng_set_png_buffer(ctx_.get(), file_, size_);
        if (err == 0) err = spng_set_image_limits(ctx_.get(), kMaxImageSide, kMaxImageSide);
        if (err == 0) err = spng_set_chunk_limits(ctx_.get(), kPngChunkCacheBytes, kPngChunkCacheBytes);
        // A wrong checksum is damage in any chunk: an ancillary chunk's is
        // not passed over in silence.
        if (err == 0) err = spng_set_crc_action(ctx_.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
        spng_ihdr ihdr;
        if (err == 0) err = spng_get_ihdr(ctx_.get(), &ihdr);
        if (err != 0) return errorOf(err);
        if (info_.colourType == kPngPalette) {
            if (spng_get_plte(ctx_.get(), &plte_) != 0) return ImageError::Damaged;
        }
        spng_trns trns;
        const int got = spng_get_trns(ctx_.get(), &trns);
        if (got == 0) {
            std::fill(std::begin(transparency_.paletteAlpha), std::end(transparency_.paletteAlpha), 0xFF);
            const uint32_t n = std::min<uint32_t>(trns.n_type3_entries, 256);
            std::copy_n(trns.type3_alpha, n, transparency_.paletteAlpha);
            transparency_.any = info_.colourType != kPngPalette ||
                                std::any_of(trns.type3_alpha, trns.type3_alpha + n, [](uint8_t a) { return a != 0xFF; });
            transparency_.grey = trns.gray;
            transparency_.red = trns.red;
            transparency_.green = trns.green;
            transparency_.blue = trns.blue;
        } else if (got != SPNG_ECHUNKAVAIL) {
            return errorOf(got);
        }
        return ImageError::None;
    }

    // Whether a transparency chunk makes some pixel value transparent.
    bool HasTransparency() const { return transparency_.any; }

    // The 768 palette bytes of a Bitmap8 payload.
    void WritePalette(uint8_t* palette) const {
        std::memset(palette, 0, kPaletteBytes);
        if (info_.colourType == kPngPalette) {
            for (uint32_t i = 0; i < std::min<uint32_t>(plte_.n_entries, 256); ++i) {
                palette[3 * i] = plte_.entries[i].red;
                palette[3 * i + 1] = plte_.entries[i].green;
                palette[3 * i + 2] = plte_.entries[i].blue;
            }
            return;
        }
        // Grey: the levels of the depth, 16 bits being reduced to 8.
        const uint32_t levels = 1u << std::min<uint32_t>(info_.bitDepth, 8);
        for (uint32_t i = 0; i < levels; ++i) {
            const auto grey = static_cast<uint8_t>(i * 255 / (levels - 1));
            std::memset(palette + 3 * i, grey, 3);
        }
    }

    // Decodes every row into the sink. Non-interlaced rows of 8-bit palette,
    // grey and RGB pictures are decoded straight into their payload rows;
    // every other row goes through one scanline of memory.
    ImageError DecodeRows(RowSink* sink) {
        spng_ctx* ctx = ctx_.get();
        int err = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE);
        size_t imageBytes = 0;
        if (err == 0) err = spng_decoded_image_size(ctx, SPNG_FMT_PNG, &imageBytes);
        if (err != 0) return errorOf(err);
        const size_t scanlineBytes = imageBytes / info_.height;
        const bool interlaced = info_.interlace != 0;
        const bool straight = !interlaced && info_.bitDepth == 8 &&
                              (info_.colourType == kPngPalette || info_.colourType == kPngGrey ||
                               info_.colourType == kPngRgb);
        platform::ByteBuffer scanline;
        if (!straight && platform::ResizeBuffer(&scanline, scanlineBytes) != 0) return ImageError::NoMemory;
        for (;;) {
            spng_row_info row;
            err = spng_get_row_info(ctx, &row);
            if (err != 0) return errorOf(err);
            uint8_t* target = sink->Row(row.row_num);
            uint8_t* scan = straight ? target : scanline.data();
            err = spng_decode_scanline(ctx, scan, scanlineBytes);
            if (err != 0 && err != SPNG_EOI) return errorOf(err);
            const int pass = interlaced ? row.pass : 6;  // pass 6 takes every pixel of its rows
            if (!Convert(scan, target, row.row_num, kPassColumn[pass], kPassColumnStep[pass])) {
                return ImageError::Transparent;
            }
            if (!interlaced && !sink->Done(row.row_num)) return ImageError::NotIdentical;
            if (err == SPNG_EOI) break;
        }
        if (interlaced) {
            for (uint32_t y = 0; y < info_.height; ++y) {
                if (!sink->Done(y)) return ImageError::NotIdentical;
            }
        }
        // The last rows may come before the end of the image data: the
        // chunks up to the end are read so that each one's checksum counts.
        err = spng_decode_chunks(ctx);
        if (err != 0) return errorOf(err);
        return ImageError::None;
    }

private:
    static uint8_t reduce16(uint32_t v) { return static_cast<uint8_t>((v + 128) / 257); }

    // Turns one decoded scanline into payload pixels: those at columns
    // first, first + step, ... of the row at target. False when a pixel is
    // not fully opaque.
    bool Convert(const uint8_t* scan, uint8_t* target, uint32_t y, uint32_t first, uint32_t step) {
        if (first >= info_.width) return true;
        const size_t count = (info_.width - first + step - 1) / step;
        const uint8_t type = info_.colourType;
        const uint32_t depth = info_.bitDepth;
        const bool anyAlpha = transparency_.any || hasAlphaChannel(type);
        if (keyed_ && anyAlpha) return ConvertKeyed(scan, target, y, first, step, count);
        if (step == 1 && depth == 8 && scan == target) {
            // Decoded in place: palette and grey rows are the payload's
            // already, RGB rows have red and blue to swap.
            if (type == kPngRgb) {
                for (size_t x = 0; x < count; ++x, target += 3) {
                    if (transparency_.any && target[0] == transparency_.red && target[1] == transparency_.green &&
                        target[2] == transparency_.blue) {
                        return false;
                    }
                    std::swap(target[0], target[2]);
                }
                return true;
            }
            if (!transparency_.any) return true;
            for (size_t x = 0; x < count; ++x) {
                if (type == kPngPalette ? transparency_.paletteAlpha[target[x]] != 0xFF
                                        : target[x] == transparency_.grey) {
                    return false;
                }
            }
            return true;
        }
        if (step == 1 && depth == 8 && type == kPngRgbAlpha) {
            for (size_t x = 0; x < count; ++x, scan += 4, target += 3) {
                if (scan[3] != 0xFF) return false;
                target[0] = scan[2];
                target[1] = scan[1];
                target[2] = scan[0];
            }
            return true;
        }
        // Every other layout, and every interlaced pass, pixel by pixel.
        const uint32_t channels = channelsOf(type);
        const uint32_t bytesOut = type == kPngRgb || type == kPngRgbAlpha ? 3 : 1;
        const uint32_t maxValue = (1u << depth) - 1;
        uint16_t s[4];
        for (size_t x = 0; x < count; ++x) {
            if (depth < 8) {
                const size_t bit = x * depth;
                s[0] = static_cast<uint16_t>((scan[bit / 8] >> (8 - depth - bit % 8)) & maxValue);
            } else if (depth == 8) {
                for (uint32_t c = 0; c < channels; ++c) s[c] = scan[x * channels + c];
            } else {
                for (uint32_t c = 0; c < channels; ++c) std::memcpy(&s[c], scan + 2 * (x * channels + c), 2);
            }
            if (hasAlphaChannel(type) && s[channels - 1] != maxValue) return false;
            if (transparency_.any) {
                if (type == kPngPalette && transparency_.paletteAlpha[s[0]] != 0xFF) return false;
                if (type == kPngGrey && s[0] == transparency_.grey) return false;
                if (type == kPngRgb && s[0] == transparency_.red && s[1] == transparency_.green &&
                    s[2] == transparency_.blue) {
                    return false;
                }
            }
            uint8_t* out = target + (first + x * step) * bytesOut;
            if (bytesOut == 1) {
                out[0] = depth == 16 ? reduce16(s[0]) : static_cast<uint8_t>(s[0]);
            } else {
                for (uint32_t c = 0; c < 3; ++c) out[2 - c] = depth == 16 ? reduce16(s[c]) : static_cast<uint8_t>(s[c]);
            }
        }
        return true;
    }

    // Convert with a key colour: every pixel's alpha looked at. Reads each
    // pixel before writing it, so scan may be target.
    bool ConvertKeyed(const uint8_t* scan, uint8_t* target, uint32_t y, uint32_t first, uint32_t step, size_t count) {
        const uint8_t type = info_.colourType;
        const uint32_t depth = info_.bitDepth;
        const uint32_t channels = channelsOf(type);
        const uint32_t bytesOut = type == kPngRgb || type == kPngRgbAlpha ? 3 : 1;
        const uint32_t maxValue = (1u << depth) - 1;
        uint16_t s[4];
        for (size_t x = 0; x < count; ++x) {
            if (depth < 8) {
                const size_t bit = x * depth;
                s[0] = static_cast<uint16_t>((scan[bit / 8] >> (8 - depth - bit % 8)) & maxValue);
            } else if (depth == 8) {
                for (uint32_t c = 0; c < channels; ++c) s[c] = scan[x * channels + c];
            } else {
                for (uint32_t c = 0; c < channels; ++c) std::memcpy(&s[c], scan + 2 * (x * channels + c), 2);
            }
            // Alpha on the scale 0 to top.
            uint32_t alpha = maxValue, top = maxValue;
            if (hasAlphaChannel(type)) {
                alpha = s[channels - 1];
            } else if (transparency_.any) {
                if (type == kPngPalette) {
                    alpha = transparency_.paletteAlpha[s[0]];
                    top = 0xFF;
                } else if ((type == kPngGrey && s[0] == transparency_.grey) ||
                           (type == kPngRgb && s[0] == transparency_.red && s[1] == transparency_.green &&
                            s[2] == transparency_.blue)) {
                    alpha = 0;
                }
            }
            bool transparent = alpha == 0;
            if (alpha != 0 && alpha != top) {
                if (nearest_) {
                    transparent = 2 * alpha < top + 1;
                } else {
                    ++partly_;
                }
            }
            const size_t column = first + x * step;
            uint8_t* out = target + column * bytesOut;
            if (mask_ != nullptr) mask_[size_t{y} * info_.width + column] = transparent ? 1 : 0;
            if (transparent) {
                if (bytesOut == 1) {
                    out[0] = key_;
                } else {
                    out[0] = out[1] = out[2] = 0;
                }
            } else if (bytesOut == 1) {
                out[0] = depth == 16 ? reduce16(s[0]) : static_cast<uint8_t>(s[0]);
            } else {
                for (uint32_t c = 0; c < 3; ++c) out[2 - c] = depth == 16 ? reduce16(s[c]) : static_cast<uint8_t>(s[c]);
            }
        }
        return true;
    }

    const uint8_t* file_;
    size_t size_;
    PngInfo info_;
    bool keyed_ = false;
    uint8_t key_ = 0;
    bool nearest_ = false;
    uint8_t* mask_ = nullptr;
    uint64_t partly_ = 0;
    Context ctx_;
    spng_plte plte_{};
    Transparency transparency_;
};

// Import: rows straight into the payload.
class PayloadRows : public RowSink {
public:
    PayloadRows(uint8_t* rows, size_t rowBytes) : rows_(rows), rowBytes_(rowBytes) {}
    uint8_t* Row(uint32_t y) override { return rows_ + y * rowBytes_; }
    bool Done(uint32_t) override { return true; }

private:
    uint8_t* rows_;
    size_t rowBytes_;
};

// Export's check: each row made in one row of memory and compared with the
// payload's.
class ComparedRows : public RowSink {
public:
    ComparedRows(const uint8_t* rows, size_t rowBytes, uint8_t* scratch)
        : rows_(rows), rowBytes_(rowBytes), scratch_(scratch) {}
    uint8_t* Row(uint32_t) override { return scratch_; }
    bool Done(uint32_t y) override { return std::memcmp(scratch_, rows_ + y * rowBytes_, rowBytes_) == 0; }

private:
    const uint8_t* rows_;
    size_t rowBytes_;
    uint8_t* scratch_;
};

// The fewest file bytes that can hold the picture's filtered rows (a filter
// byte and the packed samples each).
uint64_t fewestFileBytes(const PngInfo& info) {
    const uint64_t rowBits = uint64_t{info.width} * channelsOf(info.colourType) * info.bitDepth;
    const uint64_t rawBytes = uint64_t{info.height} * (1 + (rowBits + 7) / 8);
    return rawBytes / kMostDeflateExpansion;
}

// The encoder's output, appended to a byte buffer.
struct PngOutput {
    platform::ByteBuffer* buffer;
    size_t used = 0;
    bool noMemory = false;
};

int appendOutput(spng_ctx*, void* user, void* data, size_t length) {
    auto* out = static_cast<PngOutput*>(user);
    platform::ByteBuffer& buffer = *out->buffer;
    if (out->used + length > buffer.size()) {
        const size_t want = std::max(out->used + length, 2 * buffer.size());
        if (platform::ResizeBuffer(&buffer, want) != 0) {
            out->noMemory = true;
            return SPNG_IO_ERROR;
        }
    }
    std::memcpy(buffer.data() + out->used, data, length);
    out->used += length;
    return 0;
}

// The palette entries a Bitmap8 export writes: up to the last one a pixel
// uses or that is not black (import pads with black again).
uint32_t paletteEntriesNeeded(const BitmapHead& head) {
    const size_t pixels = size_t{head.width} * head.height;
    uint8_t highest = 0;
    for (size_t i = 0; i < pixels; ++i) highest = std::max(highest, head.rows[i]);
    uint32_t entries = uint32_t{highest} + 1;
    for (uint32_t i = 256; i > entries; --i) {
        const uint8_t* rgb = head.palette + 3 * (i - 1);
        if ((rgb[0] | rgb[1] | rgb[2]) != 0) return i;
    }
    return entries;
}

// The row filters of an export. Palette pictures are written unfiltered (a
// filter's differences of colour indices mean nothing). RGB pictures of flat
// artwork, where at least half the pixels repeat the one to their left,
// pack best unfiltered too; pictures with gradients and texture pack best
// with the Paeth filter. Both beat libspng's choice per row on either kind
// (by a third on flat artwork) at less than its cost.
int filtersFor(const BitmapHead& head, uint32_t entryType) {
    if (entryType == kTypeBitmap8) return SPNG_FILTER_CHOICE_NONE;
    uint64_t repeated = 0;
    const uint8_t* row = head.rows;
    for (uint32_t y = 0; y < head.height; ++y, row += size_t{head.width} * 3) {
        for (size_t x = 3; x < size_t{head.width} * 3; x += 3) {
            repeated += row[x] == row[x - 3] && row[x + 1] == row[x - 2] && row[x + 2] == row[x - 1];
        }
    }
    return 2 * repeated >= uint64_t{head.width} * head.height ? SPNG_FILTER_CHOICE_NONE : SPNG_FILTER_CHOICE_PAETH;
}

// key: a palette index written fully transparent, or -1 for none.
ImageError encode(const BitmapHead& head, uint32_t entryType, int key, PngOutput* output) {
    Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) return ImageError::NoMemory;
    spng_ihdr ihdr{};
    ihdr.width = head.width;
    ihdr.height = head.height;
    ihdr.bit_depth = 8;
    ihdr.color_type = entryType == kTypeBitmap8 ? kPngPalette : kPngRgb;
    auto failed = [&](int err) { return output->noMemory ? ImageError::NoMemory : errorOf(err); };
    int err = spng_set_png_stream(ctx.get(), appendOutput, output);
    if (err == 0) err = spng_set_ihdr(ctx.get(), &ihdr);
    if (err == 0) err = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, kPngCompressionLevel);
    if (err == 0) err = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, filtersFor(head, entryType));
    if (err == 0 && head.palette != nullptr) {
        spng_plte plte{};
        plte.n_entries = std::max<uint32_t>(paletteEntriesNeeded(head), key >= 0 ? static_cast<uint32_t>(key) + 1 : 0);
        for (uint32_t i = 0; i < plte.n_entries; ++i) {
            plte.entries[i].red = head.palette[3 * i];
            plte.entries[i].green = head.palette[3 * i + 1];
            plte.entries[i].blue = head.palette[3 * i + 2];
        }
        err = spng_set_plte(ctx.get(), &plte);
        if (err == 0 && key >= 0) {
            spng_trns trns{};
            trns.n_type3_entries = static_cast<uint32_t>(key) + 1;
            std::fill_n(trns.type3_alpha, trns.n_type3_entries, 0xFF);
            trns.type3_alpha[key] = 0;
            err = spng_set_trns(ctx.get(), &trns);
        }
    }
    if (err == 0) err = spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
    if (err != 0) return failed(err);
    const size_t rowBytes = size_t{head.width} * bitmapBytesPerPixel(entryType);
    platform::ByteBuffer rgb;
    if (entryType == kTypeBitmap24 && platform::ResizeBuffer(&rgb, rowBytes) != 0) return ImageError::NoMemory;
    const uint8_t* row = head.rows;
    for (uint32_t y = 0; y < head.height; ++y, row += rowBytes) {
        const uint8_t* bytes = row;
        if (entryType == kTypeBitmap24) {
            for (size_t i = 0; i < rowBytes; i += 3) {
                rgb[i] = row[i + 2];
                rgb[i + 1] = row[i + 1];
                rgb[i + 2] = row[i];
            }
            bytes = rgb.data();
        }
        err = spng_encode_row(ctx.get(), bytes, rowBytes);
        if (err == SPNG_EOI) return ImageError::None;
        if (err != 0) return failed(err);
    }
    // The encoder wanted more rows than the picture has.
    return ImageError::NotIdentical;
}

}  // namespace

bool readPngInfo(const uint8_t* file, size_t size, PngInfo* info) {
    *info = PngInfo{};
    if (size < kPngHeadBytes || std::memcmp(file, kPngSignature, sizeof kPngSignature) != 0 ||
        getBigU32(file + 8) != kIhdrLength || std::memcmp(file + 12, "IHDR", 4) != 0) {
        return false;
    }
    info->width = getBigU32(file + 16);
    info->height = getBigU32(file + 20);
    info->bitDepth = file[24];
    info->colourType = file[25];
    info->interlace = file[28];
    return true;
}

bool pngLayoutValid(const PngInfo& info) {
    const uint8_t d = info.bitDepth;
    switch (info.colourType) {
        case kPngGrey: return d == 1 || d == 2 || d == 4 || d == 8 || d == 16;
        case kPngPalette: return d == 1 || d == 2 || d == 4 || d == 8;
        case kPngRgb:
        case kPngGreyAlpha:
        case kPngRgbAlpha: return d == 8 || d == 16;
        default: return false;
    }
}

uint32_t pngEntryType(const uint8_t* head, size_t size) {
    PngInfo info;
    if (!readPngInfo(head, size, &info) || !pngLayoutValid(info)) return 0;
    return typeOfLayout(info);
}

std::string describePngLayout(const PngInfo& info) {
    std::string text = "a PNG image of ";
    switch (info.colourType) {
        case kPngGrey: text += "grey"; break;
        case kPngRgb: text += "RGB"; break;
        case kPngPalette: text += "palette colours"; break;
        case kPngGreyAlpha: text += "grey with alpha"; break;
        case kPngRgbAlpha: text += "RGB with alpha"; break;
        default: text += "colour type " + std::to_string(info.colourType); break;
    }
    text += ", " + std::to_string(info.bitDepth) + (info.bitDepth == 1 ? " bit" : " bits");
    return text + (channelsOf(info.colourType) == 1 ? " per pixel" : " per channel");
}

namespace {

// loadPng, and with mask given loadPngKeyed.
ImageOutcome loadWith(const uint8_t* file, size_t size, uint32_t entryType, uint8_t key, bool nearest,
                      platform::ByteBuffer* payload, platform::ByteBuffer* mask) {
    platform::ByteBuffer().swap(*payload);
    if (mask != nullptr) platform::ByteBuffer().swap(*mask);
    ImageOutcome outcome;
    PngInfo info;
    if (!readPngInfo(file, size, &info)) {
        outcome.error = ImageError::NotThisFormat;
        outcome.found = describeImage(file, size);
        return outcome;
    }
    auto refuse = [&](ImageError error) {
        platform::ByteBuffer().swap(*payload);
        if (mask != nullptr) platform::ByteBuffer().swap(*mask);
        outcome.error = error;
        outcome.warning = ImageWarning::None;
        outcome.found = describePngLayout(info);
        return outcome;
    };
    if (!pngLayoutValid(info)) return refuse(ImageError::Damaged);
    if (bitmapBytesPerPixel(entryType) == 0 || typeOfLayout(info) != entryType) return refuse(ImageError::Layout);
    if (!checkBitmapSize(entryType, info.width, info.height)) return refuse(ImageError::BadSize);
    // A header may claim far more than the file can hold: refuse before the
    // payload is allocated from it.
    if (size < fewestFileBytes(info)) return refuse(ImageError::CutShort);

    PngDecoder decoder(file, size);
    if (const ImageError error = decoder.Open(info); error != ImageError::None) return refuse(error);
    const uint64_t payloadSize = bitmapPayloadSize(entryType, info.width, info.height);
    if (payloadSize > SIZE_MAX || platform::ResizeBuffer(payload, static_cast<size_t>(payloadSize)) != 0) {
        return refuse(ImageError::NoMemory);
    }
    uint8_t* out = payload->data();
    const size_t rowBytes = size_t{info.width} * bitmapBytesPerPixel(entryType);
    platform::PutU32(out, static_cast<uint32_t>(rowBytes * info.height));
    platform::PutU32(out + 4, info.width);
    platform::PutU32(out + 8, info.height);
    if (mask != nullptr) {
        if (platform::ResizeBuffer(mask, size_t{info.width} * info.height) != 0) return refuse(ImageError::NoMemory);
        std::memset(mask->data(), 0, mask->size());
        decoder.SetKey(key, nearest, mask->data());
    }
    PayloadRows rows(out + kBitmapHeadBytes, rowBytes);
    if (const ImageError error = decoder.DecodeRows(&rows); error != ImageError::None) return refuse(error);
    if (decoder.PartlyTransparent() > 0) {
        const uint64_t partly = decoder.PartlyTransparent();
        refuse(ImageError::PartlyTransparent);
        outcome.pixels = partly;
        return outcome;
    }
    if (entryType == kTypeBitmap8) decoder.WritePalette(out + kBitmapHeadBytes + rowBytes * info.height);
    if (info.bitDepth == 16) {
        outcome.warning = ImageWarning::Reduced16Bits;
        outcome.found = describePngLayout(info);
    }
    return outcome;
}

}  // namespace

ImageOutcome loadPng(const uint8_t* file, size_t size, uint32_t entryType, platform::ByteBuffer* payload) {
    return loadWith(file, size, entryType, 0, false, payload, nullptr);
}

ImageOutcome loadPngKeyed(const uint8_t* file, size_t size, uint32_t entryType, uint8_t key, bool nearest,
                          platform::ByteBuffer* payload, platform::ByteBuffer* mask) {
    return loadWith(file, size, entryType, key, nearest, payload, mask);
}

namespace {

ImageError exportWith(const uint8_t* payload, size_t size, uint32_t entryType, uint8_t key, bool keyed,
                      platform::ByteBuffer* png) {
    platform::ByteBuffer().swap(*png);
    BitmapHead head;
    if (const ImageError error = readBitmapHead(payload, size, entryType, &head); error != ImageError::None) {
        return error;
    }
    auto fail = [&](ImageError error) {
        platform::ByteBuffer().swap(*png);
        return error;
    };
    const size_t rowBytes = size_t{head.width} * bitmapBytesPerPixel(entryType);
    // A first guess of the file's size, grown as it is written.
    PngOutput output{png};
    if (platform::ResizeBuffer(png, rowBytes * head.height / 4 + 1024) != 0) return fail(ImageError::NoMemory);
    if (const ImageError error = encode(head, entryType, keyed ? key : -1, &output); error != ImageError::None) {
        return fail(error);
    }
    png->resize(output.used);

    // The file counts only if the import gives the payload back: every row
    // compared as it is decoded, then the palette.
    PngInfo info;
    if (!readPngInfo(png->data(), png->size(), &info) || info.interlace != 0 || info.width != head.width ||
        info.height != head.height || pngEntryType(png->data(), png->size()) != entryType) {
        return fail(ImageError::NotIdentical);
    }
    PngDecoder decoder(png->data(), png->size());
    platform::ByteBuffer row;
    if (platform::ResizeBuffer(&row, rowBytes) != 0) return fail(ImageError::NoMemory);
    ComparedRows compared(head.rows, rowBytes, row.data());
    ImageError error = decoder.Open(info);
    if (keyed) decoder.SetKey(key, false, nullptr);
    if (error == ImageError::None) error = decoder.DecodeRows(&compared);
    if (error == ImageError::NoMemory) return fail(error);
    if (error != ImageError::None) return fail(ImageError::NotIdentical);
    if (head.palette != nullptr) {
        uint8_t palette[kPaletteBytes];
        decoder.WritePalette(palette);
        if (std::memcmp(palette, head.palette, kPaletteBytes) != 0) return fail(ImageError::NotIdentical);
    }
    return ImageError::None;
}

}  // namespace

ImageError exportBitmapPng(const uint8_t* payload, size_t size, uint32_t entryType, platform::ByteBuffer* png) {
    return exportWith(payload, size, entryType, 0, false, png);
}

ImageError exportBitmapPngKeyed(const uint8_t* payload, size_t size, uint32_t entryType, uint8_t key,
                                platform::ByteBuffer* png) {
    return exportWith(payload, size, entryType, key, entryType == kTypeBitmap8, png);
}

}  // namespace image
