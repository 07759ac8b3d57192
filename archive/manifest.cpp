/*
 * Writes a Manifest out as text and reads such text back, refusing anything outside the grammar.
 * ManifestText builds each entry line from NameField, which escapes bytes as \xNN, and
 * FactsFields. ParseManifest splits the bytes into lines and checks the first line's version. It
 * then splits each entry line at single spaces with Fields and decodes the pieces with ParseName,
 * ParseDecimal and ParseHex. Entry names go into a set ordered by NameOrder, so a second line for
 * the same name is refused. Every refusal sets the line number (from 1) and a clause.
 */
#include "archive/manifest.h"

#include <cinttypes>
#include <cstdio>
#include <set>

#include "archive/format.h"

namespace tarvex {
namespace {

constexpr const char* kFirstLine = "tarvex manifest ";
constexpr size_t kLongestName = kNameFieldSize - 1;

// Space is below 0x21, so a name never holds a raw space, which would split it into two fields.
bool Escaped(unsigned char byte) { return byte < 0x21 || byte == 0x7F || byte == '\\'; }

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Each escaped byte becomes four characters with uppercase hex: "a b" gives "a\x20b", and a
// backslash gives "\x5C".
std::string NameField(const std::string& name) {
    std::string text;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (Escaped(byte)) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            text += escaped;
        } else {
            text += c;
        }
    }
    return text;
}

// CRCs are zero-padded to eight lowercase hex digits: size 5, CRC 0x1A, stored length 7, stored
// CRC 0xFF gives "5 0000001a 7 000000ff".
std::string FactsFields(const EntryFacts& facts) {
    char text[64];
    std::snprintf(text, sizeof text, "%" PRIu32 " %08" PRIx32 " %" PRIu32 " %08" PRIx32, facts.size, facts.crc,
                  facts.storedLength, facts.storedCrc);
    return text;
}

// Splits at every single space, so doubled or trailing spaces yield empty fields: "add  x" gives
// "add", "", "x". The field count then fails to match, or an empty field fails to parse.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t at = 0;
    while (true) {
        const size_t space = line.find(' ', at);
        fields.push_back(line.substr(at, space == std::string::npos ? std::string::npos : space - at));
        if (space == std::string::npos) return fields;
        at = space + 1;
    }
}

// Refuses any raw byte the writer would have escaped, so only the escaped form of such bytes is
// read.
bool ParseName(const std::string& field, std::string* name) {
    name->clear();
    for (size_t i = 0; i < field.size(); ++i) {
        const auto byte = static_cast<unsigned char>(field[i]);
        if (byte != '\\') {
            if (Escaped(byte)) return false;
            *name += field[i];
            continue;
        }
        // An escape needs all three characters after the backslash: a field ending in "\x4" is
        // refused. Either letter case of hex digit is taken.
        if (i + 3 >= field.size() || field[i + 1] != 'x') return false;
        const int high = HexDigit(field[i + 2]);
        const int low = HexDigit(field[i + 3]);
        // \x00 is refused, so a decoded name never holds a NUL.
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
        *name += static_cast<char>(high * 16 + low);
        i += 3;
    }
    // Empty names and names longer than kLongestName bytes are refused after decoding.
    return !name->empty() && name->size() <= kLongestName;
}

bool ParseDecimal(const std::string& field, uint32_t* value) {
    // Ten digits at most keeps v below 10^10, so the uint64_t never overflows before the range
    // check. Leading zeros are accepted.
    if (field.empty() || field.size() > 10) return false;
    uint64_t v = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > UINT32_MAX) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

bool ParseHex(const std::string& field, uint32_t* value) {
    // Exactly eight digits, matching FactsFields' padding, so v cannot overflow.
    if (field.size() != 8) return false;
    uint32_t v = 0;
    for (const char c : field) {
        const int digit = HexDigit(c);
        if (digit < 0) return false;
        v = v * 16 + static_cast<uint32_t>(digit);
    }
    *value = v;
    return true;
}

// Reads four consecutive fields from at; the caller has already checked the field count, so at + 3
// is in range.
bool ParseFacts(const std::vector<std::string>& fields, size_t at, EntryFacts* facts) {
    return ParseDecimal(fields[at], &facts->size) && ParseHex(fields[at + 1], &facts->crc) &&
           ParseDecimal(fields[at + 2], &facts->storedLength) && ParseHex(fields[at + 3], &facts->storedCrc);
}

// Looser than Escaped: spaces and backslashes may stand in a name or version line, but tabs and
// other control bytes may not.
bool HoldsControl(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

}  // namespace

bool IsManifestName(const std::string& name) { return NameCompare(name, kManifestName) == 0; }

std::string ManifestText(const Manifest& manifest) {
    std::string text = kFirstLine + std::to_string(kManifestVersion) + "\n";
    text += "name " + manifest.name + "\n";
    text += "version " + manifest.version + "\n";
    for (const ManifestLine& entry : manifest.entries) {
        switch (entry.action) {
            case ManifestAction::Replace:
                text += "replace " + NameField(entry.name) + " " + FactsFields(entry.base) + " " +
                        FactsFields(entry.mod) + "\n";
                break;
            case ManifestAction::Add:
                text += "add " + NameField(entry.name) + " " + FactsFields(entry.mod) + "\n";
                break;
            case ManifestAction::Remove:
                text += "remove " + NameField(entry.name) + " " + FactsFields(entry.base) + "\n";
                break;
        }
    }
    return text;
}

bool ParseManifest(const uint8_t* bytes, size_t n, Manifest* manifest, size_t* line, std::string* why) {
    *manifest = Manifest{};
    *line = 0;
    // The limit is checked before anything is copied, so an oversized text costs no memory.
    if (n > kManifestLimit) {
        *why = "it is larger than " + std::to_string(kManifestLimit) + " bytes";
        return false;
    }
    std::vector<std::string> lines;
    std::string current;
    // Only LF ends a line. A last line without LF is kept, but a trailing LF adds no empty line.
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != '\n') {
            current += static_cast<char>(bytes[i]);
            continue;
        }
        if (!current.empty() && current.back() == '\r') current.pop_back();
        lines.push_back(current);
        current.clear();
    }
    if (!current.empty()) lines.push_back(current);
    auto refuse = [&](size_t at, const std::string& reason) {
        *line = at;
        *why = reason;
        return false;
    };
    // Only the prefix is compared; the version after it is read separately, so "tarvex manifest
    // 01" reads as version 1.
    if (lines.empty() || lines[0].compare(0, std::string(kFirstLine).size(), kFirstLine) != 0) {
        return refuse(1, "it does not start with \"tarvex manifest 1\"");
    }
    uint32_t version = 0;
    if (!ParseDecimal(lines[0].substr(std::string(kFirstLine).size()), &version) || version == 0) {
        return refuse(1, "its version is no number");
    }
    // A later version is refused, because its lines may mean something this reader cannot know.
    if (version > static_cast<uint32_t>(kManifestVersion)) {
        return refuse(1, "it is of version " + std::to_string(version) + ", and this tool reads version " +
                             std::to_string(kManifestVersion));
    }
    bool named = false;
    bool versioned = false;
    std::set<std::string, NameOrder> names;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& text = lines[i];
        // Text line numbers count from 1, and lines[0] is the first line, so line i is line i + 1.
        const size_t at = i + 1;
        if (text.empty() || text[0] == '#') continue;
        const size_t space = text.find(' ');
        const std::string word = text.substr(0, space);
        const std::string rest = space == std::string::npos ? std::string() : text.substr(space + 1);
        if (word == "name" || word == "version") {
            bool& seen = word == "name" ? named : versioned;
            if (seen) return refuse(at, "it gives the mod's " + word + " a second time");
            // name and version must come before the first entry line.
            if (!manifest->entries.empty()) return refuse(at, "the mod's " + word + " comes after an entry line");
            if (HoldsControl(rest)) return refuse(at, "the mod's " + word + " holds a control character");
            (word == "name" ? manifest->name : manifest->version) = rest;
            seen = true;
            continue;
        }
        ManifestLine entry;
        entry.line = at;
        size_t expected = 0;
        // Field counts include the word and the name: replace carries two sets of four facts (2 +
        // 8 = 10), and add or remove carry one set (2 + 4 = 6).
        if (word == "replace") {
            entry.action = ManifestAction::Replace;
            expected = 10;
        } else if (word == "add") {
            entry.action = ManifestAction::Add;
            expected = 6;
        } else if (word == "remove") {
            entry.action = ManifestAction::Remove;
            expected = 6;
        } else {
            return refuse(at, "it is no line of a manifest");
        }
        const std::vector<std::string> fields = Fields(text);
        if (fields.size() != expected) {
            return refuse(at, "a " + word + " line holds " + std::to_string(expected) + " fields, and this one " +
                                  std::to_string(fields.size()));
        }
        if (!ParseName(fields[1], &entry.name)) {
            return refuse(at, "its entry name is not 1 to 15 bytes written as a manifest writes them");
        }
        bool facts = true;
        if (entry.action == ManifestAction::Replace) {
            facts = ParseFacts(fields, 2, &entry.base) && ParseFacts(fields, 6, &entry.mod);
        } else if (entry.action == ManifestAction::Add) {
            facts = ParseFacts(fields, 2, &entry.mod);
        } else {
            facts = ParseFacts(fields, 2, &entry.base);
        }
        if (!facts) return refuse(at, "its sizes and CRCs are not decimal numbers and eight hex digits");
        // The set's NameOrder decides which names count as the same. The entry is inserted only
        // after all its fields have parsed.
        if (!names.insert(entry.name).second) return refuse(at, "it names an entry a second time");
        manifest->entries.push_back(entry);
    }
    return true;
}

}  // namespace tarvex
