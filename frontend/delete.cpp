// The delete command: one entry out of the directory.
#include "frontend/messages.h"
#include "frontend/session.h"

namespace tarvex {

int DeleteEntry(Session& session, const char* name) {
    ArchiveStatus status = session.archive.DeleteEntry(name);
    if (status.ok()) status = session.archive.Commit();
    if (!status.ok()) return ReportArchiveFailure(session.out, status);
    std::fprintf(session.out, "%s deleted\n", name);
    return 0;
}

}  // namespace tarvex
