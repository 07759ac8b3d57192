// The archive handle: one open KEG file, its directory held in memory, and
// the operations that look entries up, store, read and delete them, and
// pack and recompress the archive.
//
// Changes are made in transactions. StoreEntry, DeleteEntry and
// ReplaceEntryAt change the directory in memory and append new stored
// bytes at the end of the file; overwrites of bytes the file already held
// wait in memory. Commit makes all of it durable at once through the
// rollback journal (journal.h); until then a power loss or a kill leaves the
// archive as the last commit left it. Any failed change rolls the whole
// transaction back, so a failure always leaves the archive exactly as the
// last commit left it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_status.h"
#include "archive/directory.h"
#include "archive/format.h"
#include "archive/journal.h"
#include "platform/file.h"

namespace tarvex {

class ArchiveHandle {
public:
    ArchiveHandle() = default;
    ~ArchiveHandle() { Close(); }
    ArchiveHandle(const ArchiveHandle&) = delete;
    ArchiveHandle& operator=(const ArchiveHandle&) = delete;

    // --- opening, creating, lookup -------------------------------------
    // Opens path and waits for the exclusive lock that keeps two runs from
    // changing the file at once. A change that an earlier run left
    // unfinished is rolled back first (not when readOnly: JournalPending).
    ArchiveStatus Open(const std::string& path, bool readOnly);
    // Creates a fresh archive at path, complete and on disk before it takes
    // the name. Never replaces a file: one that another run created
    // meanwhile is left as it is (success). Refused while one is open.
    ArchiveStatus Create(const std::string& path);
    // Uncommitted changes are rolled back.
    void Close();

    bool IsOpen() const { return file_.IsOpen(); }
    bool IsReadOnly() const { return readOnly_; }
    const std::string& Path() const { return path_; }
    uint64_t FileSize() const { return IsOpen() ? fileSize_ : 0; }
    int32_t Count() const { return directory_.Count(); }
    const std::vector<DirectorySlot>& Directory() const { return directory_.Slots(); }
    const ArchiveHeader& Header() const { return directory_.Header(); }
    // True when path names the open archive file.
    bool IsSameFileAs(const std::string& path) const { return file_.IsSameFileAs(path); }

    // Ok when changes can be made: an archive is open, for writing.
    ArchiveStatus CheckWritable() const;

    bool Contains(std::string_view name) const { return directory_.Find(name) >= 0; }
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
    ArchiveStatus StoreEntry(DirectorySlot& record, const uint8_t* payload, bool failIfExists);
    // Removes the entry (NameAbsent when there is none); its stored bytes
    // stay where they are.
    ArchiveStatus DeleteEntry(std::string_view name);
    // Stores payload again as the entry at index, whose size it has (a
    // recompress), placed as StoreEntry places a replacement; *offset tells
    // where it went.
    ArchiveStatus ReplaceEntryAt(int32_t index, const uint8_t* payload, uint32_t* offset);
    // Makes every change since the last commit durable.
    ArchiveStatus Commit();
    // Drops every change since the last commit.
    void Rollback();
    bool HasChanges() const { return changed_; }
    // Bytes of overwrites waiting in memory for the commit.
    uint64_t PendingBytes() const { return pendingBytes_; }

    // --- reading ---------------------------------------------------------
    // Selects the entry for reading; false when absent or nothing is open.
    bool BeginRead(std::string_view name);
    // Delivers the next n bytes of the selected entry's payload (inflated
    // when it is stored compressed). NotOpen when nothing is selected;
    // ReadFailed for a request past the payload.
    ArchiveStatus ReadEntry(uint8_t* destination, size_t n);
    // The whole payload of the entry at index.
    ArchiveStatus ReadPayloadAt(int32_t index, std::vector<uint8_t>* payload) const;
    // Ok when the slot's stored bytes lie inside the file and can give its
    // size. Callers check before they allocate a buffer of the slot's size,
    // which a damaged slot may put at 4 GiB.
    ArchiveStatus CheckReadable(const DirectorySlot& slot) const;

    // --- whole-archive operations ---------------------------------------
    // Writes a compacted copy to packedPath; the archive is not changed.
    // Entries that cannot be read (outside the file, a size their stored
    // bytes cannot hold) are left out, each named in *leftOut.
    ArchiveStatus Pack(const std::string& packedPath, std::vector<ArchiveStatus>* leftOut) const;

private:
    struct PendingWrite {
        uint64_t offset = 0;
        std::vector<uint8_t> bytes;
    };

    ArchiveStatus Failure(ArchiveError error, int err = 0, std::string_view entry = {}) const;
    // Rolls the transaction back and passes the failure on.
    ArchiveStatus Undo(ArchiveStatus failure);
    ArchiveStatus RollBackJournal(bool readOnly);
    ArchiveStatus LoadDirectory();
    bool EntryInsideFile(const DirectorySlot& slot) const;
    // Whether storing length bytes as the entry at index (-1: a new one)
    // appends to the file, and the refusal when an entry reaches past its end.
    ArchiveStatus CheckAppend(int32_t index, uint32_t length) const;
    void FindEntryPastEnd();
    bool SharesBytes(int32_t index) const;
    ArchiveStatus PrepareStoredBytes(const DirectorySlot& record, const uint8_t* payload,
                                     const uint8_t** stored, uint32_t* csize);
    ArchiveStatus AppendBytes(const uint8_t* bytes, uint32_t length, uint64_t* offset);
    ArchiveStatus ReplaceAt(int32_t index, DirectorySlot& record, const uint8_t* stored);
    ArchiveStatus ReadStored(const DirectorySlot& slot, uint64_t from, uint8_t* destination, size_t n) const;
    ArchiveStatus InflateEntry(const DirectorySlot& slot, uint8_t* destination) const;
    // Writes the old contents back, cuts the file to its committed length
    // and syncs it.
    int Restore(const std::vector<JournalRecord>& records);

    platform::File file_;
    std::string path_;
    bool readOnly_ = false;
    tarvex::Directory directory_;
    uint64_t fileSize_ = 0;       // the file as it is now
    uint64_t committedSize_ = 0;  // its length at the last commit
    bool changed_ = false;
    std::string pastEnd_;  // an entry reaching past the file's end, if any
    std::vector<PendingWrite> pending_;
    uint64_t pendingBytes_ = 0;
    // Reading selection.
    int32_t currentIndex_ = -1;
    uint32_t readPosition_ = 0;
    bool unpacked_ = false;
    std::vector<uint8_t> unpackBuffer_;
    // Room for a zlib stream, kept from one store to the next.
    std::vector<uint8_t> work_;
};

}  // namespace tarvex
