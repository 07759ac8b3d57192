// -delete and delete: entries out of the directory, in one change; delete
// then compacts the archive in place.
#include <set>

#include "archive/format.h"

#include "frontend/batch.h"
#include "frontend/commands.h"
#include "frontend/failures.h"
#include "frontend/messages.h"
#include "frontend/patterns.h"
#include "frontend/session.h"
#include "frontend/store.h"

namespace tarvex {
namespace {

// The bytes after the directory.
uint64_t DataAreaOf(const ArchiveHandle& archive) {
    const uint64_t size = archive.FileSize();
    return size > kDataStart ? size - kDataStart : 0;
}

// The bytes of the data area no entry holds (entries never overlap in an
// archive the tool accepts for a change).
uint64_t WasteOf(const ArchiveHandle& archive) {
    uint64_t used = 0;
    for (const DirectorySlot& slot : archive.Directory()) used += slot.csize > 0 ? slot.csize : slot.size;
    const uint64_t area = DataAreaOf(archive);
    return area > used ? area - used : 0;
}

}  // namespace

// One name gives its own status (0 also when it is absent); of several,
// each must be there for 0.
int DeleteEntries(Session& session) {
    ArchiveHandle& archive = session.archive;
    Batch batch(archive, session.out, session.errors);
    bool absent = false;
    for (const std::string& name : session.names) {
        ArchiveStatus status = archive.DeleteEntry(name);
        if (status.error == ArchiveError::NameAbsent) {
            batch.Errors().Print("File doesn't exist!\n\n");
            absent = true;
            continue;
        }
        if (!status.ok()) {
            batch.AfterFailure(status);
            return ReportArchiveFailure(session.errors, status);
        }
        batch.Claim("%s deleted\n", Shown(name).c_str());
    }
    if (ArchiveStatus status = batch.Finish(); !status.ok()) return ReportArchiveFailure(session.errors, status);
    return absent && session.names.size() > 1 ? -1 : 0;
}

int DeleteWords(Session& session) {
    ArchiveHandle& archive = session.archive;
    // The names each pattern matches, as the directory is now.
    std::set<std::string, NameOrder> doomed;
    bool unmatched = false;
    for (const std::string& pattern : session.operands) {
        bool matched = false;
        for (const DirectorySlot& slot : archive.Directory()) {
            if (MatchesPattern(pattern, slot.Name())) {
                doomed.insert(std::string(slot.Name()));
                matched = true;
            }
        }
        if (!matched) {
            session.errors.Print("No entry of KEG file %s matches %s.\n\n", session.path.c_str(), Shown(pattern).c_str());
            unmatched = true;
        }
    }
    Batch batch(archive, session.out, session.errors);
    for (const std::string& name : doomed) {
        if (ArchiveStatus status = archive.DeleteEntry(name); !status.ok()) {
            batch.AfterFailure(status);
            ReportArchiveFailure(session.errors, status);
            return Describe(status).words;
        }
        if (session.Verbose()) batch.Claim("deleted %s\n", Shown(name).c_str());
    }
    // Compacting rewrites the whole archive: worth it only once the waste
    // passes a quarter of the data area (or when asked).
    const uint64_t waste = WasteOf(archive);
    const bool compact = !doomed.empty() && !session.Has("--keep-space") &&
                         (session.Has("--compact") || waste * 4 > DataAreaOf(archive));
    if (!doomed.empty() && !compact && !session.Has("--keep-space") && !session.Quiet() && waste > 0) {
        batch.Claim("%s bytes left as waste (compact to reclaim)\n", Grouped(waste).c_str());
    }
    if (compact) {
        // The deletions and the compaction are one change: the compacted
        // copy is written from the directory without the entries, and
        // nothing is committed before it takes the archive's place.
        std::vector<ArchiveStatus> leftOut;
        const ArchiveStatus status = archive.Compact(&leftOut);
        if (!status.ok()) {
            archive.Rollback();
            ArchiveStatus undone = status;
            undone.undone = true;
            batch.AfterFailure(undone);
            ReportArchiveFailure(session.errors, status);
            return Describe(status).words;
        }
        batch.Made();
        ReportNotOnDisk(session.stdErr, archive.NotOnDisk());
        return unmatched ? kWordsNotDone : kWordsDone;
    }
    if (ArchiveStatus status = batch.Finish(); !status.ok()) {
        ReportArchiveFailure(session.errors, status);
        return Describe(status).words;
    }
    return unmatched ? kWordsNotDone : kWordsDone;
}

int CompactArchive(Session& session) {
    const uint64_t before = session.archive.FileSize();
    std::vector<ArchiveStatus> leftOut;
    const ArchiveStatus status = session.archive.Compact(&leftOut);
    if (!status.ok()) {
        ReportArchiveFailure(session.errors, status);
        return Describe(status).words;
    }
    ReportNotOnDisk(session.stdErr, session.archive.NotOnDisk());
    if (session.Verbose()) {
        platform::FileInfo info;
        const uint64_t after = session.env.PathInfo(session.path, true, &info) == 0 ? info.size : before;
        session.out.Print("compacted %s: %llu bytes freed\n", session.path.c_str(),
                          static_cast<unsigned long long>(before > after ? before - after : 0));
    }
    return kWordsDone;
}

}  // namespace tarvex
