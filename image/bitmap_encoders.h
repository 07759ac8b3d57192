// Bitmap entry encoders: a PCX file becomes the data of a Bitmap8 entry
// (one colour index per pixel plus a 256-colour palette) or a Bitmap24 entry
// (blue, green, red per pixel). Rows run from the top of the picture down
// without padding.
//
// Payload layouts, all words 32-bit little-endian:
//   Bitmap8 (type 16):  byteCount = width x height, width, height,
//                       byteCount index bytes, 768 palette bytes (r, g, b);
//                       byteCount + 780 bytes in all.
//   Bitmap24 (type 17): byteCount = width x height x 3, width, height,
//                       byteCount pixel bytes (b, g, r); byteCount + 12 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/image_memory.h"

namespace image {

constexpr uint32_t kTypeBitmap8 = 16;
constexpr uint32_t kTypeBitmap24 = 17;

// Results of the encoders' load (loadResult()).
constexpr int kLoadOk = 0;
constexpr int kLoadNoHeader = 1;        // the file, or its PCX header, cannot be read
constexpr int kLoadNoMemory = 2;        // pixel or image memory cannot be allocated
constexpr int kLoadRefusedLayout = 3;   // a depth of 8 or 24 bits in a layout not decoded,
                                        // or a depth this encoder does not hold
constexpr int kLoadBadSize = 4;         // sizes refused (see checkPcxSize; payload >= 2^31)

constexpr size_t kResourceNameLength = 12;
constexpr size_t kPaletteBytes = 768;
constexpr size_t kBitmapHeadBytes = 12;
// Payloads are refused from this size on.
constexpr uint64_t kMaxPayloadBytes = uint64_t{1} << 31;

// Entry type of a PCX file from its header alone: 16 for 8 bits per pixel,
// 17 for 24, 0 when it cannot be read as PCX or has another depth.
uint32_t pcxEntryType(const std::string& path);

class ResourceObject {
public:
    // With a name: its first 12 characters, the type code and state 0.
    // Without (nullptr): empty name, type code 0, state -1.
    ResourceObject(const char* name, uint32_t typeCode);
    virtual ~ResourceObject() = default;

    std::array<char, kResourceNameLength + 1> name{};
    uint32_t typeCode = 0;
    int32_t state = -1;
};

class PaletteObject : public ResourceObject {
public:
    PaletteObject();
    std::array<uint8_t, kPaletteBytes> triples{};  // red, green, blue; zero until loaded
};

// Both encoders load the file directoryPrefix + name when constructed.
// Unless loadResult() is kLoadOk the object holds no pixels; after
// kLoadNoMemory byteCount, width and height still tell the picture's size,
// after every other failure they are zero.
class Bitmap24Image : public ResourceObject {
public:
    Bitmap24Image(const char* name, const char* directoryPrefix);

    int load(const std::string& path);
    int loadResult() const { return loadResult_; }

    uint32_t byteCount = 0;
    uint32_t byteCountCopy = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;

private:
    int loadResult_ = kLoadNoHeader;
};

class Bitmap8Image : public ResourceObject {
public:
    Bitmap8Image(const char* name, const char* directoryPrefix);

    int load(const std::string& path);
    int loadResult() const { return loadResult_; }

    uint32_t byteCount = 0;
    uint32_t byteCountCopy = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;
    PaletteObject palette;

private:
    int loadResult_ = kLoadNoHeader;
};

// Lay out the payload of a loaded object. BadRange when the object holds no
// loaded picture (loadResult() not kLoadOk), NoMemory when the payload
// cannot be allocated.
ImageResult buildBitmap8Payload(const Bitmap8Image& image, std::vector<uint8_t>* payload);
ImageResult buildBitmap24Payload(const Bitmap24Image& image, std::vector<uint8_t>* payload);

}  // namespace image
