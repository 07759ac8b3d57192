/*
 * Decides which files of a folder become archive members and which are passed over, and why.
 * OwnFiles::Of gathers the lower-case base names and file ids of the session's archive, its
 * journal and any extra paths. OwnFileReason and UnlistedReason then test each file.
 * ReadWorkingCopy takes the list file's lines first and records the names they take directly in
 * the folder, so TakeFolder skips those names. It then adds the remaining folder files,
 * stable-sorts everything by entry name and keeps only the first item of each name. Passed-over
 * files end up stable-sorted by file name.
 */
#include "frontend/working_copy.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "archive/format.h"
#include "frontend/list_file.h"
#include "frontend/messages.h"
#include "frontend/output.h"
#include "frontend/store.h"
#include "platform/file.h"
#include "platform/folder_env.h"

namespace tarvex {
namespace {

// Lowers only ASCII A to Z and leaves every other byte unchanged, so "Thumbs.DB" becomes
// "thumbs.db" while non-ASCII letters are not folded.
std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Checking the size first keeps a tail longer than the text from reaching compare; an empty tail
// always matches.
bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The reasons, one text each.
constexpr const char* kWhyListFile = "the list file";
// These texts go unchanged into PassedOver.why.
constexpr const char* kWhyArchive = "the archive";
constexpr const char* kWhyJournal = "a journal";
constexpr const char* kWhyPacked = "the packed copy";
constexpr const char* kWhyState = "the working-copy state";
constexpr const char* kWhyTemporary = "a temporary file of tarvex";

}  // namespace

// Empty paths are skipped. Names are stored as lower-case base names. A file id is added only when
// PathInfo succeeds, so a path that does not exist yet still counts by its name.
OwnFiles OwnFiles::Of(Session& session, const std::vector<std::string>& extra) {
    OwnFiles own;
    std::vector<std::string> paths = {session.path, session.archive.JournalPath()};
    paths.insert(paths.end(), extra.begin(), extra.end());
    for (const std::string& path : paths) {
        if (path.empty()) continue;
        own.names.push_back(Lower(platform::BaseNameOf(path)));
        platform::FileInfo info;
        if (session.env.PathInfo(path, true, &info) == 0) own.ids.push_back(info.id);
    }
    return own;
}

// The fixed names are tested first, then the journal suffix and the temporary markers, then the
// own names. The identity test comes last, and only when ids exist, because it is the one step
// that touches the file system; it catches the archive under another name, such as a hard link.
// For example, "Arc-JOURNAL" lowers to a name ending in "-journal" and is reported as a journal.
std::string OwnFileReason(platform::Env& env, const std::string& path, const std::string& name, const OwnFiles& own) {
    const std::string lower = Lower(name);
    if (lower == kListFileName) return kWhyListFile;
    if (lower == kPackedName) return kWhyPacked;
    if (lower == kStateFileName) return kWhyState;
    if (lower == kArchiveName) return kWhyArchive;  // the default archive, wherever it lies
    if (EndsWith(lower, "-journal")) return kWhyJournal;
    // The markers may stand anywhere in the name, not only at its start.
    if (lower.find(".tarvex-tmp-") != std::string::npos || lower.find(".tarvex-old-") != std::string::npos) {
        return kWhyTemporary;
    }
    if (std::find(own.names.begin(), own.names.end(), lower) != own.names.end()) return kWhyArchive;
    platform::FileInfo info;
    if (!own.ids.empty() && env.PathInfo(path, true, &info) == 0 &&
        std::find(own.ids.begin(), own.ids.end(), info.id) != own.ids.end()) {
        return kWhyArchive;
    }
    return "";
}

// The hidden-name and backup tests look at the name as given, and the system-file test at its
// lower-case form, so "Desktop.INI" matches. A name such as ".a~" reports "a hidden name" because
// that test comes first.
std::string UnlistedReason(const std::string& name, bool hidden) {
    const std::string lower = Lower(name);
    if (!name.empty() && name[0] == '.') return "a hidden name";
    if (!name.empty() && name.back() == '~') return "a backup copy";
    if (lower == "thumbs.db" || lower == "desktop.ini") return "a file the system keeps";
    if (hidden) return "marked hidden";
    return "";
}

// Renders the refusal message, cuts trailing newlines and full stops, and keeps what follows the
// first ": ". A message without a colon is kept whole.
std::string ReasonOf(const ItemRefusal& refusal) {
    TextOutput text;
    ReportItemRefusal(text, refusal);
    std::string said = text.Take();
    while (!said.empty() && (said.back() == '\n' || said.back() == '.')) said.pop_back();
    const size_t colon = said.find(": ");
    return colon == std::string::npos ? said : said.substr(colon + 2);
}

namespace {

// The files directly in folder not taken through the list (listed: their
// lower-case names), as members or passed over.
int TakeFolder(Session& session, const std::string& folder, const OwnFiles& own, const std::set<std::string>& listed,
               std::vector<std::string>* files, std::vector<PassedOver>* passed) {
    platform::Env& env = session.env;
    std::vector<std::string> names;
    // A failure to list the folder is the only non-zero return.
    if (int err = env.ListDirectory(folder, &names)) {
        ReportSourceFailure(session.errors, folder, err);
        return kWordsNoArchive;
    }
    // Sorting fixes the order of candidates and passed-over entries, and makes same[0] in byCase
    // the first name in byte order.
    std::sort(names.begin(), names.end());
    std::map<std::string, std::vector<std::string>> byCase;
    std::vector<std::string> candidates;
    for (const std::string& name : names) {
        // A name the list already took is skipped outright, not even recorded as passed over.
        if (listed.count(Lower(name)) != 0) continue;
        const std::string path = platform::JoinPath(folder, name);
        // refused is true only for files that were meant as members and cannot be one; own files,
        // hidden files, folders and non-regular files are merely passed over.
        auto skip = [&](const std::string& why, bool refused = false) { passed->push_back({name, why, refused}); };
        platform::FileInfo info;
        if (const int err = env.PathInfo(path, true, &info)) {
            skip(platform::ErrorText(err));
        } else if (std::string why = OwnFileReason(env, path, name, own); !why.empty()) {
            skip(why);
        } else if (std::string hidden = UnlistedReason(name, info.hidden); !hidden.empty()) {
            skip(hidden);
        } else if (info.directory) {
            skip("it is a folder");
        } else if (!info.regular) {
            skip("it is no regular file");
        } else if (info.size == 0) {
            skip("the file is empty", true);
        } else if (name.size() > kMaxItemName) {
            skip("entry names hold at most 12 characters", true);
        } else {
            // A case clash can only be known once every name has been seen, hence the second pass
            // below.
            byCase[Lower(name)].push_back(name);
            candidates.push_back(name);
        }
    }
    for (const std::string& name : candidates) {
        const std::vector<std::string>& same = byCase[Lower(name)];
        if (same.size() > 1) {
            // With "A.txt" and "a.txt", both are refused and each names the other. With three or
            // more, same[0] names same[1] and every other name names same[0].
            const std::string& other = same[0] == name ? same[1] : same[0];
            passed->push_back({name, "its name differs from " + Shown(other) + " only in letter case", true});
            continue;
        }
        files->push_back(platform::JoinPath(folder, name));
    }
    return 0;
}

// The sort is stable, so records of one file keep the order in which they were added.
void SortPassed(std::vector<PassedOver>* passed) {
    std::stable_sort(passed->begin(), passed->end(),
                     [](const PassedOver& a, const PassedOver& b) { return a.file < b.file; });
}

}  // namespace

int FolderFiles(Session& session, const std::string& folder, const OwnFiles& own, std::vector<std::string>* files,
                std::vector<PassedOver>* passed) {
    // An empty set means no name is taken from a list, so every file of the folder is considered.
    const int status = TakeFolder(session, folder, own, {}, files, passed);
    SortPassed(passed);
    return status;
}

int ReadWorkingCopy(Session& session, const std::string& folder, const OwnFiles& own, WorkingCopy* copy) {
    platform::Env& env = session.env;
    platform::FolderEnv inFolder(env, folder);
    // fromList and shown travel with their item, so the sort by name keeps them paired with it.
    struct Taken {
        PendingItem item;
        bool fromList;
        std::string shown;  // the file, as the folder names it
    };
    std::vector<Taken> items;
    std::set<std::string> listed;
    // Without a list file, every member comes from the folder scan below.
    copy->hasList = platform::PathExists(inFolder, kListFileName);
    if (copy->hasList) {
        const std::string shown = inFolder.InBase(kListFileName);
        int failure = 0;
        std::vector<ItemRefusal> refused;
        ListFileRules rules;
        rules.plainNames = true;
        rules.strict = true;
        std::string slashed;
        rules.slashed = &slashed;
        // A return of -1 means the list could not be read, and the whole read fails. Lines refused
        // one by one are not failures; they are recorded as passed over.
        if (ReadListFile(inFolder, kListFileName, session.pending, &refused, &failure, rules) == -1) {
            ReportListFailure(session.errors, shown, failure);
            return kWordsNoArchive;
        }
        if (!slashed.empty()) ReportSlashesRead(session.errors, shown, slashed);
        for (const ItemRefusal& refusal : refused) {
            // A line whose file is gone is marked missing rather than refused.
            const bool missing = refusal.why == ItemWord::NoFile;
            copy->passed.push_back({refusal.name, ReasonOf(refusal), !missing, missing});
        }
        // told keeps a file the list names more than once, in any letter case, to a single
        // passed-over record.
        std::set<std::string> told;
        for (PendingItem& item : TakePending(session)) {
            const std::string file = item.File();
            const std::string path = inFolder.InBase(file);
            // A file named directly in the folder is the list's, not a member of its own.
            const bool here = file.find_first_of("/\\") == std::string::npos;
            // The name is recorded before the own-file test, so a list line naming an own file
            // also keeps TakeFolder from reporting that file a second time.
            if (here) listed.insert(Lower(file));
            if (std::string why = OwnFileReason(env, path, platform::BaseNameOf(file), own); !why.empty()) {
                if (told.insert(Lower(file)).second) copy->passed.push_back({file, why});
                continue;
            }
            item.source = path;
            items.push_back({item, true, file});
        }
    }
    std::vector<std::string> files;
    // This is non-zero only when the folder cannot be listed.
    if (int status = TakeFolder(session, folder, own, listed, &files, &copy->passed)) return status;
    for (const std::string& path : files) {
        const std::string name = platform::BaseNameOf(path);
        PendingItem item;
        ItemRefusal refusal;
        // A folder file MakeItem refuses is recorded as refused, with the plain reason of its
        // refusal.
        if (MakeItem(inFolder, "@" + name, ItemWords{}, &item, &refusal) != ItemWord::Item) {
            copy->passed.push_back({name, ReasonOf(refusal), true});
            continue;
        }
        item.source = path;
        item.replace = false;
        items.push_back({item, false, name});
    }
    // In name order, as a store takes them; of one name the first counts.
    std::stable_sort(items.begin(), items.end(), [](const Taken& a, const Taken& b) {
        // The sort is stable and list items were pushed first, so when a list line and a folder
        // file give one entry name, the list line's item comes first and is kept.
        return NameCompare(a.item.Name(), b.item.Name()) < 0;
    });
    // lastShown holds the file behind the last kept item. For example, if "sub/a.bmp" from the
    // list and a folder file both give entry X, the folder file is recorded as "the entry X comes
    // from sub/a.bmp".
    std::string lastShown;
    for (const Taken& taken : items) {
        // After sorting, items of one name are adjacent, so comparing with the last kept item
        // finds every duplicate.
        if (!copy->items.empty() && NameCompare(copy->items.back().Name(), taken.item.Name()) == 0) {
            copy->passed.push_back(
                {taken.shown, "the entry " + Shown(copy->items.back().Name()) + " comes from " + lastShown});
            continue;
        }
        copy->items.push_back(taken.item);
        copy->fromList.push_back(taken.fromList);
        lastShown = taken.shown;
    }
    // Records came from the list, the folder scan and the duplicate pass; this puts them in
    // file-name order.
    SortPassed(&copy->passed);
    return 0;
}

}  // namespace tarvex
