// The built tool killed (SIGKILL, TerminateProcess) at seeded random moments, and what the
// next run finds: nothing is lost, and an entry being changed is its old
// self, its new self, or absent when it was new, a replace or recompress in
// place included.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_handle.h"
#include "tests/support/archive_bytes.h"
#include "tests/support/consistency.h"
#include "tests/support/keg_checker.h"
#include "tests/support/harness.h"

using namespace testing_support;
using testing_support::CraftedEntry;
using consistency::Expectation;
using consistency::Leeway;
using consistency::NameOrder;

namespace {

using EntryMap = std::map<std::string, Bytes, NameOrder>;

// --- what a killed run leaves, and the runs after it ---------------------

// What a run killed while shifting the directory for an insert leaves: the
// slot at index k stands twice, and the header counts it twice.
Bytes WithSlotTwice(Bytes image, uint32_t k) {
    const uint32_t count = SlotCountOf(image);
    Bytes slots(image.begin() + 92, image.begin() + 92 + count * 32);
    const Bytes copy(slots.begin() + k * 32, slots.begin() + (k + 1) * 32);
    slots.insert(slots.begin() + (k + 1) * 32, copy.begin(), copy.end());
    std::copy(slots.begin(), slots.end(), image.begin() + 92);
    tarvex::PutU32(&image[8], count + 1);
    return image;
}

class Recovery : public ::testing::Test {
protected:
    void SetUp() override { dir.Enter(); }
    RunResult Run(const std::vector<std::string>& args) { return RunTool(dir.path(), args); }
    TempDir dir;
};

// A run after a killed insert finds the folded directory and must write its
// changes where they belong: replacing, inserting or deleting one entry
// never hides its neighbours.
TEST_F(Recovery, ChangesAfterAnInterruptedShiftKeepEveryEntry) {
    const EntryMap stored = {{"a", Compressible(300, 1)}, {"c", Noise(40, 3)}, {"d", Compressible(500, 4)},
                             {"e", Noise(60, 5)},         {"f", Noise(70, 6)},  {"g", Compressible(800, 7)}};
    std::vector<CraftedEntry> base;
    for (const auto& [name, bytes] : stored) {
        base.push_back(bytes.size() % 100 == 0 ? testing_support::CompressedEntry(name, bytes)
                                               : testing_support::RawEntry(name, bytes));
    }
    const Bytes residue = WithSlotTwice(testing_support::BuildArchive(base), 2);  // "d" twice
    struct Case {
        const char* what;
        std::vector<std::string> args;
        EntryMap changes;  // name -> new bytes; empty bytes: deleted
    } cases[] = {
        {"replace in place after the fold", {"@g"}, {{"g", Compressible(800, 9)}}},
        {"replace appended after the fold", {"@f"}, {{"f", Noise(900, 6)}}},
        {"replace before the fold", {"@a"}, {{"a", Compressible(300, 8)}}},
        {"insert before the fold", {"+b"}, {{"b", Noise(20, 2)}}},
        {"insert after the fold", {"+ee"}, {{"ee", Noise(20, 3)}}},
        {"insert at the end", {"+h"}, {{"h", Noise(20, 6)}}},
        {"delete before the fold", {"-delete", "c"}, {{"c", {}}}},
        {"delete after the fold", {"-delete", "f"}, {{"f", {}}}},
        {"recompress", {"-recompress"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile("ecbitmap.keg", residue);
        EntryMap expected = stored;
        for (const auto& [name, bytes] : c.changes) {
            if (bytes.empty()) {
                expected.erase(name);
            } else {
                WriteFile(name, bytes);
                expected[name] = bytes;
            }
        }
        const RunResult r = Run(c.args);
        EXPECT_EQ(0, r.status) << r.output;
        Expectation expectation;
        expectation.exact = expected;
        const consistency::Report report = consistency::CheckArchive("ecbitmap.keg", expectation);
        EXPECT_TRUE(report.ok()) << report.Summary() << r.output;
        // Nothing is left for the next open to fold.
        EXPECT_EQ(0u, report.foldedSlots);
    }
}

// --- killing the tool ------------------------------------------------------

double NowMicros() {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct KillResult {
    bool killed = false;  // the kill landed before the tool finished
    int status = -1;      // the exit status when it finished first
};

// Starts the built tool in dir and kills it delay microseconds later (or
// lets it finish, when delay is negative).
KillResult RunAndKill(const std::string& dir, const std::vector<std::string>& args, long delay) {
    Process process = StartTool(dir, args);
    if (delay >= 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        process.Kill();
    }
    const RunResult run = ResultOf(process.Finish());
    KillResult result;
    result.killed = run.killed;
    result.status = run.status;
    return result;
}

// How long a whole run takes, in microseconds: the median of three, each
// from the state restore() makes.
long Calibrate(const std::string& dir, const std::vector<std::string>& args, const std::function<void()>& restore) {
    std::vector<double> times;
    for (int i = 0; i < 3; ++i) {
        restore();
        const double start = NowMicros();
        RunAndKill(dir, args, -1);
        times.push_back(NowMicros() - start);
    }
    std::sort(times.begin(), times.end());
    return static_cast<long>(times[1]);
}

struct KillFigures {
    int kills = 0;
    int landed = 0;   // killed before the tool finished
    int lost = 0;     // runs after which anything was lost
    int putBack = 0;  // a file set aside that the next run put back

    void Count(const KillResult& r) {
        ++kills;
        if (r.killed) ++landed;
    }
};

void Print(const char* what, const KillFigures& f) {
    std::cout << "[ crashes  ] " << what << ": " << f.kills << " kills (" << f.landed
              << " landed before the tool finished), " << f.lost << " lost anything";
    if (f.putBack > 0) std::cout << ", " << f.putBack << " left a file set aside for the next run";
    std::cout << "\n";
}

// Checks the archive after a kill; a failure counts as lost and is shown.
bool Judge(const char* what, int kill, const Expectation& expected, KillFigures* figures,
           consistency::Report* out = nullptr) {
    consistency::Report report = consistency::CheckArchive("ecbitmap.keg", expected);
    const bool lost = !report.ok();
    if (lost) {
        ++figures->lost;
        ADD_FAILURE() << what << ", kill " << kill << ":\n" << report.Summary();
    }
    if (out != nullptr) *out = std::move(report);
    return !lost;
}

class CrashTest : public ::testing::Test {
protected:
    void SetUp() override { dir.Enter(); }
    TempDir dir;
    std::mt19937 random{20240611};
};

// A long rebuild, killed again and again: each kill leaves every earlier
// entry intact and each listed file stored whole or not at all. After every
// third kill a run goes on from what the kill left and must finish the job.
TEST_F(CrashTest, KilledRebuildLosesNothing) {
    std::vector<CraftedEntry> base;
    Expectation expected;
    for (int i = 0; i < 300; i += 10) {
        const std::string name = "n" + std::to_string(1000 + i);
        const Bytes bytes = i % 20 ? Noise(200 + i, static_cast<uint32_t>(i)) : Compressible(400 + i, static_cast<uint32_t>(i));
        base.push_back(testing_support::RawEntry(name, bytes));
        expected.exact[name] = bytes;
    }
    const Bytes start = testing_support::BuildArchive(base);
    std::string list;
    for (int i = 0; i < 300; ++i) {
        if (i % 10 == 0) continue;
        const std::string name = "n" + std::to_string(1000 + i);
        const Bytes bytes = i % 3 ? Compressible(100 + 7 * i, static_cast<uint32_t>(i)) : Noise(50 + i, static_cast<uint32_t>(i));
        WriteFile(name, bytes);
        list += "+" + name + "\n";
        expected.leeway[name] = Leeway{{bytes}, true};
    }
    WriteText("keglist.txt", list);
    const auto restore = [&] { WriteFile("ecbitmap.keg", start); };
    const long whole = Calibrate(dir.path(), {"-rebuild"}, restore);

    Expectation done;
    done.exact = expected.exact;
    for (const auto& [name, leeway] : expected.leeway) done.exact[name] = leeway.contents.front();

    KillFigures figures;
    for (int kill = 0; kill < 120; ++kill) {
        restore();
        std::uniform_int_distribution<long> delay(0, whole);
        figures.Count(RunAndKill(dir.path(), {"-rebuild"}, delay(random)));
        if (!Judge("rebuild", kill, expected, &figures) || kill % 3 != 0) continue;
        EXPECT_EQ(0, RunAndKill(dir.path(), {"-rebuild"}, -1).status);
        const consistency::Report report = consistency::CheckArchive("ecbitmap.keg", done);
        EXPECT_TRUE(report.ok()) << "the run after kill " << kill << ":\n" << report.Summary();
    }
    Print("rebuild of 270 files", figures);
    EXPECT_EQ(0, figures.lost);
}

// Random inserts, replaces and deletes, each run killed at a random moment:
// nothing is lost, and the entry being changed is old or new.
TEST_F(CrashTest, KilledInsertsReplacesAndDeletesLoseNothing) {
    EntryMap model;
    std::vector<CraftedEntry> base;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "k" + std::to_string(100 + 2 * i);
        const Bytes bytes = i % 2 ? Noise(300 + 13 * i, static_cast<uint32_t>(i)) : Compressible(900 + 31 * i, static_cast<uint32_t>(i));
        model[name] = bytes;
        base.push_back(i % 2 ? testing_support::RawEntry(name, bytes) : testing_support::CompressedEntry(name, bytes));
    }
    WriteFile("ecbitmap.keg", testing_support::BuildArchive(base));
    WriteFile("k999", Noise(2000, 1));
    const long whole = Calibrate(dir.path(), {"@k999"}, [] {});
    model["k999"] = Noise(2000, 1);

    KillFigures figures;
    int fresh = 1000;
    for (int kill = 0; kill < 160; ++kill) {
        std::vector<std::string> names;
        for (const auto& [name, bytes] : model) names.push_back(name);
        const std::string target = names[std::uniform_int_distribution<size_t>(0, names.size() - 1)(random)];
        Expectation expected;
        expected.exact = model;
        std::vector<std::string> args;
        std::string changed;
        Bytes bytes;
        switch (std::uniform_int_distribution<int>(0, 2)(random)) {
            case 0: {  // insert a new name, anywhere in the order
                changed = "k" + std::to_string(101 + 2 * std::uniform_int_distribution<int>(0, 60)(random)) + "_" +
                          std::to_string(fresh++);
                bytes = (fresh % 2) ? Noise(200 + fresh % 700, fresh) : Compressible(500 + fresh % 900, fresh);
                WriteFile(changed, bytes);
                args = {"+" + changed};
                expected.leeway[changed] = Leeway{{bytes}, true};
                break;
            }
            case 1:  // delete
                changed = target;
                args = {"-delete", changed};
                expected.exact.erase(changed);
                expected.leeway[changed] = Leeway{{model[changed]}, true};
                break;
            default: {  // replace: in place when it fits, else appended
                changed = target;
                const size_t size = std::max<size_t>(model[changed].size(), 150) +
                                    std::uniform_int_distribution<int>(-100, 100)(random);
                bytes = Noise(size, static_cast<uint32_t>(kill) + 7);
                WriteFile(changed, bytes);
                args = {"@" + changed};
                expected.exact.erase(changed);
                expected.leeway[changed] = Leeway{{model[changed], bytes}, false};
                break;
            }
        }
        figures.Count(RunAndKill(dir.path(), args, std::uniform_int_distribution<long>(0, whole)(random)));
        consistency::Report report;
        if (!Judge("insert/replace/delete", kill, expected, &figures, &report)) break;
        // The model follows what the archive now holds.
        if (report.contents.count(changed)) {
            model[changed] = report.contents.at(changed);
        } else {
            model.erase(changed);
        }
    }
    Print("inserts, replaces and deletes", figures);
    EXPECT_EQ(0, figures.lost);
}

// A big entry replaced in place, and a recompress of many entries: a kill
// leaves each entry being rewritten old or new, never damaged.
TEST_F(CrashTest, KilledRewriteInPlaceLeavesEntriesOldOrNew) {
    const Bytes big = Noise(1 << 20, 5);
    const Bytes bigNew = Noise(1 << 20, 6);
    std::vector<CraftedEntry> base = {testing_support::RawEntry("a", Noise(500, 1)), testing_support::RawEntry("big", big),
                                      testing_support::RawEntry("c", Noise(500, 3))};
    const Bytes start = testing_support::BuildArchive(base);
    WriteFile("big", bigNew);
    const auto restore = [&] { WriteFile("ecbitmap.keg", start); };
    long whole = Calibrate(dir.path(), {"@big"}, restore);

    KillFigures replace;
    for (int kill = 0; kill < 30; ++kill) {
        restore();
        // The payload is read and offered to zlib first; the write comes last.
        replace.Count(RunAndKill(dir.path(), {"@big"}, std::uniform_int_distribution<long>(whole / 2, whole)(random)));
        Expectation expected;
        expected.exact = {{"a", Noise(500, 1)}, {"c", Noise(500, 3)}};
        expected.leeway["big"] = Leeway{{big, bigNew}, false};
        Judge("replace in place", kill, expected, &replace);
    }
    Print("replace in place of a 1 MiB entry", replace);
    EXPECT_EQ(0, replace.lost);

    // Raw entries that all shrink when compressed: recompress rewrites each
    // in its old place.
    base.clear();
    EntryMap payloads;
    for (int i = 0; i < 50; ++i) {
        const std::string name = "r" + std::to_string(100 + i);
        payloads[name] = Compressible(8000 + 97 * i, static_cast<uint32_t>(i));
        base.push_back(testing_support::RawEntry(name, payloads[name]));
    }
    const Bytes raw = testing_support::BuildArchive(base);
    const auto restoreRaw = [&] { WriteFile("ecbitmap.keg", raw); };
    whole = Calibrate(dir.path(), {"-recompress"}, restoreRaw);
    KillFigures recompress;
    for (int kill = 0; kill < 60; ++kill) {
        restoreRaw();
        recompress.Count(RunAndKill(dir.path(), {"-recompress"}, std::uniform_int_distribution<long>(0, whole)(random)));
        Expectation expected;
        for (const auto& [name, bytes] : payloads) expected.leeway[name] = Leeway{{bytes}, false};
        Judge("recompress", kill, expected, &recompress);
    }
    Print("recompress of 50 entries", recompress);
    EXPECT_EQ(0, recompress.lost);
}

// Pack and the first run's creation of the archive, killed: the archive is
// never touched by pack, packed.keg is the old copy or a complete new one,
// and a new archive appears whole or not at all.
TEST_F(CrashTest, KilledPackAndCreateLeaveWholeFilesOnly) {
    std::vector<CraftedEntry> base;
    for (int i = 0; i < 60; ++i) base.push_back(testing_support::RawEntry("p" + std::to_string(100 + i), Noise(30000, i)));
    const Bytes start = testing_support::BuildArchive(base);
    WriteFile("ecbitmap.keg", start);
    ASSERT_EQ(0, RunAndKill(dir.path(), {"-pack"}, -1).status);
    const Bytes packed = ReadFile("packed.keg");
    const Bytes old = Noise(1000, 9);
    const long whole = Calibrate(dir.path(), {"-pack"}, [&] { WriteFile("packed.keg", old); });
    KillFigures pack;
    for (int kill = 0; kill < 30; ++kill) {
        WriteFile("packed.keg", old);
        pack.Count(RunAndKill(dir.path(), {"-pack"}, std::uniform_int_distribution<long>(0, whole)(random)));
        // Where a file that is open cannot be replaced (Wine, FAT), a kill
        // between moving the old copy aside and the new one in leaves the
        // name empty for a moment: the next run puts the old copy back.
        if (!Exists("packed.keg")) {
            ++pack.putBack;
            EXPECT_EQ(0, RunAndKill(dir.path(), {"-verify"}, -1).status);
        }
        const Bytes now = ReadFile("packed.keg");
        if ((now != old && now != packed) || ReadFile("ecbitmap.keg") != start) {
            ++pack.lost;
            ADD_FAILURE() << "pack kill " << kill << ": packed.keg is " << now.size() << " bytes, neither old nor new";
        }
    }
    Print("pack", pack);
    EXPECT_EQ(0, pack.lost);

    TempDir empty;
    const long first = Calibrate(empty.path(), {"-list"}, [&] { RemoveFile(empty / "ecbitmap.keg"); });
    KillFigures create;
    for (int kill = 0; kill < 30; ++kill) {
        RemoveFile(empty / "ecbitmap.keg");
        create.Count(RunAndKill(empty.path(), {"-list"}, std::uniform_int_distribution<long>(0, first)(random)));
        if (Exists(empty / "ecbitmap.keg") && ReadFile(empty / "ecbitmap.keg") != FreshArchive()) {
            ++create.lost;
            ADD_FAILURE() << "create kill " << kill << ": a partial archive appeared";
        }
    }
    Print("first run creating the archive", create);
    EXPECT_EQ(0, create.lost);
}

// extract of many entries, killed again and again (the files are synced
// once, at the end): every file that bears an entry's name holds that
// entry's payload whole, on both faces.
TEST_F(CrashTest, KilledExtractOfManyEntriesLeavesWholeFilesOnly) {
    std::vector<CraftedEntry> base;
    std::map<std::string, Bytes> payloads;
    std::vector<std::string> classic = {"-extract"};
    for (int i = 0; i < 60; ++i) {
        const std::string name = "x" + std::to_string(100 + i) + ".dat";
        payloads[name] = i % 2 ? Noise(30000, i) : Compressible(40000, i);
        base.push_back(i % 2 ? testing_support::RawEntry(name, payloads[name])
                             : testing_support::CompressedEntry(name, payloads[name]));
        classic.push_back(name);
    }
    WriteFile("ecbitmap.keg", testing_support::BuildArchive(base));
    MakeFolder(dir / "out");
    const std::vector<std::string> words = {"extract", "--force", "-C", "out"};
    for (const auto& [args, folder] : {std::pair{words, std::string("out")}, std::pair{classic, std::string(".")}}) {
        const auto restore = [&, folder = folder] {
            for (const auto& entry : payloads) RemoveFile(dir / (folder + "/" + entry.first));
        };
        const long whole = Calibrate(dir.path(), args, restore);
        KillFigures figures;
        for (int kill = 0; kill < 30; ++kill) {
            restore();
            figures.Count(RunAndKill(dir.path(), args, std::uniform_int_distribution<long>(0, whole)(random)));
            for (const auto& [name, payload] : payloads) {
                const std::string path = dir / (folder + "/" + name);
                if (Exists(path) && ReadFile(path) != payload) {
                    ++figures.lost;
                    ADD_FAILURE() << args[0] << " kill " << kill << ": " << name << " is not whole";
                }
            }
        }
        Print(args[0] == "extract" ? "extract of 60 entries" : "-extract of 60 entries", figures);
        EXPECT_EQ(0, figures.lost);
        // A run to the end writes every file.
        restore();
        RunAndKill(dir.path(), args, -1);
        for (const auto& [name, payload] : payloads) EXPECT_TRUE(ReadFile(dir / (folder + "/" + name)) == payload) << name;
    }
}

// A merge of a mod archive, killed again and again: the next run finds the
// archive as it was before the merge or as a whole merge leaves it, never
// with some of the mod's entries in and others not.
TEST_F(CrashTest, KilledMergeLeavesTheArchiveBeforeOrAfter) {
    std::vector<CraftedEntry> base;
    std::vector<CraftedEntry> mod;
    EntryMap before;
    for (int i = 0; i < 300; ++i) {
        const std::string name = "b" + std::to_string(1000 + i);
        const Bytes bytes = Noise(4000 + 37 * i, static_cast<uint32_t>(i));
        base.push_back(testing_support::RawEntry(name, bytes));
        before[name] = bytes;
    }
    EntryMap after = before;
    for (int i = 0; i < 400; ++i) {
        // Every other name of the base replaced, and names of its own between.
        const std::string name = "b" + std::to_string(1000 + i / 2) + (i % 2 ? "x" : "");
        const Bytes bytes = i % 4 == 3 ? Compressible(30000 + i, static_cast<uint32_t>(i))
                                       : Noise(9000 + 11 * i, static_cast<uint32_t>(5000 + i));
        mod.push_back(i % 4 == 3 ? testing_support::CompressedEntry(name, bytes) : testing_support::RawEntry(name, bytes));
        after[name] = bytes;
    }
    const Bytes start = testing_support::BuildArchive(base);
    WriteFile("mod.keg", testing_support::BuildArchive(mod));
    const auto restore = [&] { WriteFile("ecbitmap.keg", start); };
    const std::vector<std::string> merge = {"merge", "mod.keg"};
    const long whole = Calibrate(dir.path(), merge, restore);

    KillFigures figures;
    int sawAfter = 0;
    for (int kill = 0; kill < 60; ++kill) {
        restore();
        figures.Count(RunAndKill(dir.path(), merge, std::uniform_int_distribution<long>(0, whole)(random)));
        const consistency::Report report = consistency::CheckStructure("ecbitmap.keg");
        const bool old = report.contents == before;
        const bool merged = report.contents == after;
        sawAfter += merged;
        if (!report.ok() || (!old && !merged)) {
            ++figures.lost;
            ADD_FAILURE() << "merge, kill " << kill << ": the archive holds " << report.contents.size()
                          << " entries, neither as before nor as after\n" << report.Summary();
            continue;
        }
        // The run after a kill finishes the merge.
        if (kill % 3 == 0) {
            EXPECT_EQ(0, RunAndKill(dir.path(), merge, -1).status);
            EXPECT_TRUE(consistency::CheckStructure("ecbitmap.keg").contents == after) << "the run after kill " << kill;
        }
    }
    Print("merge of a mod of 400 entries", figures);
    std::cout << "[ crashes  ] merge: " << sawAfter << " of " << figures.kills << " kills found the merge whole\n";
    EXPECT_EQ(0, figures.lost);
    EXPECT_FALSE(Exists("mod.keg-journal"));
}

// compact, and delete with the compaction after it, killed anywhere: the
// archive holds every entry as before or every entry as after (a delete is
// one change with its compaction), and the run after a kill finishes.
TEST_F(CrashTest, KilledCompactionsLeaveTheArchiveBeforeOrAfter) {
    std::vector<CraftedEntry> base;
    EntryMap before;
    for (int i = 0; i < 300; ++i) {
        const std::string name = "b" + std::to_string(1000 + i);
        const Bytes bytes = i % 3 ? Noise(3000 + 29 * i, static_cast<uint32_t>(i))
                                  : Compressible(20000 + i, static_cast<uint32_t>(i));
        base.push_back(i % 3 ? testing_support::RawEntry(name, bytes) : testing_support::CompressedEntry(name, bytes));
        before[name] = bytes;
    }
    WriteFile("ecbitmap.keg", testing_support::BuildArchive(base));
    // Waste to reclaim: a tenth of the entries deleted, their space kept.
    ASSERT_EQ(0, RunAndKill(dir.path(), {"-q", "delete", "--keep-space", "b10[0-2]?"}, -1).status);
    const Bytes wasted = ReadFile("ecbitmap.keg");
    EntryMap kept = before;
    for (auto it = kept.begin(); it != kept.end();) it = it->first < "b1030" ? kept.erase(it) : std::next(it);
    EntryMap thinned = kept;
    for (auto it = thinned.begin(); it != thinned.end();) {
        it = it->first >= "b1100" && it->first < "b1200" ? thinned.erase(it) : std::next(it);
    }
    const struct Case {
        const char* what;
        std::vector<std::string> args;
        const EntryMap& after;
    } cases[] = {
        {"compact of 270 entries", {"compact"}, kept},
        {"delete of 100 entries, compacting", {"delete", "--compact", "b11??"}, thinned},
    };
    for (const Case& c : cases) {
        const auto restore = [&] { WriteFile("ecbitmap.keg", wasted); };
        const long whole = Calibrate(dir.path(), c.args, restore);
        KillFigures figures;
        for (int kill = 0; kill < 40; ++kill) {
            restore();
            figures.Count(RunAndKill(dir.path(), c.args, std::uniform_int_distribution<long>(0, whole)(random)));
            const consistency::Report report = consistency::CheckStructure("ecbitmap.keg");
            if (!report.ok() || (report.contents != kept && report.contents != c.after)) {
                ++figures.lost;
                ADD_FAILURE() << c.what << ", kill " << kill << ": the archive holds " << report.contents.size()
                              << " entries, neither as before nor as after\n" << report.Summary();
                continue;
            }
            if (kill % 4 == 0) {
                // A delete that the kill let finish matches nothing the second time.
                const bool done = c.args[0] == "delete" && report.contents == c.after;
                EXPECT_EQ(done ? 1 : 0, RunAndKill(dir.path(), c.args, -1).status) << c.what;
                const consistency::Report finished = consistency::CheckStructure("ecbitmap.keg");
                EXPECT_TRUE(finished.contents == c.after) << c.what << ", the run after kill " << kill;
                EXPECT_LT(FileSize("ecbitmap.keg"), wasted.size()) << c.what << ": nothing reclaimed";
            }
        }
        Print(c.what, figures);
        EXPECT_EQ(0, figures.lost);
    }
    EXPECT_FALSE(Exists("ecbitmap.keg-journal"));
}

// The first insert into a directory another tool sorted with a-z folded to
// A-Z ("MAPZ" before "MAP_"): the tool sorts it in full and rewrites every
// slot. Killed anywhere in that, no entry may be lost, none may stand twice.
TEST_F(CrashTest, KilledFirstInsertIntoAForeignOrderLosesNothing) {
    auto upperFolded = [](const std::string& a, const std::string& b) {
        auto fold = [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u >= 'a' && u <= 'z' ? static_cast<unsigned char>(u - 'a' + 'A') : u;
        };
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [&](char x, char y) { return fold(x) < fold(y); });
    };
    // Marks between 'Z' and 'a' move ahead of every letter in the tool's
    // order, so most slots change places.
    std::vector<std::string> names;
    for (const char first : std::string("ABCDEFGH")) {
        for (const char second : std::string("ACEGIKMOQSUWY[]^_`")) {
            for (int k = 0; k < 8; ++k) names.push_back(std::string{first, second} + std::to_string(k) + ".DAT");
        }
    }
    std::sort(names.begin(), names.end(), upperFolded);
    std::vector<CraftedEntry> base;
    for (size_t i = 0; i < names.size(); ++i) {
        base.push_back(testing_support::RawEntry(names[i], Noise(16 + i % 50, static_cast<uint32_t>(i))));
    }
    const Bytes start = testing_support::BuildArchive(base);
    WriteFile("D_NEW.DAT", Noise(500, 1));
    const auto restore = [&] { WriteFile("ecbitmap.keg", start); };
    restore();
    ASSERT_EQ(0, RunAndKill(dir.path(), {"+D_NEW.DAT"}, -1).status);
    const keg_check::KegReport before = keg_check::Check(start);
    const keg_check::KegReport after = keg_check::CheckFile("ecbitmap.keg");
    ASSERT_TRUE(after.Sound()) << after.Summary();
    const long whole = Calibrate(dir.path(), {"+D_NEW.DAT"}, restore);

    KillFigures figures;
    int twice = 0;
    std::string first;
    for (int kill = 0; kill < 60; ++kill) {
        restore();
        figures.Count(RunAndKill(dir.path(), {"+D_NEW.DAT"}, std::uniform_int_distribution<long>(0, whole)(random)));
        const keg_check::KegReport now = keg_check::CheckFile("ecbitmap.keg");
        const std::vector<keg_check::Finding> findings = keg_check::JudgeInterrupted(before, after, now);
        // The stale copy an insert leaves after the used slots costs nothing.
        const bool onlyStale = findings.size() == 1 && findings[0].problem == keg_check::ProblemKind::EmptySlot;
        if (findings.empty() || onlyStale) continue;
        ++figures.lost;
        twice += now.HasProblem(keg_check::ProblemKind::Twice);
        if (first.empty()) first = "kill " + std::to_string(kill) + ":\n" + keg_check::Describe(findings);
    }
    Print("first insert into a foreign order", figures);
    const std::string found = std::to_string(figures.lost) + " of " + std::to_string(figures.kills) +
                              " kills lost entries or left the directory damaged (" + std::to_string(twice) +
                              " with a name twice); the first, " + first;
    EXPECT_EQ(0, figures.lost) << found;
}

// The archive name a link to packed.keg, and -pack run again and again
// beside inserts: each pack puts a new file in place of packed.keg, so the
// link then names another file than the one a waiting insert has open.
// Every insert that said it stored its entry must be in the archive the
// name gives afterwards.
TEST(PackRace, InsertsBesidePacksThroughALinkAreKept) {
    TempDir dir;
    TempDir logs;
    std::vector<CraftedEntry> base;
    for (int i = 0; i < 20; ++i) base.push_back(testing_support::RawEntry("base" + std::to_string(i), Noise(3000, i)));
    WriteFile(dir / "packed.keg", testing_support::BuildArchive(base));
    if (!MakeSymlink("packed.keg", dir / "ecbitmap.keg")) GTEST_SKIP() << kNoLinks;
    constexpr int kInserters = 3;
    constexpr int kInserts = 15;
    constexpr int kPacks = 40;

    std::vector<std::thread> runs;
    runs.emplace_back([&] {
        for (int i = 0; i < kPacks; ++i) RunTool(dir.path(), {"-pack"});
    });
    for (int w = 0; w < kInserters; ++w) {
        runs.emplace_back([&, w] {
            std::string log;
            for (int i = 0; i < kInserts; ++i) {
                const std::string name = "w" + std::to_string(w) + "i" + std::to_string(i);
                WriteFile(dir / name, Noise(200 + i, static_cast<uint32_t>(100 * w + i)));
                const RunResult r = RunTool(dir.path(), {"+" + name});
                const bool claimed = r.output.find(name + " added at file offset") != std::string::npos;
                if (r.status == 0 && claimed) log += name + "\n";
            }
            WriteText(logs / std::to_string(w), log);
        });
    }
    for (std::thread& run : runs) run.join();

    const keg_check::KegReport report = keg_check::CheckFile(dir / "ecbitmap.keg");
    EXPECT_TRUE(report.Sound()) << report.Summary();
    const keg_check::Entries entries = keg_check::EntriesOf(report);
    int claimed = 0;
    std::vector<std::string> lost;
    for (int w = 0; w < kInserters; ++w) {
        const Bytes log = ReadFile(logs / std::to_string(w));
        std::string name;
        for (const uint8_t c : log) {
            if (c != '\n') {
                name += static_cast<char>(c);
                continue;
            }
            ++claimed;
            if (entries.count(name) == 0) lost.push_back(name);
            name.clear();
        }
    }
    std::cout << "[ crashes  ] packs beside inserts through a link: " << claimed << " inserts claimed, "
              << lost.size() << " lost\n";
    EXPECT_GT(claimed, 0);
    std::string names;
    for (const std::string& name : lost) names += " " + name;
    EXPECT_TRUE(lost.empty()) << "claimed but not in the archive:" << names;
}

}  // namespace
