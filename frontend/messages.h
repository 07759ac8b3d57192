// Every text the tool prints apart from the listing and progress lines: the
// usage text, and the one place where failures become messages.
#pragma once

#include <cstdio>
#include <string>

#include "archive/archive_handle.h"
#include "frontend/items.h"
#include "frontend/output.h"
#include "frontend/pending_list.h"

namespace tarvex {

constexpr const char* kArchiveName = "ecbitmap.keg";
constexpr const char* kPackedName = "packed.keg";

// The banner and the usage text.
void PrintUsage(Output& out);
// "tarvex" and the version.
void PrintVersion(Output& out);
void PrintAlreadyExists(Output& out, const char* name);

// Memory ran out in the middle of a command on the archive at path.
void ReportOutOfMemory(Output& out, const std::string& path);
// The first word is no command.
void ReportUnknownCommand(Output& out, const char* word);
// -f without the archive's path after it.
void ReportNoArchivePath(Output& out);
// A word that named an item to store and was refused.
void ReportItemRefusal(Output& out, const ItemRefusal& refusal);
// A name with wildcards that matches no file.
void ReportNoMatch(Output& out, const char* pattern);
// An item whose file cannot become an entry: empty, a folder, or a type the
// tool stores only as it is (the message says how).
void ReportEmptyFile(Output& out, const char* name);
void ReportFolder(Output& out, const char* name);
void ReportTypeNotConverted(Output& out, const PendingItem& item);

// Why the archive could not be opened: the line that follows "Unable to open
// KEG file".
void ReportOpenFailure(Output& out, const ArchiveStatus& failure);
// A command's failure inside the archive handle, and the exit status it
// gives: 1 when no archive is open (nothing printed: that was reported when
// opening failed), it is open for reading only, or an entry reaching past
// its end forbids appending; 4 for a name that is present already (the
// caller prints that message); -1 otherwise.
int ReportArchiveFailure(Output& out, const ArchiveStatus& failure);
// What an open found that the user should hear of (ArchiveHandle::Notice):
// changes refused (hard links, a journal that does not fit), or a journal
// of another identity that fitted and was applied.
void ReportNotice(Output& out, const ArchiveStatus& notice);
// An entry the pack could not read and left out of its copy.
void ReportLeftOut(Output& out, const ArchiveStatus& failure, const char* packedPath);
// A source file that exists but cannot be read whole (errno err).
void ReportSourceFailure(Output& out, const std::string& name, int err);
// A PCX file that cannot be converted (the encoder's load result).
void ReportImageFailure(Output& out, const std::string& name, int loadResult);
// The extract command cannot write its output file (errno err).
void ReportOutputFailure(Output& out, const std::string& name, int err);
void ReportOutputIsArchive(Output& out, const std::string& name);

}  // namespace tarvex
