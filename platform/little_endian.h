// Little-endian numbers as the KEG format, its journal, the bitmap payloads
// and PCX headers hold them: the one encoding of the tool's files.
#pragma once

#include <cstdint>

namespace platform {

inline uint16_t GetU16(const uint8_t* in) { return static_cast<uint16_t>(in[0] | in[1] << 8); }

inline uint32_t GetU32(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
           static_cast<uint32_t>(in[3]) << 24;
}

inline uint64_t GetU64(const uint8_t* in) { return GetU32(in) | static_cast<uint64_t>(GetU32(in + 4)) << 32; }

inline void PutU16(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

inline void PutU32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void PutU64(uint8_t* out, uint64_t value) {
    PutU32(out, static_cast<uint32_t>(value));
    PutU32(out + 4, static_cast<uint32_t>(value >> 32));
}

}  // namespace platform
