// The journal belongs to the file, not to the name: it lies beside the
// archive's real file, is applied only to a file it fits, never across a
// replacement or to a later state of its own file, and a file with more
// than one hard link is not changed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "archive/archive_handle.h"
#include "archive/codec.h"
#include "archive/format.h"
#include "archive/journal.h"
#include "tests/support/archive_bytes.h"
#include "tests/support/consistency.h"
#include "tests/support/in_process.h"
#include "tests/support/fault_env.h"
#include "tests/support/journals.h"
#include "tests/support/power_loss.h"
#include "tests/support/process.h"
#include "tests/support/harness.h"

using namespace testing_support;

namespace {

const char* const kArchive = "ecbitmap.keg";
const char* const kJournal = "ecbitmap.keg-journal";

// Five entries, raw and compressed by turns, and a file to add.
void WriteArchive(const std::string& dir, uint32_t seed = 1) {
    std::vector<testing_support::CraftedEntry> entries;
    for (uint32_t i = 0; i < 5; ++i) {
        const std::string name = "e0" + std::to_string(i);
        entries.push_back(i % 2 ? testing_support::CompressedEntry(name, Compressible(900 + 100 * i, seed + i))
                                : testing_support::RawEntry(name, Noise(300 + 50 * i, seed + i)));
    }
    WriteFile(dir + "/" + kArchive, testing_support::BuildArchive(entries));
    WriteFile(dir + "/new.dat", Noise(700, seed + 40));
}

// The files a run of args in the current folder leaves when it is killed
// right before it removes its journal: every byte of the change written and
// synced, the journal still there.
DiskImage KilledBeforeTheJournalGoes(const std::vector<std::string>& args) {
    PowerLossRecorder recorder;
    EXPECT_EQ(0, recorder.Start("."));
    const Outcome run = RunHere(args);
    recorder.Stop();
    EXPECT_EQ(0, run.status) << run.output;
    for (size_t i = 0; i < recorder.Events().size(); ++i) {
        const KeptEvent& e = recorder.Events()[i];
        if (e.kind == IoEvent::Kind::Unlink && e.name.size() > 8 && e.name.substr(e.name.size() - 8) == "-journal") {
            return recorder.ImageAt(i, 1);
        }
    }
    ADD_FAILURE() << "the run removed no journal";
    return {};
}

void WriteFiles(const std::string& dir, const DiskImage& image) {
    for (const auto& [name, bytes] : image) WriteFile(dir + "/" + name, bytes);
}

std::string NoticeOf(const std::string& journal, const std::string& why) {
    return "KEG file ecbitmap.keg is open for reading only: its journal " + journal + " does not fit it (" + why +
           ") and is not applied. If the archive is sound (tarvex -verify), move the journal away; if a change to "
           "it was cut short, bring back the archive the journal was written for.\n\n";
}

// A journal that does not fit is reported by every run and applied by none:
// reading works, changing gives 1, verify names it; nothing changes. The
// reason is checked where the case fixes it (why not empty).
void ExpectRefused(const std::string& dir, const std::string& why = {}) {
    const Bytes archive = ReadFile(dir + "/" + kArchive);
    const Bytes journal = ReadFile(dir + "/" + kJournal);
    RunResult r = RunTool(dir, {"-list"});
    EXPECT_EQ(0, r.status);
    const size_t open = r.output.find(" (");
    const size_t close = r.output.find(") and is not applied.");
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << r.output;
    const std::string said = r.output.substr(open + 2, close - open - 2);
    if (!why.empty()) {
        EXPECT_EQ(why, said);
    }
    const std::string notice = NoticeOf(kJournal, said);
    EXPECT_EQ(0u, r.output.find(notice)) << r.output;
    r = RunTool(dir, {"+new.dat"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(notice + "\nInserting new.dat...\n", r.output);
    r = RunTool(dir, {"-verify"});
    EXPECT_EQ(255, r.status);
    EXPECT_NE(std::string::npos, r.output.find("ecbitmap.keg-journal does not fit ecbitmap.keg and is not applied: " + said))
        << r.output;
    EXPECT_EQ(archive, ReadFile(dir + "/" + kArchive));
    EXPECT_EQ(journal, ReadFile(dir + "/" + kJournal));
}

// --- a file of more than one name -------------------------------------------

// The journal of one name could be missed by a run through another: such
// an archive is read as usual and never changed.
TEST(JournalIdentity, AnArchiveWithTwoHardLinksIsReadButNotChanged) {
    TempDir dir;
    WriteArchive(dir.path());
    std::filesystem::create_hard_link(PathOf(dir / kArchive), PathOf(dir / "other.keg"));
    const Bytes before = ReadFile(dir / kArchive);
    const std::string refusal =
        "Unable to change KEG file ecbitmap.keg: it has 2 hard links, and a change made through one name could be "
        "lost through another; run any command on it through the name it is changed under first, which rolls a "
        "change cut short back, then copy it to a file of its own (cp ecbitmap.keg new.keg) and change that.\n\n";
    RunResult r = RunTool(dir.path(), {"+new.dat"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("\nInserting new.dat...\n" + refusal, r.output);
    r = RunTool(dir.path(), {"-delete", "e01"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(refusal, r.output);
    r = RunTool(dir.path(), {"-f", "other.keg", "-recompress"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(before, ReadFile(dir / kArchive));
    EXPECT_FALSE(Exists(dir / kJournal));
    // Reading, extracting and verifying work as usual; a packed copy could
    // carry a change cut short under the other name, and is refused.
    EXPECT_EQ(0, RunTool(dir.path(), {"-list"}).status);
    EXPECT_EQ(1, RunTool(dir.path(), {"-extract", "e02"}).status);
    EXPECT_EQ(0, RunTool(dir.path(), {"-verify"}).status);
    EXPECT_EQ(1, RunTool(dir.path(), {"-pack"}).status);
    EXPECT_FALSE(Exists(dir / "packed.keg"));
    EXPECT_EQ(before, ReadFile(dir / kArchive));
}

// --- journals that are not this file's --------------------------------------

TEST(JournalIdentity, AJournalOfAnotherArchiveIsNeverApplied) {
    TempDir other;
    WriteArchive(other.path(), 7);
    other.Enter();
    const DiskImage cut = KilledBeforeTheJournalGoes({"-delete", "e02"});
    TempDir dir;
    WriteArchive(dir.path());
    WriteFile(dir / kJournal, cut.at(kJournal));
    ExpectRefused(dir.path());
}

// An archive moved away (or deleted) while its change was cut short: the
// journal left under its name meets the next archive of that name.
TEST(JournalIdentity, AJournalLeftByAMovedArchiveIsNeverAppliedToTheNextOne) {
    TempDir dir;
    WriteArchive(dir.path());
    dir.Enter();
    const DiskImage cut = KilledBeforeTheJournalGoes({"+new.dat"});
    WriteFile(dir / kJournal, cut.at(kJournal));
    WriteFile(dir / "moved.keg", cut.at(kArchive));
    RemoveFile(dir / kArchive);
    // The next archive of the name: made by another tool's run, with other
    // entries.
    WriteArchive(dir.path(), 20);
    ExpectRefused(dir.path());
}

// A link re-pointed at another archive: the journal of the first lies
// beside the first and is applied to it, never to the second.
TEST(JournalIdentity, ARepointedLinkMeetsTheJournalOfItsOwnFile) {
    TempDir dir;
    WriteArchive(dir.path());
    std::filesystem::rename(PathOf(dir / kArchive), PathOf(dir / "a.keg"));
    if (!MakeSymlink("a.keg", dir / kArchive)) GTEST_SKIP() << kNoLinks;
    const Bytes a = ReadFile(dir / "a.keg");
    dir.Enter();
    const DiskImage cut = KilledBeforeTheJournalGoes({"+new.dat"});
    ASSERT_EQ(1u, cut.count("a.keg-journal")) << "the journal lies beside the real file";
    WriteFiles(dir.path(), cut);
    TempDir scratch;
    WriteArchive(scratch.path(), 30);
    WriteFile(dir / "b.keg", ReadFile(scratch / kArchive));
    RemoveFile(dir / kArchive);
    ASSERT_TRUE(MakeSymlink("b.keg", dir / kArchive));
    const Bytes b = ReadFile(dir / "b.keg");

    RunResult r = RunTool(dir.path(), {"-list"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(std::string::npos, r.output.find("journal")) << r.output;
    EXPECT_EQ(b, ReadFile(dir / "b.keg"));
    EXPECT_TRUE(Exists(dir / "a.keg-journal"));
    // Through its own name, a.keg gets its change rolled back.
    EXPECT_EQ(0, RunTool(dir.path(), {"-f", "a.keg", "-list"}).status);
    EXPECT_EQ(a, ReadFile(dir / "a.keg"));
    EXPECT_FALSE(Exists(dir / "a.keg-journal"));
}

// A link re-pointed between the moment the name is resolved and the moment
// the file is opened: the run works on one file and its journal lies beside
// that very file; the other file is never touched.
TEST(JournalIdentity, ALinkRepointedWhileTheArchiveOpensKeepsFileAndJournalTogether) {
    TempDir dir;
    WriteArchive(dir.path());
    std::filesystem::rename(PathOf(dir / kArchive), PathOf(dir / "a.keg"));
    if (!MakeSymlink("a.keg", dir / kArchive)) GTEST_SKIP() << kNoLinks;
    TempDir scratch;
    WriteArchive(scratch.path(), 30);
    WriteFile(dir / "b.keg", ReadFile(scratch / kArchive));
    const Bytes a = ReadFile(dir / "a.keg");
    const Bytes b = ReadFile(dir / "b.keg");
    struct Race {
        std::string link;
        bool done = false;
    } race{dir / kArchive};
    SetBeforeOpen(
        [](const std::string&, void* context) {
            auto* r = static_cast<Race*>(context);
            if (r->done) return;
            r->done = true;
            std::filesystem::remove(PathOf(r->link));
            std::filesystem::create_symlink("b.keg", PathOf(r->link));
        },
        &race);
    tarvex::ArchiveHandle archive{TestEnv()};
    const tarvex::ArchiveStatus opened = archive.Open(dir / kArchive, false);
    SetBeforeOpen(nullptr, nullptr);
    ASSERT_TRUE(race.done);
    ASSERT_TRUE(opened.ok()) << opened.err;
    EXPECT_TRUE(archive.IsSameFileAs(archive.RealPath()));
    EXPECT_EQ(archive.RealPath() + "-journal", archive.JournalPath());
    ASSERT_TRUE(archive.DeleteEntry("e01").ok());
    ASSERT_TRUE(archive.Commit().ok());
    archive.Close();
    // The name leads to b.keg now; the run followed it, and a.keg is as it was.
    EXPECT_EQ(a, ReadFile(dir / "a.keg"));
    EXPECT_NE(b, ReadFile(dir / "b.keg"));
    EXPECT_FALSE(Exists(dir / "a.keg-journal"));
    EXPECT_FALSE(Exists(dir / "b.keg-journal"));
}

// A stale journal put back after a later change of the same bytes finished:
// rolling it back would undo that finished change.
TEST(JournalIdentity, AStaleJournalIsNeverAppliedToALaterStateOfItsFile) {
    TempDir dir;
    WriteArchive(dir.path());
    WriteFile(dir / "e00", Compressible(350, 3));  // a short stream over e00's raw bytes: in place
    dir.Enter();
    const DiskImage cut = KilledBeforeTheJournalGoes({"@e00"});
    WriteFiles(dir.path(), cut);
    EXPECT_EQ(0, RunTool(dir.path(), {"-list"}).status);  // rolled back
    EXPECT_FALSE(Exists(dir / kJournal));
    WriteFile(dir / "e00", Compressible(340, 4));
    ASSERT_EQ(0, RunTool(dir.path(), {"@e00"}).status);  // finished
    WriteFile(dir / kJournal, cut.at(kJournal));
    ExpectRefused(dir.path());
}

// The file copied to a new one (another inode, the same bytes) beside its
// journal, as a remount may present it: the journal fits and is applied,
// and the other identity is reported.
TEST(JournalIdentity, AJournalIsAppliedToItsFileUnderAnotherIdentity) {
    TempDir dir;
    WriteArchive(dir.path());
    const Bytes before = ReadFile(dir / kArchive);
    dir.Enter();
    const DiskImage cut = KilledBeforeTheJournalGoes({"+new.dat"});
    WriteFiles(dir.path(), cut);
    const tarvex::JournalHead head = HeadOf(dir / kJournal);
    // A copy of the archive takes the name: another inode.
    WriteFile(dir / "copy", cut.at(kArchive));
    std::filesystem::rename(PathOf(dir / "copy"), PathOf(dir / kArchive));
    platform::FileInfo now;
    ASSERT_EQ(0, platform::SystemEnv().PathInfo(dir / kArchive, true, &now));
    ASSERT_NE(head.file.inode, now.id.inode);

    const RunResult r = RunTool(dir.path(), {"-list"});
    EXPECT_EQ(0, r.status);
    const std::string notice = "The journal ecbitmap.keg-journal was written for device " +
                               std::to_string(head.file.device) + ", inode " + std::to_string(head.file.inode) +
                               " (the archive is device " + std::to_string(now.id.device) + ", inode " +
                               std::to_string(now.id.inode) +
                               " now); its contents fit KEG file ecbitmap.keg, and the change it held was rolled back.\n\n";
    EXPECT_EQ(0u, r.output.find(notice)) << r.output;
    EXPECT_EQ(before, ReadFile(dir / kArchive));
    EXPECT_FALSE(Exists(dir / kJournal));
}

// --- forged and damaged journals --------------------------------------------

// Journals with sound checksums that no commit of ours writes: each is
// reported and never applied.
TEST(JournalIdentity, ForgedJournalsAreNeverApplied) {
    TempDir dir;
    WriteArchive(dir.path());
    const Bytes archive = ReadFile(dir / kArchive);
    platform::FileInfo info;
    ASSERT_EQ(0, platform::SystemEnv().PathInfo(dir / kArchive, true, &info));
    const uint64_t size = archive.size();
    auto head = [&](uint64_t originalSize, uint32_t records) {
        tarvex::JournalHead h;
        h.originalSize = originalSize;
        h.file = info.id;
        h.fingerprint = tarvex::Fingerprint(archive.data(), archive.size(), originalSize);
        h.records = records;
        return h;
    };
    auto record = [&](uint64_t offset, uint64_t length) {
        ForgedRecord r;
        r.offset = offset;
        r.old = Bytes(length, 0x55);
        r.now = r.old;
        return r;
    };
    const struct Case {
        const char* what;
        tarvex::JournalHead head;
        std::vector<ForgedRecord> records;
        std::string why;
    } cases[] = {
        {"an old length of 0", head(0, 0), {}, "it gives the archive a length of 0 bytes"},
        {"an old length of 100", head(100, 0), {}, "it gives the archive a length of 100 bytes"},
        {"an old length of 2^31", head(uint64_t{1} << 31, 0), {}, "it gives the archive a length of 2147483648 bytes"},
        {"an old length of 2^40", head(uint64_t{1} << 40, 0), {},
         "it gives the archive a length of 1099511627776 bytes"},
        {"an old length past the file", head(size + 10, 0), {},
         "the archive is shorter than the " + std::to_string(size + 10) + " bytes it gives as its old length"},
        {"a record past the old length", head(size, 1), {record(size - 5, 10)},
         "it holds a record of 10 bytes at offset " + std::to_string(size - 5) + ", outside the archive's old length"},
        {"a record past 2^31", head(size, 1), {record(uint64_t{1} << 31, 4)},
         "it holds a record of 4 bytes at offset 2147483648, outside the archive's old length"},
        {"records out of order", head(size, 2), {record(400, 8), record(100, 8)},
         "it holds a record of 8 bytes at offset 100, before the record ahead of it"},
        {"records that overlap", head(size, 2), {record(100, 8), record(104, 8)},
         "it holds a record of 8 bytes at offset 104, before the record ahead of it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(dir / kArchive, archive);
        RemoveFile(dir / kJournal);
        ASSERT_EQ(0, WriteJournal(dir / kJournal, c.head, c.records));
        ExpectRefused(dir.path(), c.why);
    }
}

// Every single-byte flip and every cut of a journal: the run after either
// applies it whole (the archive as it was before the change) or applies
// nothing; never part of it, never to the wrong bytes.
TEST(JournalIdentity, EveryFlipAndCutAppliesTheWholeJournalOrNothing) {
    TempDir dir;
    WriteArchive(dir.path());
    WriteFile(dir / "e02", Compressible(400, 9));  // replaced in place
    dir.Enter();
    const Bytes before = ReadFile(kArchive);
    const DiskImage cut = KilledBeforeTheJournalGoes({"@e02", "+new.dat"});
    const Bytes changed = cut.at(kArchive);
    const Bytes journal = cut.at(kJournal);
    ASSERT_NE(before, changed);
    std::map<std::string, int> outcomes;
    auto judge = [&](const Bytes& damaged, const std::string& what) {
        WriteFile(kArchive, changed);
        WriteFile(kJournal, damaged);
        const Outcome run = RunHere({"-list"});
        const Bytes now = ReadFile(kArchive);
        if (now == before && !Exists(kJournal)) {
            ++outcomes["applied whole"];
        } else if (now == changed && Exists(kJournal) && run.output.find("does not fit") != std::string::npos) {
            ++outcomes["refused and reported"];
        } else if (now == changed && !Exists(kJournal)) {
            ++outcomes["taken for one never finished"];
        } else {
            ADD_FAILURE() << what << ": the archive is neither as before nor as changed\n" << run.output;
        }
    };
    for (size_t i = 0; i < journal.size(); ++i) {
        Bytes flipped = journal;
        flipped[i] ^= 0xFF;
        judge(flipped, "byte " + std::to_string(i) + " flipped");
    }
    for (size_t n = 0; n < journal.size(); ++n) judge(Bytes(journal.begin(), journal.begin() + n), "cut at " + std::to_string(n));
    std::cout << "[ journal  ] " << journal.size() << " flips and " << journal.size() << " cuts:";
    for (const auto& [what, count] : outcomes) std::cout << " " << what << " " << count << ";";
    std::cout << "\n";
    EXPECT_GT(outcomes["refused and reported"], 0);
}

// --- pack and the file it replaces --------------------------------------------

// A run changing packed.keg is held right after its journal became durable;
// a pack meanwhile waits for that run, then puts its copy in place: no run
// works on a replaced file and no journal is applied across the
// replacement.
TEST(JournalIdentity, APackWaitsForTheRunThatChangesTheFileItReplaces) {
    TempDir dir;
    WriteArchive(dir.path());
    dir.Enter();
    WriteFile("packed.keg", ReadFile(kArchive));
    WriteFile("e03", Noise(2000, 5));

    // The changing run, in this process, waits at its journal's sync.
    struct Hold {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool released = false;
    } hold;
    SetIoRecorder(
        [](const IoEvent& event, void* context) {
            auto* h = static_cast<Hold*>(context);
            if (event.kind != IoEvent::Kind::SyncDirectory || event.path != "packed.keg-journal") return;
            std::unique_lock<std::mutex> lock(h->mutex);
            if (h->held) return;
            h->held = true;
            h->changed.notify_all();
            h->changed.wait(lock, [&] { return h->released; });
        },
        &hold);
    Outcome change;
    std::thread changer([&] { change = RunHere({"-f", "packed.keg", "@e03"}); });
    {
        std::unique_lock<std::mutex> lock(hold.mutex);
        hold.changed.wait(lock, [&] { return hold.held; });
    }
    ProcessOptions options;
    options.dir = dir.path();
    Process pack = Process::Start(TARVEX_BINARY, {"-pack"}, options);
    ASSERT_TRUE(pack.started()) << pack.startError();
    EXPECT_FALSE(pack.Wait(500)) << "the pack replaced packed.keg while a run was changing it";
    {
        std::lock_guard<std::mutex> lock(hold.mutex);
        hold.released = true;
    }
    hold.changed.notify_all();
    changer.join();
    SetIoRecorder(nullptr, nullptr);
    const ProcessResult packed = pack.Finish();
    EXPECT_EQ(0, change.status) << change.output;
    EXPECT_EQ(0, packed.status) << packed.output;
    // packed.keg is the pack of the archive, whole; no journal is left.
    EXPECT_FALSE(Exists("packed.keg-journal"));
    const RunResult again = RunTool(dir.path(), {"-f", "packed.keg", "-verify"});
    EXPECT_EQ(0, again.status) << again.output;
    EXPECT_EQ(0, RunTool(dir.path(), {"-pack"}).status);
    const Bytes repacked = ReadFile("packed.keg");
    EXPECT_EQ(0, RunTool(dir.path(), {"-f", "packed.keg", "-list"}).status);
    EXPECT_EQ(repacked, ReadFile("packed.keg"));
}

// A journal beside packed.keg belongs to a change of it that was cut short:
// the pack neither removes it nor puts its copy beside it, where the next
// run would meet a journal of another file. Once a run rolled it back
// the pack goes ahead.
TEST(JournalIdentity, APackLeavesAStaleJournalOfItsTargetToBeApplied) {
    TempDir dir;
    WriteArchive(dir.path());
    std::filesystem::create_directory(PathOf(dir / "other"));
    WriteArchive(dir / "other", 9);
    std::filesystem::rename(PathOf(dir / "other" + "/" + kArchive), PathOf(dir / "packed.keg"));
    const Bytes packed = ReadFile(dir / "packed.keg");
    dir.Enter();
    const DiskImage cut = KilledBeforeTheJournalGoes({"-f", "packed.keg", "-delete", "e01"});
    WriteFiles(dir.path(), cut);
    const Bytes halfChanged = ReadFile(dir / "packed.keg");
    const Bytes journal = ReadFile(dir / "packed.keg-journal");

    RunResult r = RunTool(dir.path(), {"-pack"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("packed.keg holds a change that was cut short; a run with write access rolls it back.\n\n", r.output);
    r = RunTool(dir.path(), {"pack", "packed.keg"});
    EXPECT_EQ(3, r.status);
    EXPECT_EQ(halfChanged, ReadFile(dir / "packed.keg"));
    EXPECT_EQ(journal, ReadFile(dir / "packed.keg-journal"));

    r = RunTool(dir.path(), {"-f", "packed.keg", "-list"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Rolled back a change that was cut short, from its journal packed.keg-journal.\n", r.errors);
    EXPECT_EQ(packed, ReadFile(dir / "packed.keg"));
    EXPECT_EQ(0, RunTool(dir.path(), {"-pack"}).status);
    EXPECT_FALSE(Exists(dir / "packed.keg-journal"));
}

// A failure once the compacted file has taken the archive's name (the sync
// of its folder) is no failure of the command: one warning line on standard
// error names what may not be on disk yet, and the status is 0.
TEST(JournalIdentity, AFailureAfterTheCompactedFileIsInPlaceIsAWarning) {
    TempDir dir;
    WriteArchive(dir.path());
    dir.Enter();
    ASSERT_EQ(0, RunHere({"-delete", "e01"}).status);  // some waste
    const Bytes start = ReadFile(kArchive);
    int warned = 0;
    for (uint64_t k = 1; k < 64; ++k) {
        WriteFile(kArchive, start);
        ResetFaults();
        ArmFault(FaultOp::Sync, k, EIO);
        const Outcome run = RunHere({"compact"});
        const bool fired = FaultFired();
        ResetFaults();
        if (!fired) break;
        if (run.status != 0) continue;
        ++warned;
        EXPECT_EQ("Warning: the new file is in place, but its name may not be on disk yet (ecbitmap.keg: " +
                      platform::ErrorText(EIO) + ").\n",
                  run.errors);
        EXPECT_GT(start.size(), ReadFile(kArchive).size());
    }
    EXPECT_EQ(1, warned);
}

// A pack of packed.keg into itself compacts it in place, under its lock:
// the same bytes as a pack of it elsewhere, its permissions kept.
TEST(JournalIdentity, APackOfPackedKegIntoItselfCompactsIt) {
    TempDir dir;
    WriteArchive(dir.path());
    ASSERT_EQ(0, RunTool(dir.path(), {"-delete", "e01"}).status);  // some waste
    std::filesystem::rename(PathOf(dir / kArchive), PathOf(dir / "packed.keg"));
    std::filesystem::permissions(PathOf(dir / "packed.keg"),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                     std::filesystem::perms::group_read);
    ASSERT_EQ(0, RunTool(dir.path(), {"-f", "packed.keg", "-list"}).status);
    // The pack it should equal: of a copy, elsewhere.
    TempDir other;
    WriteFile(other / kArchive, ReadFile(dir / "packed.keg"));
    ASSERT_EQ(0, RunTool(other.path(), {"-pack"}).status);

    const RunResult r = RunTool(dir.path(), {"-f", "packed.keg", "-pack"});
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ("", r.output);
    EXPECT_EQ(ReadFile(other / "packed.keg"), ReadFile(dir / "packed.keg"));
#ifndef _WIN32  // Windows files have no permission bits
    EXPECT_EQ(std::filesystem::perms(0640),
              std::filesystem::status(PathOf(dir / "packed.keg")).permissions() & std::filesystem::perms::mask);
#endif
    EXPECT_FALSE(Exists(dir / "packed.keg-journal"));

    // With a second name it is refused: the other name would keep the old file.
    std::filesystem::create_hard_link(PathOf(dir / "packed.keg"), PathOf(dir / "twin.keg"));
    const Bytes twin = ReadFile(dir / "packed.keg");
    const RunResult twice = RunTool(dir.path(), {"-f", "packed.keg", "-pack"});
    EXPECT_EQ(1, twice.status);
    EXPECT_NE(std::string::npos, twice.output.find("it has 2 hard links")) << twice.output;
    EXPECT_EQ(twin, ReadFile(dir / "packed.keg"));
}

// A link at the journal's name that leads nowhere is named, not taken for
// no journal (a commit could not create the journal there).
TEST(JournalIdentity, ALinkToNothingAtTheJournalsNameIsNamed) {
    TempDir dir;
    WriteArchive(dir.path());
    if (!MakeSymlink("nowhere", dir / kJournal)) GTEST_SKIP() << kNoLinks;
    const Bytes before = ReadFile(dir / kArchive);
    const RunResult r = RunTool(dir.path(), {"+new.dat"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(NoticeOf(kJournal, "its name is a link that leads to no file") + "\nInserting new.dat...\n", r.output);
    EXPECT_EQ(before, ReadFile(dir / kArchive));
}

// --- journals that others could have written ----------------------------------

// What a refused journal that is no plain file's bytes (or too large to read
// whole) leaves: every run reads, none changes, verify names it, and the
// name stays as it was.
void ExpectRefusedAndKept(const std::string& dir, const std::string& why) {
    const Bytes archive = ReadFile(dir + "/" + kArchive);
    const std::string notice = NoticeOf(kJournal, why);
    RunResult r = RunTool(dir, {"-list"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0u, r.output.find(notice)) << r.output;
    r = RunTool(dir, {"+new.dat"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(notice + "\nInserting new.dat...\n", r.output);
    r = RunTool(dir, {"-verify"});
    EXPECT_EQ(255, r.status);
    EXPECT_NE(std::string::npos, r.output.find("ecbitmap.keg-journal does not fit ecbitmap.keg and is not applied: " + why))
        << r.output;
    EXPECT_EQ(archive, ReadFile(dir + "/" + kArchive));
    EXPECT_TRUE(Exists(dir + "/" + kJournal));
}

#ifndef _WIN32
std::string UserText(uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    return "user " + std::to_string(uid) + (entry != nullptr ? std::string(" (") + entry->pw_name + ")" : "");
}

std::string GroupText(gid_t gid) {
    const group* entry = ::getgrgid(gid);
    return "group " + std::to_string(gid) + (entry != nullptr ? std::string(" (") + entry->gr_name + ")" : "");
}

// A journal that fits but that someone who may not write the archive could
// have written or changed (in a shared sticky folder, say) is neither
// applied nor removed. One of the archive's owner, of root, or of a member
// of its group where that group may write the archive, is applied.
TEST(JournalIdentity, AJournalThatAnotherUserCouldHaveWrittenIsNeverApplied) {
    const uid_t me = ::geteuid();
    const gid_t group = ::getegid();
    constexpr uid_t kStranger = 54321;
    struct Case {
        const char* name;
        bool otherOwner;  // the journal belongs to kStranger (needs root)
        mode_t journalMode;
        mode_t archiveMode;
        std::string why;  // empty: applied
    };
    const std::vector<Case> cases = {
        {"anyone may write it", false, 0666, 0644, "it belongs to " + UserText(me) + ", and every user may write it"},
        {"its group may write it, not the archive", false, 0660, 0644,
         "it belongs to " + UserText(me) + ", and the members of " + GroupText(group) + " may write it but not the archive"},
        {"another user's", true, 0600, 0644,
         "it belongs to " + UserText(kStranger) + ", who could not have written the archive (it belongs to " +
             UserText(me) + ")"},
        {"another user's, of a group that may write the archive", true, 0660, 0664, ""},
        {"the owner's", false, 0600, 0644, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherOwner && me != 0) {
            std::cout << "skipped (changing a file's owner needs root): " << c.name << "\n";
            continue;
        }
        TempDir dir;
        WriteArchive(dir.path());
        const Bytes before = ReadFile(dir / kArchive);
        dir.Enter();
        const DiskImage cut = KilledBeforeTheJournalGoes({"+new.dat"});
        WriteFiles(dir.path(), cut);
        ASSERT_EQ(0, ::chmod((dir / kArchive).c_str(), c.archiveMode));
        if (c.otherOwner) {
            ASSERT_EQ(0, ::chown((dir / kJournal).c_str(), kStranger, group));
        }
        ASSERT_EQ(0, ::chmod((dir / kJournal).c_str(), c.journalMode));
        if (c.why.empty()) {
            EXPECT_EQ(0, RunTool(dir.path(), {"-list"}).status);
            EXPECT_EQ(before, ReadFile(dir / kArchive));
            EXPECT_FALSE(Exists(dir / kJournal));
        } else {
            ExpectRefused(dir.path(), c.why);
        }
    }
}

// The tool's journals are its owner's alone whatever the umask, or also
// the archive's group's where that group may write the archive.
TEST(JournalIdentity, JournalsAreWrittenForTheArchivesWritersOnly) {
    for (const mode_t archiveMode : {mode_t{0644}, mode_t{0664}}) {
        TempDir dir;
        WriteArchive(dir.path());
        ASSERT_EQ(0, ::chmod((dir / kArchive).c_str(), archiveMode));
        platform::File archive;
        ASSERT_EQ(0, archive.Open(platform::SystemEnv(), dir / kArchive, platform::File::Mode::ReadWrite));
        const mode_t oldMask = ::umask(0);
        tarvex::JournalWriter writer;
        const int err = writer.Begin(platform::SystemEnv(), dir / kJournal, tarvex::JournalHead{}, archive);
        ::umask(oldMask);
        ASSERT_EQ(0, err);
        struct stat journal;
        struct stat original;
        ASSERT_EQ(0, ::stat((dir / kJournal).c_str(), &journal));
        ASSERT_EQ(0, ::stat((dir / kArchive).c_str(), &original));
        EXPECT_EQ(archiveMode == 0664 ? 0660u : 0600u, journal.st_mode & 07777u);
        EXPECT_EQ(original.st_gid, journal.st_gid);
    }
}

// What is no file at the journal's name is said to be what it is, and the
// archive is read, never changed, the name never removed.
TEST(JournalIdentity, WhatIsNoFileAtTheJournalsNameIsNamedAsWhatItIs) {
    struct Case {
        const char* why;
        void (*make)(const std::string& path);
    };
    const Case cases[] = {
        {"it is a named pipe, not a file", [](const std::string& path) { ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600)); }},
        {"it is a folder, not a file", [](const std::string& path) { std::filesystem::create_directory(PathOf(path)); }},
        {"it is a symbolic link, not a file",
         [](const std::string& path) { std::filesystem::create_symlink("new.dat", PathOf(path)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        WriteArchive(dir.path());
        c.make(dir / kJournal);
        ExpectRefusedAndKept(dir.path(), c.why);
    }
}
#endif

// A sound header that claims more records than any change makes is refused
// from the header alone: the map it announces (2 GiB here, in a file whose
// length has room for it) is neither read nor allocated.
TEST(JournalIdentity, AHeaderClaimingMillionsOfRecordsIsRefusedUnread) {
    TempDir dir;
    WriteArchive(dir.path());
    const Bytes archive = ReadFile(dir / kArchive);
    platform::FileInfo info;
    ASSERT_EQ(0, platform::SystemEnv().PathInfo(dir / kArchive, true, &info));
    Bytes head(tarvex::kJournalHeaderSize, 0);
    std::memcpy(head.data(), "KEGJRNL2", 8);
    const uint32_t records = uint32_t{1} << 27;
    tarvex::PutU32(head.data() + 12, records);
    platform::PutU64(head.data() + 16, archive.size());
    platform::PutU64(head.data() + 24, info.id.device);
    platform::PutU64(head.data() + 32, info.id.inode);
    tarvex::PutU32(head.data() + 60, tarvex::Crc32(0, head.data(), 60));
    WriteFile(dir / kJournal, head);
    std::error_code error;
    std::filesystem::resize_file(PathOf(dir / kJournal), tarvex::kJournalHeaderSize + uint64_t{records} * 16 + 4, error);
    if (error) GTEST_SKIP() << "no room for a sparse file of 2 GiB: " << error.message();
    ExpectRefusedAndKept(dir.path(), "it claims 134217728 records, more than a change can make");
}

// An archive whose name leaves no room for its journal's is refused when
// it would be made, not at its first change.
TEST(JournalIdentity, ANameWithoutRoomForItsJournalIsRefusedAtCreation) {
    TempDir dir;
    const std::string name(230, 'k');
    const RunResult r = RunTool(dir.path(), {"-f", name, "-list"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("\nCreating KEG file: " + name + "\n\n\nUnable to create KEG file " + name + "\n\n" + name +
                  " cannot be created: its name leaves no room for the name of its journal, " + name + "-journal.\n\n",
              r.output);
    EXPECT_FALSE(Exists(dir / name));
}

}  // namespace
