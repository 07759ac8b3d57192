// Entry type codes: what kind of resource an entry's payload is, their display
// names, and the choice of a code for a file that is about to be stored.
#pragma once

#include <cstdint>

namespace tarvex {

constexpr uint32_t kTypeNull = 0;
constexpr uint32_t kTypeData = 1;
constexpr uint32_t kTypeText = 2;
constexpr uint32_t kTypeBitmap8 = 16;
constexpr uint32_t kTypeBitmap24 = 17;
constexpr uint32_t kTypeSound = 32;
constexpr uint32_t kTypeMidi = 48;
constexpr uint32_t kTypeTileset = 69;
constexpr uint32_t kTypeFont = 80;
constexpr uint32_t kTypePalette = 96;

// Display name of a code, "?" for a code without one. The string is static.
const char* TypeName(uint32_t code);

// Entry type for a file by the last three characters of its name (letter case
// ignored): pcx is probed as an image (Bitmap8, Bitmap24 or Null), bmp is a
// Tileset, fnt a Font, pal a Palette, txt Text, anything else Data. A name of
// fewer than three characters is Data. The caller's name is not changed.
int32_t DetectType(const char* name);

}  // namespace tarvex
