#include "archive/journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "archive/codec.h"
#include "archive/format.h"

namespace tarvex {
namespace {

constexpr char kMagic[8] = {'K', 'E', 'G', 'J', 'R', 'N', 'L', '2'};
// Pieces in which bytes are read, checked and buffered.
constexpr size_t kPieceSize = 65536;
constexpr size_t kWriteBufferSize = size_t{1} << 20;
// The most records a journal of this tool holds: a stretch of the
// directory for each of its bytes at most, and a region in the place of
// each entry. A header that claims more is not one of its journals.
constexpr uint64_t kJournalMostRecords = uint64_t{kDataStart} + kSlotCount;

uint32_t Crc(uint32_t crc, const uint8_t* bytes, size_t n) { return Crc32(crc, bytes, n); }

// A record's checksum covers the journal's nonce, its head's first 12 bytes,
// its after sums and its old bytes: this is its start, for the writer and
// the reader alike.
uint32_t RecordChecksumStart(uint32_t nonce, const uint8_t* head) {
    uint8_t nonceBytes[4];
    PutU32(nonceBytes, nonce);
    return Crc(Crc(0, nonceBytes, 4), head, 12);
}

void EncodeHead(const JournalHead& head, uint32_t nonce, uint8_t out[kJournalHeaderSize]) {
    std::memset(out, 0, kJournalHeaderSize);
    std::memcpy(out, kMagic, sizeof kMagic);
    PutU32(out + 8, nonce);
    PutU32(out + 12, head.records);
    platform::PutU64(out + 16, head.originalSize);
    platform::PutU64(out + 24, head.file.device);
    platform::PutU64(out + 32, head.file.inode);
    PutU32(out + 40, head.fingerprint);
    PutU32(out + 60, Crc(0, out, 60));
}

// Reads n bytes of source at offset done (pieces of at most kPieceSize).
int ReadSource(const ByteSource& source, uint64_t done, uint8_t* into, size_t n, const uint8_t** bytes) {
    if (source.memory != nullptr) {
        *bytes = source.memory + done;
        return 0;
    }
    *bytes = into;
    if (source.read) return source.read(done, into, n);
    return source.file->ReadExactAt(source.at + done, into, n);
}

}  // namespace

std::string JournalPathFor(const std::string& archivePath) { return archivePath + kJournalSuffix; }

uint32_t Fingerprint(const uint8_t* directory, size_t available, uint64_t length) {
    uint32_t crc = 0;
    if (available >= kHeaderSize) {
        const uint32_t count = std::min(GetU32(directory + 8), kSlotCount);
        const size_t used = std::min<size_t>(available, kHeaderSize + size_t{count} * kSlotSize);
        crc = Crc(crc, directory, used);
    }
    uint8_t size[8];
    platform::PutU64(size, length);
    return Crc(crc, size, sizeof size);
}

uint64_t SectorStretches(uint64_t offset, uint64_t length) {
    if (length == 0) return 0;
    return (offset + length - 1) / kJournalSectorSize - offset / kJournalSectorSize + 1;
}

JournalWriter::~JournalWriter() {
    // Not on disk whole: nothing relies on it yet.
    if (file_.IsOpen() && !finished_) Remove();
}

int JournalWriter::Remove() {
    if (!named_) return 0;
    if (int err = file_.env().Remove(path_)) return err;
    named_ = false;
    finished_ = false;
    return 0;
}

int JournalWriter::Begin(platform::Env& env, const std::string& path, const JournalHead& head,
                         const platform::File& archive) {
    path_ = path;
    finished_ = false;
    used_ = 0;
    flushed_ = 0;
    std::random_device random;
    nonce_ = static_cast<uint32_t>(random());
    if (int err = platform::ResizeBuffer(&buffer_, kWriteBufferSize)) return err;
    if (int err = platform::ResizeBuffer(&piece_, kPieceSize)) return err;
    const uint64_t mapBytes = uint64_t{head.records} * kJournalMapEntrySize + 4;
    if (kJournalHeaderSize + mapBytes > buffer_.size()) {
        if (int err = platform::ResizeBuffer(&buffer_, static_cast<size_t>(kJournalHeaderSize + mapBytes))) return err;
    }
    map_.assign(static_cast<size_t>(mapBytes), 0);
    added_ = 0;
    // Only who could write the archive may write its journal (JournalTrust).
    if (int err = file_.Open(env, path, platform::File::Mode::CreatePrivate)) return err;
    named_ = true;
    if (int err = env.ShareJournalWith(file_.handle(), archive.handle())) return err;
    EncodeHead(head, nonce_, buffer_.data());
    // The map's place, held at zero until Finish fills it in.
    std::memset(buffer_.data() + kJournalHeaderSize, 0, map_.size());
    used_ = kJournalHeaderSize + map_.size();
    return 0;
}

int JournalWriter::Flush() {
    if (used_ == 0) return 0;
    if (int err = file_.WriteAt(flushed_, buffer_.data(), used_)) return err;
    flushed_ += used_;
    used_ = 0;
    return 0;
}

int JournalWriter::Room(size_t n) { return buffer_.size() - used_ < n ? Flush() : 0; }

int JournalWriter::Put(const uint8_t* bytes, size_t n, uint32_t* crc) {
    *crc = Crc(*crc, bytes, n);
    for (size_t done = 0; done < n;) {
        if (used_ == buffer_.size()) {
            if (int err = Flush()) return err;
        }
        const size_t piece = std::min(n - done, buffer_.size() - used_);
        std::memcpy(buffer_.data() + used_, bytes + done, piece);
        used_ += piece;
        done += piece;
    }
    return 0;
}

// The record's head goes in front of its sums and old bytes once their
// checksum is known: into the buffer while it is still there, else written
// on its own. Until then it is held at zero, so a journal cut short there
// holds no record that looks sound.
int JournalWriter::Add(uint64_t offset, uint64_t n, const ByteSource& before, const ByteSource& after) {
    if (int err = Room(kJournalRecordHeadSize)) return err;
    const uint64_t headAt = flushed_ + used_;
    uint8_t head[kJournalRecordHeadSize] = {};
    platform::PutU64(head, offset);
    PutU32(head + 8, static_cast<uint32_t>(n));
    uint32_t crc = RecordChecksumStart(nonce_, head);
    std::memset(buffer_.data() + used_, 0, kJournalRecordHeadSize);
    used_ += kJournalRecordHeadSize;

    if (uint64_t{added_} * kJournalMapEntrySize + kJournalMapEntrySize + 4 > map_.size()) return EINVAL;
    // The after sums, sector by sector of the archive.
    uint32_t sum = 0;
    for (uint64_t done = 0; done < n;) {
        const uint64_t at = offset + done;
        const size_t piece = static_cast<size_t>(
            std::min<uint64_t>({n - done, kPieceSize, (at / kJournalSectorSize + 1) * kJournalSectorSize - at}));
        const uint8_t* bytes = nullptr;
        if (int err = ReadSource(after, done, piece_.data(), piece, &bytes)) return err;
        sum = Crc(sum, bytes, piece);
        done += piece;
        if ((offset + done) % kJournalSectorSize == 0 || done == n) {
            uint8_t word[4];
            PutU32(word, sum);
            if (int err = Put(word, sizeof word, &crc)) return err;
            sum = 0;
        }
    }
    // The old bytes.
    uint32_t oldSum = 0;
    for (uint64_t done = 0; done < n;) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(n - done, kPieceSize));
        const uint8_t* bytes = nullptr;
        if (int err = ReadSource(before, done, piece_.data(), piece, &bytes)) return err;
        oldSum = Crc(oldSum, bytes, piece);
        if (int err = Put(bytes, piece, &crc)) return err;
        done += piece;
    }
    uint8_t* entry = map_.data() + size_t{added_} * kJournalMapEntrySize;
    platform::PutU64(entry, offset);
    PutU32(entry + 8, static_cast<uint32_t>(n));
    PutU32(entry + 12, oldSum);
    ++added_;
    PutU32(head + 12, crc);
    if (headAt >= flushed_) {
        std::memcpy(buffer_.data() + (headAt - flushed_), head, sizeof head);
    } else if (int err = file_.WriteAt(headAt, head, sizeof head)) {
        return err;
    }
    return 0;
}

int JournalWriter::Finish() {
    if ((map_.size() - 4) / kJournalMapEntrySize != added_) return EINVAL;
    PutU32(map_.data() + map_.size() - 4, Crc(0, map_.data(), map_.size() - 4));
    int err = 0;
    if (flushed_ == 0) {
        std::memcpy(buffer_.data() + kJournalHeaderSize, map_.data(), map_.size());
    } else {
        err = file_.WriteAt(kJournalHeaderSize, map_.data(), map_.size());
    }
    if (err == 0) err = Flush();
    if (err == 0) err = file_.Sync();
    if (err == 0) err = file_.env().SyncDirectoryOf(path_);
    if (err == 0) finished_ = true;
    return err;
}

int ReadJournal(platform::Env& env, const std::string& path, bool* found, JournalIndex* index, platform::File* file) {
    *found = false;
    *index = JournalIndex{};
    int err = file->Open(env, path, platform::File::Mode::ReadNoFollow);
    if (err == ENOENT) {
        // A name that leads nowhere (a dangling link) is still a name where
        // the journal would go: it is reported as such, not ignored.
        if (platform::PathExists(env, path)) return ENOENT;
        return 0;
    }
    if (err != 0) return err;
    *found = true;
    return ParseJournal(*file, index);
}

int ParseJournal(const platform::File& journal, JournalIndex* index) {
    *index = JournalIndex{};
    const platform::File* file = &journal;
    uint64_t size = 0;
    if (int e = file->Size(&size)) return e;
    if (size < kJournalHeaderSize) return 0;
    uint8_t head[kJournalHeaderSize];
    if (int e = file->ReadExactAt(0, head, sizeof head)) return e;
    if (std::memcmp(head, kMagic, sizeof kMagic) != 0 || GetU32(head + 60) != Crc(0, head, 60)) return 0;
    index->headerSound = true;
    const uint32_t nonce = GetU32(head + 8);
    index->head.records = GetU32(head + 12);
    index->head.originalSize = platform::GetU64(head + 16);
    index->head.file = platform::FileId{platform::GetU64(head + 24), platform::GetU64(head + 32)};
    index->head.fingerprint = GetU32(head + 40);
    // What the header alone shows, before anything else is read: a length
    // no archive has, or more records than a change can make (a stretch
    // of the directory for each of its bytes at most, a region in the
    // place of each entry).
    if (index->head.originalSize < kDataStart || index->head.originalSize > kMaxFileSize) {
        index->malformed = "it gives the archive a length of " + std::to_string(index->head.originalSize) + " bytes";
        return 0;
    }
    if (index->head.records > kJournalMostRecords) {
        index->malformed = "it claims " + std::to_string(index->head.records) + " records, more than a change can make";
        return 0;
    }
    // The map: every record's region, filled in when the journal was
    // finished.
    const uint64_t mapBytes = uint64_t{index->head.records} * kJournalMapEntrySize + 4;
    if (size - kJournalHeaderSize < mapBytes) {
        index->headerSound = false;
        return 0;
    }
    // Its checksum first, in pieces: a header that claims millions of
    // records costs nothing but the reading until the map checks out.
    platform::ByteBuffer piece;
    if (int e = platform::ResizeBuffer(&piece, kPieceSize)) return e;
    uint32_t mapCrc = 0;
    for (uint64_t done = 0; done < mapBytes - 4;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(mapBytes - 4 - done, kPieceSize));
        if (int e = file->ReadExactAt(kJournalHeaderSize + done, piece.data(), n)) return e;
        mapCrc = Crc(mapCrc, piece.data(), n);
        done += n;
    }
    uint8_t mapSum[4];
    if (int e = file->ReadExactAt(kJournalHeaderSize + mapBytes - 4, mapSum, sizeof mapSum)) return e;
    if (GetU32(mapSum) != mapCrc) {
        index->headerSound = false;
        return 0;
    }
    uint64_t reached = 0;  // the end of the region before
    for (uint32_t i = 0; i < index->head.records; ++i) {
        // Read in pieces of whole entries.
        const uint64_t entryAt = uint64_t{i} * kJournalMapEntrySize;
        if (entryAt % kPieceSize == 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(mapBytes - 4 - entryAt, kPieceSize));
            if (int e = file->ReadExactAt(kJournalHeaderSize + entryAt, piece.data(), n)) return e;
        }
        const uint8_t* entry = piece.data() + entryAt % kPieceSize;
        JournalIndex::Region region{platform::GetU64(entry), GetU32(entry + 8), GetU32(entry + 12)};
        // A journal of ours holds its regions inside the archive's old
        // length, below 2^31, each after the one before it.
        if (region.length == 0 || region.offset < reached || region.offset > index->head.originalSize ||
            region.length > index->head.originalSize - region.offset) {
            index->malformed = "it holds a record of " + std::to_string(region.length) + " bytes at offset " +
                               std::to_string(region.offset) +
                               (region.offset < reached ? ", before the record ahead of it"
                                                        : ", outside the archive's old length");
            return 0;
        }
        reached = region.offset + region.length;
        index->map.push_back(region);
    }

    uint64_t at = kJournalHeaderSize + mapBytes;
    while (index->records.size() < index->head.records && size - at >= kJournalRecordHeadSize) {
        uint8_t record[kJournalRecordHeadSize];
        if (int e = file->ReadExactAt(at, record, sizeof record)) return e;
        const uint64_t offset = platform::GetU64(record);
        const uint64_t length = GetU32(record + 8);
        const uint64_t sums = 4 * SectorStretches(offset, length);
        if (size - at - kJournalRecordHeadSize < sums + length) break;
        uint32_t crc = RecordChecksumStart(nonce, record);
        for (uint64_t done = 0; done < sums + length;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(sums + length - done, kPieceSize));
            if (int e = file->ReadExactAt(at + kJournalRecordHeadSize + done, piece.data(), n)) return e;
            crc = Crc(crc, piece.data(), n);
            done += n;
        }
        if (GetU32(record + 12) != crc) break;
        const JournalIndex::Region& region = index->map[index->records.size()];
        if (offset != region.offset || length != region.length) break;
        index->records.push_back({offset, length, at + kJournalRecordHeadSize, at + kJournalRecordHeadSize + sums});
        at += kJournalRecordHeadSize + sums + length;
    }
    return 0;
}

int ApplyJournal(const platform::File& journal, const JournalIndex& index, const platform::File& archive) {
    platform::ByteBuffer buffer;
    for (const JournalIndex::Record& record : index.records) {
        if (int err = platform::CopyBytes(journal, record.at, archive, record.offset, record.length, &buffer)) return err;
    }
    uint64_t size = 0;
    if (int err = archive.Size(&size)) return err;
    if (size != index.head.originalSize) {
        if (int err = archive.Truncate(index.head.originalSize)) return err;
    }
    return archive.Sync();
}

uint32_t JournalCrc(uint32_t crc, const uint8_t* bytes, size_t n) { return Crc(crc, bytes, n); }

}  // namespace tarvex
