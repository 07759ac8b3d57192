/*
 * Builds a new archive file front to back. Begin reserves a zeroed region of kDataStart bytes for
 * the header and directory. Each Add method writes an entry's stored bytes at size_ and records
 * its slot. Commit then fills the region with the header and the name-sorted directory, truncates
 * the file, locks whatever the path names, and gives the new file its name. size_ is the shared
 * cursor: it moves only after an entry is wholly written, so a failed entry's bytes are
 * overwritten by the next entry or cut off by Commit.
 */
#include "archive/archive_writer.h"

#include <algorithm>
#include <cerrno>

#include "archive/journal.h"

namespace tarvex {
namespace {

// The pieces in which a file is read and its stream written.
constexpr size_t kWorkSize = size_t{1} << 18;
// A rename that another run makes under the name meanwhile is met this
// many times at most.
constexpr int kLockAttempts = 8;

}  // namespace

ArchiveStatus LockReplaced(platform::Env& env, const std::string& path, bool wait, platform::File* target,
                           const platform::FileId* held) {
    // Each pass looks at the path afresh, so a file renamed over it between the look, the open and
    // the lock is met by the next pass.
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        platform::FileInfo info;
        // Nothing there, or no file of its own (a link is replaced itself).
        if (env.PathInfo(path, false, &info) != 0 || !info.regular) return {};
        const int err = target->Open(env, path, platform::File::Mode::Read);
        // The file went between the look and the open, so look again.
        if (err == ENOENT) continue;
        if (err != 0) return FailureOf(ArchiveError::PackFailed, err, path);
        // This run's own lock: waiting for it would be waiting for ever.
        if (held != nullptr && target->Id() == *held) return {};
        if (int e = wait ? target->LockExclusive() : target->TryLockExclusive()) {
            target->Close();
            return FailureOf(e == EWOULDBLOCK ? ArchiveError::Busy : ArchiveError::PackFailed, e, path);
        }
        // On success target stays open and locked, and the caller keeps the lock through it; if
        // the path now names another file, that file is let go and the next pass retries.
        if (target->IsSameFileAs(path)) return {};
        target->Close();
    }
    // After kLockAttempts passes that each found a replacement, the result is PackFailed with
    // EAGAIN.
    return FailureOf(ArchiveError::PackFailed, EAGAIN, path);
}

ArchiveStatus ArchiveWriter::Failure(ArchiveError error, int err, std::string_view entry) const {
    return FailureOf(error, err, path_, std::string(entry));
}

ArchiveStatus ArchiveWriter::Begin(const std::string& path) {
    path_ = path;
    slots_.clear();
    size_ = 0;
    // Its journal, once it is an archive that runs change, takes a name
    // beside it longer than its own.
    if (platform::BaseNameOf(path).size() + platform::kLongestSuffix > platform::kLongestName) {
        // detail carries the journal's name, which is the name that would be too long.
        ArchiveStatus status = Failure(ArchiveError::CreateFailed, ENAMETOOLONG);
        status.detail = JournalPathFor(path);
        return status;
    }
    if (int err = file_.Begin(env_, path)) return Failure(ArchiveError::CreateFailed, err);
    // The region stays zero but for what Commit writes: empty slots behind
    // the used ones.
    platform::ByteBuffer region;
    if (int err = platform::ResizeBuffer(&region, kDataStart)) return Failure(ArchiveError::NoMemory, err);
    // The fill makes every unused slot zero, whatever ResizeBuffer leaves in the buffer.
    std::fill(region.begin(), region.end(), 0);
    if (int err = file_.Contents().WriteAt(0, region.data(), region.size())) {
        return Failure(ArchiveError::PackFailed, err);
    }
    // The first entry's offset is therefore kDataStart.
    size_ = kDataStart;
    return {};
}

ArchiveStatus ArchiveWriter::Refusal(const DirectorySlot& record, uint64_t length) const {
    // The checks run in this order. For example, with size_ at kMaxFileSize - 10 and a length of
    // 11, the third check gives ArchiveTooLarge; the sum is uint64_t, so it cannot wrap.
    if (record.size > kMaxFileSize) return Failure(ArchiveError::PayloadTooLarge, 0, record.Name());
    if (slots_.size() >= kSlotCount) return Failure(ArchiveError::DirectoryFull, 0, record.Name());
    if (size_ + length > kMaxFileSize) return Failure(ArchiveError::ArchiveTooLarge, 0, record.Name());
    return {};
}

ArchiveStatus ArchiveWriter::AddCopied(const ArchiveHandle& source, int32_t index) {
    DirectorySlot record = source.Directory()[static_cast<size_t>(index)];
    if (ArchiveStatus status = source.CheckReadable(record); !status.ok()) return status;
    if (ArchiveStatus status = Refusal(record, record.StoredLength()); !status.ok()) return status;
    // The copy is written at size_ and uses input_ as its buffer.
    ArchiveStatus status = source.CopyStoredTo(index, file_.Contents(), size_, &input_);
    // WriteFailed here means writing the new file failed, so it is reported as PackFailed naming
    // the new file. Other failures pass through as the source gave them.
    if (status.error == ArchiveError::WriteFailed) return Failure(ArchiveError::PackFailed, status.err);
    if (!status.ok()) return status;
    // The uint32_t cast holds because Refusal kept size_ plus length within kMaxFileSize.
    record.offset = static_cast<uint32_t>(size_);
    size_ += record.StoredLength();
    slots_.push_back(record);
    return {};
}

ArchiveStatus ArchiveWriter::AddPrepared(const DirectorySlot& record, const StoredBytes& prepared,
                                         const uint8_t* payload) {
    DirectorySlot slot = record;
    // The sizes come from prepared, and record's own size and csize are not used.
    slot.size = prepared.size;
    slot.csize = prepared.csize;
    const uint32_t length = slot.StoredLength();
    if (ArchiveStatus status = Refusal(slot, length); !status.ok()) return status;
    const uint8_t* bytes = prepared.csize > 0 ? prepared.stream.data() : payload;
    // An empty entry may have no bytes at all; a nonempty one without bytes gives SourceFailed.
    if (length > 0 && bytes == nullptr) return Failure(ArchiveError::SourceFailed, EINVAL, slot.Name());
    if (length > 0) {
        if (int err = file_.Contents().WriteAt(size_, bytes, length)) return Failure(ArchiveError::PackFailed, err);
    }
    slot.offset = static_cast<uint32_t>(size_);
    size_ += length;
    slots_.push_back(slot);
    return {};
}

// The payload goes through the codec's Deflater in pieces as the file
// gives them, the stream to the file as it comes; once the stream would be
// longer than the payload, the payload is copied in its place instead.
ArchiveStatus ArchiveWriter::AddFromFile(const DirectorySlot& record, const platform::File& file, DeflateMode mode) {
    DirectorySlot slot = record;
    const uint32_t size = slot.size;
    // The payload's size bounds what is written, because the stream is never allowed to grow
    // longer than it.
    if (ArchiveStatus status = Refusal(slot, size); !status.ok()) return status;
    if (int err = platform::ResizeBuffer(&input_, kWorkSize)) return Failure(ArchiveError::NoMemory, err, slot.Name());
    if (int err = platform::ResizeBuffer(&output_, kWorkSize)) return Failure(ArchiveError::NoMemory, err, slot.Name());
    auto sourceFailed = [&](int err) {
        ArchiveStatus status = Failure(ArchiveError::SourceFailed, err, slot.Name());
        status.file.clear();  // the source, which the caller names
        return status;
    };
    const platform::File& out = file_.Contents();
    bool raw = size == 0;
    uint64_t written = 0;
    // The limit equal to size makes the deflater report Longer as soon as the stream would pass
    // the payload's length. An empty file skips the codec and is stored raw.
    if (!raw && deflater_.Begin(mode, size, size) != CodecError::None) {
        return Failure(ArchiveError::NoMemory, ENOMEM, slot.Name());
    }
    // The loop alternates between feeding the next piece whenever the deflater asks for one and
    // writing out stream bytes; it stops when the stream ends or turns out longer.
    for (uint64_t fed = 0; !raw && !deflater_.Ended();) {
        if (deflater_.NeedsPayload()) {
            // For example, a payload of 600000 bytes with a 262144-byte buffer is fed as 262144,
            // 262144 and 75712.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(size - fed, input_.size()));
            if (int err = file.ReadExactAt(fed, input_.data(), n)) return sourceFailed(err);
            if (deflater_.Feed(input_.data(), n) != CodecError::None) {
                return Failure(ArchiveError::NoMemory, ENOMEM, slot.Name());
            }
            fed += n;
            continue;
        }
        size_t n = 0;
        const CodecError error = deflater_.Write(output_.data(), output_.size(), &n);
        if (error == CodecError::Longer) {
            // Stream bytes already written at size_ stay where they are, and the raw copy below
            // overwrites them.
            raw = true;
        } else if (error != CodecError::None) {
            return Failure(ArchiveError::NoMemory, ENOMEM, slot.Name());
        } else if (n > 0) {
            if (int err = out.WriteAt(size_ + written, output_.data(), n)) return Failure(ArchiveError::PackFailed, err);
            written += n;
        }
    }
    if (raw && size > 0) {
        bool readFailed = false;
        // The copy rereads the file from its start. readFailed tells a source failure from a
        // failure to write the new file.
        if (int err = platform::CopyBytes(file, 0, out, size_, size, &input_, &readFailed)) {
            return readFailed ? sourceFailed(err) : Failure(ArchiveError::PackFailed, err);
        }
    }
    // A csize of 0 marks the payload as stored raw.
    slot.csize = raw ? 0 : static_cast<uint32_t>(written);
    slot.offset = static_cast<uint32_t>(size_);
    size_ += slot.StoredLength();
    slots_.push_back(slot);
    return {};
}

namespace {

// The new file's stored bytes as an Inflater reads them.
class WrittenStream final : public StreamSource {
public:
    WrittenStream(const platform::File& file, uint64_t offset) : file_(file), offset_(offset) {}
    bool ReadStream(uint64_t at, uint8_t* into, size_t n) override {
        // err is kept so that FactsOfLast can tell a failed read from a damaged stream.
        err = file_.ReadExactAt(offset_ + at, into, n);
        return err == 0;
    }
    int err = 0;

private:
    const platform::File& file_;
    uint64_t offset_;
};

}  // namespace

ArchiveStatus ArchiveWriter::FactsOfLast(EntryFacts* facts) {
    if (slots_.empty()) return Failure(ArchiveError::NotOpen);
    const DirectorySlot& slot = slots_.back();
    if (int err = platform::ResizeBuffer(&input_, kWorkSize)) return Failure(ArchiveError::NoMemory, err, slot.Name());
    const platform::File& file = file_.Contents();
    *facts = EntryFacts{};
    facts->size = slot.size;
    facts->storedLength = slot.StoredLength();
    // The first pass takes the CRC-32 of the stored bytes exactly as they lie in the new file.
    for (uint64_t done = 0; done < facts->storedLength;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(facts->storedLength - done, input_.size()));
        if (int err = file.ReadExactAt(slot.offset + done, input_.data(), n)) {
            return Failure(ArchiveError::ReadFailed, err, slot.Name());
        }
        facts->storedCrc = Crc32(facts->storedCrc, input_.data(), n);
        done += n;
    }
    if (slot.csize == 0) {
        // A raw entry's payload is its stored bytes, so both CRC-32s are the same.
        facts->crc = facts->storedCrc;
        return {};
    }
    WrittenStream stream(file, slot.offset);
    Inflater inflater;
    CodecError error = inflater.Begin(&stream, slot.csize, slot.size);
    // The loop stops at the first codec error; a read failure inside the inflater also ends it
    // there.
    for (uint64_t done = 0; error == CodecError::None && done < slot.size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(slot.size - done, input_.size()));
        error = inflater.Read(input_.data(), n);
        if (error == CodecError::None) facts->crc = Crc32(facts->crc, input_.data(), n);
        done += n;
    }
    // The read error is checked first, because a failed read also surfaces as a codec error.
    if (stream.err != 0) return Failure(ArchiveError::ReadFailed, stream.err, slot.Name());
    if (error != CodecError::None) return Failure(ArchiveError::EntryDamaged, 0, slot.Name());
    return {};
}

std::vector<DirectorySlot> ArchiveWriter::Slots() const {
    std::vector<DirectorySlot> sorted = slots_;
    // A stable sort keeps entries with equal names in the order they were added.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const DirectorySlot& a, const DirectorySlot& b) { return NameCompare(a.Name(), b.Name()) < 0; });
    return sorted;
}

ArchiveStatus ArchiveWriter::Commit() {
    const std::vector<DirectorySlot> sorted = Slots();
    ArchiveHeader header;
    header.count = static_cast<uint32_t>(sorted.size());
    platform::ByteBuffer head;
    if (int err = platform::ResizeBuffer(&head, kHeaderSize + sorted.size() * kSlotSize)) {
        return Failure(ArchiveError::NoMemory, err);
    }
    EncodeHeader(header, head.data());
    for (size_t i = 0; i < sorted.size(); ++i) EncodeSlot(sorted[i], &head[kHeaderSize + i * kSlotSize]);
    const platform::File& out = file_.Contents();
    // What a failed entry left behind its last one goes.
    int err = out.WriteAt(0, head.data(), head.size());
    // Truncating to size_ drops whatever a failed entry wrote past the last good one.
    if (err == 0) err = out.Truncate(size_);
    if (err != 0) return Failure(ArchiveError::PackFailed, err);
    platform::File target;
    // The replaced file is locked only after the new file is complete and before it takes the
    // name. Not waiting turns another run's lock into Busy.
    if (ArchiveStatus status = LockReplaced(env_, path_, false, &target); !status.ok()) return status;
    if (int e = file_.Commit(true)) return Failure(ArchiveError::PackFailed, e);
    if (target.IsOpen()) {
        const std::string journal = JournalPathFor(path_);
        // The directory is synced only when the journal was actually removed.
        if (platform::PathExists(env_, journal) && env_.Remove(journal) == 0) env_.SyncDirectoryOf(journal);
    }
    return {};
}

}  // namespace tarvex
