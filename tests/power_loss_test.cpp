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

#include "tests/support/power_loss.h"
#include "tests/consistency.h"
#include "tests/in_process.h"
#include "tests/keg_checker.h"
#include "tests/test_support.h"

using namespace testing_support;
using consistency::CraftedEntry;
using keg_check::FindingKind;

namespace {

const char* const kArchive = "ecbitmap.keg";
const char* const kJournal = "ecbitmap.keg-journal";
const char* const kPacked = "packed.keg";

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

struct Scenario {
    const char* name;
    std::function<void()> prepare;  // makes the starting files here
    std::vector<std::string> args;
    int status = 0;  // of the clean run
    // The run after the crash, which opens the archive and so rolls a
    // journal back; and the journal it must leave behind it, none.
    std::vector<std::string> reopen = {"-list"};
    const char* journal = kJournal;
    // The command is one change: the archive holds every entry as before or
    // every entry as after, never some of each.
    bool whole = false;
};


// --- the starting archives ----------------------------------------------

// Nine entries e01..e09, compressed and raw by turns.
std::vector<CraftedEntry> BaseEntries() {
    std::vector<CraftedEntry> entries;
    for (uint32_t i = 1; i <= 9; ++i) {
        const std::string name = "e0" + std::to_string(i);
        entries.push_back(i % 2 ? consistency::CompressedEntry(name, Compressible(600 + i * 37, i), 1 + i % 3)
                                : consistency::RawEntry(name, Noise(300 + i * 11, i), 1 + i % 3));
    }
    return entries;
}

void WriteBase() { WriteFile(kArchive, consistency::BuildArchive(BaseEntries())); }
void WriteLongBase() { WriteFile(kArchive, consistency::BuildArchive(consistency::LongDirectoryEntries())); }

// Noise, then text: a stream longer than a store's output buffer (256 KiB)
// and shorter than the payload.
Bytes NoiseThenText(uint32_t seed) {
    Bytes bytes = Noise(400000, seed);
    const Bytes text = Compressible(200000, seed);
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

// The order another tool may have sorted by: a-z folded to A-Z, so that
// "MAPZ.DAT" comes before "MAP_00.DAT" ('Z' < '_' < 'a').
bool UpperFoldedLess(const std::string& a, const std::string& b) {
    auto fold = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 'a' && u <= 'z' ? static_cast<unsigned char>(u - 'a' + 'A') : u;
    };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](char x, char y) { return fold(x) < fold(y); });
}

void WriteForeignOrder() {
    std::vector<std::string> names = {"MAPZ.DAT", "MAP_00.DAT", "MAP_01.DAT", "MAPA.DAT",  "ITEM_1.DAT", "ITEMS.DAT",
                                      "A.DAT",    "Z^.DAT",     "ZA.DAT",     "SND]2.DAT", "SNDX.DAT",   "B`.TXT"};
    std::sort(names.begin(), names.end(), UpperFoldedLess);
    std::vector<CraftedEntry> entries;
    uint32_t seed = 0;
    for (const std::string& name : names) {
        ++seed;
        entries.push_back(seed % 2 ? consistency::RawEntry(name, Noise(200 + seed * 17, seed))
                                   : consistency::CompressedEntry(name, Compressible(700 + seed * 23, seed)));
    }
    WriteFile(kArchive, consistency::BuildArchive(entries));
    WriteFile("N.DAT", Noise(321, 77));
}

// The archive reached through a symbolic link: link.keg names ecbitmap.keg.
void WriteBaseWithLink() {
    WriteBase();
    if (!MakeSymlink(kArchive, "link.keg")) GTEST_SKIP() << kNoLinks;
}

// ecbitmap.keg a link to the archive's real file, real.keg.
void WriteBaseBehindLink() {
    WriteBase();
    std::filesystem::rename(kArchive, "real.keg");
    if (!MakeSymlink("real.keg", kArchive)) GTEST_SKIP() << kNoLinks;
}

// A mod archive of the base's changes, made by diff --out: e03 and E06
// replaced (one shorter, one longer than before), e045 and z1 new, and a
// removed list naming e05 beside it.
void WriteBaseAndMod() {
    WriteBase();
    std::vector<CraftedEntry> other = BaseEntries();
    other[2] = consistency::CompressedEntry("e03", Compressible(300, 33), 2);
    other[5] = consistency::RawEntry("E06", Noise(2000, 66), 3);
    other.erase(other.begin() + 4);
    other.insert(other.begin() + 4, consistency::CompressedEntry("e045", Compressible(2500, 45)));
    other.push_back(consistency::RawEntry("z1", Noise(70000, 1)));
    WriteFile("other.keg", consistency::BuildArchive(other));
    const Outcome made = RunHere({"diff", "other.keg", "--out", "mod.keg"});
    ASSERT_EQ(0, made.status) << made.errors;
    ASSERT_TRUE(RemoveFile("other.keg"));
}

std::vector<Scenario> Scenarios() {
    return {
        {"insert new", [] { WriteBase(); WriteFile("e045.dat", Compressible(2500, 45)); }, {"+e045.dat"}},
        {"insert present", [] { WriteBase(); WriteFile("E05", Noise(100, 5)); }, {"+E05"}, 4},
        {"replace in place",
         [] {
             WriteBase();
             WriteFile("e04", Compressible(2000, 7));  // a short stream over 344 raw bytes
             EXPECT_LT(Deflate(Compressible(2000, 7)).size(), 344u);
         },
         {"@e04"}},
        {"replace appended", [] { WriteBase(); WriteFile("E06", Noise(900, 6)); }, {"@E06"}},
        {"replace in place through the tail",
         [] {
             std::vector<CraftedEntry> entries = BaseEntries();
             entries.insert(entries.begin(), consistency::RawEntry("big", Noise(600000, 8)));
             WriteFile(kArchive, consistency::BuildArchive(entries));
             WriteFile("big", NoiseThenText(9));  // a stream of about 400 KB over 600 KB raw
         },
         {"@big"}},
        {"delete first", WriteBase, {"-delete", "e01"}},
        {"delete middle", WriteBase, {"-delete", "e05"}},
        {"delete last", WriteBase, {"-delete", "E09"}},
        {"insert at the end of a long directory", [] { WriteLongBase(); WriteFile("z.dat", Noise(500, 1)); }, {"+z.dat"}},
        {"delete the last of a long directory", WriteLongBase, {"-delete", "l49"}},
        {"rebuild",
         [] {
             WriteBase();
             std::string list = "+e05\n";  // present already: skipped
             WriteFile("e05", Noise(10, 5));
             for (uint32_t i = 0; i < 20; ++i) {
                 const std::string name = "r" + std::to_string(10 + i) + (i % 3 ? ".dat" : ".txt");
                 WriteFile(name, i % 2 ? Noise(150 + 40 * i, i) : Compressible(900 + 70 * i, i));
                 list += "+" + name + "\n";
             }
             WriteText("keglist.txt", list);
         },
         {"-rebuild"}},
        {"recompress in place",
         [] {
             std::vector<CraftedEntry> entries;
             for (uint32_t i = 0; i < 8; ++i) {
                 entries.push_back(consistency::RawEntry("c" + std::to_string(i), Compressible(1500 + 300 * i, i)));
             }
             entries.push_back(consistency::RawEntry("noise", Noise(400, 9)));  // stays raw
             WriteFile(kArchive, consistency::BuildArchive(entries));
         },
         {"-recompress"}},
        {"recompress appended",
         [] {
             CraftedEntry huffman = consistency::RawEntry("h1", LowNibbles(3000));
             huffman.stored = DeflateHuffmanOnly(LowNibbles(3000));
             huffman.csize = static_cast<uint32_t>(huffman.stored.size());
             EXPECT_LT(huffman.stored.size(), Deflate(LowNibbles(3000)).size());
             std::vector<CraftedEntry> entries = {
                 consistency::RawEntry("a0", Compressible(1800, 1)),
                 consistency::CompressedEntry("b0", Compressible(800, 2)),
                 huffman,
                 consistency::RawEntry("z0", Noise(333, 3)),
             };
             WriteFile(kArchive, consistency::BuildArchive(entries));
         },
         {"-recompress"}},
        {"recompress through the tail, one appended behind",
         [] {
             CraftedEntry huffman = consistency::RawEntry("h1", LowNibbles(3000));
             huffman.stored = DeflateHuffmanOnly(LowNibbles(3000));
             huffman.csize = static_cast<uint32_t>(huffman.stored.size());
             std::vector<CraftedEntry> entries = {
                 consistency::RawEntry("a0", NoiseThenText(4)),  // in place, waiting in the tail
                 huffman,                                        // appended behind it
                 consistency::RawEntry("z0", Noise(333, 3)),
             };
             WriteFile(kArchive, consistency::BuildArchive(entries));
         },
         {"-recompress"}},
        {"pack over an old copy",
         [] {
             std::vector<CraftedEntry> entries = BaseEntries();
             entries.push_back(consistency::RawEntry("empty", {}));
             WriteFile(kArchive, consistency::BuildArchive(entries));
             WriteFile(kPacked, Noise(1000, 3));
         },
         {"-pack"}},
        {"pack, first copy", WriteBase, {"-pack"}},
        {"create", [] {}, {"-list"}},
        {"create and insert", [] { WriteFile("first.dat", Compressible(5000, 1)); }, {"+first.dat"}},
        {"first insert into a foreign order", WriteForeignOrder, {"+N.DAT"}},
        // The command words' compaction: the copy moved over the archive.
        {"compact", WriteBase, {"compact"}},
        {"delete and compact", WriteBase, {"delete", "e0[3-5]"}},
        // Through one name, opened through the other: the journal lies
        // beside the real file, where every name meets it.
        {"insert through a link, opened by the real name",
         [] { WriteBaseWithLink(); WriteFile("e045.dat", Compressible(2500, 45)); },
         {"-f", "link.keg", "+e045.dat"}},
        {"delete through a link, opened by the real name", WriteBaseWithLink, {"-f", "link.keg", "-delete", "e05"}},
        {"replace in place by the real name, opened through a link",
         [] { WriteBaseBehindLink(); WriteFile("e04", Compressible(2000, 7)); },
         {"-f", "real.keg", "@e04"}, 0, {"-list"}, "real.keg-journal"},
        {"merge of a mod and its removed list", WriteBaseAndMod, {"merge", "mod.keg"}, 0, {"-list"}, kJournal, true},
    };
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
    const std::vector<Scenario> scenarios = Scenarios();
    const Scenario& scenario = scenarios[GetParam()];
    const size_t budget = (TotalCrashes() + scenarios.size() - 1) / scenarios.size();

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
    const bool packs = scenario.args[0] == "-pack";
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

INSTANTIATE_TEST_SUITE_P(Commands, PowerLoss, ::testing::Range<size_t>(0, Scenarios().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string name = Scenarios()[info.param].name;
                             for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

}  // namespace
