// Storing the pending items: the insert and replace commands, and the
// rebuild's items. Workers load and compress the items ahead; this thread
// stores them one after the other, in name order, as if it did all alone.
#include "frontend/batch.h"
#include "frontend/messages.h"
#include "frontend/session.h"

namespace tarvex {
namespace {

// A file larger than a worker holds, streamed into the archive from its
// start. A source that fails to read changes nothing; it is reported as the
// item's own failure (file empty).
ArchiveStatus StreamItem(platform::Env& env, ArchiveHandle& archive, DirectorySlot& slot, const char* name,
                         bool failIfExists) {
    platform::File file;
    uint64_t size = 0;
    int err = file.Open(env, name, platform::File::Mode::Read);
    if (err == 0) err = file.Size(&size);
    if (err == 0 && size > kMaxFileSize) err = EFBIG;
    if (err != 0) {
        ArchiveStatus failure;
        failure.error = ArchiveError::SourceFailed;
        failure.err = err;
        return failure;
    }
    slot.size = static_cast<uint32_t>(size);
    return archive.StoreEntryFromFile(slot, file, failIfExists);
}

bool SourceFailed(const ArchiveStatus& status) { return status.error == ArchiveError::SourceFailed; }

// The items of the list file all add ("Adding", a present name passed over
// in silence); those of the command line ("Inserting") follow their sign.
int StoreItems(Session& session, bool fromListFile) {
    ArchiveHandle& archive = session.archive;
    std::vector<PendingItem> items;
    for (; session.pending.Size() > 0; session.pending.Pop()) items.push_back(session.pending.Top());
    Pipeline<PreparedItem> pipeline(items.size(), session.workers, [&](size_t i, PreparedItem* prepared) {
        PrepareItem(session.env, items[i], prepared);
    });

    Batch batch(archive, session.out);
    bool failed = false;
    bool present = false;
    for (size_t i = 0; i < items.size(); ++i) {
        const PendingItem& item = items[i];
        batch.Out().Print(fromListFile ? "\nAdding %s...\n" : "\nInserting %s...\n", item.name);
        const PreparedItem& prepared = pipeline.Take(i);
        batch.Out().Write(prepared.text);
        if (!prepared.loaded) {
            failed = true;
            continue;
        }
        DirectorySlot slot;
        slot.SetName(item.name);
        slot.type = static_cast<uint32_t>(item.type);
        const bool failIfExists = fromListFile || !item.replace;
        ArchiveStatus status = prepared.streamed
                                   ? StreamItem(session.env, archive, slot, item.name, failIfExists)
                                   : archive.StoreEntry(slot, prepared.stored, prepared.payload.data(), failIfExists);
        if (status.ok()) {
            batch.ClaimStored(item.name, slot.offset);
            status = batch.ItemDone();
        } else if (status.error == ArchiveError::NamePresent) {
            if (!fromListFile) PrintAlreadyExists(batch.Out(), item.name);
            present = true;
            continue;
        } else if (SourceFailed(status)) {
            ReportSourceFailure(batch.Out(), item.name, status.err);
            failed = true;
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
