// Storing items: the one engine under the classic insert, replace and
// rebuild and the command words add, update and build. Workers load,
// convert and compress the items ahead; one thread stores them, in name
// order, as if it did all alone; changes are committed in batches (batch.h).
#pragma once

#include <cstddef>
#include <vector>

#include "frontend/pending_list.h"
#include "frontend/session.h"

namespace tarvex {

// What is done with an item whose name the archive holds already.
enum class StoreRule {
    ItemSign,         // the classic command line: "+" refuses it (said), "@" replaces it
    PassOver,         // the classic rebuild and build: passed over in silence
    Replace,          // add: replaced
    ReplaceChanged,   // update: replaced when its payload differs, else passed over unchanged
};

struct StoreTally {
    size_t items = 0;
    size_t added = 0;
    size_t replaced = 0;
    size_t unchanged = 0;  // update: the payload was the stored one
    size_t present = 0;    // refused or passed over: the name was there
    size_t failed = 0;     // not stored: the file, the conversion, the source
    // Stored with the payload their list lines record, but in other bytes
    // than the recorded stream: no deflate mode makes that stream.
    size_t otherBytes = 0;
    // A failure of the archive that ended the run (its changes since the
    // last commit undone), and the classic status it gives; ok when none.
    ArchiveStatus archiveFailure;
    int failureStatus = 0;
};

// Stores items by rule. The classic face prints what it always did
// ("Inserting", or "Adding" with listed, and the claims); the command words
// print a line per item with -v.
StoreTally StoreItems(Session& session, std::vector<PendingItem> items, StoreRule rule, bool listed);

// The items of the session's pending list, in name order.
std::vector<PendingItem> TakePending(Session& session);

// The summary line of the command words: "2,000 items: 1 replaced, 0 added,
// 1,999 unchanged" (and the items not stored, and those stored in other
// bytes than their list lines record, when there are any).
void PrintTally(Session& session, const StoreTally& tally);

// The status of a store run on the command words' face.
int WordsStatus(const StoreTally& tally);

// Whether the file at path holds exactly the payload of the entry at index,
// compared piece by piece: nothing of either's size is held in memory. A
// file or an entry that cannot be read is no match. Safe from several
// threads while the archive does not change.
bool FileHoldsPayload(platform::Env& env, const std::string& path, const ArchiveHandle& archive, int32_t index);

// Stores the file (one larger than a worker holds) as slot's entry,
// streamed from its start. A source that fails to read changes nothing
// (SourceFailed, err: why); it is the item's own failure.
ArchiveStatus StreamItem(platform::Env& env, ArchiveHandle& archive, DirectorySlot& slot, const char* file,
                         bool failIfExists);

// A number with thousands separated by commas.
std::string Grouped(size_t n);

}  // namespace tarvex
