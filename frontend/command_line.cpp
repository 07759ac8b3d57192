// The entry function: command grammar, opening the archive and the dispatch
// of the one command.
#include <cerrno>
#include <new>
#include <cstring>
#include <string>
#include <vector>

#include "archive/format.h"
#include "archive/journal.h"
#include "frontend/items.h"
#include "frontend/messages.h"
#include "frontend/session.h"
#include "platform/file.h"

namespace tarvex {
namespace {

struct Keyword {
    const char* word;
    Mode mode;
};

// Tried in this order; the first whole, case-insensitive match wins.
constexpr Keyword kKeywords[] = {
    {"rebuild", kModeRebuild},       {"list", kModeList},       {"pack", kModePack},
    {"recompress", kModeRecompress}, {"extract", kModeExtract}, {"delete", kModeDelete},
    {"unpack", kModeUnpack},         {"verify", kModeVerify},
};

constexpr const char* kHelpWords[] = {"-h", "-help", "--help", "-?"};
constexpr const char* kVersionWords[] = {"--version", "-version"};
constexpr const char* kFileWords[] = {"-f", "--file"};
constexpr const char* kJsonOption = "-json";

template <size_t N>
bool IsOneOf(const std::string& word, const char* const (&words)[N]) {
    for (const char* w : words) {
        if (NameCompare(word, w) == 0) return true;
    }
    return false;
}

bool HasWildcards(const std::string& name) { return name.find_first_of("*?[") != std::string::npos; }

// The files a name with wildcards matches, in name order, but for the
// archive and its journal; the name itself when a file of that very name
// exists or it has no wildcards.
std::vector<std::string> Expand(platform::Env& env, const std::string& name, const std::string& archivePath) {
    if (!HasWildcards(name) || platform::PathExists(env, name)) return {name};
    std::vector<std::string> found;
    std::vector<std::string> names;
    env.Glob(name, &found);
    for (const std::string& match : found) {
        if (platform::IsSameFile(env, match, archivePath) ||
            platform::IsSameFile(env, match, JournalPathFor(archivePath))) {
            continue;
        }
        names.push_back(match);
    }
    return names;
}

// The items of the command line: every word "+NAME" or "@NAME", each with
// the word after it when that is no item of its own. A shell passes a name
// with wildcards that matches no "+" file on as it is: it is expanded here.
void ParseItems(Session& session, const std::vector<std::string>& words, size_t first) {
    for (size_t i = first; i < words.size();) {
        const std::string& word = words[i];
        const char* option = i + 1 < words.size() ? words[i + 1].c_str() : nullptr;
        bool takesOption = false;
        PendingItem item;
        // Further words that are no items are ignored, as they always were.
        if (ParseItem(session.env, word.c_str(), option, &item, &takesOption) == ItemWord::NotAnItem) {
            ++i;
            continue;
        }
        const std::vector<std::string> names = Expand(session.env, word.substr(1), session.path);
        if (names.empty()) {
            ReportNoMatch(session.out, word.substr(1).c_str());
            session.refusedWords = true;
        }
        for (const std::string& name : names) {
            const std::string one = word.substr(0, 1) + name;
            const ItemWord parsed = ParseItem(session.env, one.c_str(), option, &item, &takesOption);
            if (parsed != ItemWord::Item) {
                ReportItemRefusal(session.out, RefusalOf(parsed, one.c_str(), option));
                session.refusedWords = true;
            } else if (!session.pending.Push(item)) {
                session.out.Print("There is not enough memory to store %s.\n\n", item.name);
                session.refusedWords = true;
            }
        }
        i += takesOption ? 2 : 1;
    }
    if (session.pending.Size() > 0) session.mode = kModeInsert;
}

// Sets the mode, and what the command works on, from the words from first
// on.
void ParseCommand(Session& session, const std::vector<std::string>& words, size_t first) {
    const std::string& command = words[first];
    if (command[0] == '+' || command[0] == '@') {
        ParseItems(session, words, first);
        return;
    }
    const Keyword* keyword = nullptr;
    if (command[0] == '-') {
        for (const Keyword& k : kKeywords) {
            if (NameCompare(command.substr(1), k.word) == 0) {
                keyword = &k;
                break;
            }
        }
    }
    if (keyword == nullptr) {
        ReportUnknownCommand(session.out, command.c_str());
        return;
    }
    const size_t arguments = words.size() - first - 1;
    switch (keyword->mode) {
        case kModeExtract:
        case kModeDelete:
        case kModeUnpack:
            if (arguments == 0) {
                session.out.Print("Could not parse filename from command line!\n\n");
                return;
            }
            if (keyword->mode == kModeUnpack) {
                session.folder = words[first + 1];
                break;
            }
            // Entry names are cut to their first 12 characters.
            for (size_t i = first + 1; i < words.size(); ++i) session.names.push_back(words[i].substr(0, kMaxItemName));
            break;
        case kModeList:
            session.json = arguments > 0 && NameCompare(words[first + 1], kJsonOption) == 0;
            break;
        default:
            break;
    }
    session.mode = keyword->mode;
}

bool MayOpenReadOnly(int err) { return err == EACCES || err == EROFS || err == EPERM; }

int Dispatch(Session& session) {
    if (session.mode == kModeInvalid) return -1;
    if (session.mode == kModeVerify) return Verify(session);
    // Every other command needs the archive; why it is not open was said.
    if (!session.archive.IsOpen()) return 1;
    switch (session.mode) {
        case kModeInsert: {
            const int status = InsertItems(session);
            return session.refusedWords && status != 1 ? -1 : status;
        }
        case kModeRebuild:
            return Rebuild(session);
        case kModeList:
            return ListEntries(session);
        case kModePack: {
            std::vector<ArchiveStatus> leftOut;
            const ArchiveStatus status = session.archive.Pack(kPackedName, &leftOut);
            if (!status.ok()) {
                ReportArchiveFailure(session.out, status);
                return 1;
            }
            for (const ArchiveStatus& entry : leftOut) ReportLeftOut(session.out, entry, kPackedName);
            return leftOut.empty() ? 0 : -1;
        }
        case kModeExtract:
            return ExtractEntries(session);
        case kModeDelete:
            return DeleteEntries(session);
        case kModeRecompress:
            return RecompressAll(session);
        case kModeUnpack:
            return Unpack(session);
        default:
            return -1;
    }
}

}  // namespace

// What an open found that is said whatever the command: a journal that did
// not fit (the archive is open for reading only), or one of another
// identity that fitted. A JSON listing stays one document.
int Opened(Session& session) {
    const ArchiveError notice = session.archive.Notice().error;
    if (!session.json && (notice == ArchiveError::JournalRefused || notice == ArchiveError::JournalMoved)) {
        ReportNotice(session.out, session.archive.Notice());
    }
    return 1;
}

int OpenOrCreateDefault(Session& session) {
    ArchiveHandle& archive = session.archive;
    const char* path = session.path.c_str();
    ArchiveStatus failure = archive.Open(session.path, false);
    if (failure.ok()) return Opened(session);
    // Without write permission the archive can still be listed and read.
    if (failure.error == ArchiveError::OpenFailed && MayOpenReadOnly(failure.err)) {
        failure = archive.Open(session.path, true);
        if (failure.ok()) return Opened(session);
    }
    // Only a name that holds nothing at all is created; an existing file is
    // never truncated, whatever is wrong with it.
    if (failure.error == ArchiveError::OpenFailed && failure.err == ENOENT) {
        // A JSON listing stays one document: the creation goes unsaid there.
        if (!session.json) session.out.Print("\nCreating KEG file: %s\n\n", path);
        failure = archive.Create(session.path);
        if (!failure.ok()) {
            session.out.Print("\nUnable to create KEG file %s\n\n", path);
            ReportOpenFailure(session.out, failure);
            return 0;
        }
        failure = archive.Open(session.path, false);
        if (failure.ok()) return 1;
    }
    session.out.Print("\nUnable to open KEG file %s\n\n", path);
    ReportOpenFailure(session.out, failure);
    return 0;
}

namespace {

int Run(const std::vector<std::string>& words, Output& out, Output& err, platform::Env& env) {
    size_t first = 0;
    std::string path = kArchiveName;
    if (!words.empty() && IsOneOf(words[0], kFileWords)) {
        if (words.size() < 2) {
            ReportNoArchivePath(out);
            return -1;
        }
        path = words[1];
        first = 2;
    }
    if (first == words.size()) {
        PrintUsage(out);
        return -1;
    }
    // Help and the version touch no file.
    if (IsOneOf(words[first], kHelpWords)) {
        PrintUsage(out);
        return 0;
    }
    if (IsOneOf(words[first], kVersionWords)) {
        PrintVersion(out);
        return 0;
    }
    Session session(out, err, path, env);
    if (!words[first].empty()) {
        ParseCommand(session, words, first);
    } else {
        ReportUnknownCommand(out, "");
    }
    // Files that runs which died mid-way left beside their targets (the
    // current folder's, and the archive's when it lies elsewhere).
    platform::RemoveDeadTemporaries(env, ".");
    const std::string archiveFolder = platform::DirectoryOf(path);
    if (archiveFolder != ".") platform::RemoveDeadTemporaries(env, archiveFolder);
    // Checking an archive neither creates one nor rolls one back.
    if (session.mode != kModeVerify) OpenOrCreateDefault(session);
    return Dispatch(session);
}

}  // namespace

int RunTarvex(const std::vector<std::string>& words, Output& out, Output& err, platform::Env& env) {
    int status = -1;
    std::string path = kArchiveName;
    try {
        if (words.size() >= 2 && IsOneOf(words[0], kFileWords)) path = words[1];
        status = Run(words, out, err, env);
    } catch (const std::bad_alloc&) {
        // Whatever the command had changed and not committed was rolled back
        // as the run's objects went; what was committed stands.
        ReportOutOfMemory(out, path);
        status = -1;
    }
    return status;
}

}  // namespace tarvex
