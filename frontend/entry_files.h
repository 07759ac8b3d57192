// An entry as a file: its payload as it is, or a picture entry converted to
// a picture file (the format its name gives, or one asked for), kept only
// when importing the file gives the payload back. What unpack and extract
// write; prepared on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive_handle.h"
#include "image/picture_format.h"

namespace tarvex {

struct EntryFile {
    ArchiveStatus read;
    // A payload stored as it is that is larger than a worker holds: the
    // writing thread streams it (StreamEntryFile).
    bool streamed = false;
    platform::ByteBuffer payload;
    platform::ByteBuffer picture;
    const image::PictureFormat* format = nullptr;  // the picture file's, when it is one
    std::string unconverted;                        // why a picture entry was not made a picture file

    bool AsPicture() const { return !picture.empty(); }
    const platform::ByteBuffer& Bytes() const { return AsPicture() ? picture : payload; }
    uint64_t HeldBytes() const { return payload.size() + picture.size(); }
};

// Reads the entry at index and, for a picture entry with convert, makes the
// picture file: in wanted, or (null) the format the entry's name gives.
// key (0 to 255; -1 for none): a Bitmap8 entry made a PNG file has that
// palette index transparent.
void PrepareEntryFile(const ArchiveHandle& archive, int32_t index, bool convert, const image::PictureFormat* wanted,
                      EntryFile* file, int key = -1);

// Copies the entry's payload piece by piece into file; its first bytes go
// to head as well (up to head's size). An error of the archive is returned;
// one of the file's in *err.
ArchiveStatus StreamEntryFile(const ArchiveHandle& archive, int32_t index, const platform::File& file,
                              std::vector<uint8_t>* head, int* err);

// The name a picture entry's file takes in format: the entry's own when it
// ends in the format's suffix, else the name with its last suffix (or none)
// replaced by the format's.
std::string PictureFileName(const std::string& entry, const image::PictureFormat& format);

}  // namespace tarvex
