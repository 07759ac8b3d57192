// The archive handle: one open KEG file, its directory held in memory, and
// the operations that look entries up, store, read and delete them, and
// pack and recompress the archive.
//
// Changes are made in transactions (transaction.h, which states the
// protocol). StoreEntry, DeleteEntry and ReplaceEntryAt change the
// directory in memory and hand their bytes to the transaction: appended at
// the end of the file at once, overwrites of committed bytes waiting for
// the commit. Commit makes all of it durable at once; until then a power
// loss or a kill leaves the archive as the last commit left it. Any failed
// change rolls the whole transaction back, so a failure always leaves the
// archive exactly as the last commit left it.
//
// Payloads are deflated as they are read and the stream goes to the end of
// the file as it comes, so memory stays the same whatever the entry sizes:
// a store holds a few work buffers, never a payload-sized one.
//
// The archive's journal and temporary files lie beside its real file (the
// name given, symbolic links followed), so every name that leads to the
// file meets the one journal. A file with more than one hard link is not
// changed: a run through another name could not see its journal.
//
// A damaged archive whose entry reaches past the end of the file takes no
// bytes at its end (they would become that entry's missing tail): there a
// store keeps its stored bytes in memory until it knows where they go.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_status.h"
#include "archive/codec.h"
#include "archive/directory.h"
#include "archive/format.h"
#include "archive/journal.h"
#include "archive/transaction.h"
#include "platform/file.h"

namespace tarvex {

class ArchiveHandle;

// What a payload is stored as: its zlib stream in a mode of the codec
// (codec.h; DeflateMode::Zlib is what zlib's compress() makes at its default
// level), when that is no longer than the payload, else the payload itself
// (csize 0, stream empty).
struct StoredBytes {
    uint32_t size = 0;   // the payload's size
    uint32_t csize = 0;  // the stream's length; 0: stored raw
    platform::ByteBuffer stream;
};

// Turns size bytes of payload into what the archive stores for them: the
// same bytes StoreEntry would store. Touches nothing shared, so worker
// threads may prepare payloads at once and one thread store them in order
// (StoreEntry with StoredBytes). PayloadTooLarge, NoMemory, or None.
ArchiveError PrepareStoredBytes(DeflateMode mode, const uint8_t* payload, uint32_t size, StoredBytes* out);

// Reads one entry's payload in pieces, inflating a stored stream as it goes
// with one zlib stream kept from call to call: memory stays the same
// whatever the entry's size. Any number of readers may read one handle at
// once, from several threads (positional reads on its file, no shared state
// that changes), while no change is made to the handle.
//
// Damage: a stream that cannot go on is reported (EntryDamaged) by the read
// that meets it, and every later read repeats it. Whether the stream ends
// exactly with the payload (not early, not with more to give, its checksum
// sound) is known only to the read that delivers the payload's last byte.
// Bytes delivered before that may belong to a damaged entry: a caller that
// passes them on (writing a file) commits what it wrote only once the last
// read succeeded.
class EntryReader final : private StreamSource {
public:
    EntryReader() = default;
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;

    // Selects the entry at index of archive, whose directory must not change
    // while it is read. Refuses an entry that CheckReadable refuses, before
    // anything is allocated.
    ArchiveStatus Begin(const ArchiveHandle& archive, int32_t index);
    // Delivers the next n bytes of the payload. ReadFailed (EINVAL) for a
    // request past its end; NotOpen before Begin. A read of the whole
    // payload at once inflates straight into destination.
    ArchiveStatus Read(uint8_t* destination, size_t n);
    uint32_t Remaining() const { return slot_.size - position_; }

private:
    bool ReadStream(uint64_t at, uint8_t* into, size_t n) override;
    ArchiveStatus Failed(CodecError error);

    const ArchiveHandle* archive_ = nullptr;
    DirectorySlot slot_;
    uint32_t position_ = 0;  // payload bytes delivered
    Inflater inflater_;
    ArchiveStatus sourceFailure_;  // why the stored bytes could not be read
};

// The header and the directory region of the archive file at path: its
// length, the header (magic and count checked) and the bytes of the used
// slots, and of extra slots behind them as far as the directory goes.
struct DirectoryRegion {
    uint64_t fileSize = 0;
    ArchiveHeader header;
    platform::ByteBuffer slots;
};
ArchiveStatus ReadDirectoryRegion(const platform::File& file, const std::string& path, uint32_t extra,
                                  DirectoryRegion* region);

// The entries of an archive as they are when the snapshot is taken, read
// from other threads while the handle goes on replacing them in their order
// (a recompress reads ahead of its replacements). A replacement never
// touches the bytes of an entry after it: a replacement in place overlaps
// no other entry, and everything else a change writes lies beyond the
// snapshot's end of the file. Safe from several threads at once.
class EntrySnapshot {
public:
    explicit EntrySnapshot(const ArchiveHandle& archive);

    // The payload of the entry at index as the snapshot found it; the
    // handle's CheckReadable failure, as of the snapshot, when it is not
    // readable.
    ArchiveStatus ReadPayload(int32_t index, platform::ByteBuffer* payload) const;

private:
    const ArchiveHandle& archive_;
    std::vector<DirectorySlot> slots_;
    std::vector<ArchiveStatus> readable_;
};

class ArchiveHandle {
public:
    explicit ArchiveHandle(platform::Env& env = platform::SystemEnv()) : env_(env) {}
    ~ArchiveHandle() { Close(); }
    ArchiveHandle(const ArchiveHandle&) = delete;
    ArchiveHandle& operator=(const ArchiveHandle&) = delete;

    // --- opening, creating, lookup -------------------------------------
    // Opens path and waits for the exclusive lock that keeps two runs from
    // changing the file at once; a file that another run put under the name
    // meanwhile is opened instead. A change that an earlier run left
    // unfinished is rolled back first (not when readOnly: JournalPending)
    // when its journal fits the file (transaction.h); a journal that does
    // not fit leaves the archive open for reading only (Refusal tells why).
    // Without wait, a lock that another run holds gives Busy at once: a run
    // that holds one archive locks any other without waiting, so that two
    // runs that each hold the other's second archive cannot wait for ever.
    ArchiveStatus Open(const std::string& path, bool readOnly, bool wait = true);
    // Creates a fresh archive at path, complete and on disk before it takes
    // the name. Never replaces a file: one that another run created
    // meanwhile is left as it is (success). Refused while one is open, and
    // for a name that leaves no room for its journal's name.
    ArchiveStatus Create(const std::string& path);
    // Uncommitted changes are rolled back.
    void Close();

    bool IsOpen() const { return file_.IsOpen(); }
    // The mode of the streams the handle itself deflates (stores of payloads
    // not prepared already, recompression of entries read in pieces).
    void SetDeflateMode(DeflateMode mode) { deflateMode_ = mode; }
    uint64_t FileSize() const { return IsOpen() ? transaction_.Size() : 0; }
    int32_t Count() const { return directory_.Count(); }
    const std::vector<DirectorySlot>& Directory() const { return directory_.Slots(); }
    // True when path names the open archive file.
    bool IsSameFileAs(const std::string& path) const { return file_.IsSameFileAs(path); }

    // Ok when changes can be made: an archive is open, for writing, with
    // one hard link and no journal that refused to fit.
    ArchiveStatus CheckWritable() const;
    // Why changes are refused though the archive is open (HardLinked,
    // JournalRefused), or what an open did that the user should hear of
    // (JournalMoved); ok when neither.
    const ArchiveStatus& Notice() const { return notice_; }
    // The journal of this archive.
    const std::string& JournalPath() const { return journalPath_; }
    // What the last Pack or Compact could not make durable once the new
    // file had its name (the sync of its folder failed): the file, and
    // why; empty when everything is on disk. Such a Pack or Compact
    // succeeded: the new file is in place.
    const std::string& NotOnDisk() const { return notOnDisk_; }
    // The journal the last Open applied (a change cut short, rolled back);
    // empty when it applied none.
    const std::string& RolledBack() const { return rolledBack_; }
    // How many names (hard links) the open file has. With more than one, a
    // change cut short under another name has its journal beside that name,
    // where this run does not look: what is read here may be half changed.
    uint32_t Links() const { return links_; }
    // The archive's real file: the name given, symbolic links followed.
    const std::string& RealPath() const { return realPath_; }

    // The slot of that name; null when absent or nothing is open. Valid
    // until the directory next changes.
    const DirectorySlot* FindSlot(std::string_view name) const;

    // --- changes ---------------------------------------------------------
    // Stores payload (record.size bytes) under record's name, compressed
    // when the zlib stream is no longer than the payload. A new name is
    // appended; a present one is refused (NamePresent) with failIfExists,
    // else replaced in its old place when the new bytes fit there, else
    // appended. Sets record's offset and csize. The slot of a replaced
    // entry keeps its stored spelling. While an entry reaches past the end
    // of the file nothing is appended (EntryPastEnd names it): what is
    // appended would become that entry's missing tail.
    // The payload is read and deflated in pieces (see the top of the file).
    // A failure of the source, or one before anything reached the file,
    // changes nothing; any other failure rolls the transaction back (undone).
    ArchiveStatus StoreEntry(DirectorySlot& record, const uint8_t* payload, bool failIfExists);
    // The same with the payload read from source, record.size bytes from its
    // start (a regular file, less than 2^31 bytes long). A source that
    // cannot be read, or ends early, gives ReadFailed (file empty: the
    // caller knows the source's name) and changes nothing.
    ArchiveStatus StoreEntryFromFile(DirectorySlot& record, const platform::File& source, bool failIfExists);
    // The same with the stored bytes prepared already (PrepareStoredBytes of
    // the payload): prepared.stream when prepared.csize is above 0, else
    // payload itself. Sets record's size from prepared.
    ArchiveStatus StoreEntry(DirectorySlot& record, const StoredBytes& prepared, const uint8_t* payload,
                             bool failIfExists);
    // Appends the entry at index of source, another open archive with no
    // change of its own under way, as an entry of its name: its stored
    // bytes copied as they lie (never inflated, never deflated), a present
    // name replaced (its slot keeps the stored spelling). The bytes always go
    // to the end of the file, never into the place of an entry of the last
    // commit, so that any number of such stores is appends and one
    // directory write at the commit. Refused, changing nothing: an entry
    // that source's CheckReadable refuses (the failure names source's
    // file), a full directory, an entry of this archive reaching past its
    // end (EntryPastEnd). A failure to read source cuts off what was
    // copied and changes nothing (ReadFailed, naming source's file); any
    // other failure rolls the transaction back.
    ArchiveStatus StoreCopied(const ArchiveHandle& source, int32_t index);
    // Removes the entry (NameAbsent when there is none); its stored bytes
    // stay where they are.
    ArchiveStatus DeleteEntry(std::string_view name);
    // Stores a payload again as the entry at index, whose size it has (a
    // recompress), prepared already (PrepareStoredBytes of payload), placed
    // as StoreEntry places a replacement; *offset tells where it went.
    ArchiveStatus ReplaceEntryAt(int32_t index, const StoredBytes& prepared, const uint8_t* payload, uint32_t* offset);
    // Recompresses the entry at index: its payload is read from its stored
    // bytes (inflated as it goes) and stored again like ReplaceEntryAt.
    // EntryOutsideFile or EntryDamaged (also when the damage shows only
    // in the middle of the stream) change nothing: the entry stays as it is,
    // the transaction goes on.
    ArchiveStatus RecompressEntryAt(int32_t index, uint32_t* offset);
    // Makes every change since the last commit durable.
    ArchiveStatus Commit();
    // Drops every change since the last commit.
    void Rollback();
    // Bytes of overwrites waiting for the commit, in memory or in the file's
    // uncommitted tail (the commit copies them through the journal).
    uint64_t PendingBytes() const { return transaction_.PendingBytes(); }

    // --- reading ---------------------------------------------------------
    // Selects the entry for reading; false when absent or nothing is open.
    bool BeginRead(std::string_view name);
    // Delivers the next n bytes of the selected entry's payload, inflated
    // piece by piece when it is stored compressed (an EntryReader; see there
    // when damage is known). NotOpen when nothing is selected; ReadFailed
    // for a request past the payload.
    ArchiveStatus ReadEntry(uint8_t* destination, size_t n);
    // The whole payload of the entry at index, inflated straight into the
    // buffer. Safe from several threads at once, like EntryReader.
    ArchiveStatus ReadPayloadAt(int32_t index, platform::ByteBuffer* payload) const;
    // n bytes of the file from offset on, as the commit will leave them: the
    // stored bytes of the entries that lie there, read for many entries at
    // once. ReadFailed for bytes past the end. Safe from several threads.
    ArchiveStatus ReadBytesAt(uint64_t offset, uint8_t* destination, size_t n) const;
    // The stored bytes of the entry at index as they lie in the data area
    // (the zlib stream, or the raw payload). Safe from several threads.
    ArchiveStatus ReadStoredAt(int32_t index, platform::ByteBuffer* stored) const;
    // Copies the stored bytes of the entry at index, as the last commit
    // left them, to offset at of file to, by the system where it can (buffer: where it cannot).
    // CheckReadable's refusal; ReadFailed for a read of this archive that
    // fails; WriteFailed, its file left empty for the caller to name, for
    // a write to to that fails.
    ArchiveStatus CopyStoredTo(int32_t index, const platform::File& to, uint64_t at,
                               platform::ByteBuffer* buffer) const;
    // Ok when the slot's stored bytes lie inside the file and can give its
    // size. Callers check before they allocate a buffer of the slot's size,
    // which a damaged slot may put at 4 GiB.
    ArchiveStatus CheckReadable(const DirectorySlot& slot) const;

    // --- whole-archive operations ---------------------------------------
    // Writes a compacted copy to packedPath; the archive is not changed.
    // Entries that cannot be read (outside the file, a size their stored
    // bytes cannot hold) are left out, each named in *leftOut. Runs of
    // entries that lie end to end are copied by the system where it can,
    // else through a buffer. Copies the archive as the last commit left it.
    // An existing file at packedPath is replaced only under its lock (the
    // pack waits for a run that changes it), and its journal goes with it.
    // Before it waits for that lock, the pack lets go of this archive's
    // (the copy is complete) and the handle is closed: no run waits while
    // holding a lock. packedPath naming this very archive packs it into
    // itself: Compact, also when that is found only once the file is open.
    ArchiveStatus Pack(const std::string& packedPath, std::vector<ArchiveStatus>* leftOut);
    // Rewrites the archive without waste: the packed copy is written beside
    // its real file, with its permissions, and moved over it under its lock,
    // complete and durable first; the handle is closed afterwards (the file
    // it held is gone). Refused (HardLinked) while the file has more than one
    // hard link, for a handle that may not write, and while an entry cannot
    // be read (EntryOutsideFile, EntryDamaged: it would be lost).
    ArchiveStatus Compact(std::vector<ArchiveStatus>* leftOut);

private:
    friend class EntryReader;
    friend class EntrySnapshot;
    class PayloadSource;

    // Where the stored bytes of a store are while their place is decided:
    // in memory at bytes, or in the file's tail at the store's start.
    struct Staged {
        uint32_t length = 0;
        uint32_t csize = 0;
        const uint8_t* bytes = nullptr;
    };

    ArchiveStatus Failure(ArchiveError error, int err = 0, std::string_view entry = {}) const;
    // Rolls the transaction back and passes the failure on.
    ArchiveStatus Undo(ArchiveStatus failure);
    // A journal found at open: rolled back when it fits (transaction.h).
    ArchiveStatus RollBackJournal(bool readOnly);
    // The compacted copy of the archive into copy.
    ArchiveStatus WritePacked(const platform::File& out, const std::string& outPath, std::vector<ArchiveStatus>* leftOut) const;
    ArchiveStatus LoadDirectory();
    bool EntryInsideFile(const DirectorySlot& slot) const;
    // Whether length stored bytes replace the entry at index in its place.
    bool FitsInPlace(int32_t index, uint32_t length) const;
    void FindEntryPastEnd();
    bool SharesBytes(int32_t index) const;
    // A store of record (index -1: a new entry) from source, or from bytes
    // prepared already (staged), to its place; the caller rolls back.
    ArchiveStatus StoreFrom(int32_t index, DirectorySlot& record, PayloadSource& source);
    ArchiveStatus Deflate(const DirectorySlot& record, PayloadSource& source, uint64_t start, Staged* staged);
    ArchiveStatus StageRaw(const DirectorySlot& record, PayloadSource& source, uint64_t start, Staged* staged);
    ArchiveStatus Place(int32_t index, DirectorySlot& record, const Staged& staged, uint64_t start);
    ArchiveStatus StoreChecked(int32_t index, DirectorySlot& record, PayloadSource* source, const Staged* staged);
    ArchiveStatus ReadStored(const DirectorySlot& slot, uint64_t from, uint8_t* destination, size_t n) const;

    platform::Env& env_;
    platform::File file_;
    std::string path_;
    std::string realPath_;
    std::string journalPath_;
    std::string rolledBack_;
    std::string notOnDisk_;
    uint32_t links_ = 0;
    bool readOnly_ = false;
    ArchiveStatus notice_;
    tarvex::Directory directory_;
    Transaction transaction_;
    std::string pastEnd_;  // an entry reaching past the file's end, if any
    DeflateMode deflateMode_ = DeflateMode::Zlib;
    Deflater deflater_;
    // Reading selection.
    int32_t currentIndex_ = -1;
    EntryReader reader_;
    bool readerReady_ = false;
    // Work buffers, kept from one store to the next.
    platform::ByteBuffer input_;
    platform::ByteBuffer output_;
    platform::ByteBuffer copy_;
};

}  // namespace tarvex
