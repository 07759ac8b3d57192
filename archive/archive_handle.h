// The archive handle: one open KEG file, its directory held in memory, and
// the operations that look entries up, store, read and delete them, pack the
// archive and recompress it.
//
// Results follow the tool's conventions (0 success, 1 no archive open, 4 the
// name is present or absent); failures the format itself has no code for
// return -1 and leave their cause in LastFailure(), which the front end turns
// into a message.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/format.h"
#include "platform/file.h"

namespace tarvex {

enum class ArchiveError {
    None,
    NotOpen,          // no archive is open
    OpenFailed,       // the file cannot be opened (errno in err)
    NotKeg,           // the file does not start with the KEG magic
    TooShort,         // the file is shorter than the header and directory
    TooManyEntries,   // the header claims more than 10000 entries
    ReadOnly,         // the archive is open for reading only
    DirectoryFull,    // 10000 entries are stored already
    PayloadTooLarge,  // a payload of 2^31 bytes or more
    ArchiveTooLarge,  // the file would grow past 2^31 - 1 bytes
    CreateFailed,     // the archive cannot be created (errno in err)
    WriteFailed,      // a write to the archive failed (errno in err)
    ReadFailed,       // a read from the archive failed (errno in err)
    EntryOutsideFile, // an entry's stored bytes lie outside the file
    EntryDamaged,     // an entry's zlib stream does not inflate to its size
    NoMemory,         // a buffer cannot be allocated
    PackFailed,       // the packed copy cannot be written (errno in err)
};

struct ArchiveFailure {
    ArchiveError error = ArchiveError::None;
    int err = 0;        // errno, where the cause has one
    std::string entry;  // the entry concerned, where there is one
    std::string file;   // the file concerned
};

class ArchiveHandle {
public:
    ArchiveHandle() = default;
    ~ArchiveHandle() { Close(); }
    ArchiveHandle(const ArchiveHandle&) = delete;
    ArchiveHandle& operator=(const ArchiveHandle&) = delete;

    // Progress lines ("... added at file offset", "... deleted") go here.
    void SetOutput(std::FILE* out) { out_ = out; }

    // --- opening, creating, lookup -------------------------------------
    // 0 opened; 1 refused (LastFailure says why). Waits for the exclusive
    // lock that keeps two runs from changing the file at once.
    int Open(const std::string& path, bool readOnly);
    // 0 created (or another run created it meanwhile); 1 an archive is open;
    // 3 the file cannot be created. Never replaces an existing file.
    int Create(const std::string& path);
    void Close();

    bool IsOpen() const { return file_.IsOpen(); }
    bool IsReadOnly() const { return readOnly_; }
    const std::string& Path() const { return path_; }
    uint32_t FileSize() const;
    int32_t Count() const { return static_cast<int32_t>(directory_.size()); }
    const std::vector<DirectorySlot>& Directory() const { return directory_; }
    const ArchiveHeader& Header() const { return header_; }
    const platform::File& FileHandle() const { return file_; }

    bool Contains(std::string_view name);
    const DirectorySlot* FindSlot(std::string_view name);
    // Selects the entry for reading; false when absent or nothing is open.
    bool SeekEntry(std::string_view name);
    // Looks name up among slots [lo, hi); sets foundIndex (-1 when absent).
    void Search(int32_t lo, int32_t hi, std::string_view name);
    int32_t FoundIndex() const { return foundIndex_; }

    // --- storing, deleting, reading -------------------------------------
    // 0 stored; 1 nothing open or read-only; 4 present and failIfExists is
    // nonzero; -1 refused or failed (LastFailure).
    int StoreEntry(DirectorySlot& record, const uint8_t* payload, int failIfExists,
                   bool compressPayload);
    // 0 deleted; 1 nothing open or read-only; 4 absent; -1 failed.
    int DeleteEntry(std::string_view name);
    bool BeginRead(std::string_view name);
    // 0 delivered; -1 nothing selected, a request past the payload, or the
    // entry cannot be read (LastFailure).
    int ReadEntry(uint8_t* destination, size_t n);
    // 0 when the slot's stored bytes lie inside the file and can give its
    // size; -1 otherwise (LastFailure). Callers check before they allocate a
    // buffer of the slot's size, which a damaged slot may put at 4 GiB.
    int CheckReadable(const DirectorySlot& slot);

    // --- whole-archive operations ---------------------------------------
    // Writes a compacted copy to packedPath. 0 written; 1 nothing open or the
    // copy cannot be written (LastFailure).
    int Pack(const std::string& packedPath);
    // Stores every entry again, compressed. 0 done; 1 nothing open or
    // read-only; -1 when some entry failed (each one is passed to onFailure
    // and left as it was).
    int RecompressAll(const std::function<void(const ArchiveFailure&)>& onFailure);

    const ArchiveFailure& LastFailure() const { return failure_; }

private:
    int Fail(ArchiveError error, int err = 0, std::string_view entry = {});
    bool CheckWritable();
    void SortDirectory();
    bool EntryInsideFile(const DirectorySlot& slot) const;
    bool SharesBytes(int32_t index) const;
    int PrepareStoredBytes(const DirectorySlot& record, const uint8_t* payload, bool compress,
                           const uint8_t** stored, uint32_t* csize);
    int AppendBytes(const uint8_t* bytes, uint32_t length, uint64_t* offset);
    int ReplaceAt(int32_t index, DirectorySlot& record, const uint8_t* stored,
                  uint32_t storedLength, uint64_t* writtenAt);
    int InflateEntry(const DirectorySlot& slot, uint8_t* destination);
    int ReadPayloadAt(int32_t index, std::vector<uint8_t>* payload);

    // Directory write-back: the header and only the slots that changed.
    int WriteHeader();
    int WriteSlot(int32_t index);
    int MoveSlots(int32_t first, int32_t last, bool backward);
    int ClearSlots(int32_t first, int32_t last);
    int RepairDisk();
    int WriteAfterInsert(int32_t index);
    int WriteAfterDelete(int32_t index);

    platform::File file_;
    std::string path_;
    bool readOnly_ = false;
    std::FILE* out_ = stdout;
    ArchiveHeader header_;
    std::vector<DirectorySlot> directory_;
    uint64_t fileSize_ = 0;
    int32_t foundIndex_ = -1;
    bool sorted_ = true;
    // The disk may differ from memory from this slot on (after a repair at
    // open); and the number of slots the disk header counted.
    int32_t dirtyFrom_ = 0;
    int32_t diskCount_ = 0;
    // Reading selection.
    int32_t currentIndex_ = -1;
    uint32_t readPosition_ = 0;
    bool unpacked_ = false;
    std::vector<uint8_t> unpackBuffer_;
    // Room for a zlib stream, kept from one store to the next.
    std::vector<uint8_t> work_;
    ArchiveFailure failure_;
};

}  // namespace tarvex
