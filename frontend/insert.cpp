// The insert and replace commands: store the one pending item.
#include "frontend/messages.h"
#include "frontend/session.h"

namespace tarvex {

int StoreItem(Session& session, const PendingItem& item, const std::vector<uint8_t>& payload,
              int failIfExists) {
    DirectorySlot slot;
    slot.SetName(item.name);
    slot.size = static_cast<uint32_t>(payload.size());
    slot.type = static_cast<uint32_t>(item.type);
    return session.archive.StoreEntry(slot, payload.data(), failIfExists, true);
}

int InsertItem(Session& session, int failIfExists) {
    const PendingItem& item = session.pending.Top();
    std::fprintf(session.out, "\nInserting %s...\n", item.name);
    std::vector<uint8_t> payload;
    switch (LoadPayload(session, item, &payload)) {
        case PayloadResult::Loaded:
            break;
        case PayloadResult::NotLoaded:
            return 0;
        case PayloadResult::Missing:
        case PayloadResult::Failed:
        case PayloadResult::Refused:
            return -1;
    }
    const int status = StoreItem(session, item, payload, failIfExists);
    if (status == 1 || status == -1) ReportArchiveFailure(session.out, session.archive.LastFailure());
    return status;
}

}  // namespace tarvex
