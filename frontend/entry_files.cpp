/*
 * Turns one archive entry into the bytes of its file. PrepareEntryFile reads the payload whole
 * and, for a bitmap with convert or a palette asked for as PNG, builds a picture in
 * EntryFile::picture; when that fails, unconverted holds the reason. An entry too large to hold
 * that is not to be converted is only marked streamed, and the writing thread later copies it with
 * StreamEntryFile in fixed pieces. PictureFileName gives the name a picture file takes.
 */
#include "frontend/entry_files.h"

#include <algorithm>

#include "frontend/entry_types.h"
#include "frontend/pipeline.h"
#include "image/png.h"
#include "image/swatch.h"

namespace tarvex {
namespace {

// What one read of a streamed entry takes at most.
constexpr size_t kStreamPiece = size_t{1} << 18;

// Completes a sentence about the entry; any error without a phrase of its own falls to the default
// text.
std::string WhyNotPicture(image::ImageError error, const image::PictureFormat& format) {
    switch (error) {
        case image::ImageError::BadHead: return "its head words do not agree with its length";
        case image::ImageError::BadSize: return std::string("its size does not fit a ") + format.name + " image";
        case image::ImageError::NoMemory: return "there is not enough memory to convert it";
        case image::ImageError::NotIdentical:
            return std::string("a ") + format.name + " image would not give it back byte for byte";
        default: break;
    }
    return "it is not a picture";
}

}  // namespace

void PrepareEntryFile(const ArchiveHandle& archive, int32_t index, bool convert, const image::PictureFormat* wanted,
                      EntryFile* file, int key) {
    const DirectorySlot& slot = archive.Directory()[static_cast<size_t>(index)];
    const bool bitmap = slot.type == kTypeBitmap8 || slot.type == kTypeBitmap24;
    // A converted bitmap is read whole even past kLargestPreparedItem, since its conversion needs
    // every byte; anything else that large is left to the writer, with payload and read untouched.
    if ((!bitmap || !convert) && slot.size > kLargestPreparedItem) {
        file->streamed = true;
        return;
    }
    file->read = archive.ReadPayloadAt(index, &file->payload);
    // A palette asked for as PNG: its swatch.
    if (file->read.ok() && convert && slot.type == kTypePalette && wanted != nullptr &&
        std::string_view(wanted->suffix) == "png" && file->payload.size() == image::kPaletteBytes) {
        // Only a payload of exactly image::kPaletteBytes is taken as a palette; on failure format
        // stays null and unconverted says why.
        const image::ImageError made = image::paletteSwatchPng(file->payload.data(), &file->picture);
        if (made == image::ImageError::None) {
            file->format = wanted;
        } else {
            file->unconverted = WhyNotPicture(made, *wanted);
        }
        return;
    }
    if (!file->read.ok() || !bitmap || !convert) return;
    // With no format asked for, the entry's own name picks one, so a bitmap named without pcx or
    // png keeps its payload.
    file->format = wanted != nullptr ? wanted : ItemPictureFormat(std::string(slot.Name()).c_str());
    if (file->format == nullptr) {
        file->unconverted = "its name does not end in pcx or png";
        return;
    }
    // The key applies only to a Bitmap8 going to PNG; with a Bitmap24 or a PCX target it is
    // ignored and the format's plain export runs.
    const bool keyed = key >= 0 && slot.type == kTypeBitmap8 && std::string_view(file->format->suffix) == "png";
    const image::ImageError exported =
        keyed ? image::exportBitmapPngKeyed(file->payload.data(), file->payload.size(), slot.type,
                                            static_cast<uint8_t>(key), &file->picture)
              : file->format->exportTo(file->payload.data(), file->payload.size(), slot.type, &file->picture);
    if (exported != image::ImageError::None) file->unconverted = WhyNotPicture(exported, *file->format);
}

ArchiveStatus StreamEntryFile(const ArchiveHandle& archive, int32_t index, const platform::File& file,
                              std::vector<uint8_t>* head, int* err) {
    EntryReader reader;
    if (ArchiveStatus status = reader.Begin(archive, index); !status.ok()) return status;
    platform::ByteBuffer piece;
    // On a file error the copy ends with an empty status and the error in *err, so callers must
    // check both.
    if ((*err = platform::ResizeBuffer(&piece, kStreamPiece)) != 0) return {};
    uint64_t done = 0;
    while (reader.Remaining() > 0) {
        // A 600000-byte entry goes in reads of 262144, 262144 and 75712 bytes, written at offsets
        // 0, 262144 and 524288.
        const size_t n = std::min<size_t>(reader.Remaining(), piece.size());
        if (ArchiveStatus status = reader.Read(piece.data(), n); !status.ok()) return status;
        if ((*err = file.WriteAt(done, piece.data(), n)) != 0) return {};
        // Only the first piece feeds head, up to head's current size: a 16-byte head keeps the
        // first 16 bytes, and an empty head gets none.
        if (done == 0) {
            head->assign(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(n, head->size())));
        }
        done += n;
    }
    return {};
}

std::string PictureFileName(const std::string& entry, const image::PictureFormat& format) {
    // Formats compare by address, so the entry keeps its name only when its suffix, in any letter
    // case, yields this very format.
    if (ItemPictureFormat(entry.c_str()) == &format) return entry;
    const size_t dot = entry.rfind('.');
    // A leading dot is no suffix: ".pic" becomes ".pic.png", "noext" becomes "noext.png", and
    // "map.pcx" becomes "map.png".
    return (dot == std::string::npos || dot == 0 ? entry : entry.substr(0, dot)) + "." + format.suffix;
}

}  // namespace tarvex
