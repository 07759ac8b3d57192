#include "frontend/messages.h"

#include <cerrno>

#include "frontend/commands.h"
#include "frontend/entry_types.h"
#include "frontend/list_file.h"
#include "platform/file.h"

namespace tarvex {

std::string Shown(std::string_view name) {
    std::string shown;
    shown.reserve(name.size());
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown;
}

std::string JsonText(std::string_view text) {
    std::string json = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (byte < 0x20 || byte > 0x7E) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            json += escaped;
        } else {
            json += c;
        }
    }
    return json + "\"";
}

void PrintUsage(Output& out) {
    out.Print("\nTarvex: Embercrown Saga Keg editor, version %s, built %s %s\n", TARVEX_VERSION, __DATE__,
                 __TIME__);
    out.Print("Every command works on %s in the current directory, or on the archive -f names.\n",
                 kArchiveName);
    out.Print("\nInserting files (-data stores one unconverted, -type:N unconverted as type N):\n");
    out.Print("    tarvex +<file name> [-data | -type:N] [-from:FILE] [-deflate:MODE] [+<file name> ...]");
    out.Print("\n\nReplacing a file:\n");
    out.Print("    tarvex @<file name>\n\n");
    // The keyword commands, each from its row of the table, in the order
    // the help has always shown them.
    for (const char* word : {"rebuild", "pack", "list", "extract", "delete", "recompress", "unpack", "verify"}) {
        for (const Command& row : ClassicCommands()) {
            if (std::string(word) == row.word) out.Print("  %s\n    tarvex %s\n\n", row.does, row.form);
        }
    }
    out.Print("  Working on another archive: -f <archive> before the command. Help: -h. Version: --version.\n"
              "  -q prints errors only; --deflate=zlib|fast|best chooses how entries are compressed.\n\n");
    out.Print("  Each line of %s is +<file name> or @<file name>, optionally followed by -data or -type:N,\n",
                 kListFileName);
    out.Print("    -from:FILE and -deflate:MODE; lines starting with / are comments. Entry names hold at most 12\n"
              "    characters.\n\n");
    out.Print("  Entry types: 0 Null, 1 Data, 2 Text, 16 Bitmap8, 17 Bitmap24, 32 Sound, 48 Midi, 69 Tileset,\n"
              "    80 Font, 96 Palette.\n\n");
    out.Print("  The command words, with the habits of zip and tar (errors on standard error; status 0 done,\n"
              "  1 not all done, 2 a wrong command line, 3 no usable archive):\n");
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
    if (item.type == static_cast<int32_t>(kTypeNull)) {
        const std::string found = image::describeImage(head, size);
        const image::PictureFormat* actual = image::pictureFormatOfContent(head, size);
        const char* wanted = format != nullptr ? format->name : "PCX";
        if (found.empty()) {
            // No picture at all: it may be stored as it is.
            out.Print("Unable to add %s: it is not a %s image of 8 or 24 bits per pixel; %c%s -data stores it "
                      "unconverted.\n\n",
                      item.name, wanted, sign, item.name);
        } else if (actual == nullptr || actual == format) {
            out.Print("Unable to add %s: it holds %s, which is not converted to a picture entry; save it as a PCX "
                      "or PNG image of 256 colours or of 24-bit colour.\n\n",
                      item.name, found.c_str());
        } else {
            out.Print("Unable to add %s: it holds %s, not a %s image; a picture is read in the format its file's "
                      "name ends in: name the file .%s (%c%s -from:FILE keeps the entry's name).\n\n",
                      item.name, found.c_str(), wanted, actual->suffix, sign, item.name);
        }
        return;
    }
    out.Print("Unable to add %s: %s files are not converted; %c%s -type:%u stores it unconverted.\n\n", item.name,
                 TypeName(static_cast<uint32_t>(item.type)), sign, item.name, static_cast<unsigned>(item.type));
}

void ReportDepthChange(Output& out, std::string_view name, uint32_t was, uint32_t now) {
    out.Print("Warning: %s was a %s picture and is a %s one now (%s).\n", Shown(name).c_str(),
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
    if (outcome.warning == image::ImageWarning::Reduced16Bits) {
        out.Print("Warning: %s holds %s; its channels were reduced to 8 bits.\n", name.c_str(),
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
