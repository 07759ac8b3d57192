// The rollback journal's file format: how a journal is written and read
// back. What a journal is for, and when it is written, applied and removed,
// is the transaction's protocol (transaction.h).
//
// Layout, all numbers little-endian:
//   header (64 bytes):
//      0  "KEGJRNL2"
//      8  u32 nonce (random, per journal)
//     12  u32 number of records
//     16  u64 length of the archive before the change
//     24  u64 device, 32 u64 inode (volume serial and file index on Windows)
//         of the archive file the journal was written for
//     40  u32 fingerprint of the archive before the change (Fingerprint)
//     44  u32 0, 48 u64 0, 56 u32 0
//     60  u32 CRC-32 of the 60 bytes before it
//   the map, one entry a record (16 bytes each): u64 offset, u32 length,
//     u32 CRC-32 of the region's old bytes; then u32 CRC-32 of the map. It
//     is filled in last, when the journal is finished: a journal whose map
//     does not check out was never finished, so the archive was not touched.
//   records, in ascending order of their offsets, none overlapping, each:
//     u64 offset, u32 length, u32 CRC-32 of the nonce, these 12 bytes, the
//       after sums and the old bytes
//     u32 after sums: for each stretch of the region that lies within one
//       512-byte sector of the archive, the CRC-32 of what it holds once the
//       change is made
//     the old bytes: what the region holds before the change
//
// A header or map whose checksum fails is a journal that never reached the
// disk whole, so the archive was not touched yet. Records are read up to
// the first one whose checksum fails (or that is not the map's); the nonce
// keeps bytes of an older journal from passing for records of this one. The
// map tells where the records that did not pass belonged, and what was
// there before the change.
//
// Journals are written and read in pieces: a record of any length costs a
// buffer of a fixed size, never its length in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/file.h"

namespace tarvex {

constexpr const char* kJournalSuffix = "-journal";
constexpr size_t kJournalHeaderSize = 64;
constexpr size_t kJournalRecordHeadSize = 16;
constexpr size_t kJournalMapEntrySize = 16;
// The unit a disk writes whole: what a power cut may leave of a write is
// whole sectors of the old bytes and whole sectors of the new.
constexpr uint64_t kJournalSectorSize = 512;

// The journal of the archive file at path (its real path, links resolved).
std::string JournalPathFor(const std::string& archivePath);

// The fingerprint of an archive's state: the CRC-32 of its header, its
// used slots (as many as the header counts, at most 10000) and its length.
// directory holds the file's first bytes, at least the header and the
// slots it counts.
uint32_t Fingerprint(const uint8_t* directory, size_t available, uint64_t length);

// What a journal says of the change it belongs to.
struct JournalHead {
    uint64_t originalSize = 0;
    platform::FileId file;
    uint32_t fingerprint = 0;
    uint32_t records = 0;  // records written
};

// Where a region's bytes are: in memory, in a file at an offset, or given
// by read (n bytes from the region's byte done on, into into).
struct ByteSource {
    const uint8_t* memory = nullptr;
    const platform::File* file = nullptr;
    uint64_t at = 0;
    std::function<int(uint64_t done, uint8_t* into, size_t n)> read;
};

// Writes a journal piece by piece. Until Finish succeeds the file is not
// relied on, and dropping the writer removes it.
class JournalWriter {
public:
    JournalWriter() = default;
    ~JournalWriter();
    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;

    // Creates the journal at path, which must not exist, for head.records
    // records: readable and writable by its owner only, or also by the
    // archive's group where that group may write archive.
    int Begin(platform::Env& env, const std::string& path, const JournalHead& head, const platform::File& archive);
    // Adds a record of the n bytes at offset: their old contents read from
    // before, what they will hold from after. Records come in ascending
    // order of offset and never overlap.
    int Add(uint64_t offset, uint64_t n, const ByteSource& before, const ByteSource& after);
    // Writes the map and what is still buffered and makes the journal
    // durable: the file and its directory entry. Every record the head
    // announced must have been added.
    int Finish();
    // Removes the journal's name (finished or not): 0 or an errno. The file
    // stays open, so that a change that fails after this can still be put
    // back from it (Contents).
    int Remove();
    const std::string& Path() const { return path_; }
    const platform::File& Contents() const { return file_; }

private:
    int Flush();
    int Room(size_t n);
    int Put(const uint8_t* bytes, size_t n, uint32_t* crc);

    platform::File file_;
    std::string path_;
    bool finished_ = false;
    bool named_ = false;
    uint32_t nonce_ = 0;
    platform::ByteBuffer buffer_;
    platform::ByteBuffer piece_;
    std::vector<uint8_t> map_;
    uint32_t added_ = 0;
    size_t used_ = 0;
    uint64_t flushed_ = 0;  // journal offset of buffer_[0]
};

// A journal as read back: its head and its sound records.
struct JournalIndex {
    struct Record {
        uint64_t offset = 0;  // where the old bytes belong in the archive
        uint64_t length = 0;
        uint64_t sums = 0;    // where the after sums lie in the journal
        uint64_t at = 0;      // where the old bytes lie in the journal
    };
    // Where a record belongs, and the CRC-32 of its old bytes.
    struct Region {
        uint64_t offset = 0;
        uint64_t length = 0;
        uint32_t oldSum = 0;
    };
    bool headerSound = false;  // false: never complete, ignore it
    JournalHead head;
    std::vector<Region> map;      // every record's region
    std::vector<Record> records;  // up to the first unsound one
    // The first thing found that no journal of ours holds, when there is
    // one: a length or offset out of bounds, records out of order.
    std::string malformed;
};

// Reads the journal at path: 0 with *found false when there is none; 0
// with *found true and *index filled (*file open on it); or an errno
// (ENOENT for a name that is a link leading nowhere).
int ReadJournal(platform::Env& env, const std::string& path, bool* found, JournalIndex* index, platform::File* file);
// The same for a journal already open.
int ParseJournal(const platform::File& file, JournalIndex* index);
// Puts the old bytes of every record of index back into archive, cuts it
// to the old length and syncs it.
int ApplyJournal(const platform::File& journal, const JournalIndex& index, const platform::File& archive);

// Sector stretches of the region [offset, offset + length): how many (each
// has its after sum, 4 bytes, from record.sums on).
uint64_t SectorStretches(uint64_t offset, uint64_t length);
// The CRC-32 the journal's sums and checks use.
uint32_t JournalCrc(uint32_t crc, const uint8_t* bytes, size_t n);

}  // namespace tarvex
