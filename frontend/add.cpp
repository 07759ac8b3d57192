// add and update: files stored as entries of their names, new or replacing;
// update passes over the files whose payload is the entry's already.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "archive/journal.h"
#include "frontend/commands.h"
#include "frontend/entry_types.h"
#include "frontend/items.h"
#include "frontend/list_file.h"
#include "frontend/messages.h"
#include "frontend/patterns.h"
#include "frontend/session.h"
#include "frontend/store.h"
#include "frontend/working_copy.h"
#include "platform/file.h"
#include "platform/folder_env.h"

namespace tarvex {
namespace {

// The files a word names: itself, or, when no file carries it as it is,
// those its wildcards match (the archive and its journal left out).
std::vector<std::string> FilesOf(Session& session, const std::string& word) {
    platform::Env& env = session.env;
    if (!HasWildcards(word) || platform::PathExists(env, word)) return {word};
    std::vector<std::string> found;
    std::vector<std::string> files;
    env.Glob(word, &found);
    for (const std::string& match : found) {
        if (platform::IsSameFile(env, match, session.path) ||
            platform::IsSameFile(env, match, session.archive.JournalPath())) {
            continue;
        }
        files.push_back(match);
    }
    return files;
}

// The item that stores file as the entry name: the words given, the file
// named apart from the entry where it is not the entry's own name.
bool ItemOf(Session& session, const std::string& file, const std::string& name, ItemWords words, PendingItem* item) {
    if (file != name) words.from = file;
    ItemRefusal refusal;
    if (MakeItem(session.env, "@" + name, words, item, &refusal) != ItemWord::Item) {
        if (refusal.why == ItemWord::NoFile) refusal.name = file;
        ReportItemRefusal(session.errors, refusal);
        return false;
    }
    return true;
}

// The words an entry of type is stored again by: as it is with its type,
// unless it is a picture, converted from its file.
ItemWords WordsKeeping(uint32_t type) {
    ItemWords words;
    if (type != kTypeBitmap8 && type != kTypeBitmap24) {
        words.typeGiven = true;
        words.type = type;
    }
    return words;
}

// The palette options (--palette=RULE, --nearest) into the words of every
// item; false, said, when they are not well formed.
bool TakePaletteOptions(Session& session, ItemWords* words) {
    if (session.Has("--palette")) {
        if (!ParsePaletteRule(session.Value("--palette"), &words->palette, &words->paletteSource)) {
            session.errors.Print("The option --palette takes entry, file, entry:NAME or path:FILE, not %s.\n\n",
                                 Shown(session.Value("--palette")).c_str());
            return false;
        }
        words->paletteGiven = true;
    }
    if (session.Has("--key") && !ParseKeyIndex(session.Value("--key"), &words->key)) {
        session.errors.Print("The option --key takes a palette index from 0 to 255, not %s.\n\n",
                             Shown(session.Value("--key")).c_str());
        return false;
    }
    words->nearest = session.Has("--nearest");
    if (words->nearest && words->key < 0 && (!words->paletteGiven || words->palette == PaletteRule::File)) {
        session.errors.Print("The option --nearest maps onto the palette --palette names (entry, entry:NAME or "
                             "path:FILE), or takes alpha below half as transparent with --key.\n\n");
        return false;
    }
    return true;
}

// The command line's palette rule, for an item whose list line gives none.
void TakeCommandLinePalette(const ItemWords& palette, PendingItem* item) {
    if (palette.paletteGiven && item->palette == PaletteRule::Default && !item->nearest) {
        item->palette = palette.palette;
        item->paletteSource = palette.paletteSource;
        item->nearest = palette.nearest;
    }
    if (item->key < 0) item->key = palette.key;
}

// The palette options given on the command line, put into an item's words.
ItemWords WithPalette(ItemWords words, const ItemWords& palette) {
    words.paletteGiven = palette.paletteGiven;
    words.palette = palette.palette;
    words.paletteSource = palette.paletteSource;
    words.nearest = palette.nearest;
    words.key = palette.key;
    return words;
}

std::string LowerOf(std::string text) {
    for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return text;
}

// A picture file's stem, or "" when file is no PCX or PNG file by its name.
std::string PictureStem(const std::string& file) {
    const std::string lower = LowerOf(platform::BaseNameOf(file));
    for (const char* suffix : {".pcx", ".png"}) {
        const size_t n = std::strlen(suffix);
        if (lower.size() > n && lower.compare(lower.size() - n, n, suffix) == 0) return lower.substr(0, lower.size() - n);
    }
    return "";
}

// The one picture entry whose name has file's stem (pic016.png:
// pic016.pcx), or null when there is none or more than one.
const DirectorySlot* PictureOfStem(Session& session, const std::string& file) {
    const std::string stem = PictureStem(file);
    if (stem.empty()) return nullptr;
    const DirectorySlot* found = nullptr;
    for (const DirectorySlot& slot : session.archive.Directory()) {
        if (slot.type != kTypeBitmap8 && slot.type != kTypeBitmap24) continue;
        if (PictureStem(std::string(slot.Name())) != stem) continue;
        if (found != nullptr) return nullptr;
        found = &slot;
    }
    return found;
}

// The item of the line of the list file beside file that names file with
// -from:, when there is one.
bool ListedItemOf(Session& session, const std::string& file, PendingItem* item) {
    const std::string folder = platform::DirectoryOf(file);
    platform::FolderEnv inFolder(session.env, folder);
    if (!platform::PathExists(inFolder, kListFileName)) return false;
    PendingList list;
    ListFileRules rules;
    rules.plainNames = true;
    rules.strict = true;
    std::string slashed;
    rules.slashed = &slashed;
    std::vector<ItemRefusal> refused;
    if (ReadListFile(inFolder, kListFileName, list, &refused, nullptr, rules) == -1) return false;
    const std::string base = platform::BaseNameOf(file);
    for (; list.Size() > 0; list.Pop()) {
        const PendingItem& listed = list.Top();
        if (listed.source.empty() || platform::BaseNameOf(listed.source) != base ||
            platform::DirectoryOf(listed.source) != ".") {
            continue;
        }
        *item = listed;
        item->source = file;
        item->replace = true;
        return true;
    }
    return false;
}

// Stores the items under rule and says how it went (the tally unless -q);
// items refused on the way (said already) count among those not stored, and
// make the run one that did not do everything.
int StoreAndTell(Session& session, std::vector<PendingItem> items, StoreRule rule, size_t refused) {
    for (PendingItem& item : items) item.commandWords = true;
    StoreTally tally = StoreItems(session, std::move(items), rule, false);
    tally.items += refused;
    tally.failed += refused;
    if (!session.Quiet() && tally.archiveFailure.ok()) PrintTally(session, tally);
    const int status = WordsStatus(tally);
    return status == kWordsDone && refused > 0 ? kWordsNotDone : status;
}

// The item words add's options give; false, said, when they are wrong.
bool AddWords(Session& session, ItemWords* words) {
    words->data = session.Has("--data");
    if (session.Has("--type")) {
        if (words->data) {
            session.errors.Print("The options --type and --data of add exclude each other.\n\n");
            return false;
        }
        if (!ParseTypeWord(("-type:" + session.Value("--type")).c_str(), &words->type)) {
            session.errors.Print("The option --type takes a number from 0 to 4294967295, not %s.\n\n",
                                 Shown(session.Value("--type")).c_str());
            return false;
        }
        words->typeGiven = true;
    }
    if (!TakePaletteOptions(session, words)) return false;
    if (session.Has("--as") && session.operands.size() != 1) {
        session.errors.Print("The option --as of add names the entry of one file; %zu files were given.\n\n",
                             session.operands.size());
        return false;
    }
    return true;
}

}  // namespace

int CheckAddOptions(Session& session) {
    ItemWords words;
    return AddWords(session, &words) ? kWordsDone : kWordsUsage;
}

int AddFiles(Session& session) {
    ItemWords words;
    if (!AddWords(session, &words)) return kWordsUsage;
    size_t refused = 0;
    std::vector<PendingItem> items;
    const OwnFiles own = OwnFiles::Of(session);
    for (const std::string& word : session.operands) {
        std::vector<std::string> files;
        if (platform::IsDirectory(session.env, word)) {
            // A folder: the files directly in it, by the working-copy rule.
            if (session.Has("--as")) {
                session.errors.Print("The option --as of add names the entry of one file; %s is a folder.\n\n",
                                     word.c_str());
                return kWordsUsage;
            }
            std::vector<PassedOver> passed;
            if (FolderFiles(session, word, own, &files, &passed) != 0) {
                ++refused;
                continue;
            }
            for (const PassedOver& skipped : passed) {
                session.out.Print("skipped %s (%s)\n", Shown(platform::JoinPath(word, skipped.file)).c_str(),
                                  skipped.why.c_str());
                if (skipped.refused) ++refused;
            }
            if (files.empty()) {
                session.errors.Print("There is no file to add in %s.\n\n", word.c_str());
                ++refused;
                continue;
            }
        } else {
            files = FilesOf(session, word);
        }
        if (files.empty()) {
            ReportNoMatch(session.errors, Shown(word).c_str());
            ++refused;
        }
        for (const std::string& file : files) {
            const std::string name = session.Has("--as") ? session.Value("--as") : platform::BaseNameOf(file);
            if (!session.Has("--as") && session.archive.FindSlot(name) == nullptr) {
                if (const DirectorySlot* picture = PictureOfStem(session, file)) {
                    session.errors.Print("%s goes in as a new entry beside the picture %s; to replace that picture, "
                                         "use update %s or add --as %s %s.\n\n",
                                         Shown(name).c_str(), Shown(picture->Name()).c_str(), file.c_str(),
                                         Shown(picture->Name()).c_str(), file.c_str());
                }
            }
            PendingItem item;
            if (!ItemOf(session, file, name, words, &item)) {
                ++refused;
                continue;
            }
            items.push_back(item);
        }
    }
    return StoreAndTell(session, std::move(items), StoreRule::Replace, refused);
}

int UpdateFiles(Session& session) {
    size_t refused = 0;
    std::vector<PendingItem> items;
    ItemWords palette;
    if (!TakePaletteOptions(session, &palette)) return kWordsUsage;
    if (session.Has("--files-from")) {
        if (!session.operands.empty()) {
            session.errors.Print("update takes files or -T LISTFILE, not both.\n\n");
            return kWordsUsage;
        }
        std::vector<ItemRefusal> refusals;
        int failure = 0;
        ListFileRules rules;
        rules.plainNames = true;
        rules.strict = true;
        if (ReadListFile(session.env, session.Value("--files-from"), session.pending, &refusals, &failure, rules) ==
            -1) {
            ReportSourceFailure(session.errors, session.Value("--files-from"), failure);
            return kWordsNotDone;
        }
        for (const ItemRefusal& refusal : refusals) ReportItemRefusal(session.errors, refusal);
        refused = refusals.size();
        items = TakePending(session);
        // A line without a type word keeps the stored entry's type.
        for (PendingItem& item : items) {
            const DirectorySlot* slot = session.archive.FindSlot(item.Name());
            if (item.asIs || slot == nullptr || slot->type == kTypeBitmap8 || slot->type == kTypeBitmap24) continue;
            item.asIs = true;
            item.type = static_cast<int32_t>(slot->type);
        }
        for (PendingItem& item : items) TakeCommandLinePalette(palette, &item);
    } else if (session.operands.empty() && platform::PathExists(session.env, kListFileName)) {
        // The lines of the list file here; an entry it names with no file is
        // listed, not passed over in silence.
        std::vector<ItemRefusal> refusals;
        int failure = 0;
        ListFileRules rules;
        rules.plainNames = true;
        rules.strict = true;
        std::string slashed;
        rules.slashed = &slashed;
        if (ReadListFile(session.env, kListFileName, session.pending, &refusals, &failure, rules) == -1) {
            ReportListFailure(session.errors, kListFileName, failure);
            return kWordsNotDone;
        }
        if (!slashed.empty()) ReportSlashesRead(session.errors, kListFileName, slashed);
        for (const ItemRefusal& refusal : refusals) ReportItemRefusal(session.errors, refusal);
        refused = refusals.size();
        const OwnFiles own = OwnFiles::Of(session);
        for (PendingItem& item : TakePending(session)) {
            if (!OwnFileReason(session.env, item.File(), platform::BaseNameOf(item.File()), own).empty()) continue;
            TakeCommandLinePalette(palette, &item);
            items.push_back(item);
        }
    } else if (session.operands.empty()) {
        // Every entry that has a file of its name here, stored as it was;
        // never the tool's own files.
        const OwnFiles own = OwnFiles::Of(session);
        for (const DirectorySlot& slot : session.archive.Directory()) {
            const std::string name(slot.Name());
            if (name.empty() || name.find('/') != std::string::npos) continue;
            // A file that is not there is no file to store; one that
            // cannot be looked at may be an edited one: an error.
            platform::FileInfo info;
            if (const int err = session.env.PathInfo(name, false, &info)) {
                if (err == ENOENT || err == ENOTDIR) continue;
                ReportSourceFailure(session.errors, name, err);
                ++refused;
                continue;
            }
            if (!OwnFileReason(session.env, name, name, own).empty()) continue;
            PendingItem item;
            if (ItemOf(session, name, name, WithPalette(WordsKeeping(slot.type), palette), &item)) items.push_back(item);
        }
    } else {
        for (const std::string& word : session.operands) {
            const std::vector<std::string> files = FilesOf(session, word);
            if (files.empty()) {
                ReportNoMatch(session.errors, Shown(word).c_str());
                ++refused;
            }
            for (const std::string& file : files) {
                // The entry the file is the source of: its list line's, its
                // own name's, else the one picture entry of its stem.
                PendingItem item;
                if (ListedItemOf(session, file, &item)) {
                    TakeCommandLinePalette(palette, &item);
                    items.push_back(item);
                    continue;
                }
                std::string name = platform::BaseNameOf(file);
                const DirectorySlot* slot = session.archive.FindSlot(name);
                if (slot == nullptr) {
                    if (const DirectorySlot* picture = PictureOfStem(session, file)) {
                        slot = picture;
                        name = std::string(picture->Name());
                    }
                }
                if (!ItemOf(session, file, name,
                            WithPalette(slot != nullptr ? WordsKeeping(slot->type) : ItemWords{}, palette), &item)) {
                    ++refused;
                    continue;
                }
                items.push_back(item);
            }
        }
    }
    return StoreAndTell(session, std::move(items), StoreRule::ReplaceChanged, refused);
}

}  // namespace tarvex
