// Turning a pending item into the bytes that are stored: a file's bytes as
// they are, or the Bitmap8 / Bitmap24 payload of a converted PCX image.
#include <cerrno>

#include "archive/format.h"
#include "frontend/entry_types.h"
#include "frontend/messages.h"
#include "frontend/session.h"
#include "image/pcx_reader.h"
#include "platform/file.h"

namespace tarvex {
namespace {

bool LoadRawFile(std::FILE* out, const char* name, std::vector<uint8_t>* payload) {
    const int err = platform::ReadWholeFile(name, kMaxFileSize + 1, payload);
    if (err == EISDIR) {
        ReportFolder(out, name);
    } else if (err != 0) {
        ReportSourceFailure(out, name, err);
    } else if (payload->empty()) {
        // The archive keeps no empty entries of a file: nothing to store.
        ReportEmptyFile(out, name);
    }
    return err == 0 && !payload->empty();
}

// A PCX image read whole and converted to the payload of its entry type.
bool LoadBitmap(std::FILE* out, const PendingItem& item, std::vector<uint8_t>* payload) {
    std::vector<uint8_t> file;
    const int err = platform::ReadWholeFile(item.name, image::kMaxPcxFileBytes, &file);
    if (err == EISDIR) {
        ReportFolder(out, item.name);
        return false;
    }
    int result = err == ENOMEM ? image::kLoadNoMemory : image::kLoadNoHeader;
    if (err == 0) {
        result = image::loadPcx(file.data(), file.size(), static_cast<uint32_t>(item.type), payload);
    }
    if (result != image::kLoadOk) {
        ReportImageFailure(out, item.name, result);
        return false;
    }
    return true;
}

}  // namespace

bool LoadPayload(std::FILE* out, const PendingItem& item, std::vector<uint8_t>* payload) {
    if (item.asIs) return LoadRawFile(out, item.name, payload);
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
            ReportTypeNotConverted(out, item);
            return false;
    }
}

}  // namespace tarvex
