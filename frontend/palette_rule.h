// The palette a picture takes when it is stored as an entry: the rule of
// its item (PaletteRule) applied to the payload it was loaded as.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "frontend/pending_list.h"
#include "frontend/session.h"
#include "platform/env.h"

namespace tarvex {

// Reads the payload of the archive's entry of a name as the store found it:
// true with its type and payload, false when there is none or it cannot be
// read.
using EntryLookup = std::function<bool(std::string_view name, uint32_t* type, platform::ByteBuffer* payload)>;

// Applies the item's palette rule to a loaded picture (prepared->payload of
// the item's type, Bitmap8 or Bitmap24). The default rule is the file's
// palette on the classic face; on the command words it is the entry's when
// the item replaces a Bitmap8 entry and every colour of the picture is in
// that entry's palette, else the file's with a notice naming how many
// colours were not. Entry, EntryNamed and Path refuse a picture with
// colours outside their palette unless the item says nearest. A mapped
// picture becomes a Bitmap8 payload with the target palette
// (prepared->type). Notices and refusals go to prepared->text; a refusal
// leaves the item not loaded.
void ApplyPaletteRule(platform::Env& env, const PendingItem& item, bool classic, const EntryLookup& lookup,
                      PreparedItem* prepared);

// Whether ApplyPaletteRule may read entries for the item.
bool PaletteRuleReadsEntries(const PendingItem& item, bool classic);

}  // namespace tarvex
