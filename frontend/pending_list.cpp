#include "frontend/pending_list.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "archive/format.h"
#include "archive/manifest.h"

namespace tarvex {

bool ItemNameFits(std::string_view name) {
    return name.size() <= kMaxItemName || IsManifestName(std::string(name));
}

void SetPendingName(PendingItem& item, std::string_view name) {
    const size_t longest = IsManifestName(std::string(name)) ? sizeof item.name - 1 : kMaxItemName;
    const size_t n = std::min({name.find('\0'), name.size(), longest});
    std::memset(item.name, 0, sizeof item.name);
    std::memcpy(item.name, name.data(), n);
}

std::string_view PendingItem::Name() const {
    return std::string_view(name, ::strnlen(name, sizeof name - 1));
}

PendingItem PendingItem::Make(std::string_view name, int32_t type) {
    PendingItem item;
    SetPendingName(item, name);
    item.type = type;
    return item;
}

namespace {

bool ComesAfter(const PendingItem& a, const PendingItem& b) {
    return NameCompare(a.Name(), b.Name()) > 0;
}

}  // namespace

bool PendingList::Push(const PendingItem& item) {
    // The item may live in this list (Push(Top())): copy it before growing.
    const PendingItem pushed = item;
    if (items_.size() == items_.capacity()) {
        // Capacities run 1, 2, 4, 8, ...
        const size_t grown = items_.size() + std::max<size_t>(items_.size(), 1);
        try {
            items_.reserve(grown);
        } catch (const std::bad_alloc&) {
            return false;
        } catch (const std::length_error&) {
            return false;
        }
    }
    items_.push_back(pushed);
    SiftUp(items_.size() - 1, pushed);
    return true;
}

// Strict test: an item never rises above one whose name compares equal.
void PendingList::SiftUp(size_t hole, const PendingItem& item) {
    while (hole > 0) {
        const size_t parent = (hole - 1) / 2;
        if (!ComesAfter(items_[parent], item)) break;
        items_[hole] = items_[parent];
        hole = parent;
    }
    items_[hole] = item;
}

const PendingItem& PendingList::Top() const {
    static const PendingItem kEmpty{};
    return items_.empty() ? kEmpty : items_.front();
}

void PendingList::Pop() {
    if (items_.empty()) return;
    const size_t len = items_.size() - 1;
    const PendingItem last = items_[len];
    // Walk the hole left by the top down to a leaf, always taking the smaller
    // child; on a tie the right child moves up.
    size_t hole = 0;
    size_t child = 2;
    while (child < len) {
        if (ComesAfter(items_[child], items_[child - 1])) --child;
        items_[hole] = items_[child];
        hole = child;
        child = 2 * hole + 2;
    }
    if (child == len) {
        items_[hole] = items_[child - 1];
        hole = child - 1;
    }
    SiftUp(hole, last);
    items_.pop_back();
}

}  // namespace tarvex
