// A KEG checker of its own: reads a file's bytes with its own little-endian
// decoding, name order and zlib calls, never through the archive code, so
// that a fault there cannot hide itself. It reports what is wrong with the
// structure and what every entry holds, and judges an archive that a command
// cut short against the entries before the command and after a clean run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace keg_check {

using Bytes = std::vector<uint8_t>;

// Names compare with ASCII A-Z folded to a-z, then as unsigned bytes, a name
// that is a prefix of another first. Negative, zero or positive.
int CompareNames(const std::string& a, const std::string& b);

enum class ProblemKind {
    Unusable,   // no file, too short, no magic, count above 10000: nothing read
    Name,       // a used slot without a name, or without a terminating NUL
    Order,      // two neighbouring used slots out of order
    Twice,      // a name that compares equal to an earlier one
    Outside,    // stored bytes outside the data area
    EmptySlot,  // a slot after the used ones that is not 32 zero bytes
};

struct Problem {
    ProblemKind kind;
    std::string text;
};

// One used slot and what its stored bytes give.
struct Entry {
    std::string name;
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t type = 0;
    uint32_t csize = 0;
    Bytes payload;           // the payload, when it can be read
    std::string unreadable;  // empty when it can; else why not
};

struct KegReport {
    std::vector<Problem> problems;
    std::vector<Entry> entries;  // every used slot, in directory order

    bool HasProblem(ProblemKind kind) const;
    // No problem and every entry readable.
    bool Sound() const;
    std::string Summary() const;
};

// Checks a KEG image: size, magic, count, every used slot (name, order and
// uniqueness, stored bytes inside the data area from 320092), the empty slots,
// and reads every entry (raw, or a zlib stream that must inflate to exactly
// size bytes and end exactly at csize).
KegReport Check(const Bytes& file);
// The same for a file; a missing file is an Unusable problem.
KegReport CheckFile(const std::string& path);

// What an entry is, for comparing archives: its type and its payload.
struct EntryValue {
    uint32_t type = 0;
    Bytes payload;
    bool operator==(const EntryValue& o) const { return type == o.type && payload == o.payload; }
    bool operator!=(const EntryValue& o) const { return !(*this == o); }
};
// Keyed by the name as stored: a changed spelling is another name.
using Entries = std::map<std::string, EntryValue>;

// The readable entries of a report (the first of each name).
Entries EntriesOf(const KegReport& report);

enum class FindingKind {
    Structure,   // a structure problem that the archive before did not have
    Missing,     // an entry that must be there is not
    Damaged,     // present, but unreadable or holding neither allowed value
    Unexpected,  // a name that neither the archive before nor after has
};

struct Finding {
    FindingKind kind;
    std::string text;
    ProblemKind problem = ProblemKind::Unusable;  // Structure: which problem
};

// Judges the archive a command left when it was cut short, given the archive
// before the command and the one a clean run of it left. Entries equal in
// both must be there unchanged; every other entry may be as before, as
// after, or absent when either lacks it; no other name may be present. The
// structure must be sound, except for out-of-order slots when the archive
// before already had them (a directory sorted by another rule, which the
// command may be re-sorting). Empty when all holds.
std::vector<Finding> JudgeInterrupted(const KegReport& before, const KegReport& after, const KegReport& now);

std::string Describe(const std::vector<Finding>& findings);

}  // namespace keg_check
