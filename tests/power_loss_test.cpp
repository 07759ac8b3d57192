// Power lost at any point of any command: each command runs once with every
// change recorded, then the disks a power cut at points spread over the
// whole run may leave (platform/power_loss.h) are written out, the tool runs
// on each once (-list, which opens the archive and so rolls a journal back),
// and the independent checker judges the archive: it opens, every entry the
// command did not touch is intact, and each one it was changing is its old
// self, its new self, or absent when it was new.
//
// The quick version runs in the suite. TARVEX_POWER_LOSS_CRASHES sets the
// number of simulated crashes over all scenarios (12000 for the long run).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/archive_bytes.h"
#include "tests/support/power_loss.h"
#include "tests/support/consistency.h"
#include "tests/support/in_process.h"
#include "tests/support/keg_checker.h"
#include "tests/support/scenarios.h"
#include "tests/support/harness.h"

using namespace testing_support;
using keg_check::FindingKind;

namespace {

using scenarios::Instrument;
using scenarios::kArchive;
using scenarios::kPacked;
using scenarios::Scenario;

// Crashes over all scenarios in the suite's quick run.
constexpr size_t kQuickCrashes = 3000;
// Images per crash point: nothing unsynced landed, all of it landed in
// order, and two drawn at random (see PowerLossRecorder::ImageAt).
constexpr size_t kImagesPerPoint = 4;
// Failures shown in full per scenario; the rest are counted.
constexpr int kShown = 3;

size_t TotalCrashes() {
    const char* text = std::getenv("TARVEX_POWER_LOSS_CRASHES");
    if (text == nullptr || *text == '\0') return kQuickCrashes;
    return std::max<size_t>(1, std::strtoul(text, nullptr, 10));
}

// --- running the crashes -----------------------------------------------

void EmptyDirectory(const std::string& dir) {
    for (const std::string& name : NamesIn(dir)) ASSERT_TRUE(RemoveFile(dir + "/" + name)) << name;
}

// The crash points to try in a log of events: all of them when the budget
// allows, else as many as it allows spread evenly from start to end.
std::vector<size_t> CrashPoints(size_t events, size_t budget) {
    const size_t all = events + 1;
    const size_t wanted = std::max<size_t>(2, budget / kImagesPerPoint);
    std::vector<size_t> points;
    if (wanted >= all) {
        for (size_t p = 0; p < all; ++p) points.push_back(p);
        return points;
    }
    for (size_t k = 0; k < wanted; ++k) points.push_back(k * events / (wanted - 1));
    points.erase(std::unique(points.begin(), points.end()), points.end());
    return points;
}

// Seeds 0 and 1 are the two extremes; the rest are drawn at random.
uint64_t SeedFor(size_t image) { return image < 2 ? image : 4 * ((image - 2) / 2) + 2 + (image - 2) % 2; }

// What one simulated crash did, worst first. Stale slots after the used
// ones are no loss (readers never look there) and are only counted.
enum class Harm {
    ArchiveGone,
    EntryLost,
    EntryDamaged,
    DirectoryDamaged,
    JournalLeft,
    PackedWrong,
    HalfDone,
    StaleSlots,
    None
};
constexpr int kHarmCount = static_cast<int>(Harm::None);
const char* const kHarmNames[kHarmCount] = {
    "the archive gone, unusable or changed by pack", "an entry lost",       "an entry damaged",
    "the directory damaged",    "journal left behind", "packed.keg neither old nor complete",
    "a change of one piece half made",
    "only stale slots after the used ones (no loss)"};

struct Figures {
    size_t crashes = 0;
    size_t failed = 0;
    size_t byHarm[kHarmCount] = {};
};

Harm HarmOf(const keg_check::Finding& finding) {
    switch (finding.kind) {
        case FindingKind::Missing: return Harm::EntryLost;
        case FindingKind::Damaged:
        case FindingKind::Unexpected: return Harm::EntryDamaged;
        case FindingKind::Structure: break;
    }
    switch (finding.problem) {
        case keg_check::ProblemKind::Unusable: return Harm::ArchiveGone;
        case keg_check::ProblemKind::EmptySlot: return Harm::StaleSlots;
        default: return Harm::DirectoryDamaged;
    }
}

TEST(PowerLossSetup, TheQuickRunSpreadsItsCrashesOverEveryScenario) {
    EXPECT_EQ((std::vector<size_t>{0, 1, 2, 3}), CrashPoints(3, 100));
    EXPECT_EQ((std::vector<size_t>{0, 50, 100}), CrashPoints(100, 12));
    EXPECT_EQ((std::vector<uint64_t>{0, 1, 2, 3, 6, 7}),
              (std::vector<uint64_t>{SeedFor(0), SeedFor(1), SeedFor(2), SeedFor(3), SeedFor(4), SeedFor(5)}));
}

class PowerLoss : public ::testing::TestWithParam<size_t> {};

TEST_P(PowerLoss, NothingFinishedIsLostNothingChangingIsDamaged) {
    const std::vector<Scenario> all = scenarios::For(Instrument::PowerLoss);
    const Scenario& scenario = all[GetParam()];
    const size_t budget = (TotalCrashes() + all.size() - 1) / all.size();

    TempDir work;
    work.Enter();
    scenario.prepare();
    if (IsSkipped()) return;
    const bool hadArchive = Exists(kArchive);
    const bool hadPacked = Exists(kPacked);
    const Bytes startArchive = ReadFile(kArchive);
    const Bytes startPacked = ReadFile(kPacked);
    // The archive before: what a run finds when there is none is a fresh one.
    const keg_check::KegReport before = keg_check::Check(hadArchive ? startArchive : FreshArchive());
    ASSERT_TRUE(before.problems.empty() || before.HasProblem(keg_check::ProblemKind::Order)) << before.Summary();

    testing_support::PowerLossRecorder recorder;
    ASSERT_EQ(0, recorder.Start(work.path()));
    const Outcome clean = RunHere(scenario.args);
    recorder.Stop();
    ASSERT_EQ(scenario.status, clean.status) << clean.output;
    if (scenario.status == 4) {
        EXPECT_EQ(startArchive, ReadFile(kArchive)) << "a refused insert changed the archive";
    }
    const keg_check::KegReport after = keg_check::CheckFile(kArchive);
    ASSERT_TRUE(after.Sound()) << after.Summary();
    const bool packs = scenario.Packs();
    const Bytes cleanPacked = ReadFile(kPacked);
    if (packs) {
        // The copy holds every entry with a payload (pack drops empty ones).
        const keg_check::KegReport copy = keg_check::CheckFile(kPacked);
        ASSERT_TRUE(copy.Sound()) << copy.Summary();
        keg_check::Entries kept = keg_check::EntriesOf(before);
        for (auto it = kept.begin(); it != kept.end();) it = it->second.payload.empty() ? kept.erase(it) : std::next(it);
        ASSERT_TRUE(kept == keg_check::EntriesOf(copy)) << "the packed copy holds other entries";
    }
    const size_t events = recorder.Events().size();
    // The recorder saw every change: all of them landing in order is what
    // the directory holds now.
    {
        const testing_support::DiskImage live = recorder.ImageAt(events, 1);
        for (const auto& [name, bytes] : live) EXPECT_EQ(ReadFile(work / name), bytes) << name;
        const auto link = recorder.Links().find(kArchive);
        const std::string real = link == recorder.Links().end() ? kArchive : link->second;
        EXPECT_EQ(ReadFile(kArchive), live.count(real) ? live.at(real) : Bytes{});
    }

    TempDir crash;
    crash.Enter();
    const std::vector<size_t> points = CrashPoints(events, budget);
    const size_t images = std::max(kImagesPerPoint, (budget + points.size() - 1) / points.size());
    Figures figures;
    for (size_t point : points) {
        for (size_t image = 0; image < images; ++image) {
            const uint64_t seed = SeedFor(image);
            const testing_support::DiskImage disk = recorder.ImageAt(point, seed);
            EmptyDirectory(crash.path());
            ASSERT_EQ(0, testing_support::WriteImage(disk, crash.path(), recorder.Links()));
            ++figures.crashes;

            std::vector<std::pair<Harm, std::string>> harms;
            if (hadArchive && !Exists(kArchive)) harms.push_back({Harm::ArchiveGone, "the archive is gone"});
            if (packs) {
                const auto packed = disk.find(kPacked);
                const bool old = hadPacked ? packed != disk.end() && packed->second == startPacked
                                           : packed == disk.end();
                const bool complete = packed != disk.end() && packed->second == cleanPacked;
                if (!old && !complete) harms.push_back({Harm::PackedWrong, "packed.keg is neither old nor complete"});
                if (disk.count(kArchive) == 0 || disk.at(kArchive) != startArchive) {
                    harms.push_back({Harm::ArchiveGone, "pack changed the archive"});
                }
            }
            const Outcome list = RunHere(scenario.reopen);
            if (list.output.find("Unable to open") != std::string::npos) {
                harms.push_back({Harm::ArchiveGone, "the archive does not open: " + list.output});
            }
            if (Exists(scenario.journal)) {
                harms.push_back({Harm::JournalLeft, "a journal is left after the archive was opened: " + list.output});
            }
            const keg_check::KegReport now = keg_check::CheckFile(kArchive);
            for (const keg_check::Finding& f : keg_check::JudgeInterrupted(before, after, now)) {
                harms.push_back({HarmOf(f), f.text});
            }
            if (scenario.whole) {
                const keg_check::Entries held = keg_check::EntriesOf(now);
                if (held != keg_check::EntriesOf(before) && held != keg_check::EntriesOf(after)) {
                    harms.push_back({Harm::HalfDone, "the archive holds some of the change and not the rest"});
                }
            }
            if (harms.empty()) continue;

            Harm worst = Harm::None;
            for (const auto& h : harms) worst = std::min(worst, h.first);
            ++figures.byHarm[static_cast<int>(worst)];
            if (worst == Harm::StaleSlots) continue;
            if (figures.failed++ < kShown) {
                std::string text;
                for (const auto& h : harms) text += "\n  " + h.second;
                ADD_FAILURE() << scenario.name << ": power lost after " << point << " of " << events << " changes"
                              << (point > 0 ? " (the last: " + recorder.Describe(point - 1) + ")" : "") << ", seed "
                              << seed << text;
            }
        }
    }

    std::cout << "[ power loss ] " << scenario.name << ": " << figures.crashes << " crashes simulated ("
              << points.size() << " points of " << events + 1 << "), " << figures.failed << " lost or damaged";
    if (figures.failed > 0 || figures.byHarm[static_cast<int>(Harm::StaleSlots)] > 0) {
        std::cout << " (";
        const char* separator = "";
        for (int h = 0; h < kHarmCount; ++h) {
            if (figures.byHarm[h] == 0) continue;
            std::cout << separator << kHarmNames[h] << ": " << figures.byHarm[h];
            separator = ", ";
        }
        std::cout << ")";
    }
    std::cout << "\n";
    EXPECT_EQ(0u, figures.failed);
}

INSTANTIATE_TEST_SUITE_P(Commands, PowerLoss,
                         ::testing::Range<size_t>(0, scenarios::For(Instrument::PowerLoss).size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return scenarios::TestName(scenarios::For(Instrument::PowerLoss)[info.param]);
                         });

}  // namespace
