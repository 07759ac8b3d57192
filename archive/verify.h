// The soundness check of an archive: reads everything, changes nothing.
// What it finds is returned as plain records; the front end words them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive/archive_status.h"
#include "platform/env.h"

namespace tarvex {

enum class ProblemKind {
    JournalLeft,     // a journal beside the archive: a change was cut short (entry: the journal)
    JournalRefused,  // a journal that does not fit the archive (entry: the journal, other: why)
    TooLong,         // the file is longer than 2^31 - 1 bytes (length)
    NoName,          // a used slot without a name (index in slot)
    OutOfOrder,      // entry sorts before other, the entry before it
    NameTwice,       // entry's name stands in the directory more than once
    OutsideData,     // entry's stored bytes lie outside the data area
    Overlap,         // entry's stored bytes overlap those of other
    Damaged,         // entry's zlib stream does not inflate to its size
    PayloadHead,     // entry's payload head disagrees with its size (see PayloadCheck)
};

struct Problem {
    ProblemKind kind;
    std::string entry;
    std::string other;
    uint32_t slot = 0;    // the slot's index in the directory
    uint64_t offset = 0;  // where the stored bytes lie
    uint64_t length = 0;  // stored length, or the payload size
};

struct VerifyReport {
    uint32_t entries = 0;        // used slots checked
    // Of those, the ones stored raw (a payload without a stream): the
    // format holds no checksum for them, so only where they lie (and a
    // payload's head) could be checked.
    uint32_t storedRaw = 0;
    // A change cut short is pending (a JournalLeft problem): the file was
    // checked as it stands, before the rollback, and its count is not the
    // archive's.
    bool pendingChange = false;
    std::vector<Problem> problems;
    uint64_t wastedBytes = 0;    // data-area bytes that no entry covers
};

// Whether an entry's payload of that type and size may start with head
// (the first bytes of the payload, up to kPayloadHeadBytes): the layouts of
// payload types are known above the archive layer.
constexpr size_t kPayloadHeadBytes = 12;
using PayloadCheck = std::function<bool(uint32_t type, const uint8_t* head, uint64_t size)>;

// Checks the archive at path: the header and count, the directory's order
// and names, where every entry lies and whether entries overlap, that every
// stream inflates to exactly its size, that payloads pass payloadSound, and
// whether a journal was left and whether it fits. Opens the file for
// reading only, waits for its lock and rolls nothing back. A file that cannot be opened or is no
// archive is reported through the status.
// The entries are read on workers threads (0: one a core), each with an
// inflater of its own; what is found is the same whatever their number.
ArchiveStatus VerifyArchive(platform::Env& env, const std::string& path, const PayloadCheck& payloadSound,
                            unsigned workers, VerifyReport* report);

}  // namespace tarvex
