// The extract command: entries' payloads back out to files.
#include "frontend/messages.h"
#include "frontend/session.h"
#include "platform/file.h"

namespace tarvex {
namespace {

// 1 written, 0 no such entry, -1 refused or failed (reported).
int ExtractEntry(Session& session, const char* name) {
    ArchiveHandle& archive = session.archive;
    const DirectorySlot* slot = archive.FindSlot(name);
    if (slot == nullptr) {
        std::fprintf(session.out, "File doesn't exist!\n\n");
        return 0;
    }
    // The payload is read and checked before the output is touched, so a
    // damaged entry never costs the user an existing file.
    if (ArchiveStatus status = archive.CheckReadable(*slot); !status.ok()) {
        return ReportArchiveFailure(session.out, status);
    }
    std::vector<uint8_t> payload;
    if (int err = platform::ResizeBuffer(&payload, slot->size)) {
        ReportSourceFailure(session.out, name, err);
        return -1;
    }
    archive.BeginRead(name);
    if (ArchiveStatus status = archive.ReadEntry(payload.data(), payload.size()); !status.ok()) {
        return ReportArchiveFailure(session.out, status);
    }
    if (archive.IsSameFileAs(name)) {
        ReportOutputIsArchive(session.out, name);
        return -1;
    }
    // Written aside and renamed over the name: an existing file is replaced
    // only by a complete one, and a link at the name is replaced, not followed.
    platform::NewFile output;
    int err = output.Begin(name);
    if (err == 0) err = output.Contents().WriteAt(0, payload.data(), payload.size());
    if (err == 0) err = output.Commit(true);
    if (err != 0) {
        ReportOutputFailure(session.out, name, err);
        return -1;
    }
    return 1;
}

}  // namespace

// One name gives its own status; of several, each must be written for 1.
int ExtractEntries(Session& session) {
    int status = 1;
    for (const std::string& name : session.names) {
        const int one = ExtractEntry(session, name.c_str());
        if (session.names.size() == 1) return one;
        if (one != 1) status = -1;
    }
    return status;
}

}  // namespace tarvex
