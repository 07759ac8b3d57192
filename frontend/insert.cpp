// The insert and replace commands: store the one pending item.
#include "frontend/messages.h"
#include "frontend/session.h"

namespace tarvex {

ArchiveStatus StoreItem(Session& session, const PendingItem& item, const std::vector<uint8_t>& payload,
                        bool failIfExists, uint32_t* offset) {
    DirectorySlot slot;
    slot.SetName(item.name);
    slot.size = static_cast<uint32_t>(payload.size());
    slot.type = static_cast<uint32_t>(item.type);
    ArchiveStatus status = session.archive.StoreEntry(slot, payload.data(), failIfExists);
    *offset = slot.offset;
    return status;
}

void PrintStored(std::FILE* out, const char* name, uint32_t offset) {
    std::fprintf(out, "%s added at file offset: %lu\n", name, static_cast<unsigned long>(offset));
}

int InsertItem(Session& session, int failIfExists) {
    const PendingItem& item = session.pending.Top();
    std::fprintf(session.out, "\nInserting %s...\n", item.name);
    std::vector<uint8_t> payload;
    switch (LoadPayload(session.out, item, &payload)) {
        case PayloadResult::Loaded:
            break;
        case PayloadResult::NotLoaded:
            return 0;
        case PayloadResult::Missing:
        case PayloadResult::Failed:
        case PayloadResult::Refused:
            return -1;
    }
    uint32_t offset = 0;
    ArchiveStatus status = StoreItem(session, item, payload, failIfExists != 0, &offset);
    if (status.ok()) status = session.archive.Commit();
    if (!status.ok()) return ReportArchiveFailure(session.out, status);
    PrintStored(session.out, item.name, offset);
    return 0;
}

}  // namespace tarvex
