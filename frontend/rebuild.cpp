// The rebuild command (-rebuild) and build: store every item of a list file,
// in name order; a name the archive holds already is passed over.
#include <set>
#include <string>
#include <vector>

#include "frontend/commands.h"
#include "frontend/list_file.h"
#include "frontend/messages.h"
#include "frontend/session.h"
#include "frontend/store.h"
#include "frontend/working_copy.h"
#include "platform/file.h"

namespace tarvex {
namespace {

// The items of the list file at path, pushed onto the session's list, with
// the lines refused said; false (said) when the file cannot be read.
bool ReadItems(Session& session, const std::string& path, ListFileRules rules, size_t* refusedCount) {
    int failure = 0;
    std::vector<ItemRefusal> refused;
    if (ReadListFile(session.env, path, session.pending, &refused, &failure, rules) == -1) {
        ReportListFailure(session.errors, path, failure);
        return false;
    }
    for (const ItemRefusal& refusal : refused) ReportItemRefusal(session.errors, refusal);
    *refusedCount = refused.size();
    return true;
}

}  // namespace

int Rebuild(Session& session) {
    size_t refused = 0;
    if (!ReadItems(session, kListFileName, {}, &refused)) return -1;
    session.out.Print("\nRebuilding %lu items...\n", static_cast<unsigned long>(session.pending.Size()));
    const StoreTally tally = StoreItems(session, TakePending(session), StoreRule::PassOver, true);
    if (!tally.archiveFailure.ok()) return tally.failureStatus;
    if (session.Verbose()) PrintTally(session, tally);
    if (tally.otherBytes > 0) {
        session.out.Print("%zu %s in other stored bytes than %s records: no deflate mode of this tool makes %s "
                          "stream%s, and the payload%s the same.\n\n",
                          tally.otherBytes, tally.otherBytes == 1 ? "entry is" : "entries are", kListFileName,
                          tally.otherBytes == 1 ? "its" : "their", tally.otherBytes == 1 ? "" : "s",
                          tally.otherBytes == 1 ? " is" : "s are");
    }
    return tally.failed > 0 || refused > 0 ? -1 : 0;
}

int Build(Session& session) {
    const std::string path = session.operands.empty() ? kListFileName : session.operands[0];
    ListFileRules rules;
    rules.plainNames = true;
    rules.strict = true;
    std::string slashed;
    rules.slashed = &slashed;
    size_t refused = 0;
    if (!ReadItems(session, path, rules, &refused)) return kWordsNotDone;
    if (!slashed.empty()) ReportSlashesRead(session.errors, path, slashed);
    // The list file, the archive, its journal and the tool's other files are
    // never entries, even where the list names them (said once each).
    const OwnFiles own = OwnFiles::Of(session, {path});
    std::vector<PendingItem> items;
    std::set<std::string> told;
    for (PendingItem& item : TakePending(session)) {
        const std::string file = item.File();
        const std::string why = OwnFileReason(session.env, file, platform::BaseNameOf(file), own);
        if (why.empty()) {
            items.push_back(item);
        } else if (told.insert(file).second) {
            session.errors.Print("%s is not stored: it is %s.\n\n", Shown(file).c_str(), why.c_str());
        }
    }
    for (PendingItem& item : items) item.commandWords = true;
    StoreTally tally = StoreItems(session, std::move(items), StoreRule::PassOver, true);
    // Lines refused (said already) are items not stored.
    tally.items += refused;
    tally.failed += refused;
    if (!session.Quiet() && tally.archiveFailure.ok()) PrintTally(session, tally);
    const int status = WordsStatus(tally);
    return status == kWordsDone && refused > 0 ? kWordsNotDone : status;
}

}  // namespace tarvex
