// Files accepted for storing, handed out in ascending name order (letter case
// ignored) by a binary heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <string>
#include <vector>

#include "archive/codec.h"
#include "archive/format.h"

namespace tarvex {

constexpr size_t kMaxItemName = 12;

// Whether an item may have that name: at most 12 bytes, or a mod's
// manifest (archive/manifest.h), the one longer name a list file gives.
bool ItemNameFits(std::string_view name);

// What a list line records of an entry's stored stream (-stream:LENGTH:
// STREAMCRC:LEVEL:PAYLOADCRC): its length, its CRC-32, the level bits of its
// zlib header, and the CRC-32 of the payload it holds (length 0: the entry
// is stored as it is). A rebuild looks for the deflate mode that makes that
// stream again.
struct StreamRecord {
    uint32_t length = 0;
    uint32_t crc = 0;
    unsigned level = 0;
    uint32_t payloadCrc = 0;
};

// Which palette a picture stored as Bitmap8 takes.
enum class PaletteRule {
    Default,     // the face's own rule: the file's (classic), the entry's when it fits (command words)
    File,        // the file's own palette and depth
    Entry,       // the palette of the entry replaced, strictly
    EntryNamed,  // the palette of a Palette entry of the archive
    Path,        // the 768 bytes of a file
};

struct PendingItem {
    char name[kNameFieldSize] = {};
    int32_t type = 0;
    // Given with "@" on the command line: an entry of that name is replaced.
    bool replace = false;
    // Given with -data or a type word: the file is stored as it is.
    bool asIs = false;
    // The file the content comes from (-from:FILE); empty: the file of the
    // entry's own name.
    std::string source;
    // The deflate mode of the item (-deflate:MODE), where one was given.
    bool modeGiven = false;
    DeflateMode mode = DeflateMode::Zlib;
    // Given through the command words (add, update): a hint names their
    // syntax, not the classic one.
    bool commandWords = false;

    // The stream the item's entry had (-stream:...), where one was given.
    bool streamGiven = false;
    StreamRecord stream;
    // The palette a picture takes (-palette:RULE), the entry or file it
    // names, and whether colours outside it go to the nearest (-nearest).
    PaletteRule palette = PaletteRule::Default;
    std::string paletteSource;
    bool nearest = false;
    // The palette index fully transparent pixels take (-key:N), or -1.
    int key = -1;

    std::string_view Name() const;
    // The file to read: the source, or the entry's own name.
    const char* File() const { return source.empty() ? name : source.c_str(); }

    static PendingItem Make(std::string_view name, int32_t type);
};

// Copies at most 12 characters of name (stopping at a NUL; the manifest's
// name whole) into the item and zero-fills the rest; the name stays
// terminated. Longer names are cut without a message.
void SetPendingName(PendingItem& item, std::string_view name);

class PendingList {
public:
    // Adds a copy of item. False, with the list unchanged, when the storage
    // could not grow.
    bool Push(const PendingItem& item);
    // The item with the smallest name. An empty list gives an empty item.
    const PendingItem& Top() const;
    // Removes the top item; nothing happens on an empty list.
    void Pop();
    size_t Size() const { return items_.size(); }
    size_t Capacity() const { return items_.capacity(); }

private:
    void SiftUp(size_t hole, const PendingItem& item);

    std::vector<PendingItem> items_;
};

}  // namespace tarvex
