// -pack and pack: a compacted copy of the archive (packed.keg, or the file
// pack is given); the archive is not changed.
#include "frontend/commands.h"
#include "frontend/failures.h"
#include "frontend/messages.h"
#include "frontend/mods.h"
#include "frontend/session.h"

namespace tarvex {

int PackArchive(Session& session) {
    const bool words = session.face == Face::Words;
    const std::string target = words && !session.operands.empty() ? session.operands[0] : kPackedName;
    // The copy carries whatever the archive holds: one with other names may
    // hold a change cut short under one of them. (Packed into itself, it is
    // changed, which such an archive refuses anyway.)
    if (int refused = session.archive.IsSameFileAs(target) ? 0 : CheckLinkedSource(session, session.archive, session.path, words && session.Has("--force"),
                                        words ? kWordsNoArchive : 1)) {
        return refused;
    }
    std::vector<ArchiveStatus> leftOut;
    const ArchiveStatus status = session.archive.Pack(target, &leftOut);
    if (!status.ok()) {
        ReportArchiveFailure(session.errors, status);
        return words ? Describe(status).words : 1;
    }
    ReportNotOnDisk(session.stdErr, session.archive.NotOnDisk());
    for (const ArchiveStatus& entry : leftOut) ReportLeftOut(session.errors, entry, target.c_str());
    if (words) {
        if (session.Verbose()) session.out.Print("packed %s into %s\n", session.path.c_str(), target.c_str());
        return leftOut.empty() ? kWordsDone : kWordsNotDone;
    }
    return leftOut.empty() ? 0 : -1;
}

}  // namespace tarvex
