// The unpack command: every entry written into a folder as a file named
// after it (pictures as PCX files), with a list file that rebuilds the
// archive from them: in that folder, -rebuild and -pack give the packed copy
// of the original archive byte for byte.
#include <algorithm>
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

// What one read of a streamed entry takes at most.
constexpr size_t kUnpackPiece = size_t{1} << 18;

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
    // What this system cannot hold as a file name (on Windows: the device
    // names, a trailing dot or blank, < > : \ | ? *).
    if (const char* why = platform::WhyNotAFileName(name)) return why;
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
std::string ListLine(const DirectorySlot& slot, const uint8_t* head, size_t headSize, bool asPicture) {
    const std::string name(slot.Name());
    const int32_t plain = DetectTypeOf(name.c_str(), head, headSize);
    const bool picture = plain == static_cast<int32_t>(kTypeBitmap8) || plain == static_cast<int32_t>(kTypeBitmap24);
    const bool rawType = plain == static_cast<int32_t>(kTypeData) || plain == static_cast<int32_t>(kTypeText) ||
                         plain == static_cast<int32_t>(kTypeFont) || plain == static_cast<int32_t>(kTypePalette);
    const bool same = static_cast<uint32_t>(plain) == slot.type && (asPicture ? picture : rawType);
    std::string line = "+" + name;
    if (name.find_first_of(" ,") != std::string::npos) line = "\"" + line + "\"";
    if (!same) line += slot.type == kTypeData ? " -data" : " -type:" + std::to_string(slot.type);
    return line + "\n";
}

// An entry read (and a picture converted) on a worker: the bytes of its
// file. A payload stored as it is that is larger than a worker holds is
// left to the writing thread, which streams it.
struct UnpackedEntry {
    ArchiveStatus read;
    bool streamed = false;
    platform::ByteBuffer payload;
    std::vector<uint8_t> pcx;
    const char* unconverted = nullptr;  // why a picture was not made a PCX file

    uint64_t HeldBytes() const { return payload.size() + pcx.size(); }
};

void PrepareEntry(const ArchiveHandle& archive, int32_t index, UnpackedEntry* entry) {
    const DirectorySlot& slot = archive.Directory()[static_cast<size_t>(index)];
    const bool bitmap = slot.type == kTypeBitmap8 || slot.type == kTypeBitmap24;
    if (!bitmap && slot.size > kLargestPreparedItem) {
        entry->streamed = true;
        return;
    }
    entry->read = archive.ReadPayloadAt(index, &entry->payload);
    if (!entry->read.ok() || !bitmap) return;
    if (!NameEndsInPcx(slot.Name())) {
        entry->unconverted = "its name does not end in pcx";
        return;
    }
    const image::PcxExportResult exported =
        image::exportBitmapPcx(entry->payload.data(), entry->payload.size(), slot.type, &entry->pcx);
    if (exported != image::PcxExportResult::Ok) entry->unconverted = WhyNotPcx(exported);
}

// Copies the entry's payload piece by piece into file; the first bytes go
// to head as well (up to its size).
ArchiveStatus StreamEntry(const ArchiveHandle& archive, int32_t index, const platform::File& file,
                          std::vector<uint8_t>* head, int* err) {
    EntryReader reader;
    if (ArchiveStatus status = reader.Begin(archive, index); !status.ok()) return status;
    platform::ByteBuffer piece;
    if ((*err = platform::ResizeBuffer(&piece, kUnpackPiece)) != 0) return {};
    uint64_t done = 0;
    while (reader.Remaining() > 0) {
        const size_t n = std::min<size_t>(reader.Remaining(), piece.size());
        if (ArchiveStatus status = reader.Read(piece.data(), n); !status.ok()) return status;
        if ((*err = file.WriteAt(done, piece.data(), n)) != 0) return {};
        if (done == 0) head->assign(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(n, head->size())));
        done += n;
    }
    return {};
}

}  // namespace

int Unpack(Session& session) {
    ArchiveHandle& archive = session.archive;
    const std::string& folder = session.folder;
    Output& out = session.out;
    platform::Env& env = session.env;
    if (platform::PathExists(env, folder) && !platform::IsDirectory(env, folder)) {
        out.Print("Unable to unpack into %s: it is not a folder.\n\n", folder.c_str());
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
            out.Print("Entry %s is not unpacked: %s.\n\n", std::string(slot.Name()).c_str(), why);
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
        if (!platform::PathExists(env, folder + "/" + target)) continue;
        if (clashes++ == 0) firstClash = &target;
    }
    if (clashes > 0) {
        out.Print("Unable to unpack into %s: %s is there already (%zu %s in all would be overwritten).\n\n",
                     folder.c_str(), firstClash->c_str(), clashes, clashes == 1 ? "file" : "files");
        return -1;
    }
    if (!platform::PathExists(env, folder)) {
        if (int err = env.MakeDirectory(folder)) {
            out.Print("Unable to unpack into %s: %s.\n\n", folder.c_str(), platform::ErrorText(err).c_str());
            return -1;
        }
    }

    // A file is never written over: each appears under its name complete,
    // and only where no file of that name is. Workers read the entries and
    // make the pictures ahead; this thread writes the files in order.
    auto write = [&](const std::string& name, const uint8_t* bytes, size_t size) {
        platform::NewFile file;
        int err = file.Begin(env, folder + "/" + name);
        if (err == 0) err = file.Contents().WriteAt(0, bytes, size);
        if (err == 0) err = file.Commit(false, false);
        if (err != 0) ReportOutputFailure(out, folder + "/" + name, err);
        return err == 0;
    };
    Pipeline<UnpackedEntry> pipeline(chosen.size(), session.workers, [&](size_t k, UnpackedEntry* entry) {
        PrepareEntry(archive, chosen[k], entry);
    });
    std::string list;
    for (size_t k = 0; k < chosen.size(); ++k) {
        const int32_t index = chosen[k];
        const DirectorySlot& slot = archive.Directory()[static_cast<size_t>(index)];
        const std::string name(slot.Name());
        const UnpackedEntry& entry = pipeline.Take(k);
        const bool asPicture = !entry.pcx.empty();
        std::vector<uint8_t> head;
        bool written = false;
        if (entry.streamed) {
            platform::NewFile file;
            int err = file.Begin(env, folder + "/" + name);
            head.resize(image::kPcxHeaderSize);
            ArchiveStatus status;
            if (err == 0) status = StreamEntry(archive, index, file.Contents(), &head, &err);
            if (!status.ok()) {
                ReportArchiveFailure(out, status);
                failed = true;
                continue;
            }
            if (err == 0) err = file.Commit(false, false);
            if (err != 0) ReportOutputFailure(out, folder + "/" + name, err);
            written = err == 0;
        } else if (!entry.read.ok()) {
            ReportArchiveFailure(out, entry.read);
            failed = true;
            continue;
        } else {
            const uint8_t* bytes = asPicture ? entry.pcx.data() : entry.payload.data();
            const size_t size = asPicture ? entry.pcx.size() : entry.payload.size();
            written = write(name, bytes, size);
            head.assign(bytes, bytes + std::min<size_t>(size, image::kPcxHeaderSize));
        }
        if (!written) {
            failed = true;
            continue;
        }
        if (asPicture) {
            out.Print("%s written as a %ux%u PCX image\n", name.c_str(), platform::GetU32(entry.payload.data() + 4),
                         platform::GetU32(entry.payload.data() + 8));
        } else if (entry.unconverted != nullptr) {
            out.Print("%s written unconverted: %s\n", name.c_str(), entry.unconverted);
        } else {
            out.Print("%s written\n", name.c_str());
        }
        list += ListLine(slot, head.data(), head.size(), asPicture);
    }
    if (!write(kListFileName, reinterpret_cast<const uint8_t*>(list.data()), list.size())) return -1;
    if (int err = env.SyncFileSystemOf(folder)) {
        ReportOutputFailure(out, folder, err);
        return -1;
    }
    return failed ? -1 : 0;
}

}  // namespace tarvex
