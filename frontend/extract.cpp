// The extract command: entries' payloads back out to files.
#include <algorithm>

#include "frontend/messages.h"
#include "frontend/session.h"
#include "platform/file.h"

namespace tarvex {
namespace {

// What one read of an extract takes at most: memory stays the same
// whatever the entry's size.
constexpr size_t kExtractPiece = size_t{1} << 18;

// 1 written, 0 no such entry, -1 refused or failed (reported).
int ExtractEntry(Session& session, const char* name) {
    ArchiveHandle& archive = session.archive;
    const DirectorySlot* slot = archive.FindSlot(name);
    if (slot == nullptr) {
        session.out.Print("File doesn't exist!\n\n");
        return 0;
    }
    if (ArchiveStatus status = archive.CheckReadable(*slot); !status.ok()) {
        return ReportArchiveFailure(session.out, status);
    }
    if (archive.IsSameFileAs(name)) {
        ReportOutputIsArchive(session.out, name);
        return -1;
    }
    // The payload goes piece by piece into a file without a name, which
    // takes the name only once the whole entry read soundly: a damaged
    // entry never costs the user an existing file, and a link at the name
    // is replaced, not followed.
    platform::NewFile output;
    if (int err = output.Begin(session.env, name)) {
        ReportOutputFailure(session.out, name, err);
        return -1;
    }
    platform::ByteBuffer piece;
    if (int err = platform::ResizeBuffer(&piece, std::min<size_t>(slot->size, kExtractPiece))) {
        ReportSourceFailure(session.out, name, err);
        return -1;
    }
    archive.BeginRead(name);
    const uint32_t size = slot->size;
    uint32_t done = 0;
    do {
        const size_t n = std::min<size_t>(size - done, piece.size());
        if (ArchiveStatus status = archive.ReadEntry(piece.data(), n); !status.ok()) {
            return ReportArchiveFailure(session.out, status);
        }
        if (int err = output.Contents().WriteAt(done, piece.data(), n)) {
            ReportOutputFailure(session.out, name, err);
            return -1;
        }
        done += static_cast<uint32_t>(n);
    } while (done < size);
    if (int err = output.Commit(true)) {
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
