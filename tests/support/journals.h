// Journals for tests, written by the tool's own journal writer: the one
// encoder, fed whatever a test needs, sound or forged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/journal.h"
#include "tests/support/harness.h"

namespace testing_support {

struct ForgedRecord {
    uint64_t offset = 0;
    Bytes old;  // what the region held before the change
    Bytes now;  // what it holds after (the after sums); same length as old
};

// A journal at path with head and records exactly as given (in that order,
// whatever their bounds), head.records included.
int WriteJournal(const std::string& path, const tarvex::JournalHead& head, const std::vector<ForgedRecord>& records);

// The journal a change of the archive at archivePath from before to after
// leaves while it is under way: a record for each stretch where the two
// differ within before's length (the directory's apart from the data's),
// head naming the file at archivePath, before's length and fingerprint.
int WriteJournalOfChange(const std::string& path, const std::string& archivePath, const Bytes& before,
                         const Bytes& after);

// The head of the journal at path, as written.
tarvex::JournalHead HeadOf(const std::string& path);

}  // namespace testing_support
