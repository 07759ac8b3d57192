// The manifest of a mod archive: one entry, named kManifestName (15 bytes,
// past the 12 that resource names use, so it never meets one), of type
// Text, that says which base the mod was made against and what it does to
// each entry. Its text is a stable, versioned format that other tools may
// write; this is its only reader and writer.
//
// Grammar, version 1. UTF-8 text, lines ending in LF (a CR before the LF is
// taken away), fields parted by one space:
//
//   tarvex manifest 1            first line: the format and its version
//   name TEXT                    the mod's name (rest of the line, may be empty)
//   version TEXT                 the mod's version (rest of the line, may be empty)
//   replace NAME BASE MOD        an entry the mod changes
//   add NAME MOD                 an entry the mod adds
//   remove NAME BASE             an entry the mod takes away
//
// BASE is the entry as the base held it, MOD as the mod holds it, each four
// fields: the payload's size (decimal), the payload's CRC-32 (eight hex
// digits), the stored stream's length (decimal) and its CRC-32 (eight hex
// digits). NAME is 1 to 15 bytes; a byte below 0x21, 0x7F and the backslash
// are written \xNN (two hex digits). name and version come once each, before
// the entry lines; an entry's name comes once (letter case aside). Empty
// lines and lines that start with # are comments. A first line of a later
// version is refused: its lines may mean what this reader cannot know. The
// whole text is at most kManifestLimit bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvex {

constexpr const char* kManifestName = "tarvex.manifest";
constexpr int kManifestVersion = 1;
constexpr size_t kManifestLimit = size_t{1} << 20;

// An entry as one side holds it.
struct EntryFacts {
    uint32_t size = 0;          // payload bytes
    uint32_t crc = 0;           // CRC-32 of the payload
    uint32_t storedLength = 0;  // bytes of the stored stream (the payload itself when raw)
    uint32_t storedCrc = 0;     // CRC-32 of the stored stream
    bool operator==(const EntryFacts& other) const {
        return size == other.size && crc == other.crc && storedLength == other.storedLength &&
               storedCrc == other.storedCrc;
    }
};

enum class ManifestAction { Replace, Add, Remove };

struct ManifestLine {
    ManifestAction action = ManifestAction::Replace;
    std::string name;
    EntryFacts base;  // replace and remove
    EntryFacts mod;   // replace and add
    size_t line = 0;  // its line number in the text, from 1 (0 when made, not read)
};

struct Manifest {
    std::string name;
    std::string version;
    std::vector<ManifestLine> entries;
};

// The text of manifest, its entry lines in the order given.
std::string ManifestText(const Manifest& manifest);

// Reads the text of a manifest. False with *line (from 1; 0 for the text as
// a whole) and *why (a clause) set when it is not one.
bool ParseManifest(const uint8_t* bytes, size_t n, Manifest* manifest, size_t* line, std::string* why);

// True when name (letter case aside) is the manifest's.
bool IsManifestName(const std::string& name);

}  // namespace tarvex
