// Storing, deleting and reading entries: where stored bytes go in the data
// area, deflation on the way in and inflation on the way out, both piece by
// piece.
#include "archive/archive_handle.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace tarvex {
namespace {

// The input pieces and the output buffer of a store: a stored form up to
// this long is placed from memory, a longer one goes to the tail as it comes.
constexpr size_t kWorkSize = size_t{1} << 18;

// Somewhere to point at when there are no bytes.
const uint8_t kNoBytes[1] = {0};

}  // namespace

ArchiveError PrepareStoredBytes(DeflateMode mode, const uint8_t* payload, uint32_t size, StoredBytes* out) {
    out->size = size;
    out->csize = 0;
    out->stream.clear();
    if (size > kMaxFileSize) return ArchiveError::PayloadTooLarge;
    if (size == 0) return ArchiveError::None;
    bool raw = false;
    if (DeflatePayload(mode, payload, size, &out->stream, &raw) != CodecError::None) return ArchiveError::NoMemory;
    if (!raw) out->csize = static_cast<uint32_t>(out->stream.size());
    return ArchiveError::None;
}

// --- the payload of a store, read in pieces --------------------------------

class ArchiveHandle::PayloadSource {
public:
    // Bytes in memory, handed to zlib in one piece.
    explicit PayloadSource(const uint8_t* bytes) : bytes_(bytes) {}
    // A file read from its start in pieces through buffer.
    PayloadSource(const platform::File& file, platform::ByteBuffer* buffer) : file_(&file), buffer_(buffer) {}
    // An entry of archive, inflated in pieces through buffer.
    PayloadSource(const ArchiveHandle& archive, int32_t index, platform::ByteBuffer* buffer)
        : archive_(&archive), index_(index), buffer_(buffer) {}

    // The payload when it lies in memory whole.
    const uint8_t* Whole() const { return bytes_; }
    // True once a read of the source failed (or found its entry damaged).
    bool Failed() const { return failed_; }

    // Starts again at the payload's first byte.
    ArchiveStatus Rewind(const ArchiveHandle& handle, std::string_view name) {
        position_ = 0;
        if (buffer_ != nullptr && buffer_->size() < kWorkSize) {
            if (int err = platform::ResizeBuffer(buffer_, kWorkSize)) {
                return handle.Failure(ArchiveError::NoMemory, err, name);
            }
        }
        if (archive_ == nullptr) return {};
        ArchiveStatus status = reader_.Begin(*archive_, index_);
        failed_ = !status.ok();
        return status;
    }

    // The next piece of the payload, of at most left bytes (left > 0).
    ArchiveStatus Next(const ArchiveHandle& handle, std::string_view name, size_t left, const uint8_t** piece,
                       size_t* n) {
        if (bytes_ != nullptr) {
            *piece = bytes_ + position_;
            *n = left;
            position_ += left;
            return {};
        }
        *n = std::min(left, buffer_->size());
        *piece = buffer_->data();
        if (file_ != nullptr) {
            if (int err = file_->ReadExactAt(position_, buffer_->data(), *n)) {
                failed_ = true;
                ArchiveStatus status = handle.Failure(ArchiveError::SourceFailed, err, name);
                status.file.clear();  // the source, which the caller names
                return status;
            }
            position_ += *n;
            return {};
        }
        ArchiveStatus status = reader_.Read(buffer_->data(), *n);
        failed_ = !status.ok();
        return status;
    }

private:
    const uint8_t* bytes_ = nullptr;
    const platform::File* file_ = nullptr;
    const ArchiveHandle* archive_ = nullptr;
    int32_t index_ = -1;
    platform::ByteBuffer* buffer_ = nullptr;
    uint64_t position_ = 0;
    bool failed_ = false;
    EntryReader reader_;
};

// --- storing --------------------------------------------------------------

// The payload goes through the codec's Deflater in the handle's mode, in
// pieces as the source gives them (in memory: one piece). The stream stays
// in the output buffer while it fits there, and goes to the tail from start
// on once it does not. As soon as it would be longer than the payload the
// payload is stored raw instead.
ArchiveStatus ArchiveHandle::Deflate(const DirectorySlot& record, PayloadSource& source, uint64_t start,
                                     Staged* staged) {
    const uint32_t size = record.size;
    if (ArchiveStatus status = source.Rewind(*this, record.Name()); !status.ok()) return status;
    if (deflater_.Begin(deflateMode_, size, size) != CodecError::None) {
        return Failure(ArchiveError::NoMemory, ENOMEM, record.Name());
    }
    if (output_.size() < kWorkSize) {
        if (int err = platform::ResizeBuffer(&output_, kWorkSize)) {
            return Failure(ArchiveError::NoMemory, err, record.Name());
        }
    }
    const bool tailAllowed = pastEnd_.empty();
    uint64_t spilled = 0;
    size_t used = 0;
    uint64_t fed = 0;
    while (!deflater_.Ended()) {
        if (deflater_.NeedsPayload()) {
            const uint8_t* piece = nullptr;
            size_t n = 0;
            ArchiveStatus status = source.Next(*this, record.Name(), static_cast<size_t>(size - fed), &piece, &n);
            if (!status.ok()) return status;
            if (deflater_.Feed(piece, n) != CodecError::None) return Failure(ArchiveError::NoMemory, ENOMEM, record.Name());
            fed += n;
            continue;
        }
        size_t written = 0;
        const CodecError error = deflater_.Write(output_.data() + used, output_.size() - used, &written);
        if (error == CodecError::Longer) return StageRaw(record, source, start, staged);
        if (error != CodecError::None) return Failure(ArchiveError::NoMemory, ENOMEM, record.Name());
        used += written;
        if (used < output_.size()) continue;
        if (!tailAllowed) {
            if (int err = platform::ResizeBuffer(&output_, output_.size() * 2)) {
                return Failure(ArchiveError::NoMemory, err, record.Name());
            }
        } else {
            if (ArchiveStatus status = transaction_.WriteTail(start + spilled, output_.data(), used); !status.ok()) {
                return status;
            }
            spilled += used;
            used = 0;
        }
    }
    staged->length = static_cast<uint32_t>(spilled + used);
    staged->csize = staged->length;
    staged->bytes = spilled == 0 ? output_.data() : nullptr;
    if (spilled == 0) return {};
    return transaction_.WriteTail(start + spilled, output_.data(), used);
}

// The payload itself is stored: from memory where it lies there, else read
// again, into the output buffer when it fits there and to the tail when not.
ArchiveStatus ArchiveHandle::StageRaw(const DirectorySlot& record, PayloadSource& source, uint64_t start,
                                      Staged* staged) {
    const uint32_t size = record.size;
    staged->length = size;
    staged->csize = 0;
    staged->bytes = source.Whole();
    if (staged->bytes != nullptr) return {};
    if (ArchiveStatus status = source.Rewind(*this, record.Name()); !status.ok()) return status;
    const bool inMemory = size <= kWorkSize || !pastEnd_.empty();
    if (inMemory && output_.size() < size) {
        if (int err = platform::ResizeBuffer(&output_, size)) return Failure(ArchiveError::NoMemory, err, record.Name());
    }
    for (uint64_t done = 0; done < size;) {
        const uint8_t* piece = nullptr;
        size_t n = 0;
        ArchiveStatus status = source.Next(*this, record.Name(), static_cast<size_t>(size - done), &piece, &n);
        if (!status.ok()) return status;
        if (inMemory) {
            std::memcpy(output_.data() + done, piece, n);
        } else if (status = transaction_.WriteTail(start + done, piece, n); !status.ok()) {
            return status;
        }
        done += n;
    }
    if (inMemory) staged->bytes = output_.data();
    return {};
}

// True when the stored bytes of the slot at index overlap those of another
// entry that can be read (only a damaged or hand-made archive has that). A
// slot reaching outside the file has nothing there to lose.
bool ArchiveHandle::SharesBytes(int32_t index) const {
    const DirectorySlot& slot = directory_.At(index);
    const uint64_t begin = slot.offset;
    const uint64_t end = begin + slot.StoredLength();
    if (begin == end) return false;  // nothing there to overwrite
    for (int32_t i = 0; i < Count(); ++i) {
        const DirectorySlot& other = directory_.At(i);
        if (i == index || other.StoredLength() == 0 || !EntryInsideFile(other)) continue;
        if (other.offset < end && begin < uint64_t{other.offset} + other.StoredLength()) return true;
    }
    return false;
}

// A slot pointing outside the data area (a damaged archive) is never
// written through: its "old place" may be the directory itself. Nor is a
// place another slot also uses: that entry would change with it.
bool ArchiveHandle::FitsInPlace(int32_t index, uint32_t length) const {
    const DirectorySlot& slot = directory_.At(index);
    return length <= slot.StoredLength() && EntryInsideFile(slot) && !SharesBytes(index);
}

// Puts the staged bytes where they belong: a new entry, or a replacement
// that does not fit its old place, at the end of the file; a replacement
// that fits, in its old place (the transaction decides when those bytes are
// written). The tail is left holding only what waits there.
ArchiveStatus ArchiveHandle::Place(int32_t index, DirectorySlot& record, const Staged& staged, uint64_t start) {
    const uint32_t length = staged.length;
    const bool fits = index >= 0 && FitsInPlace(index, length);
    // Appending under an entry that reaches past the end would give it our
    // bytes as its missing tail.
    if (!fits && !pastEnd_.empty() && length > 0) return Failure(ArchiveError::EntryPastEnd, 0, pastEnd_);
    uint64_t offset = 0;
    ArchiveStatus status;
    if (!fits) {
        status = transaction_.Append(start, length, staged.bytes, &offset);
    } else {
        offset = directory_.At(index).offset;
        status = transaction_.Overwrite(offset, length, staged.bytes, start, pastEnd_.empty());
    }
    if (!status.ok()) return status;
    record.csize = staged.csize;
    record.offset = static_cast<uint32_t>(offset);
    if (index < 0) {
        directory_.Insert(record);
        return {};
    }
    DirectorySlot& slot = directory_.At(index);
    slot.offset = record.offset;
    slot.size = record.size;
    slot.csize = record.csize;
    slot.type = record.type;
    return {};
}

// One store from source, or of bytes prepared already. A failure of the
// source (unreadable, damaged), or one before anything reached the file,
// changes nothing: the tail is cut back and the transaction goes on. Any
// other failure rolls the transaction back.
ArchiveStatus ArchiveHandle::StoreChecked(int32_t index, DirectorySlot& record, PayloadSource* source,
                                          const Staged* prepared) {
    const uint64_t start = transaction_.TailEnd();
    Staged staged;
    ArchiveStatus status;
    if (prepared != nullptr) {
        staged = *prepared;
    } else if (record.size == 0) {
        staged.bytes = kNoBytes;
    } else {
        status = Deflate(record, *source, start, &staged);
    }
    if (status.ok()) {
        status = Place(index, record, staged, start);
        // A refusal: nothing was written.
        if (status.error == ArchiveError::EntryPastEnd) return status;
    } else if ((source->Failed() || transaction_.TailEnd() == start) && transaction_.TrimTail(start).ok()) {
        if (status.entry.empty()) status.entry = std::string(record.Name());
        return status;
    }
    if (!status.ok()) {
        if (status.entry.empty()) status.entry = std::string(record.Name());
        return Undo(status);
    }
    return {};
}

namespace {

// The checks every store makes before it reads anything; *index tells the
// entry replaced (-1: a new one).
ArchiveError StoreRefusal(const Directory& directory, const DirectorySlot& record, bool failIfExists,
                          int32_t* index) {
    if (record.size > kMaxFileSize) return ArchiveError::PayloadTooLarge;
    *index = directory.Find(record.Name());
    if (*index >= 0 && failIfExists) return ArchiveError::NamePresent;
    if (*index < 0 && directory.Full()) return ArchiveError::DirectoryFull;
    return ArchiveError::None;
}

}  // namespace

ArchiveStatus ArchiveHandle::StoreEntry(DirectorySlot& record, const uint8_t* payload, bool failIfExists) {
    if (ArchiveStatus status = CheckWritable(); !status.ok()) return status;
    int32_t index = -1;
    if (ArchiveError error = StoreRefusal(directory_, record, failIfExists, &index); error != ArchiveError::None) {
        return Failure(error, 0, record.Name());
    }
    PayloadSource source(payload != nullptr ? payload : kNoBytes);
    return StoreChecked(index, record, &source, nullptr);
}

ArchiveStatus ArchiveHandle::StoreEntryFromFile(DirectorySlot& record, const platform::File& file,
                                                bool failIfExists) {
    if (ArchiveStatus status = CheckWritable(); !status.ok()) return status;
    int32_t index = -1;
    if (ArchiveError error = StoreRefusal(directory_, record, failIfExists, &index); error != ArchiveError::None) {
        return Failure(error, 0, record.Name());
    }
    PayloadSource source(file, &input_);
    return StoreChecked(index, record, &source, nullptr);
}

ArchiveStatus ArchiveHandle::StoreEntry(DirectorySlot& record, const StoredBytes& prepared, const uint8_t* payload,
                                        bool failIfExists) {
    if (ArchiveStatus status = CheckWritable(); !status.ok()) return status;
    record.size = prepared.size;
    int32_t index = -1;
    if (ArchiveError error = StoreRefusal(directory_, record, failIfExists, &index); error != ArchiveError::None) {
        return Failure(error, 0, record.Name());
    }
    if (prepared.csize == 0 && prepared.size > 0 && payload == nullptr) {
        return Failure(ArchiveError::SourceFailed, EINVAL, record.Name());
    }
    Staged staged;
    staged.csize = prepared.csize;
    staged.length = prepared.csize > 0 ? prepared.csize : prepared.size;
    staged.bytes = prepared.csize > 0 ? prepared.stream.data() : (prepared.size > 0 ? payload : kNoBytes);
    return StoreChecked(index, record, nullptr, &staged);
}

ArchiveStatus ArchiveHandle::StoreCopied(const ArchiveHandle& source, int32_t index) {
    if (ArchiveStatus status = CheckWritable(); !status.ok()) return status;
    DirectorySlot record = source.directory_.At(index);
    if (ArchiveStatus status = source.CheckReadable(record); !status.ok()) return status;
    int32_t present = -1;
    if (ArchiveError error = StoreRefusal(directory_, record, false, &present); error != ArchiveError::None) {
        return Failure(error, 0, record.Name());
    }
    const uint32_t length = record.StoredLength();
    if (!pastEnd_.empty() && length > 0) return Failure(ArchiveError::EntryPastEnd, 0, pastEnd_);
    const uint64_t start = transaction_.TailEnd();
    bool sourceFailed = false;
    ArchiveStatus status = transaction_.CopyToTail(source.file_, record.offset, start, length, &sourceFailed);
    if (sourceFailed && transaction_.TrimTail(start).ok()) {
        status.file = source.path_;
        status.entry = std::string(record.Name());
        return status;
    }
    uint64_t offset = 0;
    if (status.ok()) status = transaction_.Append(start, length, nullptr, &offset);
    if (!status.ok()) {
        status.entry = std::string(record.Name());
        return Undo(status);
    }
    record.offset = static_cast<uint32_t>(offset);
    if (present < 0) {
        directory_.Insert(record);
        return {};
    }
    DirectorySlot& slot = directory_.At(present);
    slot.offset = record.offset;
    slot.size = record.size;
    slot.csize = record.csize;
    slot.type = record.type;
    return {};
}

ArchiveStatus ArchiveHandle::DeleteEntry(std::string_view name) {
    if (ArchiveStatus status = CheckWritable(); !status.ok()) return status;
    const int32_t index = directory_.Find(name);
    if (index < 0) return Failure(ArchiveError::NameAbsent, 0, name);
    if (ArchiveStatus status = transaction_.Touch(); !status.ok()) return status;
    directory_.Remove(index);
    currentIndex_ = -1;
    readerReady_ = false;
    FindEntryPastEnd();
    return {};
}

ArchiveStatus ArchiveHandle::ReplaceEntryAt(int32_t index, const StoredBytes& prepared, const uint8_t* payload,
                                            uint32_t* offset) {
    if (ArchiveStatus status = CheckWritable(); !status.ok()) return status;
    DirectorySlot record = directory_.At(index);
    if (prepared.size != record.size || (prepared.csize == 0 && prepared.size > 0 && payload == nullptr)) {
        return Failure(ArchiveError::SourceFailed, EINVAL, record.Name());
    }
    Staged staged;
    staged.csize = prepared.csize;
    staged.length = prepared.csize > 0 ? prepared.csize : prepared.size;
    staged.bytes = prepared.csize > 0 ? prepared.stream.data() : (prepared.size > 0 ? payload : kNoBytes);
    if (ArchiveStatus status = StoreChecked(index, record, nullptr, &staged); !status.ok()) return status;
    *offset = record.offset;
    return {};
}

ArchiveStatus ArchiveHandle::RecompressEntryAt(int32_t index, uint32_t* offset) {
    if (ArchiveStatus status = CheckWritable(); !status.ok()) return status;
    DirectorySlot record = directory_.At(index);
    if (ArchiveStatus status = CheckReadable(record); !status.ok()) return status;
    PayloadSource source(*this, index, &input_);
    if (ArchiveStatus status = StoreChecked(index, record, &source, nullptr); !status.ok()) return status;
    *offset = record.offset;
    return {};
}

}  // namespace tarvex
