// -extract and extract: entries back out to files. Workers read (and, for
// extract, convert) the entries ahead; this thread writes the files in
// order. A file takes its name only once complete: a damaged entry never
// costs the user an existing file, and a link at the name is replaced, not
// followed.
#include <algorithm>
#include <set>

#include "frontend/hints.h"
#include "frontend/commands.h"
#include "frontend/entry_files.h"
#include "frontend/messages.h"
#include "frontend/patterns.h"
#include "frontend/progress.h"
#include "frontend/session.h"
#include "platform/file.h"

namespace tarvex {
namespace {

// Writes the prepared file of the entry at index to path, replacing what
// is there when replace; false when it failed (said).
bool WriteEntryFile(Session& session, int32_t index, const EntryFile& file, const std::string& path, bool replace) {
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
    if (err == 0) err = output.Commit(replace);
    if (err != 0) {
        ReportOutputFailure(session.errors, path, err);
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
        const DirectorySlot* slot = archive.FindSlot(name);
        indices.push_back(slot == nullptr ? -1 : static_cast<int32_t>(slot - archive.Directory().data()));
    }
    Pipeline<EntryFile> pipeline(indices.size(), session.workers, [&](size_t k, EntryFile* file) {
        if (indices[k] < 0) return;
        if (!archive.CheckReadable(archive.Directory()[static_cast<size_t>(indices[k])]).ok()) return;
        PrepareEntryFile(archive, indices[k], false, nullptr, file);
    });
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
        } else if (!WriteEntryFile(session, indices[k], file, name, true)) {
            one = -1;
        }
        if (indices.size() == 1) return one;
        if (one != 1) status = -1;
    }
    return status;
}

int ExtractWords(Session& session) {
    ArchiveHandle& archive = session.archive;
    const std::vector<DirectorySlot>& slots = archive.Directory();
    // NAME - : the payload of one entry to standard output.
    const auto dash = std::find(session.operands.begin(), session.operands.end(), "-");
    if (dash != session.operands.end()) {
        if (session.operands.size() != 2) {
            session.errors.Print("extract writes one entry to standard output: extract NAME -.\n\n");
            return kWordsUsage;
        }
        const std::string& pattern = session.operands[dash == session.operands.begin() ? 1 : 0];
        std::vector<int32_t> matched;
        for (size_t i = 0; i < slots.size(); ++i) {
            if (MatchesPattern(pattern, slots[i].Name())) matched.push_back(static_cast<int32_t>(i));
        }
        if (matched.size() != 1) {
            session.errors.Print("%s of KEG file %s %s to write to standard output.\n\n", Shown(pattern).c_str(),
                                 session.path.c_str(),
                                 matched.empty() ? "matches no entry" : "matches more than one entry");
            return kWordsNotDone;
        }
        EntryReader reader;
        if (ArchiveStatus status = reader.Begin(archive, matched[0]); !status.ok()) {
            ReportArchiveFailure(session.errors, status);
            return kWordsNotDone;
        }
        platform::StandardOutputAsBytes();
        platform::ByteBuffer piece;
        if (platform::ResizeBuffer(&piece, size_t{1} << 18) != 0) return kWordsNotDone;
        while (reader.Remaining() > 0) {
            const size_t n = std::min<size_t>(reader.Remaining(), piece.size());
            if (ArchiveStatus status = reader.Read(piece.data(), n); !status.ok()) {
                ReportArchiveFailure(session.errors, status);
                return kWordsNotDone;
            }
            session.stdOut.Write(std::string_view(reinterpret_cast<const char*>(piece.data()), n));
        }
        return kWordsDone;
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
    Pipeline<EntryFile> pipeline(indices.size(), session.workers, [&](size_t k, EntryFile* file) {
        PrepareEntryFile(archive, indices[k], convert, wanted, file);
    });
    std::set<std::string, NameOrder> written;
    Progress progress(session, indices.size());
    for (size_t k = 0; k < indices.size(); ++k) {
        const DirectorySlot& slot = slots[static_cast<size_t>(indices[k])];
        const EntryFile& file = pipeline.Take(k);
        progress.Step(slot.size);
        const std::string name(slot.Name());
        const std::string target = file.AsPicture() ? PictureFileName(name, *file.format) : name;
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
        if (!WriteEntryFile(session, indices[k], file, path, session.Has("--force"))) {
            failed = true;
            continue;
        }
        if (session.Verbose()) session.out.Print("%s\n", Shown(path).c_str());
    }
    return failed ? kWordsNotDone : kWordsDone;
}

}  // namespace tarvex
