// The entry function: command grammar, opening the default archive and the
// dispatch of the one command.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "archive/format.h"
#include "frontend/entry_types.h"
#include "frontend/messages.h"
#include "frontend/session.h"
#include "platform/file.h"

namespace tarvex {
namespace {

constexpr size_t kIoBufferSize = 131072;
constexpr const char* kDataOption = "-data";

struct Keyword {
    const char* word;
    Mode mode;
};

// Tried in this order; the first whole, case-insensitive match wins.
constexpr Keyword kKeywords[] = {
    {"rebuild", kModeRebuild}, {"list", kModeList},       {"pack", kModePack},
    {"recompress", kModeRecompress}, {"extract", kModeExtract}, {"delete", kModeDelete},
    {"verify", kModeVerify},
};

// Copies at most 12 characters, zero-filling the rest; byte 13 stays 0.
void SetCurrentName(Session& session, const char* source) {
    size_t i = 0;
    for (; i < 12 && source[i] != '\0'; ++i) session.currentName[i] = source[i];
    for (; i < 12; ++i) session.currentName[i] = '\0';
}

void ParseFirstArgument(Session& session, int argc, char** argv) {
    const char* first = argv[1];
    const char* second = argc > 2 ? argv[2] : nullptr;
    if (first[0] == '+' || first[0] == '@') {
        SetCurrentName(session, first + 1);
        if (!platform::PathExists(session.currentName)) return;
        session.mode = first[0] == '+' ? kModeInsert : kModeReplace;
        PendingItem item{};
        SetPendingName(item, session.currentName);
        // Any second word other than -data leaves the type to the name.
        item.type = (second != nullptr && NameCompare(second, kDataOption) == 0)
                        ? kTypeData
                        : DetectType(item.name);
        if (!session.pending.Push(item)) {
            std::fprintf(session.out, "There is not enough memory to store %s.\n\n", session.currentName);
            session.mode = kModeInvalid;
        }
        return;
    }
    if (first[0] != '-') return;
    for (const Keyword& keyword : kKeywords) {
        if (NameCompare(first + 1, keyword.word) != 0) continue;
        if (keyword.mode == kModeExtract || keyword.mode == kModeDelete) {
            if (second == nullptr) {
                std::fprintf(session.out, "Could not parse filename from command line!\n\n");
                return;
            }
            SetCurrentName(session, second);
        }
        session.mode = keyword.mode;
        return;
    }
}

bool MayOpenReadOnly(int err) { return err == EACCES || err == EROFS || err == EPERM; }

int Dispatch(Session& session) {
    ArchiveHandle& archive = session.archive;
    switch (session.mode) {
        case kModeInsert: {
            const int status = InsertItem(session, 2);
            if (status == 4) PrintAlreadyExists(session.out, session.currentName);
            return status;
        }
        case kModeReplace:
            return InsertItem(session, 0);
        case kModeRebuild:
            return Rebuild(session);
        case kModeList:
            return ListEntries(session);
        case kModePack: {
            std::vector<ArchiveStatus> leftOut;
            const ArchiveStatus status = archive.Pack(kPackedName, &leftOut);
            if (!status.ok()) {
                ReportArchiveFailure(session.out, status);
                return 1;
            }
            for (const ArchiveStatus& entry : leftOut) ReportLeftOut(session.out, entry, kPackedName);
            return leftOut.empty() ? 0 : -1;
        }
        case kModeExtract:
            if (!archive.Contains(session.currentName)) {
                std::fprintf(session.out, "File doesn't exist!\n\n");
                return 0;
            }
            return ExtractEntry(session, session.currentName);
        case kModeDelete:
            if (!archive.Contains(session.currentName)) {
                std::fprintf(session.out, "File doesn't exist!\n\n");
                return 0;
            }
            return DeleteEntry(session, session.currentName);
        case kModeRecompress:
            return RecompressAll(session);
        case kModeVerify:
            return Verify(session);
        default:
            return -1;
    }
}

}  // namespace

int OpenOrCreateDefault(Session& session) {
    ArchiveHandle& archive = session.archive;
    ArchiveStatus failure = archive.Open(kArchiveName, false);
    if (failure.ok()) return 1;
    // Without write permission the archive can still be listed and read.
    if (failure.error == ArchiveError::OpenFailed && MayOpenReadOnly(failure.err)) {
        failure = archive.Open(kArchiveName, true);
        if (failure.ok()) return 1;
    }
    // Only a name that holds nothing at all is created; an existing file is
    // never truncated, whatever is wrong with it.
    if (failure.error == ArchiveError::OpenFailed && failure.err == ENOENT) {
        std::fprintf(session.out, "\nCreating KEG file: %s\n\n", kArchiveName);
        failure = archive.Create(kArchiveName);
        if (!failure.ok()) {
            std::fprintf(session.out, "\nUnable to create KEG file %s\n\n", kArchiveName);
            ReportOpenFailure(session.out, failure);
            return 0;
        }
        failure = archive.Open(kArchiveName, false);
        if (failure.ok()) return 1;
    }
    std::fprintf(session.out, "\nUnable to open KEG file %s\n\n", kArchiveName);
    ReportOpenFailure(session.out, failure);
    return 0;
}

int RunTarvex(int argc, char** argv, std::FILE* out) {
    Session session(out);
    // Reserved for the run as the tool always has; a machine that cannot
    // spare it cannot run any command either.
    std::vector<uint8_t> ioBuffer;
    if (platform::ResizeBuffer(&ioBuffer, kIoBufferSize) != 0) {
        std::fprintf(out, "Unable to allocate %dk of RAM for io buffer.\n\n", 128);
        return -1;
    }
    if (argc < 2) {
        PrintUsage(out);
        return -1;
    }
    ParseFirstArgument(session, argc, argv);
    // Files that runs which died mid-way left beside their targets.
    platform::RemoveDeadTemporaries(".");
    // Checking an archive neither creates one nor rolls one back.
    if (session.mode != kModeVerify) OpenOrCreateDefault(session);
    const int status = Dispatch(session);
    std::fflush(out);
    return status;
}

}  // namespace tarvex
