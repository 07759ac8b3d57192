// Builders for small PCX files, readers for the expected pictures of the
// image tests, and the import on bytes with the payload taken apart.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "image/pcx_reader.h"
#include "platform/file.h"
#include "test_support.h"

namespace pcx_test {

using testing_support::Bytes;

struct PcxHeaderSpec {
    uint8_t version = 5;
    uint8_t encoding = 1;
    uint8_t bitsPerPlane = 8;
    uint8_t planes = 1;
    uint16_t xmin = 0, ymin = 0, xmax = 0, ymax = 0;
    uint16_t bytesPerLine = 0;
    std::array<uint8_t, 48> palette{};
};

// A header for a picture of width x height in the given layout, with the
// fewest bytes per line the width needs.
inline PcxHeaderSpec layoutHeader(uint8_t planes, uint8_t bitsPerPlane, uint16_t width,
                                  uint16_t height) {
    PcxHeaderSpec s;
    s.planes = planes;
    s.bitsPerPlane = bitsPerPlane;
    s.xmax = static_cast<uint16_t>(width - 1);
    s.ymax = static_cast<uint16_t>(height - 1);
    const uint32_t bytes = (uint32_t{width} * bitsPerPlane + 7) / 8;
    s.bytesPerLine = static_cast<uint16_t>(bytes);
    return s;
}

inline Bytes pcxHeader(const PcxHeaderSpec& s) {
    Bytes h(128, 0);
    auto put16 = [&h](size_t at, uint16_t v) {
        h[at] = static_cast<uint8_t>(v);
        h[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    h[0] = 10;
    h[1] = s.version;
    h[2] = s.encoding;
    h[3] = s.bitsPerPlane;
    put16(4, s.xmin);
    put16(6, s.ymin);
    put16(8, s.xmax);
    put16(10, s.ymax);
    for (size_t i = 0; i < s.palette.size(); ++i) h[16 + i] = s.palette[i];
    h[65] = s.planes;
    put16(66, s.bytesPerLine);
    put16(68, 1);
    return h;
}

// Each byte on its own; values from 0xC0 up as runs of one.
inline Bytes encodeLiteral(const Bytes& raw) {
    Bytes out;
    for (uint8_t b : raw) {
        if (b >= 0xC0) out.push_back(0xC1);
        out.push_back(b);
    }
    return out;
}

// Runs over the whole stream, so they carry across planes and lines.
inline Bytes encodeRuns(const Bytes& raw) {
    Bytes out;
    for (size_t i = 0; i < raw.size();) {
        size_t n = 1;
        while (i + n < raw.size() && raw[i + n] == raw[i] && n < 63) ++n;
        if (n > 1 || raw[i] >= 0xC0) out.push_back(static_cast<uint8_t>(0xC0 + n));
        out.push_back(raw[i]);
        i += n;
    }
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    size_t total = 0;
    for (const Bytes& p : parts) total += p.size();
    Bytes out(total);
    auto at = out.begin();
    for (const Bytes& p : parts) at = std::copy(p.begin(), p.end(), at);
    return out;
}

// A 256-colour trailer: marker then triples (i, 255 - i, i ^ 0x5A).
inline Bytes trailer(uint8_t marker = 12) {
    Bytes t{marker};
    for (int i = 0; i < 256; ++i) {
        t.push_back(static_cast<uint8_t>(i));
        t.push_back(static_cast<uint8_t>(255 - i));
        t.push_back(static_cast<uint8_t>(i ^ 0x5A));
    }
    return t;
}

// The result of importing file as an entry of the type, and the payload.
struct Loaded {
    image::ImageError result = image::ImageError::None;
    std::string found;  // what the refusal names
    Bytes payload;
};

inline Loaded load(const Bytes& file, uint32_t type) {
    Loaded l;
    platform::ByteBuffer payload;
    const image::ImageOutcome outcome = image::loadPcx(file.data(), file.size(), type, &payload);
    l.result = outcome.error;
    l.found = outcome.found;
    l.payload.assign(payload.begin(), payload.end());
    return l;
}

inline uint32_t payloadWord(const Bytes& payload, size_t at) {
    return uint32_t{payload[at]} | uint32_t{payload[at + 1]} << 8 | uint32_t{payload[at + 2]} << 16 |
           uint32_t{payload[at + 3]} << 24;
}

// The payload's pixel rows, top row first, for a payload of bytesPerPixel.
inline std::vector<Bytes> payloadRows(const Bytes& payload, uint32_t bytesPerPixel) {
    std::vector<Bytes> rows;
    if (payload.size() < 12) return rows;
    const size_t rowBytes = size_t{payloadWord(payload, 4)} * bytesPerPixel;
    for (uint32_t y = 0; y < payloadWord(payload, 8); ++y) {
        const auto at = payload.begin() + static_cast<long>(12 + y * rowBytes);
        rows.emplace_back(at, at + static_cast<long>(rowBytes));
    }
    return rows;
}

// The 768 palette bytes at the end of a Bitmap8 payload.
inline Bytes payloadPalette(const Bytes& payload) {
    return payload.size() < 768 ? Bytes{} : Bytes(payload.end() - 768, payload.end());
}

inline std::string fixture(const std::string& relative) {
    return std::string(TARVEX_FIXTURES) + "/" + relative;
}

struct Ppm {
    uint32_t width = 0, height = 0;
    Bytes rgb;
};

// Reads the binary PPM that netpbm writes: "P6\n<w> <h>\n255\n" and pixels.
inline bool readPpm(const std::string& path, Ppm* ppm) {
    const Bytes bytes = testing_support::ReadFile(path);
    unsigned w = 0, h = 0, maxval = 0;
    int used = 0;
    const std::string head(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 40));
    if (std::sscanf(head.c_str(), "P6 %u %u %u%n", &w, &h, &maxval, &used) != 3 || maxval != 255) {
        return false;
    }
    const size_t start = static_cast<size_t>(used) + 1;
    if (bytes.size() != start + size_t{w} * h * 3) return false;
    ppm->width = w;
    ppm->height = h;
    ppm->rgb.assign(bytes.begin() + static_cast<long>(start), bytes.end());
    return true;
}

}  // namespace pcx_test
