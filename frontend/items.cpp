#include "frontend/items.h"

#include <cerrno>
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
constexpr const char* kPalettePrefix = "-palette:";
constexpr const char* kNearestWord = "-nearest";
constexpr const char* kKeyPrefix = "-key:";

bool HasPrefix(const std::string& word, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return word.size() >= n && NameCompare(std::string_view(word).substr(0, n), prefix) == 0;
}

bool IsItemWord(const std::string& word) { return !word.empty() && (word[0] == '+' || word[0] == '@'); }

}  // namespace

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
        if (value > UINT32_MAX) return false;
    }
    *type = static_cast<uint32_t>(value);
    return true;
}

ItemWord TakeItemWord(const std::string& word, ItemWords* words) {
    if (NameCompare(word, kDataWord) == 0) {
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
    if (HasPrefix(word, kPalettePrefix)) {
        if (words->paletteGiven) return ItemWord::WordTwice;
        if (!ParsePaletteRule(word.substr(std::strlen(kPalettePrefix)), &words->palette, &words->paletteSource)) {
            return ItemWord::BadWord;
        }
        words->paletteGiven = true;
        return ItemWord::Item;
    }
    if (HasPrefix(word, kKeyPrefix)) {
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
    for (size_t i = at + 1; i < words.size() && !IsItemWord(words[i]); ++i) {
        *next = i + 1;
        const ItemWord taken = TakeItemWord(words[i], item);
        if (taken == ItemWord::Item) continue;
        if (taken == ItemWord::NotAnItem && !strict) continue;
        // The first fault of the item is the one reported.
        if (result == ItemWord::Item) {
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
    refusal->name = word.empty() ? std::string() : word.substr(1);
    refusal->option.clear();
    refusal->err = 0;
    auto refuse = [&](ItemWord why) {
        refusal->why = why;
        return why;
    };
    if (!IsItemWord(word)) return refuse(ItemWord::NotAnItem);
    const std::string name = word.substr(1);
    if (name.size() > kMaxItemName) return refuse(ItemWord::NameTooLong);
    SetPendingName(*item, name);
    item->replace = word[0] == '@';
    item->source = words.from;
    item->modeGiven = words.modeGiven;
    item->mode = words.mode;
    item->palette = words.palette;
    item->paletteSource = words.paletteSource;
    item->nearest = words.nearest;
    item->key = words.key;
    if (words.data) {
        item->asIs = true;
        item->type = static_cast<int32_t>(kTypeData);
    } else if (words.typeGiven) {
        item->asIs = true;
        item->type = static_cast<int32_t>(words.type);
    }
    platform::FileInfo info;
    if (const int err = env.PathInfo(item->File(), false, &info)) {
        if (err == ENOENT || err == ENOTDIR) {
            if (!item->source.empty()) refusal->name = item->source;
            return refuse(ItemWord::NoFile);
        }
        refusal->err = err;
        return refuse(ItemWord::Unreadable);
    }
    if (!item->asIs) item->type = DetectType(env, item->name, item->source.empty() ? nullptr : item->source.c_str());
    return ItemWord::Item;
}

ItemWord ReadItem(platform::Env& env, const std::vector<std::string>& words, size_t at, bool strict,
                  PendingItem* item, size_t* next, ItemRefusal* refusal) {
    ItemWords itemWords;
    const ItemWord read = ParseItemWords(words, at, strict, &itemWords, next, refusal);
    const std::string& word = words[at];
    if (IsItemWord(word) && word.size() - 1 > kMaxItemName) {
        refusal->why = ItemWord::NameTooLong;
        refusal->name = word.substr(1);
        return ItemWord::NameTooLong;
    }
    if (read != ItemWord::Item) return read;
    return MakeItem(env, word, itemWords, item, refusal);
}

}  // namespace tarvex
