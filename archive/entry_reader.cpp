// Reading entries: their stored bytes as the commit will leave them, and
// their payloads, inflated by the codec (one definition of a sound stream).
#include "archive/archive_handle.h"

#include <algorithm>
#include <cerrno>

namespace tarvex {

// archive_ is cleared first so that a Begin that fails leaves the reader unusable; a later Read
// then reports NotOpen. The slot is copied into the reader, and a compressed entry's inflater is
// given this reader as its source.
ArchiveStatus EntryReader::Begin(const ArchiveHandle& archive, int32_t index) {
    archive_ = nullptr;
    if (!archive.IsOpen()) return archive.Failure(ArchiveError::NotOpen);
    slot_ = archive.directory_.At(index);
    position_ = 0;
    sourceFailure_ = {};
    if (ArchiveStatus status = archive.CheckReadable(slot_); !status.ok()) return status;
    archive_ = &archive;
    if (slot_.csize > 0) {
        if (CodecError error = inflater_.Begin(this, slot_.csize, slot_.size); error != CodecError::None) {
            ArchiveStatus status = Failed(error);
            // Failed still needs archive_, so it is cleared only after the status is built.
            archive_ = nullptr;
            return status;
        }
    }
    return {};
}

// The archive's status is kept so that Failed can return it in place of a codec error when the
// stream could not be read.
bool EntryReader::ReadStream(uint64_t at, uint8_t* into, size_t n) {
    sourceFailure_ = archive_->ReadStored(slot_, at, into, n);
    return sourceFailure_.ok();
}

ArchiveStatus EntryReader::Failed(CodecError error) {
    switch (error) {
        case CodecError::SourceFailed: return sourceFailure_;
        case CodecError::NoMemory: return archive_->Failure(ArchiveError::NoMemory, ENOMEM, slot_.Name());
        default: return archive_->Failure(ArchiveError::EntryDamaged, 0, slot_.Name());
    }
}

// Stored entries are read at position_ directly; compressed ones take the next n bytes from the
// inflater in order.
ArchiveStatus EntryReader::Read(uint8_t* destination, size_t n) {
    if (archive_ == nullptr) {
        ArchiveStatus status;
        status.error = ArchiveError::NotOpen;
        return status;
    }
    // A read past the entry's end fails with EINVAL before anything is read.
    if (n > Remaining()) return archive_->Failure(ArchiveError::ReadFailed, EINVAL, slot_.Name());
    if (slot_.csize == 0) {
        if (ArchiveStatus status = archive_->ReadStored(slot_, position_, destination, n); !status.ok()) return status;
    } else if (CodecError error = inflater_.Read(destination, n); error != CodecError::None) {
        return Failed(error);
    }
    position_ += static_cast<uint32_t>(n);
    return {};
}

// Clearing readerReady_ makes the next ReadEntry begin a fresh reader at the new index, even for
// the same name.
bool ArchiveHandle::BeginRead(std::string_view name) {
    readerReady_ = false;
    currentIndex_ = IsOpen() ? directory_.Find(name) : -1;
    return currentIndex_ >= 0;
}

ArchiveStatus ArchiveHandle::ReadEntry(uint8_t* destination, size_t n) {
    if (!IsOpen() || currentIndex_ < 0) return Failure(ArchiveError::NotOpen);
    // A failed Begin leaves readerReady_ false, so the next call tries Begin again.
    if (!readerReady_) {
        if (ArchiveStatus status = reader_.Begin(*this, currentIndex_); !status.ok()) return status;
        readerReady_ = true;
    }
    return reader_.Read(destination, n);
}

ArchiveStatus ArchiveHandle::CheckReadable(const DirectorySlot& slot) const {
    // The bounds check comes first; only then is the size checked against csize.
    if (!EntryInsideFile(slot)) return Failure(ArchiveError::EntryOutsideFile, 0, slot.Name());
    if (!slot.SizePossible()) return Failure(ArchiveError::EntryDamaged, 0, slot.Name());
    return {};
}

// Reads n stored bytes of slot from position from on, as they will be once
// the commit has put every waiting write in its place.
ArchiveStatus ArchiveHandle::ReadStored(const DirectorySlot& slot, uint64_t from, uint8_t* destination,
                                        size_t n) const {
    // The offset is widened to 64 bits before from is added. Any failure is tagged with the
    // entry's name.
    ArchiveStatus status = transaction_.Read(uint64_t{slot.offset} + from, destination, n);
    if (!status.ok()) status.entry = std::string(slot.Name());
    return status;
}

ArchiveStatus ArchiveHandle::ReadPayloadAt(int32_t index, platform::ByteBuffer* payload) const {
    if (!IsOpen()) return Failure(ArchiveError::NotOpen);
    const DirectorySlot& slot = directory_.At(index);
    if (ArchiveStatus status = CheckReadable(slot); !status.ok()) return status;
    if (int err = platform::ResizeBuffer(payload, slot.size)) return Failure(ArchiveError::NoMemory, err, slot.Name());
    // A local reader, so the streaming reader_ behind ReadEntry keeps its place.
    EntryReader reader;
    if (ArchiveStatus status = reader.Begin(*this, index); !status.ok()) return status;
    return reader.Read(payload->data(), slot.size);
}

// Each slot's readability is checked once here, and ReadPayload returns the stored status.
EntrySnapshot::EntrySnapshot(const ArchiveHandle& archive) : archive_(archive), slots_(archive.Directory()) {
    readable_.reserve(slots_.size());
    for (const DirectorySlot& slot : slots_) readable_.push_back(archive.CheckReadable(slot));
}

ArchiveStatus EntrySnapshot::ReadPayload(int32_t index, platform::ByteBuffer* payload) const {
    const DirectorySlot& slot = slots_[static_cast<size_t>(index)];
    if (!readable_[static_cast<size_t>(index)].ok()) return readable_[static_cast<size_t>(index)];
    // Reads go to file_ directly, not through transaction_, so they see what the file holds now.
    const platform::File& file = archive_.file_;
    if (int err = platform::ResizeBuffer(payload, slot.size)) return archive_.Failure(ArchiveError::NoMemory, err, slot.Name());
    if (slot.csize == 0) {
        if (int err = file.ReadExactAt(slot.offset, payload->data(), slot.size)) {
            return archive_.Failure(ArchiveError::ReadFailed, err, slot.Name());
        }
        return {};
    }
    platform::ByteBuffer stream;
    if (int err = platform::ResizeBuffer(&stream, slot.csize)) {
        return archive_.Failure(ArchiveError::NoMemory, err, slot.Name());
    }
    if (int err = file.ReadExactAt(slot.offset, stream.data(), slot.csize)) {
        return archive_.Failure(ArchiveError::ReadFailed, err, slot.Name());
    }
    // The whole stream is read first, then inflated in one call to exactly size bytes.
    switch (InflatePayload(stream.data(), slot.csize, payload->data(), slot.size)) {
        case CodecError::None: return {};
        case CodecError::NoMemory: return archive_.Failure(ArchiveError::NoMemory, ENOMEM, slot.Name());
        default: return archive_.Failure(ArchiveError::EntryDamaged, 0, slot.Name());
    }
}

ArchiveStatus ArchiveHandle::ReadBytesAt(uint64_t offset, uint8_t* destination, size_t n) const {
    if (!IsOpen()) return Failure(ArchiveError::NotOpen);
    // The bound is the transaction's size, so bytes still waiting to be written can be read.
    if (offset + n > transaction_.Size()) return Failure(ArchiveError::ReadFailed, EINVAL);
    return transaction_.Read(offset, destination, n);
}

ArchiveStatus ArchiveHandle::CopyStoredTo(int32_t index, const platform::File& to, uint64_t at,
                                          platform::ByteBuffer* buffer) const {
    if (!IsOpen()) return Failure(ArchiveError::NotOpen);
    const DirectorySlot& slot = directory_.At(index);
    if (ArchiveStatus status = CheckReadable(slot); !status.ok()) return status;
    bool sourceFailed = false;
    // sourceFailed tells a failed read of the archive from a failed write to the target; only a
    // read failure is tagged with the entry's name.
    if (int err = platform::CopyBytes(file_, slot.offset, to, at, slot.StoredLength(), buffer, &sourceFailed)) {
        if (sourceFailed) return Failure(ArchiveError::ReadFailed, err, slot.Name());
        return FailureOf(ArchiveError::WriteFailed, err, std::string());
    }
    return {};
}

ArchiveStatus ArchiveHandle::ReadStoredAt(int32_t index, platform::ByteBuffer* stored) const {
    if (!IsOpen()) return Failure(ArchiveError::NotOpen);
    const DirectorySlot& slot = directory_.At(index);
    // Only the bounds are checked, not SizePossible: the stored bytes are copied as they are,
    // StoredLength() of them, and never inflated here.
    if (!EntryInsideFile(slot)) return Failure(ArchiveError::EntryOutsideFile, 0, slot.Name());
    if (int err = platform::ResizeBuffer(stored, slot.StoredLength())) {
        return Failure(ArchiveError::NoMemory, err, slot.Name());
    }
    return ReadStored(slot, 0, stored->data(), stored->size());
}

}  // namespace tarvex
