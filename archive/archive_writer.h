// A new archive file written whole, as diff --out writes a mod archive: a
// fresh header and directory region first, then each entry's stored bytes
// one after another, the directory last. The file takes its name only once
// it is complete and on disk (platform::NewFile), so no name leads to it
// before then and nothing of it needs a journal; what the name held before
// is replaced in one step.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive_handle.h"
#include "archive/archive_status.h"
#include "archive/codec.h"
#include "archive/format.h"
#include "archive/manifest.h"
#include "platform/file.h"

namespace tarvex {

// Takes the lock of the file at path, when a file of its own is there, and
// checks again that path still names it: the lock that a replacement of
// path must hold, so that a run changing that file finishes first. Without
// wait, a lock that another run holds gives Busy at once. Nothing there (or
// a link, which is replaced itself) leaves target closed. When the file is
// held (this run's own, whose lock it holds already), target is left open
// and unlocked: the caller tells by target->Id(). Failures are PackFailed
// or Busy, naming path.
ArchiveStatus LockReplaced(platform::Env& env, const std::string& path, bool wait, platform::File* target,
                           const platform::FileId* held = nullptr);

class ArchiveWriter {
public:
    explicit ArchiveWriter(platform::Env& env = platform::SystemEnv()) : env_(env) {}
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    // Starts the file that is to become path: CreateFailed (as Create words
    // it, a name without room for its journal's included) when it cannot
    // be begun.
    ArchiveStatus Begin(const std::string& path);

    // The entries, each under a name of its own (the caller's to keep so),
    // in any order; their bytes lie in the order they come. Each refuses,
    // changing nothing, a 10001st entry (DirectoryFull) and one whose bytes
    // would take the file past 2^31 - 1 bytes (ArchiveTooLarge). Failures
    // to write are PackFailed, naming the new file.
    //
    // The entry at index of source, its stored bytes copied as they lie;
    // CopyStoredTo's refusals of the entry.
    ArchiveStatus AddCopied(const ArchiveHandle& source, int32_t index);
    // record (name and type) with stored bytes prepared already
    // (PrepareStoredBytes): prepared.stream when prepared.csize is above 0,
    // else payload.
    ArchiveStatus AddPrepared(const DirectorySlot& record, const StoredBytes& prepared, const uint8_t* payload);
    // record (name, type and size) with the first record.size bytes of file
    // as its payload, deflated in mode piece by piece, as a store streams a
    // large file: the same bytes, in the same memory whatever the size. A
    // file that cannot be read gives SourceFailed, its file left empty for
    // the caller to name.
    ArchiveStatus AddFromFile(const DirectorySlot& record, const platform::File& file, DeflateMode mode);

    // The payload's and the stored stream's sizes and CRC-32s of the entry
    // added last, read back from the new file (its stream inflated).
    // ReadFailed or EntryDamaged when they cannot be read back; NotOpen when no
    // entry was added.
    ArchiveStatus FactsOfLast(EntryFacts* facts);

    // The file's length so far.
    uint64_t Size() const { return size_; }
    // The slots as the directory will hold them: in name order.
    std::vector<DirectorySlot> Slots() const;

    // Writes the header and the directory, makes the file durable and gives
    // it its name. A file the name holds is replaced under its lock, taken
    // without waiting (Busy), and that file's journal goes with it.
    ArchiveStatus Commit();

private:
    ArchiveStatus Failure(ArchiveError error, int err = 0, std::string_view entry = {}) const;
    // The checks every entry passes before anything is written.
    ArchiveStatus Refusal(const DirectorySlot& record, uint64_t length) const;

    platform::Env& env_;
    std::string path_;
    platform::NewFile file_;
    std::vector<DirectorySlot> slots_;
    uint64_t size_ = 0;
    Deflater deflater_;
    platform::ByteBuffer input_;
    platform::ByteBuffer output_;
};

}  // namespace tarvex
