// Opening, creating and closing the archive, lookup by name, and the
// transactions that carry every change to the file.
#include "archive/archive_handle.h"

#include <algorithm>
#include <cerrno>

namespace tarvex {
namespace {

// A run that waited for the lock may find that a rename put another file
// under the name meanwhile (a pack over a link to its copy): it opens the
// name again, this many times at most.
constexpr int kOpenAttempts = 8;

}  // namespace

ArchiveStatus ArchiveHandle::Failure(ArchiveError error, int err, std::string_view entry) const {
    ArchiveStatus status;
    status.error = error;
    status.err = err;
    status.entry = std::string(entry);
    status.file = path_;
    return status;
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
        if (int err = file.Open(path, readOnly ? platform::File::Mode::Read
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
    Journal journal;
    if (int err = ReadJournal(journalPath, &found, &usable, &journal)) {
        return Failure(ArchiveError::JournalPending, err);
    }
    if (!found) return {};
    if (readOnly) return usable ? Failure(ArchiveError::JournalPending) : ArchiveStatus{};
    if (usable) {
        uint64_t size = 0;
        if (int err = file_.Size(&size)) return Failure(ArchiveError::JournalPending, err);
        committedSize_ = journal.originalSize;
        fileSize_ = size;
        if (int err = Restore(journal.records)) return Failure(ArchiveError::JournalPending, err);
    }
    // Rolled back, or never complete enough to have let the change begin.
    int err = platform::RemoveFile(journalPath);
    if (err == 0) err = platform::SyncDirectoryOf(journalPath);
    if (err != 0) return Failure(ArchiveError::JournalPending, err);
    return {};
}

ArchiveStatus ArchiveHandle::LoadDirectory() {
    uint64_t size = 0;
    if (int err = file_.Size(&size)) return Failure(ArchiveError::ReadFailed, err);
    if (size < kDataStart) return Failure(ArchiveError::TooShort);
    uint8_t headerBytes[kHeaderSize];
    if (int err = file_.ReadExactAt(0, headerBytes, kHeaderSize)) return Failure(ArchiveError::ReadFailed, err);
    const ArchiveHeader header = DecodeHeader(headerBytes);
    if (!header.HasValidMagic()) return Failure(ArchiveError::NotKeg);
    if (header.count > kSlotCount) return Failure(ArchiveError::TooManyEntries);
    // The used slots, and the first empty one behind them, which a run of an
    // earlier version stopped in the middle of an insert may have filled.
    const uint32_t toRead = std::min(header.count + 1, kSlotCount);
    std::vector<uint8_t> slots;
    if (int err = platform::ResizeBuffer(&slots, static_cast<size_t>(toRead) * kSlotSize)) {
        return Failure(ArchiveError::NoMemory, err);
    }
    if (int err = file_.ReadExactAt(kHeaderSize, slots.data(), slots.size())) {
        return Failure(ArchiveError::ReadFailed, err);
    }
    directory_.Load(header, slots.data(), slots.size());
    fileSize_ = size;
    committedSize_ = size;
    FindEntryPastEnd();
    changed_ = false;
    currentIndex_ = -1;
    return {};
}

ArchiveStatus ArchiveHandle::Create(const std::string& path) {
    if (IsOpen()) return Failure(ArchiveError::CreateFailed, EBUSY);
    path_ = path;
    platform::NewFile fresh;
    if (int err = fresh.Begin(path)) return Failure(ArchiveError::CreateFailed, err);
    std::vector<uint8_t> bytes;
    if (int err = platform::ResizeBuffer(&bytes, kDataStart)) return Failure(ArchiveError::NoMemory, err);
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
    currentIndex_ = -1;
    unpacked_ = false;
    unpackBuffer_.clear();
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
// be overwritten (the entries replaced in place and the directory region)
// and is on disk before the first of them is touched; the bytes appended
// since the last commit need no journal, since rolling back cuts the file
// to its committed length. Once the archive is synced the journal goes, and
// with the directory synced the change is made.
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

    Journal journal;
    journal.originalSize = committedSize_;
    std::vector<const PendingWrite*> writes;
    for (const PendingWrite& write : pending_) {
        JournalRecord record;
        record.offset = write.offset;
        record.old.resize(write.bytes.size());
        if (int err = file_.ReadExactAt(write.offset, record.old.data(), record.old.size())) {
            return Undo(Failure(ArchiveError::ReadFailed, err));
        }
        // Bytes stored again as they were (a recompress that gives the same
        // stream) need neither journal nor write.
        if (record.old == write.bytes) continue;
        writes.push_back(&write);
        journal.records.push_back(std::move(record));
    }
    if (!plan.bytes.empty()) journal.records.push_back(JournalRecord{plan.offset, plan.old});
    if (journal.records.empty() && fileSize_ == committedSize_) {
        pending_.clear();
        pendingBytes_ = 0;
        changed_ = false;
        return {};
    }

    const std::string journalPath = JournalPathFor(path_);
    if (int err = WriteJournal(journalPath, journal)) return Undo(Failure(ArchiveError::WriteFailed, err));
    int err = 0;
    for (const PendingWrite* write : writes) {
        if (err == 0) err = file_.WriteAt(write->offset, write->bytes.data(), write->bytes.size());
    }
    if (err == 0 && !plan.bytes.empty()) err = file_.WriteAt(plan.offset, plan.bytes.data(), plan.bytes.size());
    if (err == 0) err = file_.Sync();
    if (err == 0) err = platform::RemoveFile(journalPath);
    if (err == 0) err = platform::SyncDirectoryOf(journalPath);
    if (err != 0) {
        // Put the old contents back now. Should that fail too, the journal
        // stays and the next open finishes the job; this handle is done.
        if (Restore(journal.records) == 0) {
            if (platform::PathExists(journalPath) && platform::RemoveFile(journalPath) == 0) {
                platform::SyncDirectoryOf(journalPath);
            }
            return Undo(Failure(ArchiveError::WriteFailed, err));
        }
        pending_.clear();
        changed_ = false;
        Close();
        ArchiveStatus failure = Failure(ArchiveError::WriteFailed, err);
        failure.undone = true;
        return failure;
    }
    directory_.WriteBackDone(plan);
    committedSize_ = fileSize_;
    pending_.clear();
    pendingBytes_ = 0;
    changed_ = false;
    return {};
}

void ArchiveHandle::Rollback() {
    if (!changed_) return;
    if (fileSize_ != committedSize_ && file_.Truncate(committedSize_) == 0) fileSize_ = committedSize_;
    pending_.clear();
    pendingBytes_ = 0;
    directory_.Revert();
    FindEntryPastEnd();
    changed_ = false;
    currentIndex_ = -1;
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

int ArchiveHandle::Restore(const std::vector<JournalRecord>& records) {
    // Latest first: where two records cover a byte, the earlier one holds
    // what the byte was before the change.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (int err = file_.WriteAt(it->offset, it->old.data(), it->old.size())) return err;
    }
    if (fileSize_ != committedSize_) {
        if (int err = file_.Truncate(committedSize_)) return err;
        fileSize_ = committedSize_;
    }
    return file_.Sync();
}

}  // namespace tarvex
