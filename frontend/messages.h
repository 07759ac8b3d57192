// Every text the tool prints apart from the listing and progress lines: the
// usage text, and the one place where failures become messages.
#pragma once

#include <cstdio>
#include <string>

#include "archive/archive_handle.h"
#include "frontend/items.h"
#include "frontend/pending_list.h"
#include "image/image_error.h"
#include "image/picture_format.h"

namespace tarvex {

constexpr const char* kArchiveName = "ecbitmap.keg";
constexpr const char* kPackedName = "packed.keg";

// The banner and the usage text.
void PrintUsage(std::FILE* out);
// "tarvex" and the version.
void PrintVersion(std::FILE* out);
void PrintAlreadyExists(std::FILE* out, const char* name);

// The first word is no command.
void ReportUnknownCommand(std::FILE* out, const char* word);
// -f without the archive's path after it.
void ReportNoArchivePath(std::FILE* out);
// A word that named an item to store and was refused.
void ReportItemRefusal(std::FILE* out, const ItemRefusal& refusal);
// A name with wildcards that matches no file.
void ReportNoMatch(std::FILE* out, const char* pattern);
// An item whose file cannot become an entry: empty, a folder, or a type the
// tool stores only as it is (the message says how).
void ReportEmptyFile(std::FILE* out, const char* name);
void ReportFolder(std::FILE* out, const char* name);
void ReportTypeNotConverted(std::FILE* out, const PendingItem& item);

// Why the archive could not be opened: the line that follows "Unable to open
// KEG file".
void ReportOpenFailure(std::FILE* out, const ArchiveStatus& failure);
// A command's failure inside the archive handle, and the exit status it
// gives: 1 when no archive is open (nothing printed: that was reported when
// opening failed), it is open for reading only, or an entry reaching past
// its end forbids appending; 4 for a name that is present already (the
// caller prints that message); -1 otherwise.
int ReportArchiveFailure(std::FILE* out, const ArchiveStatus& failure);
// An entry the pack could not read and left out of its copy.
void ReportLeftOut(std::FILE* out, const ArchiveStatus& failure, const char* packedPath);
// A source file that exists but cannot be read whole (errno err).
void ReportSourceFailure(std::FILE* out, const std::string& name, int err);
// A picture file of that format that cannot be converted: the import's
// refusal, or NoMemory / NotThisFormat for a file that cannot be read whole.
void ReportImageFailure(std::FILE* out, const std::string& name, const image::PictureFormat& format,
                        const image::ImageOutcome& outcome);
// A picture converted with a warning (the outcome's warning and found).
void ReportImageWarning(std::FILE* out, const std::string& name, const image::ImageOutcome& outcome);
// The extract command cannot write its output file (errno err).
void ReportOutputFailure(std::FILE* out, const std::string& name, int err);
void ReportOutputIsArchive(std::FILE* out, const std::string& name);

}  // namespace tarvex
