#include "archive/journal.h"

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

void PutU64(uint8_t* out, uint64_t value) {
    PutU32(out, static_cast<uint32_t>(value));
    PutU32(out + 4, static_cast<uint32_t>(value >> 32));
}

uint64_t GetU64(const uint8_t* in) { return GetU32(in) | static_cast<uint64_t>(GetU32(in + 4)) << 32; }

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
    PutU64(&bytes[16], journal.originalSize);
    PutU32(&bytes[28], Crc(0, bytes.data(), 28));
    size_t at = kJournalHeaderSize;
    for (const JournalRecord& r : journal.records) {
        uint8_t* head = &bytes[at];
        PutU64(head, r.offset);
        PutU32(head + 8, static_cast<uint32_t>(r.old.size()));
        PutU32(head + 12, RecordChecksum(nonce, head, r.old.data(), r.old.size()));
        if (!r.old.empty()) std::memcpy(head + kRecordHeaderSize, r.old.data(), r.old.size());
        at += kRecordHeaderSize + r.old.size();
    }
    return bytes;
}

bool DecodeJournal(const std::vector<uint8_t>& bytes, Journal* journal) {
    *journal = Journal{};
    if (bytes.size() < kJournalHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0 ||
        GetU32(&bytes[28]) != Crc(0, bytes.data(), 28)) {
        return false;
    }
    const uint32_t nonce = GetU32(&bytes[8]);
    journal->originalSize = GetU64(&bytes[16]);
    size_t at = kJournalHeaderSize;
    while (bytes.size() - at >= kRecordHeaderSize) {
        const uint8_t* head = &bytes[at];
        const size_t length = GetU32(head + 8);
        if (bytes.size() - at - kRecordHeaderSize < length) break;
        const uint8_t* old = head + kRecordHeaderSize;
        if (GetU32(head + 12) != RecordChecksum(nonce, head, old, length)) break;
        journal->records.push_back(JournalRecord{GetU64(head), std::vector<uint8_t>(old, old + length)});
        at += kRecordHeaderSize + length;
    }
    return true;
}

int WriteJournal(const std::string& path, const Journal& journal) {
    std::random_device random;
    const std::vector<uint8_t> bytes = EncodeJournal(journal, static_cast<uint32_t>(random()));
    platform::File file;
    if (int err = file.Open(path, platform::File::Mode::Create)) return err;
    int err = file.WriteAt(0, bytes.data(), bytes.size());
    if (err == 0) err = file.Sync();
    file.Close();
    if (err == 0) err = platform::SyncDirectoryOf(path);
    // Not on disk whole: nothing relies on it yet.
    if (err != 0) platform::RemoveFile(path);
    return err;
}

int ReadJournal(const std::string& path, bool* found, bool* usable, Journal* journal) {
    *found = false;
    *usable = false;
    *journal = Journal{};
    std::vector<uint8_t> bytes;
    const int err = platform::ReadWholeFile(path, UINT64_MAX, &bytes);
    if (err == ENOENT) return 0;
    if (err != 0) return err;
    *found = true;
    *usable = DecodeJournal(bytes, journal);
    return 0;
}

}  // namespace tarvex
