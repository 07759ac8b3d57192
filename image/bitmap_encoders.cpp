/*
 * Turns a PCX file into the pixel rows, size words and palette of a Bitmap8 or Bitmap24 resource
 * object, and lays a loaded object out as its entry payload. Each encoder constructor joins prefix
 * and name and calls load, which runs the shared loadBitmap. loadBitmap reads and checks the
 * header, sizes the pixel vector, decodes into an image descriptor, flips it to top-down order and
 * copies it row by row without padding. The object's loadResult gates buildPayload, which also
 * requires the pixels to still number byteCount.
 */
#include "image/bitmap_encoders.h"

#include <cstring>

#include "image/pcx_reader.h"
#include "platform/file.h"

namespace image {
namespace {

// A null prefix or name counts as empty, so a null name with a prefix yields the prefix alone.
std::string joinPath(const char* directoryPrefix, const char* name) {
    std::string path = directoryPrefix != nullptr ? directoryPrefix : "";
    if (name != nullptr) path += name;
    return path;
}

// Load result for a failure reported by the image routines after the header
// was accepted (the file changed underneath, or memory ran out).
int loadResultFor(ImageResult r) {
    // OpenFailed and BadFormat read as a missing header, BadDepth as a refused layout and NoMemory
    // as itself; any other result, such as BadRange, falls to kLoadBadSize.
    switch (r) {
        case ImageResult::NoMemory: return kLoadNoMemory;
        case ImageResult::OpenFailed:
        case ImageResult::BadFormat: return kLoadNoHeader;
        case ImageResult::BadDepth: return kLoadRefusedLayout;
        default: return kLoadBadSize;
    }
}

template <typename Bitmap>
void clearFields(Bitmap* bitmap) {
    bitmap->byteCount = 0;
    bitmap->byteCountCopy = 0;
    bitmap->width = 0;
    bitmap->height = 0;
    bitmap->pixels = std::vector<uint8_t>();
}

// The load of both encoders: bitsPerPixel 8 or 24; triples receives the
// palette of an 8-bit picture.
template <typename Bitmap>
int loadBitmap(Bitmap* bitmap, const std::string& path, uint32_t bitsPerPixel,
               std::array<uint8_t, kPaletteBytes>* triples) {
    // Cleared first, so every early return below leaves a zero-size object.
    clearFields(bitmap);
    PcxInfo info;
    if (readPcxInfo(path, &info) != ImageResult::Ok) return kLoadNoHeader;
    // Only the layouts the reader decodes, and only into the depth this
    // encoder holds: anything else would be stored as undefined pixels.
    if (pcxLayoutBitsPerPixel(pcxLayout(info)) != bitsPerPixel) return kLoadRefusedLayout;
    if (checkPcxSize(info) != ImageResult::Ok) return kLoadBadSize;
    // Example: a 10 x 4 picture gives rowBytes 10 and count 40 at 8 bits (payload 40 + 12 + 768 =
    // 820), and rowBytes 30 and count 120 at 24 bits (payload 132); the 64-bit products do not
    // wrap before the kMaxPayloadBytes test.
    const uint64_t rowBytes = uint64_t{info.width} * (bitsPerPixel / 8);
    const uint64_t count = rowBytes * info.height;
    const uint64_t payload = count + kBitmapHeadBytes + (bitsPerPixel == 8 ? kPaletteBytes : 0);
    if (payload >= kMaxPayloadBytes) return kLoadBadSize;

    bitmap->width = info.width;
    bitmap->height = info.height;
    // The payload is below 2^31 here, so count fits the 32-bit word.
    bitmap->byteCount = static_cast<uint32_t>(count);
    bitmap->byteCountCopy = bitmap->byteCount;
    // ResizeBuffer returns nonzero when the memory cannot be had; the size words set above stay,
    // so a kLoadNoMemory object still reports the picture's size.
    if (platform::ResizeBuffer(&bitmap->pixels, static_cast<size_t>(count)) != 0) {
        bitmap->pixels = std::vector<uint8_t>();
        return kLoadNoMemory;
    }

    ImageDescriptor picture;
    // allocateImage pads each row out to its stride, so the copy below reads rows picture.stride
    // apart and writes them rowBytes apart.
    ImageResult r = allocateImage(&picture, info.width, info.height, bitsPerPixel);
    if (r == ImageResult::Ok) r = loadPcx(path, &picture);
    // The reader holds the picture bottom-up; after the flip memory row r is
    // picture row r from the top.
    if (r == ImageResult::Ok) r = flipImageVertical(&picture, &picture);
    if (r != ImageResult::Ok) {
        const int result = loadResultFor(r);
        // A memory failure drops only the pixel vector; every other failure also zeroes the size
        // words.
        if (result == kLoadNoMemory) {
            bitmap->pixels = std::vector<uint8_t>();
        } else {
            clearFields(bitmap);
        }
        return result;
    }
    for (uint32_t row = 0; row < info.height; ++row) {
        // row * rowBytes is computed in 64 bits because rowBytes is 64-bit, so the offset does not
        // wrap.
        std::memcpy(bitmap->pixels.data() + row * rowBytes,
                    picture.pixels + static_cast<size_t>(row) * picture.stride, rowBytes);
    }
    if (triples != nullptr) {
        // The descriptor's colour table holds entries of kColourEntrySize bytes in blue, green,
        // red order; each is reversed into a red, green, blue triple.
        for (size_t i = 0; i < kMaxColours; ++i) {
            const uint8_t* entry = picture.colourTable + kColourEntrySize * i;
            (*triples)[3 * i] = entry[2];
            (*triples)[3 * i + 1] = entry[1];
            (*triples)[3 * i + 2] = entry[0];
        }
    }
    // The descriptor owns its block; releasing it frees the decoded copy once its rows are copied
    // out.
    releaseImage(&picture);
    return kLoadOk;
}

void put32(uint8_t* p, uint32_t v) {
    // Least significant byte first.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <typename Bitmap>
ImageResult buildPayload(const Bitmap& bitmap, const uint8_t* palette, std::vector<uint8_t>* payload) {
    payload->clear();
    // A failed load, or pixels resized since the load, yields BadRange before anything is
    // allocated.
    if (bitmap.loadResult() != kLoadOk || bitmap.pixels.size() != bitmap.byteCount) {
        return ImageResult::BadRange;
    }
    const size_t paletteBytes = palette != nullptr ? kPaletteBytes : 0;
    // Example: a loaded 10 x 4 Bitmap8 gives 12 + 40 + 768 = 820 bytes.
    if (platform::ResizeBuffer(payload, kBitmapHeadBytes + bitmap.byteCount + paletteBytes) != 0) {
        return ImageResult::NoMemory;
    }
    uint8_t* out = payload->data();
    put32(out, bitmap.byteCount);
    put32(out + 4, bitmap.width);
    put32(out + 8, bitmap.height);
    // The guard skips the copy for an empty pixel area.
    if (bitmap.byteCount != 0) std::memcpy(out + kBitmapHeadBytes, bitmap.pixels.data(), bitmap.byteCount);
    if (palette != nullptr) std::memcpy(out + kBitmapHeadBytes + bitmap.byteCount, palette, kPaletteBytes);
    return ImageResult::Ok;
}

}  // namespace

uint32_t pcxEntryType(const std::string& path) {
    PcxInfo info;
    // Only the header's depth decides; layout and size are not checked, so a file typed here can
    // still be refused by load.
    if (readPcxInfo(path, &info) != ImageResult::Ok) return 0;
    if (info.bitsPerPixel == 8) return kTypeBitmap8;
    if (info.bitsPerPixel == 24) return kTypeBitmap24;
    return 0;
}

ResourceObject::ResourceObject(const char* name, uint32_t typeCode) {
    if (name == nullptr) return;  // unnamed: empty name, type 0, state -1
    // At most 12 characters are copied, and the last array element keeps its zero initializer, so
    // the name is always terminated.
    for (size_t i = 0; i < kResourceNameLength && name[i] != '\0'; ++i) this->name[i] = name[i];
    this->typeCode = typeCode;
    state = 0;
}

// Built through the unnamed path of ResourceObject.
PaletteObject::PaletteObject() : ResourceObject(nullptr, 0) {}

Bitmap24Image::Bitmap24Image(const char* name, const char* directoryPrefix)
    : ResourceObject(name, kTypeBitmap24) {
    // The load runs inside the constructor; callers learn its outcome from loadResult().
    load(joinPath(directoryPrefix, name));
}

int Bitmap24Image::load(const std::string& path) {
    loadResult_ = loadBitmap(this, path, 24, nullptr);
    return loadResult_;
}

Bitmap8Image::Bitmap8Image(const char* name, const char* directoryPrefix)
    : ResourceObject(name, kTypeBitmap8) {
    load(joinPath(directoryPrefix, name));
}

int Bitmap8Image::load(const std::string& path) {
    // Zeroed first, so a failed load leaves an all-zero palette rather than one from an earlier
    // load.
    palette.triples.fill(0);
    loadResult_ = loadBitmap(this, path, 8, &palette.triples);
    return loadResult_;
}

ImageResult buildBitmap8Payload(const Bitmap8Image& image, std::vector<uint8_t>* payload) {
    // The palette's red, green, blue triples follow the pixel bytes.
    return buildPayload(image, image.palette.triples.data(), payload);
}

ImageResult buildBitmap24Payload(const Bitmap24Image& image, std::vector<uint8_t>* payload) {
    return buildPayload(image, nullptr, payload);
}

}  // namespace image
