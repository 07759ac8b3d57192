// The recompress command: every entry stored again, compressed. Workers
// read and compress the entries ahead; this thread stores them one after
// the other, by position, which a replacement never changes, so each is
// visited exactly once.
#include "frontend/batch.h"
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
    if (ArchiveStatus status = archive.CheckWritable(); !status.ok()) {
        return ReportArchiveFailure(session.out, status);
    }
    const EntrySnapshot snapshot(archive);
    const std::vector<DirectorySlot> slots = archive.Directory();
    Pipeline<PreparedEntry> pipeline(slots.size(), session.workers, [&](size_t i, PreparedEntry* entry) {
        if (slots[i].size > kLargestPreparedItem) {
            entry->streamed = true;
            return;
        }
        entry->read = snapshot.ReadPayload(static_cast<int32_t>(i), &entry->payload);
        if (!entry->read.ok()) return;
        if (PrepareStoredBytes(DeflateMode::Zlib, entry->payload.data(), slots[i].size, &entry->stored) != ArchiveError::None) {
            entry->read.error = ArchiveError::NoMemory;
            entry->read.entry = std::string(slots[i].Name());
            entry->read.file = session.path;
        }
    });

    Batch batch(archive, session.out);
    bool anyFailed = false;
    for (size_t i = 0; i < slots.size(); ++i) {
        const auto index = static_cast<int32_t>(i);
        const PreparedEntry& entry = pipeline.Take(i);
        uint32_t offset = 0;
        ArchiveStatus status = entry.read;
        if (status.ok()) {
            status = entry.streamed ? archive.RecompressEntryAt(index, &offset)
                                    : archive.ReplaceEntryAt(index, entry.stored, entry.payload.data(), &offset);
        }
        // A damaged entry is reported and left as it is; a read that fails
        // stops the run like a write that fails.
        if (Damaged(status) && !status.undone) {
            ReportArchiveFailure(batch.Out(), status);
            anyFailed = true;
            continue;
        }
        if (status.ok()) {
            batch.ClaimStored(Shown(slots[i].Name()).c_str(), offset);
            status = batch.ItemDone();
        } else if (!status.undone) {
            archive.Rollback();
            status.undone = true;
        }
        if (!status.ok()) {
            const ArchiveStatus committed = batch.AfterFailure(status);
            ReportArchiveFailure(session.out, status);
            if (!committed.ok()) ReportArchiveFailure(session.out, committed);
            return -1;
        }
    }
    if (ArchiveStatus status = batch.Finish(); !status.ok()) {
        ReportArchiveFailure(session.out, status);
        return -1;
    }
    return anyFailed ? -1 : 0;
}

}  // namespace tarvex
