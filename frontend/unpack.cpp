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
#include "archive/manifest.h"
#include "frontend/commands.h"
#include "frontend/items.h"
#include "frontend/entry_files.h"
#include "frontend/entry_types.h"
#include "frontend/progress.h"
#include "frontend/store.h"
#include "frontend/items.h"
#include "frontend/list_file.h"
#include "frontend/messages.h"
#include "frontend/session.h"
#include "image/bitmap_payload.h"
#include "image/picture_format.h"
#include "platform/file.h"

namespace tarvex {
namespace {

// The file a mod's manifest entry becomes.
constexpr const char* kManifestFileName = "manifest.txt";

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
    if (name.size() > kMaxItemName && !IsManifestName(std::string(name))) {
        return "its name is longer than the 12 characters a rebuild keeps";
    }
    if (!platform::HoldsAsFileName(std::string(name))) return "its name cannot be a file name on this system";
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

// An entry made a file on a worker, with what its list line records of
// its stored stream (for compressed entries held whole).
struct UnpackedEntry {
    EntryFile file;
    bool recorded = false;
    StreamRecord stream;

    uint64_t HeldBytes() const { return file.HeldBytes(); }
};

// Records the entry's stored stream for its list line: its length (0 for
// an entry stored as it is), its CRC-32 and level bits, and its payload's
// CRC-32. A rebuild finds the mode
// that makes the stream again from these; nothing is deflated here. An
// entry streamed for its size needs no record: above kWholeBufferLimit
// every mode makes zlib's stream.
void RecordStream(const ArchiveHandle& archive, int32_t index, UnpackedEntry* entry) {
    const DirectorySlot& slot = archive.Directory()[static_cast<size_t>(index)];
    if (entry->file.streamed || !entry->file.read.ok()) return;
    entry->stream.payloadCrc = Crc32(0, entry->file.payload.data(), entry->file.payload.size());
    if (slot.csize == 0) {
        // Stored as it is, though a mode might compress it: kept so.
        entry->recorded = true;
        return;
    }
    platform::ByteBuffer stored;
    if (!archive.ReadStoredAt(index, &stored).ok() || stored.size() < 2) return;
    entry->stream.length = static_cast<uint32_t>(stored.size());
    entry->stream.crc = Crc32(0, stored.data(), stored.size());
    entry->stream.level = stored[1] >> 6;
    entry->recorded = true;
}

// A word of a list line, quoted whole when it holds a blank or a comma.
std::string Quoted(const std::string& word) {
    return word.find_first_of(" ,") != std::string::npos ? "\"" + word + "\"" : word;
}

// The list line that stores the file again as the entry it came from: +NAME,
// with a second word wherever +NAME alone would give the file another type
// or convert (or not convert) it otherwise.
std::string ListLine(const DirectorySlot& slot, const std::string& file, const uint8_t* head, size_t headSize,
                     bool asPicture, const UnpackedEntry& entry, int key) {
    const std::string name(slot.Name());
    const int32_t plain = DetectTypeOf(name.c_str(), file == name ? nullptr : file.c_str(), head, headSize);
    const bool picture = plain == static_cast<int32_t>(kTypeBitmap8) || plain == static_cast<int32_t>(kTypeBitmap24);
    const bool rawType = plain == static_cast<int32_t>(kTypeData) || plain == static_cast<int32_t>(kTypeText) ||
                         plain == static_cast<int32_t>(kTypeFont) || plain == static_cast<int32_t>(kTypePalette);
    const bool same = static_cast<uint32_t>(plain) == slot.type && (asPicture ? picture : rawType);
    std::string line = Quoted("+" + name);
    if (!same) line += slot.type == kTypeData ? " -data" : " -type:" + std::to_string(slot.type);
    if (file != name) line += " " + Quoted("-from:" + file);
    if (entry.recorded) line += " " + StreamWord(entry.stream);
    // A PNG written with a key colour is read back with it.
    if (asPicture && key >= 0 && slot.type == kTypeBitmap8 && ItemPictureFormat(file.c_str()) != nullptr &&
        std::string_view(ItemPictureFormat(file.c_str())->suffix) == "png") {
        line += " -key:" + std::to_string(key);
    }
    return line + "\n";
}

}  // namespace

int Unpack(Session& session) {
    ArchiveHandle& archive = session.archive;
    const bool words = session.face == Face::Words;
    const std::string folder = session.operands[0];
    // -png after the folder (classic) or --png: pictures as PNG files.
    const bool png = words ? session.Has("--png")
                           : session.operands.size() > 1 && NameCompare(session.operands[1], "-png") == 0;
    const image::PictureFormat* pngFormat = png ? image::pictureFormatOfSuffix("png") : nullptr;
    // --key=N: 256-colour pictures written as PNG with index N transparent.
    int key = -1;
    if (words && session.Has("--key")) {
        if (!png || !ParseKeyIndex(session.Value("--key"), &key)) {
            session.errors.Print("The option --key of unpack takes a palette index from 0 to 255, with --png.\n\n");
            return kWordsUsage;
        }
    }
    // The format a picture entry's file takes. Only entries named as
    // pictures are pictures to a list line (+NAME imports the file by the
    // entry's name); a bitmap under another name goes out as its payload, in
    // either form, so that the folder rebuilds the same entry.
    auto wantedFor = [&](const DirectorySlot& slot) -> const image::PictureFormat* {
        const bool bitmap = slot.type == kTypeBitmap8 || slot.type == kTypeBitmap24;
        return bitmap && ItemPictureFormat(std::string(slot.Name()).c_str()) != nullptr ? pngFormat : nullptr;
    };
    Output& out = session.out;
    Output& errors = session.errors;
    const int notDone = words ? kWordsNotDone : -1;
    platform::Env& env = session.env;
    if (platform::PathExists(env, folder) && !platform::IsDirectory(env, folder)) {
        errors.Print("Unable to unpack into %s: it is not a folder.\n\n", folder.c_str());
        return notDone;
    }

    // What goes where, and that nothing is there yet.
    bool failed = false;
    std::set<std::string, NameOrder> names;
    std::vector<int32_t> chosen;
    std::vector<std::string> targets;
    for (int32_t i = 0; i < archive.Count(); ++i) {
        const DirectorySlot& slot = archive.Directory()[static_cast<size_t>(i)];
        if (const char* why = Unfit(slot, &names)) {
            errors.Print("Entry %s is not unpacked: %s.\n\n", Shown(slot.Name()).c_str(), why);
            failed = true;
            continue;
        }
        chosen.push_back(i);
        std::string target(slot.Name());
        // A mod's manifest goes out under a name a file system and a list
        // line keep, and the list line's -from: names it.
        if (IsManifestName(target)) target = kManifestFileName;
        if (const image::PictureFormat* wanted = wantedFor(slot)) {
            target = PictureFileName(target, *wanted);
            // Another entry may have that name already: the file keeps its
            // entry's name with the suffix after it.
            if (NameCompare(target, slot.Name()) != 0 && names.count(target) != 0) {
                target = std::string(slot.Name()) + "." + wanted->suffix;
            }
        }
        targets.push_back(target);
    }
    {
        std::set<std::string, NameOrder> taken(names.begin(), names.end());
        for (size_t k = 0; k < targets.size(); ++k) {
            if (NameCompare(targets[k], archive.Directory()[static_cast<size_t>(chosen[k])].Name()) != 0 &&
                !taken.insert(targets[k]).second) {
                errors.Print("Unable to unpack into %s: two entries would be written as %s.\n\n", folder.c_str(),
                             Shown(targets[k]).c_str());
                return notDone;
            }
        }
    }
    targets.push_back(kListFileName);
    size_t clashes = 0;
    const std::string* firstClash = nullptr;
    for (const std::string& target : targets) {
        if (!platform::PathExists(env, platform::JoinPath(folder, target))) continue;
        if (clashes++ == 0) firstClash = &target;
    }
    targets.pop_back();
    // --force: files of the entries' names are written over (a run cut
    // short, a working copy refreshed); each whose content differed is named.
    const bool force = words && session.Has("--force");
    if (clashes > 0 && !force) {
        errors.Print("Unable to unpack into %s: %s is there already (%zu %s in all would be overwritten).\n\n",
                     folder.c_str(), firstClash->c_str(), clashes, clashes == 1 ? "file" : "files");
        return notDone;
    }
    if (!platform::PathExists(env, folder)) {
        if (int err = env.MakeDirectory(folder)) {
            errors.Print("Unable to unpack into %s: %s.\n\n", folder.c_str(), platform::ErrorText(err).c_str());
            return notDone;
        }
    }

    // A file is never written over: each appears under its name complete,
    // and only where no file of that name is. Workers read the entries, make
    // the pictures and find the deflate modes ahead; this thread writes the
    // files in order.
    // Whether a file of that name holds other bytes than those written over it.
    auto differs = [&](const std::string& name, const uint8_t* bytes, size_t size) {
        platform::ByteBuffer old;
        if (platform::ReadWholeFile(env, folder + "/" + name, uint64_t{1} << 31, &old) != 0) {
            return platform::PathExists(env, folder + "/" + name);
        }
        return old.size() != size || (size > 0 && std::memcmp(old.data(), bytes, size) != 0);
    };
    auto write = [&](const std::string& name, const uint8_t* bytes, size_t size) {
        const bool overwrites = force && differs(name, bytes, size);
        platform::NewFile file;
        int err = file.Begin(env, platform::JoinPath(folder, name));
        if (err == 0) err = file.Contents().WriteAt(0, bytes, size);
        if (err == 0) err = file.Commit(force, false);
        if (err == 0 && overwrites) out.Print("overwrote %s\n", Shown(platform::JoinPath(folder, name)).c_str());
        if (err != 0) ReportOutputFailure(errors, platform::JoinPath(folder, name), err);
        return err == 0;
    };
    Pipeline<UnpackedEntry> pipeline(chosen.size(), session.workers, [&](size_t k, UnpackedEntry* entry) {
        PrepareEntryFile(archive, chosen[k], true, wantedFor(archive.Directory()[static_cast<size_t>(chosen[k])]),
                         &entry->file, key);
        RecordStream(archive, chosen[k], entry);
    });
    std::string list;
    size_t written = 0;
    Progress progress(session, chosen.size());
    for (size_t k = 0; k < chosen.size(); ++k) {
        const int32_t index = chosen[k];
        const DirectorySlot& slot = archive.Directory()[static_cast<size_t>(index)];
        const std::string name(slot.Name());
        const UnpackedEntry& entry = pipeline.Take(k);
        progress.Step(slot.size);
        const EntryFile& file = entry.file;
        const bool asPicture = file.AsPicture();
        const std::string target = asPicture || IsManifestName(name) ? targets[k] : name;
        std::vector<uint8_t> head;
        bool done = false;
        if (file.streamed) {
            const bool overwrites = force && platform::PathExists(env, folder + "/" + target) &&
                                    !FileHoldsPayload(env, folder + "/" + target, archive, index);
            platform::NewFile output;
            int err = output.Begin(env, platform::JoinPath(folder, target));
            head.resize(image::kPictureHeadBytes);
            ArchiveStatus status;
            if (err == 0) status = StreamEntryFile(archive, index, output.Contents(), &head, &err);
            if (!status.ok()) {
                ReportArchiveFailure(errors, status);
                failed = true;
                continue;
            }
            if (err == 0) err = output.Commit(force, false);
            if (err != 0) ReportOutputFailure(errors, platform::JoinPath(folder, target), err);
            if (err == 0 && overwrites) out.Print("overwrote %s\n", Shown(platform::JoinPath(folder, target)).c_str());
            done = err == 0;
        } else if (!file.read.ok()) {
            ReportArchiveFailure(errors, file.read);
            failed = true;
            continue;
        } else {
            const platform::ByteBuffer& bytes = file.Bytes();
            done = write(target, bytes.data(), bytes.size());
            head.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(
                                                          std::min<size_t>(bytes.size(), image::kPictureHeadBytes)));
        }
        if (!done) {
            failed = true;
            continue;
        }
        ++written;
        if (!words) {
            if (asPicture) {
                out.Print("%s written as a %ux%u %s image\n", Shown(name).c_str(),
                          platform::GetU32(file.payload.data() + 4), platform::GetU32(file.payload.data() + 8),
                          file.format->name);
            } else if (!file.unconverted.empty()) {
                out.Print("%s written unconverted: %s\n", Shown(name).c_str(), file.unconverted.c_str());
            } else {
                out.Print("%s written\n", Shown(name).c_str());
            }
        } else if (session.Verbose()) {
            out.Print("%s\n", Shown(platform::JoinPath(folder, target)).c_str());
        }
        list += ListLine(slot, target, head.data(), head.size(), asPicture, entry, key);
    }
    if (!write(kListFileName, reinterpret_cast<const uint8_t*>(list.data()), list.size())) return notDone;
    if (int err = env.SyncFileSystemOf(folder)) {
        ReportOutputFailure(errors, folder, err);
        return notDone;
    }
    if (words && !session.Quiet()) {
        out.Print("%s %s written into %s\n", Grouped(written).c_str(), written == 1 ? "entry" : "entries",
                  folder.c_str());
    }
    if (failed) return notDone;
    return words ? kWordsDone : 0;
}

}  // namespace tarvex
