// The state one run of the tool works with, and the commands it dispatches
// to. One Session lives for one command line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive_handle.h"
#include "frontend/pending_list.h"

namespace tarvex {

enum Mode : int32_t {
    kModeInsert = 1,
    kModeReplace = 2,
    kModeRebuild = 3,
    kModeList = 4,
    kModePack = 5,
    kModeExtract = 6,
    kModeDelete = 7,
    kModeInvalid = 8,
    kModeRecompress = 9,
    kModeVerify = 11,
};

struct Session {
    explicit Session(std::FILE* output) : out(output) {}

    std::FILE* out;
    ArchiveHandle archive;
    PendingList pending;
    int32_t mode = kModeInvalid;
    char currentName[13] = {};
};

// The entry function: parses the command line, opens or creates the
// default archive in the current directory, runs the one command and returns
// its status (the process exit status).
int RunTarvex(int argc, char** argv, std::FILE* out);

// 1 when the default archive is open afterwards, 0 otherwise.
int OpenOrCreateDefault(Session& session);

// How loading a pending item's payload ended.
enum class PayloadResult {
    Loaded,
    NotLoaded,  // a type the commands do not store: nothing to do
    Missing,    // the file cannot be opened or is empty (no message)
    Failed,     // the file cannot be read or converted (reported)
    Refused,    // an image the converter refuses (reported)
};

// Reports what goes wrong to out.
PayloadResult LoadPayload(std::FILE* out, const PendingItem& item, std::vector<uint8_t>* payload);
// Hands an item's payload to the archive, compressed, under the item's name
// and type; *offset tells where it went.
ArchiveStatus StoreItem(Session& session, const PendingItem& item, const std::vector<uint8_t>& payload,
                        bool failIfExists, uint32_t* offset);
// The progress line of a stored entry.
void PrintStored(std::FILE* out, const char* name, uint32_t offset);
// Stores the top pending item; failIfExists nonzero refuses a present name.
int InsertItem(Session& session, int failIfExists);
int ListEntries(Session& session);
int ExtractEntry(Session& session, const char* name);
int DeleteEntry(Session& session, const char* name);
int Rebuild(Session& session);
int RecompressAll(Session& session);
// Checks the archive without changing or creating it.
int Verify(Session& session);

}  // namespace tarvex
