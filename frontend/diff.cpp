// diff: the archive against another archive or a folder, entry by entry in
// name order; with --out, a mod archive of what the other adds or changes,
// and beside it the list of the names the other lacks (mods.h), which merge
// applies with it.
#include <algorithm>
#include <map>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "archive/journal.h"
#include "frontend/commands.h"
#include "frontend/entry_types.h"
#include "frontend/items.h"
#include "frontend/list_file.h"
#include "frontend/messages.h"
#include "frontend/mods.h"
#include "frontend/pipeline.h"
#include "frontend/progress.h"
#include "frontend/session.h"
#include "frontend/store.h"
#include "frontend/working_copy.h"
#include "platform/file.h"
#include "platform/folder_env.h"
#include "platform/per_thread.h"

namespace tarvex {
namespace {

enum class Verdict { Unchanged, Changed, Damaged };

// An entry of the other side: a slot of the other archive, or an item of
// the folder (its type and size known once it is loaded).
struct OtherEntry {
    std::string name;
    uint32_t type = 0;
    uint64_t size = 0;
    int32_t index = -1;   // the other archive's slot
    bool failed = false;  // the folder's file could not be made an entry (said)
    // The folder's: against the archive's entry of its name, when there is
    // one (Changed also when there is none).
    Verdict verdict = Verdict::Changed;
};

// A name of either side or both (-1: not on that side).
struct Pair {
    int32_t mine = -1;
    int32_t other = -1;
    Verdict verdict = Verdict::Changed;
};

// The name a mod made as path is given when --name gives none: its file
// name without folder and without .keg.
std::string ModNameOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() > 4 && NameCompare(name.substr(name.size() - 4), ".keg") == 0) name.resize(name.size() - 4);
    return name;
}

// A file of the folder that is no entry, and why.
struct Skipped {
    std::string file;
    std::string why;
};

// The comparison of two entries of one name, type and size, made on a
// worker.
struct Compared {
    Verdict verdict = Verdict::Changed;
    ArchiveStatus failure;
    uint64_t HeldBytes() const { return 0; }
};

// A folder's item loaded as add would store it, and compared with the
// entry of its name.
struct Loaded {
    PreparedItem prepared;
    uint64_t size = 0;
    Verdict verdict = Verdict::Changed;
    ArchiveStatus failure;
    uint64_t HeldBytes() const { return prepared.HeldBytes(); }
};

// Pieces in which stored bytes and payloads are compared.
constexpr size_t kPiece = size_t{1} << 18;
// Entries that lie within this many bytes of each other in both files are
// compared together, their stored bytes read with one read from each file:
// an archive of small entries takes a few large reads, not two per entry.
constexpr uint64_t kRunSpan = uint64_t{1} << 18;
constexpr size_t kRunEntries = 512;

bool Same(const platform::ByteBuffer& a, const platform::ByteBuffer& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

Compared DamagedBy(const ArchiveStatus& failure) {
    Compared result;
    result.verdict = Verdict::Damaged;
    result.failure = failure;
    return result;
}

// Work buffers of kPiece bytes each, kept by each thread from one
// comparison to the next; false when they cannot be had.
bool Pieces(platform::ByteBuffer** x, platform::ByteBuffer** y) {
    thread_local platform::PerThread<platform::ByteBuffer> firstOfThread;
    thread_local platform::PerThread<platform::ByteBuffer> secondOfThread;
    platform::ByteBuffer& first = firstOfThread.Get();
    platform::ByteBuffer& second = secondOfThread.Get();
    *x = &first;
    *y = &second;
    return (first.size() == kPiece || platform::ResizeBuffer(&first, kPiece) == 0) &&
           (second.size() == kPiece || platform::ResizeBuffer(&second, kPiece) == 0);
}

// Two payloads read side by side in pieces, inflated as they come, by
// readers each thread keeps (with their inflaters' state) from one entry to
// the next.
Compared ComparePayloads(const ArchiveHandle& a, int32_t i, const ArchiveHandle& b, int32_t j) {
    thread_local platform::PerThread<EntryReader> leftOfThread;
    thread_local platform::PerThread<EntryReader> rightOfThread;
    EntryReader& left = leftOfThread.Get();
    EntryReader& right = rightOfThread.Get();
    platform::ByteBuffer* xs = nullptr;
    platform::ByteBuffer* ys = nullptr;
    if (!Pieces(&xs, &ys)) return DamagedBy(FailureOf(ArchiveError::NoMemory, ENOMEM, std::string()));
    platform::ByteBuffer& x = *xs;
    platform::ByteBuffer& y = *ys;
    ArchiveStatus status = left.Begin(a, i);
    if (status.ok()) status = right.Begin(b, j);
    while (status.ok() && left.Remaining() > 0) {
        const size_t n = std::min<size_t>(left.Remaining(), kPiece);
        status = left.Read(x.data(), n);
        if (status.ok()) status = right.Read(y.data(), n);
        if (status.ok() && std::memcmp(x.data(), y.data(), n) != 0) return {};
    }
    if (!status.ok()) return DamagedBy(status);
    Compared result;
    result.verdict = Verdict::Unchanged;
    return result;
}

// Two entries of one name, type and size whose stored bytes, of equal
// length, are where left and right point (null: read here, in pieces).
// Equal stored bytes are equal payloads; otherwise raw payloads differ and
// streams are inflated and compared, since two engines (or modes) make
// different streams of one payload.
Compared CompareEntries(const ArchiveHandle& a, int32_t i, const ArchiveHandle& b, int32_t j, const uint8_t* left,
                        const uint8_t* right) {
    const DirectorySlot& x = a.Directory()[static_cast<size_t>(i)];
    const DirectorySlot& y = b.Directory()[static_cast<size_t>(j)];
    if (x.csize != y.csize) return ComparePayloads(a, i, b, j);
    if (ArchiveStatus status = a.CheckReadable(x); !status.ok()) return DamagedBy(status);
    if (ArchiveStatus status = b.CheckReadable(y); !status.ok()) return DamagedBy(status);
    bool same = true;
    if (left != nullptr) {
        same = std::memcmp(left, right, x.StoredLength()) == 0;
    } else {
        platform::ByteBuffer* ps = nullptr;
        platform::ByteBuffer* qs = nullptr;
        if (!Pieces(&ps, &qs)) return DamagedBy(FailureOf(ArchiveError::NoMemory, ENOMEM, std::string(x.Name())));
        platform::ByteBuffer& p = *ps;
        platform::ByteBuffer& q = *qs;
        for (uint64_t done = 0; same && done < x.StoredLength();) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(x.StoredLength() - done, kPiece));
            ArchiveStatus status = a.ReadBytesAt(uint64_t{x.offset} + done, p.data(), n);
            if (status.ok()) status = b.ReadBytesAt(uint64_t{y.offset} + done, q.data(), n);
            if (!status.ok()) {
                status.entry = std::string(x.Name());
                return DamagedBy(status);
            }
            same = std::memcmp(p.data(), q.data(), n) == 0;
            done += n;
        }
    }
    if (same) {
        Compared result;
        result.verdict = Verdict::Unchanged;
        return result;
    }
    if (x.csize == 0) return {};  // raw: the payloads themselves differ
    return ComparePayloads(a, i, b, j);
}

// Entries of one name, type and size to compare, as (archive, other)
// slots, lying close together in the archive.
using EntryRun = std::vector<std::pair<int32_t, int32_t>>;

// What a run's comparisons found, in its order.
struct RunCompared {
    std::vector<Compared> results;
    uint64_t HeldBytes() const { return 0; }
};

// The stored bytes of the run's entries in each file, read whole when they
// lie close together there too, into buffers each worker keeps.
void CompareRun(const ArchiveHandle& a, const ArchiveHandle& b, const EntryRun& run, RunCompared* out) {
    thread_local platform::PerThread<platform::ByteBuffer> leftOfThread;
    thread_local platform::PerThread<platform::ByteBuffer> rightOfThread;
    platform::ByteBuffer& left = leftOfThread.Get();
    platform::ByteBuffer& right = rightOfThread.Get();
    uint64_t aLow = UINT64_MAX, aHigh = 0, bLow = UINT64_MAX, bHigh = 0;
    for (const auto& [i, j] : run) {
        const DirectorySlot& x = a.Directory()[static_cast<size_t>(i)];
        const DirectorySlot& y = b.Directory()[static_cast<size_t>(j)];
        if (x.csize != y.csize || !a.CheckReadable(x).ok() || !b.CheckReadable(y).ok()) continue;
        aLow = std::min<uint64_t>(aLow, x.offset);
        aHigh = std::max<uint64_t>(aHigh, uint64_t{x.offset} + x.StoredLength());
        bLow = std::min<uint64_t>(bLow, y.offset);
        bHigh = std::max<uint64_t>(bHigh, uint64_t{y.offset} + y.StoredLength());
    }
    bool together = aLow < aHigh && bLow < bHigh && aHigh - aLow <= kRunSpan && bHigh - bLow <= kRunSpan;
    if (together) {
        // Made once, as large as a run may need: no run grows them again.
        together = (left.size() == kRunSpan || platform::ResizeBuffer(&left, kRunSpan) == 0) &&
                   (right.size() == kRunSpan || platform::ResizeBuffer(&right, kRunSpan) == 0) &&
                   a.ReadBytesAt(aLow, left.data(), aHigh - aLow).ok() &&
                   b.ReadBytesAt(bLow, right.data(), bHigh - bLow).ok();
    }
    for (const auto& [i, j] : run) {
        const DirectorySlot& x = a.Directory()[static_cast<size_t>(i)];
        const DirectorySlot& y = b.Directory()[static_cast<size_t>(j)];
        const bool read = together && x.csize == y.csize && x.offset >= aLow && y.offset >= bLow &&
                          uint64_t{x.offset} + x.StoredLength() <= aHigh && uint64_t{y.offset} + y.StoredLength() <= bHigh;
        out->results.push_back(CompareEntries(a, i, b, j, read ? left.data() + (x.offset - aLow) : nullptr,
                                              read ? right.data() + (y.offset - bLow) : nullptr));
    }
}

// The part of a message after "Unable to add NAME: " (its first paragraph),
// without its full stop; that of a refusal.
std::string ReasonIn(std::string said) {
    said = said.substr(0, said.find("\n\n"));
    while (!said.empty() && (said.back() == '\n' || said.back() == '.')) said.pop_back();
    const size_t colon = said.find(": ");
    return colon == std::string::npos ? said : said.substr(colon + 2);
}

class Differ {
public:
    explicit Differ(Session& session) : session_(session), archive_(session.archive), writer_(session.env) {}

    int Run();

private:
    int OpenOther();
    void ListArchive();
    int ListFolder();
    void PairUp();
    void CompareArchives();
    void LoadFolder();
    void AddToMod(const OtherEntry& entry, const PendingItem* item, Loaded* loaded);
    int AddManifest();
    int WriteMod();
    void PrintText();
    void PrintJson();

    Session& session_;
    ArchiveHandle& archive_;
    std::string otherPath_;
    std::string outPath_;
    bool folder_ = false;
    ArchiveHandle other_{session_.env};
    const ArchiveHandle* otherArchive_ = nullptr;  // other_, or the archive itself
    std::vector<OtherEntry> others_;  // in name order
    std::vector<PendingItem> items_;  // the folder's, one per entry of others_
    std::vector<Skipped> skipped_;
    std::vector<Pair> pairs_;
    bool trouble_ = false;
    ArchiveWriter writer_;
    std::vector<std::string> removed_;  // the names the other lacks, for the removed list
    bool written_ = false;
    bool removedList_ = false;  // --removed-list: the list for earlier versions too
    std::map<std::string, EntryFacts, NameOrder> modFacts_;  // of each entry written into the mod
    size_t manifestLines_ = 0;
};

int Differ::OpenOther() {
    platform::Env& env = session_.env;
    otherPath_ = session_.operands[0];
    folder_ = platform::IsDirectory(env, otherPath_);
    removedList_ = session_.Has("--removed-list");
    if (session_.Has("--out")) {
        outPath_ = session_.Value("--out");
        const bool archive = archive_.IsSameFileAs(outPath_);
        if (archive || platform::IsSameFile(env, outPath_, otherPath_)) {
            session_.errors.Print("Unable to write the mod archive to %s: it is %s itself; --out takes a file of "
                                  "its own.\n\n",
                                  outPath_.c_str(), archive ? session_.path.c_str() : otherPath_.c_str());
            return kWordsUsage;
        }
    }
    if (folder_) return 0;
    if (archive_.IsSameFileAs(otherPath_)) {
        otherArchive_ = &archive_;
        return 0;
    }
    if (int status = OpenSecondArchive(session_, otherPath_, &other_)) return status;
    otherArchive_ = &other_;
    // The mod archive carries the other's entries on; a list only reads them.
    if (!outPath_.empty()) return CheckLinkedSource(session_, other_, otherPath_, session_.Has("--force"), kWordsNoArchive);
    NoteOtherNames(session_, other_.Links(), otherPath_);
    return 0;
}

void Differ::ListArchive() {
    const std::vector<DirectorySlot>& slots = otherArchive_->Directory();
    std::vector<int32_t> order(slots.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        return NameCompare(slots[static_cast<size_t>(a)].Name(), slots[static_cast<size_t>(b)].Name()) < 0;
    });
    others_.reserve(order.size());
    for (const int32_t i : order) {
        const DirectorySlot& slot = slots[static_cast<size_t>(i)];
        OtherEntry entry;
        entry.name = std::string(slot.Name());
        entry.type = slot.type;
        entry.size = slot.size;
        entry.index = i;
        others_.push_back(entry);
    }
}

// The folder's members by the working-copy rule; the files --out writes
// are none of them.
int Differ::ListFolder() {
    std::vector<std::string> extra;
    if (!outPath_.empty()) extra = {outPath_, RemovedListPathFor(outPath_)};
    WorkingCopy copy;
    if (int status = ReadWorkingCopy(session_, otherPath_, OwnFiles::Of(session_, extra), &copy)) return status;
    items_ = std::move(copy.items);
    // A hint of a refusal names the command words' syntax.
    for (PendingItem& item : items_) item.commandWords = true;
    for (const PassedOver& passed : copy.passed) skipped_.push_back({passed.file, passed.why});
    for (const PendingItem& item : items_) {
        OtherEntry entry;
        entry.name = std::string(item.Name());
        entry.type = static_cast<uint32_t>(item.type);
        others_.push_back(entry);
    }
    return 0;
}

void Differ::PairUp() {
    const std::vector<DirectorySlot>& slots = archive_.Directory();
    std::vector<int32_t> mine(slots.size());
    for (size_t i = 0; i < mine.size(); ++i) mine[i] = static_cast<int32_t>(i);
    std::stable_sort(mine.begin(), mine.end(), [&](int32_t a, int32_t b) {
        return NameCompare(slots[static_cast<size_t>(a)].Name(), slots[static_cast<size_t>(b)].Name()) < 0;
    });
    pairs_.reserve(mine.size() + others_.size());
    size_t m = 0;
    size_t o = 0;
    while (m < mine.size() || o < others_.size()) {
        int order = 0;
        if (m == mine.size()) {
            order = 1;
        } else if (o == others_.size()) {
            order = -1;
        } else {
            order = NameCompare(slots[static_cast<size_t>(mine[m])].Name(), others_[o].name);
        }
        Pair pair;
        if (order <= 0) pair.mine = mine[m++];
        if (order >= 0) pair.other = static_cast<int32_t>(o++);
        pairs_.push_back(pair);
    }
}

void Differ::CompareArchives() {
    const std::vector<DirectorySlot>& slots = archive_.Directory();
    // The pairs whose payloads must be looked at, in the order the
    // archive's entries lie, cut into runs of entries close together.
    std::vector<size_t> work;
    for (size_t k = 0; k < pairs_.size(); ++k) {
        const Pair& pair = pairs_[k];
        if (pair.mine < 0 || pair.other < 0) continue;
        const DirectorySlot& slot = slots[static_cast<size_t>(pair.mine)];
        const OtherEntry& entry = others_[static_cast<size_t>(pair.other)];
        if (slot.type == entry.type && slot.size == entry.size) work.push_back(k);
    }
    std::stable_sort(work.begin(), work.end(), [&](size_t p, size_t q) {
        return slots[static_cast<size_t>(pairs_[p].mine)].offset < slots[static_cast<size_t>(pairs_[q].mine)].offset;
    });
    std::vector<EntryRun> runs;
    std::vector<std::vector<size_t>> runPairs;
    uint64_t low = 0;
    for (const size_t k : work) {
        const DirectorySlot& slot = slots[static_cast<size_t>(pairs_[k].mine)];
        const uint64_t end = uint64_t{slot.offset} + slot.StoredLength();
        if (runs.empty() || runs.back().size() == kRunEntries || slot.offset < low || end - low > kRunSpan) {
            runs.emplace_back();
            runPairs.emplace_back();
            low = slot.offset;
        }
        runs.back().emplace_back(pairs_[k].mine, others_[static_cast<size_t>(pairs_[k].other)].index);
        runPairs.back().push_back(k);
    }
    Pipeline<RunCompared> pipeline(runs.size(), session_.workers, [&](size_t r, RunCompared* result) {
        CompareRun(archive_, *otherArchive_, runs[r], result);
    });
    Progress progress(session_, work.size());
    for (size_t r = 0; r < runs.size(); ++r) {
        const RunCompared& compared = pipeline.Take(r);
        for (size_t n = 0; n < compared.results.size(); ++n) {
            const Compared& result = compared.results[n];
            Pair& pair = pairs_[runPairs[r][n]];
            progress.Step(slots[static_cast<size_t>(pair.mine)].size);
            pair.verdict = result.verdict;
            if (result.verdict == Verdict::Damaged) {
                ReportArchiveFailure(session_.errors, result.failure);
                trouble_ = true;
            }
        }
    }
    if (outPath_.empty()) return;
    for (const Pair& pair : pairs_) {
        if (trouble_) return;
        if (pair.other < 0 || (pair.mine >= 0 && pair.verdict != Verdict::Changed)) continue;
        AddToMod(others_[static_cast<size_t>(pair.other)], nullptr, nullptr);
    }
}

// Each file of the folder loaded (a picture converted) as add loads it, on
// the workers, and compared there with the entry of its name; what goes
// into the mod archive is compressed there too.
void Differ::LoadFolder() {
    platform::Env& env = session_.env;
    const bool mod = !outPath_.empty();
    Pipeline<Loaded> pipeline(items_.size(), session_.workers, [&](size_t i, Loaded* loaded) {
        const PendingItem& item = items_[i];
        const DeflateMode mode = item.modeGiven ? item.mode : session_.deflate;
        PreparedItem& prepared = loaded->prepared;
        PrepareItem(env, item, mode, false, &prepared);
        if (!prepared.loaded) return;
        loaded->size = prepared.payload.size();
        if (prepared.streamed) {
            platform::File file;
            if (int err = file.Open(env, item.File(), platform::File::Mode::Read); err != 0 ||
                (err = file.Size(&loaded->size)) != 0) {
                prepared.loaded = false;
                TextOutput text;
                ReportSourceFailure(text, item.File(), err);
                prepared.text += text.Take();
                return;
            }
        }
        const DirectorySlot* slot = archive_.FindSlot(item.Name());
        if (slot != nullptr && slot->type == static_cast<uint32_t>(item.type) && slot->size == loaded->size) {
            const int32_t index = static_cast<int32_t>(slot - archive_.Directory().data());
            if (prepared.streamed) {
                if (FileHoldsPayload(env, item.File(), archive_, index)) loaded->verdict = Verdict::Unchanged;
            } else {
                platform::ByteBuffer payload;
                const ArchiveStatus status = archive_.ReadPayloadAt(index, &payload);
                if (!status.ok()) {
                    loaded->verdict = Verdict::Damaged;
                    loaded->failure = status;
                } else if (Same(payload, prepared.payload)) {
                    loaded->verdict = Verdict::Unchanged;
                }
            }
        }
        if (mod && loaded->verdict == Verdict::Changed) PrepareStored(mode, item, &prepared);
    });
    Progress progress(session_, items_.size());
    for (size_t i = 0; i < items_.size(); ++i) {
        Loaded& loaded = pipeline.Take(i);
        progress.Step(loaded.size);
        session_.errors.Write(loaded.prepared.text);
        OtherEntry& entry = others_[i];
        entry.size = loaded.size;
        entry.verdict = loaded.verdict;
        if (!loaded.prepared.loaded) {
            // Said above; listed and counted with the other files that
            // cannot become entries.
            entry.failed = true;
            trouble_ = true;
            skipped_.push_back({entry.name, ReasonIn(loaded.prepared.text)});
            continue;
        }
        if (loaded.verdict == Verdict::Damaged) {
            ReportArchiveFailure(session_.errors, loaded.failure);
            trouble_ = true;
        }
        if (mod && !trouble_ && loaded.verdict == Verdict::Changed) AddToMod(entry, &items_[i], &loaded);
    }
    for (Pair& pair : pairs_) {
        if (pair.mine >= 0 && pair.other >= 0) pair.verdict = others_[static_cast<size_t>(pair.other)].verdict;
    }
    std::sort(skipped_.begin(), skipped_.end(), [](const Skipped& a, const Skipped& b) { return a.file < b.file; });
}

// One entry of the mod archive: an entry of the other archive copied as
// it is stored, or a file of the folder as add stores it.
void Differ::AddToMod(const OtherEntry& entry, const PendingItem* item, Loaded* loaded) {
    // The other's own manifest is no entry of this mod: it gets its own.
    if (IsManifestName(entry.name)) return;
    ArchiveStatus status;
    if (item == nullptr) {
        status = writer_.AddCopied(*otherArchive_, entry.index);
    } else {
        DirectorySlot record;
        record.SetName(item->name);
        record.type = entry.type;
        if (loaded->prepared.streamed) {
            record.size = static_cast<uint32_t>(loaded->size);
            platform::File file;
            int err = file.Open(session_.env, item->File(), platform::File::Mode::Read);
            if (err == 0) {
                status = writer_.AddFromFile(record, file, item->modeGiven ? item->mode : session_.deflate);
                if (status.error == ArchiveError::SourceFailed) err = status.err;
            }
            if (err != 0) {
                ReportSourceFailure(session_.errors, item->File(), err);
                trouble_ = true;
                return;
            }
        } else {
            status = writer_.AddPrepared(record, loaded->prepared.stored, loaded->prepared.payload.data());
        }
    }
    EntryFacts facts;
    if (status.ok()) status = writer_.FactsOfLast(&facts);
    if (!status.ok()) {
        ReportArchiveFailure(session_.errors, status);
        trouble_ = true;
        return;
    }
    modFacts_[entry.name] = facts;
}

// The manifest of the mod: a line per name that differs, with the base's
// entry and the mod's, as the last entry of the mod archive.
int Differ::AddManifest() {
    Manifest manifest;
    manifest.name = session_.Has("--name") ? session_.Value("--name") : ModNameOf(outPath_);
    manifest.version = session_.Has("--version") ? session_.Value("--version") : std::string();
    const std::vector<DirectorySlot>& slots = archive_.Directory();
    for (const Pair& pair : pairs_) {
        if (pair.other >= 0 && others_[static_cast<size_t>(pair.other)].failed) continue;
        ManifestLine line;
        if (pair.mine >= 0) {
            line.name = std::string(slots[static_cast<size_t>(pair.mine)].Name());
        } else {
            line.name = others_[static_cast<size_t>(pair.other)].name;
        }
        if (IsManifestName(line.name)) continue;
        if (pair.mine < 0) {
            line.action = ManifestAction::Add;
        } else if (pair.other < 0) {
            line.action = ManifestAction::Remove;
        } else if (pair.verdict == Verdict::Changed) {
            line.action = ManifestAction::Replace;
        } else {
            continue;
        }
        if (line.action != ManifestAction::Add) {
            if (ArchiveStatus status = FactsOfEntry(archive_, pair.mine, &line.base); !status.ok()) {
                ReportArchiveFailure(session_.errors, status);
                return kWordsNoArchive;
            }
        }
        if (line.action != ManifestAction::Remove) {
            const auto found = modFacts_.find(others_[static_cast<size_t>(pair.other)].name);
            if (found == modFacts_.end()) continue;  // not in the mod (said already)
            line.mod = found->second;
        }
        manifest.entries.push_back(line);
    }
    const std::string text = ManifestText(manifest);
    DirectorySlot record;
    record.SetName(kManifestName);
    record.type = kTypeText;
    StoredBytes stored;
    stored.size = static_cast<uint32_t>(text.size());
    if (ArchiveStatus status = writer_.AddPrepared(record, stored, reinterpret_cast<const uint8_t*>(text.data()));
        !status.ok()) {
        ReportArchiveFailure(session_.errors, status);
        return kWordsNoArchive;
    }
    manifestLines_ = manifest.entries.size();
    return 0;
}

// The removed list takes its name first, then the mod archive: a list
// that cannot be written leaves no mod archive that would merge without its
// removals, and a run cut short between the two leaves a list that does not
// fit the archive beside it, which merge then ignores and says so. A mod
// archive that cannot be committed takes its new list away again.
int Differ::WriteMod() {
    if (int status = AddManifest()) return status;
    if (!removedList_) {
        if (ArchiveStatus status = writer_.Commit(); !status.ok()) {
            ReportArchiveFailure(session_.errors, status);
            return kWordsNoArchive;
        }
        written_ = true;
        return 0;
    }
    const std::string listPath = RemovedListPathFor(outPath_);
    const std::string text = RemovedListText(writer_.Size(), DirectoryChecksum(writer_.Slots()), removed_);
    platform::NewFile list;
    int err = list.Begin(session_.env, listPath);
    if (err == 0) err = list.Contents().WriteAt(0, text.data(), text.size());
    if (err == 0) err = list.Commit(true);
    if (err != 0) {
        ReportOutputFailure(session_.errors, listPath, err);
        return kWordsNoArchive;
    }
    if (ArchiveStatus status = writer_.Commit(); !status.ok()) {
        session_.env.Remove(listPath);
        ReportArchiveFailure(session_.errors, status);
        return kWordsNoArchive;
    }
    written_ = true;
    return 0;
}

struct Counts {
    size_t changed = 0;
    size_t added = 0;
    size_t removed = 0;
    size_t unchanged = 0;
};

// The lines are what diff was asked to show, on standard output with -q
// too; the summary and what --out wrote are talk around them.
void Differ::PrintText() {
    Output& out = session_.stdOut;
    const std::vector<DirectorySlot>& slots = archive_.Directory();
    Counts counts;
    for (const Pair& pair : pairs_) {
        if (pair.other >= 0 && others_[static_cast<size_t>(pair.other)].failed) continue;
        if (pair.mine < 0) {
            out.Print("added %s\n", Shown(others_[static_cast<size_t>(pair.other)].name).c_str());
            ++counts.added;
            continue;
        }
        const DirectorySlot& slot = slots[static_cast<size_t>(pair.mine)];
        if (pair.other < 0) {
            out.Print("removed %s\n", Shown(slot.Name()).c_str());
            ++counts.removed;
        } else if (pair.verdict == Verdict::Changed) {
            const OtherEntry& entry = others_[static_cast<size_t>(pair.other)];
            out.Print("changed %s (type %s -> %s, %" PRIu32 " -> %" PRIu64 " bytes)\n", Shown(slot.Name()).c_str(),
                      TypeLabel(slot.type).c_str(), TypeLabel(entry.type).c_str(), slot.size, entry.size);
            ++counts.changed;
        } else if (pair.verdict == Verdict::Unchanged) {
            if (session_.Verbose()) out.Print("unchanged %s\n", Shown(slot.Name()).c_str());
            ++counts.unchanged;
        }
    }
    for (const Skipped& skipped : skipped_) {
        out.Print("skipped %s (%s)\n", Shown(skipped.file).c_str(), skipped.why.c_str());
    }
    std::string line = Grouped(counts.changed) + " changed, " + Grouped(counts.added) + " added, " +
                       Grouped(counts.removed) + " removed, " + Grouped(counts.unchanged) + " unchanged";
    if (!skipped_.empty()) line += ", " + Grouped(skipped_.size()) + " skipped";
    session_.out.Print("%s\n", line.c_str());
    if (written_) {
        const size_t entries = writer_.Slots().size() - 1;
        std::string said = "wrote " + outPath_ + " (" + Grouped(entries) + (entries == 1 ? " entry" : " entries") +
                           " and a manifest of " + Grouped(manifestLines_) + (manifestLines_ == 1 ? " line)" : " lines)");
        if (removedList_) {
            said += " and " + RemovedListPathFor(outPath_) + " (" + Grouped(removed_.size()) +
                    (removed_.size() == 1 ? " name)" : " names)");
        }
        session_.out.Print("%s\n", said.c_str());
    }
}

std::string JsonSide(uint32_t type, uint64_t size) {
    const char* name = TypeName(type);
    return "{\"type\": " + std::to_string(type) +
           ", \"typeName\": " + (name[0] == '?' ? std::string("null") : JsonText(name)) +
           ", \"size\": " + std::to_string(size) + "}";
}

void Differ::PrintJson() {
    Output& out = session_.stdOut;
    const std::vector<DirectorySlot>& slots = archive_.Directory();
    Counts counts;
    out.Print("{\n  %s,\n  %s,\n  \"entries\": [", JsonField("archive", session_.path).c_str(),
              JsonField("other", otherPath_).c_str());
    const char* separator = "\n";
    for (const Pair& pair : pairs_) {
        if (pair.other >= 0 && others_[static_cast<size_t>(pair.other)].failed) continue;
        std::string item;
        if (pair.mine < 0) {
            const OtherEntry& entry = others_[static_cast<size_t>(pair.other)];
            item = "{\"change\": \"added\", " + JsonField("name", entry.name) +
                   ", \"after\": " + JsonSide(entry.type, entry.size) + "}";
            ++counts.added;
        } else if (pair.other < 0) {
            const DirectorySlot& slot = slots[static_cast<size_t>(pair.mine)];
            item = "{\"change\": \"removed\", " + JsonField("name", slot.Name()) +
                   ", \"before\": " + JsonSide(slot.type, slot.size) + "}";
            ++counts.removed;
        } else if (pair.verdict == Verdict::Changed) {
            const DirectorySlot& slot = slots[static_cast<size_t>(pair.mine)];
            const OtherEntry& entry = others_[static_cast<size_t>(pair.other)];
            item = "{\"change\": \"changed\", " + JsonField("name", slot.Name()) +
                   ", \"before\": " + JsonSide(slot.type, slot.size) + ", \"after\": " + JsonSide(entry.type, entry.size) +
                   "}";
            ++counts.changed;
        } else {
            if (pair.verdict == Verdict::Unchanged) ++counts.unchanged;
            continue;
        }
        out.Print("%s    %s", separator, item.c_str());
        separator = ",\n";
    }
    out.Print("%s],\n  \"skipped\": [", counts.changed + counts.added + counts.removed > 0 ? "\n  " : "");
    separator = "\n";
    for (const Skipped& skipped : skipped_) {
        out.Print("%s    {%s, \"reason\": %s}", separator, JsonField("file", skipped.file).c_str(),
                  JsonText(skipped.why).c_str());
        separator = ",\n";
    }
    out.Print("%s],\n  \"changed\": %zu,\n  \"added\": %zu,\n  \"removed\": %zu,\n  \"unchanged\": %zu,\n  \"out\": ",
              skipped_.empty() ? "" : "\n  ", counts.changed, counts.added, counts.removed, counts.unchanged);
    if (written_) {
        out.Print("{%s, \"entries\": %zu, \"manifestLines\": %zu, %s, \"removed\": %zu}\n}\n",
                  JsonField("archive", outPath_).c_str(), writer_.Slots().size() - 1, manifestLines_,
                  removedList_ ? JsonField("removedList", RemovedListPathFor(outPath_)).c_str()
                               : "\"removedList\": null",
                  removed_.size());
    } else {
        out.Print("null\n}\n");
    }
}

int Differ::Run() {
    if (int status = OpenOther()) return status;
    if (!outPath_.empty()) {
        if (ArchiveStatus status = writer_.Begin(outPath_); !status.ok()) {
            ReportArchiveFailure(session_.errors, status);
            return kWordsNoArchive;
        }
    }
    if (folder_) {
        if (int status = ListFolder()) return status;
    } else {
        ListArchive();
    }
    // A mod says so first, and where its plan is seen.
    std::string modName;
    std::string modVersion;
    if (!folder_ && !session_.Has("--json") && ModOf(*otherArchive_, &modName, &modVersion)) {
        session_.out.Print("%s is the mod %s; tarvex merge -n %s shows what merging it would do.\n",
                           otherPath_.c_str(), ModTitle(modName, modVersion).c_str(), otherPath_.c_str());
    }
    PairUp();
    if (folder_) {
        LoadFolder();
    } else {
        CompareArchives();
    }
    bool differs = false;
    for (const Pair& pair : pairs_) {
        if (pair.other >= 0 && others_[static_cast<size_t>(pair.other)].failed) continue;
        if (pair.mine < 0 || pair.other < 0 || pair.verdict == Verdict::Changed) differs = true;
        if (pair.mine >= 0 && pair.other < 0 &&
            !IsManifestName(std::string(archive_.Directory()[static_cast<size_t>(pair.mine)].Name()))) {
            removed_.push_back(std::string(archive_.Directory()[static_cast<size_t>(pair.mine)].Name()));
        }
    }
    int status = trouble_ ? kWordsNoArchive : differs ? kWordsNotDone : kWordsDone;
    if (!outPath_.empty() && !trouble_) status = WriteMod();
    if (session_.Has("--json")) {
        PrintJson();
    } else {
        PrintText();
    }
    return status;
}

}  // namespace

int Diff(Session& session) {
    Differ differ(session);
    return differ.Run();
}

}  // namespace tarvex
