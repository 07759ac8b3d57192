/*
 * Stores pending items in the archive in two stages. StoreItems sorts the items by name, then a
 * Pipeline prepares them on workers: it loads each file, applies the palette rule, checks under
 * update whether the payload matches the entry already there, and makes the stored bytes. This
 * thread then takes each prepared item in order and stores it through a Batch, counting the
 * outcome in a StoreTally. Workers read existing entries through an EntrySnapshot while this
 * thread replaces them. Files too large to prepare are streamed from disk by StreamItem, and
 * FileHoldsPayload compares such a file with its entry.
 */
#include "frontend/store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "frontend/batch.h"
#include "frontend/entry_types.h"
#include "frontend/messages.h"
#include "frontend/palette_rule.h"
#include "frontend/progress.h"
#include "platform/file.h"

namespace tarvex {
namespace {

// Whether the file of a streamed item holds exactly the entry's payload.
bool StreamedUnchanged(Session& session, const PendingItem& item) {
    // A missing entry, or one whose type differs from the item's type, counts as changed, and the
    // item is stored again.
    const DirectorySlot* slot = session.archive.FindSlot(item.Name());
    if (slot == nullptr || slot->type != static_cast<uint32_t>(item.type)) return false;
    // The index is the slot's distance from the directory's first slot.
    const int32_t index = static_cast<int32_t>(slot - session.archive.Directory().data());
    return FileHoldsPayload(session.env, item.File(), session.archive, index);
}

bool IsBitmap(uint32_t type) { return type == kTypeBitmap8 || type == kTypeBitmap24; }

}  // namespace

// The file is opened and measured before anything is stored. A failed open or size call, or a file
// over kMaxFileSize (given EFBIG), comes back as SourceFailed with the errno in err, so the caller
// can name the file. slot.size is set from the file before StoreEntryFromFile is called.
ArchiveStatus StreamItem(platform::Env& env, ArchiveHandle& archive, DirectorySlot& slot, const char* file,
                         bool failIfExists) {
    platform::File source;
    uint64_t size = 0;
    int err = source.Open(env, file, platform::File::Mode::Read);
    if (err == 0) err = source.Size(&size);
    if (err == 0 && size > kMaxFileSize) err = EFBIG;
    if (err != 0) {
        ArchiveStatus failure;
        failure.error = ArchiveError::SourceFailed;
        failure.err = err;
        return failure;
    }
    slot.size = static_cast<uint32_t>(size);
    return archive.StoreEntryFromFile(slot, source, failIfExists);
}

// A size mismatch answers false before any payload is read. Any open, read or allocation failure
// also answers false, which makes the caller treat the file as changed.
bool FileHoldsPayload(platform::Env& env, const std::string& path, const ArchiveHandle& archive, int32_t index) {
    const DirectorySlot& slot = archive.Directory()[static_cast<size_t>(index)];
    platform::File file;
    uint64_t size = 0;
    if (file.Open(env, path, platform::File::Mode::Read) != 0 || file.Size(&size) != 0 || size != slot.size) {
        return false;
    }
    EntryReader reader;
    if (!reader.Begin(archive, index).ok()) return false;
    // Both sides are compared in 262,144-byte pieces. For example, a 600,000-byte file is read as
    // 262,144 + 262,144 + 75,712.
    constexpr size_t kPiece = size_t{1} << 18;
    platform::ByteBuffer stored;
    platform::ByteBuffer read;
    if (platform::ResizeBuffer(&stored, kPiece) != 0 || platform::ResizeBuffer(&read, kPiece) != 0) return false;
    for (uint64_t done = 0; done < size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, kPiece));
        if (!reader.Read(stored.data(), n).ok() || file.ReadExactAt(done, read.data(), n) != 0) return false;
        if (std::memcmp(stored.data(), read.data(), n) != 0) return false;
        done += n;
    }
    return true;
}

std::string Grouped(size_t n) {
    std::string digits = std::to_string(n);
    // A comma is inserted every three digits, counted from the right. For example, 1234567 becomes
    // "1,234,567", while "123" stays as it is because the loop needs more than three digits.
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

std::vector<PendingItem> TakePending(Session& session) {
    std::vector<PendingItem> items;
    // Each Top is copied before it is popped, so the items keep the pending list's order and the
    // list is empty afterwards.
    for (; session.pending.Size() > 0; session.pending.Pop()) items.push_back(session.pending.Top());
    return items;
}

StoreTally StoreItems(Session& session, std::vector<PendingItem> items, StoreRule rule, bool listed) {
    ArchiveHandle& archive = session.archive;
    const bool classic = session.face == Face::Classic;
    // In name order, as the archive compares names (as the classic pending
    // list hands them out).
    std::stable_sort(items.begin(), items.end(),
                     [](const PendingItem& a, const PendingItem& b) { return NameCompare(a.Name(), b.Name()) < 0; });
    StoreTally tally;
    tally.items = items.size();
    // update compares each payload with the entry as it is now; workers read
    // the entries while this thread replaces others (EntrySnapshot).
    const EntrySnapshot snapshot(archive);
    const std::vector<DirectorySlot> slots = archive.Directory();
    // indexOf is filled only for update or when a palette rule reads entries. Otherwise the lookup
    // finds nothing.
    std::map<std::string, int32_t, NameOrder> indexOf;
    // A picture may take the palette of the entry it replaces or of another.
    const bool readsEntries = std::any_of(items.begin(), items.end(), [&](const PendingItem& item) {
        return PaletteRuleReadsEntries(item, classic);
    });
    // The lookup reads through the snapshot, so a palette taken from another entry is that entry
    // as it was before this run's stores.
    const EntryLookup lookup = [&](std::string_view name, uint32_t* type, platform::ByteBuffer* payload) {
        const auto found = indexOf.find(std::string(name));
        if (found == indexOf.end()) return false;
        *type = slots[static_cast<size_t>(found->second)].type;
        return snapshot.ReadPayload(found->second, payload).ok();
    };
    if (rule == StoreRule::ReplaceChanged || readsEntries) {
        // emplace keeps the first index if a name appears twice.
        for (size_t k = 0; k < slots.size(); ++k) indexOf.emplace(std::string(slots[k].Name()), static_cast<int32_t>(k));
    }
    // lastMatch starts at the session's mode and is shared by all workers, so a mode that matched
    // one recorded stream is tried first for the next.
    std::atomic<int> lastMatch{static_cast<int>(session.deflate)};
    Pipeline<PreparedItem> pipeline(items.size(), session.workers, [&](size_t i, PreparedItem* prepared) {
        const PendingItem& item = items[i];
        const DeflateMode mode = item.modeGiven ? item.mode : session.deflate;
        PrepareItem(session.env, item, mode, false, prepared);
        // A failed item goes no further on the worker, and so does a streamed one, because it is
        // stored from its file on this thread.
        if (!prepared->loaded || prepared->streamed) return;
        ApplyPaletteRule(session.env, item, classic, lookup, prepared);
        if (!prepared->loaded) return;
        if (rule == StoreRule::ReplaceChanged) {
            const auto found = indexOf.find(std::string(item.Name()));
            const int32_t index = found == indexOf.end() ? -1 : found->second;
            // The type compared is the converted type when the palette rule changed it.
            const uint32_t type = prepared->type != 0 ? prepared->type : static_cast<uint32_t>(item.type);
            // Size and type are compared first, so an existing payload is read only when it could
            // be equal.
            if (index >= 0 && slots[static_cast<size_t>(index)].size == prepared->payload.size() &&
                slots[static_cast<size_t>(index)].type == type) {
                platform::ByteBuffer stored;
                if (snapshot.ReadPayload(index, &stored).ok() && stored == prepared->payload) {
                    prepared->unchanged = true;
                    return;
                }
            }
        }
        PrepareStoredAsRecorded(session.deflate, item, &lastMatch, prepared);
    });

    Batch batch(archive, session.out, session.errors);
    Progress progress(session, items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const PendingItem& item = items[i];
        const std::string shown = Shown(item.Name());
        // The classic heading is printed before Take, so it appears even while this thread waits
        // for the item to be prepared.
        if (classic) batch.Out().Print(listed ? "\nAdding %s...\n" : "\nInserting %s...\n", item.name);
        const PreparedItem& prepared = pipeline.Take(i);
        progress.Step(prepared.payload.size());
        // The worker's messages are written here, on this thread, so they appear in item order.
        batch.Errors().Write(prepared.text);
        if (!prepared.loaded) {
            ++tally.failed;
            continue;
        }
        // The entry is looked up in the live archive rather than in the copied slots, so it
        // reflects items stored earlier in this run.
        const DirectorySlot* old = archive.FindSlot(item.Name());
        const uint32_t oldType = old != nullptr ? old->type : 0;
        // An unchanged item counts only when its entry still exists. A streamed file is compared
        // with its entry only at this point.
        if (rule == StoreRule::ReplaceChanged && old != nullptr &&
            (prepared.unchanged || (prepared.streamed && StreamedUnchanged(session, item)))) {
            ++tally.unchanged;
            if (session.Verbose()) batch.Out().Print("unchanged %s\n", shown.c_str());
            continue;
        }
        DirectorySlot slot;
        slot.SetName(item.name);
        slot.type = prepared.type != 0 ? prepared.type : static_cast<uint32_t>(item.type);
        // PassOver always refuses an existing name. ItemSign refuses it unless the item asks to
        // replace. ReplaceChanged never refuses.
        const bool failIfExists =
            rule == StoreRule::PassOver || (rule == StoreRule::ItemSign && !item.replace);
        // The archive's mode is set before each store because items can carry their own mode.
        archive.SetDeflateMode(item.modeGiven ? item.mode : session.deflate);
        ArchiveStatus status = prepared.streamed
                                   ? StreamItem(session.env, archive, slot, item.File(), failIfExists)
                                   : archive.StoreEntry(slot, prepared.stored, prepared.payload.data(), failIfExists);
        if (status.ok()) {
            if (classic) {
                batch.ClaimStored(shown.c_str(), slot.offset);
            } else if (session.Verbose()) {
                batch.Claim("%s %s\n", old != nullptr ? "replaced" : "added", shown.c_str());
            }
            // Exactly one of the replaced and added counters grows for each stored item.
            ++(old != nullptr ? tally.replaced : tally.added);
            if (prepared.otherBytes) ++tally.otherBytes;
            // A picture stored over one of the other depth: as asked, said.
            if (old != nullptr && IsBitmap(oldType) && IsBitmap(slot.type) && oldType != slot.type) {
                // The classic face reports the depth change on normal output, and the command
                // words report it with the failures.
                ReportDepthChange(classic ? batch.Out() : batch.Errors(), item.Name(), oldType, slot.type);
            }
            status = batch.ItemDone();
        } else if (status.error == ArchiveError::NamePresent) {
            if (rule == StoreRule::ItemSign) PrintAlreadyExists(batch.Errors(), item.name);
            ++tally.present;
            continue;
        } else if (status.error == ArchiveError::SourceFailed) {
            ReportSourceFailure(batch.Errors(), item.File(), status.err);
            ++tally.failed;
            continue;
        }
        // Any other failure, including one from ItemDone, ends the run. The batch settles its
        // earlier work, both statuses are reported, and the tally carries the failure back.
        if (!status.ok()) {
            const ArchiveStatus committed = batch.AfterFailure(status);
            tally.archiveFailure = status;
            tally.failureStatus = ReportArchiveFailure(session.errors, status);
            if (!committed.ok()) ReportArchiveFailure(session.errors, committed);
            return tally;
        }
    }
    // A failure while finishing is recorded in the tally the same way, but the tally is still
    // returned.
    if (ArchiveStatus status = batch.Finish(); !status.ok()) {
        tally.archiveFailure = status;
        tally.failureStatus = ReportArchiveFailure(session.errors, status);
    }
    return tally;
}

// Only the first three counts always appear. For example, 1 item stored over an entry prints "1
// item: 1 replaced, 0 added, 0 unchanged", and the present, not-stored and other-bytes counts are
// added only when nonzero.
void PrintTally(Session& session, const StoreTally& tally) {
    std::string line = Grouped(tally.items) + (tally.items == 1 ? " item: " : " items: ") + Grouped(tally.replaced) +
                       " replaced, " + Grouped(tally.added) + " added, " + Grouped(tally.unchanged) + " unchanged";
    if (tally.present > 0) line += ", " + Grouped(tally.present) + " present already";
    if (tally.failed > 0) line += ", " + Grouped(tally.failed) + " not stored";
    if (tally.otherBytes > 0) line += ", " + Grouped(tally.otherBytes) + " in other stored bytes";
    session.out.Print("%s\n", line.c_str());
}

int WordsStatus(const StoreTally& tally) {
    // An archive failure takes its command-words status from Describe. Otherwise any item that was
    // not stored gives kWordsNotDone.
    if (!tally.archiveFailure.ok()) return Describe(tally.archiveFailure).words;
    return tally.failed > 0 ? kWordsNotDone : kWordsDone;
}

// An archive failure's status comes first. Then -1 is returned if any item failed, 4 if none
// failed but some name was present, and 0 otherwise.
int InsertItems(Session& session) {
    const StoreTally tally = StoreItems(session, TakePending(session), StoreRule::ItemSign, false);
    if (!tally.archiveFailure.ok()) return tally.failureStatus;
    if (session.Verbose()) PrintTally(session, tally);
    if (tally.failed > 0) return -1;
    return tally.present > 0 ? 4 : 0;
}

}  // namespace tarvex
