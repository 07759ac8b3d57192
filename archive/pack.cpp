// Whole-archive operations: the compacted copy and recompression.
#include "archive/archive_handle.h"
#include "archive/archive_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarvex {
namespace {

// The buffer of copies the kernel refuses.
constexpr size_t kCopyBufferSize = size_t{1} << 20;
// How much of the copy is handed to the disk at a time.
constexpr uint64_t kWritebackPiece = uint64_t{8} << 20;

}  // namespace

// The copy takes the name packedPath only when complete and on disk, so a
// failed or interrupted pack leaves any earlier copy alone.
ArchiveStatus ArchiveHandle::Pack(const std::string& packedPath, std::vector<ArchiveStatus>* leftOut) {
    if (!IsOpen()) return Failure(ArchiveError::NotOpen);
    leftOut->clear();
    notOnDisk_.clear();
    if (platform::IsSameFile(env_, packedPath, path_)) return Compact(leftOut);
    auto fail = [&](int err) { return FailureOf(ArchiveError::PackFailed, err, packedPath); };
    {
        platform::NewFile copy;
        if (int err = copy.Begin(env_, packedPath)) return fail(err);
        if (ArchiveStatus status = WritePacked(copy.Contents(), packedPath, leftOut); !status.ok()) return status;
        // A run may be changing the file the name holds now: the copy
        // replaces it only under its lock, and that file's journal goes with
        // it. No run waits for a lock while it holds another (two packs
        // crossed onto each other's archives would wait for ever): when that
        // lock is taken, this archive's own is let go first, the copy being
        // complete, and the handle is closed.
        platform::File target;
        const platform::FileId own = file_.Id();
        ArchiveStatus locked = LockReplaced(env_, packedPath, false, &target, &own);
        if (locked.error == ArchiveError::Busy) {
            Close();
            locked = LockReplaced(env_, packedPath, true, &target, &own);
        }
        if (!locked.ok()) return locked;
        if (!target.IsOpen() || !(target.Id() == own)) {
            // Under that lock no run is changing the file: a journal beside
            // it is what a run cut short left, and only applying it may
            // remove it. The copy does not take the name beside it, where
            // the journal would meet the copy (and a run that applied it
            // later would find a foreign file).
            std::string real;
            if (int err = platform::ResolveLinks(env_, packedPath, &real)) return fail(err);
            if (platform::PathExists(env_, JournalPathFor(real))) {
                ArchiveStatus status = FailureOf(ArchiveError::JournalPending, 0, packedPath);
                status.detail = JournalPathFor(real);
                return status;
            }
            if (int err = copy.Commit(true)) {
                if (!copy.Committed()) return fail(err);
                notOnDisk_ = packedPath + ": " + platform::ErrorText(err);
            }
            return {};
        }
    }
    // The name leads to this very archive after all (the first look at it
    // failed): an in-place pack, under the lock this run holds (never
    // waited for); the copy beside the name is gone.
    return Compact(leftOut);
}

ArchiveStatus ArchiveHandle::Compact(std::vector<ArchiveStatus>* leftOut) {
    if (ArchiveStatus status = CheckWritable(); !status.ok()) return status;
    leftOut->clear();
    notOnDisk_.clear();
    // In place, an entry left out would be gone: one that cannot be read
    // stops the compaction before anything is written.
    for (int32_t i = 0; i < Count(); ++i) {
        if (ArchiveStatus status = CheckReadable(directory_.At(i)); !status.ok()) return status;
    }
    auto fail = [&](int err) { return FailureOf(ArchiveError::PackFailed, err, path_); };
    platform::NewFile copy;
    if (int err = copy.Begin(env_, realPath_)) return fail(err);
    if (ArchiveStatus status = WritePacked(copy.Contents(), path_, leftOut); !status.ok()) return status;
    platform::FileInfo info;
    if (int err = file_.Info(&info)) return fail(err);
    if (int err = copy.Contents().env().SetMode(copy.Contents().handle(), info.mode)) return fail(err);
    // Under this run's lock, which every other run waits for and then finds
    // another file under the name.
    if (int err = copy.Commit(true)) {
        if (!copy.Committed()) return fail(err);
        notOnDisk_ = path_ + ": " + platform::ErrorText(err);
    }
    Close();
    return {};
}

// The compacted copy: a fresh header and directory, then every readable
// entry's stored bytes in directory order.
ArchiveStatus ArchiveHandle::WritePacked(const platform::File& out, const std::string& outPath,
                                         std::vector<ArchiveStatus>* leftOut) const {
    // Salvage: what cannot be read is left out, everything else is copied.
    // A damaged stream is copied as it is; the pack never inflates.
    std::vector<int32_t> sound;
    for (int32_t i = 0; i < Count(); ++i) {
        ArchiveStatus status = CheckReadable(directory_.At(i));
        if (status.ok()) {
            sound.push_back(i);
        } else {
            leftOut->push_back(std::move(status));
        }
    }
    auto fail = [&](ArchiveError error, int err, std::string_view entry) {
        ArchiveStatus status = Failure(error, err, entry);
        if (error == ArchiveError::PackFailed) status.file = outPath;
        return status;
    };
    // A fresh header and 10000 empty slots; the real ones follow at the end.
    platform::ByteBuffer buffer;
    if (int err = platform::ResizeBuffer(&buffer, std::max<size_t>(kCopyBufferSize, kDataStart))) {
        return fail(ArchiveError::NoMemory, err, {});
    }
    std::fill(buffer.begin(), buffer.begin() + kDataStart, 0);
    EncodeHeader(ArchiveHeader{}, buffer.data());
    if (int err = out.WriteAt(0, buffer.data(), kDataStart)) {
        return fail(ArchiveError::PackFailed, err, {});
    }

    // Entries that lie end to end in the source, in directory order, form a
    // run, copied in one piece: by the kernel where it can, else through the
    // buffer. Memory stays the same whatever the entry sizes.
    std::vector<DirectorySlot> packed;
    packed.reserve(sound.size());
    uint64_t position = kDataStart;
    uint64_t written = 0;  // the copy up to here is on its way to the disk
    for (size_t k = 0; k < sound.size();) {
        uint64_t runStart = 0;
        uint64_t runLength = 0;
        const DirectorySlot& first = directory_.At(sound[k]);
        for (; k < sound.size(); ++k) {
            const DirectorySlot& slot = directory_.At(sound[k]);
            const uint64_t length = slot.StoredLength();
            if (length > 0 && runLength > 0 && slot.offset != runStart + runLength) break;
            if (length > 0 && runLength == 0) runStart = slot.offset;
            if (position + runLength + length > kMaxFileSize) return fail(ArchiveError::ArchiveTooLarge, 0, {});
            // Slots without a name or without a payload are dropped; their
            // bytes, if any, stay in the copy unreferenced.
            if (!slot.Name().empty() && slot.size != 0) {
                DirectorySlot moved = slot;
                moved.offset = static_cast<uint32_t>(position + runLength);
                packed.push_back(moved);
            }
            runLength += length;
        }
        // In pieces, each handed to the disk as soon as it is copied: the
        // final sync then finds little left to wait for.
        for (uint64_t done = 0; done < runLength;) {
            const uint64_t piece = std::min<uint64_t>(runLength - done, kWritebackPiece);
            bool sourceFailed = false;
            if (int err = platform::CopyBytes(file_, runStart + done, out, position + done, piece, &buffer,
                                              &sourceFailed)) {
                return sourceFailed ? fail(ArchiveError::ReadFailed, err, first.Name())
                                    : fail(ArchiveError::PackFailed, err, {});
            }
            done += piece;
            if (position + done - written >= kWritebackPiece) {
                out.StartWriteback(written, position + done - written);
                written = position + done;
            }
        }
        position += runLength;
    }

    ArchiveHeader header = directory_.Header();
    header.count = static_cast<uint32_t>(packed.size());
    platform::ByteBuffer head;
    if (int err = platform::ResizeBuffer(&head, kHeaderSize + packed.size() * kSlotSize)) {
        return fail(ArchiveError::NoMemory, err, {});
    }
    EncodeHeader(header, head.data());
    for (size_t i = 0; i < packed.size(); ++i) {
        EncodeSlot(packed[i], &head[kHeaderSize + i * kSlotSize]);
    }
    if (int err = out.WriteAt(0, head.data(), head.size())) {
        return fail(ArchiveError::PackFailed, err, {});
    }
    return {};
}

}  // namespace tarvex
