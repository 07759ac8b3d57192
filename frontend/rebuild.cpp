// The rebuild command: store every item of the list file, in name order.
#include "frontend/batch.h"
#include "frontend/list_file.h"
#include "frontend/messages.h"
#include "frontend/session.h"

namespace tarvex {

int Rebuild(Session& session) {
    ArchiveHandle& archive = session.archive;
    // A list file that cannot be opened ends the run without a word; one
    // that opens but cannot be read whole is reported.
    int failure = 0;
    if (ReadListFile(kListFileName, session.pending, &failure) == -1) {
        if (failure != 0) ReportSourceFailure(session.out, kListFileName, failure);
        return -1;
    }
    std::fprintf(session.out, "\nRebuilding %lu items...\n",
                 static_cast<unsigned long>(session.pending.Size()));
    // The items' text goes through the batch, which prints it as the items
    // are committed.
    Batch batch(archive, session.out);
    bool imageRefused = false;
    std::vector<uint8_t> payload;
    int stop = 0;
    while (session.pending.Size() > 0 && stop == 0) {
        const PendingItem item = session.pending.Top();
        std::fprintf(batch.Out(), "\nAdding %s...\n", item.name);
        switch (LoadPayload(batch.Out(), item, &payload)) {
            case PayloadResult::Loaded:
                break;
            case PayloadResult::NotLoaded:
                // A type the rebuild does not store is passed over.
                session.pending.Pop();
                continue;
            case PayloadResult::Refused:
                imageRefused = true;
                session.pending.Pop();
                continue;
            case PayloadResult::Missing:
            case PayloadResult::Failed:
                stop = -1;
                continue;
        }
        uint32_t offset = 0;
        ArchiveStatus status = StoreItem(session, item, payload, true, &offset);
        if (status.ok()) {
            PrintStored(batch.Out(), item.name, offset);
            status = batch.ItemDone();
        }
        // A name already stored is skipped quietly; with no archive open the
        // run goes on storing nothing.
        if (!status.ok() && status.error != ArchiveError::NamePresent && status.error != ArchiveError::NotOpen) {
            const ArchiveStatus committed = batch.AfterFailure(status);
            const int code = ReportArchiveFailure(session.out, status);
            if (!committed.ok()) ReportArchiveFailure(session.out, committed);
            return code;
        }
        session.pending.Pop();
    }
    if (ArchiveStatus status = batch.Finish(); !status.ok()) return ReportArchiveFailure(session.out, status);
    if (stop != 0) return stop;
    if (!archive.IsOpen()) return 1;
    return imageRefused ? -1 : 0;
}

}  // namespace tarvex
