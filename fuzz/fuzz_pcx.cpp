// Arbitrary bytes as a PCX file: type detection, both bitmap encoders and the
// payloads built from them, and the reader itself into images whose depth,
// size and working area do not match the file.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "image/bitmap_encoders.h"
#include "image/image_memory.h"
#include "image/pcx_reader.h"

namespace {

using image::ImageResult;

// A 128-byte header may ask for a picture of a gigabyte, which is allowed and
// only slows the search down: such files are typed but not decoded.
constexpr uint64_t kPixelBudget = uint64_t{1} << 22;

uint32_t Get32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// What every payload must look like, and what a failed load must leave.
template <typename Bitmap>
void CheckEncoded(const Bitmap& bitmap, ImageResult built, const std::vector<uint8_t>& payload,
                  uint32_t bytesPerPixel, const uint8_t* palette) {
    if (bitmap.loadResult() != image::kLoadOk) {
        FUZZ_CHECK(built == ImageResult::BadRange && payload.empty(), "payload of a failed load");
        FUZZ_CHECK(bitmap.pixels.empty(), "pixels kept after a failed load");
        if (bitmap.loadResult() != image::kLoadNoMemory) {
            FUZZ_CHECK(bitmap.width == 0 && bitmap.height == 0 && bitmap.byteCount == 0,
                       "sizes kept after a failed load");
        }
        return;
    }
    const uint64_t count = uint64_t{bitmap.width} * bitmap.height * bytesPerPixel;
    FUZZ_CHECK(bitmap.width > 0 && bitmap.height > 0, "empty picture loaded");
    FUZZ_CHECK(bitmap.byteCount == count && bitmap.byteCountCopy == count, "byte count");
    FUZZ_CHECK(bitmap.pixels.size() == count, "pixel buffer size");
    FUZZ_CHECK(built == ImageResult::Ok, "payload of a loaded picture refused");
    const size_t paletteBytes = palette != nullptr ? image::kPaletteBytes : 0;
    FUZZ_CHECK(payload.size() == image::kBitmapHeadBytes + count + paletteBytes, "payload size");
    FUZZ_CHECK(Get32(&payload[0]) == count && Get32(&payload[4]) == bitmap.width &&
                   Get32(&payload[8]) == bitmap.height,
               "payload head");
    FUZZ_CHECK(std::equal(bitmap.pixels.begin(), bitmap.pixels.end(),
                          payload.begin() + image::kBitmapHeadBytes),
               "payload pixels");
    if (palette != nullptr) {
        FUZZ_CHECK(std::equal(palette, palette + image::kPaletteBytes, payload.end() - paletteBytes),
                   "payload palette");
    }
}

// The reader on its own, into an image chosen by the last input bytes: a
// small or mismatched depth, and a working area that may be shifted,
// reversed or outside the image.
void ReadIntoArea(const std::string& path, const uint8_t* data, size_t size) {
    if (size < 7) return;
    const uint8_t* k = data + size - 7;
    const uint32_t width = 1 + k[0] % 48;
    const uint32_t height = 1 + k[1] % 48;
    image::ImageDescriptor picture;
    if (image::allocateImage(&picture, width, height, (k[2] & 1) ? 24 : 8) != ImageResult::Ok) {
        return;
    }
    picture.left = k[3] % (width + 2);
    picture.right = k[4] % (width + 2);
    picture.top = k[5] % (height + 2);
    picture.bottom = k[6] % (height + 2);
    image::loadPcx(path, &picture);
    image::flipImageVertical(&picture, &picture);
    image::releaseImage(&picture);

    // A colour table exactly as large as the caller says it is.
    std::vector<uint8_t> table(image::kColourEntrySize * ((k[2] & 2) ? 16 : 256));
    const int n = image::readPcxPalette(path, table.data(), table.size());
    FUZZ_CHECK(n <= 0 || n == 16 || n == 256, "palette entry count");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = fuzz::ScratchDir("tarvex-fuzz-pcx") + "/";
    static const std::string path = dir + "x.pcx";
    fuzz::WriteFile(path, data, size);

    const uint32_t type = image::pcxEntryType(path);
    FUZZ_CHECK(type == 0 || type == image::kTypeBitmap8 || type == image::kTypeBitmap24,
               std::to_string(type));
    image::PcxInfo info;
    const ImageResult header = image::readPcxInfo(path, &info);
    if (size < image::kPcxHeaderSize) FUZZ_CHECK(header == ImageResult::BadFormat, "short header");
    if (header != ImageResult::Ok) {
        FUZZ_CHECK(type == 0, "type of a file that is not PCX");
        return 0;
    }

    const uint32_t depth = image::pcxLayoutBitsPerPixel(image::pcxLayout(info));
    if (image::checkPcxSize(info) == ImageResult::Ok &&
        uint64_t{info.width} * info.height * std::max<uint32_t>(depth / 8, 1) > kPixelBudget) {
        return 0;
    }

    {
        image::Bitmap8Image bitmap("x.pcx", dir.c_str());
        std::vector<uint8_t> payload;
        const ImageResult built = image::buildBitmap8Payload(bitmap, &payload);
        CheckEncoded(bitmap, built, payload, 1, bitmap.palette.triples.data());
        if (bitmap.loadResult() == image::kLoadOk) {
            FUZZ_CHECK(type == image::kTypeBitmap8, "Bitmap8 loaded from another type");
            // The 16-colour layouts give colour indices 0 to 15 only.
            const image::PcxLayout layout = image::pcxLayout(info);
            if (layout == image::PcxLayout::Planar16 || layout == image::PcxLayout::Packed16) {
                FUZZ_CHECK(std::all_of(bitmap.pixels.begin(), bitmap.pixels.end(),
                                       [](uint8_t v) { return v < 16; }),
                           "16-colour index above 15");
            }
        }
    }
    {
        image::Bitmap24Image bitmap("x.pcx", dir.c_str());
        std::vector<uint8_t> payload;
        const ImageResult built = image::buildBitmap24Payload(bitmap, &payload);
        CheckEncoded(bitmap, built, payload, 3, nullptr);
        if (bitmap.loadResult() == image::kLoadOk) {
            FUZZ_CHECK(type == image::kTypeBitmap24, "Bitmap24 loaded from another type");
        }
    }
    ReadIntoArea(path, data, size);
    return 0;
}
