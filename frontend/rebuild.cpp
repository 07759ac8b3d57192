// The rebuild command: store every item of the list file, in name order.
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
    bool imageRefused = false;
    std::vector<uint8_t> payload;
    while (session.pending.Size() > 0) {
        const PendingItem item = session.pending.Top();
        std::fprintf(session.out, "\nAdding %s...\n", item.name);
        switch (LoadPayload(session, item, &payload)) {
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
                return -1;
        }
        const int status = StoreItem(session, item, payload, 2);
        // A name already stored is skipped quietly; with no archive open the
        // run goes on storing nothing.
        if (status == -1 || (status == 1 && archive.IsOpen())) {
            ReportArchiveFailure(session.out, archive.LastFailure());
            return status;
        }
        session.pending.Pop();
    }
    if (!archive.IsOpen()) return 1;
    return imageRefused ? -1 : 0;
}

}  // namespace tarvex
