// PNG files for the image tests, written by a small encoder of the tests'
// own (stored zlib blocks, no filtering, every colour type and bit depth,
// Adam7 interlacing, palette and transparency chunks), and the payload each
// must import as, computed from the same pixels without the library.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/png.h"
#include "platform/file.h"
#include "tests/support/harness.h"

namespace png_test {

using testing_support::Bytes;

inline uint32_t crc32Of(const uint8_t* p, size_t n, uint32_t crc = 0) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

inline uint32_t adler32Of(const Bytes& data) {
    uint32_t a = 1, b = 0;
    for (uint8_t byte : data) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

inline void putBig32(Bytes* out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

// One chunk: length, type, data, checksum of type and data.
inline void putChunk(Bytes* out, const char* type, const Bytes& data) {
    putBig32(out, static_cast<uint32_t>(data.size()));
    Bytes typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    out->insert(out->end(), typed.begin(), typed.end());
    putBig32(out, crc32Of(typed.data(), typed.size()));
}

// A zlib stream of stored blocks.
inline Bytes zlibStored(const Bytes& data) {
    Bytes out = {0x78, 0x01};
    size_t at = 0;
    do {
        const size_t n = std::min<size_t>(data.size() - at, 65535);
        out.push_back(at + n == data.size() ? 1 : 0);
        out.push_back(static_cast<uint8_t>(n));
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(~n));
        out.push_back(static_cast<uint8_t>(~n >> 8));
        out.insert(out.end(), data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
        at += n;
    } while (at < data.size());
    putBig32(&out, adler32Of(data));
    return out;
}

inline uint32_t channelsOf(uint8_t colourType) {
    switch (colourType) {
        case 2: return 3;
        case 4: return 2;
        case 6: return 4;
        default: return 1;
    }
}

// A picture as PNG samples: channels per pixel (grey, grey-alpha, rgb,
// rgba, or a palette index), each below 2^bitDepth, rows from the top.
struct PngSpec {
    uint32_t width = 1, height = 1;
    uint8_t colourType = 0;
    uint8_t bitDepth = 8;
    bool interlaced = false;
    std::vector<std::array<uint8_t, 3>> palette;  // the PLTE chunk, when not empty
    Bytes trns;                                   // the tRNS chunk's data, when not empty
    std::vector<uint16_t> samples;

    uint16_t sample(uint32_t x, uint32_t y, uint32_t c) const {
        return samples[(size_t{y} * width + x) * channelsOf(colourType) + c];
    }
};

// Filter byte 0 and the packed samples of the pixels at columns first,
// first + step, ... of row y.
inline void putScanline(const PngSpec& s, uint32_t y, uint32_t first, uint32_t step, Bytes* out) {
    out->push_back(0);
    const uint32_t channels = channelsOf(s.colourType);
    uint32_t bits = 0, acc = 0;
    for (uint32_t x = first; x < s.width; x += step) {
        for (uint32_t c = 0; c < channels; ++c) {
            const uint16_t v = s.sample(x, y, c);
            if (s.bitDepth == 16) {
                out->push_back(static_cast<uint8_t>(v >> 8));
                out->push_back(static_cast<uint8_t>(v));
            } else if (s.bitDepth == 8) {
                out->push_back(static_cast<uint8_t>(v));
            } else {
                acc = acc << s.bitDepth | v;
                bits += s.bitDepth;
                if (bits == 8) {
                    out->push_back(static_cast<uint8_t>(acc));
                    acc = bits = 0;
                }
            }
        }
    }
    if (bits > 0) out->push_back(static_cast<uint8_t>(acc << (8 - bits)));
}

// The whole file. idatPieces splits the image data over that many chunks.
inline Bytes encodePng(const PngSpec& s, int idatPieces = 2) {
    Bytes raw;
    if (!s.interlaced) {
        for (uint32_t y = 0; y < s.height; ++y) putScanline(s, y, 0, 1, &raw);
    } else {
        const uint32_t xs[7] = {0, 4, 0, 2, 0, 1, 0}, dx[7] = {8, 8, 4, 4, 2, 2, 1};
        const uint32_t ys[7] = {0, 0, 4, 0, 2, 0, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
        for (int p = 0; p < 7; ++p) {
            if (xs[p] >= s.width) continue;  // an empty pass has no scanlines at all
            for (uint32_t y = ys[p]; y < s.height; y += dy[p]) putScanline(s, y, xs[p], dx[p], &raw);
        }
    }
    Bytes out(image::kPngSignature, image::kPngSignature + 8);
    Bytes ihdr;
    putBig32(&ihdr, s.width);
    putBig32(&ihdr, s.height);
    ihdr.insert(ihdr.end(), {s.bitDepth, s.colourType, 0, 0, static_cast<uint8_t>(s.interlaced ? 1 : 0)});
    putChunk(&out, "IHDR", ihdr);
    if (!s.palette.empty()) {
        Bytes plte;
        for (const auto& rgb : s.palette) plte.insert(plte.end(), rgb.begin(), rgb.end());
        putChunk(&out, "PLTE", plte);
    }
    if (!s.trns.empty()) putChunk(&out, "tRNS", s.trns);
    const Bytes z = zlibStored(raw);
    const size_t piece = z.size() / static_cast<size_t>(idatPieces) + 1;
    for (size_t at = 0; at < z.size(); at += piece) {
        putChunk(&out, "IDAT", Bytes(z.begin() + static_cast<long>(at),
                                     z.begin() + static_cast<long>(std::min(z.size(), at + piece))));
    }
    putChunk(&out, "IEND", {});
    return out;
}

inline void put32(Bytes* b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline uint8_t to8(uint16_t v, uint8_t depth) { return depth == 16 ? static_cast<uint8_t>((v + 128) / 257) : static_cast<uint8_t>(v); }

// The payload a PNG of these samples imports as: indices (palette and grey
// pictures, grey reduced from 16 bits) with the palette, or blue, green, red.
inline Bytes expectedPayload(const PngSpec& s) {
    const bool rgb = s.colourType == 2 || s.colourType == 6;
    Bytes p;
    put32(&p, s.width * s.height * (rgb ? 3 : 1));
    put32(&p, s.width);
    put32(&p, s.height);
    for (uint32_t y = 0; y < s.height; ++y) {
        for (uint32_t x = 0; x < s.width; ++x) {
            if (rgb) {
                for (int c = 2; c >= 0; --c) p.push_back(to8(s.sample(x, y, static_cast<uint32_t>(c)), s.bitDepth));
            } else {
                p.push_back(to8(s.sample(x, y, 0), s.bitDepth));
            }
        }
    }
    if (rgb) return p;
    Bytes palette(768, 0);
    if (s.colourType == 3) {
        for (size_t i = 0; i < s.palette.size(); ++i) std::copy(s.palette[i].begin(), s.palette[i].end(), &palette[3 * i]);
    } else {
        const uint32_t levels = s.bitDepth >= 8 ? 256 : 1u << s.bitDepth;
        for (uint32_t i = 0; i < levels; ++i) std::fill_n(&palette[3 * i], 3, static_cast<uint8_t>(i * 255 / (levels - 1)));
    }
    p.insert(p.end(), palette.begin(), palette.end());
    return p;
}

// A picture whose samples come from a seed, every alpha fully opaque.
inline PngSpec picture(uint8_t colourType, uint8_t bitDepth, uint32_t width, uint32_t height, uint32_t seed) {
    PngSpec s;
    s.width = width;
    s.height = height;
    s.colourType = colourType;
    s.bitDepth = bitDepth;
    const uint32_t channels = channelsOf(colourType);
    const uint32_t top = (1u << bitDepth) - 1;
    uint32_t state = seed * 2654435761u + 7;
    for (size_t i = 0; i < size_t{width} * height * channels; ++i) {
        state = state * 1103515245u + 12345u;
        const bool alpha = (colourType == 4 || colourType == 6) && i % channels == channels - 1;
        s.samples.push_back(static_cast<uint16_t>(alpha ? top : (state >> 8) % (top + 1)));
    }
    if (colourType == 3) {
        for (uint32_t i = 0; i <= top; ++i) {
            s.palette.push_back({static_cast<uint8_t>(i * 37 + 5), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i ^ 0xA5)});
        }
    }
    return s;
}

// The result of importing file as an entry of the type.
struct Loaded {
    image::ImageOutcome outcome;
    Bytes payload;
};

inline Loaded load(const Bytes& file, uint32_t type) {
    Loaded l;
    platform::ByteBuffer payload;
    l.outcome = image::loadPng(file.data(), file.size(), type, &payload);
    l.payload.assign(payload.begin(), payload.end());
    return l;
}

// Pictures as netpbm's plain files (P6 with maxval 255 or 65535, P5 with
// any maxval), for the programs that make PNG files of them.
inline Bytes pnm(const char* magic, uint32_t width, uint32_t height, uint32_t maxval, const std::vector<uint16_t>& samples) {
    const std::string head = std::string(magic) + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
                             std::to_string(maxval) + "\n";
    Bytes out(head.begin(), head.end());
    for (uint16_t v : samples) {
        if (maxval > 255) out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

// Why the picture programs of Debian's imagemagick and netpbm cannot be
// used here, or empty when they can. The programs are run by their full
// paths: another program of the same name earlier on PATH is not theirs.
#ifdef _WIN32
// The Windows build cannot start this machine's Linux programs.
inline std::string imageMagickMissing() { return "ImageMagick's convert is a Linux program, out of a Windows build's reach"; }
inline std::string netpbmMissing() { return "netpbm's programs are Linux programs, out of a Windows build's reach"; }
#else
inline std::string imageMagickMissing() {
    if (std::system("/usr/bin/convert -version 2>/dev/null | grep -q ImageMagick") != 0) {
        return "/usr/bin/convert is not ImageMagick's (Debian package imagemagick)";
    }
    return {};
}

inline std::string netpbmMissing() {
    if (std::system("test -x /usr/bin/pnmtopng && test -x /usr/bin/pngtopnm") != 0) {
        return "/usr/bin/pnmtopng and /usr/bin/pngtopnm are missing (Debian package netpbm)";
    }
    return {};
}
#endif

}  // namespace png_test
