// The rebuild command (-rebuild) and build: store every item of a list file,
// in name order; a name the archive holds already is passed over.
#include <cerrno>

#include "frontend/commands.h"
#include "frontend/list_file.h"
#include "frontend/messages.h"
#include "frontend/session.h"
#include "frontend/store.h"

namespace tarvex {
namespace {

// The items of the list file at path, pushed onto the session's list, with
// the lines refused said; false (said) when the file cannot be read.
bool ReadItems(Session& session, const std::string& path, ListFileRules rules, size_t* refusedCount) {
    int failure = 0;
    std::vector<ItemRefusal> refused;
    if (ReadListFile(session.env, path, session.pending, &refused, &failure, rules) == -1) {
        if (failure == EILSEQ) {
            session.errors.Print("Unable to read %s: it is UTF-16 text; save it as UTF-8 (or plain ASCII).\n\n",
                                 path.c_str());
        } else {
            ReportSourceFailure(session.errors, path, failure);
        }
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
    size_t refused = 0;
    if (!ReadItems(session, path, rules, &refused)) return kWordsNotDone;
    std::vector<PendingItem> items = TakePending(session);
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
