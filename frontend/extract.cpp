// -extract and extract: entries back out to files. Workers read (and, for
// extract, convert) the entries ahead; this thread writes the files in
// order. A file takes its name only once complete: a damaged entry never
// costs the user an existing file, and a link at the name is replaced, not
// followed.
#include <algorithm>
#include <set>

#include "frontend/hints.h"
#include "frontend/commands.h"
#include "frontend/items.h"
#include "frontend/entry_files.h"
#include "frontend/entry_types.h"
#include "frontend/messages.h"
#include "frontend/patterns.h"
#include "frontend/progress.h"
#include "frontend/session.h"
#include "image/bitmap_payload.h"
#include "platform/file.h"

namespace tarvex {
namespace {

// Writes the prepared file of the entry at index to path, replacing what
// is there when replace; false when it failed (said). Without durable the
// file is not synced: the caller syncs many at once (FinishFiles).
bool WriteEntryFile(Session& session, int32_t index, const EntryFile& file, const std::string& path, bool replace,
                    bool durable) {
    ArchiveHandle& archive = session.archive;
    if (!file.streamed && !file.read.ok()) {
        ReportArchiveFailure(session.errors, file.read);
        return false;
    }
    platform::NewFile output;
    int err = output.Begin(session.env, path);
    if (err == 0 && file.streamed) {
        std::vector<uint8_t> head;
        const ArchiveStatus status = StreamEntryFile(archive, index, output.Contents(), &head, &err);
        if (!status.ok()) {
            ReportArchiveFailure(session.errors, status);
            return false;
        }
    } else if (err == 0) {
        err = output.Contents().WriteAt(0, file.Bytes().data(), file.Bytes().size());
    }
    if (err == 0) err = output.Commit(replace, durable);
    if (err != 0) {
        ReportOutputFailure(session.errors, path, err);
        return false;
    }
    return true;
}

// Writes the payload of the entry at index to standard output piece by
// piece; false when it failed (said).
bool WritePayloadOut(Session& session, int32_t index) {
    EntryReader reader;
    if (ArchiveStatus status = reader.Begin(session.archive, index); !status.ok()) {
        ReportArchiveFailure(session.errors, status);
        return false;
    }
    platform::ByteBuffer piece;
    if (platform::ResizeBuffer(&piece, size_t{1} << 18) != 0) {
        ReportOutOfMemory(session.errors, session.path);
        return false;
    }
    while (reader.Remaining() > 0) {
        const size_t n = std::min<size_t>(reader.Remaining(), piece.size());
        if (ArchiveStatus status = reader.Read(piece.data(), n); !status.ok()) {
            ReportArchiveFailure(session.errors, status);
            return false;
        }
        session.stdOut.Write(std::string_view(reinterpret_cast<const char*>(piece.data()), n));
    }
    return true;
}

int ExtractToStandardOutput(Session& session) {
    ArchiveHandle& archive = session.archive;
    const std::vector<DirectorySlot>& slots = archive.Directory();
    std::vector<std::string> patterns;
    for (const std::string& operand : session.operands) {
        if (operand != "-") patterns.push_back(operand);
    }
    if (patterns.empty() || patterns.size() + 1 != session.operands.size() || session.Has("--directory")) {
        session.errors.Print("extract writes the entries the patterns match to standard output: extract [--png] "
                             "PATTERN... -.\n\n");
        return kWordsUsage;
    }
    bool failed = false;
    std::vector<bool> chosen(slots.size(), false);
    for (const std::string& pattern : patterns) {
        bool matched = false;
        for (size_t i = 0; i < slots.size(); ++i) {
            if (MatchesPattern(pattern, slots[i].Name())) chosen[i] = matched = true;
        }
        if (!matched) {
            session.errors.Print("No entry of KEG file %s matches %s.\n\n", session.path.c_str(), Shown(pattern).c_str());
            failed = true;
        }
    }
    const image::PictureFormat* png = session.Has("--png") ? image::pictureFormatOfSuffix("png") : nullptr;
    platform::StandardOutputAsBytes();
    // The directory is in name order.
    for (size_t i = 0; i < slots.size(); ++i) {
        if (!chosen[i]) continue;
        const int32_t index = static_cast<int32_t>(i);
        if (png == nullptr) {
            if (!WritePayloadOut(session, index)) failed = true;
            continue;
        }
        EntryFile file;
        PrepareEntryFile(archive, index, true, png, &file);
        if (file.streamed) {
            if (!WritePayloadOut(session, index)) failed = true;
        } else if (!file.read.ok()) {
            ReportArchiveFailure(session.errors, file.read);
            failed = true;
        } else {
            const platform::ByteBuffer& bytes = file.Bytes();
            session.stdOut.Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        }
    }
    return failed ? kWordsNotDone : kWordsDone;
}


// Files written without their own syncs reach the disk in one sync of the
// file system that holds folder; false when that failed (said). Each file
// took its name complete (a temporary file renamed), so a crash before
// the sync leaves each whole or absent.
bool FinishFiles(Session& session, const std::string& folder, size_t written) {
    if (written == 0) return true;
    if (const int err = session.env.SyncFileSystemOf(folder)) {
        ReportOutputFailure(session.errors, folder, err);
        return false;
    }
    return true;
}

}  // namespace

// One name gives its own status (1 written, 0 no such entry, -1 refused or
// failed); of several, each must be written for 1.
int ExtractEntries(Session& session) {
    ArchiveHandle& archive = session.archive;
    std::vector<int32_t> indices;
    for (const std::string& name : session.names) {
        // The entry's name is the file's path: one that would write outside
        // the current folder is no entry to write, whatever the archive holds.
        const DirectorySlot* slot = platform::StaysInFolder(name) ? archive.FindSlot(name) : nullptr;
        indices.push_back(slot == nullptr ? -1 : static_cast<int32_t>(slot - archive.Directory().data()));
    }
    Pipeline<EntryFile> pipeline(indices.size(), session.workers, [&](size_t k, EntryFile* file) {
        if (indices[k] < 0) return;
        if (!archive.CheckReadable(archive.Directory()[static_cast<size_t>(indices[k])]).ok()) return;
        PrepareEntryFile(archive, indices[k], false, nullptr, file);
    });
    // One file is synced on its own; many once at the end.
    const bool durable = indices.size() == 1;
    size_t written = 0;
    int status = 1;
    for (size_t k = 0; k < indices.size(); ++k) {
        const std::string& name = session.names[k];
        const EntryFile& file = pipeline.Take(k);
        int one = 1;
        if (indices[k] < 0) {
            session.errors.Print("File doesn't exist!\n\n");
            one = 0;
        } else if (ArchiveStatus readable = archive.CheckReadable(archive.Directory()[static_cast<size_t>(indices[k])]);
                   !readable.ok()) {
            one = ReportArchiveFailure(session.errors, readable);
        } else if (archive.IsSameFileAs(name)) {
            ReportOutputIsArchive(session.errors, name);
            one = -1;
        } else if (!WriteEntryFile(session, indices[k], file, name, true, durable)) {
            one = -1;
        } else {
            ++written;
        }
        if (indices.size() == 1) return one;
        if (one != 1) status = -1;
    }
    if (!FinishFiles(session, ".", written)) return -1;
    return status;
}

int ExtractWords(Session& session) {
    ArchiveHandle& archive = session.archive;
    const std::vector<DirectorySlot>& slots = archive.Directory();
    // PATTERN... - : the entries the patterns match, one after another in
    // name order, to standard output: their payloads, or with --png the PNG
    // files of the picture entries.
    if (std::find(session.operands.begin(), session.operands.end(), "-") != session.operands.end()) {
        return ExtractToStandardOutput(session);
    }

    const std::string folder = session.Has("--directory") ? session.Value("--directory") : ".";
    // -C DIR is made, with its parents, where it is missing.
    if (int err = MakeFolders(session.env, folder)) {
        session.errors.Print("Unable to make the folder %s: %s.\n\n", folder.c_str(), platform::ErrorText(err).c_str());
        return kWordsNotDone;
    }
    if (!platform::IsDirectory(session.env, folder)) {
        session.errors.Print("Unable to extract into %s: it is not a folder.\n\n", folder.c_str());
        return kWordsNotDone;
    }
    bool failed = false;
    std::vector<bool> chosen(slots.size(), session.operands.empty());
    for (const std::string& pattern : session.operands) {
        bool matched = false;
        for (size_t i = 0; i < slots.size(); ++i) {
            if (MatchesPattern(pattern, slots[i].Name())) chosen[i] = matched = true;
        }
        if (!matched) {
            session.errors.Print("No entry of KEG file %s matches %s.\n\n", session.path.c_str(),
                                 Shown(pattern).c_str());
            HintArchiveOperand(session, pattern);
            failed = true;
        }
    }
    std::vector<int32_t> indices;
    for (size_t i = 0; i < slots.size(); ++i) {
        if (chosen[i]) indices.push_back(static_cast<int32_t>(i));
    }
    const bool convert = !session.Has("--raw");
    const image::PictureFormat* wanted = session.Has("--png") ? image::pictureFormatOfSuffix("png") : nullptr;
    // --key=N: 256-colour pictures written as PNG with index N transparent.
    int key = -1;
    if (session.Has("--key") && (wanted == nullptr || !ParseKeyIndex(session.Value("--key"), &key))) {
        session.errors.Print("The option --key of extract takes a palette index from 0 to 255, with --png.\n\n");
        return kWordsUsage;
    }
    // --pal: the palettes of the 256-colour pictures, as STEM.pal files.
    const bool palettes = session.Has("--pal");
    if (palettes) {
        indices.erase(std::remove_if(indices.begin(), indices.end(),
                                     [&](int32_t i) { return slots[static_cast<size_t>(i)].type != kTypeBitmap8; }),
                      indices.end());
        if (indices.empty()) {
            session.errors.Print("No 256-colour picture entry of KEG file %s was chosen: --pal writes their "
                                 "palettes.\n\n",
                                 session.path.c_str());
            return kWordsNotDone;
        }
    }
    Pipeline<EntryFile> pipeline(indices.size(), session.workers, [&](size_t k, EntryFile* file) {
        if (!palettes) return PrepareEntryFile(archive, indices[k], convert, wanted, file, key);
        file->read = archive.ReadPayloadAt(indices[k], &file->payload);
        image::BitmapHead head;
        if (file->read.ok() && image::readBitmapHead(file->payload.data(), file->payload.size(), kTypeBitmap8,
                                                     &head) == image::ImageError::None) {
            file->picture.assign(head.palette, head.palette + image::kPaletteBytes);
        }
    });
    std::set<std::string, NameOrder> written;
    const bool durable = indices.size() == 1;
    size_t done = 0;
    Progress progress(session, indices.size());
    for (size_t k = 0; k < indices.size(); ++k) {
        const DirectorySlot& slot = slots[static_cast<size_t>(indices[k])];
        const EntryFile& file = pipeline.Take(k);
        progress.Step(slot.size);
        const std::string name(slot.Name());
        if (palettes && file.read.ok() && !file.AsPicture()) {
            session.errors.Print("Entry %s is not extracted: its head words do not agree with its length.\n\n",
                                 Shown(name).c_str());
            failed = true;
            continue;
        }
        const size_t dot = name.rfind('.');
        const std::string target = palettes ? (dot == std::string::npos || dot == 0 ? name : name.substr(0, dot)) + ".pal"
                                   : file.AsPicture() ? PictureFileName(name, *file.format)
                                                      : name;
        if (!platform::HoldsAsFileName(target) || target.find_first_of("\\") != std::string::npos ||
            std::any_of(target.begin(), target.end(), [](char c) { return static_cast<unsigned char>(c) < 32; })) {
            session.errors.Print("Entry %s is not extracted: its name cannot be a file name.\n\n", Shown(name).c_str());
            failed = true;
            continue;
        }
        const std::string path = folder == "." ? target : platform::JoinPath(folder, target);
        const bool archiveItself = archive.IsSameFileAs(path);
        if (archiveItself || !written.insert(target).second) {
            session.errors.Print("Entry %s is not extracted: %s is %s.\n\n", Shown(name).c_str(), Shown(path).c_str(),
                                 archiveItself ? "the KEG file itself" : "written by another entry");
            failed = true;
            continue;
        }
        if (!session.Has("--force") && platform::PathExists(session.env, path)) {
            session.errors.Print("Unable to extract %s: %s is there already; --force replaces it.\n\n",
                                 Shown(name).c_str(), Shown(path).c_str());
            failed = true;
            continue;
        }
        if (!WriteEntryFile(session, indices[k], file, path, session.Has("--force"), durable)) {
            failed = true;
            continue;
        }
        ++done;
        if (session.Verbose()) session.out.Print("%s\n", Shown(path).c_str());
    }
    if (!durable && !FinishFiles(session, folder, done)) return kWordsNotDone;
    return failed ? kWordsNotDone : kWordsDone;
}

}  // namespace tarvex
