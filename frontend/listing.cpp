// The list command: the directory and its space statistics, as text or as
// one JSON document.
#include <cinttypes>
#include <algorithm>
#include <string>
#include <vector>

#include "frontend/hints.h"
#include "frontend/entry_types.h"
#include "frontend/messages.h"
#include "frontend/mods.h"
#include "frontend/commands.h"
#include "frontend/patterns.h"
#include "frontend/session.h"
#include "image/bitmap_payload.h"
#include "platform/little_endian.h"

namespace tarvex {
namespace {

// Holds three totals that SpaceOf sums over every directory slot, not only over the entries a
// listing shows, so a filtered listing still reports the space of the whole archive.
struct SpaceFigures {
    // Sums of up to 10000 sizes below 2^32 need more than 32 bits.
    int64_t stored = 0;
    // Sum of each slot's size; it is the divisor of the compression ratio, and zero makes callers
    // print null or n/a instead of dividing.
    int64_t payload = 0;
    // File bytes that no entry's stored bytes account for; kept signed, since a directory that
    // claims more than the file holds makes it negative.
    int64_t wasted = 0;
};

// Worked example: slots (size 100, csize 40) and (size 50, csize 0) give stored 40 + 50 = 90 and
// payload 150; a file of kDataStart + 120 bytes then gives wasted 30.
SpaceFigures SpaceOf(const ArchiveHandle& archive) {
    SpaceFigures figures;
    for (const DirectorySlot& slot : archive.Directory()) {
        // csize is read as a signed 32-bit value, so a zero csize or one with its top bit set
        // counts as uncompressed, and the payload size is counted as stored instead.
        figures.stored += static_cast<int32_t>(slot.csize) > 0 ? slot.csize : slot.size;
        figures.payload += slot.size;
    }
    // FileSize is widened to int64 before subtracting, so an overfull directory yields a negative
    // figure rather than a wrapped unsigned one.
    figures.wasted = static_cast<int64_t>(archive.FileSize()) - kDataStart - figures.stored;
    return figures;
}

// A picture entry's width, height and bits per pixel, read from its head
// words (only the first bytes of its stream are inflated). False for other
// entries and for heads that do not fit the entry's size.
bool PictureFacts(const ArchiveHandle& archive, const DirectorySlot& slot, uint32_t* width, uint32_t* height,
                  uint32_t* bits) {
    // Only the two bitmap types carry the head read below; every other type returns false before
    // anything is read.
    if (slot.type != kTypeBitmap8 && slot.type != kTypeBitmap24) return false;
    // A payload shorter than the head cannot hold one, so it is rejected before any read.
    if (slot.size < image::kBitmapHeadBytes) return false;
    // The slot's index comes from its address within the directory, so slot must be an element of
    // archive.Directory() itself, not a copy of one.
    const int32_t index = static_cast<int32_t>(&slot - archive.Directory().data());
    EntryReader reader;
    uint8_t head[image::kBitmapHeadBytes];
    // Only kBitmapHeadBytes are read; a failure to begin or to read gives false and no figures.
    if (!reader.Begin(archive, index).ok() || !reader.Read(head, sizeof head).ok()) return false;
    // A head that does not agree with the slot's type and size is rejected, so the width and
    // height words below are used only once the head is accepted.
    if (!image::bitmapHeadAgrees(slot.type, head, slot.size)) return false;
    *width = platform::GetU32(head + 4);
    *height = platform::GetU32(head + 8);
    *bits = slot.type == kTypeBitmap8 ? 8 : 24;
    // Width and height were read as little-endian words at byte offsets 4 and 8 of the head.
    return true;
}

// Entries the listing shows: all, or those the patterns match. pictures:
// picture entries also give their width, height and bits per pixel.
void ListAsJson(const ArchiveHandle& archive, const std::vector<const DirectorySlot*>& entries,
                const std::string& path, Output& out, bool pictures = false) {
    // The space figures are computed for the whole archive, whatever entries holds.
    const SpaceFigures figures = SpaceOf(archive);
    // The document opens with the archive field, and the entries array stays open while the loop
    // below prints one object per entry.
    out.Print("{\n  %s,\n  \"entries\": [", JsonField("archive", path).c_str());
    // The first object is preceded by a newline alone and each later one by a comma and a newline,
    // so the array has no trailing comma.
    const char* separator = "\n";
    for (const DirectorySlot* entry : entries) {
        const DirectorySlot& slot = *entry;
        const char* name = TypeName(slot.type);
        // TypeName gives "?" for a type it does not know; such an entry gets a JSON null typeName
        // instead of the string "?".
        const std::string typeName = std::string(name) == "?" ? "null" : JsonText(name);
        out.Print("%s    {%s, \"type\": %" PRIu32 ", \"typeName\": %s, \"offset\": %" PRIu32
                     ", \"size\": %" PRIu32 ", \"csize\": %" PRIu32,
                     separator, JsonField("name", slot.Name()).c_str(), slot.type, typeName.c_str(), slot.offset, slot.size,
                     slot.csize);
        // These are printed only when PictureFacts succeeds, so entries that are not pictures
        // carry no width, height or bits fields.
        uint32_t width = 0, height = 0, bits = 0;
        // The classic face calls this without pictures, so its JSON never inflates any entry.
        if (pictures && PictureFacts(archive, slot, &width, &height, &bits)) {
            out.Print(", \"width\": %" PRIu32 ", \"height\": %" PRIu32 ", \"bits\": %" PRIu32, width, height, bits);
        }
        out.Print("}");
        separator = ",\n";
    }
    // An empty array closes as [] on the same line; otherwise "]" goes on its own indented line.
    out.Print("%s],\n  \"usedSpace\": %" PRId64 ",\n  \"wastedSpace\": %" PRId64 ",\n", entries.empty() ? "" : "\n  ",
                 figures.stored, figures.wasted);
    // An archive whose payload sum is zero gets a null ratio, which avoids dividing by zero.
    if (figures.payload == 0) {
        out.Print("  \"compressionRatio\": null\n}\n");
    } else {
        // The ratio is a percentage: stored 90 over payload 150 prints 60.00.
        out.Print("  \"compressionRatio\": %.2f\n}\n",
                     static_cast<double>(figures.stored) / static_cast<double>(figures.payload) * 100.0);
    }
}

// A size as ls -h words it: bytes below 1 KiB, else one decimal below 10
// of the unit, none above.
std::string HumanSize(uint64_t n) {
    // Units start at KiB because sizes below 1024 are printed in bytes.
    static const char* const kUnits[] = {"KiB", "MiB", "GiB"};
    // Below 1 KiB the exact count is shown, for example "512 B".
    if (n < 1024) return std::to_string(n) + " B";
    double value = static_cast<double>(n) / 1024.0;
    size_t unit = 0;
    // Division stops at GiB, so larger sizes stay in GiB with a value of 1024 or more.
    while (value >= 1024.0 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    // For example, 1536 gives "1.5 KiB", 15360 gives "15 KiB" and 1048576 gives "1.0 MiB"; a value
    // such as 9.96 still takes the one-decimal form and prints "10.0".
    std::snprintf(text, sizeof text, value < 10.0 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
    return text;
}

// Lists either every entry or the entries the operands match, as a table with totals or, with
// --json, as the JSON document with picture facts; if any pattern matched nothing, it returns
// kWordsNotDone.
int ListWords(Session& session) {
    ArchiveHandle& archive = session.archive;
    std::vector<const DirectorySlot*> entries;
    bool unmatched = false;
    // Without operands, every slot is listed in directory order.
    if (session.operands.empty()) {
        for (const DirectorySlot& slot : archive.Directory()) entries.push_back(&slot);
    } else {
        // Flags are kept by slot index, so an entry matched by several patterns is listed once,
        // and in directory order rather than in pattern order.
        std::vector<bool> chosen(archive.Directory().size(), false);
        for (const std::string& pattern : session.operands) {
            bool matched = false;
            for (size_t i = 0; i < archive.Directory().size(); ++i) {
                // The chained assignment marks both the slot and the pattern as matched.
                if (MatchesPattern(pattern, archive.Directory()[i].Name())) chosen[i] = matched = true;
            }
            // A pattern that matches nothing is reported with a hint, but the listing still goes
            // on with what the other patterns matched.
            if (!matched) {
                session.errors.Print("No entry of KEG file %s matches %s.\n\n", session.path.c_str(),
                                     Shown(pattern).c_str());
                HintArchiveOperand(session, pattern);
                unmatched = true;
            }
        }
        for (size_t i = 0; i < chosen.size(); ++i) {
            if (chosen[i]) entries.push_back(&archive.Directory()[i]);
        }
    }
    if (session.Has("--json")) {
        // This face always asks for picture facts in JSON.
        ListAsJson(archive, entries, session.path, session.stdOut, true);
        return unmatched ? kWordsNotDone : kWordsDone;
    }
    const bool bytes = session.Has("--bytes");
    // With --bytes, sizes are exact byte counts; otherwise they go through HumanSize.
    auto size = [&](uint64_t n) { return bytes ? std::to_string(n) : HumanSize(n); };
    Output& out = session.stdOut;
    // -l: a column of each picture's width x height and bits per pixel.
    const bool pictures = session.Has("--long");
    // With --long, the header and each row gain the picture column, whose width of 15 keeps the
    // Name column aligned.
    if (pictures) {
        out.Print("%10s %10s  %-9s %-15s %s\n", "Size", "Stored", "Type", "Picture", "Name");
    } else {
        out.Print("%10s %10s  %-9s %s\n", "Size", "Stored", "Type", "Name");
    }
    uint64_t payload = 0;
    uint64_t stored = 0;
    for (const DirectorySlot* slot : entries) {
        if (pictures) {
            uint32_t width = 0, height = 0, bits = 0;
            std::string facts;
            // Entries that are not pictures leave facts empty, so their picture column stays
            // blank.
            if (PictureFacts(archive, *slot, &width, &height, &bits)) {
                facts = std::to_string(width) + "x" + std::to_string(height) + " " + std::to_string(bits) + "-bit";
            }
            out.Print("%10s %10s  %-9s %-15s %s\n", size(slot->size).c_str(), size(slot->StoredLength()).c_str(),
                      TypeLabel(slot->type).c_str(), facts.c_str(), Shown(slot->Name()).c_str());
        } else {
            out.Print("%10s %10s  %-9s %s\n", size(slot->size).c_str(), size(slot->StoredLength()).c_str(),
                      TypeLabel(slot->type).c_str(), Shown(slot->Name()).c_str());
        }
        // These sums cover only the listed entries, unlike figures below, which cover the whole
        // archive and give only the wasted space.
        payload += slot->size;
        stored += slot->StoredLength();
    }
    const SpaceFigures figures = SpaceOf(archive);
    std::string total = std::to_string(entries.size()) + (entries.size() == 1 ? " entry, " : " entries, ") +
                        size(payload) + " stored in " + size(stored);
    // The percentage is rounded to the nearest whole number: stored 90 over payload 150 gives 60.0
    // + 0.5, which truncates to 60.
    if (payload > 0) total += " (" + std::to_string(static_cast<int>(stored * 100.0 / payload + 0.5)) + "%)";
    // Negative waste is clamped to zero before the cast, because a negative value would wrap to a
    // huge unsigned size.
    total += "; " + size(static_cast<uint64_t>(std::max<int64_t>(figures.wasted, 0))) + " wasted in the archive";
    std::string modName;
    std::string modVersion;
    // When ModOf finds a mod in the archive, its title ends the totals line.
    if (ModOf(archive, &modName, &modVersion)) total += "; the mod " + ModTitle(modName, modVersion);
    out.Print("%s\n", total.c_str());
    return unmatched ? kWordsNotDone : kWordsDone;
}

}  // namespace

// The words face goes to ListWords; any other face lists every entry, as JSON without picture
// facts or as the fixed text layout with totals.
int ListEntries(Session& session) {
    if (session.face == Face::Words) return ListWords(session);
    ArchiveHandle& archive = session.archive;
    Output& out = session.stdOut;
    // The classic face's JSON takes no patterns, so it lists the whole directory.
    if (session.json) {
        std::vector<const DirectorySlot*> entries;
        for (const DirectorySlot& slot : archive.Directory()) entries.push_back(&slot);
        ListAsJson(archive, entries, session.path, out);
        return 0;
    }
    out.Print("Entries in KEG file. (%lu entries)\n\n", static_cast<unsigned long>(archive.Count()));
    for (const DirectorySlot& slot : archive.Directory()) {
        // Size, csize and offset are printed through %i as signed 32-bit values.
        out.Print("Name: %12s Size: %6i  CSize: %6i  Offset: %8i  Type: %s\n",
                     Shown(slot.Name()).c_str(), static_cast<int32_t>(slot.size),
                     static_cast<int32_t>(slot.csize), static_cast<int32_t>(slot.offset),
                     TypeLabel(slot.type).c_str());
    }
    const SpaceFigures figures = SpaceOf(archive);
    out.Print("\n");
    out.Print("       Used Space: %lld\n", static_cast<long long>(figures.stored));
    out.Print("     Wasted Space: %lld\n", static_cast<long long>(figures.wasted));
    // A zero payload sum prints n/a, avoiding a division by zero.
    if (figures.payload == 0) {
        out.Print("Compression Ratio: n/a\n");
    } else {
        // The ratio is stored bytes over payload bytes, printed as a percentage with two decimals.
        const double ratio = static_cast<double>(figures.stored) / static_cast<double>(figures.payload);
        out.Print("Compression Ratio: %.2f%%\n", ratio * 100.0);
    }
    return 0;
}

}  // namespace tarvex
