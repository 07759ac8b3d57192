#include "archive/verify.h"

#include <algorithm>
#include <zlib.h>

#include "archive/archive_handle.h"
#include "archive/format.h"
#include "archive/journal.h"
#include "archive/transaction.h"
#include "platform/file.h"

namespace tarvex {
namespace {

constexpr size_t kChunk = 65536;

// Whether the slot's stream inflates to exactly its size, streaming through
// fixed buffers so that memory stays the same whatever the entry's size.
// The first payload bytes go to head.
int InflatesToItsSize(const platform::File& file, const DirectorySlot& slot, uint8_t* head, bool* sound) {
    *sound = false;
    if (!slot.SizePossible()) return 0;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return ENOMEM;
    std::vector<uint8_t> in(kChunk);
    std::vector<uint8_t> out(kChunk);
    uint64_t read = 0;
    uint64_t produced = 0;
    int rc = Z_OK;
    int err = 0;
    while (rc == Z_OK) {
        if (z.avail_in == 0 && read < slot.csize) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, slot.csize - read));
            err = file.ReadExactAt(slot.offset + read, in.data(), n);
            if (err != 0) break;
            read += n;
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(n);
        }
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&z, Z_NO_FLUSH);
        const size_t got = out.size() - z.avail_out;
        if (produced < kPayloadHeadBytes) {
            std::copy_n(out.data(), std::min<uint64_t>(got, kPayloadHeadBytes - produced), head + produced);
        }
        produced += got;
        // No progress with the whole stream read: it ends too soon.
        if (rc == Z_BUF_ERROR || (rc == Z_OK && got == 0 && z.avail_in == 0 && read == slot.csize)) break;
        if (produced > slot.size) break;
    }
    inflateEnd(&z);
    *sound = err == 0 && rc == Z_STREAM_END && produced == slot.size;
    return err;
}

}  // namespace

ArchiveStatus VerifyArchive(platform::Env& env, const std::string& path, const PayloadCheck& payloadSound, VerifyReport* report) {
    *report = VerifyReport{};
    auto failure = [&](ArchiveError error, int err = 0) { return FailureOf(error, err, path); };
    platform::File file;
    if (int err = file.Open(env, path, platform::File::Mode::Read)) return failure(ArchiveError::OpenFailed, err);
    if (int err = file.LockExclusive()) return failure(ArchiveError::OpenFailed, err);
    std::string real;
    if (int err = platform::ResolveLinks(env, path, &real)) return failure(ArchiveError::OpenFailed, err);
    DirectoryRegion region;
    if (ArchiveStatus status = ReadDirectoryRegion(file, path, 0, &region); !status.ok()) return status;
    const uint64_t size = region.fileSize;
    const ArchiveHeader& header = region.header;
    const platform::ByteBuffer& bytes = region.slots;
    std::vector<DirectorySlot> slots(header.count);
    for (uint32_t i = 0; i < header.count; ++i) slots[i] = DecodeSlot(&bytes[static_cast<size_t>(i) * kSlotSize]);
    report->entries = header.count;
    auto problem = [&](ProblemKind kind, uint32_t index) -> Problem& {
        Problem p{kind, std::string(slots[index].Name()), {}, index, slots[index].offset, slots[index].StoredLength()};
        report->problems.push_back(p);
        return report->problems.back();
    };

    JournalCheck journal;
    if (int err = CheckJournal(env, file, JournalPathFor(real), &journal)) return failure(ArchiveError::ReadFailed, err);
    if (journal.verdict == JournalCheck::Verdict::DoesNotFit) {
        report->problems.push_back(Problem{ProblemKind::JournalRefused, journal.path, journal.why, 0, 0, 0});
    } else if (journal.verdict != JournalCheck::Verdict::None) {
        report->problems.push_back(Problem{ProblemKind::JournalLeft, journal.path, {}, 0, 0, 0});
    }
    if (size > kMaxFileSize) report->problems.push_back(Problem{ProblemKind::TooLong, {}, {}, 0, 0, size});

    // The directory: names, their order and their uniqueness.
    for (uint32_t i = 0; i < header.count; ++i) {
        if (slots[i].Name().empty()) {
            problem(ProblemKind::NoName, i);
            continue;
        }
        if (i == 0 || slots[i - 1].Name().empty()) continue;
        const int order = NameCompare(slots[i - 1].Name(), slots[i].Name());
        if (order > 0) problem(ProblemKind::OutOfOrder, i).other = std::string(slots[i - 1].Name());
    }
    {
        std::vector<uint32_t> byName(header.count);
        for (uint32_t i = 0; i < header.count; ++i) byName[i] = i;
        std::stable_sort(byName.begin(), byName.end(), [&](uint32_t a, uint32_t b) {
            return NameCompare(slots[a].Name(), slots[b].Name()) < 0;
        });
        for (size_t k = 1; k < byName.size(); ++k) {
            const DirectorySlot& a = slots[byName[k - 1]];
            const DirectorySlot& b = slots[byName[k]];
            if (!b.Name().empty() && NameCompare(a.Name(), b.Name()) == 0 &&
                (k < 2 || NameCompare(slots[byName[k - 2]].Name(), b.Name()) != 0)) {
                problem(ProblemKind::NameTwice, byName[k]);
            }
        }
    }

    // Where the stored bytes lie, and what they hold.
    std::vector<uint32_t> inside;
    for (uint32_t i = 0; i < header.count; ++i) {
        const DirectorySlot& slot = slots[i];
        const uint64_t length = slot.StoredLength();
        if (length == 0 && slot.size == 0) continue;
        if (slot.offset < kDataStart || slot.offset + length > size) {
            problem(ProblemKind::OutsideData, i);
            continue;
        }
        inside.push_back(i);
        uint8_t head[kPayloadHeadBytes] = {};
        if (slot.csize > 0) {
            bool sound = false;
            if (int err = InflatesToItsSize(file, slot, head, &sound)) return failure(ArchiveError::ReadFailed, err);
            if (!sound) {
                problem(ProblemKind::Damaged, i).length = slot.size;
                continue;
            }
        } else if (int err = file.ReadExactAt(slot.offset, head, std::min<uint64_t>(kPayloadHeadBytes, slot.size))) {
            return failure(ArchiveError::ReadFailed, err);
        }
        if (!payloadSound(slot.type, head, slot.size)) problem(ProblemKind::PayloadHead, i).length = slot.size;
    }

    // Overlaps, and the bytes of the data area that no entry covers.
    std::sort(inside.begin(), inside.end(), [&](uint32_t a, uint32_t b) { return slots[a].offset < slots[b].offset; });
    uint64_t covered = 0;
    uint64_t reach = kDataStart;
    uint32_t owner = 0;
    for (uint32_t i : inside) {
        const uint64_t begin = slots[i].offset;
        const uint64_t end = begin + slots[i].StoredLength();
        if (begin == end) continue;
        if (begin < reach) {
            problem(ProblemKind::Overlap, i).other = std::string(slots[owner].Name());
        }
        if (end > reach) {
            covered += end - std::max(begin, reach);
            reach = end;
            owner = i;
        }
    }
    report->wastedBytes = size - kDataStart - covered;
    return {};
}

}  // namespace tarvex
