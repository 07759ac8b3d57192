#include "frontend/messages.h"

#include "frontend/list_file.h"
#include "image/pcx_reader.h"
#include "platform/file.h"

namespace tarvex {

void PrintUsage(std::FILE* out) {
    std::fprintf(out, "\nTarvex: Embercrown Saga Keg editor, built %s %s\n", kBuildDate, kBuildTime);
    std::fprintf(out, "Every command works on %s in the current directory.\n", kArchiveName);
    std::fprintf(out, "\nInserting a file (-data stores it unconverted):\n");
    std::fprintf(out, "    tarvex +<file name> [-data]");
    std::fprintf(out, "\n\nReplacing a file:\n");
    std::fprintf(out, "    tarvex @<file name>\n\n");
    std::fprintf(out, "  Adding every file named in %s:\n", kListFileName);
    std::fprintf(out, "    tarvex -rebuild\n\n");
    std::fprintf(out, "  Pack to PACKED.KEG\n");
    std::fprintf(out, "    tarvex -pack\n\n");
    std::fprintf(out, "  Listing the entries and the space they use:\n    tarvex -list\n\n");
    std::fprintf(out, "  Writing an entry back out to a file:\n    tarvex -extract <entry name>\n\n");
    std::fprintf(out, "  Deleting an entry:\n    tarvex -delete <entry name>\n\n");
    std::fprintf(out, "  Compressing every entry again:\n    tarvex -recompress\n\n");
    std::fprintf(out, "  Each line of %s is +<file name> or @<file name>, optionally followed by -data;\n",
                 kListFileName);
    std::fprintf(out, "    lines starting with / are comments. Names are cut to 12 characters.\n\n");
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

void ReportImageFailure(std::FILE* out, const std::string& name, int loadResult) {
    switch (loadResult) {
        case image::kLoadNoMemory:
            std::fprintf(out, "There is not enough memory to convert image %s.\n\n", name.c_str());
            break;
        case image::kLoadRefusedLayout:
            std::fprintf(out, "Unable to convert image %s: its PCX layout is not supported.\n\n",
                         name.c_str());
            break;
        case image::kLoadBadSize:
            std::fprintf(out, "Unable to convert image %s: its PCX header gives an impossible size.\n\n",
                         name.c_str());
            break;
        case image::kLoadCutShort:
            std::fprintf(out, "Unable to convert image %s: it ends before its last scan line.\n\n",
                         name.c_str());
            break;
        default:
            std::fprintf(out, "Unable to read image %s.\n\n", name.c_str());
            break;
    }
}

void ReportOutputFailure(std::FILE* out, const std::string& name, int err) {
    std::fprintf(out, "Unable to write %s: %s.\n\n", name.c_str(), platform::ErrorText(err).c_str());
}

void ReportOutputIsArchive(std::FILE* out, const std::string& name) {
    std::fprintf(out, "Unable to write %s: it is the open KEG file itself.\n\n", name.c_str());
}

}  // namespace tarvex
