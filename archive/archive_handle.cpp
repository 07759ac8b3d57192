// Opening, creating and closing the archive, lookup by name, and the
// transactions that carry every change to the file.
#include "archive/archive_handle.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarvex {
namespace {

// A run that waited for the lock may find that a rename put another file
// under the name meanwhile (a pack over a link to its copy): it opens the
// name again, this many times at most.
constexpr int kOpenAttempts = 8;

}  // namespace

ArchiveStatus ArchiveHandle::Failure(ArchiveError error, int err, std::string_view entry) const {
    return FailureOf(error, err, path_, std::string(entry));
}

ArchiveStatus ArchiveHandle::Undo(ArchiveStatus failure) {
    Rollback();
    failure.undone = true;
    return failure;
}

ArchiveStatus ArchiveHandle::Open(const std::string& path, bool readOnly) {
    Close();
    path_ = path;
    platform::File file;
    for (int attempt = 0;; ++attempt) {
        if (int err = file.Open(env_, path, readOnly ? platform::File::Mode::Read
                                               : platform::File::Mode::ReadWrite)) {
            return Failure(ArchiveError::OpenFailed, err);
        }
        if (int err = file.LockExclusive()) return Failure(ArchiveError::OpenFailed, err);
        if (file.IsSameFileAs(path)) break;
        if (attempt + 1 == kOpenAttempts) return Failure(ArchiveError::OpenFailed, EAGAIN);
    }
    file_ = std::move(file);
    readOnly_ = readOnly;
    ArchiveStatus status = RollBackJournal(readOnly);
    if (status.ok()) status = LoadDirectory();
    if (!status.ok()) {
        file_.Close();
        readOnly_ = false;
    }
    return status;
}

// An earlier run stopped in the middle of a change: its journal holds what
// the change overwrote. Held under the lock, so no other run is changing
// the file now.
ArchiveStatus ArchiveHandle::RollBackJournal(bool readOnly) {
    const std::string journalPath = JournalPathFor(path_);
    bool found = false;
    bool usable = false;
    JournalIndex journal;
    platform::File journalFile;
    if (int err = ScanJournal(env_, journalPath, &found, &usable, &journal, &journalFile)) {
        return Failure(ArchiveError::JournalPending, err);
    }
    if (!found) return {};
    if (readOnly) return usable ? Failure(ArchiveError::JournalPending) : ArchiveStatus{};
    if (usable) {
        uint64_t size = 0;
        int err = file_.Size(&size);
        if (err == 0) err = RestoreFromJournal(journalFile, journal, file_, &copy_);
        if (err == 0 && size != journal.originalSize) err = file_.Truncate(journal.originalSize);
        if (err == 0) err = file_.Sync();
        if (err != 0) return Failure(ArchiveError::JournalPending, err);
    }
    journalFile.Close();
    // Rolled back, or never complete enough to have let the change begin.
    int err = env_.Remove(journalPath);
    if (err == 0) err = env_.SyncDirectoryOf(journalPath);
    if (err != 0) return Failure(ArchiveError::JournalPending, err);
    return {};
}

ArchiveStatus ReadDirectoryRegion(const platform::File& file, const std::string& path, uint32_t extra,
                                  DirectoryRegion* region) {
    auto failure = [&](ArchiveError error, int err = 0) { return FailureOf(error, err, path); };
    if (int err = file.Size(&region->fileSize)) return failure(ArchiveError::ReadFailed, err);
    if (region->fileSize < kDataStart) return failure(ArchiveError::TooShort);
    uint8_t headerBytes[kHeaderSize];
    if (int err = file.ReadExactAt(0, headerBytes, kHeaderSize)) return failure(ArchiveError::ReadFailed, err);
    region->header = DecodeHeader(headerBytes);
    if (!region->header.HasValidMagic()) return failure(ArchiveError::NotKeg);
    if (region->header.count > kSlotCount) return failure(ArchiveError::TooManyEntries);
    const uint32_t toRead = std::min(region->header.count + extra, kSlotCount);
    if (int err = platform::ResizeBuffer(&region->slots, static_cast<size_t>(toRead) * kSlotSize)) {
        return failure(ArchiveError::NoMemory, err);
    }
    if (int err = file.ReadExactAt(kHeaderSize, region->slots.data(), region->slots.size())) {
        return failure(ArchiveError::ReadFailed, err);
    }
    return {};
}

ArchiveStatus ArchiveHandle::LoadDirectory() {
    // The used slots, and the first empty one behind them, which a run of an
    // earlier version stopped in the middle of an insert may have filled.
    DirectoryRegion region;
    if (ArchiveStatus status = ReadDirectoryRegion(file_, path_, 1, &region); !status.ok()) return status;
    directory_.Load(region.header, region.slots.data(), region.slots.size());
    fileSize_ = region.fileSize;
    committedSize_ = region.fileSize;
    tailEnd_ = region.fileSize;
    FindEntryPastEnd();
    changed_ = false;
    currentIndex_ = -1;
    return {};
}

ArchiveStatus ArchiveHandle::Create(const std::string& path) {
    if (IsOpen()) return Failure(ArchiveError::CreateFailed, EBUSY);
    path_ = path;
    platform::NewFile fresh;
    if (int err = fresh.Begin(env_, path)) return Failure(ArchiveError::CreateFailed, err);
    // A fresh header and 10000 empty slots.
    platform::ByteBuffer bytes;
    if (int err = platform::ResizeBuffer(&bytes, kDataStart)) return Failure(ArchiveError::NoMemory, err);
    std::fill(bytes.begin(), bytes.end(), 0);
    EncodeHeader(ArchiveHeader{}, bytes.data());
    int err = fresh.Contents().WriteAt(0, bytes.data(), bytes.size());
    // The archive appears under its name complete or not at all; an archive
    // that another run created meanwhile is kept and used.
    if (err == 0) {
        err = fresh.Commit(false);
        if (err == EEXIST) err = 0;
    }
    if (err != 0) return Failure(ArchiveError::CreateFailed, err);
    return {};
}

void ArchiveHandle::Close() {
    if (!IsOpen()) return;
    Rollback();
    directory_ = tarvex::Directory();
    file_.Close();
    readOnly_ = false;
    fileSize_ = 0;
    committedSize_ = 0;
    tailEnd_ = 0;
    currentIndex_ = -1;
    readerReady_ = false;
}

const DirectorySlot* ArchiveHandle::FindSlot(std::string_view name) const {
    if (!IsOpen()) return nullptr;
    const int32_t index = directory_.Find(name);
    return index >= 0 ? &directory_.At(index) : nullptr;
}

ArchiveStatus ArchiveHandle::CheckWritable() const {
    if (!IsOpen()) return Failure(ArchiveError::NotOpen);
    if (readOnly_) return Failure(ArchiveError::ReadOnly);
    return {};
}

bool ArchiveHandle::EntryInsideFile(const DirectorySlot& slot) const {
    const uint64_t length = slot.StoredLength();
    if (length == 0) return true;
    return slot.offset >= kDataStart && slot.offset + length <= fileSize_;
}

// The commit. The journal takes the old contents of every region about to
// be overwritten (the entries replaced in place and the directory region),
// reading them in pieces, and is on disk before the first of them is
// touched; the bytes appended since the last commit need no journal, since
// rolling back cuts the file to its committed length. Overwrites waiting in
// the tail are copied into their places, entries appended behind them moved
// to their offsets, and the tail cut off. Once the archive is synced the
// journal goes, and with the directory synced the change is made.
ArchiveStatus ArchiveHandle::Commit() {
    if (!changed_) return {};
    // The directory region as far as the write-back reaches must be known.
    const size_t known = directory_.DiskEnd();
    const size_t end = directory_.WriteBackEnd();
    if (known < end) {
        std::vector<uint8_t> more(end - known);
        if (int err = file_.ReadExactAt(known, more.data(), more.size())) {
            return Undo(Failure(ArchiveError::ReadFailed, err));
        }
        directory_.ExtendDisk(more.data(), more.size());
    }
    const tarvex::Directory::WriteBack plan = directory_.PlanWriteBack();

    // Overwrites of committed bytes that change something, in order.
    std::vector<const PendingWrite*> writes;
    for (size_t i = 0; i < pending_.size(); ++i) {
        if (pending_[i].offset >= committedSize_) continue;  // a move within the tail
        int err = 0;
        const bool same = Unchanging(i, &err);
        if (err != 0) return Undo(Failure(ArchiveError::ReadFailed, err));
        if (!same) writes.push_back(&pending_[i]);
    }
    auto done = [&]() {
        pending_.clear();
        pool_.clear();
        pendingBytes_ = 0;
        changed_ = false;
    };
    if (writes.empty() && plan.empty() && fileSize_ == committedSize_) {
        // Nothing changes; only overwrites that proved the same may wait in
        // the tail.
        if (int err = TrimTail(committedSize_)) return Undo(Failure(ArchiveError::WriteFailed, err));
        done();
        return {};
    }

    const std::string journalPath = JournalPathFor(path_);
    JournalWriter journal;
    int err = journal.Begin(env_, journalPath, committedSize_);
    for (const PendingWrite* write : writes) {
        if (err == 0) err = journal.AddFromFile(write->offset, file_, write->length);
    }
    for (const tarvex::Directory::Stretch& stretch : plan) {
        if (err == 0) err = journal.Add(stretch.offset, stretch.old.data(), stretch.old.size());
    }
    if (err == 0) err = journal.Finish();
    if (err != 0) return Undo(Failure(ArchiveError::WriteFailed, err));

    for (const PendingWrite* write : writes) {
        if (err != 0) break;
        err = write->inMemory ? file_.WriteAt(write->offset, pool_.data() + write->from, write->length)
                              : platform::CopyBytes(file_, write->from, file_, write->offset, write->length, &copy_);
    }
    // Entries appended behind waiting overwrites move down to their
    // offsets, in order: each lands before its bytes and after the ones
    // already moved.
    for (const PendingWrite& write : pending_) {
        if (err == 0 && write.offset >= committedSize_) {
            err = platform::CopyBytes(file_, write.from, file_, write.offset, write.length, &copy_);
        }
    }
    for (const tarvex::Directory::Stretch& stretch : plan) {
        if (err == 0) err = file_.WriteAt(stretch.offset, stretch.bytes.data(), stretch.bytes.size());
    }
    if (err == 0) err = TrimTail(fileSize_);
    if (err == 0) err = file_.Sync();
    if (err == 0) err = env_.Remove(journalPath);
    if (err == 0) err = env_.SyncDirectoryOf(journalPath);
    if (err != 0) {
        // Put the old contents back now. Should that fail too, the journal
        // stays and the next open finishes the job; this handle is done.
        if (Restore(journal) == 0) {
            if (platform::PathExists(env_, journalPath) && env_.Remove(journalPath) == 0) {
                env_.SyncDirectoryOf(journalPath);
            }
            return Undo(Failure(ArchiveError::WriteFailed, err));
        }
        done();
        Close();
        ArchiveStatus failure = Failure(ArchiveError::WriteFailed, err);
        failure.undone = true;
        return failure;
    }
    directory_.WriteBackDone(plan);
    committedSize_ = fileSize_;
    done();
    return {};
}

// True when the pending write at i leaves its bytes as they are (a
// recompress that gives the same stream) and no other pending write covers
// any of them: then it needs neither journal nor write.
bool ArchiveHandle::Unchanging(size_t i, int* err) {
    *err = 0;
    const PendingWrite& write = pending_[i];
    for (size_t j = 0; j < pending_.size(); ++j) {
        const PendingWrite& other = pending_[j];
        if (j != i && other.offset < write.offset + write.length && write.offset < other.offset + other.length) {
            return false;
        }
    }
    constexpr size_t kPiece = 65536;
    if (copy_.size() < 2 * kPiece) {
        if ((*err = platform::ResizeBuffer(&copy_, 2 * kPiece)) != 0) return false;
    }
    uint8_t* old = copy_.data();
    uint8_t* now = copy_.data() + kPiece;
    for (uint64_t done = 0; done < write.length;) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(write.length - done, kPiece));
        if ((*err = file_.ReadExactAt(write.offset + done, old, piece)) != 0) return false;
        const uint8_t* replacement = pool_.data() + write.from + done;
        if (!write.inMemory) {
            if ((*err = file_.ReadExactAt(write.from + done, now, piece)) != 0) return false;
            replacement = now;
        }
        if (std::memcmp(old, replacement, piece) != 0) return false;
        done += piece;
    }
    return true;
}

void ArchiveHandle::Rollback() {
    if (!changed_) return;
    if (tailEnd_ != committedSize_ && file_.Truncate(committedSize_) == 0) tailEnd_ = committedSize_;
    // A tail that could not be cut stays as bytes no entry uses.
    fileSize_ = tailEnd_;
    pending_.clear();
    pool_.clear();
    pendingBytes_ = 0;
    directory_.Revert();
    FindEntryPastEnd();
    changed_ = false;
    currentIndex_ = -1;
    readerReady_ = false;
}

// Only a damaged archive has one (a file cut short); appends are refused
// while it is there, so only a delete or a rollback can change the answer.
void ArchiveHandle::FindEntryPastEnd() {
    pastEnd_.clear();
    for (const DirectorySlot& slot : directory_.Slots()) {
        if (slot.StoredLength() > 0 && uint64_t{slot.offset} + slot.StoredLength() > fileSize_) {
            pastEnd_ = std::string(slot.Name());
            return;
        }
    }
}

int ArchiveHandle::Restore(const JournalWriter& journal) {
    if (int err = RestoreFromJournal(journal.Contents(), journal.Index(), file_, &copy_)) return err;
    if (tailEnd_ != committedSize_) {
        if (int err = file_.Truncate(committedSize_)) return err;
        tailEnd_ = committedSize_;
        fileSize_ = committedSize_;
    }
    return file_.Sync();
}

}  // namespace tarvex
