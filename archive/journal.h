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
//
// Journals are written and read back in pieces: a record of any length
// costs a buffer of a fixed size, never its length in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"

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

// Where each record's old bytes lie in a journal file.
struct JournalIndex {
    struct Record {
        uint64_t offset = 0;  // where the old bytes belong in the archive
        uint64_t length = 0;
        uint64_t at = 0;      // where they lie in the journal
    };
    uint64_t originalSize = 0;
    std::vector<Record> records;
};

// Writes a journal piece by piece. Until Finish succeeds the file is not
// relied on, and dropping the writer removes it.
class JournalWriter {
public:
    JournalWriter() = default;
    ~JournalWriter();
    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;

    // Creates the journal at path, which must not exist.
    int Begin(platform::Env& env, const std::string& path, uint64_t originalSize);
    // Adds a record of the n bytes at offset of source, read in pieces.
    int AddFromFile(uint64_t offset, const platform::File& source, uint64_t n);
    // Adds a record of bytes held in memory.
    int Add(uint64_t offset, const uint8_t* old, size_t n);
    // Writes what is still buffered and makes the journal durable: the file
    // and its directory entry. A small journal goes out in one write.
    int Finish();
    // The finished journal, for putting its old bytes back.
    const platform::File& Contents() const { return file_; }
    const JournalIndex& Index() const { return index_; }

private:
    int Flush();
    int Room(size_t n);

    platform::File file_;
    std::string path_;
    bool finished_ = false;
    uint32_t nonce_ = 0;
    platform::ByteBuffer buffer_;
    size_t used_ = 0;
    uint64_t flushed_ = 0;  // journal offset of buffer_[0]
    JournalIndex index_;
};

// Writes the journal to path (which must not exist) and makes it durable:
// the file and the directory entry. 0 or an errno; on failure the file is
// removed again where that can be done.
int WriteJournal(platform::Env& env, const std::string& path, const Journal& journal);
// Opens the journal at path and finds its records, checking each one's old
// bytes in pieces. 0 with *found false when there is none; 0 with *found
// true and *usable telling whether it holds a sound header (then *file is
// open on it); or an errno when it cannot be read.
int ScanJournal(platform::Env& env, const std::string& path, bool* found, bool* usable, JournalIndex* index, platform::File* file);
// Writes the old bytes of every record in index back into target, latest
// first (where two records cover a byte, the earlier one holds what it was
// before the change), in pieces through buffer.
int RestoreFromJournal(const platform::File& journal, const JournalIndex& index, const platform::File& target,
                       platform::ByteBuffer* buffer);

}  // namespace tarvex
