// Turning a pending item into the bytes that are stored: a file's bytes as
// they are, or the Bitmap8 / Bitmap24 payload of a converted PCX image.
#include <cerrno>
#include <cstdlib>

#include "archive/format.h"
#include "frontend/entry_types.h"
#include "frontend/messages.h"
#include "frontend/session.h"
#include "image/pcx_reader.h"
#include "platform/file.h"

namespace tarvex {
namespace {

bool StoredAsIs(const PendingItem& item) {
    switch (item.type) {
        case kTypeData:
        case kTypeText:
        case kTypeFont:
        case kTypePalette:
            return true;
        default:
            return item.asIs;
    }
}

// A file stored as it is: read whole, or, when larger than a work item may
// hold, left for the storing thread to stream (*streamed).
bool LoadRawFile(platform::Env& env, Output& out, const char* name, platform::ByteBuffer* payload, bool* streamed) {
    platform::File file;
    uint64_t size = 0;
    int err = file.Open(env, name, platform::File::Mode::Read);
    if (err == 0) err = file.Size(&size);
    if (err == 0 && size > kMaxFileSize) err = EFBIG;
    if (err == EISDIR) {
        ReportFolder(out, name);
        return false;
    }
    if (err != 0) {
        ReportSourceFailure(out, name, err);
        return false;
    }
    // The archive keeps no empty entries of a file: nothing to store.
    if (size == 0) {
        ReportEmptyFile(out, name);
        return false;
    }
    if (size > kLargestPreparedItem) {
        *streamed = true;
        return true;
    }
    err = platform::ResizeBuffer(payload, static_cast<size_t>(size));
    if (err == 0) err = file.ReadExactAt(0, payload->data(), payload->size());
    if (err != 0) ReportSourceFailure(out, name, err);
    return err == 0;
}

// A PCX image read whole and converted to the payload of its entry type.
bool LoadBitmap(platform::Env& env, Output& out, const PendingItem& item, platform::ByteBuffer* payload) {
    platform::ByteBuffer file;
    const int err = platform::ReadWholeFile(env, item.name, image::kMaxPcxFileBytes, &file);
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

bool LoadPayload(platform::Env& env, Output& out, const PendingItem& item, platform::ByteBuffer* payload,
                 bool* streamed) {
    if (StoredAsIs(item)) return LoadRawFile(env, out, item.name, payload, streamed);
    if (item.type == static_cast<int32_t>(kTypeBitmap8) || item.type == static_cast<int32_t>(kTypeBitmap24)) {
        return LoadBitmap(env, out, item, payload);
    }
    ReportTypeNotConverted(out, item);
    return false;
}

}  // namespace

void PrepareItem(platform::Env& env, const PendingItem& item, PreparedItem* prepared) {
    TextOutput out;
    prepared->loaded = LoadPayload(env, out, item, &prepared->payload, &prepared->streamed);
    prepared->text = out.Take();
    if (!prepared->loaded || prepared->streamed) return;
    const ArchiveError error = PrepareStoredBytes(prepared->payload.data(),
                                                  static_cast<uint32_t>(prepared->payload.size()), &prepared->stored);
    if (error != ArchiveError::None) {
        prepared->loaded = false;
        prepared->text += "There is not enough memory to store " + std::string(item.name) + ".\n\n";
    }
}

}  // namespace tarvex
