// The recompress command: every entry stored again, compressed. Workers
// read and compress the entries ahead; this thread stores them one after
// the other, by position, which a replacement never changes, so each is
// visited exactly once.
#include "frontend/batch.h"
#include "frontend/commands.h"
#include "frontend/progress.h"
#include "frontend/store.h"
#include "frontend/messages.h"
#include "frontend/session.h"

namespace tarvex {
namespace {

// An entry read and compressed on a worker; a larger one than a worker
// holds is left to the storing thread, which streams it.
struct PreparedEntry {
    ArchiveStatus read;
    bool streamed = false;
    platform::ByteBuffer payload;
    StoredBytes stored;

    uint64_t HeldBytes() const { return payload.size() + stored.stream.size(); }
};

bool Damaged(const ArchiveStatus& status) {
    return status.error == ArchiveError::EntryDamaged || status.error == ArchiveError::EntryOutsideFile;
}

}  // namespace

int RecompressAll(Session& session) {
    ArchiveHandle& archive = session.archive;
    const bool words = session.face == Face::Words;
    const int failedStatus = words ? kWordsNotDone : -1;
    if (ArchiveStatus status = archive.CheckWritable(); !status.ok()) {
        const int code = ReportArchiveFailure(session.errors, status);
        return words ? kWordsNoArchive : code;
    }
    archive.SetDeflateMode(session.deflate);
    const EntrySnapshot snapshot(archive);
    const std::vector<DirectorySlot> slots = archive.Directory();
    Pipeline<PreparedEntry> pipeline(slots.size(), session.workers, [&](size_t i, PreparedEntry* entry) {
        if (slots[i].size > kLargestPreparedItem) {
            entry->streamed = true;
            return;
        }
        entry->read = snapshot.ReadPayload(static_cast<int32_t>(i), &entry->payload);
        if (!entry->read.ok()) return;
        if (PrepareStoredBytes(session.deflate, entry->payload.data(), slots[i].size, &entry->stored) != ArchiveError::None) {
            entry->read.error = ArchiveError::NoMemory;
            entry->read.entry = std::string(slots[i].Name());
            entry->read.file = session.path;
        }
    });

    Batch batch(archive, session.out, session.errors);
    bool anyFailed = false;
    size_t stored = 0;
    Progress progress(session, slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
        const auto index = static_cast<int32_t>(i);
        const PreparedEntry& entry = pipeline.Take(i);
        progress.Step(slots[i].size);
        uint32_t offset = 0;
        ArchiveStatus status = entry.read;
        if (status.ok()) {
            status = entry.streamed ? archive.RecompressEntryAt(index, &offset)
                                    : archive.ReplaceEntryAt(index, entry.stored, entry.payload.data(), &offset);
        }
        // A damaged entry is reported and left as it is; a read that fails
        // stops the run like a write that fails.
        if (Damaged(status) && !status.undone) {
            ReportArchiveFailure(batch.Errors(), status);
            anyFailed = true;
            continue;
        }
        if (status.ok()) {
            if (!words) {
                batch.ClaimStored(Shown(slots[i].Name()).c_str(), offset);
            } else if (session.Verbose()) {
                batch.Claim("stored %s\n", Shown(slots[i].Name()).c_str());
            }
            ++stored;
            status = batch.ItemDone();
        } else if (!status.undone) {
            archive.Rollback();
            status.undone = true;
        }
        if (!status.ok()) {
            const ArchiveStatus committed = batch.AfterFailure(status);
            ReportArchiveFailure(session.errors, status);
            if (!committed.ok()) ReportArchiveFailure(session.errors, committed);
            return failedStatus;
        }
    }
    if (ArchiveStatus status = batch.Finish(); !status.ok()) {
        ReportArchiveFailure(session.errors, status);
        return failedStatus;
    }
    if (words && !session.Quiet()) {
        session.out.Print("%s of %s %s stored again\n", Grouped(stored).c_str(), Grouped(slots.size()).c_str(),
                          slots.size() == 1 ? "entry" : "entries");
    }
    return anyFailed ? failedStatus : (words ? kWordsDone : 0);
}

}  // namespace tarvex
