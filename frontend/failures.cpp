// The one table of the front end's failures: the words each failure of the
// archive is said in, and the status it gives on each face. Callers print
// the words and choose the status apart.
#include "frontend/failures.h"

#include "frontend/messages.h"
#include "platform/env.h"

namespace tarvex {
namespace {

// Words for the three archive states that are notices rather than plain failures; any other error
// gives empty text.
std::string NoticeText(const ArchiveStatus& notice) {
    TextOutput out;
    const char* file = notice.file.c_str();
    switch (notice.error) {
        case ArchiveError::HardLinked:
            // detail holds the link count as text, and the file name appears twice, the second
            // time in the copy command.
            out.Print("Unable to change KEG file %s: it has %s hard links, and a change made through one name could "
                         "be lost through another; run any command on it through the name it is changed under first, which "
                         "rolls a change cut short back, then copy it to a file of its own (cp %s new.keg) and change "
                         "that.\n\n",
                         file, notice.detail.c_str(), file);
            break;
        case ArchiveError::JournalRefused:
            // Here entry holds the journal's name and detail why it does not fit.
            out.Print("KEG file %s is open for reading only: its journal %s does not fit it (%s) and is not applied. "
                         "If the archive is sound (tarvex -verify), move the journal away; if a change to it was cut "
                         "short, bring back the archive the journal was written for.\n\n",
                         file, notice.entry.c_str(), notice.detail.c_str());
            break;
        case ArchiveError::JournalMoved:
            out.Print("The journal %s was written for %s; its contents fit KEG file %s, and the change it held was "
                         "rolled back.\n\n",
                         notice.entry.c_str(), notice.detail.c_str(), file);
            break;
        default:
            break;
    }
    return out.Take();
}


// Words for failures met while opening or creating an archive, shared by ReportOpenFailure and
// DescribeClassic.
std::string OpenText(const ArchiveStatus& failure) {
    TextOutput out;
    const char* file = failure.file.c_str();
    switch (failure.error) {
        case ArchiveError::NotKeg:
            out.Print("%s does not start with a KEG header.\n\n", file);
            break;
        case ArchiveError::TooShort:
            out.Print("%s is too short to hold a KEG header and directory.\n\n", file);
            break;
        case ArchiveError::TooManyEntries:
            out.Print("%s claims more than 10000 entries.\n\n", file);
            break;
        case ArchiveError::NoMemory:
            out.Print("There is not enough memory to read the directory of %s.\n\n", file);
            break;
        case ArchiveError::CreateFailed:
            // A non-empty detail names the journal that the archive's name leaves no room for;
            // otherwise err gives the system reason.
            if (!failure.detail.empty()) {
                out.Print("%s cannot be created: its name leaves no room for the name of its journal, %s.\n\n",
                             file, failure.detail.c_str());
            } else {
                out.Print("%s cannot be created: %s.\n\n", file, platform::ErrorText(failure.err).c_str());
            }
            break;
        case ArchiveError::Busy:
            out.Print("KEG file %s is busy: another run is using it; try again once it is done.\n\n", file);
            break;
        case ArchiveError::JournalPending:
            // Without both an error code and a journal name only the pending change is told; with
            // both, also why the journal could not be applied.
            if (failure.err == 0 || failure.detail.empty()) {
                out.Print("%s holds a change that was cut short; a run with write access rolls it back.\n\n",
                             file);
            } else {
                out.Print("%s holds a change that was cut short, and its journal %s cannot be applied: %s.\n\n",
                             file, failure.detail.c_str(), platform::ErrorText(failure.err).c_str());
            }
            break;
        default:
            // Any other error, OpenFailed among them, is told by its system error text.
            out.Print("%s cannot be opened: %s.\n\n", file,
                         platform::ErrorText(failure.err).c_str());
            break;
    }
    return out.Take();
}

// Builds a failure's text with its classic status: 0 for None and JournalMoved; 1 for NotOpen,
// ReadOnly, HardLinked, JournalRefused and EntryPastEnd; 4 for NamePresent; -1 for every other
// case, which breaks out of the switch.
FailureWords DescribeClassic(const ArchiveStatus& failure) {
    TextOutput out;
    // Collects what was printed so far, with the given classic status; the third field stays 0
    // until Describe sets it.
    auto said = [&](int status) { return FailureWords{out.Take(), status, 0}; };
    const char* file = failure.file.c_str();
    const std::string shown = Shown(failure.entry);
    const char* entry = shown.c_str();
    const std::string reason = platform::ErrorText(failure.err);
    switch (failure.error) {
        // None, NotOpen and NamePresent carry no text: only their statuses 0, 1 and 4 come back.
        case ArchiveError::None:
            return said(0);
        case ArchiveError::NotOpen:
            return said(1);
        case ArchiveError::NamePresent:
            return said(4);
        case ArchiveError::ReadOnly:
            out.Print("Unable to change KEG file %s: it is open for reading only.\n\n", file);
            return said(1);
        case ArchiveError::HardLinked:
            out.Write(NoticeText(failure));
            return said(1);
        case ArchiveError::JournalRefused:
            return said(1);  // said when the archive was opened
        case ArchiveError::JournalMoved:
            // JournalMoved counts as success and adds no text here; its words are in NoticeText.
            return said(0);
        case ArchiveError::SourceFailed:
            out.Print("Unable to read %s: %s.\n\n", entry, reason.c_str());
            break;
        case ArchiveError::JournalFailed:
            out.Print("Unable to write to KEG file %s: its journal %s: %s.\n\n", failure.detail.c_str(), file,
                         reason.c_str());
            break;
        case ArchiveError::NameAbsent:
            out.Print("File doesn't exist!\n\n");
            break;
        case ArchiveError::DirectoryFull:
            out.Print("Unable to add %s: KEG file %s already holds 10000 entries.\n\n", entry,
                         file);
            break;
        case ArchiveError::PayloadTooLarge:
            out.Print("Unable to store %s: entries of 2 GiB or more cannot be stored.\n\n", entry);
            break;
        case ArchiveError::ArchiveTooLarge:
            // An empty entry means the write concerns the archive file as a whole rather than one
            // entry being stored.
            if (failure.entry.empty()) {
                out.Print("Unable to write %s: it would grow past 2147483647 bytes.\n\n", file);
            } else {
                out.Print("Unable to store %s: KEG file %s would grow past 2147483647 bytes.\n\n",
                             entry, file);
            }
            break;
        case ArchiveError::WriteFailed:
            out.Print("Unable to write to KEG file %s: %s.\n\n", file, reason.c_str());
            break;
        case ArchiveError::ReadFailed:
            out.Print("Unable to read entry %s from KEG file %s: %s.\n\n", entry, file,
                         reason.c_str());
            break;
        case ArchiveError::EntryOutsideFile:
            out.Print("Entry %s lies outside KEG file %s.\n\n", entry, file);
            break;
        case ArchiveError::EntryDamaged:
            out.Print("Entry %s in KEG file %s is damaged.\n\n", entry, file);
            break;
        case ArchiveError::EntryPastEnd:
            // A payload reaching past the archive's end refuses the addition with status 1, not
            // -1, and tells the user how to clear it.
            out.Print("Unable to add to KEG file %s while entry %s reaches past its end: delete %s, or pack to "
                         "salvage the rest.\n\n",
                         file, entry, entry);
            return said(1);
        case ArchiveError::NoMemory:
            // With no entry named, the archive's own name is shown.
            out.Print("There is not enough memory to store or read %s.\n\n",
                         failure.entry.empty() ? file : entry);
            break;
        case ArchiveError::PackFailed:
            out.Print("Unable to write %s: %s.\n\n", file, reason.c_str());
            break;
        // Failures of opening or creating are worded as at open, through OpenText.
        case ArchiveError::OpenFailed:
        case ArchiveError::Busy:
        case ArchiveError::NotKeg:
        case ArchiveError::TooShort:
        case ArchiveError::TooManyEntries:
        case ArchiveError::JournalPending:
        case ArchiveError::CreateFailed:
            out.Write(OpenText(failure));
            break;
    }
    // Each case that breaks out of the switch ends here with its text and status -1.
    return said(-1);
}

}  // namespace

// Keeps the classic text and status and adds the status words: None and JournalMoved give
// kWordsDone, the open and refusal errors listed next give kWordsNoArchive, and any other gives
// kWordsNotDone. So EntryPastEnd has classic 1 but kWordsNotDone, and NamePresent classic 4 but
// kWordsNotDone.
FailureWords Describe(const ArchiveStatus& failure) {
    FailureWords words = DescribeClassic(failure);
    switch (failure.error) {
        case ArchiveError::None:
        case ArchiveError::JournalMoved:
            words.words = kWordsDone;
            break;
        // No usable archive: it cannot be opened, is none, or may not be
        // changed.
        case ArchiveError::NotOpen:
        case ArchiveError::ReadOnly:
        case ArchiveError::HardLinked:
        case ArchiveError::JournalRefused:
        case ArchiveError::JournalPending:
        case ArchiveError::OpenFailed:
        case ArchiveError::Busy:
        case ArchiveError::NotKeg:
        case ArchiveError::TooShort:
        case ArchiveError::TooManyEntries:
        case ArchiveError::CreateFailed:
            words.words = kWordsNoArchive;
            break;
        default:
            words.words = kWordsNotDone;
            break;
    }
    return words;
}

// Prints only the open-time wording; no status is chosen.
void ReportOpenFailure(Output& out, const ArchiveStatus& failure) { out.Write(OpenText(failure)); }

// Prints the failure's words and returns its classic status, so a caller can pass on 1, 0 or -1 as
// it stands.
int ReportArchiveFailure(Output& out, const ArchiveStatus& failure) {
    const FailureWords words = Describe(failure);
    out.Write(words.text);
    return words.classic;
}

// Prints the notice text; for an error outside the three notices nothing is printed.
void ReportNotice(Output& out, const ArchiveStatus& notice) { out.Write(NoticeText(notice)); }

// An empty what prints nothing.
void ReportNotOnDisk(Output& out, const std::string& what) {
    if (!what.empty()) out.Print("Warning: the new file is in place, but its name may not be on disk yet (%s).\n", what.c_str());
}

// An empty journal name prints nothing.
void ReportRollback(Output& out, const std::string& journal) {
    if (!journal.empty()) out.Print("Rolled back a change that was cut short, from its journal %s.\n", journal.c_str());
}

}  // namespace tarvex
