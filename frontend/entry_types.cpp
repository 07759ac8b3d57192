#include "frontend/entry_types.h"

#include <algorithm>
#include <string>

#include "image/pcx_reader.h"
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

namespace {

char FoldAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Entry type of a PCX image from the header at the start of the file; 0
// when the file cannot be read.
uint32_t PcxEntryType(const char* name) {
    platform::File file;
    if (file.Open(name, platform::File::Mode::Read) != 0) return 0;
    uint8_t header[image::kPcxHeaderSize];
    size_t got = 0;
    if (file.ReadAt(0, header, sizeof header, &got) != 0) return 0;
    return image::pcxEntryType(header, got);
}

}  // namespace

int32_t DetectType(const char* name) {
    if (name == nullptr) return static_cast<int32_t>(kTypeData);
    // Reversed, the suffix comes first; only those three characters count.
    std::string reversed(name);
    std::reverse(reversed.begin(), reversed.end());
    if (reversed.size() < 3) return static_cast<int32_t>(kTypeData);
    std::string suffix = reversed.substr(0, 3);
    std::transform(suffix.begin(), suffix.end(), suffix.begin(), FoldAscii);

    if (suffix == "xcp") return static_cast<int32_t>(PcxEntryType(name));
    if (suffix == "pmb") return static_cast<int32_t>(kTypeTileset);
    if (suffix == "tnf") return static_cast<int32_t>(kTypeFont);
    if (suffix == "lap") return static_cast<int32_t>(kTypePalette);
    if (suffix == "txt") return static_cast<int32_t>(kTypeText);
    return static_cast<int32_t>(kTypeData);
}

}  // namespace tarvex
