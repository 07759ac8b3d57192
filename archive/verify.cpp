#include "archive/verify.h"

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <thread>

#include "archive/archive_handle.h"
#include "archive/codec.h"
#include "archive/format.h"
#include "archive/journal.h"
#include "archive/transaction.h"
#include "platform/file.h"

namespace tarvex {
namespace {

constexpr size_t kChunk = 65536;

// The stored stream of a slot, read from the file for the codec.
class SlotStream final : public StreamSource {
public:
    SlotStream(const platform::File& file, const DirectorySlot& slot) : file_(file), slot_(slot) {}
    bool ReadStream(uint64_t at, uint8_t* into, size_t n) override {
        err_ = file_.ReadExactAt(slot_.offset + at, into, n);
        return err_ == 0;
    }
    int err() const { return err_; }

private:
    const platform::File& file_;
    const DirectorySlot& slot_;
    int err_ = 0;
};

// Whether the slot's stream is sound (codec.h), reading it in pieces so
// that memory stays bounded whatever the entry's size. The first payload
// bytes go to head.
int InflatesToItsSize(const platform::File& file, const DirectorySlot& slot, Inflater* inflater, uint8_t* head,
                      bool* sound) {
    *sound = false;
    if (!slot.SizePossible()) return 0;
    SlotStream source(file, slot);
    CodecError error = inflater->Begin(&source, slot.csize, slot.size);
    uint8_t piece[kChunk];
    for (uint64_t done = 0; error == CodecError::None && done < slot.size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(slot.size - done, sizeof piece));
        error = inflater->Read(piece, n);
        if (error == CodecError::None && done < kPayloadHeadBytes) {
            std::copy_n(piece, std::min<uint64_t>(n, kPayloadHeadBytes - done), head + done);
        }
        done += n;
    }
    if (error == CodecError::None && slot.size == 0) error = inflater->Read(piece, 0);
    if (error == CodecError::SourceFailed) return source.err();
    if (error == CodecError::NoMemory) return ENOMEM;
    *sound = error == CodecError::None;
    return 0;
}

}  // namespace

// Opens of a name that another file took while this run waited, at most.
constexpr int kVerifyOpenAttempts = 8;

ArchiveStatus VerifyArchive(platform::Env& env, const std::string& path, const PayloadCheck& payloadSound,
                            unsigned workers, VerifyReport* report) {
    *report = VerifyReport{};
    auto failure = [&](ArchiveError error, int err = 0) { return FailureOf(error, err, path); };
    // As a change opens it: the file under the lock must still be the one
    // the name leads to, else a compaction that finished while this run
    // waited replaced it, and the journal beside the name is not the old
    // file's (a run changing the new file may be writing it).
    platform::File file;
    std::string real;
    for (int attempt = 0;; ++attempt) {
        if (int err = platform::ResolveLinks(env, path, &real)) return failure(ArchiveError::OpenFailed, err);
        if (int err = file.Open(env, path, platform::File::Mode::Read)) return failure(ArchiveError::OpenFailed, err);
        if (int err = file.LockExclusive()) return failure(ArchiveError::OpenFailed, err);
        if (file.IsSameFileAs(path) && file.IsSameFileAs(real)) break;
        if (attempt + 1 == kVerifyOpenAttempts) return failure(ArchiveError::OpenFailed, EAGAIN);
        file.Close();
    }
    DirectoryRegion region;
    if (ArchiveStatus status = ReadDirectoryRegion(file, path, 0, &region); !status.ok()) return status;
    const uint64_t size = region.fileSize;
    const ArchiveHeader& header = region.header;
    const platform::ByteBuffer& bytes = region.slots;
    std::vector<DirectorySlot> slots(header.count);
    for (uint32_t i = 0; i < header.count; ++i) slots[i] = DecodeSlot(&bytes[static_cast<size_t>(i) * kSlotSize]);
    report->entries = header.count;
    for (const DirectorySlot& slot : slots) {
        if (slot.csize == 0 && slot.size > 0) ++report->storedRaw;
    }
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
        report->pendingChange = true;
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

    // Where the stored bytes lie, and what they hold: each entry inside the
    // data area is read on one of the workers (its stream inflated, its head
    // checked); the findings are then told in the directory's order.
    std::vector<uint32_t> inside;
    for (uint32_t i = 0; i < header.count; ++i) {
        const DirectorySlot& slot = slots[i];
        const uint64_t length = slot.StoredLength();
        if (length == 0 && slot.size == 0) continue;
        if (slot.offset >= kDataStart && slot.offset + length <= size) inside.push_back(i);
    }
    struct Finding {
        int err = 0;
        bool damaged = false;
        bool badHead = false;
    };
    std::vector<Finding> findings(inside.size());
    auto check = [&](Inflater& inflater, size_t k) {
        const DirectorySlot& slot = slots[inside[k]];
        Finding& finding = findings[k];
        uint8_t head[kPayloadHeadBytes] = {};
        if (slot.csize > 0) {
            bool sound = false;
            finding.err = InflatesToItsSize(file, slot, &inflater, head, &sound);
            if (finding.err != 0) return;
            if (!sound) {
                finding.damaged = true;
                return;
            }
        } else if ((finding.err = file.ReadExactAt(slot.offset, head, std::min<uint64_t>(kPayloadHeadBytes, slot.size)))) {
            return;
        }
        finding.badHead = !payloadSound(slot.type, head, slot.size);
    };
    const unsigned threads = static_cast<unsigned>(std::min<size_t>(
        workers != 0 ? workers : std::max(std::thread::hardware_concurrency(), 1u), inside.size()));
    std::atomic<size_t> next{0};
    auto work = [&] {
        Inflater inflater;
        for (size_t k = next++; k < inside.size(); k = next++) check(inflater, k);
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) {
        try {
            pool.emplace_back(work);
        } catch (...) {
            break;  // fewer workers: this thread does the rest
        }
    }
    work();
    for (std::thread& t : pool) t.join();
    size_t k = 0;
    for (uint32_t i = 0; i < header.count; ++i) {
        const DirectorySlot& slot = slots[i];
        if (slot.StoredLength() == 0 && slot.size == 0) continue;
        if (k == inside.size() || inside[k] != i) {
            problem(ProblemKind::OutsideData, i);
            continue;
        }
        const Finding& finding = findings[k++];
        if (finding.err != 0) return failure(ArchiveError::ReadFailed, finding.err);
        if (finding.damaged) problem(ProblemKind::Damaged, i).length = slot.size;
        if (finding.badHead) problem(ProblemKind::PayloadHead, i).length = slot.size;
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
