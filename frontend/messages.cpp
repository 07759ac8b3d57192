/*
 * Turns the tool's outcomes into the text it prints, and builds the escaped forms in which names
 * reach the terminal or a JSON document. Shown escapes control bytes. Utf8Length is the one UTF-8
 * check that IsUtf8, JsonText and JsonField share, so all three agree on which bytes are
 * well-formed. Each Print and Report function writes one message through the caller's Output and
 * keeps no state of its own. The wording is chosen from the failure's kind, the item's flags
 * (replace, commandWords) and counts, and most messages end in a blank line.
 */
#include "frontend/messages.h"

#include <cerrno>

#include "frontend/commands.h"
#include "frontend/entry_types.h"
#include "frontend/list_file.h"
#include "image/png.h"
#include "platform/file.h"

namespace tarvex {

// Copies the name byte by byte, writing each control byte as four characters; for example "a",
// tab, "b" becomes a\x09b. The reserve is only a lower bound, since escapes only make the text
// longer.
std::string Shown(std::string_view name) {
    std::string shown;
    shown.reserve(name.size());
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            // Four characters (backslash, x, two hex digits) plus the terminator, so snprintf
            // always fits.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown;
}

namespace {

// The length of the well-formed UTF-8 sequence at text[at], 0 when none
// starts there.
size_t Utf8Length(std::string_view text, size_t at) {
    // Reads bytes as unsigned so that comparisons against 0x80 and above work where char is
    // signed.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    // Bytes 0x00 to 0x7F, control bytes included, count as one-byte sequences; callers escape
    // control bytes rather than replace them.
    if (lead < 0x80) return 1;
    size_t n = 0;
    uint32_t point = 0;
    uint32_t least = 0;
    // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms;
    // continuation bytes 0x80 to 0xBF and leads 0xF5 to 0xFF fall to the else and return 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2, point = lead & 0x1Fu, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3, point = lead & 0x0Fu, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4, point = lead & 0x07u, least = 0x10000;
    } else {
        return 0;
    }
    // Requires at < text.size(), which the callers' loops keep; a sequence cut off by the end of
    // the text counts as none.
    if (text.size() - at < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits. For E2 82 AC: 0x2, then 0x82, then 0x20AC, which
        // is at least 0x800, so the length is 3.
        point = point << 6 | (byte(at + i) & 0x3Fu);
    }
    // least rejects overlong forms: E0 80 80 gives 0, below 0x800. F4 90 80 80 gives 0x110000,
    // above the limit, and ED A0 80 gives 0xD800, a surrogate.
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

bool IsUtf8(std::string_view text) {
    // Advances by one whole sequence at a time and fails at the first byte where none starts;
    // empty text is UTF-8.
    for (size_t at = 0; at < text.size();) {
        const size_t n = Utf8Length(text, at);
        if (n == 0) return false;
        at += n;
    }
    return true;
}

std::string JsonText(std::string_view text) {
    std::string json = "\"";
    // A byte where no sequence starts advances the position by one, so each such byte becomes its
    // own U+FFFD. FF FE gives two, and a lone C3 at the end gives one.
    for (size_t at = 0; at < text.size();) {
        const char c = text[at];
        const auto byte = static_cast<unsigned char>(c);
        const size_t n = Utf8Length(text, at);
        if (n == 0) {
            json += "\\ufffd";
            ++at;
            continue;
        }
        // The quote and the backslash are one-byte sequences here, so n is 1 and one byte is
        // escaped.
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            json += escaped;
        } else {
            // A well-formed sequence, multibyte or ASCII, is copied as its exact bytes.
            json.append(text.data() + at, n);
        }
        at += n;
    }
    return json + "\"";
}

std::string JsonField(std::string_view key, std::string_view value) {
    std::string field = "\"" + std::string(key) + "\": " + JsonText(value);
    if (IsUtf8(value)) return field;
    static const char kDigits[] = "0123456789abcdef";
    field += ", \"" + std::string(key) + "_hex\": \"";
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // High nibble first, lower-case, two digits for every byte of the value, including the
        // bytes that were already valid.
        field += kDigits[byte >> 4];
        field += kDigits[byte & 0x0F];
    }
    return field + "\"";
}

// The banner takes the version from TARVEX_VERSION and the build date and time from the compiler's
// __DATE__ and __TIME__.
void PrintUsage(Output& out) {
    out.Print("\nTarvex: Embercrown Saga Keg editor, version %s, built %s %s\n", TARVEX_VERSION, __DATE__,
                 __TIME__);
    out.Print("Every command works on %s in the current directory, or on the archive -f names.\n",
                 kArchiveName);
    out.Print("\n  Inserting files (-data stores one unconverted, -type:N unconverted as type N):\n");
    out.Print("    tarvex +<file name> [-data | -type:N] [-from:FILE] [-deflate:MODE] [+<file name> ...]");
    out.Print("\n\n  Replacing a file:\n");
    out.Print("    tarvex @<file name>\n\n");
    // The keyword commands, each from its row of the table, in the order
    // the help has always shown them.
    for (const char* word : {"rebuild", "pack", "list", "extract", "delete", "recompress", "unpack", "verify"}) {
        // For each word the whole ClassicCommands table is scanned, and every row whose word
        // matches is printed. A word with no row prints nothing. The section follows the order of
        // the word list, not the table.
        for (const Command& row : ClassicCommands()) {
            if (std::string(word) == row.word) out.Print("  %s\n    tarvex %s\n\n", row.does, row.form);
        }
    }
    out.Print("  Working on another archive: -f <archive> before the command. Help: -h. Version: --version.\n"
              "  -q (--quiet) prints what was asked for (listings, extracted data, findings), errors, and warnings\n"
              "    that something was stored or made otherwise than asked; no notices and no summaries.\n"
              "  -v (--verbose) also prints a line for each entry a command works on.\n"
              "  --deflate=zlib|fast|best chooses how entries are compressed.\n\n");
    out.Print("  Each line of %s is +<file name> or @<file name>, optionally followed by -data or -type:N,\n",
                 kListFileName);
    out.Print("    -from:FILE and -deflate:MODE; lines starting with / are comments. Entry names hold at most 12\n"
              "    characters.\n\n");
    out.Print("  Entry types: 0 Null, 1 Data, 2 Text, 16 Bitmap8, 17 Bitmap24, 32 Sound, 48 Midi, 69 Tileset,\n"
              "    80 Font, 96 Palette.\n\n");
    out.Print("  The command words, with the habits of zip and tar (errors on standard error; status 0 done,\n"
              "  1 not all done, 2 a wrong command line, 3 no usable archive):\n");
    // The second section prints every row of CommandWords in the table's own order, form first and
    // description indented below it.
    for (const Command& row : CommandWords()) out.Print("    tarvex %s\n        %s\n", row.form, row.does);
    out.Print("\n");
}

void PrintVersion(Output& out) { out.Print("tarvex %s\n", TARVEX_VERSION); }

void ReportOutOfMemory(Output& out, const std::string& path) {
    out.Print("There is not enough memory to finish the command on %s.\n\n", path.c_str());
}

void ReportUnknownCommand(Output& out, const char* word) {
    out.Print("Unknown command %s; run tarvex -h for help.\n\n", word);
}

void ReportNoArchivePath(Output& out) {
    out.Print("Could not parse the archive's name from the command line: -f takes it as the next word.\n\n");
}

// Each refusal kind prints one message naming the item and, where the word matters,
// refusal.option. Item and NotAnItem print nothing. Only the Unreadable message passes the name
// through Shown.
void ReportItemRefusal(Output& out, const ItemRefusal& refusal) {
    const char* name = refusal.name.c_str();
    switch (refusal.why) {
        case ItemWord::NameTooLong:
            out.Print("Unable to add %s: entry names hold at most 12 characters.\n\n", name);
            break;
        case ItemWord::Unreadable:
            out.Print("Unable to add %s: %s.\n\n", Shown(name).c_str(), platform::ErrorText(refusal.err).c_str());
            break;
        case ItemWord::NoFile:
            out.Print("Unable to add %s: there is no such file.\n\n", name);
            break;
        case ItemWord::BadTypeWord:
            out.Print("Unable to add %s: the type word %s takes a number from 0 to 4294967295, as in -type:32.\n\n",
                         name, refusal.option.c_str());
            break;
        case ItemWord::BadWord:
            // BadWord has two wordings, chosen by the option's first eight characters; an option
            // shorter than eight is compared whole.
            if (NameCompare(std::string_view(refusal.option).substr(0, 8), "-stream:") == 0) {
                out.Print("Unable to add %s: the word %s takes LENGTH:STREAMCRC:LEVEL:PAYLOADCRC after -stream: "
                          "(a decimal length, CRC-32s of 8 hex digits, a level from 0 to 3).\n\n",
                          name, refusal.option.c_str());
                break;
            }
            out.Print("Unable to add %s: the word %s takes a file after -from: or a mode after -deflate: (zlib, fast "
                      "or best).\n\n",
                      name, refusal.option.c_str());
            break;
        case ItemWord::WordTwice:
            out.Print("Unable to add %s: %s says again what a word before it said; each of -data or -type:N, -from: "
                      "and -deflate: comes at most once.\n\n",
                      name, refusal.option.c_str());
            break;
        case ItemWord::UnknownWord:
            out.Print("Unable to add %s: %s is not a word an item takes (-data, -type:N, -from:FILE, "
                      "-deflate:MODE).\n\n",
                      name, refusal.option.c_str());
            break;
        case ItemWord::Item:
        case ItemWord::NotAnItem:
            break;
    }
}

void ReportNoMatch(Output& out, const char* pattern) {
    out.Print("Unable to add %s: no file matches it.\n\n", pattern);
}

void ReportEmptyFile(Output& out, const char* name) {
    out.Print("Unable to add %s: the file is empty.\n\n", name);
}

void ReportFolder(Output& out, const char* name) {
    out.Print("Unable to add %s: it is a folder.\n\n", name);
}

void ReportTypeNotConverted(Output& out, const PendingItem& item, const image::PictureFormat* format,
                            const uint8_t* head, size_t size) {
    const char sign = item.replace ? '@' : '+';
    // The command that stores the file another way, in the syntax of the
    // face the item came through: the classic item words, or add's options.
    const std::string file = item.File();
    // Renamed means the item has a source whose base name differs from the entry name; only then
    // does the add form need --as to keep the entry's name.
    const bool renamed = !item.source.empty() && platform::BaseNameOf(item.source) != item.name;
    const std::string as = renamed ? std::string("--as ") + item.name + " " : std::string();
    // Builds the suggested command in the item's own syntax. A replaced LOGO item from the classic
    // words gives "@LOGO -data"; from command words it gives "add --data LOGO-file", with --as
    // NAME before the file when renamed.
    auto storing = [&](const std::string& classicWord, const std::string& option) {
        if (item.commandWords) return "add " + option + " " + as + file;
        return std::string(1, sign) + item.name + " " + classicWord;
    };
    // With type Null the message depends on what the file's first bytes are recognized as, and the
    // advice is picked from three cases.
    if (item.type == static_cast<int32_t>(kTypeNull)) {
        const std::string found = image::describeImage(head, size);
        const image::PictureFormat* actual = image::pictureFormatOfContent(head, size);
        // With no format given, the wording falls back to PCX.
        const char* wanted = format != nullptr ? format->name : "PCX";
        if (found.empty()) {
            // No picture at all: it may be stored as it is.
            out.Print("Unable to add %s: it is not a %s image of 8 or 24 bits per pixel; %s stores it "
                      "unconverted.\n\n",
                      item.name, wanted, storing("-data", "--data").c_str());
        } else if (actual == nullptr || actual == format) {
            // The content is described but holds no recognized picture format, or holds the very
            // format it was read as, so renaming would not help and the advice is to save it
            // again.
            out.Print("Unable to add %s: it holds %s, which is not converted to a picture entry; save it as a PCX "
                      "or PNG image of 256 colours or of 24-bit colour.\n\n",
                      item.name, found.c_str());
        } else {
            // The content is a picture of another format, so the advice is to rename the file to
            // that format's suffix, with a form that keeps the entry's name.
            const std::string keeping = item.commandWords ? std::string("add --as ") + item.name + " FILE"
                                                          : std::string(1, sign) + item.name + " -from:FILE";
            out.Print("Unable to add %s: it holds %s, not a %s image; a picture is read in the format its file's "
                      "name ends in: name the file .%s (%s keeps the entry's name).\n\n",
                      item.name, found.c_str(), wanted, actual->suffix, keeping.c_str());
        }
        return;
    }
    // The type is printed as unsigned, so a stored int32 of -1 shows as 4294967295, matching the
    // range the type word accepts.
    const std::string number = std::to_string(static_cast<uint32_t>(item.type));
    out.Print("Unable to add %s: %s files are not converted; %s stores it unconverted.\n\n", item.name,
              TypeName(static_cast<uint32_t>(item.type)), storing("-type:" + number, "--type " + number).c_str());
}

namespace {

// Counted(1, "pixel", "pixels") gives "1 pixel"; every other count, zero included, takes the
// plural.
std::string Counted(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

void ReportNoPaletteEntry(Output& out, const PendingItem& item) {
    const std::string name = Shown(item.Name());
    out.Print("Unable to add %s: -palette:entry takes the palette of the 256-colour entry %s, and there is none; "
              "-palette:file keeps the file's own.\n\n",
              name.c_str(), name.c_str());
}

// Three wordings. When entry is true, the palette entry is missing. A file read failure with an
// errno other than EFBIG prints the system's error text. err 0 or EFBIG is reported as a file that
// is not 768 bytes.
void ReportPaletteSourceUnfit(Output& out, const PendingItem& item, bool entry, int err) {
    const std::string name = Shown(item.Name());
    const std::string source = Shown(item.paletteSource);
    if (entry) {
        out.Print("Unable to add %s: there is no palette entry %s (type 96, 768 bytes) to take the colours from."
                  "\n\n",
                  name.c_str(), source.c_str());
    } else if (err != 0 && err != EFBIG) {
        out.Print("Unable to add %s: its palette %s cannot be read: %s.\n\n", name.c_str(), source.c_str(),
                  platform::ErrorText(err).c_str());
    } else {
        out.Print("Unable to add %s: its palette %s is not a palette of 768 bytes (red, green, blue).\n\n",
                  name.c_str(), source.c_str());
    }
}

void ReportColoursNotInPalette(Output& out, const PendingItem& item, const image::PaletteMapReport& report) {
    const std::string name = Shown(item.Name());
    const std::string file = Shown(item.File());
    // The verb agrees with the count of colours outside the palette.
    out.Print("Notice: %s of %s %s not in the palette of entry %s; it is stored with the file's own palette "
              "(--palette=entry --nearest or -palette:entry -nearest maps them to the nearest colours).\n\n",
              Counted(report.outsideColours, "colour", "colours").c_str(), file.c_str(),
              report.outsideColours == 1 ? "is" : "are", name.c_str());
}

void ReportOutsidePalette(Output& out, const PendingItem& item, const std::string& palette,
                          const image::PaletteMapReport& report) {
    const std::string name = Shown(item.Name());
    const std::string file = Shown(item.File());
    // The verb agrees with the pixel count, not the colour count. The first outside pixel's place
    // and colour let the user find it.
    out.Print("Unable to add %s: %s of %s (%s) %s not in the palette of %s; the first is at x %u, y %u: red %u, "
              "green %u, blue %u (with --nearest or -nearest they take the nearest colours).\n\n",
              name.c_str(), Counted(report.outsidePixels, "pixel", "pixels").c_str(), file.c_str(),
              Counted(report.outsideColours, "colour", "colours").c_str(),
              report.outsidePixels == 1 ? "is" : "are", Shown(palette).c_str(), report.firstX, report.firstY,
              report.firstRed, report.firstGreen, report.firstBlue);
}

void ReportMovedToNearest(Output& out, const PendingItem& item, const std::string& palette,
                          const image::PaletteMapReport& report) {
    out.Print("Notice: %s of %s moved to the nearest colours of the palette of %s, by a squared distance of at "
              "most %u.\n\n",
              Counted(report.outsidePixels, "pixel", "pixels").c_str(), Shown(item.File()).c_str(),
              Shown(palette).c_str(), report.largestDistance);
}

void ReportPaletteMapFailure(Output& out, const PendingItem& item) {
    out.Print("There is not enough memory to convert image %s.\n\n", Shown(item.File()).c_str());
}

void ReportKeyNeedsPalette(Output& out, const PendingItem& item) {
    out.Print("Unable to add %s: %s is an RGB picture with transparent pixels, and the key colour %d is an index "
              "of a 256-colour palette; name the palette it is mapped onto (-palette:entry or --palette=entry).\n\n",
              Shown(item.Name()).c_str(), Shown(item.File()).c_str(), item.key);
}

// Column c spans pixels 16c to 16c+15; column 3, row 0 gives pixels 48 to 63 across and 0 to 15
// down.
void ReportNoSwatch(Output& out, const PendingItem& item, bool uneven, uint32_t column, uint32_t row) {
    const std::string name = Shown(item.Name());
    const std::string file = Shown(item.File());
    if (uneven) {
        out.Print("Unable to add %s: %s is no palette swatch: its cell at column %u, row %u (pixels %u to %u "
                  "across, %u to %u down) is not of one colour.\n\n",
                  name.c_str(), file.c_str(), column, row, column * 16, column * 16 + 15, row * 16, row * 16 + 15);
    } else {
        out.Print("Unable to add %s: %s is no palette swatch: a swatch is 256 x 256 pixels, 16 x 16 cells of one "
                  "colour each.\n\n",
                  name.c_str(), file.c_str());
    }
}

// Any type other than kTypeBitmap8 is worded as 24-bit; TypeName adds the new type's name.
void ReportDepthChange(Output& out, std::string_view name, uint32_t was, uint32_t now) {
    out.Print("Warning: %s was a %s picture and is a %s one now (%s).\n\n", Shown(name).c_str(),
              was == kTypeBitmap8 ? "256-colour" : "24-bit", now == kTypeBitmap8 ? "256-colour" : "24-bit",
              TypeName(now));
}

void PrintAlreadyExists(Output& out, const char* name) {
    out.Print("An item named %s already exists!\nUse @%s to replace it. The stored %s is unchanged.\n\n",
                 name, name, name);
}

void ReportLeftOut(Output& out, const ArchiveStatus& failure, const char* packedPath) {
    const std::string shown = Shown(failure.entry);
    const char* entry = shown.c_str();
    const char* file = failure.file.c_str();
    // An entry lying outside the file has its own wording; every other error is reported as
    // damage.
    if (failure.error == ArchiveError::EntryOutsideFile) {
        out.Print("Entry %s lies outside KEG file %s and was left out of %s.\n\n", entry, file, packedPath);
    } else {
        out.Print("Entry %s in KEG file %s is damaged and was left out of %s.\n\n", entry, file, packedPath);
    }
}

void ReportSourceFailure(Output& out, const std::string& name, int err) {
    out.Print("Unable to read %s: %s.\n\n", name.c_str(), platform::ErrorText(err).c_str());
}

void ReportListFailure(Output& out, const std::string& name, int err) {
    // EILSEQ from reading a list means UTF-16 text; any other errno gets the plain read-failure
    // message.
    if (err == EILSEQ) {
        out.Print("Unable to read %s: it is UTF-16 text; save it as UTF-8 (or plain ASCII).\n\n", name.c_str());
    } else {
        ReportSourceFailure(out, name, err);
    }
}

void ReportSlashesRead(Output& out, const std::string& list, const std::string& first) {
    out.Print("%s writes paths with \\ (as %s); where no file has the path as written, it is read with /.\n\n",
              list.c_str(), first.c_str());
}

void ReportImageFailure(Output& out, const std::string& name, const image::PictureFormat& format,
                        const image::ImageOutcome& outcome) {
    const char* file = name.c_str();
    // One wording per import error; any error without a case of its own, such as NotThisFormat,
    // gets the generic read message.
    switch (outcome.error) {
        case image::ImageError::NoMemory:
            out.Print("There is not enough memory to convert image %s.\n\n", file);
            break;
        case image::ImageError::Layout:
            out.Print("Unable to convert image %s: its %s layout is not supported.\n\n", file, format.name);
            break;
        case image::ImageError::BadSize:
            out.Print("Unable to convert image %s: its %s header gives an impossible size.\n\n", file,
                         format.name);
            break;
        case image::ImageError::CutShort:
            out.Print("Unable to convert image %s: it ends before its last scan line.\n\n", file);
            break;
        case image::ImageError::Damaged:
            out.Print("Unable to convert image %s: it holds %s whose data is damaged.\n\n", file,
                         outcome.found.c_str());
            break;
        case image::ImageError::PartlyTransparent:
            // The pixel count is cast to match %llu whatever the width of outcome.pixels.
            out.Print("Unable to convert image %s: it holds %s, and %llu of its pixels are partly transparent; only "
                      "fully transparent pixels take the key colour (with --nearest or -nearest, alpha below half "
                      "counts as transparent).\n\n",
                      file, outcome.found.c_str(), static_cast<unsigned long long>(outcome.pixels));
            break;
        case image::ImageError::TooManyChunks:
            // The chunk limit printed comes from kPngMostAncillaryChunks, so the message follows
            // it if it changes.
            out.Print("Unable to convert image %s: it holds %s with more ancillary chunks (text, colour profiles, "
                      "Exif and the like) than a picture is read with (%d, or 64 MiB); save it without them (with "
                      "ImageMagick: convert %s -strip clean.png).\n\n",
                      file, outcome.found.c_str(), image::kPngMostAncillaryChunks, file);
            break;
        case image::ImageError::Transparent:
            out.Print("Unable to convert image %s: it holds %s, and some of its pixels are not fully opaque; "
                         "flatten it onto a background first (with ImageMagick: convert %s -background black "
                         "-alpha remove -alpha off flat.%s).\n\n",
                         file, outcome.found.c_str(), file, format.suffix);
            break;
        default:
            out.Print("Unable to read image %s.\n\n", file);
            break;
    }
}

void ReportImageWarning(Output& out, const std::string& name, const image::ImageOutcome& outcome) {
    // Only Reduced16Bits prints a warning; any other outcome prints nothing.
    if (outcome.warning == image::ImageWarning::Reduced16Bits) {
        out.Print("Warning: %s holds %s; its channels were reduced to 8 bits.\n\n", name.c_str(),
                     outcome.found.c_str());
    }
}

void ReportOutputFailure(Output& out, const std::string& name, int err) {
    out.Print("Unable to write %s: %s.\n\n", name.c_str(), platform::ErrorText(err).c_str());
}

void ReportOutputIsArchive(Output& out, const std::string& name) {
    out.Print("Unable to write %s: it is the open KEG file itself.\n\n", name.c_str());
}

}  // namespace tarvex
