// Every text the tool prints apart from the listing and progress lines: the
// usage text, and the one place where failures become messages.
#pragma once

#include <cstdio>
#include <string>

#include "archive/archive_handle.h"
#include "frontend/failures.h"
#include "frontend/items.h"
#include "frontend/output.h"
#include "frontend/session.h"
#include "frontend/pending_list.h"
#include "image/image_error.h"
#include "image/palette_map.h"
#include "image/picture_format.h"

namespace tarvex {


// An entry or file name as the tool prints it: bytes below 0x20 and 0x7F
// as \xNN, so that no name sends a control sequence to the terminal; every
// other byte as it is (names in other encodings stay as they are).
std::string Shown(std::string_view name);

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or code
// points beyond U+10FFFF).
bool IsUtf8(std::string_view text);

// A JSON string, the one writer of every JSON document: text that is UTF-8
// goes out as it is, but for the quote, the backslash and the control bytes
// (below 0x20, and 0x7F), which are escaped; each byte that is not part of
// well-formed UTF-8 goes out as U+FFFD (JsonField keeps the exact bytes).
std::string JsonText(std::string_view text);

// A JSON object's member "key": JsonText(value); when value is not UTF-8,
// followed by a member "key_hex" holding its exact bytes in hexadecimal, so
// that nothing of a name is lost.
std::string JsonField(std::string_view key, std::string_view value);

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
void ReportTypeNotConverted(Output& out, const PendingItem& item, const image::PictureFormat* format,
                            const uint8_t* head, size_t size);
// The palette rules of a picture (palette_rule.h): -palette:entry with no
// Bitmap8 entry of the item's name; a palette entry or file that is missing
// or not 768 bytes (err: why a file could not be read, 0 for its size);
// colours outside the entry's palette under the default rule (the file's
// palette is taken); colours outside a palette asked for (refused); pixels
// moved to the nearest colours; no memory to map.
void ReportNoPaletteEntry(Output& out, const PendingItem& item);
void ReportPaletteSourceUnfit(Output& out, const PendingItem& item, bool entry, int err);
void ReportColoursNotInPalette(Output& out, const PendingItem& item, const image::PaletteMapReport& report);
void ReportOutsidePalette(Output& out, const PendingItem& item, const std::string& palette,
                          const image::PaletteMapReport& report);
void ReportMovedToNearest(Output& out, const PendingItem& item, const std::string& palette,
                          const image::PaletteMapReport& report);
void ReportPaletteMapFailure(Output& out, const PendingItem& item);
// A picture imported with a key colour whose transparent pixels have no
// index to take: it is RGB and no palette maps it.
void ReportKeyNeedsPalette(Output& out, const PendingItem& item);
// A PNG file stored as a palette that is no swatch: not 256 x 256 pixels,
// or (uneven) a cell not of one colour.
void ReportNoSwatch(Output& out, const PendingItem& item, bool uneven, uint32_t column, uint32_t row);
// A picture entry replaced by one of the other depth (stored as asked).
void ReportDepthChange(Output& out, std::string_view name, uint32_t was, uint32_t now);

// An entry the pack could not read and left out of its copy.
void ReportLeftOut(Output& out, const ArchiveStatus& failure, const char* packedPath);
// A source file that exists but cannot be read whole (errno err).
void ReportSourceFailure(Output& out, const std::string& name, int err);
// A list file that cannot be read (errno err; EILSEQ: UTF-16 text).
void ReportListFailure(Output& out, const std::string& name, int err);
// A list file whose paths written with \ were read with / (first: one of
// them as written); once per list.
void ReportSlashesRead(Output& out, const std::string& list, const std::string& first);
// A picture file of that format that cannot be converted: the import's
// refusal, or NoMemory / NotThisFormat for a file that cannot be read whole.
void ReportImageFailure(Output& out, const std::string& name, const image::PictureFormat& format,
                        const image::ImageOutcome& outcome);
// A picture converted with a warning (the outcome's warning and found).
void ReportImageWarning(Output& out, const std::string& name, const image::ImageOutcome& outcome);
// The extract command cannot write its output file (errno err).
void ReportOutputFailure(Output& out, const std::string& name, int err);
void ReportOutputIsArchive(Output& out, const std::string& name);

}  // namespace tarvex
