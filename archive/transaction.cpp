#include "archive/transaction.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "archive/format.h"

namespace tarvex {
namespace {

// Overwrites held in memory until the commit, at most this many bytes in
// all; the others wait in the file's tail.
constexpr size_t kPendingMemory = size_t{4} << 20;
// Pieces in which a commit compares and copies bytes, and an open checks
// a journal's records.
constexpr size_t kPiece = size_t{1} << 20;

// Whether the record's region of archive holds, sector by sector, its old
// bytes (as journal keeps them) or the new ones (as their sums say).
int RecordFits(const platform::File& journal, const JournalIndex::Record& record, const platform::File& archive,
               bool* fits) {
    *fits = true;
    platform::ByteBuffer now;
    platform::ByteBuffer old;
    if (int err = platform::ResizeBuffer(&now, kPiece)) return err;
    if (int err = platform::ResizeBuffer(&old, kPiece)) return err;
    uint64_t stretch = 0;
    for (uint64_t done = 0; done < record.length;) {
        // A piece ends at a sector boundary of the archive.
        const uint64_t at = record.offset + done;
        uint64_t piece = std::min<uint64_t>(record.length - done, kPiece);
        if (at + piece < record.offset + record.length) {
            piece = (at + piece) / kJournalSectorSize * kJournalSectorSize - at;
            if (piece == 0) piece = std::min<uint64_t>(record.length - done, kJournalSectorSize - at % kJournalSectorSize);
        }
        const size_t n = static_cast<size_t>(piece);
        if (int err = archive.ReadExactAt(at, now.data(), n)) return err;
        if (int err = journal.ReadExactAt(record.at + done, old.data(), n)) return err;
        for (size_t k = 0; k < n;) {
            const uint64_t sectorEnd = ((at + k) / kJournalSectorSize + 1) * kJournalSectorSize;
            const size_t m = static_cast<size_t>(std::min<uint64_t>(n - k, sectorEnd - (at + k)));
            if (std::memcmp(now.data() + k, old.data() + k, m) != 0) {
                uint8_t sum[4];
                if (int err = journal.ReadExactAt(record.sums + 4 * stretch, sum, sizeof sum)) return err;
                if (JournalCrc(0, now.data() + k, m) != GetU32(sum)) {
                    *fits = false;
                    return 0;
                }
            }
            ++stretch;
            k += m;
        }
        done += n;
    }
    return 0;
}

}  // namespace

int CheckJournal(platform::Env& env, const platform::File& archive, const std::string& journalPath,
                 JournalCheck* check) {
    *check = JournalCheck{};
    check->path = journalPath;
    auto refuse = [&](std::string why) {
        check->verdict = JournalCheck::Verdict::DoesNotFit;
        check->why = std::move(why);
        check->journal.Close();
        return 0;
    };
    // What the name is, before anything is opened: a journal of this tool
    // is a regular file, never a link (its creation does not follow one).
    platform::FileInfo info;
    if (int err = env.PathInfo(journalPath, false, &info)) return err == ENOENT ? 0 : err;
    if (info.symlink) {
        platform::FileInfo target;
        if (env.PathInfo(journalPath, true, &target) == ENOENT) return refuse("its name is a link that leads to no file");
        return refuse("it is a symbolic link, not a file");
    }
    if (info.directory) return refuse("it is a folder, not a file");
    if (info.fifo) return refuse("it is a named pipe, not a file");
    if (!info.regular) return refuse("it is a device or a socket, not a file");
    platform::File& journal = check->journal;
    if (int err = journal.Open(env, journalPath, platform::File::Mode::ReadNoFollow)) {
        if (err == ENOENT) return 0;  // removed meanwhile
        if (err == ELOOP || err == EISDIR || err == EINVAL) return refuse("its name was given to something else while it was read");
        return err;
    }
    std::string untrusted;
    if (int err = env.JournalTrust(journal.handle(), archive.handle(), &untrusted)) return err;
    if (!untrusted.empty()) return refuse(untrusted);
    JournalIndex& index = check->index;
    if (int err = ParseJournal(journal, &index)) return err;
    if (!index.headerSound) {
        check->verdict = JournalCheck::Verdict::Incomplete;
        return 0;
    }
    check->verdict = JournalCheck::Verdict::DoesNotFit;
    check->written = index.head.file;
    check->identityDiffers = index.head.file != archive.Id();
    if (!index.malformed.empty()) {
        check->why = index.malformed;
        return 0;
    }
    uint64_t size = 0;
    if (int e = archive.Size(&size)) return e;
    if (size < index.head.originalSize) {
        check->why = "the archive is shorter than the " + std::to_string(index.head.originalSize) +
                     " bytes it gives as its old length";
        return 0;
    }
    for (const JournalIndex::Record& record : index.records) {
        bool fits = false;
        if (int e = RecordFits(journal, record, archive, &fits)) return e;
        if (!fits) {
            check->why = "the archive's bytes from offset " + std::to_string(record.offset) + " to " +
                         std::to_string(record.offset + record.length) +
                         " hold neither what the change found there nor what it wrote";
            return 0;
        }
    }
    // A record that did not pass its checksum cannot be put back: the
    // journal is applied only while its region holds what it held before
    // the change (the map keeps the sum of that).
    for (size_t i = index.records.size(); i < index.map.size(); ++i) {
        const JournalIndex::Region& region = index.map[i];
        uint32_t sum = 0;
        platform::ByteBuffer piece;
        if (int e = platform::ResizeBuffer(&piece, kPiece)) return e;
        for (uint64_t done = 0; done < region.length;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(region.length - done, kPiece));
            if (int e = archive.ReadExactAt(region.offset + done, piece.data(), n)) return e;
            sum = JournalCrc(sum, piece.data(), n);
            done += n;
        }
        if (sum != region.oldSum) {
            check->why = "its record of the bytes from offset " + std::to_string(region.offset) + " to " +
                         std::to_string(region.offset + region.length) +
                         " is damaged, and the archive no longer holds there what it held before the change";
            return 0;
        }
    }
    // The records, applied, must give back the old header, slots and length.
    platform::ByteBuffer region;
    if (int e = platform::ResizeBuffer(&region, kDataStart)) return e;
    if (int e = archive.ReadExactAt(0, region.data(), region.size())) return e;
    for (const JournalIndex::Record& record : index.records) {
        if (record.offset >= kDataStart) continue;
        const uint64_t n = std::min<uint64_t>(record.length, kDataStart - record.offset);
        if (int e = journal.ReadExactAt(record.at, region.data() + record.offset, static_cast<size_t>(n))) return e;
    }
    if (Fingerprint(region.data(), region.size(), index.head.originalSize) != index.head.fingerprint) {
        check->why = index.records.size() < index.head.records
                         ? "it ends before its last record, and what it holds does not give back the archive it was written for"
                         : "its records do not give back the archive it was written for";
        return 0;
    }
    check->verdict = JournalCheck::Verdict::Fits;
    return 0;
}

// --- the transaction -----------------------------------------------------

void Transaction::Attach(const platform::File& file, std::string path, std::string journalPath, uint64_t size) {
    file_ = &file;
    path_ = std::move(path);
    journalPath_ = std::move(journalPath);
    size_ = committed_ = tailEnd_ = size;
    pending_.clear();
    pool_.clear();
    pendingBytes_ = 0;
    state_ = State::Clean;
}

void Transaction::Detach() {
    if (file_ != nullptr && state_ != State::Lost) Rollback();
    file_ = nullptr;
    state_ = State::Clean;
}

ArchiveStatus Transaction::Failure(ArchiveError error, int err) const { return FailureOf(error, err, path_); }

ArchiveStatus Transaction::Refused() const { return Failure(ArchiveError::WriteFailed, EIO); }

ArchiveStatus Transaction::Failing(ArchiveStatus status) {
    if (!status.ok() && state_ != State::Lost) state_ = State::Failed;
    return status;
}

ArchiveStatus Transaction::Undo(ArchiveStatus failure) {
    Rollback();
    failure.undone = true;
    return failure;
}

ArchiveStatus Transaction::Touch() {
    if (state_ == State::Failed || state_ == State::Lost) return Refused();
    state_ = State::Changing;
    return {};
}

ArchiveStatus Transaction::WriteTail(uint64_t at, const uint8_t* bytes, size_t n) {
    if (state_ == State::Failed || state_ == State::Lost) return Refused();
    state_ = State::Changing;
    // Counted before the write, so that a write that lands in part is cut
    // off again too.
    tailEnd_ = std::max(tailEnd_, at + n);
    if (int err = file_->WriteAt(at, bytes, n)) return Failing(Failure(ArchiveError::WriteFailed, err));
    return {};
}

ArchiveStatus Transaction::CopyToTail(const platform::File& from, uint64_t fromOffset, uint64_t at, uint64_t n,
                                      bool* sourceFailed) {
    *sourceFailed = false;
    if (state_ == State::Failed || state_ == State::Lost) return Refused();
    state_ = State::Changing;
    tailEnd_ = std::max(tailEnd_, at + n);
    if (int err = platform::CopyBytes(from, fromOffset, *file_, at, n, &copy_, sourceFailed)) {
        ArchiveStatus failure = Failure(*sourceFailed ? ArchiveError::ReadFailed : ArchiveError::WriteFailed, err);
        return *sourceFailed ? failure : Failing(failure);
    }
    return {};
}

ArchiveStatus Transaction::TrimTail(uint64_t end) {
    if (tailEnd_ <= end) return {};
    if (int err = file_->Truncate(end)) return Failing(Failure(ArchiveError::WriteFailed, err));
    tailEnd_ = end;
    return {};
}

uint64_t Transaction::PhysicalOffset(uint64_t offset) const {
    for (const PendingWrite& write : pending_) {
        if (write.offset >= committed_ && write.offset <= offset && offset < write.offset + write.length) {
            return write.from + (offset - write.offset);
        }
    }
    return offset;
}

ArchiveStatus Transaction::Append(uint64_t start, uint32_t length, const uint8_t* bytes, uint64_t* offset) {
    if (state_ == State::Failed || state_ == State::Lost) return Refused();
    if (size_ + length > kMaxFileSize) return Failure(ArchiveError::ArchiveTooLarge);
    state_ = State::Changing;
    if (bytes != nullptr && length > 0) {
        if (ArchiveStatus status = WriteTail(start, bytes, length); !status.ok()) return status;
    }
    if (ArchiveStatus status = TrimTail(start + length); !status.ok()) return status;
    // Behind bytes that wait in the tail: moved to its offset by the commit.
    if (start != size_ && length > 0) pending_.push_back(PendingWrite{size_, length, false, start});
    *offset = size_;
    size_ += length;
    return {};
}

ArchiveStatus Transaction::Overwrite(uint64_t offset, uint32_t length, const uint8_t* bytes, uint64_t start,
                                     bool tailAllowed) {
    if (state_ == State::Failed || state_ == State::Lost) return Refused();
    state_ = State::Changing;
    if (length == 0) return TrimTail(start);
    if (offset >= committed_) {
        // Bytes of this transaction: written where they lie now.
        const uint64_t target = PhysicalOffset(offset);
        const int err = bytes != nullptr ? file_->WriteAt(target, bytes, length)
                                         : platform::CopyBytes(*file_, start, *file_, target, length, &copy_);
        if (err != 0) return Failing(Failure(ArchiveError::WriteFailed, err));
        return TrimTail(start);
    }
    if (bytes != nullptr && (pool_.size() + length <= kPendingMemory || !tailAllowed)) {
        const size_t at = pool_.size();
        if (int err = platform::ResizeBuffer(&pool_, at + length)) return Failure(ArchiveError::NoMemory, err);
        std::memcpy(pool_.data() + at, bytes, length);
        pending_.push_back(PendingWrite{offset, length, true, at});
        pendingBytes_ += length;
        return TrimTail(start);
    }
    if (bytes != nullptr) {
        if (ArchiveStatus status = WriteTail(start, bytes, length); !status.ok()) return status;
    }
    if (ArchiveStatus status = TrimTail(start + length); !status.ok()) return status;
    pending_.push_back(PendingWrite{offset, length, false, start});
    pendingBytes_ += length;
    return {};
}

ArchiveStatus Transaction::Read(uint64_t offset, uint8_t* destination, size_t n) const {
    if (int err = file_->ReadExactAt(offset, destination, n)) return Failure(ArchiveError::ReadFailed, err);
    for (const PendingWrite& write : pending_) {
        const uint64_t lo = std::max(offset, write.offset);
        const uint64_t hi = std::min(offset + n, write.offset + write.length);
        if (lo >= hi) continue;
        uint8_t* to = destination + (lo - offset);
        const uint64_t at = write.from + (lo - write.offset);
        if (write.inMemory) {
            std::memcpy(to, pool_.data() + at, hi - lo);
        } else if (int err = file_->ReadExactAt(at, to, hi - lo)) {
            return Failure(ArchiveError::ReadFailed, err);
        }
    }
    return {};
}

void Transaction::Settle() {
    pending_.clear();
    pool_.clear();
    pendingBytes_ = 0;
    state_ = State::Clean;
}

void Transaction::Rollback() {
    if (state_ == State::Clean || state_ == State::Lost || file_ == nullptr) return;
    if (tailEnd_ != committed_ && file_->Truncate(committed_) == 0) tailEnd_ = committed_;
    // A tail that could not be cut stays as bytes no entry uses.
    size_ = tailEnd_;
    Settle();
}

// --- the commit, phase by phase ---------------------------------------------

// Memory that runs out in the middle (a container of the plan) is a
// failure like any other: before the journal is durable nothing was
// touched; after it, the old bytes go back or the journal stays.
ArchiveStatus Transaction::Commit(Directory& directory) {
    bool durable = false;
    try {
        return Commit(directory, &durable);
    } catch (const std::bad_alloc&) {
        if (!durable) return Undo(Failure(ArchiveError::NoMemory, ENOMEM));
        state_ = State::Lost;
        ArchiveStatus failure = Failure(ArchiveError::NoMemory, ENOMEM);
        failure.undone = true;
        return failure;
    }
}

ArchiveStatus Transaction::Commit(Directory& directory, bool* durable) {
    if (state_ == State::Failed || state_ == State::Lost) return Refused();
    if (state_ == State::Clean) return {};
    Plan plan;
    if (ArchiveStatus status = PlanCommit(directory, &plan); !status.ok()) return Undo(status);
    if (plan.regions.empty() && plan.stretches.empty() && size_ == committed_) {
        // Nothing changes; only overwrites that proved the same may wait in
        // the tail.
        if (ArchiveStatus status = TrimTail(committed_); !status.ok()) return Undo(status);
        Settle();
        return {};
    }
    JournalWriter journal;
    if (ArchiveStatus status = WriteJournal(directory, plan, &journal); !status.ok()) return Undo(status);
    *durable = true;
    if (ArchiveStatus status = WriteChange(plan); !status.ok()) return PutBack(status, &journal);
    if (ArchiveStatus status = RemoveJournal(&journal); !status.ok()) return PutBack(status, &journal);
    directory.WriteBackDone(plan.stretches);
    committed_ = size_;
    Settle();
    return {};
}

// What the commit will write: the directory's changed stretches, and the
// overwrites of committed bytes, joined where they overlap, that change
// something (a recompress may give the very same stream).
ArchiveStatus Transaction::PlanCommit(Directory& directory, Plan* plan) {
    const size_t known = directory.DiskEnd();
    const size_t end = directory.WriteBackEnd();
    if (known < end) {
        std::vector<uint8_t> more(end - known);
        if (int err = file_->ReadExactAt(known, more.data(), more.size())) {
            return Failure(ArchiveError::ReadFailed, err);
        }
        directory.ExtendDisk(more.data(), more.size());
    }
    plan->stretches = directory.PlanWriteBack();

    std::vector<Region> regions;
    for (const PendingWrite& write : pending_) {
        if (write.offset < committed_) regions.push_back({write.offset, write.length});
    }
    std::sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) { return a.offset < b.offset; });
    platform::ByteBuffer old;
    platform::ByteBuffer now;
    if (!regions.empty()) {
        if (int err = platform::ResizeBuffer(&old, kPiece)) return Failure(ArchiveError::NoMemory, err);
        if (int err = platform::ResizeBuffer(&now, kPiece)) return Failure(ArchiveError::NoMemory, err);
    }
    for (size_t i = 0; i < regions.size();) {
        Region joined = regions[i];
        for (++i; i < regions.size() && regions[i].offset < joined.offset + joined.length; ++i) {
            joined.length = std::max(joined.length, regions[i].offset + regions[i].length - joined.offset);
        }
        bool same = true;
        for (uint64_t done = 0; same && done < joined.length;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(joined.length - done, kPiece));
            if (int err = file_->ReadExactAt(joined.offset + done, old.data(), n)) {
                return Failure(ArchiveError::ReadFailed, err);
            }
            if (ArchiveStatus status = Read(joined.offset + done, now.data(), n); !status.ok()) return status;
            same = std::memcmp(old.data(), now.data(), n) == 0;
            done += n;
        }
        if (!same) plan->regions.push_back(joined);
    }
    return {};
}

// Invariants 1 and 3: the old bytes of every region, with the sums of the
// new ones, durable before any of them is touched. The directory's
// stretches lie before every entry, so the records come in order.
ArchiveStatus Transaction::WriteJournal(const Directory& directory, const Plan& plan, JournalWriter* journal) {
    JournalHead head;
    head.originalSize = committed_;
    head.file = file_->Id();
    head.fingerprint = Fingerprint(directory.DiskBytes(), directory.DiskEnd(), committed_);
    head.records = static_cast<uint32_t>(plan.stretches.size() + plan.regions.size());
    auto failed = [&](int err) {
        ArchiveStatus status = Failure(ArchiveError::JournalFailed, err);
        status.file = journalPath_;
        status.detail = path_;
        return status;
    };
    if (int err = journal->Begin(file_->env(), journalPath_, head, *file_)) return failed(err);
    for (const Directory::Stretch& stretch : plan.stretches) {
        ByteSource before{stretch.old.data(), nullptr, 0, {}};
        ByteSource after{stretch.bytes.data(), nullptr, 0, {}};
        if (int err = journal->Add(stretch.offset, stretch.bytes.size(), before, after)) return failed(err);
    }
    for (const Region& region : plan.regions) {
        ByteSource before{nullptr, file_, region.offset, {}};
        ByteSource after;
        after.read = [&](uint64_t done, uint8_t* into, size_t n) {
            const ArchiveStatus status = Read(region.offset + done, into, n);
            return status.ok() ? 0 : (status.err != 0 ? status.err : EIO);
        };
        if (int err = journal->Add(region.offset, region.length, before, after)) return failed(err);
    }
    if (int err = journal->Finish()) return failed(err);
    return {};
}

// The change itself: the overwrites (read as the commit leaves them, out of
// memory or the tail), then the entries appended behind waiting overwrites
// moved down to their offsets (each lands before its bytes and after the
// ones already moved), the directory, the tail cut off, all synced.
ArchiveStatus Transaction::WriteChange(const Plan& plan) {
    auto failed = [&](int err) { return Failure(ArchiveError::WriteFailed, err); };
    if (!plan.regions.empty() && copy_.size() < kPiece) {
        if (int err = platform::ResizeBuffer(&copy_, kPiece)) return Failure(ArchiveError::NoMemory, err);
    }
    for (const Region& region : plan.regions) {
        for (uint64_t done = 0; done < region.length;) {
            // Pieces end on sector boundaries: a sector that a power cut
            // catches between two writes would hold neither its old bytes
            // nor its new ones, and the journal's check could not tell it
            // from a sector of another archive.
            const uint64_t at = region.offset + done;
            uint64_t end = std::min(region.offset + region.length, at + kPiece);
            if (end < region.offset + region.length && end / kJournalSectorSize * kJournalSectorSize > at) {
                end = end / kJournalSectorSize * kJournalSectorSize;
            }
            const size_t n = static_cast<size_t>(end - at);
            if (ArchiveStatus status = Read(region.offset + done, copy_.data(), n); !status.ok()) return status;
            if (int err = file_->WriteAt(region.offset + done, copy_.data(), n)) return failed(err);
            done += n;
        }
    }
    for (const PendingWrite& write : pending_) {
        if (write.offset < committed_) continue;
        if (int err = platform::CopyBytes(*file_, write.from, *file_, write.offset, write.length, &copy_)) {
            return failed(err);
        }
    }
    for (const Directory::Stretch& stretch : plan.stretches) {
        if (int err = file_->WriteAt(stretch.offset, stretch.bytes.data(), stretch.bytes.size())) return failed(err);
    }
    if (tailEnd_ > size_) {
        if (int err = file_->Truncate(size_)) return failed(err);
        tailEnd_ = size_;
    }
    if (int err = file_->Sync()) return failed(err);
    return {};
}

ArchiveStatus Transaction::RemoveJournal(JournalWriter* journal) {
    int err = journal->Remove();
    if (err == 0) err = file_->env().SyncDirectoryOf(journalPath_);
    if (err == 0) return {};
    ArchiveStatus status = Failure(ArchiveError::JournalFailed, err);
    status.file = journalPath_;
    status.detail = path_;
    return status;
}

ArchiveStatus Transaction::PutBack(ArchiveStatus failure, JournalWriter* journal) {
    JournalIndex index;
    int err = ParseJournal(journal->Contents(), &index);
    if (err == 0) err = ApplyJournal(journal->Contents(), index, *file_);
    if (err == 0) {
        tailEnd_ = committed_;
        if (journal->Remove() == 0 || !platform::PathExists(file_->env(), journalPath_)) {
            file_->env().SyncDirectoryOf(journalPath_);
        }
        return Undo(failure);
    }
    // The journal stays and the next open finishes the job.
    state_ = State::Lost;
    pending_.clear();
    pool_.clear();
    pendingBytes_ = 0;
    failure.undone = true;
    return failure;
}

}  // namespace tarvex
