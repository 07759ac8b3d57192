// Turning a pending item into the bytes that are stored: a file's bytes as
// they are, or the Bitmap8 / Bitmap24 payload of a converted PCX image.
#include <cerrno>
#include <cstring>

#include "archive/format.h"
#include "frontend/entry_types.h"
#include "frontend/messages.h"
#include "frontend/session.h"
#include "image/bitmap_encoders.h"
#include "platform/file.h"

namespace tarvex {
namespace {

PayloadResult LoadRawFile(std::FILE* out, const char* name, std::vector<uint8_t>* payload) {
    const int err = platform::ReadWholeFile(name, uint64_t{1} << 31, payload);
    if (err == 0) return payload->empty() ? PayloadResult::Missing : PayloadResult::Loaded;
    // A file that cannot be opened at all (missing, a directory, no access)
    // fails quietly; one that opens but cannot be read whole is reported.
    if (err == ENOENT || err == EACCES || err == EISDIR || err == EINVAL || err == EPERM ||
        err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) {
        return PayloadResult::Missing;
    }
    ReportSourceFailure(out, name, err);
    return PayloadResult::Failed;
}

template <typename Image, typename Build>
PayloadResult LoadBitmap(std::FILE* out, const char* name, Build build,
                         std::vector<uint8_t>* payload) {
    const Image bitmap(name, "");
    if (bitmap.loadResult() != image::kLoadOk) {
        ReportImageFailure(out, name, bitmap.loadResult());
        return PayloadResult::Refused;
    }
    if (build(bitmap, payload) != image::ImageResult::Ok) {
        ReportImageFailure(out, name, image::kLoadNoMemory);
        return PayloadResult::Refused;
    }
    return PayloadResult::Loaded;
}

}  // namespace

PayloadResult LoadPayload(std::FILE* out, const PendingItem& item, std::vector<uint8_t>* payload) {
    switch (item.type) {
        case kTypeData:
        case kTypeText:
        case kTypeFont:
        case kTypePalette:
            return LoadRawFile(out, item.name, payload);
        case kTypeBitmap8:
            return LoadBitmap<image::Bitmap8Image>(out, item.name, image::buildBitmap8Payload,
                                                   payload);
        case kTypeBitmap24:
            return LoadBitmap<image::Bitmap24Image>(out, item.name, image::buildBitmap24Payload,
                                                    payload);
        default:
            return PayloadResult::NotLoaded;
    }
}

}  // namespace tarvex
