/*
 * Reads the words that follow +NAME and @NAME items into ItemWords and turns them into a
 * PendingItem. ReadItem drives it: ParseItemWords hands each word to TakeItemWord, the name's
 * length is checked before any word fault is reported, and MakeItem then checks the file and
 * chooses the type. StreamWord and ParseStreamWord write and read the -stream: record.
 */
#include "frontend/items.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/format.h"
#include "frontend/entry_types.h"
#include "platform/file.h"

namespace tarvex {
namespace {

constexpr const char* kDataWord = "-data";
constexpr const char* kTypePrefix = "-type:";
constexpr const char* kFromPrefix = "-from:";
constexpr const char* kDeflatePrefix = "-deflate:";
constexpr const char* kStreamPrefix = "-stream:";
constexpr const char* kPalettePrefix = "-palette:";
constexpr const char* kNearestWord = "-nearest";
constexpr const char* kKeyPrefix = "-key:";

// Only the first strlen(prefix) characters go through NameCompare, the comparison whole words use
// too; a word shorter than the prefix never matches.
bool HasPrefix(const std::string& word, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return word.size() >= n && NameCompare(std::string_view(word).substr(0, n), prefix) == 0;
}

// A + or @ in front starts an item, and also ends the words of the item before it.
bool IsItemWord(const std::string& word) { return !word.empty() && (word[0] == '+' || word[0] == '@'); }

}  // namespace

std::string StreamWord(const StreamRecord& record) {
    // For length 1234, CRC 0x1a2b3c4d, level 2 and payload CRC 0x0000abcd the word is
    // "-stream:1234:1a2b3c4d:2:0000abcd"; with a one-digit level the longest word is 38
    // characters, well inside the 64-byte buffer.
    char word[64];
    std::snprintf(word, sizeof word, "%s%lu:%08lx:%u:%08lx", kStreamPrefix, static_cast<unsigned long>(record.length),
                  static_cast<unsigned long>(record.crc), record.level, static_cast<unsigned long>(record.payloadCrc));
    return word;
}

bool ParseStreamWord(const std::string& word, StreamRecord* record) {
    if (!HasPrefix(word, kStreamPrefix)) return false;
    const std::string_view rest = std::string_view(word).substr(std::strlen(kStreamPrefix));
    // The fields between the colons.
    std::string_view fields[4];
    size_t at = 0;
    // The first three fields end at a colon and the last takes the rest, so an extra colon ends up
    // in the fourth field and is refused below.
    for (size_t k = 0; k < 4; ++k) {
        const size_t end = k < 3 ? rest.find(':', at) : rest.size();
        if (end == std::string_view::npos) return false;
        fields[k] = rest.substr(at, end - at);
        at = end + 1;
    }
    if (fields[3].find(':') != std::string_view::npos) return false;
    auto hex = [](std::string_view text, uint32_t* value) {
        if (text.size() != 8) return false;
        uint32_t v = 0;
        for (const char c : text) {
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return false;
            v = v << 4 | static_cast<uint32_t>(digit);
        }
        *value = v;
        return true;
    };
    StreamRecord r;
    // Ten digits at most keep the 64-bit sum from overflowing; 4294967296 has ten digits and fails
    // the range check that follows.
    if (fields[0].empty() || fields[0].size() > 10) return false;
    uint64_t length = 0;
    for (const char c : fields[0]) {
        if (c < '0' || c > '9') return false;
        length = length * 10 + static_cast<uint64_t>(c - '0');
    }
    if (length > UINT32_MAX) return false;
    r.length = static_cast<uint32_t>(length);
    // LEVEL is a single digit from 0 to 3, so "03" and "4" are refused.
    if (fields[2].size() != 1 || fields[2][0] < '0' || fields[2][0] > '3') return false;
    r.level = static_cast<unsigned>(fields[2][0] - '0');
    if (!hex(fields[1], &r.crc) || !hex(fields[3], &r.payloadCrc)) return false;
    // No stream: its CRC-32 is that of no bytes, it has no header.
    if (r.length == 0 && (r.crc != 0 || r.level != 0)) return false;
    *record = r;
    return true;
}

bool ParsePaletteRule(const std::string& value, PaletteRule* rule, std::string* source) {
    source->clear();
    if (NameCompare(value, "entry") == 0) {
        *rule = PaletteRule::Entry;
        return true;
    }
    if (NameCompare(value, "file") == 0) {
        *rule = PaletteRule::File;
        return true;
    }
    // The length checks need a name after the colon: "entry:" alone matches no form and is
    // refused; the name keeps its own case.
    if (HasPrefix(value, "entry:") && value.size() > 6) {
        *rule = PaletteRule::EntryNamed;
        *source = value.substr(6);
        return true;
    }
    if (HasPrefix(value, "path:") && value.size() > 5) {
        *rule = PaletteRule::Path;
        *source = value.substr(5);
        return true;
    }
    return false;
}

bool ParseKeyIndex(const std::string& value, int* key) {
    // At most three digits, so n stays below 1000 before the 255 check; "007" gives 7.
    if (value.empty() || value.size() > 3) return false;
    int n = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n > 255) return false;
    *key = n;
    return true;
}

bool IsTypeWord(const char* word) { return word != nullptr && HasPrefix(word, kTypePrefix); }

bool ParseTypeWord(const char* word, uint32_t* type) {
    if (!IsTypeWord(word)) return false;
    const char* digits = word + std::strlen(kTypePrefix);
    if (*digits == '\0') return false;
    uint64_t value = 0;
    for (const char* p = digits; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        // Checked after each digit, so "-type:4294967296" fails on its last digit and a long run
        // of digits cannot overflow the 64-bit sum.
        if (value > UINT32_MAX) return false;
    }
    *type = static_cast<uint32_t>(value);
    return true;
}

ItemWord TakeItemWord(const std::string& word, ItemWords* words) {
    if (NameCompare(word, kDataWord) == 0) {
        // -data and -type: share one slot: either after the other, or either given twice, is
        // WordTwice.
        if (words->data || words->typeGiven) return ItemWord::WordTwice;
        words->data = true;
        return ItemWord::Item;
    }
    if (HasPrefix(word, kTypePrefix)) {
        if (words->data || words->typeGiven) return ItemWord::WordTwice;
        if (!ParseTypeWord(word.c_str(), &words->type)) return ItemWord::BadTypeWord;
        words->typeGiven = true;
        return ItemWord::Item;
    }
    if (HasPrefix(word, kFromPrefix)) {
        if (!words->from.empty()) return ItemWord::WordTwice;
        words->from = word.substr(std::strlen(kFromPrefix));
        // An empty path is BadWord and leaves from empty; a path keeps its own letter case.
        return words->from.empty() ? ItemWord::BadWord : ItemWord::Item;
    }
    if (HasPrefix(word, kDeflatePrefix)) {
        if (words->modeGiven) return ItemWord::WordTwice;
        if (!ParseDeflateMode(std::string_view(word).substr(std::strlen(kDeflatePrefix)), &words->mode)) {
            return ItemWord::BadWord;
        }
        words->modeGiven = true;
        return ItemWord::Item;
    }
    if (HasPrefix(word, kStreamPrefix)) {
        if (words->streamGiven) return ItemWord::WordTwice;
        if (!ParseStreamWord(word, &words->stream)) return ItemWord::BadWord;
        words->streamGiven = true;
        return ItemWord::Item;
    }
    if (HasPrefix(word, kPalettePrefix)) {
        if (words->paletteGiven) return ItemWord::WordTwice;
        if (!ParsePaletteRule(word.substr(std::strlen(kPalettePrefix)), &words->palette, &words->paletteSource)) {
            return ItemWord::BadWord;
        }
        words->paletteGiven = true;
        return ItemWord::Item;
    }
    if (HasPrefix(word, kKeyPrefix)) {
        // key starts at -1 and a failed parse leaves it there, so only a taken -key: makes a later
        // one WordTwice.
        if (words->key >= 0) return ItemWord::WordTwice;
        return ParseKeyIndex(word.substr(std::strlen(kKeyPrefix)), &words->key) ? ItemWord::Item : ItemWord::BadWord;
    }
    if (NameCompare(word, kNearestWord) == 0) {
        if (words->nearest) return ItemWord::WordTwice;
        words->nearest = true;
        return ItemWord::Item;
    }
    return ItemWord::NotAnItem;
}

ItemWord ParseItemWords(const std::vector<std::string>& words, size_t at, bool strict, ItemWords* item,
                        size_t* next, ItemRefusal* refusal) {
    *item = ItemWords{};
    *next = at + 1;
    ItemWord result = ItemWord::Item;
    // Words are taken up to the next item word even after a fault, so *next always lands on it or
    // on the end: for "+A" "-data" "+B" read at 0, next is 2.
    for (size_t i = at + 1; i < words.size() && !IsItemWord(words[i]); ++i) {
        *next = i + 1;
        const ItemWord taken = TakeItemWord(words[i], item);
        if (taken == ItemWord::Item) continue;
        if (taken == ItemWord::NotAnItem && !strict) continue;
        // The first fault of the item is the one reported.
        if (result == ItemWord::Item) {
            // A word that is none of ours becomes UnknownWord; when every word is taken, refusal
            // is left as it was.
            result = taken == ItemWord::NotAnItem ? ItemWord::UnknownWord : taken;
            refusal->why = result;
            refusal->name = words[at].substr(1);
            refusal->option = words[i];
        }
    }
    return result;
}

ItemWord MakeItem(platform::Env& env, const std::string& word, const ItemWords& words, PendingItem* item,
                  ItemRefusal* refusal) {
    *item = PendingItem{};
    // Set before any check, so every refusal names the item; an empty word gives an empty name.
    refusal->name = word.empty() ? std::string() : word.substr(1);
    refusal->option.clear();
    refusal->err = 0;
    auto refuse = [&](ItemWord why) {
        refusal->why = why;
        return why;
    };
    if (!IsItemWord(word)) return refuse(ItemWord::NotAnItem);
    const std::string name = word.substr(1);
    if (!ItemNameFits(name)) {
        // A file that is not there is reported as missing, whatever its name.
        platform::FileInfo info;
        // The path looked at is -from's when given, else the name itself; any outcome but a
        // missing path leaves the name fault.
        const std::string& file = words.from.empty() ? name : words.from;
        const int err = env.PathInfo(file, false, &info);
        if (err == ENOENT || err == ENOTDIR) {
            refusal->name = file;
            return refuse(ItemWord::NoFile);
        }
        return refuse(ItemWord::NameTooLong);
    }
    SetPendingName(*item, name);
    item->replace = word[0] == '@';
    item->source = words.from;
    item->modeGiven = words.modeGiven;
    item->mode = words.mode;
    item->streamGiven = words.streamGiven;
    item->stream = words.stream;
    item->palette = words.palette;
    item->paletteSource = words.paletteSource;
    item->nearest = words.nearest;
    item->key = words.key;
    // -data gives type Data and -type:N gives N; either stores the file as it is and keeps
    // DetectType from choosing.
    if (words.data) {
        item->asIs = true;
        item->type = static_cast<int32_t>(kTypeData);
    } else if (words.typeGiven) {
        item->asIs = true;
        item->type = static_cast<int32_t>(words.type);
    }
    platform::FileInfo info;
    if (const int err = env.PathInfo(item->File(), false, &info)) {
        // A missing path names -from's file in the refusal when there is one; any other failure is
        // Unreadable with its errno kept.
        if (err == ENOENT || err == ENOTDIR) {
            if (!item->source.empty()) refusal->name = item->source;
            return refuse(ItemWord::NoFile);
        }
        refusal->err = err;
        return refuse(ItemWord::Unreadable);
    }
    // DetectType gets the name and the -from path, or null when there is none.
    if (!item->asIs) item->type = DetectType(env, item->name, item->source.empty() ? nullptr : item->source.c_str());
    return ItemWord::Item;
}

ItemWord ReadItem(platform::Env& env, const std::vector<std::string>& words, size_t at, bool strict,
                  PendingItem* item, size_t* next, ItemRefusal* refusal) {
    ItemWords itemWords;
    // Parsed first, so *next and the words are known even when the item is refused.
    const ItemWord read = ParseItemWords(words, at, strict, &itemWords, next, refusal);
    const std::string& word = words[at];
    // The name is checked before the parse's result is looked at, so an over-long name is reported
    // ahead of any word fault.
    if (IsItemWord(word) && !ItemNameFits(word.substr(1))) {
        refusal->why = ItemWord::NameTooLong;
        refusal->name = word.substr(1);
        return ItemWord::NameTooLong;
    }
    if (read != ItemWord::Item) return read;
    return MakeItem(env, word, itemWords, item, refusal);
}

}  // namespace tarvex
