// Opening, creating and closing the archive, lookup by name, and the
// commit, which the transaction carries out.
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

std::string IdText(const platform::FileId& id) {
    return "device " + std::to_string(id.device) + ", inode " + std::to_string(id.inode);
}

}  // namespace

ArchiveStatus ArchiveHandle::Failure(ArchiveError error, int err, std::string_view entry) const {
    return FailureOf(error, err, path_, std::string(entry));
}

ArchiveStatus ArchiveHandle::Undo(ArchiveStatus failure) {
    Rollback();
    failure.undone = true;
    return failure;
}

ArchiveStatus ArchiveHandle::Open(const std::string& path, bool readOnly, bool wait) {
    Close();
    path_ = path;
    notice_ = {};
    rolledBack_.clear();
    // The name is resolved once a round, and the file opened by its
    // resolved name without following a link there: the file opened and
    // the journal's name (beside the resolved name) belong together even
    // while someone re-points a link. Once the lock is held, the resolved
    // name must still be that very file, and the name given still lead
    // to it; else another round.
    const platform::File::Mode mode =
        platform::kNamesResolveLinks
            ? (readOnly ? platform::File::Mode::ReadNoFollow : platform::File::Mode::ReadWriteNoFollow)
            : (readOnly ? platform::File::Mode::Read : platform::File::Mode::ReadWrite);
    platform::File file;
    for (int attempt = 0;; ++attempt) {
        const bool last = attempt + 1 == kOpenAttempts;
        if (int err = platform::ResolveLinks(env_, path, &realPath_)) return Failure(ArchiveError::OpenFailed, err);
        if (int err = file.Open(env_, realPath_, mode)) {
            if (err == ELOOP && !last) continue;  // a link took the resolved name meanwhile
            return Failure(ArchiveError::OpenFailed, err);
        }
        if (int err = wait ? file.LockExclusive() : file.TryLockExclusive()) {
            return Failure(err == EWOULDBLOCK ? ArchiveError::Busy : ArchiveError::OpenFailed, err);
        }
        const bool resolvedIsFile = !platform::kNamesResolveLinks || platform::NameIsFile(env_, realPath_, file.Id());
        if (resolvedIsFile && file.IsSameFileAs(path)) break;
        if (last) return Failure(ArchiveError::OpenFailed, EAGAIN);
        file.Close();
    }
    file_ = std::move(file);
    readOnly_ = readOnly;
    journalPath_ = JournalPathFor(realPath_);
    platform::FileInfo info;
    ArchiveStatus status;
    if (int err = file_.Info(&info)) status = Failure(ArchiveError::OpenFailed, err);
    if (status.ok()) links_ = static_cast<uint32_t>(info.links);
    if (status.ok() && !readOnly && info.links > 1) {
        notice_ = Failure(ArchiveError::HardLinked);
        notice_.detail = std::to_string(info.links);
    }
    if (status.ok()) status = RollBackJournal(readOnly);
    if (status.ok()) status = LoadDirectory();
    if (!status.ok()) {
        file_.Close();
        readOnly_ = false;
        notice_ = {};
    }
    return status;
}

// An earlier run stopped in the middle of a change: its journal holds what
// the change overwrote. Held under the lock, so no other run is changing
// the file now.
ArchiveStatus ArchiveHandle::RollBackJournal(bool readOnly) {
    auto pending = [&](int err) {
        ArchiveStatus status = Failure(ArchiveError::JournalPending, err);
        status.detail = journalPath_;
        return status;
    };
    JournalCheck check;
    if (int err = CheckJournal(env_, file_, journalPath_, &check)) return pending(err);
    switch (check.verdict) {
        case JournalCheck::Verdict::None:
            return {};
        case JournalCheck::Verdict::DoesNotFit:
            notice_ = Failure(ArchiveError::JournalRefused);
            notice_.detail = check.why;
            notice_.entry = journalPath_;
            return {};
        case JournalCheck::Verdict::Fits: {
            if (readOnly) return pending(0);
            // The very file that was judged, not whatever has the name now.
            if (int err = ApplyJournal(check.journal, check.index, file_)) return pending(err);
            rolledBack_ = journalPath_;
            if (check.identityDiffers) {
                notice_ = Failure(ArchiveError::JournalMoved);
                notice_.entry = journalPath_;
                notice_.detail = IdText(check.written) + " (the archive is " + IdText(file_.Id()) + " now)";
            }
            break;
        }
        case JournalCheck::Verdict::Incomplete:
            // Never complete enough to have let the change begin.
            if (readOnly) return {};
            break;
    }
    int err = env_.Remove(journalPath_);
    if (err == 0) err = env_.SyncDirectoryOf(journalPath_);
    if (err != 0) return pending(err);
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
    transaction_.Attach(file_, path_, journalPath_, region.fileSize);
    FindEntryPastEnd();
    currentIndex_ = -1;
    return {};
}

ArchiveStatus ArchiveHandle::Create(const std::string& path) {
    if (IsOpen()) return Failure(ArchiveError::CreateFailed, EBUSY);
    path_ = path;
    std::string real;
    if (int err = platform::ResolveLinks(env_, path, &real)) return Failure(ArchiveError::CreateFailed, err);
    // Its journal, and its temporary files, take a name beside it longer
    // than its own.
    if (platform::BaseNameOf(real).size() + platform::kLongestSuffix > platform::kLongestName) {
        ArchiveStatus status = Failure(ArchiveError::CreateFailed, ENAMETOOLONG);
        status.detail = JournalPathFor(real);
        return status;
    }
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
    transaction_.Detach();
    directory_ = tarvex::Directory();
    file_.Close();
    readOnly_ = false;
    notice_ = {};
    links_ = 0;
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
    if (notice_.error == ArchiveError::HardLinked || notice_.error == ArchiveError::JournalRefused) return notice_;
    return {};
}

bool ArchiveHandle::EntryInsideFile(const DirectorySlot& slot) const {
    const uint64_t length = slot.StoredLength();
    if (length == 0) return true;
    return slot.offset >= kDataStart && slot.offset + length <= transaction_.Size();
}

ArchiveStatus ArchiveHandle::Commit() {
    const ArchiveStatus status = transaction_.Commit(directory_);
    if (status.ok()) return status;
    // The transaction rolled its bytes back; the directory follows.
    if (status.undone) directory_.Revert();
    FindEntryPastEnd();
    currentIndex_ = -1;
    readerReady_ = false;
    // The old bytes could not be put back: the journal stays for the next
    // open, and this handle is done.
    if (transaction_.state() == Transaction::State::Lost) Close();
    return status;
}

void ArchiveHandle::Rollback() {
    if (!IsOpen()) return;
    const bool changed = transaction_.state() != Transaction::State::Clean;
    transaction_.Rollback();
    if (!changed) return;
    directory_.Revert();
    FindEntryPastEnd();
    currentIndex_ = -1;
    readerReady_ = false;
}

// Only a damaged archive has one (a file cut short); appends are refused
// while it is there, so only a delete or a rollback can change the answer.
void ArchiveHandle::FindEntryPastEnd() {
    pastEnd_.clear();
    for (const DirectorySlot& slot : directory_.Slots()) {
        if (slot.StoredLength() > 0 && uint64_t{slot.offset} + slot.StoredLength() > transaction_.Size()) {
            pastEnd_ = std::string(slot.Name());
            return;
        }
    }
}

}  // namespace tarvex
