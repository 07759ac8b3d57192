// What an archive operation reports: the archive layer's one vocabulary of
// outcomes. The front end turns them into messages and exit statuses.
#pragma once

#include <string>
#include <utility>

namespace tarvex {

enum class ArchiveError {
    None,
    NotOpen,          // no archive is open
    ReadOnly,         // the archive is open for reading only
    NamePresent,      // a store that must add found the name present
    NameAbsent,       // the name is not in the directory
    OpenFailed,       // the file cannot be opened (errno in err)
    Busy,             // another run holds the file's lock, and the open was not to wait for it
    NotKeg,           // the file does not start with the KEG magic
    TooShort,         // the file is shorter than the header and directory
    TooManyEntries,   // the header claims more than 10000 entries
    JournalPending,   // an interrupted change must be rolled back, and cannot be
    JournalRefused,   // a journal that does not fit the archive: read only (entry: why)
    JournalFailed,    // the journal (file) cannot be written or removed (errno in err)
    HardLinked,       // the archive has more than one hard link: changes refused
    JournalMoved,     // a notice: the journal named another identity, fitted and was applied
    CreateFailed,     // the archive cannot be created (errno in err)
    DirectoryFull,    // 10000 entries are stored already
    PayloadTooLarge,  // a payload of 2^31 bytes or more
    ArchiveTooLarge,  // the file would grow past 2^31 - 1 bytes
    WriteFailed,      // a write to the archive failed (errno in err)
    ReadFailed,       // a read from the archive failed (errno in err)
    SourceFailed,     // the source of a store (a caller's file) cannot be read whole (errno in err)
    EntryOutsideFile, // an entry's stored bytes lie outside the file
    EntryDamaged,     // an entry's zlib stream does not inflate to its size
    EntryPastEnd,     // appending refused while entry reaches past the file's end
    NoMemory,         // a buffer cannot be allocated
    PackFailed,       // the packed copy cannot be written (errno in err)
};

struct ArchiveStatus {
    ArchiveError error = ArchiveError::None;
    int err = 0;        // errno, where the cause has one
    std::string entry;  // the entry concerned, where there is one
    std::string file;   // the file concerned
    std::string detail; // JournalRefused: what did not fit; JournalMoved: the identities
    // The failure rolled back every change since the last commit. Without
    // it the failure changed nothing (a refusal).
    bool undone = false;

    bool ok() const { return error == ArchiveError::None; }
};

inline ArchiveStatus FailureOf(ArchiveError error, int err, std::string file, std::string entry = {}) {
    ArchiveStatus status;
    status.error = error;
    status.err = err;
    status.entry = std::move(entry);
    status.file = std::move(file);
    return status;
}

}  // namespace tarvex
