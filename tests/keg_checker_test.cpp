// The independent KEG checker: each kind of damage it must see, and its
// judgement of an archive that a command left half done.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/archive_bytes.h"
#include "tests/support/consistency.h"
#include "tests/support/keg_checker.h"
#include "tests/support/harness.h"

using namespace testing_support;
using testing_support::BuildArchive;
using testing_support::CompressedEntry;
using testing_support::CraftedEntry;
using testing_support::RawEntry;
using keg_check::FindingKind;
using keg_check::ProblemKind;

namespace {

// Writes value in little-endian byte order, low byte first, over four bytes starting at at;
// bytes.at throws std::out_of_range rather than growing the buffer if at + 3 lies past the end.
void Put32(Bytes& bytes, size_t at, uint32_t value) {
    for (int k = 0; k < 4; ++k) bytes.at(at + k) = static_cast<uint8_t>(value >> (8 * k));
}
// Gives the offset of directory slot index, with slots of 32 bytes starting at 92: SlotAt(1) is
// 124, and SlotAt(9999) is 320060, so the 10000 slots end at 320092, where the payloads begin.
size_t SlotAt(uint32_t index) { return 92 + size_t{index} * 32; }

// Folding makes "A_B" compare as "a_b", and '_' (0x5F) is below 'a' (0x61), so it sorts before
// "AA"; unfolded, 'A' (0x41) is below '_' and the result would flip.
TEST(KegChecker, NamesCompareWithUpperCaseFoldedToLower) {
    EXPECT_LT(keg_check::CompareNames("A_B", "AA"), 0);
    EXPECT_LT(keg_check::CompareNames("AB", "ABC"), 0);
    EXPECT_EQ(0, keg_check::CompareNames("README.TXT", "readme.txt"));
    EXPECT_LT(keg_check::CompareNames("MAP_00.DAT", "MAPZ.DAT"), 0);
    // 0xE9 read as unsigned is above 'z' (0x7A); read as a signed char it would be negative and
    // sort first.
    EXPECT_GT(keg_check::CompareNames("\xE9", "z"), 0);  // bytes compare unsigned
}

// Covers a raw entry with a non-default type, a compressed one and an empty raw one; the payloads
// must come back as the bytes that went in, whether they were stored raw or deflated.
TEST(KegChecker, ReadsEverySoundEntry) {
    const Bytes raw = Noise(500, 1);
    const Bytes packed = Compressible(3000, 2);
    const keg_check::KegReport report = keg_check::Check(
        BuildArchive({RawEntry("a", raw, 5), CompressedEntry("B", packed, 3), RawEntry("c", {})}));
    EXPECT_TRUE(report.Sound()) << report.Summary();
    ASSERT_EQ(3u, report.entries.size());
    EXPECT_EQ(raw, report.entries[0].payload);
    EXPECT_EQ(5u, report.entries[0].type);
    EXPECT_EQ("B", report.entries[1].name);
    EXPECT_EQ(packed, report.entries[1].payload);
    EXPECT_TRUE(report.entries[2].payload.empty());
    EXPECT_TRUE(keg_check::Check(FreshArchive()).Sound());
    // EntriesOf counts only readable entries: here all three, while the damaged-stream cases below
    // expect two.
    EXPECT_EQ(3u, keg_check::EntriesOf(report).size());
}

// One way to spoil the sample archive; kind is checked only when unreadable is empty.
struct Damage {
    const char* what;
    std::function<void(Bytes&)> apply;
    ProblemKind kind;        // the problem it must give, or
    std::string unreadable;  // the reason why entry "b" cannot be read
};

// Three entries: "a" raw, "b" compressed, "c" raw; "b" is the one damaged
// where an entry is.
Bytes Sample() {
    // The three payloads are 300, 2000 and 100 bytes before packing, and the damage offsets below
    // depend on the 300 and the 2000.
    return BuildArchive({RawEntry("a", Noise(300, 1)), CompressedEntry("b", Compressible(2000, 2)),
                         RawEntry("c", Noise(100, 3))});
}

TEST(KegChecker, SeesEveryKindOfDamage) {
    const Bytes sample = Sample();
    // The payloads start at 320092, just past the last slot, and "a" takes the first 300 of them,
    // so "b"'s stream starts at 320392.
    constexpr uint32_t b = 320092 + 300;  // where "b" lies, after the 300 bytes of "a"
    // The test takes "b"'s stored csize to equal this fresh Deflate of the same input, so csize
    // edits can be stated relative to it.
    const uint32_t bLength = static_cast<uint32_t>(Deflate(Compressible(2000, 2)).size());
    const Damage damages[] = {
        {"too short", [](Bytes& f) { f.resize(320091); }, ProblemKind::Unusable, ""},
        {"no magic", [](Bytes& f) { f[2] = 'X'; }, ProblemKind::Unusable, ""},
        {"count past 10000", [](Bytes& f) { Put32(f, 8, 10001); }, ProblemKind::Unusable, ""},
        {"a slot without a name", [](Bytes& f) { std::fill(f.begin() + SlotAt(1), f.begin() + SlotAt(1) + 16, 0); },
         ProblemKind::Name, ""},
        {"a name without a NUL", [](Bytes& f) { std::fill(f.begin() + SlotAt(2), f.begin() + SlotAt(2) + 16, 'c'); },
         ProblemKind::Name, ""},
        {"out of order", [](Bytes& f) { f[SlotAt(0)] = 'z'; }, ProblemKind::Order, ""},
        {"a name twice, in other letters", [](Bytes& f) { f[SlotAt(1)] = 'A'; }, ProblemKind::Twice, ""},
        {"a slot reaching into the directory", [](Bytes& f) { Put32(f, SlotAt(2) + 16, 320000); },
         ProblemKind::Outside, ""},
        {"a slot reaching past the end", [](Bytes& f) { f.resize(f.size() - 1); }, ProblemKind::Outside, ""},
        {"a filled slot after the used ones", [](Bytes& f) { f[SlotAt(3) + 20] = 1; }, ProblemKind::EmptySlot, ""},
        {"a stray slot far behind", [](Bytes& f) { f[SlotAt(9999)] = 'q'; }, ProblemKind::EmptySlot, ""},
        {"a damaged stream", [](Bytes& f) { f[b + 5] ^= 0x55; }, ProblemKind::Unusable, "its zlib stream is damaged"},
        {"a stream cut short", [bLength](Bytes& f) { Put32(f, SlotAt(1) + 28, bLength - 6); }, ProblemKind::Unusable,
         "its zlib stream is cut short"},
        {"a stream ending early", [bLength](Bytes& f) { Put32(f, SlotAt(1) + 28, bLength + 3); }, ProblemKind::Unusable,
         "its zlib stream ends 3 bytes before csize"},
        {"a size too small", [](Bytes& f) { Put32(f, SlotAt(1) + 20, 1999); }, ProblemKind::Unusable,
         "its zlib stream gives more than 1999 bytes"},
        {"a size too large", [](Bytes& f) { Put32(f, SlotAt(1) + 20, 2001); }, ProblemKind::Unusable,
         "its zlib stream inflates to 2000 bytes, not 2001"},
        {"an impossible size", [](Bytes& f) { Put32(f, SlotAt(1) + 20, 0x7FFFFFFF); }, ProblemKind::Unusable,
         std::to_string(bLength) + " bytes of zlib stream cannot inflate to 2147483647 bytes"},
    };
    // Each damage starts from its own copy of the sample, so no case sees another's edits.
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        Bytes file = sample;
        d.apply(file);
        const keg_check::KegReport report = keg_check::Check(file);
        EXPECT_FALSE(report.Sound());
        // A bad stream leaves the layout intact: no problem is reported, yet the archive is not
        // Sound, entry 1 carries the reason, and EntriesOf drops it.
        if (!d.unreadable.empty()) {
            EXPECT_TRUE(report.problems.empty()) << report.Summary();
            ASSERT_EQ(3u, report.entries.size());
            EXPECT_EQ(d.unreadable, report.entries[1].unreadable);
            EXPECT_EQ(2u, keg_check::EntriesOf(report).size());
        } else {
            EXPECT_TRUE(report.HasProblem(d.kind)) << report.Summary();
        }
    }
    // A path that cannot be opened is reported as an Unusable problem in the report.
    EXPECT_TRUE(keg_check::CheckFile("/nonexistent/ecbitmap.keg").HasProblem(ProblemKind::Unusable));
}

// Before: a, b, c. A clean run replaced b, deleted c and added d.
TEST(KegChecker, JudgesWhatAnInterruptedCommandLeft) {
    // "c" and "x" share Noise(70, 3), so "x" can later be recognised as "c"'s payload under a new
    // name.
    const CraftedEntry a = RawEntry("a", Noise(300, 1));
    const CraftedEntry b = CompressedEntry("b", Compressible(900, 2));
    const CraftedEntry bNew = RawEntry("b", Noise(50, 9));
    const CraftedEntry c = RawEntry("c", Noise(70, 3));
    const CraftedEntry d = RawEntry("d", Noise(80, 4));
    const keg_check::KegReport before = keg_check::Check(BuildArchive({a, b, c}));
    const keg_check::KegReport after = keg_check::Check(BuildArchive({a, bNew, d}));
    ASSERT_TRUE(before.Sound() && after.Sound());
    // Same name and payload as "a" but type 2, which must count as damage to an untouched entry.
    CraftedEntry aOther = a;
    aOther.type = 2;
    CraftedEntry x = RawEntry("x", Noise(70, 3));
    CraftedEntry bBroken = b;
    // Flipping one stored byte leaves "b"'s slot intact but its stream unreadable.
    bBroken.stored[4] ^= 0xFF;
    // "0" (0x30) sorts before "a", so a stranger can be put in front without breaking the order.
    CraftedEntry zFirst = RawEntry("0", Noise(5, 5));
    struct Case {
        const char* what;
        std::vector<CraftedEntry> now;
        std::vector<FindingKind> findings;
    } cases[] = {
        {"as before", {a, b, c}, {}},
        {"as after", {a, bNew, d}, {}},
        {"halfway", {a, b, d}, {}},
        {"the deleted one gone, the new one not yet there", {a, bNew}, {}},
        {"the replaced one gone", {a, c}, {FindingKind::Missing}},
        {"an untouched one gone", {bNew, d}, {FindingKind::Missing}},
        {"an untouched one of another type", {aOther, bNew, d}, {FindingKind::Damaged}},
        {"the replaced one unreadable", {a, bBroken, c}, {FindingKind::Damaged}},
        {"the deleted one under another name", {a, bNew, d, x}, {FindingKind::Unexpected}},
        {"out of order", {a, d, bNew}, {FindingKind::Structure}},
        {"a stranger", {zFirst, a, bNew, d}, {FindingKind::Unexpected}},
    };
    // Each state is judged against both ends, and the kinds are compared as a list in order, so an
    // extra, missing or reordered finding fails the case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<keg_check::Finding> findings =
            keg_check::JudgeInterrupted(before, after, keg_check::Check(BuildArchive(c.now)));
        std::vector<FindingKind> kinds;
        for (const keg_check::Finding& f : findings) kinds.push_back(f.kind);
        EXPECT_EQ(c.findings, kinds) << keg_check::Describe(findings);
    }
    // The text of an Unexpected finding names the earlier entry whose payload the newcomer holds.
    const std::vector<keg_check::Finding> stranger =
        keg_check::JudgeInterrupted(before, after, keg_check::Check(BuildArchive({a, bNew, d, x})));
    ASSERT_EQ(1u, stranger.size());
    EXPECT_EQ("\"x\" was never stored (it holds the payload of \"c\")", stranger[0].text);
}

// An archive sorted by another rule may stay out of order while a command
// re-sorts it; an archive that was in order may not.
TEST(KegChecker, ForgivesOnlyTheDisorderThatWasThereBefore) {
    // Folded, "MAP_00.DAT" sorts before "MAPZ.DAT" because '_' is below 'z', so {z, u} is out of
    // order for this checker.
    const CraftedEntry z = RawEntry("MAPZ.DAT", Noise(10, 1));
    const CraftedEntry u = RawEntry("MAP_00.DAT", Noise(20, 2));
    const CraftedEntry n = RawEntry("NEW", Noise(30, 3));
    const keg_check::KegReport foreign = keg_check::Check(BuildArchive({z, u}));
    ASSERT_TRUE(foreign.HasProblem(ProblemKind::Order));
    const keg_check::KegReport sorted = keg_check::Check(BuildArchive({u, z, n}));
    ASSERT_TRUE(sorted.Sound()) << sorted.Summary();
    // With a disordered before, both the untouched archive and the re-sorted one pass.
    EXPECT_TRUE(keg_check::JudgeInterrupted(foreign, sorted, foreign).empty());
    EXPECT_TRUE(keg_check::JudgeInterrupted(foreign, sorted, sorted).empty());
    // The old disorder is forgiven, but "MAPZ.DAT" stored twice is still a Structure finding, and
    // it must come first.
    const std::vector<keg_check::Finding> twice =
        keg_check::JudgeInterrupted(foreign, sorted, keg_check::Check(BuildArchive({z, z, n})));
    ASSERT_FALSE(twice.empty());
    EXPECT_EQ(FindingKind::Structure, twice[0].kind);
    // Here before was already in order, so the same disorder is no longer forgiven.
    EXPECT_FALSE(keg_check::JudgeInterrupted(sorted, sorted, keg_check::Check(BuildArchive({z, u, n}))).empty());
}

}  // namespace
