// Storing the pending items: the insert and replace commands, and the
// rebuild's items.
#include "frontend/batch.h"
#include "frontend/messages.h"
#include "frontend/session.h"

namespace tarvex {

namespace {

// The items of the list file all add ("Adding", a present name passed over
// in silence); those of the command line ("Inserting") follow their sign.
int StoreItems(Session& session, bool fromListFile) {
    ArchiveHandle& archive = session.archive;
    Batch batch(archive, session.out);
    bool failed = false;
    bool present = false;
    std::vector<uint8_t> payload;
    for (; session.pending.Size() > 0; session.pending.Pop()) {
        const PendingItem item = session.pending.Top();
        std::fprintf(batch.Out(), fromListFile ? "\nAdding %s...\n" : "\nInserting %s...\n", item.name);
        if (!LoadPayload(batch.Out(), item, &payload)) {
            failed = true;
            continue;
        }
        DirectorySlot slot;
        slot.SetName(item.name);
        slot.size = static_cast<uint32_t>(payload.size());
        slot.type = static_cast<uint32_t>(item.type);
        const bool failIfExists = fromListFile || !item.replace;
        ArchiveStatus status = archive.StoreEntry(slot, payload.data(), failIfExists);
        if (status.ok()) {
            batch.ClaimStored(item.name, slot.offset);
            status = batch.ItemDone();
        } else if (status.error == ArchiveError::NamePresent) {
            if (!fromListFile) PrintAlreadyExists(batch.Out(), item.name);
            present = true;
            continue;
        }
        if (!status.ok()) {
            const ArchiveStatus committed = batch.AfterFailure(status);
            const int code = ReportArchiveFailure(session.out, status);
            if (!committed.ok()) ReportArchiveFailure(session.out, committed);
            return code;
        }
    }
    if (ArchiveStatus status = batch.Finish(); !status.ok()) return ReportArchiveFailure(session.out, status);
    if (failed) return -1;
    return present && !fromListFile ? 4 : 0;
}

}  // namespace

int InsertItems(Session& session) { return StoreItems(session, false); }

int StoreListedItems(Session& session) { return StoreItems(session, true); }

}  // namespace tarvex
