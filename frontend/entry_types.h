// Entry type codes: what kind of resource an entry's payload is, their display
// names, and the choice of a code for a file that is about to be stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "image/bitmap_payload.h"
#include "platform/env.h"
#include "image/picture_format.h"

namespace tarvex {

constexpr uint32_t kTypeNull = 0;
constexpr uint32_t kTypeData = 1;
constexpr uint32_t kTypeText = 2;
// The bitmap types are those of the payload layouts of image/.
constexpr uint32_t kTypeBitmap8 = image::kTypeBitmap8;
constexpr uint32_t kTypeBitmap24 = image::kTypeBitmap24;
constexpr uint32_t kTypeSound = 32;
constexpr uint32_t kTypeMidi = 48;
constexpr uint32_t kTypeTileset = 69;
constexpr uint32_t kTypeFont = 80;
constexpr uint32_t kTypePalette = 96;

// Display name of a code, "?" for a code without one. The string is static.
const char* TypeName(uint32_t code);
// What the listing shows: the display name, or the number of a code without
// one (entries of any type can be stored with a type word).
std::string TypeLabel(uint32_t code);

// The picture format of a name: PCX for a name ending in pcx, PNG for one
// ending in png (letter case ignored), null otherwise. An entry of such a
// name is a picture: stored converted, unpacked as a file of its format.
const image::PictureFormat* ItemPictureFormat(const char* name);
// The format the source file of a picture entry called name is read in:
// the source's own (its name's), else the entry's; null for an entry that
// is no picture. source may be null (the entry's own file).
const image::PictureFormat* SourcePictureFormat(const char* name, const char* source);

// Entry type for a file by the last three characters of the entry's name
// (letter case ignored): a picture's name is probed by its source's header
// (Bitmap8, Bitmap24 or Null), bmp is a Tileset, fnt a Font, pal a Palette,
// txt Text, anything else Data. A name of fewer than three characters is
// Data. source names the file the content comes from (null: name itself).
int32_t DetectType(platform::Env& env, const char* name, const char* source = nullptr);
// The same for a source whose first bytes (at least image::kPictureHeadBytes
// when there are that many) are head, without reading it.
int32_t DetectTypeOf(const char* name, const char* source, const uint8_t* head, size_t size);

}  // namespace tarvex
