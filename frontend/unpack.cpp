// The unpack command: every entry written into a folder as a file named
// after it (pictures as PCX files), with a list file that rebuilds the
// archive from them: in that folder, -rebuild and -pack give the packed copy
// of the original archive byte for byte.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "archive/format.h"
#include "frontend/entry_types.h"
#include "frontend/list_file.h"
#include "frontend/messages.h"
#include "frontend/session.h"
#include "image/bitmap_payload.h"
#include "image/pcx_reader.h"
#include "image/pcx_writer.h"
#include "platform/file.h"

namespace tarvex {
namespace {

// Files of these names in the folder would be taken for the rebuild's own.
constexpr const char* kReservedNames[] = {kListFileName, kArchiveName, kPackedName};

// Why an entry cannot become a file and a list line; null when it can.
// names holds the names taken so far.
const char* Unfit(const DirectorySlot& slot, std::set<std::string, NameOrder>* names) {
    const std::string_view name = slot.Name();
    if (name.empty() || name == "." || name == "..") return "its name cannot be a file name";
    for (const char c : name) {
        if (c == '/' || c == '"' || static_cast<unsigned char>(c) < 32) {
            return "its name cannot be a file name and a line of the list file";
        }
    }
    if (name.size() > kMaxItemName) return "its name is longer than the 12 characters a rebuild keeps";
    for (const char* reserved : kReservedNames) {
        if (NameCompare(name, reserved) == 0) return "its name is that of a file the rebuild itself uses";
    }
    // The rebuild cannot store an empty file (and a pack drops such entries).
    if (slot.size == 0) return "it is empty";
    // A damaged directory may hold a name twice: the rebuild would store
    // one of the two files and pass the other over.
    if (!names->insert(std::string(name)).second) return "its name stands in the directory a second time";
    return nullptr;
}

const char* WhyNotPcx(image::PcxExportResult result) {
    switch (result) {
        case image::PcxExportResult::BadHead: return "its head words do not agree with its length";
        case image::PcxExportResult::BadSize: return "its size does not fit a PCX image";
        case image::PcxExportResult::NoMemory: return "there is not enough memory to convert it";
        case image::PcxExportResult::NotIdentical: return "a PCX image would not give it back byte for byte";
        case image::PcxExportResult::NotABitmap:
        case image::PcxExportResult::Ok: break;
    }
    return "it is not a picture";
}

bool NameEndsInPcx(std::string_view name) {
    return name.size() >= 3 && NameCompare(name.substr(name.size() - 3), "pcx") == 0;
}

// The list line that stores the file again as the entry it came from: +NAME,
// with a second word wherever +NAME alone would give the file another type
// or convert (or not convert) it otherwise.
std::string ListLine(const DirectorySlot& slot, const std::vector<uint8_t>& written, bool asPicture) {
    const std::string name(slot.Name());
    const int32_t plain = DetectTypeOf(name.c_str(), written.data(), written.size());
    const bool picture = plain == static_cast<int32_t>(kTypeBitmap8) || plain == static_cast<int32_t>(kTypeBitmap24);
    const bool rawType = plain == static_cast<int32_t>(kTypeData) || plain == static_cast<int32_t>(kTypeText) ||
                         plain == static_cast<int32_t>(kTypeFont) || plain == static_cast<int32_t>(kTypePalette);
    const bool same = static_cast<uint32_t>(plain) == slot.type && (asPicture ? picture : rawType);
    std::string line = "+" + name;
    if (name.find_first_of(" ,") != std::string::npos) line = "\"" + line + "\"";
    if (!same) line += slot.type == kTypeData ? " -data" : " -type:" + std::to_string(slot.type);
    return line + "\n";
}

}  // namespace

int Unpack(Session& session) {
    ArchiveHandle& archive = session.archive;
    const std::string& folder = session.folder;
    std::FILE* out = session.out;
    if (platform::PathExists(folder) && !platform::IsDirectory(folder)) {
        std::fprintf(out, "Unable to unpack into %s: it is not a folder.\n\n", folder.c_str());
        return -1;
    }

    // What goes where, and that nothing is there yet.
    bool failed = false;
    std::set<std::string, NameOrder> names;
    std::vector<int32_t> chosen;
    std::vector<std::string> targets;
    for (int32_t i = 0; i < archive.Count(); ++i) {
        const DirectorySlot& slot = archive.Directory()[static_cast<size_t>(i)];
        if (const char* why = Unfit(slot, &names)) {
            std::fprintf(out, "Entry %s is not unpacked: %s.\n\n", std::string(slot.Name()).c_str(), why);
            failed = true;
            continue;
        }
        chosen.push_back(i);
        targets.push_back(std::string(slot.Name()));
    }
    targets.push_back(kListFileName);
    size_t clashes = 0;
    const std::string* firstClash = nullptr;
    for (const std::string& target : targets) {
        if (!platform::PathExists(folder + "/" + target)) continue;
        if (clashes++ == 0) firstClash = &target;
    }
    if (clashes > 0) {
        std::fprintf(out, "Unable to unpack into %s: %s is there already (%zu %s in all would be overwritten).\n\n",
                     folder.c_str(), firstClash->c_str(), clashes, clashes == 1 ? "file" : "files");
        return -1;
    }
    if (!platform::PathExists(folder)) {
        if (int err = platform::MakeDirectory(folder)) {
            std::fprintf(out, "Unable to unpack into %s: %s.\n\n", folder.c_str(), platform::ErrorText(err).c_str());
            return -1;
        }
    }

    // A file is never written over: each appears under its name complete,
    // and only where no file of that name is.
    auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        platform::NewFile file;
        int err = file.Begin(folder + "/" + name);
        if (err == 0) err = file.Contents().WriteAt(0, bytes.data(), bytes.size());
        if (err == 0) err = file.Commit(false, false);
        if (err != 0) ReportOutputFailure(out, folder + "/" + name, err);
        return err == 0;
    };
    std::string list;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> pcx;
    for (const int32_t index : chosen) {
        const DirectorySlot& slot = archive.Directory()[static_cast<size_t>(index)];
        const std::string name(slot.Name());
        if (ArchiveStatus status = archive.ReadPayloadAt(index, &payload); !status.ok()) {
            ReportArchiveFailure(out, status);
            failed = true;
            continue;
        }
        const bool bitmap = slot.type == kTypeBitmap8 || slot.type == kTypeBitmap24;
        const char* unconverted = nullptr;
        if (bitmap && !NameEndsInPcx(name)) {
            unconverted = "its name does not end in pcx";
        } else if (bitmap) {
            const image::PcxExportResult exported =
                image::exportBitmapPcx(payload.data(), payload.size(), slot.type, &pcx);
            if (exported != image::PcxExportResult::Ok) unconverted = WhyNotPcx(exported);
        }
        const bool asPicture = bitmap && unconverted == nullptr;
        const std::vector<uint8_t>& bytes = asPicture ? pcx : payload;
        if (!write(name, bytes)) {
            failed = true;
            continue;
        }
        if (asPicture) {
            std::fprintf(out, "%s written as a %ux%u PCX image\n", name.c_str(), image::readU32(payload.data() + 4),
                         image::readU32(payload.data() + 8));
        } else if (unconverted != nullptr) {
            std::fprintf(out, "%s written unconverted: %s\n", name.c_str(), unconverted);
        } else {
            std::fprintf(out, "%s written\n", name.c_str());
        }
        list += ListLine(slot, bytes, asPicture);
    }
    const std::vector<uint8_t> listBytes(list.begin(), list.end());
    if (!write(kListFileName, listBytes)) return -1;
    if (int err = platform::SyncFileSystemOf(folder)) {
        ReportOutputFailure(out, folder, err);
        return -1;
    }
    return failed ? -1 : 0;
}

}  // namespace tarvex
