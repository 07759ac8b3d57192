// The list command: the directory and its space statistics.
#include <string>

#include "frontend/entry_types.h"
#include "frontend/session.h"

namespace tarvex {

int ListEntries(Session& session) {
    ArchiveHandle& archive = session.archive;
    std::FILE* out = session.out;
    std::fprintf(out, "Entries in KEG file. (%lu entries)\n\n", static_cast<unsigned long>(archive.Count()));
    // Sums of up to 10000 sizes below 2^32 need more than 32 bits.
    int64_t storedSum = 0;
    int64_t payloadSum = 0;
    for (const DirectorySlot& slot : archive.Directory()) {
        std::fprintf(out, "Name: %12s Size: %6i  CSize: %6i  Offset: %8i  Type: %s\n",
                     std::string(slot.Name()).c_str(), static_cast<int32_t>(slot.size),
                     static_cast<int32_t>(slot.csize), static_cast<int32_t>(slot.offset),
                     TypeName(slot.type));
        storedSum += static_cast<int32_t>(slot.csize) > 0 ? slot.csize : slot.size;
        payloadSum += slot.size;
    }
    const int64_t wasted = static_cast<int64_t>(archive.FileSize()) - kDataStart - storedSum;
    std::fprintf(out, "\n");
    std::fprintf(out, "       Used Space: %lld\n", static_cast<long long>(storedSum));
    std::fprintf(out, "     Wasted Space: %lld\n", static_cast<long long>(wasted));
    if (payloadSum == 0) {
        std::fprintf(out, "Compression Ratio: n/a\n");
    } else {
        const double ratio = static_cast<double>(storedSum) / static_cast<double>(payloadSum);
        std::fprintf(out, "Compression Ratio: %.2f%%\n", ratio * 100.0);
    }
    return 0;
}

}  // namespace tarvex
