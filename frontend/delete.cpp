// The delete command: entries out of the directory, in one change.
#include "frontend/batch.h"
#include "frontend/messages.h"
#include "frontend/session.h"

namespace tarvex {

// One name gives its own status (0 also when it is absent); of several,
// each must be there for 0.
int DeleteEntries(Session& session) {
    ArchiveHandle& archive = session.archive;
    Batch batch(archive, session.out);
    bool absent = false;
    for (const std::string& name : session.names) {
        ArchiveStatus status = archive.DeleteEntry(name);
        if (status.error == ArchiveError::NameAbsent) {
            batch.Out().Print("File doesn't exist!\n\n");
            absent = true;
            continue;
        }
        if (!status.ok()) {
            batch.AfterFailure(status);
            return ReportArchiveFailure(session.out, status);
        }
        batch.Claim("%s deleted\n", name.c_str());
    }
    if (ArchiveStatus status = batch.Finish(); !status.ok()) return ReportArchiveFailure(session.out, status);
    return absent && session.names.size() > 1 ? -1 : 0;
}

}  // namespace tarvex
