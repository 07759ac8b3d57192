// The consistency check the reliability tests run after every failed,
// killed or concurrent command: the archive opens, its directory is sound,
// and every entry holds what it may hold.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive/format.h"

namespace consistency {

using Bytes = std::vector<uint8_t>;

// Entry names compare as the archive compares them (ASCII case folded).
using NameOrder = tarvex::NameOrder;

// What an entry whose outcome a failed or interrupted command leaves open
// may look like.
struct Leeway {
    std::vector<Bytes> contents;  // any of these is accepted
    bool mayBeAbsent = false;
};

struct Expectation {
    // Present with exactly these bytes.
    std::map<std::string, Bytes, NameOrder> exact;
    std::map<std::string, Leeway, NameOrder> leeway;
    // Must not be present.
    std::set<std::string, NameOrder> absent;
    // Entries named nowhere above are faults unless this is set.
    bool othersAllowed = false;
};

struct Report {
    bool opened = false;
    // Empty when the archive is consistent and meets the expectation.
    std::vector<std::string> problems;
    // The directory's names in order, and every entry that read back.
    std::vector<std::string> names;
    std::map<std::string, Bytes, NameOrder> contents;
    // Slots the raw directory holds that the handle folded away at open
    // (what an interrupted shift leaves).
    uint32_t foldedSlots = 0;

    bool ok() const { return opened && problems.empty(); }
    std::string Summary() const;
};

// One slot of a hand-made archive image. The name is copied as it stands,
// up to all 16 bytes of the field (16 bytes leave no NUL).
struct CraftedEntry {
    std::string name;
    Bytes stored;  // the bytes laid into the data area
    uint32_t size = 0;
    uint32_t type = 1;
    uint32_t csize = 0;
    // Where the slot says the bytes lie; 0 means where they were laid.
    uint32_t offset = 0;
};

// A KEG image holding the entries' slots in the given order and their stored
// bytes end to end from 320092.
Bytes BuildArchive(const std::vector<CraftedEntry>& entries);
// A raw entry and a compressed one (zlib at the default level).
CraftedEntry RawEntry(const std::string& name, const Bytes& payload, uint32_t type = 1);
CraftedEntry CompressedEntry(const std::string& name, const Bytes& payload, uint32_t type = 1);
// Forty small entries l10..l49, compressed and raw by turns: a directory
// long enough that a change at its end writes the count in the header and
// the last slot apart.
std::vector<CraftedEntry> LongDirectoryEntries();

// Opens the archive as the tool does (waiting for its lock, rolling back a
// change a killed run left unfinished) and checks: the header
// and the directory as the handle reads them (sorted by NameCompare, unique
// names, every slot named and its stored bytes inside the file at or after
// 320092), the header's count (at most 10000, and equal to the used slots
// apart from foldedSlots), and every entry against the expectation.
Report CheckArchive(const std::string& path, const Expectation& expected);

// Only the structure, with every entry read back into contents.
Report CheckStructure(const std::string& path);

}  // namespace consistency
