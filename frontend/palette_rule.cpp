/*
 * Decides how a bitmap being added gets its palette, and carries that out. PaletteRuleReadsEntries
 * tells whether the item's rule needs existing entries looked up. ApplyPaletteRule either keeps
 * the loaded picture or maps it onto a target palette taken from the entry being replaced, from a
 * named palette entry, or from a file. Messages gather in a local TextOutput and reach
 * prepared->text on every path. A refusal also clears loaded and frees the payload.
 */
#include "frontend/palette_rule.h"

#include <cerrno>

#include "archive/format.h"
#include "frontend/entry_types.h"
#include "frontend/messages.h"
#include "image/bitmap_payload.h"
#include "image/palette_map.h"
#include "platform/file.h"

namespace tarvex {
namespace {

bool IsBitmap(int32_t type) {
    return type == static_cast<int32_t>(kTypeBitmap8) || type == static_cast<int32_t>(kTypeBitmap24);
}

}  // namespace

bool PaletteRuleReadsEntries(const PendingItem& item, bool classic) {
    // As-is items, non-bitmaps and the File rule never look entries up. In classic mode Default
    // acts as File, so it reads none either.
    if (item.asIs || !IsBitmap(item.type) || item.palette == PaletteRule::File) return false;
    return !(classic && item.palette == PaletteRule::Default);
}

void ApplyPaletteRule(platform::Env& env, const PendingItem& item, bool classic, const EntryLookup& lookup,
                      PreparedItem* prepared) {
    // Nothing to do for items that did not load, streamed payloads, as-is items or non-bitmaps.
    if (!prepared->loaded || prepared->streamed || item.asIs || !IsBitmap(item.type)) return;
    PaletteRule rule = item.palette;
    if (rule == PaletteRule::Default && classic) rule = PaletteRule::File;
    TextOutput out;
    auto refuse = [&] {
        prepared->loaded = false;
        platform::ByteBuffer().swap(prepared->payload);
        prepared->text += out.Take();
    };
    // Stored as loaded: an RGB picture's transparent pixels have no index to
    // take.
    auto asLoaded = [&] {
        bool transparent = false;
        for (const uint8_t m : prepared->mask) transparent = transparent || m != 0;
        if (transparent && item.type == static_cast<int32_t>(kTypeBitmap24)) {
            ReportKeyNeedsPalette(out, item);
            return refuse();
        }
        prepared->text += out.Take();
    };
    if (rule == PaletteRule::File) return asLoaded();

    // The entry replaced: its palette for the entry rules, its indices kept
    // where the palette repeats a colour.
    uint32_t oldType = 0;
    platform::ByteBuffer old;
    // Only an 8-bit bitmap counts as the old entry; otherwise old is emptied, so the mapping has
    // no indices to keep.
    const bool hasOld = lookup(item.Name(), &oldType, &old) && oldType == kTypeBitmap8;
    if (!hasOld) platform::ByteBuffer().swap(old);

    platform::ByteBuffer target;
    std::string paletteName;
    // Default and Entry both take the replaced entry's palette; only Entry refuses when there is
    // none.
    if (rule == PaletteRule::Default || rule == PaletteRule::Entry) {
        image::BitmapHead head;
        if (!hasOld || image::readBitmapHead(old.data(), old.size(), kTypeBitmap8, &head) != image::ImageError::None) {
            if (rule == PaletteRule::Default) return asLoaded();  // nothing to keep: the file's palette, as for a new entry
            ReportNoPaletteEntry(out, item);
            return refuse();
        }
        target.assign(head.palette, head.palette + image::kPaletteBytes);
        paletteName = "entry " + Shown(item.Name());
    } else if (rule == PaletteRule::EntryNamed) {
        uint32_t type = 0;
        // A named source must exist, be a palette entry, and hold exactly kPaletteBytes.
        if (!lookup(item.paletteSource, &type, &target) || type != kTypePalette ||
            target.size() != image::kPaletteBytes) {
            ReportPaletteSourceUnfit(out, item, true, 0);
            return refuse();
        }
        paletteName = "entry " + Shown(item.paletteSource);
    } else {
        // The limit is one byte over a palette, so the size test can tell an exact palette from a
        // longer file.
        const int err = platform::ReadWholeFile(env, item.paletteSource, image::kPaletteBytes + 1, &target);
        if (err != 0 || target.size() != image::kPaletteBytes) {
            ReportPaletteSourceUnfit(out, item, false, err);
            return refuse();
        }
        paletteName = item.paletteSource;
    }

    platform::ByteBuffer mapped;
    image::PaletteMapReport report;
    // Default never moves colours to the nearest palette colour; colours outside the palette send
    // it back to the loaded picture instead.
    const bool nearest = item.nearest && rule != PaletteRule::Default;
    const uint8_t* mask = prepared->mask.empty() ? nullptr : prepared->mask.data();
    const image::ImageError error = image::mapOntoPalette(
        prepared->payload.data(), prepared->payload.size(), static_cast<uint32_t>(item.type), target.data(),
        old.data(), old.size(), nearest, mask, static_cast<uint8_t>(item.key < 0 ? 0 : item.key), &mapped, &report);
    // Under Default, colours outside the palette only warn and keep the loaded picture; under
    // every other rule they refuse.
    if (error == image::ImageError::OutsidePalette && rule == PaletteRule::Default) {
        ReportColoursNotInPalette(out, item, report);
        return asLoaded();
    }
    if (error == image::ImageError::OutsidePalette) {
        ReportOutsidePalette(out, item, paletteName, report);
        return refuse();
    }
    if (error != image::ImageError::None) {
        ReportPaletteMapFailure(out, item);
        return refuse();
    }
    if (report.outsidePixels > 0) ReportMovedToNearest(out, item, paletteName, report);
    prepared->text += out.Take();
    // The mapped payload replaces the loaded one, the type becomes 8-bit, and the mask is
    // released.
    prepared->payload.swap(mapped);
    prepared->type = kTypeBitmap8;
    platform::ByteBuffer().swap(prepared->mask);
}

}  // namespace tarvex
