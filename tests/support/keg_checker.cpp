/*
 * Checks a KEG archive image byte by byte. Check validates the header, walks the used directory
 * slots in order while collecting structure problems, decodes each slot into an Entry and reads
 * its stored bytes through ReadPayload, then scans the unused slots. CheckFile loads a file and
 * hands it to Check. EntriesOf turns a report into a map from name to value of its readable
 * entries. JudgeInterrupted compares three reports (before, after a clean run, and cut short)
 * through those maps and Owner, and Describe turns the resulting findings into text.
 */
#include "tests/support/keg_checker.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <zlib.h>

namespace keg_check {
namespace {

constexpr size_t kHeader = 92;
constexpr size_t kSlot = 32;
constexpr size_t kSlots = 10000;
// The data area starts after the header and all 10000 slots, used or not: 92 + 10000 * 32 =
// 320092.
constexpr size_t kData = kHeader + kSlots * kSlot;
constexpr size_t kNameField = 16;
// A zlib stream never inflates to more than 1032 times its length.
constexpr uint64_t kMostInflation = 1032;

// Decodes four bytes as little-endian, so 01 02 00 00 gives 0x0201 = 513; each byte is widened
// before its shift.
uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Folds only ASCII A-Z; bytes above 127 stay as they are, so names in other encodings compare byte
// for byte.
unsigned char Folded(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

std::string Quote(const std::string& name) { return "\"" + name + "\""; }

// Reads the stored bytes of e (which lie inside file) into its payload, or
// says why they cannot give it. Inflates piecewise, so that a damaged slot
// claiming a huge size costs no more memory than its stream really gives.
void ReadPayload(const Bytes& file, Entry* e) {
    // Check has already confirmed these bytes lie inside file; a csize of 0 means the size bytes
    // are stored raw.
    const uint8_t* stored = file.data() + e->offset;
    if (e->csize == 0) {
        e->payload.assign(stored, stored + e->size);
        return;
    }
    // Refuses before inflating at all: csize 10 with size 20000 fails, since 10 * 1032 = 10320.
    if (e->size > uint64_t{e->csize} * kMostInflation) {
        e->unreadable = std::to_string(e->csize) + " bytes of zlib stream cannot inflate to " +
                        std::to_string(e->size) + " bytes";
        return;
    }
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        e->unreadable = "zlib cannot start";
        return;
    }
    z.next_in = const_cast<uint8_t*>(stored);
    z.avail_in = e->csize;
    Bytes out;
    uint8_t piece[65536];
    int rc = Z_OK;
    // Stops once output passes size, so memory stays within size plus one piece; the loop also
    // ends at Z_STREAM_END or any other zlib code.
    while (rc == Z_OK && out.size() <= e->size) {
        z.next_out = piece;
        z.avail_out = sizeof piece;
        rc = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), piece, piece + (sizeof piece - z.avail_out));
        // A stream cut short: once its input is used up, zlib answers
        // Z_BUF_ERROR, which ends the loop.
    }
    // The unused input is read before inflateEnd releases the stream; a nonzero count means the
    // stream ended inside csize.
    const uInt left = z.avail_in;
    inflateEnd(&z);
    // The order of these tests picks the most specific reason: too much output first, then a wrong
    // length, then trailing bytes, then truncation, with any other zlib code counted as damage.
    if (rc == Z_STREAM_END && out.size() == e->size && left == 0) {
        e->payload = std::move(out);
    } else if (out.size() > e->size) {
        e->unreadable = "its zlib stream gives more than " + std::to_string(e->size) + " bytes";
    } else if (rc == Z_STREAM_END && out.size() != e->size) {
        e->unreadable = "its zlib stream inflates to " + std::to_string(out.size()) + " bytes, not " +
                        std::to_string(e->size);
    } else if (rc == Z_STREAM_END) {
        e->unreadable = "its zlib stream ends " + std::to_string(left) + " bytes before csize";
    } else if (rc == Z_BUF_ERROR) {
        e->unreadable = "its zlib stream is cut short";
    } else {
        e->unreadable = "its zlib stream is damaged";
    }
}

// Whose payload an entry under a strange name carries, if anyone's: that
// tells a slot that took another entry's name.
std::string Owner(const Entry& entry, const Entries& old, const Entries& fresh) {
    // An empty payload would match every other empty payload, so it names no owner. Old entries
    // are searched before fresh ones, and the first match in name order is reported.
    if (!entry.unreadable.empty() || entry.payload.empty()) return "";
    for (const Entries* side : {&old, &fresh}) {
        for (const auto& [name, value] : *side) {
            if (value.payload == entry.payload) return " (it holds the payload of " + Quote(name) + ")";
        }
    }
    return "";
}

std::string Describe(FindingKind kind) {
    switch (kind) {
        case FindingKind::Structure: return "structure";
        case FindingKind::Missing: return "missing";
        case FindingKind::Damaged: return "damaged";
        case FindingKind::Unexpected: return "unexpected";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

}  // namespace

// Example: "_x" sorts before "Zx" because 'Z' folds to 'z' (0x7A), above '_' (0x5F), while plain
// byte order would put 'Z' (0x5A) first.
int CompareNames(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = Folded(a[i]);
        const unsigned char y = Folded(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    // All shared bytes are equal, so the shorter name, a prefix, comes first: "ab" precedes "abc".
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool KegReport::HasProblem(ProblemKind kind) const {
    return std::any_of(problems.begin(), problems.end(), [kind](const Problem& p) { return p.kind == kind; });
}

bool KegReport::Sound() const {
    return problems.empty() &&
           std::all_of(entries.begin(), entries.end(), [](const Entry& e) { return e.unreadable.empty(); });
}

// Problems come first, then unreadable entries, one per line with two spaces in front; the text is
// empty exactly when Sound holds.
std::string KegReport::Summary() const {
    std::string text;
    for (const Problem& p : problems) text += "  " + p.text + "\n";
    for (const Entry& e : entries) {
        if (!e.unreadable.empty()) text += "  " + Quote(e.name) + " cannot be read: " + e.unreadable + "\n";
    }
    return text;
}

KegReport Check(const Bytes& file) {
    KegReport report;
    auto problem = [&report](ProblemKind kind, const std::string& text) { report.problems.push_back({kind, text}); };
    // Too short a file, a wrong magic or an impossible count stops the check with no entries,
    // since the slots would lie outside the buffer or mean nothing.
    if (file.size() < kData) {
        problem(ProblemKind::Unusable, "the file is " + std::to_string(file.size()) +
                                           " bytes, shorter than a header and directory");
        return report;
    }
    if (!(file[0] == 'K' && file[1] == 'E' && file[2] == 'G' && file[3] == 0)) {
        problem(ProblemKind::Unusable, "the file does not start with the KEG magic");
        return report;
    }
    // The count sits at byte 8; bytes 4 to 7 are not read here.
    const uint32_t count = Le32(&file[8]);
    // A count above 10000 would make the slot loop run past the directory.
    if (count > kSlots) {
        problem(ProblemKind::Unusable, "the header counts " + std::to_string(count) + " entries");
        return report;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Each slot is a 16-byte name field, then offset, size, type and csize as 32-bit
        // little-endian values at 16, 20, 24 and 28.
        const uint8_t* slot = &file[kHeader + i * kSlot];
        Entry e;
        // The name runs up to the first NUL, or over all 16 bytes when there is none; that case is
        // reported as a Name problem but the name is still used.
        const uint8_t* nul = std::find(slot, slot + kNameField, 0);
        e.name.assign(slot, nul);
        e.offset = Le32(slot + 16);
        e.size = Le32(slot + 20);
        e.type = Le32(slot + 24);
        e.csize = Le32(slot + 28);
        const std::string where = "slot " + std::to_string(i) + " " + Quote(e.name);
        if (e.name.empty()) problem(ProblemKind::Name, "slot " + std::to_string(i) + " has no name");
        if (nul == slot + kNameField) problem(ProblemKind::Name, where + " has no NUL in its name field");
        // Order is checked only against the directory neighbour. A positive comparison is
        // reported, while equal neighbours are left to the Twice check below.
        if (!report.entries.empty()) {
            const int order = CompareNames(report.entries.back().name, e.name);
            if (order > 0) problem(ProblemKind::Order, where + " stands after " + Quote(report.entries.back().name));
        }
        // Duplicates are sought among all earlier slots, case-folded, and each slot is reported
        // once, at its first match.
        for (const Entry& earlier : report.entries) {
            if (CompareNames(earlier.name, e.name) == 0) {
                problem(ProblemKind::Twice, where + " repeats the name " + Quote(earlier.name));
                break;
            }
        }
        // A compressed entry occupies csize bytes in the file, a raw one size bytes. With no
        // stored bytes the range check is skipped and the entry reads as empty.
        const uint64_t stored = e.csize > 0 ? e.csize : e.size;
        // The sum is done in 64 bits, so an offset near 2^32 plus its length cannot wrap back
        // inside the file.
        if (stored > 0 && (e.offset < kData || e.offset + stored > file.size())) {
            problem(ProblemKind::Outside, where + " has its " + std::to_string(stored) + " stored bytes at " +
                                              std::to_string(e.offset) + ", outside the data area");
            e.unreadable = "its stored bytes lie outside the data area";
        } else {
            ReadPayload(file, &e);
        }
        // Every used slot is kept, readable or not, so report.entries matches the directory in
        // order and count.
        report.entries.push_back(std::move(e));
    }
    size_t filled = 0;
    size_t first = 0;
    // Unused slots from count up to 10000 must be all zero; only the number of non-zero slots and
    // the index of the first are reported.
    for (size_t i = count; i < kSlots; ++i) {
        const uint8_t* slot = &file[kHeader + i * kSlot];
        if (std::any_of(slot, slot + kSlot, [](uint8_t b) { return b != 0; })) {
            if (filled++ == 0) first = i;
        }
    }
    if (filled > 0) {
        problem(ProblemKind::EmptySlot, std::to_string(filled) + " slot(s) after the used ones are not empty, the first " +
                                            std::to_string(first));
    }
    return report;
}

KegReport CheckFile(const std::string& path) {
    // Opening at the end makes tellg give the size. Any failure to open, measure or read leaves in
    // false and becomes an Unusable problem.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    Bytes bytes;
    if (in) {
        bytes.resize(static_cast<size_t>(in.tellg()));
        in.seekg(0);
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    if (!in) {
        KegReport report;
        report.problems.push_back({ProblemKind::Unusable, path + " cannot be read"});
        return report;
    }
    return Check(bytes);
}

// Unreadable entries are skipped, and emplace keeps the first readable entry of each name, so a
// later duplicate never replaces it.
Entries EntriesOf(const KegReport& report) {
    Entries entries;
    for (const Entry& e : report.entries) {
        if (e.unreadable.empty()) entries.emplace(e.name, EntryValue{e.type, e.payload});
    }
    return entries;
}

std::vector<Finding> JudgeInterrupted(const KegReport& before, const KegReport& after, const KegReport& now) {
    std::vector<Finding> findings;
    // Out-of-order slots are accepted only when the archive before already had them; every other
    // problem of now becomes a Structure finding that carries its ProblemKind.
    const bool foreignOrder = before.HasProblem(ProblemKind::Order);
    for (const Problem& p : now.problems) {
        if (p.kind == ProblemKind::Order && foreignOrder) continue;
        findings.push_back({FindingKind::Structure, p.text, p.kind});
    }
    const Entries old = EntriesOf(before);
    const Entries fresh = EntriesOf(after);
    std::map<std::string, const Entry*> present;
    // Unlike EntriesOf, this map keeps unreadable slots so they can be reported as Damaged;
    // emplace again keeps the first slot of each name.
    for (const Entry& e : now.entries) present.emplace(e.name, &e);

    std::set<std::string> names;
    for (const auto& [name, value] : old) names.insert(name);
    for (const auto& [name, value] : fresh) names.insert(name);
    for (const std::string& name : names) {
        const auto o = old.find(name);
        const auto f = fresh.find(name);
        // untouched changes only the wording of a Damaged finding: an entry equal before and after
        // allows just that one value.
        const bool untouched = o != old.end() && f != fresh.end() && o->second == f->second;
        const auto p = present.find(name);
        if (p == present.end()) {
            // Absent is the old or the new self only of an entry that one
            // side lacks.
            if (o != old.end() && f != fresh.end()) findings.push_back({FindingKind::Missing, Quote(name) + " is missing"});
            continue;
        }
        const Entry& e = *p->second;
        if (!e.unreadable.empty()) {
            findings.push_back({FindingKind::Damaged, Quote(name) + " cannot be read: " + e.unreadable});
            continue;
        }
        const EntryValue value{e.type, e.payload};
        // An entry the command deleted has only an old value, so if present it must equal that; an
        // entry the command added has only a new one.
        const bool wasOld = o != old.end() && value == o->second;
        const bool isNew = f != fresh.end() && value == f->second;
        if (!wasOld && !isNew) {
            findings.push_back({FindingKind::Damaged, Quote(name) + " holds " + std::to_string(e.payload.size()) +
                                                          " bytes of type " + std::to_string(e.type) +
                                                          (untouched ? ", not what it held" : ", neither its old nor its new self")});
        }
    }
    // Present names that neither archive had are reported, with Owner adding which known entry's
    // payload the slot carries, if any.
    for (const auto& [name, entry] : present) {
        // A slot without a name is a structure problem already.
        if (names.count(name) != 0 || name.empty()) continue;
        findings.push_back({FindingKind::Unexpected, Quote(name) + " was never stored" + Owner(*entry, old, fresh)});
    }
    return findings;
}

// One line per finding, led by the word for its kind.
std::string Describe(const std::vector<Finding>& findings) {
    std::string text;
    for (const Finding& f : findings) text += "  " + Describe(f.kind) + ": " + f.text + "\n";
    return text;
}

}  // namespace keg_check
