#include "frontend/items.h"

#include <cerrno>
#include <cstring>

#include "archive/format.h"
#include "frontend/entry_types.h"
#include "platform/file.h"

namespace tarvex {
namespace {

constexpr const char* kDataOption = "-data";
constexpr const char* kTypePrefix = "-type:";
constexpr size_t kTypePrefixLength = 6;

}  // namespace

bool IsTypeWord(const char* word) {
    return word != nullptr && std::strlen(word) >= kTypePrefixLength &&
           NameCompare(std::string_view(word, kTypePrefixLength), kTypePrefix) == 0;
}

bool ParseTypeWord(const char* word, uint32_t* type) {
    if (!IsTypeWord(word)) return false;
    const char* digits = word + kTypePrefixLength;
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

ItemWord ParseItem(platform::Env& env, const char* word, const char* option, PendingItem* item, bool* takesOption,
                   int* statError) {
    int ignored = 0;
    if (statError == nullptr) statError = &ignored;
    *item = PendingItem{};
    *takesOption = option != nullptr && option[0] != '+' && option[0] != '@';
    if (word[0] != '+' && word[0] != '@') return ItemWord::NotAnItem;
    const char* name = word + 1;
    if (std::strlen(name) > kMaxItemName) return ItemWord::NameTooLong;
    SetPendingName(*item, name);
    item->replace = word[0] == '@';
    if (*takesOption && NameCompare(option, kDataOption) == 0) {
        item->asIs = true;
        item->type = static_cast<int32_t>(kTypeData);
    } else if (*takesOption && IsTypeWord(option)) {
        uint32_t type = 0;
        if (!ParseTypeWord(option, &type)) return ItemWord::BadTypeWord;
        item->asIs = true;
        item->type = static_cast<int32_t>(type);
    }
    platform::FileInfo info;
    if (const int err = env.PathInfo(item->name, false, &info)) {
        if (err == ENOENT || err == ENOTDIR) return ItemWord::NoFile;
        *statError = err;
        return ItemWord::Unreadable;
    }
    // Any other option leaves the type to the name.
    if (!item->asIs) item->type = DetectType(env, item->name);
    return ItemWord::Item;
}

ItemRefusal RefusalOf(ItemWord why, const char* word, const char* option, int err) {
    ItemRefusal refusal;
    refusal.why = why;
    refusal.err = err;
    refusal.name = word + 1;
    if (option != nullptr) refusal.option = option;
    return refusal;
}

}  // namespace tarvex
