// The rebuild command: store every item of the list file, in name order.
#include "frontend/list_file.h"
#include "frontend/messages.h"
#include "frontend/session.h"

namespace tarvex {

int Rebuild(Session& session) {
    int failure = 0;
    std::vector<ItemRefusal> refused;
    if (ReadListFile(session.env, kListFileName, session.pending, &refused, &failure) == -1) {
        ReportSourceFailure(session.out, kListFileName, failure);
        return -1;
    }
    for (const ItemRefusal& refusal : refused) ReportItemRefusal(session.out, refusal);
    session.out.Print("\nRebuilding %lu items...\n", static_cast<unsigned long>(session.pending.Size()));
    const int status = StoreListedItems(session);
    return status == 0 && !refused.empty() ? -1 : status;
}

}  // namespace tarvex
