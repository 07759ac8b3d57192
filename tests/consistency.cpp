/*
 * Checks a KEG archive file after a tool run, and builds hand-made archive images for tests to
 * start from. Inspect opens the file through the handle and compares the raw header count with the
 * directory the handle yields. It checks slot order, name uniqueness and data bounds, reads every
 * entry into Report::contents, and then runs the tool's own verify. CheckStructure and
 * CheckArchive both begin with Inspect, return its report unchanged when it fails, and otherwise
 * add their own findings. BuildArchive lays the CraftedEntry values from RawEntry, CompressedEntry
 * or LongDirectoryEntries into a FreshArchive image.
 */
#include "tests/support/fault_env.h"
#include "tests/consistency.h"

#include <sstream>

#include "archive/archive_handle.h"
#include "archive/verify.h"
#include "image/bitmap_payload.h"
#include "tests/test_support.h"

namespace consistency {
namespace {

std::string Quote(std::string_view name) { return "\"" + std::string(name) + "\""; }

// Only the length is reported, so two different payloads of equal size read the same in a problem
// text.
std::string Describe(const Bytes& bytes) {
    std::ostringstream text;
    text << bytes.size() << " bytes";
    return text.str();
}

// Reads the raw header and every used slot, and reads each entry through
// the handle as the extract command does.
Report Inspect(const std::string& path) {
    Report report;
    auto problem = [&report](const std::string& text) { report.problems.push_back(text); };

    tarvex::ArchiveHandle archive{testing_support::TestEnv()};
    // Opened as the tool opens it, so a change a killed run left unfinished
    // is rolled back first.
    const tarvex::ArchiveStatus status = archive.Open(path, false);
    // Read after Open, so the raw bytes are the file as Open left it, with any rollback already
    // done.
    const Bytes raw = testing_support::ReadFile(path);
    // Too short to hold the header and directory: the report returns with opened still false, so
    // ok() fails.
    if (raw.size() < tarvex::kDataStart) {
        problem("the file is " + std::to_string(raw.size()) + " bytes, shorter than a KEG header and directory");
        return report;
    }
    const uint32_t rawCount = testing_support::SlotCountOf(raw);
    // An oversized count is recorded, but the open status is still checked and reported.
    if (rawCount > tarvex::kSlotCount) problem("the header counts " + std::to_string(rawCount) + " entries");
    if (!status.ok()) {
        problem("the archive does not open (error " + std::to_string(static_cast<int>(status.error)) + ")");
        return report;
    }
    report.opened = true;
    const auto& directory = archive.Directory();
    // The header counts the used slots; the handle may have folded away
    // some that an interrupted shift left, never found more.
    if (rawCount < directory.size()) {
        problem("the header counts " + std::to_string(rawCount) + " entries, the directory holds " +
                std::to_string(directory.size()));
    } else {
        // For example, a header count of 7 over a directory of 6 after a doubled slot gives
        // foldedSlots 1.
        report.foldedSlots = rawCount - static_cast<uint32_t>(directory.size());
    }
    const uint64_t fileSize = raw.size();
    for (size_t i = 0; i < directory.size(); ++i) {
        const tarvex::DirectorySlot& slot = directory[i];
        const std::string name(slot.Name());
        report.names.push_back(name);
        if (name.empty()) problem("slot " + std::to_string(i) + " has no name");
        // Only neighbours are compared, which is enough for a sorted directory: 0 marks a
        // duplicate and a positive result marks a descent.
        if (i > 0) {
            const int order = tarvex::NameCompare(directory[i - 1].Name(), slot.Name());
            if (order == 0) problem("the name " + Quote(name) + " stands twice");
            if (order > 0) problem("slot " + std::to_string(i) + " " + Quote(name) + " is out of order");
        }
        const uint64_t length = slot.StoredLength();
        // A zero-length entry skips the bounds check, so any offset passes for it.
        if (length > 0 && (slot.offset < tarvex::kDataStart || slot.offset + length > fileSize)) {
            problem("the stored bytes of " + Quote(name) + " lie outside the data area");
        }
    }
    // Entries are read only once the directory is sound, so no read is aimed outside the data
    // area.
    if (!report.problems.empty()) return report;
    for (const tarvex::DirectorySlot& slot : directory) {
        const std::string name(slot.Name());
        // No stream inflates to more than 1032 times its length: such a
        // size is damage, and not worth allocating.
        if (slot.csize > 0 && slot.size / 1032 > slot.csize) continue;
        Bytes payload(slot.size);
        // An entry that fails to read is left out of contents; the callers report it as
        // unreadable.
        if (!archive.BeginRead(name) || !archive.ReadEntry(payload.data(), payload.size()).ok()) continue;
        report.contents[name] = std::move(payload);
    }
    // Closed first, so VerifyArchive opens the file on its own.
    archive.Close();
    // What the tool's own check says of it: a sound archive has nothing to
    // report (an earlier version's residue, folded at open, aside).
    tarvex::VerifyReport verified;
    const tarvex::ArchiveStatus checked = tarvex::VerifyArchive(platform::SystemEnv(), path, image::bitmapHeadAgrees, 1, &verified);
    if (!checked.ok()) {
        problem("-verify cannot check it (error " + std::to_string(static_cast<int>(checked.error)) + ")");
    } else if (report.foldedSlots == 0 && !verified.problems.empty()) {
        problem("-verify finds " + std::to_string(verified.problems.size()) + " problems, the first with " +
                Quote(verified.problems.front().entry));
    }
    return report;
}

}  // namespace

Bytes BuildArchive(const std::vector<CraftedEntry>& entries) {
    Bytes image = testing_support::FreshArchive();
    // The header count at byte 8 is set to the number of entries, with no check against
    // kSlotCount.
    tarvex::PutU32(&image[8], static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const CraftedEntry& e = entries[i];
        // Each payload goes at the current end of the image, so stored bytes lie end to end in
        // entry order.
        const uint32_t laidAt = static_cast<uint32_t>(image.size());
        image.insert(image.end(), e.stored.begin(), e.stored.end());
        uint8_t* slot = &image[tarvex::kHeaderSize + i * tarvex::kSlotSize];
        // Longer names are cut at kNameFieldSize; the rest of the field keeps what FreshArchive
        // put there.
        for (size_t k = 0; k < e.name.size() && k < tarvex::kNameFieldSize; ++k) slot[k] = static_cast<uint8_t>(e.name[k]);
        tarvex::PutU32(slot + 16, e.offset != 0 ? e.offset : laidAt);
        tarvex::PutU32(slot + 20, e.size);
        tarvex::PutU32(slot + 24, e.type);
        tarvex::PutU32(slot + 28, e.csize);
    }
    return image;
}

CraftedEntry RawEntry(const std::string& name, const Bytes& payload, uint32_t type) {
    CraftedEntry e;
    e.name = name;
    e.stored = payload;
    // csize stays 0, which Inspect's size check treats as uncompressed.
    e.size = static_cast<uint32_t>(payload.size());
    e.type = type;
    return e;
}

CraftedEntry CompressedEntry(const std::string& name, const Bytes& payload, uint32_t type) {
    CraftedEntry e = RawEntry(name, payload, type);
    // size keeps the uncompressed length set by RawEntry, while stored and csize describe the
    // deflated bytes.
    e.stored = testing_support::Deflate(payload);
    e.csize = static_cast<uint32_t>(e.stored.size());
    return e;
}

std::vector<CraftedEntry> LongDirectoryEntries() {
    std::vector<CraftedEntry> entries;
    for (uint32_t i = 0; i < 40; ++i) {
        // Names run from l10 to l49, all two digits long, so text order matches numeric order.
        // Even i gives a compressed entry, odd i a raw one.
        const std::string name = "l" + std::to_string(10 + i);
        entries.push_back(i % 2 ? RawEntry(name, testing_support::Noise(50 + i, i))
                                : CompressedEntry(name, testing_support::Compressible(300 + i, i)));
    }
    return entries;
}

std::string Report::Summary() const {
    std::string text;
    // One indented line per problem; the result is empty when there are none.
    for (const std::string& p : problems) text += "  " + p + "\n";
    return text;
}

Report CheckStructure(const std::string& path) {
    Report report = Inspect(path);
    if (!report.ok()) return report;
    for (const std::string& name : report.names) {
        // A listed name missing from contents was either skipped by the size check or failed to
        // read.
        if (report.contents.count(name) == 0) report.problems.push_back(Quote(name) + " cannot be read");
    }
    return report;
}

Report CheckArchive(const std::string& path, const Expectation& expected) {
    Report report = Inspect(path);
    if (!report.ok()) return report;
    // Ordered by NameOrder, so lookups fold case as the archive does.
    const std::set<std::string, NameOrder> names(report.names.begin(), report.names.end());
    auto problem = [&report](const std::string& text) { report.problems.push_back(text); };

    // Missing, unreadable and wrong bytes are reported apart, in that order of checking.
    for (const auto& [name, bytes] : expected.exact) {
        const auto it = report.contents.find(name);
        if (names.count(name) == 0) {
            problem(Quote(name) + " is missing");
        } else if (it == report.contents.end()) {
            problem(Quote(name) + " cannot be read");
        } else if (it->second != bytes) {
            problem(Quote(name) + " holds " + Describe(it->second) + " other than the expected " + Describe(bytes));
        }
    }
    for (const auto& [name, leeway] : expected.leeway) {
        if (names.count(name) == 0) {
            if (!leeway.mayBeAbsent) problem(Quote(name) + " is missing");
            continue;
        }
        const auto it = report.contents.find(name);
        bool matches = false;
        if (it != report.contents.end()) {
            // A present entry matches if it equals any allowed payload; an empty contents list can
            // never match.
            for (const Bytes& bytes : leeway.contents) matches = matches || it->second == bytes;
        }
        if (matches) continue;
        problem(Quote(name) + (it == report.contents.end() ? " cannot be read" : " holds none of its allowed contents"));
    }
    for (const std::string& name : expected.absent) {
        if (names.count(name) != 0) problem(Quote(name) + " should be gone but is present");
    }
    if (!expected.othersAllowed) {
        for (const std::string& name : names) {
            // A present name listed in absent was already reported above, so it is not also called
            // never stored.
            if (expected.exact.count(name) == 0 && expected.leeway.count(name) == 0 &&
                expected.absent.count(name) == 0) {
                problem(Quote(name) + " was never stored");
            }
        }
    }
    return report;
}

}  // namespace consistency
