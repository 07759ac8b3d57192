// The list command: the directory and its space statistics, as text or as
// one JSON document.
#include <cinttypes>
#include <string>

#include "frontend/entry_types.h"
#include "frontend/session.h"

namespace tarvex {
namespace {

struct SpaceFigures {
    // Sums of up to 10000 sizes below 2^32 need more than 32 bits.
    int64_t stored = 0;
    int64_t payload = 0;
    int64_t wasted = 0;
};

SpaceFigures SpaceOf(const ArchiveHandle& archive) {
    SpaceFigures figures;
    for (const DirectorySlot& slot : archive.Directory()) {
        figures.stored += static_cast<int32_t>(slot.csize) > 0 ? slot.csize : slot.size;
        figures.payload += slot.size;
    }
    figures.wasted = static_cast<int64_t>(archive.FileSize()) - kDataStart - figures.stored;
    return figures;
}

// A JSON string: quotes, backslashes and every byte outside printable ASCII
// escaped, the bytes taken as the code points U+0000 to U+00FF.
std::string JsonString(std::string_view text) {
    std::string json = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (byte < 0x20 || byte > 0x7E) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            json += escaped;
        } else {
            json += c;
        }
    }
    return json + "\"";
}

void ListAsJson(const ArchiveHandle& archive, const std::string& path, Output& out) {
    const SpaceFigures figures = SpaceOf(archive);
    out.Print("{\n  \"archive\": %s,\n  \"entries\": [", JsonString(path).c_str());
    const char* separator = "\n";
    for (const DirectorySlot& slot : archive.Directory()) {
        const char* name = TypeName(slot.type);
        const std::string typeName = std::string(name) == "?" ? "null" : JsonString(name);
        out.Print("%s    {\"name\": %s, \"type\": %" PRIu32 ", \"typeName\": %s, \"offset\": %" PRIu32
                     ", \"size\": %" PRIu32 ", \"csize\": %" PRIu32 "}",
                     separator, JsonString(slot.Name()).c_str(), slot.type, typeName.c_str(), slot.offset, slot.size,
                     slot.csize);
        separator = ",\n";
    }
    out.Print("%s],\n  \"usedSpace\": %" PRId64 ",\n  \"wastedSpace\": %" PRId64 ",\n", archive.Count() ? "\n  " : "",
                 figures.stored, figures.wasted);
    if (figures.payload == 0) {
        out.Print("  \"compressionRatio\": null\n}\n");
    } else {
        out.Print("  \"compressionRatio\": %.2f\n}\n",
                     static_cast<double>(figures.stored) / static_cast<double>(figures.payload) * 100.0);
    }
}

}  // namespace

int ListEntries(Session& session) {
    ArchiveHandle& archive = session.archive;
    Output& out = session.out;
    if (session.json) {
        ListAsJson(archive, session.path, out);
        return 0;
    }
    out.Print("Entries in KEG file. (%lu entries)\n\n", static_cast<unsigned long>(archive.Count()));
    for (const DirectorySlot& slot : archive.Directory()) {
        out.Print("Name: %12s Size: %6i  CSize: %6i  Offset: %8i  Type: %s\n",
                     std::string(slot.Name()).c_str(), static_cast<int32_t>(slot.size),
                     static_cast<int32_t>(slot.csize), static_cast<int32_t>(slot.offset),
                     TypeLabel(slot.type).c_str());
    }
    const SpaceFigures figures = SpaceOf(archive);
    out.Print("\n");
    out.Print("       Used Space: %lld\n", static_cast<long long>(figures.stored));
    out.Print("     Wasted Space: %lld\n", static_cast<long long>(figures.wasted));
    if (figures.payload == 0) {
        out.Print("Compression Ratio: n/a\n");
    } else {
        const double ratio = static_cast<double>(figures.stored) / static_cast<double>(figures.payload);
        out.Print("Compression Ratio: %.2f%%\n", ratio * 100.0);
    }
    return 0;
}

}  // namespace tarvex
