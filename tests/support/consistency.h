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
