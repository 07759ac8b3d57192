// The recompress command: every entry stored again, compressed.
#include "frontend/batch.h"
#include "frontend/messages.h"
#include "frontend/session.h"

namespace tarvex {

int RecompressAll(Session& session) {
    ArchiveHandle& archive = session.archive;
    if (ArchiveStatus status = archive.CheckWritable(); !status.ok()) {
        return ReportArchiveFailure(session.out, status);
    }
    Batch batch(archive, session.out);
    bool anyFailed = false;
    std::vector<uint8_t> payload;
    // Entries are replaced by position, which a replacement never changes,
    // so each is visited exactly once.
    for (int32_t i = 0; i < archive.Count(); ++i) {
        ArchiveStatus status = archive.ReadPayloadAt(i, &payload);
        // A damaged entry is reported and left as it is; a read that fails
        // stops the run like a write that fails.
        if (status.error == ArchiveError::EntryDamaged || status.error == ArchiveError::EntryOutsideFile) {
            ReportArchiveFailure(batch.Out(), status);
            anyFailed = true;
            continue;
        }
        if (!status.ok()) {
            archive.Rollback();
            status.undone = true;
        }
        const std::string name(archive.Directory()[static_cast<size_t>(i)].Name());
        uint32_t offset = 0;
        if (status.ok()) status = archive.ReplaceEntryAt(i, payload.data(), &offset);
        if (status.ok()) {
            batch.ClaimStored(name.c_str(), offset);
            status = batch.ItemDone();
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
