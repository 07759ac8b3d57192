// The crash-safe change of one archive file: the transaction under the
// archive handle, as a database's pager stands under its tree. The handle
// decides what goes where (the directory, the places of entries); every
// byte it writes goes through here, and here alone it is decided when a
// byte of the last commit may be overwritten.
//
// The protocol, as invariants:
//
//  1. Bytes below the committed length are the last commit's. None of them
//     is overwritten before the journal (journal.h) that holds its old
//     contents is durable: the journal file synced, then its folder.
//  2. Bytes at and beyond the committed length belong to no commit (the
//     tail). Stores append there at once; overwrites of committed bytes
//     wait, in memory while small, else in the tail; an entry appended
//     behind a waiting overwrite waits to be moved down to its offset.
//     Rolling back cuts the file to the committed length, so the tail
//     needs no journal.
//  3. The journal holds, for every region a commit overwrites, its old
//     bytes and a checksum of what each of its sectors will hold; its head
//     holds the archive's old length, the file's identity and a
//     fingerprint of the old header, slots and length.
//  4. The commit writes: the journal (durable); the overwrites, the moves
//     and the directory; the archive cut to its new length and synced; the
//     journal removed and its folder synced. Only then is the change made.
//  5. A journal found when the archive is opened is applied only to a file
//     it fits: the file at least as long as the old length, every sector of
//     every record holding the old bytes or the new ones, and the records,
//     applied, giving back the old header, slots and length (the
//     fingerprint). Identity numbers that differ (a remount, a copy of the
//     file) are reported, never by themselves a reason to refuse. A journal
//     that does not fit is never applied: the archive is opened for
//     reading only, and the journal stays for the user to judge.
//  6. A journal whose header never became whole was never relied on: the
//     archive was not touched; it is removed.
//  7. A failure while bytes of the change are written leaves the
//     transaction Failed: it refuses every further write until rolled back.
//     A failure after the journal is durable puts the old bytes back from
//     it at once; should that fail too, the journal stays for the next open
//     and the transaction is Lost (the handle closes the archive).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive_status.h"
#include "archive/directory.h"
#include "archive/journal.h"
#include "platform/file.h"

namespace tarvex {

// What a journal found beside an archive is to it (invariants 5 and 6).
struct JournalCheck {
    enum class Verdict {
        None,        // no journal
        Incomplete,  // its header never became whole: ignored and removed
        Fits,        // applied at open
        DoesNotFit,  // never applied; why says what did not fit
    };
    Verdict verdict = Verdict::None;
    std::string path;  // the journal
    std::string why;
    // The journal names another device and inode than the file has now.
    bool identityDiffers = false;
    platform::FileId written;  // what the journal names
    // The journal judged (open while there is one that is a file) and
    // what it holds: what is applied when it fits, never read again by name.
    platform::File journal;
    JournalIndex index;
};

// Judges the journal at journalPath against archive (open, locked), reading
// both and changing neither. What is not a regular file at that name (a
// link, a folder, a named pipe) and a journal that JournalTrust refuses
// do not fit, and are never read. A failure to read either is an errno.
int CheckJournal(platform::Env& env, const platform::File& archive, const std::string& journalPath,
                 JournalCheck* check);

class Transaction {
public:
    enum class State {
        Clean,     // nothing changed since the last commit
        Changing,  // bytes appended or waiting for the commit
        Failed,    // a write failed: refuses every write until rolled back
        Lost,      // the old bytes could not be put back: the journal stays
    };

    // Binds to an open, locked archive file of size bytes, whose journal is
    // journalPath; path names the archive in failures.
    void Attach(const platform::File& file, std::string path, std::string journalPath, uint64_t size);
    // Rolls back and lets go of the file.
    void Detach();

    State state() const { return state_; }
    // The file's length as the commit will leave it, and at the last commit.
    uint64_t Size() const { return size_; }
    uint64_t CommittedSize() const { return committed_; }
    // Where bytes staged now go: the file's physical end.
    uint64_t TailEnd() const { return tailEnd_; }
    // Bytes of overwrites waiting for the commit.
    uint64_t PendingBytes() const { return pendingBytes_; }

    // The directory changed without a byte written (a delete): the commit
    // writes it back.
    ArchiveStatus Touch();
    // Writes n bytes at physical offset at of the tail (at >= Size()).
    ArchiveStatus WriteTail(uint64_t at, const uint8_t* bytes, size_t n);
    // Copies n bytes from offset fromOffset of another file to physical
    // offset at of the tail (at >= Size()), by the system where it can.
    // *sourceFailed tells a failure to read from, which leaves the
    // transaction as it was once the caller trims the tail back.
    ArchiveStatus CopyToTail(const platform::File& from, uint64_t fromOffset, uint64_t at, uint64_t n,
                             bool* sourceFailed);
    // Cuts the tail back to physical offset end (nothing when it ends there).
    ArchiveStatus TrimTail(uint64_t end);

    // Makes length bytes the next ones of the file, at *offset = Size():
    // bytes, or (bytes null) what was staged in the tail at start. Refuses
    // (ArchiveTooLarge) a file that would pass 2^31 - 1 bytes.
    ArchiveStatus Append(uint64_t start, uint32_t length, const uint8_t* bytes, uint64_t* offset);
    // Makes length bytes the ones at offset (an entry's place): bytes, or
    // what was staged at start. Bytes of the last commit wait for the
    // commit: in memory while a fixed total allows (always, with
    // tailAllowed false), else staged in the tail. Uncommitted bytes are
    // written at once.
    ArchiveStatus Overwrite(uint64_t offset, uint32_t length, const uint8_t* bytes, uint64_t start, bool tailAllowed);
    // Reads n bytes at offset as the commit will leave them.
    ArchiveStatus Read(uint64_t offset, uint8_t* destination, size_t n) const;

    // Makes every change durable (invariant 4); the directory's write-back
    // is part of it. A failure rolls back (undone), or leaves the
    // transaction Lost.
    ArchiveStatus Commit(Directory& directory);
    // Drops every change since the last commit; the file is cut back to the
    // committed length where it can be.
    void Rollback();

private:
    // Bytes that belong at offset and wait for the commit: an overwrite of
    // bytes the last commit left, or an appended entry that lies further on
    // in the tail. Its bytes are in pool_ or in the file at from.
    struct PendingWrite {
        uint64_t offset = 0;
        uint64_t length = 0;
        bool inMemory = false;
        uint64_t from = 0;
    };
    struct Region {
        uint64_t offset = 0;
        uint64_t length = 0;
    };
    struct Plan {
        Directory::WriteBack stretches;
        std::vector<Region> regions;  // overwrites of committed bytes that change them
    };

    ArchiveStatus Failure(ArchiveError error, int err = 0) const;
    ArchiveStatus Refused() const;
    // A write failed: the transaction is Failed until rolled back.
    ArchiveStatus Failing(ArchiveStatus status);
    ArchiveStatus Undo(ArchiveStatus failure);
    uint64_t PhysicalOffset(uint64_t offset) const;

    // The commit's phases; *durable tells once the journal is.
    ArchiveStatus Commit(Directory& directory, bool* durable);
    ArchiveStatus PlanCommit(Directory& directory, Plan* plan);
    ArchiveStatus WriteJournal(const Directory& directory, const Plan& plan, JournalWriter* journal);
    ArchiveStatus WriteChange(const Plan& plan);
    ArchiveStatus RemoveJournal(JournalWriter* journal);
    // A failure after the journal became durable: the old bytes go back.
    ArchiveStatus PutBack(ArchiveStatus failure, JournalWriter* journal);
    void Settle();

    const platform::File* file_ = nullptr;
    std::string path_;
    std::string journalPath_;
    State state_ = State::Clean;
    uint64_t size_ = 0;       // the file as the commit will leave it
    uint64_t committed_ = 0;  // its length at the last commit
    uint64_t tailEnd_ = 0;    // its length now: size_ and what waits behind
    std::vector<PendingWrite> pending_;
    platform::ByteBuffer pool_;  // the bytes of pending writes held in memory
    uint64_t pendingBytes_ = 0;
    mutable platform::ByteBuffer copy_;
};

}  // namespace tarvex
