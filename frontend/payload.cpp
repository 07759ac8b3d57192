// Turning a pending item into the bytes that are stored: a file's bytes as
// they are, or the Bitmap8 / Bitmap24 payload of a converted picture.
#include <cerrno>
#include <cstdlib>

#include <algorithm>

#include "archive/format.h"
#include "frontend/entry_types.h"
#include "frontend/messages.h"
#include "frontend/session.h"
#include "image/png.h"
#include "image/swatch.h"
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

// A picture read whole and converted to the payload of its entry type.
bool LoadBitmap(platform::Env& env, Output& out, const PendingItem& item, const image::PictureFormat& format,
                platform::ByteBuffer* payload, platform::ByteBuffer* mask) {
    platform::ByteBuffer file;
    const int err = platform::ReadWholeFile(env, item.File(), format.maxFileBytes, &file);
    if (err == EISDIR) {
        ReportFolder(out, item.File());
        return false;
    }
    image::ImageOutcome outcome;
    const bool keyed = item.key >= 0 && std::string_view(format.suffix) == "png";
    if (err == 0 && keyed) {
        outcome = image::loadPngKeyed(file.data(), file.size(), static_cast<uint32_t>(item.type),
                                      static_cast<uint8_t>(item.key), item.nearest, payload, mask);
    } else if (err == 0) {
        outcome = format.import(file.data(), file.size(), static_cast<uint32_t>(item.type), payload);
    } else {
        outcome.error = err == ENOMEM ? image::ImageError::NoMemory : image::ImageError::NotThisFormat;
    }
    if (!outcome.ok()) {
        ReportImageFailure(out, item.File(), format, outcome);
        return false;
    }
    if (outcome.warning != image::ImageWarning::None) ReportImageWarning(out, item.File(), outcome);
    return true;
}

// A palette read from its swatch picture (swatch.h).
bool LoadSwatch(platform::Env& env, Output& out, const PendingItem& item, const image::PictureFormat& format,
                platform::ByteBuffer* payload, bool* streamed) {
    platform::ByteBuffer file;
    const int err = platform::ReadWholeFile(env, item.File(), format.maxFileBytes, &file);
    if (err == EISDIR) {
        ReportFolder(out, item.File());
        return false;
    }
    if (err != 0) {
        ReportSourceFailure(out, item.File(), err);
        return false;
    }
    uint32_t column = 0, row = 0;
    const image::ImageOutcome outcome = image::readPaletteSwatch(file.data(), file.size(), payload, &column, &row);
    // Not a PNG file at all (a palette entry named .png): stored as it is.
    if (outcome.error == image::ImageError::NotThisFormat) return LoadRawFile(env, out, item.File(), payload, streamed);
    if (outcome.error == image::ImageError::BadSize || outcome.error == image::ImageError::UnevenSwatch) {
        ReportNoSwatch(out, item, outcome.error == image::ImageError::UnevenSwatch, column, row);
        return false;
    }
    if (!outcome.ok()) {
        ReportImageFailure(out, item.File(), format, outcome);
        return false;
    }
    return true;
}

bool LoadPayload(platform::Env& env, Output& out, const PendingItem& item, platform::ByteBuffer* payload,
                 platform::ByteBuffer* mask, bool* streamed) {
    if (item.type == static_cast<int32_t>(kTypePalette)) {
        // The file's own name tells a swatch, whatever the entry's name.
        const image::PictureFormat* format = ItemPictureFormat(item.File());
        if (format != nullptr && std::string_view(format->suffix) == "png") {
            return LoadSwatch(env, out, item, *format, payload, streamed);
        }
    }
    if (StoredAsIs(item)) return LoadRawFile(env, out, item.File(), payload, streamed);
    const image::PictureFormat* format =
        SourcePictureFormat(item.name, item.source.empty() ? nullptr : item.source.c_str());
    if (format != nullptr &&
        (item.type == static_cast<int32_t>(kTypeBitmap8) || item.type == static_cast<int32_t>(kTypeBitmap24))) {
        return LoadBitmap(env, out, item, *format, payload, mask);
    }
    // What the file is tells the user what to do with it.
    uint8_t head[image::kPictureHeadBytes];
    size_t got = 0;
    platform::File file;
    if (format == nullptr || file.Open(env, item.File(), platform::File::Mode::Read) != 0 ||
        file.ReadAt(0, head, sizeof head, &got) != 0) {
        got = 0;
    }
    ReportTypeNotConverted(out, item, format, head, got);
    return false;
}

}  // namespace

void PrepareItem(platform::Env& env, const PendingItem& item, DeflateMode mode, bool deflate, PreparedItem* prepared) {
    TextOutput out;
    prepared->loaded = LoadPayload(env, out, item, &prepared->payload, &prepared->mask, &prepared->streamed);
    prepared->text = out.Take();
    if (deflate) PrepareStored(mode, item, prepared);
}

void PrepareStored(DeflateMode mode, const PendingItem& item, PreparedItem* prepared) {
    if (!prepared->loaded || prepared->streamed) return;
    const ArchiveError error = PrepareStoredBytes(mode, prepared->payload.data(),
                                                  static_cast<uint32_t>(prepared->payload.size()), &prepared->stored);
    if (error != ArchiveError::None) {
        prepared->loaded = false;
        prepared->text += "There is not enough memory to store " + std::string(item.name) + ".\n\n";
    }
}

void PrepareStoredAsRecorded(DeflateMode mode, const PendingItem& item, std::atomic<int>* lastMatch,
                             PreparedItem* prepared) {
    if (item.modeGiven || !item.streamGiven || !prepared->loaded || prepared->streamed) {
        PrepareStored(item.modeGiven ? item.mode : mode, item, prepared);
        return;
    }
    const StreamRecord& record = item.stream;
    const uint8_t* payload = prepared->payload.data();
    const size_t size = prepared->payload.size();
    // An edited file: its payload has no recorded stream to match.
    if (Crc32(0, payload, size) != record.payloadCrc) {
        PrepareStored(mode, item, prepared);
        return;
    }
    // An entry stored as it is (no stream) is stored so again.
    if (record.length == 0) {
        prepared->stored.size = static_cast<uint32_t>(size);
        prepared->stored.csize = 0;
        prepared->stored.stream.clear();
        return;
    }
    // No mode stores a stream longer than its payload.
    const size_t tries = record.length <= size ? 5 : 0;
    const DeflateMode last = static_cast<DeflateMode>(lastMatch->load(std::memory_order_relaxed));
    const DeflateMode order[] = {last, mode, DeflateMode::Zlib, DeflateMode::Fast, DeflateMode::Best};
    bool triedFace = false;
    for (size_t k = 0; k < tries; ++k) {
        if (std::find(order, order + k, order[k]) != order + k) continue;
        unsigned level = 0;
        if (StreamLevel(order[k], size, &level) != CodecError::None || level != record.level) continue;
        PrepareStored(order[k], item, prepared);
        if (!prepared->loaded) return;
        triedFace = order[k] == mode;
        const StoredBytes& stored = prepared->stored;
        if (stored.csize == record.length && Crc32(0, stored.stream.data(), stored.stream.size()) == record.crc) {
            lastMatch->store(static_cast<int>(order[k]), std::memory_order_relaxed);
            return;
        }
    }
    prepared->otherBytes = true;
    if (!triedFace) PrepareStored(mode, item, prepared);
}

}  // namespace tarvex
