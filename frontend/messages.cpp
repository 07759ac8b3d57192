#include "frontend/messages.h"

#include "frontend/entry_types.h"
#include "frontend/list_file.h"
#include "image/pcx_reader.h"
#include "platform/file.h"

namespace tarvex {

void PrintUsage(Output& out) {
    out.Print("\nTarvex: Embercrown Saga Keg editor, version %s, built %s %s\n", TARVEX_VERSION, __DATE__,
                 __TIME__);
    out.Print("Every command works on %s in the current directory, or on the archive -f names.\n",
                 kArchiveName);
    out.Print("\nInserting files (-data stores one unconverted, -type:N unconverted as type N):\n");
    out.Print("    tarvex +<file name> [-data | -type:N] [+<file name> ...]");
    out.Print("\n\nReplacing a file:\n");
    out.Print("    tarvex @<file name>\n\n");
    out.Print("  Adding every file named in %s:\n", kListFileName);
    out.Print("    tarvex -rebuild\n\n");
    out.Print("  Pack to PACKED.KEG\n");
    out.Print("    tarvex -pack\n\n");
    out.Print("  Listing the entries and the space they use (-json: as one JSON document):\n"
                      "    tarvex -list [-json]\n\n");
    out.Print("  Writing entries back out to files:\n    tarvex -extract <entry name> ...\n\n");
    out.Print("  Deleting entries:\n    tarvex -delete <entry name> ...\n\n");
    out.Print("  Compressing every entry again:\n    tarvex -recompress\n\n"
                      "  Writing every entry into a folder, with a %s that rebuilds the archive:\n"
                      "    tarvex -unpack <folder>\n\n"
                      "  Checking the archive without changing it:\n    tarvex -verify\n\n"
                      "  Working on another archive: -f <archive> before the command. Help: -h. Version: --version.\n\n",
                 kListFileName);
    out.Print("  Each line of %s is +<file name> or @<file name>, optionally followed by -data or -type:N;\n",
                 kListFileName);
    out.Print("    lines starting with / are comments. Entry names hold at most 12 characters.\n\n");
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
        case ItemWord::NoFile:
            out.Print("Unable to add %s: there is no such file.\n\n", name);
            break;
        case ItemWord::BadTypeWord:
            out.Print("Unable to add %s: the type word %s takes a number from 0 to 4294967295, as in -type:32.\n\n",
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

void ReportTypeNotConverted(Output& out, const PendingItem& item) {
    const char sign = item.replace ? '@' : '+';
    if (item.type == static_cast<int32_t>(kTypeNull)) {
        out.Print("Unable to add %s: it is not a PCX image of 8 or 24 bits per pixel; %c%s -data stores it "
                     "unconverted.\n\n",
                     item.name, sign, item.name);
        return;
    }
    out.Print("Unable to add %s: %s files are not converted; %c%s -type:%u stores it unconverted.\n\n", item.name,
                 TypeName(static_cast<uint32_t>(item.type)), sign, item.name, static_cast<unsigned>(item.type));
}

void PrintAlreadyExists(Output& out, const char* name) {
    out.Print("An item named %s already exists!\nUse @%s to replace it. The stored %s is unchanged.\n\n",
                 name, name, name);
}

void ReportOpenFailure(Output& out, const ArchiveStatus& failure) {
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
            if (!failure.detail.empty()) {
                out.Print("%s cannot be created: its name leaves no room for the name of its journal, %s.\n\n",
                             file, failure.detail.c_str());
            } else {
                out.Print("%s cannot be created: %s.\n\n", file, platform::ErrorText(failure.err).c_str());
            }
            break;
        case ArchiveError::JournalPending:
            if (failure.err == 0 || failure.detail.empty()) {
                out.Print("%s holds a change that was cut short; a run with write access rolls it back.\n\n",
                             file);
            } else {
                out.Print("%s holds a change that was cut short, and its journal %s cannot be applied: %s.\n\n",
                             file, failure.detail.c_str(), platform::ErrorText(failure.err).c_str());
            }
            break;
        default:
            out.Print("%s cannot be opened: %s.\n\n", file,
                         platform::ErrorText(failure.err).c_str());
            break;
    }
}

int ReportArchiveFailure(Output& out, const ArchiveStatus& failure) {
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
            out.Print("Unable to change KEG file %s: it is open for reading only.\n\n", file);
            return 1;
        case ArchiveError::HardLinked:
            ReportNotice(out, failure);
            return 1;
        case ArchiveError::JournalRefused:
            return 1;  // said when the archive was opened
        case ArchiveError::JournalMoved:
            return 0;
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
            out.Print("Unable to add to KEG file %s while entry %s reaches past its end: delete %s, or pack to "
                         "salvage the rest.\n\n",
                         file, entry, entry);
            return 1;
        case ArchiveError::NoMemory:
            out.Print("There is not enough memory to store or read %s.\n\n",
                         failure.entry.empty() ? file : entry);
            break;
        case ArchiveError::PackFailed:
            out.Print("Unable to write %s: %s.\n\n", file, reason.c_str());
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

void ReportNotice(Output& out, const ArchiveStatus& notice) {
    const char* file = notice.file.c_str();
    switch (notice.error) {
        case ArchiveError::HardLinked:
            out.Print("Unable to change KEG file %s: it has %s hard links, and a change made through one name could "
                         "be lost through another; copy it to a file of its own (cp %s new.keg) and change that.\n\n",
                         file, notice.detail.c_str(), file);
            break;
        case ArchiveError::JournalRefused:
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
}

void ReportLeftOut(Output& out, const ArchiveStatus& failure, const char* packedPath) {
    const char* entry = failure.entry.c_str();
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

void ReportImageFailure(Output& out, const std::string& name, int loadResult) {
    switch (loadResult) {
        case image::kLoadNoMemory:
            out.Print("There is not enough memory to convert image %s.\n\n", name.c_str());
            break;
        case image::kLoadRefusedLayout:
            out.Print("Unable to convert image %s: its PCX layout is not supported.\n\n",
                         name.c_str());
            break;
        case image::kLoadBadSize:
            out.Print("Unable to convert image %s: its PCX header gives an impossible size.\n\n",
                         name.c_str());
            break;
        case image::kLoadCutShort:
            out.Print("Unable to convert image %s: it ends before its last scan line.\n\n",
                         name.c_str());
            break;
        default:
            out.Print("Unable to read image %s.\n\n", name.c_str());
            break;
    }
}

void ReportOutputFailure(Output& out, const std::string& name, int err) {
    out.Print("Unable to write %s: %s.\n\n", name.c_str(), platform::ErrorText(err).c_str());
}

void ReportOutputIsArchive(Output& out, const std::string& name) {
    out.Print("Unable to write %s: it is the open KEG file itself.\n\n", name.c_str());
}

}  // namespace tarvex
