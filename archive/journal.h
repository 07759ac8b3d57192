// The rollback journal: while a change to an archive is being made, the file
// ARCHIVE-journal beside it holds the archive's length before the change and
// the old contents of every region the change overwrites. It is on disk
// before the first of those regions is touched and removed once the change
// is. A journal found when the archive is opened means a change was cut
// short: putting the old contents back and cutting the archive to its old
// length gives exactly the archive before that change.
//
// Layout, all numbers little-endian:
//   header (32 bytes): "KEGJRNL1", u32 nonce, u32 0, u64 length before the
//     change, u32 0, u32 CRC-32 of the 28 bytes before it
//   records, each: u64 offset, u32 length, u32 CRC-32 of the nonce, the 12
//     bytes before it and the old bytes; then the old bytes
// A header whose checksum fails is a journal that never reached the disk
// whole, so the archive was not touched yet: it is ignored. Records are read
// up to the first one whose checksum fails; the nonce keeps bytes of an
// older file from passing for records of this one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvex {

constexpr const char* kJournalSuffix = "-journal";

std::string JournalPathFor(const std::string& archivePath);

struct JournalRecord {
    uint64_t offset = 0;
    std::vector<uint8_t> old;
};

struct Journal {
    uint64_t originalSize = 0;
    std::vector<JournalRecord> records;
};

// The bytes of a journal file holding journal.
std::vector<uint8_t> EncodeJournal(const Journal& journal, uint32_t nonce);
// False when bytes hold no journal with a sound header; otherwise true with
// every record up to the first unsound one.
bool DecodeJournal(const std::vector<uint8_t>& bytes, Journal* journal);

// Writes the journal to path (which must not exist) and makes it durable:
// the file and the directory entry. 0 or an errno; on failure the file is
// removed again where that can be done.
int WriteJournal(const std::string& path, const Journal& journal);
// Reads the journal at path. 0 with *found false when there is none; 0 with
// *found true and *usable telling whether it holds a sound header; or an
// errno when it cannot be read.
int ReadJournal(const std::string& path, bool* found, bool* usable, Journal* journal);

}  // namespace tarvex
