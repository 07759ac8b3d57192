// Every read, write, seek and allocation of each changing command failed in
// turn, and the archive checked after each run: nothing that was stored, and
// nothing the command reported stored, may be lost. Also a real full disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#ifdef __linux__
#include <sys/mount.h>
#include <unistd.h>
#endif

#include "archive/format.h"
#include "tests/support/archive_bytes.h"
#include "tests/support/fault_env.h"
#include "tests/support/consistency.h"
#include "tests/support/in_process.h"
#include "tests/support/scenarios.h"
#include "tests/support/harness.h"

using namespace testing_support;
using consistency::Expectation;
using consistency::Leeway;
using consistency::NameOrder;

namespace {

using testing_support::FaultOp;
using FileMap = std::map<std::string, Bytes>;
using EntryMap = std::map<std::string, Bytes, NameOrder>;

using scenarios::Instrument;
using scenarios::kArchive;
using scenarios::kPacked;
using scenarios::Scenario;

// The regular files of a directory.
FileMap Snapshot(const std::string& dir) {
    FileMap files;
    for (const std::string& name : NamesIn(dir)) {
        std::error_code error;
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(PathOf(dir + "/" + name), error))) {
            files[name] = ReadFile(dir + "/" + name);
        }
    }
    return files;
}

void Restore(const std::string& dir, const FileMap& snapshot) {
    for (const auto& [name, bytes] : Snapshot(dir)) {
        const auto it = snapshot.find(name);
        if (it == snapshot.end()) {
            RemoveFile(dir + "/" + name);
        } else if (it->second != bytes) {
            WriteFile(dir + "/" + name, it->second);
        }
    }
    for (const auto& [name, bytes] : snapshot) {
        if (!Exists(dir + "/" + name)) WriteFile(dir + "/" + name, bytes);
    }
}

// Names of the output lines that end in suffix ("X deleted") or hold it
// ("X added at file offset: N").
std::vector<std::string> Claimed(const std::string& output, const std::string& marker) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(start, end - start);
        const size_t at = line.find(marker);
        if (at != std::string::npos && at > 0 &&
            (marker != " deleted" || at + marker.size() == line.size())) {
            names.push_back(line.substr(0, at));
        }
        start = end + 1;
    }
    return names;
}

EntryMap EntriesOf(const std::string& path) {
    const consistency::Report report = consistency::CheckStructure(path);
    EXPECT_TRUE(report.ok()) << report.Summary();
    return report.contents;
}

bool IsPcx(const std::string& name) {
    return name.size() >= 4 && tarvex::NameCompare(name.substr(name.size() - 4), ".pcx") == 0;
}

// A failure must say so: every message of a classic command about one
// starts thus, and the command words say theirs on standard error.
bool HasFailureMessage(const Outcome& run) {
    for (const char* text : {"Unable", "not enough memory", "damaged", "outside"}) {
        if (run.output.find(text) != std::string::npos) return true;
    }
    return run.errors.rfind("tarvex: ", 0) == 0 || run.errors.find("\ntarvex: ") != std::string::npos;
}

const char* OpName(FaultOp op) {
    switch (op) {
        case FaultOp::Read: return "read";
        case FaultOp::Write: return "write";
        case FaultOp::Seek: return "seek";
        case FaultOp::Alloc: return "alloc";
        case FaultOp::Sync: return "sync";
        case FaultOp::Name: return "name";
    }
    return "?";
}

int ErrnoFor(FaultOp op) {
    switch (op) {
        case FaultOp::Write: return ENOSPC;
        case FaultOp::Alloc: return ENOMEM;
        default: return EIO;
    }
}

struct Figures {
    int tried = 0;
    int lost = 0;    // runs after which an entry or a claim did not hold
    int faulty = 0;  // runs that lost nothing but failed silently or left debris
    int reportedFailures = 0;  // runs that reported a failure with its status
    int changedByFailure = 0;  // of those, runs that left the archive changed
    // Faults that fired while the run still ended with the clean status:
    std::vector<std::string> harmless;          // and did everything
    std::vector<std::string> reportedWithZero;  // with a failure message
    std::vector<std::string> skippedPcx;        // an image passed over unreported
};

// Runs the scenario once clean, then once per operation with that operation
// failing, and judges every run against the clean one.
Figures Sweep(const Scenario& scenario) {
    Figures figures;
    TempDir dir;
    dir.Enter();
    scenario.prepare();
    // A scenario this system cannot set up (a link where links take a
    // privilege) skips the test.
    if (::testing::Test::IsSkipped()) return figures;
    const FileMap start = Snapshot(".");
    const EntryMap before = EntriesOf(kArchive);
    const bool packs = scenario.Packs();

    testing_support::ResetFaults();
    const Outcome clean = RunHere(scenario.args);
    uint64_t counts[testing_support::kFaultOpCount];
    for (int i = 0; i < testing_support::kFaultOpCount; ++i) counts[i] = testing_support::FaultOpsSeen(static_cast<FaultOp>(i));
    const FileMap cleanFiles = Snapshot(".");
    const EntryMap after = EntriesOf(kArchive);
    EXPECT_EQ(scenario.status, clean.status) << clean.output;
    EXPECT_FALSE(HasFailureMessage(clean)) << clean.output << clean.errors;

    // What a failed run may leave: each entry as before or as after.
    Expectation loose;
    std::set<std::string, NameOrder> names;
    for (const auto& [name, bytes] : before) names.insert(name);
    for (const auto& [name, bytes] : after) names.insert(name);
    for (const std::string& name : names) {
        const auto b = before.find(name);
        const auto a = after.find(name);
        if (b != before.end() && a != after.end() && b->second == a->second) {
            loose.exact[name] = b->second;
            continue;
        }
        Leeway leeway;
        if (b != before.end()) leeway.contents.push_back(b->second);
        if (a != after.end()) leeway.contents.push_back(a->second);
        leeway.mayBeAbsent = b == before.end() || a == after.end();
        loose.leeway[name] = leeway;
    }
    for (int opIndex = 0; opIndex < testing_support::kFaultOpCount; ++opIndex) {
        const FaultOp op = static_cast<FaultOp>(opIndex);
        for (uint64_t k = 1; k <= counts[opIndex]; ++k) {
            Restore(".", start);
            testing_support::ResetFaults();
            testing_support::ArmFault(op, k, ErrnoFor(op));
            const Outcome run = RunHere(scenario.args);
            const bool fired = testing_support::FaultFired();
            testing_support::ResetFaults();
            ++figures.tried;

            // A run that ends as the clean one did, and reports no failure,
            // claims everything the clean run did.
            const bool reported = HasFailureMessage(run);
            const bool claimsAll = run.status == clean.status && !reported;
            std::vector<std::string> problems;
            Expectation expected = loose;
            for (const std::string& name : Claimed(run.output, " added at file offset: ")) {
                if (after.count(name) == 0) {
                    problems.push_back("claims " + name + " stored, which the clean run did not store");
                } else {
                    expected.leeway.erase(name);
                    expected.exact[name] = after.at(name);
                }
            }
            for (const std::string& name : Claimed(run.output, " deleted")) {
                expected.exact.erase(name);
                expected.leeway.erase(name);
                expected.absent.insert(name);
            }
            const consistency::Report report = consistency::CheckArchive(kArchive, expected);
            for (const std::string& p : report.problems) problems.push_back(p);
            if (claimsAll && report.foldedSlots != 0) problems.push_back("a successful run left slots to fold");
            std::vector<std::string> skipped;
            if (claimsAll && report.ok()) {
                const std::set<std::string, NameOrder> present(report.names.begin(), report.names.end());
                for (const auto& [name, bytes] : after) {
                    if (present.count(name) == 0) {
                        // A PCX header that cannot be read makes the type
                        // probe answer Null, and the item is passed over.
                        if (IsPcx(name)) {
                            skipped.push_back(name);
                        } else {
                            problems.push_back(name + " is missing though the run succeeded");
                        }
                    } else if (report.contents.at(name) != bytes) {
                        problems.push_back(name + " holds its old bytes though the run succeeded");
                    }
                }
                for (const std::string& name : present) {
                    if (after.count(name) == 0) problems.push_back(name + " is still there though the run succeeded");
                }
            }

            // Pack never touches the archive, and its copy appears whole.
            const FileMap now = Snapshot(".");
            if (packs) {
                const auto packed = now.find(kPacked);
                const bool complete = packed != now.end() && packed->second == cleanFiles.at(kPacked);
                const auto had = start.find(kPacked);
                const bool old = had != start.end() ? packed != now.end() && packed->second == had->second
                                                    : packed == now.end();
                if (now.count(kArchive) == 0 || now.at(kArchive) != start.at(kArchive)) {
                    problems.push_back("pack changed the archive");
                }
                if (!complete && !old) problems.push_back("packed.keg is neither the old copy nor complete");
                if (claimsAll && !complete) problems.push_back("status 0 but packed.keg is not complete");
            }
            const bool lost = !problems.empty();

            // A failure says so, the sources stay as they were, and nothing
            // is left behind.
            if (!fired && run.status != clean.status) {
                problems.push_back("status " + std::to_string(run.status) + " though no fault fired");
            }
            if (fired && run.status != clean.status && !reported) problems.push_back("failed without a message");
            // A failure of the archive itself (not of a source file) leaves it
            // byte for byte as it was.
            if ((run.output + run.errors).find("KEG file " + std::string(kArchive)) != std::string::npos &&
                now.at(kArchive) != start.at(kArchive)) {
                ++figures.changedByFailure;
                problems.push_back("reported a failure of the archive, yet changed it");
            }
            if (run.status != clean.status && reported) ++figures.reportedFailures;
            for (const auto& [name, bytes] : now) {
                if (start.count(name) == 0 && cleanFiles.count(name) == 0) problems.push_back("left " + name + " behind");
            }
            for (const auto& [name, bytes] : start) {
                const bool changes = name == kArchive || (packs && name == kPacked);
                if (!changes && now.count(name) && now.at(name) != bytes) problems.push_back(name + " was changed");
            }

            const std::string point = std::string(OpName(op)) + " #" + std::to_string(k);
            if (fired && problems.empty() && run.status == clean.status) {
                if (reported) {
                    figures.reportedWithZero.push_back(point);
                } else if (!skipped.empty()) {
                    figures.skippedPcx.push_back(point + " (" + skipped.front() + ")");
                } else {
                    figures.harmless.push_back(point);
                }
            }
            if (!problems.empty()) {
                ++(lost ? figures.lost : figures.faulty);
                std::string text;
                for (const std::string& p : problems) text += "\n  " + p;
                ADD_FAILURE() << scenario.name << ": " << OpName(op) << " #" << k << " (status " << run.status
                              << ")" << text << "\noutput:\n" << run.output << "errors:\n" << run.errors;
            }
        }
    }
    return figures;
}

class FaultSweep : public ::testing::TestWithParam<size_t> {};

TEST_P(FaultSweep, NothingStoredIsLost) {
    const Scenario scenario = scenarios::For(Instrument::FaultSweep)[GetParam()];
    const Figures figures = Sweep(scenario);
    if (IsSkipped()) return;
    std::cout << "[ faults   ] " << scenario.name << ": " << figures.tried << " fault points tried, "
              << figures.lost << " lost anything, " << figures.faulty << " failed silently or left debris, "
              << figures.reportedFailures << " reported a failure (" << figures.changedByFailure
              << " of them changed the archive)";
    const std::pair<const char*, const std::vector<std::string>*> notes[] = {
        {"harmless (clean status, all done)", &figures.harmless},
        {"reported but clean status", &figures.reportedWithZero},
        {"PCX passed over unreported", &figures.skippedPcx},
    };
    for (const auto& [label, points] : notes) {
        if (points->empty()) continue;
        std::cout << "; " << label << ":";
        for (const std::string& p : *points) std::cout << " " << p;
    }
    std::cout << "\n";
    EXPECT_GT(figures.tried, 0);
    EXPECT_EQ(0, figures.lost);
    EXPECT_EQ(0, figures.faulty);
}

// A disk that goes bad part way: every write from the kth on fails, so the
// run cannot put the old bytes back either. Once the disk is good again,
// the next run that opens the archive must find every entry as before or as
// after (all as one or the other for a command that is one change), and
// no journal left. About forty points a scenario, spread over its writes.
TEST_P(FaultSweep, ADiskGoneBadLosesNothing) {
    const Scenario scenario = scenarios::For(Instrument::FaultSweep)[GetParam()];
    if (scenario.Packs()) GTEST_SKIP() << "pack writes no archive";
    TempDir dir;
    dir.Enter();
    scenario.prepare();
    if (IsSkipped()) return;
    const FileMap start = Snapshot(".");
    const EntryMap before = EntriesOf(kArchive);
    testing_support::ResetFaults();
    const Outcome clean = RunHere(scenario.args);
    const uint64_t writes = testing_support::FaultOpsSeen(FaultOp::Write);
    const EntryMap after = EntriesOf(kArchive);
    ASSERT_EQ(scenario.status, clean.status) << clean.output << clean.errors;

    int tried = 0, lost = 0;
    const uint64_t stride = std::max<uint64_t>(1, writes / 40);
    for (uint64_t k = 1; k <= writes; k += stride) {
        Restore(".", start);
        testing_support::ResetFaults();
        testing_support::ArmFault(FaultOp::Write, k, EIO, testing_support::FaultRepeat::FromThenOn);
        const Outcome run = RunHere(scenario.args);
        const bool fired = testing_support::FaultFired();
        testing_support::ResetFaults();
        RunHere(scenario.reopen);
        ++tried;
        std::vector<std::string> problems;
        if (fired && run.status == clean.status && HasFailureMessage(run)) {
            // Reported, yet the clean status: only a warning may do that.
        } else if (fired && run.status != clean.status && !HasFailureMessage(run)) {
            problems.push_back("failed without a message");
        }
        const consistency::Report report = consistency::CheckStructure(kArchive);
        if (!report.ok()) problems.push_back(report.Summary());
        const bool asBefore = report.contents == before;
        const bool asAfter = report.contents == after;
        if (report.ok() && !asBefore && !asAfter) {
            if (scenario.whole) {
                problems.push_back("some entries as before, some as after");
            } else {
                for (const auto& [name, bytes] : report.contents) {
                    const auto b = before.find(name);
                    const auto a = after.find(name);
                    if ((b == before.end() || b->second != bytes) && (a == after.end() || a->second != bytes)) {
                        problems.push_back(name + " holds neither its old nor its new bytes");
                    }
                }
            }
        }
        if (run.status == clean.status && !HasFailureMessage(run) && report.ok() && !asAfter) {
            problems.push_back("the clean status, yet the change is not all there");
        }
        if (Exists(scenario.journal)) problems.push_back(std::string(scenario.journal) + " is left");
        if (!problems.empty()) {
            ++lost;
            std::string text;
            for (const std::string& p : problems) text += "\n  " + p;
            ADD_FAILURE() << scenario.name << ": writes fail from #" << k << " on (status " << run.status << ")"
                          << text << "\noutput:\n" << run.output << "errors:\n" << run.errors;
        }
    }
    std::cout << "[ bad disk ] " << scenario.name << ": " << tried << " points where every later write failed, "
              << lost << " lost anything\n";
}

INSTANTIATE_TEST_SUITE_P(Commands, FaultSweep,
                         ::testing::Range<size_t>(0, scenarios::For(Instrument::FaultSweep).size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return scenarios::TestName(scenarios::For(Instrument::FaultSweep)[info.param]);
                         });

// --- a real full disk ----------------------------------------------------

// A tmpfs of the given size mounted on dir for the life of the object.
class SmallDisk {
public:
    SmallDisk(const std::string& dir, const std::string& size) : dir_(dir) {
        MakeFolder(dir);
#ifdef __linux__
        if (::geteuid() != 0) {
            why_ = "the test does not run as root";
            return;
        }
        const std::string options = "size=" + size + ",mode=0777";
        if (::mount("tarvex-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            why_ = std::string("mount failed: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
#else
        (void)size;
        why_ = "only Linux mounts one for a test";
#endif
    }
    ~SmallDisk() {
#ifdef __linux__
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
#endif
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    std::string dir_;
    bool mounted_ = false;
    std::string why_;
};

const char* const kNoSpace = "Unable to write to KEG file ecbitmap.keg: No space left on device.\n\n";

TEST(DiskFull, InsertsUntilTheDiskIsFullLoseNothing) {
    TempDir dir;
    const std::string disk = dir / "disk";
    SmallDisk small(disk, "1m");
    if (!small.mounted()) GTEST_SKIP() << "a full-disk run needs a tmpfs of its own, and " << small.why();

    ASSERT_EQ(0, RunTool(disk, {"-list"}).status);
    // Room to give back once the disk is full.
    WriteFile(disk + "/ballast", Noise(256 * 1024, 5));
    // The sources live outside the small disk; links to them take no room.
    auto source = [&](const std::string& name, const Bytes& bytes) {
        WriteFile(dir / name, bytes);
        RemoveFile(disk + "/" + name);
        ASSERT_TRUE(MakeSymlink(dir / name, disk + "/" + name));
    };
    Expectation expected;
    int stored = 0;
    bool full = false;
    for (int i = 0; i < 40 && !full; ++i) {
        const std::string name = "f" + std::to_string(10 + i) + ".dat";
        const Bytes bytes = Noise(64 * 1024, static_cast<uint32_t>(i));
        source(name, bytes);
        const Bytes before = ReadFile(disk + "/ecbitmap.keg");
        const RunResult r = RunTool(disk, {"+" + name});
        if (r.status == 0) {
            expected.exact[name] = bytes;
            ++stored;
            continue;
        }
        full = true;
        EXPECT_EQ(255, r.status);
        EXPECT_EQ("\nInserting " + name + "...\n" + kNoSpace, r.output);
        EXPECT_EQ(before, ReadFile(disk + "/ecbitmap.keg")) << "the failed insert changed the archive";
    }
    ASSERT_TRUE(full) << "the disk never filled up";
    EXPECT_GE(stored, 5);
    consistency::Report report = consistency::CheckArchive(disk + "/ecbitmap.keg", expected);
    EXPECT_TRUE(report.ok()) << report.Summary();

    // A replace that must grow the file fails the same way, and so does one
    // that fits in place: the journal that makes it safe needs room too.
    const Bytes full_archive = ReadFile(disk + "/ecbitmap.keg");
    source("f10.dat", Noise(64 * 1024 + 1, 99));
    source("f11.dat", Noise(64 * 1024, 77));
    for (const char* name : {"f10.dat", "f11.dat"}) {
        const RunResult r = RunTool(disk, {std::string("@") + name});
        EXPECT_EQ(255, r.status);
        const std::string why = name == std::string("f10.dat")
                                    ? kNoSpace
                                    : "Unable to write to KEG file ecbitmap.keg: its journal ecbitmap.keg-journal: No "
                                      "space left on device.\n\n";
        EXPECT_EQ("\nInserting " + std::string(name) + "...\n" + why, r.output);
        EXPECT_EQ(full_archive, ReadFile(disk + "/ecbitmap.keg"));
        EXPECT_FALSE(Exists(disk + "/ecbitmap.keg-journal"));
    }
    // With room again, the replace in place and a delete work.
    RemoveFile(disk + "/ballast");
    EXPECT_EQ(0, RunTool(disk, {"@f11.dat"}).status);
    expected.exact["f11.dat"] = Noise(64 * 1024, 77);
    EXPECT_EQ(0, RunTool(disk, {"-delete", "f12.dat"}).status);
    expected.exact.erase("f12.dat");
    report = consistency::CheckArchive(disk + "/ecbitmap.keg", expected);
    EXPECT_TRUE(report.ok()) << report.Summary();

    // The packed copy does not fit either: the pack fails and leaves nothing.
    WriteFile(disk + "/ballast", Noise(256 * 1024, 5));
    const Bytes archive = ReadFile(disk + "/ecbitmap.keg");
    const RunResult r = RunTool(disk, {"-pack"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Unable to write packed.keg: No space left on device.\n\n", r.output);
    EXPECT_EQ(archive, ReadFile(disk + "/ecbitmap.keg"));
    const FileMap left = Snapshot(disk);
    EXPECT_EQ(2u, left.size()) << "pack left files behind";
}

// Writes filler to path until the disk holds no more.
void FillDisk(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, file);
    std::setvbuf(file, nullptr, _IONBF, 0);
    const Bytes chunk(65536, 0x5A);
    for (size_t size = chunk.size(); size > 0; size /= 2) {
        while (std::fwrite(chunk.data(), 1, size, file) == size) {
        }
        std::clearerr(file);
    }
    std::fclose(file);
}

// Extract on a full disk: the payload cannot be written, it says so, and
// the user's file of that name stays byte for byte as it was.
TEST(DiskFull, ExtractOnAFullDiskKeepsTheFileOfThatName) {
    TempDir dir;
    const std::string disk = dir / "disk";
    SmallDisk small(disk, "1m");
    if (!small.mounted()) GTEST_SKIP() << "a full-disk run needs a tmpfs of its own, and " << small.why();
    const Bytes payload = Noise(8192, 1);
    WriteFile(disk + "/ecbitmap.keg", testing_support::BuildArchive({testing_support::RawEntry("notes.dat", payload)}));
    const Bytes users = Noise(4500, 2);
    WriteFile(disk + "/notes.dat", users);
    FillDisk(disk + "/filler");

    RunResult r = RunTool(disk, {"-extract", "notes.dat"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("Unable to write notes.dat: No space left on device.\n\n", r.output);
    EXPECT_EQ(users, ReadFile(disk + "/notes.dat"));
    EXPECT_EQ(3u, Snapshot(disk).size()) << "the extract left a file behind";

    // With room again the same command writes the entry.
    ASSERT_TRUE(RemoveFile(disk + "/filler"));
    r = RunTool(disk, {"-extract", "notes.dat"});
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_EQ(payload, ReadFile(disk + "/notes.dat"));
}

// A disk too small for a fresh archive: the first run reports it and leaves
// no archive, whole or partial, behind.
TEST(DiskFull, FirstRunOnAFullDiskCreatesNothing) {
    TempDir dir;
    const std::string disk = dir / "disk";
    SmallDisk small(disk, "256k");
    if (!small.mounted()) GTEST_SKIP() << "a full-disk run needs a tmpfs of its own, and " << small.why();
    const RunResult r = RunTool(disk, {"-list"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("\nCreating KEG file: ecbitmap.keg\n\n\nUnable to create KEG file ecbitmap.keg\n\n"
              "ecbitmap.keg cannot be created: No space left on device.\n\n",
              r.output);
    EXPECT_TRUE(Snapshot(disk).empty()) << "files were left on the full disk";
}

}  // namespace
