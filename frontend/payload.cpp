// Turning a pending item into the bytes that are stored: a file's bytes as
// they are, or the Bitmap8 / Bitmap24 payload of a converted PCX image.
#include <cerrno>
#include <cstring>

#include "archive/format.h"
#include "frontend/entry_types.h"
#include "frontend/messages.h"
#include "frontend/session.h"
#include "image/pcx_reader.h"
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

// A PCX image read whole and converted to the payload of its entry type.
PayloadResult LoadBitmap(std::FILE* out, const PendingItem& item, std::vector<uint8_t>* payload) {
    std::vector<uint8_t> file;
    const int err = platform::ReadWholeFile(item.name, image::kMaxPcxFileBytes, &file);
    int result = err == ENOMEM ? image::kLoadNoMemory : image::kLoadNoHeader;
    if (err == 0) {
        result = image::loadPcx(file.data(), file.size(), static_cast<uint32_t>(item.type), payload);
    }
    if (result != image::kLoadOk) {
        ReportImageFailure(out, item.name, result);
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
        case kTypeBitmap24:
            return LoadBitmap(out, item, payload);
        default:
            return PayloadResult::NotLoaded;
    }
}

}  // namespace tarvex
