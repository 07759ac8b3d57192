/*
 * Names entry type codes and chooses a type code for a file about to be stored. A name whose
 * format is no picture is typed by its last three characters, reversed and lower-cased, as
 * Tileset, Font, Palette, Text or Data. A picture name instead has the first bytes of its source
 * read, from disk or from bytes already held, and the picture format turns that header into the
 * code.
 */
#include "frontend/entry_types.h"

#include <algorithm>
#include <string>

#include "platform/file.h"

namespace tarvex {

const char* TypeName(uint32_t code) {
    switch (code) {
        case kTypeNull: return "Null";
        case kTypeData: return "Data";
        case kTypeText: return "Text";
        case kTypeBitmap8: return "Bitmap8";
        case kTypeBitmap24: return "Bitmap24";
        case kTypeSound: return "Sound";
        case kTypeMidi: return "Midi";
        case kTypeTileset: return "Tileset";
        case kTypeFont: return "Font";
        case kTypePalette: return "Palette";
        default: return "?";
    }
}

std::string TypeLabel(uint32_t code) {
    const char* name = TypeName(code);
    // A code without a display name is shown as its decimal number.
    return name[0] == '?' ? std::to_string(code) : name;
}

namespace {

char FoldAscii(char c) {
    // Folds only ASCII A to Z, whatever the locale; other bytes pass unchanged.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The name's last three characters, reversed and folded to lower case;
// empty for a name of fewer than three.
std::string ReversedSuffix(const char* name) {
    std::string reversed(name);
    std::reverse(reversed.begin(), reversed.end());
    if (reversed.size() < 3) return {};
    std::string suffix = reversed.substr(0, 3);
    std::transform(suffix.begin(), suffix.end(), suffix.begin(), FoldAscii);
    return suffix;
}

int32_t TypeOfSuffix(const std::string& suffix) {
    // Suffixes are compared reversed: "MAP.BMP" gives "pmb", a Tileset, while "notes.txt" gives
    // "txt".
    if (suffix == "pmb") return static_cast<int32_t>(kTypeTileset);
    if (suffix == "tnf") return static_cast<int32_t>(kTypeFont);
    if (suffix == "lap") return static_cast<int32_t>(kTypePalette);
    if (suffix == "txt") return static_cast<int32_t>(kTypeText);
    return static_cast<int32_t>(kTypeData);
}

}  // namespace

const image::PictureFormat* ItemPictureFormat(const char* name) { return image::pictureFormatOfName(name); }

const image::PictureFormat* SourcePictureFormat(const char* name, const char* source) {
    const image::PictureFormat* entry = ItemPictureFormat(name);
    // A picture source overrides the entry's format, but a source alone never makes an entry a
    // picture: "a.png" from "b.pcx" is read as PCX, and "a.dat" from "b.png" gets null.
    if (entry == nullptr || source == nullptr) return entry;
    const image::PictureFormat* own = ItemPictureFormat(source);
    return own != nullptr ? own : entry;
}

int32_t DetectType(platform::Env& env, const char* name, const char* source) {
    if (name == nullptr) return static_cast<int32_t>(kTypeData);
    const image::PictureFormat* format = SourcePictureFormat(name, source);
    if (format == nullptr) return TypeOfSuffix(ReversedSuffix(name));
    // A picture is typed by the header at the start of its file; 0 when the
    // file cannot be read.
    platform::File file;
    uint8_t header[image::kPictureHeadBytes];
    size_t got = 0;
    // The source file is probed when one is given; a file shorter than headBytes passes on only
    // the count it gave in got.
    if (file.Open(env, source != nullptr ? source : name, platform::File::Mode::Read) != 0 ||
        file.ReadAt(0, header, format->headBytes, &got) != 0) {
        return 0;
    }
    return static_cast<int32_t>(format->entryType(header, got));
}

int32_t DetectTypeOf(const char* name, const char* source, const uint8_t* head, size_t size) {
    const image::PictureFormat* format = SourcePictureFormat(name, source);
    if (format == nullptr) return TypeOfSuffix(ReversedSuffix(name));
    return static_cast<int32_t>(format->entryType(head, size));
}

}  // namespace tarvex
