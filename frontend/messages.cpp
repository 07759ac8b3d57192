#include "frontend/messages.h"

#include "frontend/entry_types.h"
#include "frontend/list_file.h"
#include "platform/file.h"

namespace tarvex {

void PrintUsage(std::FILE* out) {
    std::fprintf(out, "\nTarvex: Embercrown Saga Keg editor, version %s, built %s %s\n", TARVEX_VERSION, __DATE__,
                 __TIME__);
    std::fprintf(out, "Every command works on %s in the current directory, or on the archive -f names.\n",
                 kArchiveName);
    std::fprintf(out, "\nInserting files (-data stores one unconverted, -type:N unconverted as type N):\n");
    std::fprintf(out, "    tarvex +<file name> [-data | -type:N] [+<file name> ...]");
    std::fprintf(out, "\n\nReplacing a file:\n");
    std::fprintf(out, "    tarvex @<file name>\n\n");
    std::fprintf(out, "  Adding every file named in %s:\n", kListFileName);
    std::fprintf(out, "    tarvex -rebuild\n\n");
    std::fprintf(out, "  Pack to PACKED.KEG\n");
    std::fprintf(out, "    tarvex -pack\n\n");
    std::fprintf(out, "  Listing the entries and the space they use (-json: as one JSON document):\n"
                      "    tarvex -list [-json]\n\n");
    std::fprintf(out, "  Writing entries back out to files:\n    tarvex -extract <entry name> ...\n\n");
    std::fprintf(out, "  Deleting entries:\n    tarvex -delete <entry name> ...\n\n");
    std::fprintf(out, "  Compressing every entry again:\n    tarvex -recompress\n\n"
                      "  Writing every entry into a folder, with a %s that rebuilds the archive:\n"
                      "    tarvex -unpack <folder>\n\n"
                      "  Checking the archive without changing it:\n    tarvex -verify\n\n"
                      "  Working on another archive: -f <archive> before the command. Help: -h. Version: --version.\n\n",
                 kListFileName);
    std::fprintf(out, "  Each line of %s is +<file name> or @<file name>, optionally followed by -data or -type:N;\n",
                 kListFileName);
    std::fprintf(out, "    lines starting with / are comments. Entry names hold at most 12 characters.\n\n");
}

void PrintVersion(std::FILE* out) { std::fprintf(out, "tarvex %s\n", TARVEX_VERSION); }

void ReportUnknownCommand(std::FILE* out, const char* word) {
    std::fprintf(out, "Unknown command %s; run tarvex -h for help.\n\n", word);
}

void ReportNoArchivePath(std::FILE* out) {
    std::fprintf(out, "Could not parse the archive's name from the command line: -f takes it as the next word.\n\n");
}

void ReportItemRefusal(std::FILE* out, const ItemRefusal& refusal) {
    const char* name = refusal.name.c_str();
    switch (refusal.why) {
        case ItemWord::NameTooLong:
            std::fprintf(out, "Unable to add %s: entry names hold at most 12 characters.\n\n", name);
            break;
        case ItemWord::NoFile:
            std::fprintf(out, "Unable to add %s: there is no such file.\n\n", name);
            break;
        case ItemWord::BadTypeWord:
            std::fprintf(out, "Unable to add %s: the type word %s takes a number from 0 to 4294967295, as in -type:32.\n\n",
                         name, refusal.option.c_str());
            break;
        case ItemWord::Item:
        case ItemWord::NotAnItem:
            break;
    }
}

void ReportNoMatch(std::FILE* out, const char* pattern) {
    std::fprintf(out, "Unable to add %s: no file matches it.\n\n", pattern);
}

void ReportEmptyFile(std::FILE* out, const char* name) {
    std::fprintf(out, "Unable to add %s: the file is empty.\n\n", name);
}

void ReportFolder(std::FILE* out, const char* name) {
    std::fprintf(out, "Unable to add %s: it is a folder.\n\n", name);
}

void ReportTypeNotConverted(std::FILE* out, const PendingItem& item) {
    const char sign = item.replace ? '@' : '+';
    if (item.type == static_cast<int32_t>(kTypeNull)) {
        std::fprintf(out,
                     "Unable to add %s: it is not a PCX image of 8 or 24 bits per pixel; %c%s -data stores it "
                     "unconverted.\n\n",
                     item.name, sign, item.name);
        return;
    }
    std::fprintf(out, "Unable to add %s: %s files are not converted; %c%s -type:%u stores it unconverted.\n\n", item.name,
                 TypeName(static_cast<uint32_t>(item.type)), sign, item.name, static_cast<unsigned>(item.type));
}

void PrintAlreadyExists(std::FILE* out, const char* name) {
    std::fprintf(out,
                 "An item named %s already exists!\nUse @%s to replace it. The stored %s is unchanged.\n\n",
                 name, name, name);
}

void ReportOpenFailure(std::FILE* out, const ArchiveStatus& failure) {
    const char* file = failure.file.c_str();
    switch (failure.error) {
        case ArchiveError::NotKeg:
            std::fprintf(out, "%s does not start with a KEG header.\n\n", file);
            break;
        case ArchiveError::TooShort:
            std::fprintf(out, "%s is too short to hold a KEG header and directory.\n\n", file);
            break;
        case ArchiveError::TooManyEntries:
            std::fprintf(out, "%s claims more than 10000 entries.\n\n", file);
            break;
        case ArchiveError::NoMemory:
            std::fprintf(out, "There is not enough memory to read the directory of %s.\n\n", file);
            break;
        case ArchiveError::CreateFailed:
            std::fprintf(out, "%s cannot be created: %s.\n\n", file,
                         platform::ErrorText(failure.err).c_str());
            break;
        case ArchiveError::JournalPending:
            if (failure.err == 0) {
                std::fprintf(out, "%s holds a change that was cut short; a run with write access rolls it back.\n\n",
                             file);
            } else {
                std::fprintf(out, "%s holds a change that was cut short and cannot be rolled back: %s.\n\n", file,
                             platform::ErrorText(failure.err).c_str());
            }
            break;
        default:
            std::fprintf(out, "%s cannot be opened: %s.\n\n", file,
                         platform::ErrorText(failure.err).c_str());
            break;
    }
}

int ReportArchiveFailure(std::FILE* out, const ArchiveStatus& failure) {
    const char* file = failure.file.c_str();
    const char* entry = failure.entry.c_str();
    const std::string reason = platform::ErrorText(failure.err);
    switch (failure.error) {
        case ArchiveError::None:
            return 0;
        case ArchiveError::NotOpen:
            return 1;
        case ArchiveError::NamePresent:
            return 4;
        case ArchiveError::ReadOnly:
            std::fprintf(out, "Unable to change KEG file %s: it is open for reading only.\n\n", file);
            return 1;
        case ArchiveError::NameAbsent:
            std::fprintf(out, "File doesn't exist!\n\n");
            break;
        case ArchiveError::DirectoryFull:
            std::fprintf(out, "Unable to add %s: KEG file %s already holds 10000 entries.\n\n", entry,
                         file);
            break;
        case ArchiveError::PayloadTooLarge:
            std::fprintf(out, "Unable to store %s: entries of 2 GiB or more cannot be stored.\n\n", entry);
            break;
        case ArchiveError::ArchiveTooLarge:
            if (failure.entry.empty()) {
                std::fprintf(out, "Unable to write %s: it would grow past 2147483647 bytes.\n\n", file);
            } else {
                std::fprintf(out, "Unable to store %s: KEG file %s would grow past 2147483647 bytes.\n\n",
                             entry, file);
            }
            break;
        case ArchiveError::WriteFailed:
            std::fprintf(out, "Unable to write to KEG file %s: %s.\n\n", file, reason.c_str());
            break;
        case ArchiveError::ReadFailed:
            std::fprintf(out, "Unable to read entry %s from KEG file %s: %s.\n\n", entry, file,
                         reason.c_str());
            break;
        case ArchiveError::EntryOutsideFile:
            std::fprintf(out, "Entry %s lies outside KEG file %s.\n\n", entry, file);
            break;
        case ArchiveError::EntryDamaged:
            std::fprintf(out, "Entry %s in KEG file %s is damaged.\n\n", entry, file);
            break;
        case ArchiveError::EntryPastEnd:
            std::fprintf(out,
                         "Unable to add to KEG file %s while entry %s reaches past its end: delete %s, or pack to "
                         "salvage the rest.\n\n",
                         file, entry, entry);
            return 1;
        case ArchiveError::NoMemory:
            std::fprintf(out, "There is not enough memory to store or read %s.\n\n",
                         failure.entry.empty() ? file : entry);
            break;
        case ArchiveError::PackFailed:
            std::fprintf(out, "Unable to write %s: %s.\n\n", file, reason.c_str());
            break;
        case ArchiveError::OpenFailed:
        case ArchiveError::NotKeg:
        case ArchiveError::TooShort:
        case ArchiveError::TooManyEntries:
        case ArchiveError::JournalPending:
        case ArchiveError::CreateFailed:
            ReportOpenFailure(out, failure);
            break;
    }
    return -1;
}

void ReportLeftOut(std::FILE* out, const ArchiveStatus& failure, const char* packedPath) {
    const char* entry = failure.entry.c_str();
    const char* file = failure.file.c_str();
    if (failure.error == ArchiveError::EntryOutsideFile) {
        std::fprintf(out, "Entry %s lies outside KEG file %s and was left out of %s.\n\n", entry, file, packedPath);
    } else {
        std::fprintf(out, "Entry %s in KEG file %s is damaged and was left out of %s.\n\n", entry, file, packedPath);
    }
}

void ReportSourceFailure(std::FILE* out, const std::string& name, int err) {
    std::fprintf(out, "Unable to read %s: %s.\n\n", name.c_str(), platform::ErrorText(err).c_str());
}

void ReportImageFailure(std::FILE* out, const std::string& name, const image::PictureFormat& format,
                        const image::ImageOutcome& outcome) {
    const char* file = name.c_str();
    switch (outcome.error) {
        case image::ImageError::NoMemory:
            std::fprintf(out, "There is not enough memory to convert image %s.\n\n", file);
            break;
        case image::ImageError::Layout:
            std::fprintf(out, "Unable to convert image %s: its %s layout is not supported.\n\n", file, format.name);
            break;
        case image::ImageError::BadSize:
            std::fprintf(out, "Unable to convert image %s: its %s header gives an impossible size.\n\n", file,
                         format.name);
            break;
        case image::ImageError::CutShort:
            std::fprintf(out, "Unable to convert image %s: it ends before its last scan line.\n\n", file);
            break;
        case image::ImageError::Damaged:
            std::fprintf(out, "Unable to convert image %s: it holds %s whose data is damaged.\n\n", file,
                         outcome.found.c_str());
            break;
        case image::ImageError::Transparent:
            std::fprintf(out,
                         "Unable to convert image %s: it holds %s, and some of its pixels are not fully opaque; "
                         "flatten it onto a background first (with ImageMagick: convert %s -background black "
                         "-alpha remove -alpha off flat.%s).\n\n",
                         file, outcome.found.c_str(), file, format.suffix);
            break;
        default:
            std::fprintf(out, "Unable to read image %s.\n\n", file);
            break;
    }
}

void ReportImageWarning(std::FILE* out, const std::string& name, const image::ImageOutcome& outcome) {
    if (outcome.warning == image::ImageWarning::Reduced16Bits) {
        std::fprintf(out, "Warning: %s holds %s; its channels were reduced to 8 bits.\n", name.c_str(),
                     outcome.found.c_str());
    }
}

void ReportOutputFailure(std::FILE* out, const std::string& name, int err) {
    std::fprintf(out, "Unable to write %s: %s.\n\n", name.c_str(), platform::ErrorText(err).c_str());
}

void ReportOutputIsArchive(std::FILE* out, const std::string& name) {
    std::fprintf(out, "Unable to write %s: it is the open KEG file itself.\n\n", name.c_str());
}

}  // namespace tarvex
