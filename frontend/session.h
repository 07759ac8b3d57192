// The state one run of the tool works with, and the commands it dispatches
// to. One Session lives for one command line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive_handle.h"
#include "frontend/output.h"
#include "frontend/pending_list.h"
#include "frontend/pipeline.h"

namespace tarvex {

enum Mode : int32_t {
    kModeInsert = 1,  // items given with + or @, each with its own sign's rule
    kModeRebuild = 3,
    kModeList = 4,
    kModePack = 5,
    kModeExtract = 6,
    kModeDelete = 7,
    kModeInvalid = 8,
    kModeRecompress = 9,
    kModeUnpack = 10,
    kModeVerify = 11,
};

struct Session {
    Session(Output& output, Output& errors, std::string archivePath, platform::Env& system)
        : out(output), err(errors), path(std::move(archivePath)), env(system), archive(system) {}

    Output& out;  // standard output
    Output& err;  // standard error
    std::string path;  // the archive
    platform::Env& env;  // every file of the run is reached through it
    ArchiveHandle archive;
    PendingList pending;
    int32_t mode = kModeInvalid;
    // Entry names (extract, delete), each cut to 12 characters; the folder
    // (unpack); the JSON listing.
    std::vector<std::string> names;
    std::string folder;
    bool json = false;
    // Words of the command line that were refused (and reported).
    bool refusedWords = false;
    // Workers a pipeline is asked for (0: one a core).
    unsigned workers = RequestedWorkers();
};

// The entry function: parses the command-line words (the program's name
// left out), opens or creates the archive (the default one in the current
// directory, or the one -f names), runs the one command and returns its
// status (the process exit status). Normal output goes to out, errors of
// the command words to err; the classic commands print everything to out.
int RunTarvex(const std::vector<std::string>& words, Output& out, Output& err, platform::Env& env);

// 1 when the session's archive is open afterwards, 0 otherwise.
int OpenOrCreateDefault(Session& session);

// An item made ready to store, on any thread: what loading it printed (the
// reason it cannot be stored), its payload (the file as it is, or a
// converted PCX picture) and the bytes the archive stores for it; or, for a
// file stored as it is that is larger than kLargestPreparedItem, only the
// fact that the storing thread must stream it from the file.
struct PreparedItem {
    std::string text;
    bool loaded = false;
    bool streamed = false;
    platform::ByteBuffer payload;
    StoredBytes stored;

    uint64_t HeldBytes() const { return payload.size() + stored.stream.size(); }
};
void PrepareItem(platform::Env& env, const PendingItem& item, PreparedItem* prepared);

// Stores the pending items in name order: "+" items are added (a present
// name is refused with a message, status 4), "@" items replace, and every
// item that cannot be stored is reported and passed over (status -1).
int InsertItems(Session& session);
// The same for the items of the list file: all add, a present name is
// passed over in silence.
int StoreListedItems(Session& session);
int ListEntries(Session& session);
int ExtractEntries(Session& session);
int DeleteEntries(Session& session);
int Rebuild(Session& session);
int RecompressAll(Session& session);
int Unpack(Session& session);
// Checks the archive without changing or creating it.
int Verify(Session& session);

}  // namespace tarvex
