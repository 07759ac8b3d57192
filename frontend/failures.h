// The front end's failures: the words each failure of the archive is said
// in, and the status it gives on the classic face and on the command words'
// face, from one table (failures.cpp).
#pragma once

#include <string>

#include "archive/archive_status.h"
#include "frontend/output.h"

namespace tarvex {

struct FailureWords {
    // The message ("...\n\n"); empty for a failure not said here (said when
    // the archive was opened, or by the caller).
    std::string text;
    // The classic commands' status: 1 when no archive is open, it is open
    // for reading only, or an entry reaching past its end forbids appending;
    // 4 for a name present already (the caller prints that message); -1
    // otherwise.
    int classic = 0;
    // The command words' status: 3 when there is no usable archive (it
    // cannot be opened, is busy, is none, or may not be changed), 1
    // otherwise.
    int words = 0;
};

FailureWords Describe(const ArchiveStatus& failure);

// Why the archive could not be opened: the line that follows "Unable to open
// KEG file".
void ReportOpenFailure(Output& out, const ArchiveStatus& failure);
// Prints the failure's words; the classic status.
int ReportArchiveFailure(Output& out, const ArchiveStatus& failure);
// What an open found that the user should hear of (ArchiveHandle::Notice):
// changes refused (hard links, a journal that does not fit), or a journal
// of another identity that fitted and was applied.
void ReportNotice(Output& out, const ArchiveStatus& notice);
// The one line an open that rolled back a change cut short says, naming the
// journal it applied; nothing when it applied none.
void ReportRollback(Output& out, const std::string& journal);
// The one warning line of a command whose new file is in place but perhaps
// not on disk yet (what: the file and why); nothing when what is empty.
void ReportNotOnDisk(Output& out, const std::string& what);

}  // namespace tarvex
