#include "archive/journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <zlib.h>

#include "archive/format.h"
#include "platform/file.h"

namespace tarvex {
namespace {

constexpr char kMagic[8] = {'K', 'E', 'G', 'J', 'R', 'N', 'L', '1'};
constexpr size_t kJournalHeaderSize = 32;
constexpr size_t kRecordHeaderSize = 16;


uint32_t Crc(uint32_t crc, const uint8_t* bytes, size_t n) {
    // zlib's crc32 takes at most a uInt at a time.
    while (n > 0) {
        const uInt piece = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
        crc = static_cast<uint32_t>(::crc32(crc, bytes, piece));
        bytes += piece;
        n -= piece;
    }
    return crc;
}

uint32_t RecordChecksum(uint32_t nonce, const uint8_t* head, const uint8_t* old, size_t n) {
    uint8_t nonceBytes[4];
    PutU32(nonceBytes, nonce);
    uint32_t crc = Crc(0, nonceBytes, 4);
    crc = Crc(crc, head, 12);
    return Crc(crc, old, n);
}

}  // namespace

std::string JournalPathFor(const std::string& archivePath) { return archivePath + kJournalSuffix; }

std::vector<uint8_t> EncodeJournal(const Journal& journal, uint32_t nonce) {
    size_t total = kJournalHeaderSize;
    for (const JournalRecord& r : journal.records) total += kRecordHeaderSize + r.old.size();
    std::vector<uint8_t> bytes(total, 0);
    std::memcpy(bytes.data(), kMagic, sizeof kMagic);
    PutU32(&bytes[8], nonce);
    platform::PutU64(&bytes[16], journal.originalSize);
    PutU32(&bytes[28], Crc(0, bytes.data(), 28));
    size_t at = kJournalHeaderSize;
    for (const JournalRecord& r : journal.records) {
        uint8_t* head = &bytes[at];
        platform::PutU64(head, r.offset);
        PutU32(head + 8, static_cast<uint32_t>(r.old.size()));
        PutU32(head + 12, RecordChecksum(nonce, head, r.old.data(), r.old.size()));
        if (!r.old.empty()) std::memcpy(head + kRecordHeaderSize, r.old.data(), r.old.size());
        at += kRecordHeaderSize + r.old.size();
    }
    return bytes;
}

namespace {

// Pieces in which old bytes are checked and buffered.
constexpr size_t kPieceSize = 65536;
constexpr size_t kWriteBufferSize = size_t{1} << 20;

// Reads a journal of size bytes through bytesAt(at, n, &pointer), which
// gives n bytes (n at most kPieceSize) at offset at or an errno; finds the
// sound header and every sound record up to the first unsound one.
template <typename BytesAt>
int ParseJournal(uint64_t size, BytesAt bytesAt, bool* usable, JournalIndex* index) {
    *usable = false;
    *index = JournalIndex{};
    if (size < kJournalHeaderSize) return 0;
    const uint8_t* head = nullptr;
    if (int err = bytesAt(0, kJournalHeaderSize, &head)) return err;
    if (std::memcmp(head, kMagic, sizeof kMagic) != 0 || GetU32(head + 28) != Crc(0, head, 28)) return 0;
    *usable = true;
    const uint32_t nonce = GetU32(head + 8);
    index->originalSize = platform::GetU64(head + 16);
    uint64_t at = kJournalHeaderSize;
    while (size - at >= kRecordHeaderSize) {
        const uint8_t* bytes = nullptr;
        if (int err = bytesAt(at, kRecordHeaderSize, &bytes)) return err;
        uint8_t record[kRecordHeaderSize];
        std::memcpy(record, bytes, sizeof record);
        const uint64_t length = GetU32(record + 8);
        if (size - at - kRecordHeaderSize < length) break;
        uint8_t nonceBytes[4];
        PutU32(nonceBytes, nonce);
        uint32_t crc = Crc(Crc(0, nonceBytes, 4), record, 12);
        for (uint64_t done = 0; done < length;) {
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(length - done, kPieceSize));
            if (int err = bytesAt(at + kRecordHeaderSize + done, piece, &bytes)) return err;
            crc = Crc(crc, bytes, piece);
            done += piece;
        }
        if (GetU32(record + 12) != crc) break;
        index->records.push_back({platform::GetU64(record), length, at + kRecordHeaderSize});
        at += kRecordHeaderSize + length;
    }
    return 0;
}

}  // namespace

bool DecodeJournal(const std::vector<uint8_t>& bytes, Journal* journal) {
    *journal = Journal{};
    bool usable = false;
    JournalIndex index;
    ParseJournal(
        bytes.size(),
        [&](uint64_t at, size_t, const uint8_t** pointer) {
            *pointer = bytes.data() + at;
            return 0;
        },
        &usable, &index);
    journal->originalSize = index.originalSize;
    for (const JournalIndex::Record& r : index.records) {
        const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(r.at);
        journal->records.push_back(JournalRecord{r.offset, std::vector<uint8_t>(from, from + static_cast<std::ptrdiff_t>(r.length))});
    }
    return usable;
}

JournalWriter::~JournalWriter() {
    // Not on disk whole: nothing relies on it yet.
    if (file_.IsOpen() && !finished_) {
        file_.Close();
        file_.env().Remove(path_);
    }
}

int JournalWriter::Begin(platform::Env& env, const std::string& path, uint64_t originalSize) {
    path_ = path;
    finished_ = false;
    used_ = 0;
    flushed_ = 0;
    index_ = JournalIndex{};
    index_.originalSize = originalSize;
    std::random_device random;
    nonce_ = static_cast<uint32_t>(random());
    if (int err = platform::ResizeBuffer(&buffer_, kWriteBufferSize)) return err;
    if (int err = file_.Open(env, path, platform::File::Mode::Create)) return err;
    uint8_t* head = buffer_.data();
    std::memset(head, 0, kJournalHeaderSize);
    std::memcpy(head, kMagic, sizeof kMagic);
    PutU32(head + 8, nonce_);
    platform::PutU64(head + 16, originalSize);
    PutU32(head + 28, Crc(0, head, 28));
    used_ = kJournalHeaderSize;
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

// The record's head goes in front of its old bytes once their checksum is
// known: into the buffer while it is still there, else written on its own.
int JournalWriter::AddFromFile(uint64_t offset, const platform::File& source, uint64_t n) {
    if (int err = Room(kRecordHeaderSize)) return err;
    const uint64_t headAt = flushed_ + used_;
    uint8_t head[kRecordHeaderSize];
    platform::PutU64(head, offset);
    PutU32(head + 8, static_cast<uint32_t>(n));
    uint8_t nonceBytes[4];
    PutU32(nonceBytes, nonce_);
    uint32_t crc = Crc(Crc(0, nonceBytes, 4), head, 12);
    // Held at zero until the checksum is known; should the bytes go out
    // first, the head follows them on its own.
    std::memset(buffer_.data() + used_, 0, kRecordHeaderSize);
    used_ += kRecordHeaderSize;
    for (uint64_t done = 0; done < n;) {
        if (used_ == buffer_.size()) {
            if (int err = Flush()) return err;
        }
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(n - done, buffer_.size() - used_));
        if (int err = source.ReadExactAt(offset + done, buffer_.data() + used_, piece)) return err;
        crc = Crc(crc, buffer_.data() + used_, piece);
        used_ += piece;
        done += piece;
    }
    PutU32(head + 12, crc);
    if (headAt >= flushed_) {
        std::memcpy(buffer_.data() + (headAt - flushed_), head, sizeof head);
    } else if (int err = file_.WriteAt(headAt, head, sizeof head)) {
        return err;
    }
    index_.records.push_back({offset, n, headAt + kRecordHeaderSize});
    return 0;
}

int JournalWriter::Add(uint64_t offset, const uint8_t* old, size_t n) {
    if (int err = Room(kRecordHeaderSize)) return err;
    const uint64_t headAt = flushed_ + used_;
    uint8_t head[kRecordHeaderSize];
    platform::PutU64(head, offset);
    PutU32(head + 8, static_cast<uint32_t>(n));
    PutU32(head + 12, RecordChecksum(nonce_, head, old, n));
    std::memcpy(buffer_.data() + used_, head, sizeof head);
    used_ += kRecordHeaderSize;
    for (size_t done = 0; done < n;) {
        if (used_ == buffer_.size()) {
            if (int err = Flush()) return err;
        }
        const size_t piece = std::min(n - done, buffer_.size() - used_);
        std::memcpy(buffer_.data() + used_, old + done, piece);
        used_ += piece;
        done += piece;
    }
    index_.records.push_back({offset, n, headAt + kRecordHeaderSize});
    return 0;
}

int JournalWriter::Finish() {
    int err = Flush();
    if (err == 0) err = file_.Sync();
    if (err == 0) err = file_.env().SyncDirectoryOf(path_);
    if (err == 0) finished_ = true;
    return err;
}

int WriteJournal(platform::Env& env, const std::string& path, const Journal& journal) {
    JournalWriter writer;
    if (int err = writer.Begin(env, path, journal.originalSize)) return err;
    for (const JournalRecord& r : journal.records) {
        if (int err = writer.Add(r.offset, r.old.data(), r.old.size())) return err;
    }
    return writer.Finish();
}

int ScanJournal(platform::Env& env, const std::string& path, bool* found, bool* usable, JournalIndex* index, platform::File* file) {
    *found = false;
    *usable = false;
    *index = JournalIndex{};
    int err = file->Open(env, path, platform::File::Mode::Read);
    if (err == ENOENT) return 0;
    if (err != 0) return err;
    *found = true;
    uint64_t size = 0;
    if (int e = file->Size(&size)) return e;
    platform::ByteBuffer piece;
    if (int e = platform::ResizeBuffer(&piece, kPieceSize)) return e;
    return ParseJournal(
        size,
        [&](uint64_t at, size_t n, const uint8_t** pointer) {
            *pointer = piece.data();
            return file->ReadExactAt(at, piece.data(), n);
        },
        usable, index);
}

int RestoreFromJournal(const platform::File& journal, const JournalIndex& index, const platform::File& target,
                       platform::ByteBuffer* buffer) {
    for (auto it = index.records.rbegin(); it != index.records.rend(); ++it) {
        if (int err = platform::CopyBytes(journal, it->at, target, it->offset, it->length, buffer)) return err;
    }
    return 0;
}

}  // namespace tarvex
