// Damaged archives and hostile PCX headers through the built tool: each is
// refused with a message and a status, or served as far as it is sound;
// never a crash, a hang, or a write to a file the tool refused.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/archive_bytes.h"
#include "tests/support/consistency.h"
#include "tests/support/pcx_test_files.h"
#include "tests/support/harness.h"

using namespace testing_support;
using testing_support::CraftedEntry;
using consistency::Expectation;

namespace {

class Damaged : public ::testing::Test {
protected:
    RunResult Run(const std::vector<std::string>& args) {
        return RunTool(dir.path(), args, RunOptions{false, true});
    }
    Bytes Archive() { return ReadFile(dir / "ecbitmap.keg"); }
    TempDir dir;
};

const std::string kUnable = "\nUnable to open KEG file ecbitmap.keg\n\n";

// Files the archive handle refuses to open: every command runs with no
// archive, says why, and leaves the file and every other file as they were.
// (A wrong magic is covered with the command-line tests.)
TEST_F(Damaged, ArchivesThatCannotBeOpenedAreNeverWritten) {
    Bytes countAbove = FreshArchive();
    PutCount(countAbove, 10001);
    Bytes countHuge = FreshArchive();
    PutCount(countHuge, 0xFFFFFFFFu);
    Bytes short1 = FreshArchive();
    short1.pop_back();
    const Bytes fresh = FreshArchive();
    const Bytes headerOnly(fresh.begin(), fresh.begin() + 92);
    const std::string tooMany = "ecbitmap.keg claims more than 10000 entries.\n\n";
    const std::string tooShort = "ecbitmap.keg is too short to hold a KEG header and directory.\n\n";
    const struct {
        const char* what;
        Bytes bytes;
        std::string reason;
    } damages[] = {
        {"count 10001", countAbove, tooMany},   {"count 2^32-1", countHuge, tooMany},
        {"one byte short", short1, tooShort},   {"header only", headerOnly, tooShort},
        {"empty file", Bytes{}, tooShort},
    };
    // Every command that needs the archive fails after the reason.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string tail;
    } commands[] = {
        {{"+a.dat"}, 1, ""},
        {{"@a.dat"}, 1, ""},
        {{"-rebuild"}, 1, ""},
        {{"-delete", "a.dat"}, 1, ""},
        {{"-extract", "a.dat"}, 1, ""},
        {{"-pack"}, 1, ""},
        {{"-recompress"}, 1, ""},
        {{"-list"}, 1, ""},
        {{"-verify"}, 255, ""},
    };
    const Bytes source = Noise(40);
    WriteFile(dir / "a.dat", source);
    WriteText(dir / "keglist.txt", "+a.dat\n");
    for (const auto& damage : damages) {
        WriteFile(dir / "ecbitmap.keg", damage.bytes);
        for (const auto& command : commands) {
            SCOPED_TRACE(std::string(damage.what) + ": " + command.args[0]);
            const RunResult r = Run(command.args);
            EXPECT_EQ(command.status, r.status);
            EXPECT_EQ(kUnable + damage.reason + command.tail, r.output);
            EXPECT_EQ(damage.bytes, Archive());
            EXPECT_EQ(source, ReadFile(dir / "a.dat"));
            EXPECT_FALSE(Exists(dir / "packed.keg"));
        }
    }
}

// Slots whose bytes lie outside the file, or claim a size no stream can
// give, or hold a broken stream: the archive opens, the sound entries are
// listed, extracted, packed... and each damaged one is named and left alone.
TEST_F(Damaged, DamagedSlotsAreReportedAndTheSoundOnesServed) {
    CraftedEntry inDirectory = testing_support::RawEntry("b", Noise(10, 2));
    inDirectory.offset = 100;
    CraftedEntry pastTheEnd = testing_support::RawEntry("c", {});
    pastTheEnd.size = 5000;
    pastTheEnd.offset = 320092;
    CraftedEntry huge = testing_support::RawEntry("d", {});
    huge.size = 0xFFFFFFF0u;
    huge.offset = 320092;
    CraftedEntry impossible = testing_support::CompressedEntry("e", Compressible(100, 5));
    impossible.size = 0xFFFFFFF0u;
    CraftedEntry broken = testing_support::CompressedEntry("g", Compressible(3000, 7));
    broken.stored[broken.stored.size() / 2] ^= 0x55;
    const Bytes image = testing_support::BuildArchive({testing_support::RawEntry("a", Noise(300, 1)), inDirectory, pastTheEnd,
                                                   huge, impossible,
                                                   testing_support::CompressedEntry("f", Compressible(2000, 6)), broken});
    WriteFile(dir / "ecbitmap.keg", image);

    RunResult r = Run({"-list"});
    EXPECT_EQ(0, r.status);
    for (const char* name : {"a", "b", "c", "d", "e", "f", "g"}) {
        EXPECT_NE(std::string::npos, r.output.find("Name: " + std::string(11, ' ') + name)) << name;
    }
    EXPECT_EQ(1, Run({"-extract", "a"}).status);
    EXPECT_EQ(Noise(300, 1), ReadFile(dir / "a"));
    EXPECT_EQ(1, Run({"-extract", "F"}).status);
    EXPECT_EQ(Compressible(2000, 6), ReadFile(dir / "F"));
    const struct {
        const char* name;
        std::string message;
    } refused[] = {
        {"b", "Entry b lies outside KEG file ecbitmap.keg.\n\n"},
        {"c", "Entry c lies outside KEG file ecbitmap.keg.\n\n"},
        {"d", "Entry d lies outside KEG file ecbitmap.keg.\n\n"},
        {"e", "Entry e in KEG file ecbitmap.keg is damaged.\n\n"},
        {"g", "Entry g in KEG file ecbitmap.keg is damaged.\n\n"},
    };
    for (const auto& c : refused) {
        r = Run({"-extract", c.name});
        EXPECT_EQ(255, r.status) << c.name;
        EXPECT_EQ(c.message, r.output) << c.name;
        EXPECT_FALSE(Exists(dir / c.name)) << c.name;
    }
    // Pack salvages what it can read: a, f, and g's broken stream as it is.
    r = Run({"-pack"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("Entry b lies outside KEG file ecbitmap.keg and was left out of packed.keg.\n\n"
              "Entry c lies outside KEG file ecbitmap.keg and was left out of packed.keg.\n\n"
              "Entry d lies outside KEG file ecbitmap.keg and was left out of packed.keg.\n\n"
              "Entry e in KEG file ecbitmap.keg is damaged and was left out of packed.keg.\n\n",
              r.output);
    EXPECT_EQ(image, Archive());
    const Bytes packed = ReadFile(dir / "packed.keg");
    ASSERT_EQ(3u, SlotCountOf(packed));
    EXPECT_EQ("a", SlotOf(packed, 0).name);
    EXPECT_EQ("f", SlotOf(packed, 1).name);
    EXPECT_EQ("g", SlotOf(packed, 2).name);
    const RawSlot g = SlotOf(image, 6);
    EXPECT_TRUE(std::equal(image.begin() + g.offset, image.begin() + g.offset + g.csize,
                           packed.end() - g.csize));

    // Recompress stores the sound entries again and names every other one.
    r = Run({"-recompress"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("a added at file offset: 320092\n" + refused[0].message + refused[1].message + refused[2].message +
                  refused[3].message + "f added at file offset: " + std::to_string(SlotOf(image, 5).offset) + "\n" +
                  refused[4].message,
              r.output);
    const Bytes after = Archive();
    for (uint32_t i : {1u, 2u, 3u, 4u, 6u}) {
        EXPECT_TRUE(std::equal(image.begin() + 92 + 32 * i, image.begin() + 124 + 32 * i, after.begin() + 92 + 32 * i))
            << "damaged slot " << i << " was rewritten";
    }
    // While c and d reach past the end of the file nothing is appended: the
    // bytes would become their missing tails. Deleting them still works.
    WriteFile(dir / "c", Noise(50, 3));
    r = Run({"@c"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("\nInserting c...\nUnable to add to KEG file ecbitmap.keg while entry c reaches past its end: delete c, "
              "or pack to salvage the rest.\n\n",
              r.output);
    EXPECT_EQ(after, Archive());
    EXPECT_EQ(0, Run({"-delete", "c"}).status);
    EXPECT_EQ(0, Run({"-delete", "d"}).status);
    EXPECT_EQ(0, Run({"@c"}).status);
    r = Run({"-extract", "c"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(Noise(50, 3), ReadFile(dir / "c"));
    EXPECT_EQ(1, Run({"-extract", "a"}).status);
    EXPECT_EQ(Noise(300, 1), ReadFile(dir / "a"));
}

// A name that fills all 16 bytes of its field has no NUL: it is read as 16
// characters, listed, kept byte for byte through every rewrite, and never
// read past.
TEST_F(Damaged, NamesWithoutANulAreKeptWhole) {
    const std::string full = "ABCDEFGHIJKLMNOP";
    const Bytes image = testing_support::BuildArchive(
        {testing_support::RawEntry(full, Noise(64, 1)), testing_support::CompressedEntry("zz", Compressible(500, 2))});
    WriteFile(dir / "ecbitmap.keg", image);
    const Bytes slot(image.begin() + 92, image.begin() + 124);

    RunResult r = Run({"-list"});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.output.find("Name: " + full + " Size:     64  CSize:      0  Offset:   320092  Type: Data\n"))
        << r.output;
    // Names on the command line are cut to 12 characters: no match.
    r = Run({"-extract", full});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("File doesn't exist!\n\n", r.output);

    WriteFile(dir / "ABC", Noise(20, 3));
    EXPECT_EQ(0, Run({"+ABC"}).status);
    Bytes after = Archive();
    EXPECT_EQ("ABC", SlotOf(after, 0).name);
    EXPECT_TRUE(std::equal(slot.begin(), slot.end(), after.begin() + 124)) << "the 16-byte name was changed";
    Expectation expected;
    expected.exact = {{full, Noise(64, 1)}, {"zz", Compressible(500, 2)}, {"ABC", Noise(20, 3)}};
    const consistency::Report report = consistency::CheckArchive(dir / "ecbitmap.keg", expected);
    EXPECT_TRUE(report.ok()) << report.Summary();

    EXPECT_EQ(0, Run({"-pack"}).status);
    const Bytes packed = ReadFile(dir / "packed.keg");
    ASSERT_GE(packed.size(), 124u + 32);
    EXPECT_TRUE(std::equal(slot.begin(), slot.begin() + 16, packed.begin() + 124));
}

// A directory the file holds out of order: lookups may miss names in it,
// but a store never adds a name a second time, and the first new entry
// sorts it.
TEST_F(Damaged, UnsortedDirectoryNeverGetsANameTwice) {
    std::vector<CraftedEntry> entries;
    Expectation expected;
    for (char c = 'j'; c >= 'a'; --c) {
        const std::string name(1, c);
        entries.push_back(testing_support::RawEntry(name, Noise(30 + c, static_cast<uint32_t>(c))));
        expected.exact[name] = Noise(30 + c, static_cast<uint32_t>(c));
    }
    const Bytes image = testing_support::BuildArchive(entries);
    WriteFile(dir / "ecbitmap.keg", image);
    EXPECT_EQ(0, Run({"-list"}).status);
    EXPECT_EQ(image, Archive());

    // Every name is refused by insert, found or not by the binary search.
    for (const auto& [name, bytes] : expected.exact) {
        WriteFile(dir / name, Noise(5, 99));
        const RunResult r = Run({"+" + name});
        EXPECT_EQ(4, r.status) << name;
        EXPECT_EQ(image, Archive()) << name;
    }
    // A replace rewrites the one slot, wherever it stands.
    for (const char* name : {"c", "h"}) {
        WriteFile(dir / name, Noise(7, 7));
        EXPECT_EQ(0, Run({std::string("@") + name}).status) << name;
        expected.exact[name] = Noise(7, 7);
    }
    EXPECT_EQ(10u, SlotCountOf(Archive()));
    // The first new entry sorts the directory.
    WriteFile(dir / "k", Noise(9, 9));
    EXPECT_EQ(0, Run({"+k"}).status);
    expected.exact["k"] = Noise(9, 9);
    const consistency::Report report = consistency::CheckArchive(dir / "ecbitmap.keg", expected);
    EXPECT_TRUE(report.ok()) << report.Summary();
}

// The directory another program sorted by upper-case folding ("_" after the
// letters): every entry is found by every command, and the first new entry
// sorts the directory our way.
TEST_F(Damaged, ForeignOrderDirectoryFindsEveryEntry) {
    const char* names[] = {"MAPZ.DAT", "MAP_00.DAT", "MAP_01.DAT", "MAP[1].DAT", "TILE^.BIN", "ZZ`.TXT"};
    std::vector<CraftedEntry> entries;
    for (size_t i = 0; i < std::size(names); ++i) {
        entries.push_back(testing_support::RawEntry(names[i], Noise(40 + i, static_cast<uint32_t>(i))));
    }
    // Upper-case folding, as the other program sorts: MAPZ before MAP_00.
    const Bytes image = testing_support::BuildArchive(entries);
    WriteFile(dir / "ecbitmap.keg", image);
    for (size_t i = 0; i < std::size(names); ++i) {
        const RunResult r = Run({"-extract", names[i]});
        EXPECT_EQ(1, r.status) << names[i] << r.output;
        EXPECT_EQ(Noise(40 + i, static_cast<uint32_t>(i)), ReadFile(dir / names[i])) << names[i];
        WriteFile(dir / names[i], Noise(3, 3));
        EXPECT_EQ(4, Run({std::string("+") + names[i]}).status) << names[i];
    }
    EXPECT_EQ(image, Archive());
    const RunResult verified = Run({"-verify"});
    EXPECT_EQ(255, verified.status);
    EXPECT_NE(std::string::npos, verified.output.find("Entry MAP_00.DAT is out of name order: it stands after MAPZ.DAT.\n"))
        << verified.output;
    EXPECT_EQ(0, Run({"-delete", "map_01.dat"}).status);
    WriteFile(dir / "tile^.bin", Noise(9, 9));
    EXPECT_EQ(0, Run({"@tile^.bin"}).status);
    WriteFile(dir / "new", Noise(5, 5));
    EXPECT_EQ(0, Run({"+new"}).status);
    Expectation expected;
    for (size_t i = 0; i < std::size(names); ++i) {
        if (i != 2) expected.exact[names[i]] = Noise(40 + i, static_cast<uint32_t>(i));
    }
    expected.exact["TILE^.BIN"] = Noise(9, 9);
    expected.exact["new"] = Noise(5, 5);
    const consistency::Report report = consistency::CheckArchive(dir / "ecbitmap.keg", expected);
    EXPECT_TRUE(report.ok()) << report.Summary();
    EXPECT_EQ(0, Run({"-verify"}).status);
}

// Each kind of damage gives its own line; the file is never changed, and a
// sound archive verifies clean.
TEST_F(Damaged, VerifyNamesEveryProblem) {
    CraftedEntry inDirectory = testing_support::RawEntry("c", Noise(10, 2));
    inDirectory.offset = 100;
    CraftedEntry broken = testing_support::CompressedEntry("d", Compressible(3000, 7));
    broken.stored[broken.stored.size() / 2] ^= 0x55;
    CraftedEntry impossible = testing_support::CompressedEntry("e", Compressible(100, 5));
    impossible.size = 0xFFFFFFF0u;
    Bytes pixels = {6, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0};
    pixels.resize(12 + 6 + 768 + 1, 7);  // one byte more than the head words say
    const CraftedEntry bitmap = testing_support::RawEntry("f.pcx", pixels, 16);
    CraftedEntry overlapping = testing_support::RawEntry("g", {});
    overlapping.size = 20;
    const CraftedEntry sound = testing_support::RawEntry("a", Noise(300, 1));
    Bytes image = testing_support::BuildArchive({sound, testing_support::RawEntry("", Noise(5, 1)), inDirectory, broken,
                                             impossible, bitmap, overlapping, testing_support::RawEntry("b", Noise(8, 2)),
                                             testing_support::RawEntry("B", Noise(8, 3))});
    PutSlot(image, 6, {"g", 320092 + 10, 20, 1, 0});  // inside a
    image.resize(image.size() + 50, 0);               // bytes no entry covers, with c's 10
    WriteFile(dir / "ecbitmap.keg", image);
    WriteText(dir / "ecbitmap.keg-journal", "an unfinished change");
    const RunResult r = Run({"-verify"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("ecbitmap.keg-journal holds a change that was cut short; the next run that may write ecbitmap.keg "
              "rolls it back.\n"
              "Slot 1 of the directory has no name.\n"
              "Entry b is out of name order: it stands after g.\n"
              "Entry B stands in the directory more than once.\n"
              "Entry c lies outside the data area (10 bytes at offset 100).\n"
              "Entry d is damaged: its zlib stream does not inflate to its 3000 bytes.\n"
              "Entry e is damaged: its zlib stream does not inflate to its 4294967280 bytes.\n"
              "Entry f.pcx is not a sound bitmap: its head words do not agree with its 787 bytes.\n"
              "Entry g overlaps entry a.\n"
              "\n"
              "Checked KEG file ecbitmap.keg as it stands, with the change its journal holds not yet rolled back: "
              "9 problems, 60 bytes wasted.\n",
              r.output);
    EXPECT_EQ(image, Archive());
    EXPECT_TRUE(Exists(dir / "ecbitmap.keg-journal"));

    // Verify never creates an archive, and says when there is none.
    RemoveFile(dir / "ecbitmap.keg");
    const RunResult missing = Run({"-verify"});
    EXPECT_EQ(1, missing.status);
    EXPECT_EQ(kUnable + "ecbitmap.keg cannot be opened: No such file or directory.\n\n", missing.output);
    EXPECT_FALSE(Exists(dir / "ecbitmap.keg"));
}

// A stream that ends before its stored length, with bytes after it inside
// that length, is damaged for every command that reads it, as for the
// independent checker; pack copies it as it is.
TEST_F(Damaged, AStreamFollowedByExtraBytesIsDamaged) {
    CraftedEntry extra = testing_support::CompressedEntry("x.dat", Compressible(2000, 4));
    extra.stored.insert(extra.stored.end(), {1, 2, 3});
    extra.csize = static_cast<uint32_t>(extra.stored.size());
    const Bytes image = testing_support::BuildArchive({testing_support::RawEntry("a", Noise(30, 1)), extra});
    WriteFile(dir / "ecbitmap.keg", image);
    const std::string damaged = "Entry x.dat in KEG file ecbitmap.keg is damaged.\n\n";
    RunResult r = Run({"-extract", "x.dat"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ(damaged, r.output);
    EXPECT_FALSE(Exists(dir / "x.dat"));
    r = Run({"-verify"});
    EXPECT_EQ(255, r.status);
    EXPECT_NE(std::string::npos, r.output.find("Entry x.dat is damaged: its zlib stream does not inflate to its 2000 bytes.\n"))
        << r.output;
    r = Run({"-unpack", "out"});
    EXPECT_EQ(255, r.status);
    EXPECT_NE(std::string::npos, r.output.find(damaged)) << r.output;
    r = Run({"-recompress"});
    EXPECT_EQ(255, r.status);
    EXPECT_NE(std::string::npos, r.output.find(damaged)) << r.output;
    EXPECT_EQ(0, Run({"-pack"}).status);
}

// An archive longer than the game's offsets reach is a problem of its own;
// verify reads it without allocating anything of its length.
TEST_F(Damaged, VerifyReportsAnArchiveLongerThan2GiB) {
    WriteFile(dir / "ecbitmap.keg", testing_support::BuildArchive({testing_support::RawEntry("a", Noise(300, 1))}));
    std::filesystem::resize_file(PathOf(dir / "ecbitmap.keg"), (int64_t{1} << 31) + 10);
    const RunResult r = Run({"-verify"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("ecbitmap.keg is 2147483658 bytes long, longer than the 2147483647 bytes an archive may have.\n\n"
              "Checked 1 entry of ecbitmap.keg: 1 problem, 2147163266 bytes wasted.\n"
              "1 entry stored raw: checked for their place only.\n",
              r.output);
}

// Names of damaged or foreign archives may hold control bytes: they are
// shown, never sent to the terminal as they are.
TEST_F(Damaged, ControlBytesInNamesAreShownEscaped) {
    WriteFile(dir / "ecbitmap.keg", testing_support::BuildArchive({testing_support::RawEntry("a\x1b[2Jb", Noise(30, 1)),
                                                               testing_support::RawEntry("n\x7f", Noise(20, 2))}));
    RunResult r = Run({"-list"});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.output.find("Name:    a\\x1B[2Jb Size:     30")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Name:        n\\x7F Size:     20")) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find('\x1b'));
    r = Run({"-unpack", "out"});
    EXPECT_EQ(255, r.status);
    EXPECT_NE(std::string::npos,
              r.output.find("Entry a\\x1B[2Jb is not unpacked: its name cannot be a file name and a line of the list file."))
        << r.output;
    EXPECT_NE(std::string::npos, r.output.find("n\\x7F written\n")) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find('\x7f'));
}

// A raw entry cut off by a truncated file must not gain the bytes of the
// next append as its tail: appending is refused until it is deleted.
TEST_F(Damaged, AppendsWaitTillAnEntryPastTheEndIsGone) {
    Bytes image = testing_support::BuildArchive({testing_support::RawEntry("a", Noise(300, 1)),
                                             testing_support::RawEntry("cut", Noise(1500, 2))});
    image.resize(image.size() - 700);
    WriteFile(dir / "ecbitmap.keg", image);
    WriteFile(dir / "new.dat", Noise(700, 3));
    RunResult r = Run({"+new.dat"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("\nInserting new.dat...\nUnable to add to KEG file ecbitmap.keg while entry cut reaches past its end: "
              "delete cut, or pack to salvage the rest.\n\n",
              r.output);
    EXPECT_EQ(image, Archive());
    EXPECT_EQ(255, Run({"-extract", "cut"}).status);
    EXPECT_EQ(1, Run({"-extract", "a"}).status);
    EXPECT_EQ(255, Run({"-pack"}).status);
    EXPECT_EQ(0, Run({"-delete", "cut"}).status);
    EXPECT_EQ(0, Run({"+new.dat"}).status);
    EXPECT_EQ(0, Run({"-verify"}).status);
}

// Sums of sizes past 2^31 (an archive near 2 GiB, made sparse).
TEST_F(Damaged, ListingSumsNeedMoreThan32Bits) {
    Bytes image = FreshArchive();
    PutCount(image, 2);
    PutSlot(image, 0, {"a", 320092, 1500000000u, 1, 0});
    PutSlot(image, 1, {"b", 320092 + 1500000000u, 1800000000u, 1, 300000000u});
    WriteFile(dir / "ecbitmap.keg", image);
    std::filesystem::resize_file(PathOf(dir / "ecbitmap.keg"), 320092 + 1800000000ll);
    const RunResult r = Run({"-list"});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.output.find("\n       Used Space: 1800000000\n     Wasted Space: 0\n"
                                               "Compression Ratio: 54.55%\n"))
        << r.output;
}

// PCX headers with each size field at its extremes, inserted and listed
// for a rebuild: refused with the converter's message (the size, the layout,
// or data too short for the lines the header gives), passed over as not an
// image of a depth the tool stores, or converted to the size they give;
// never a crash or a hang, and neither the picture nor the archive changed
// by a refusal.
TEST_F(Damaged, PcxSizeFieldsAtTheirExtremes) {
    using pcx_test::PcxHeaderSpec;
    const std::string impossible = "its PCX header gives an impossible size.\n\n";
    const std::string layout = "its PCX layout is not supported.\n\n";
    const std::string cutShort = "it ends before its last scan line.\n\n";
    enum Outcome { kRefusedSize, kRefusedLayout, kRefusedShort, kPassedOver, kStored };
    const struct {
        const char* name;  // at most 8 characters: names are cut to 12
        std::function<void(PcxHeaderSpec&)> change;
        Outcome outcome;
        uint32_t width, height;  // of a stored picture
    } cases[] = {
        {"x0", [](PcxHeaderSpec& h) { h.xmin = 0; h.xmax = 0; }, kStored, 1, 2},
        {"xminmax", [](PcxHeaderSpec& h) { h.xmin = 0xFFFF; }, kRefusedSize, 0, 0},
        {"xmaxmax", [](PcxHeaderSpec& h) { h.xmax = 0xFFFF; }, kRefusedSize, 0, 0},
        {"xbothmax", [](PcxHeaderSpec& h) { h.xmin = h.xmax = 0xFFFF; }, kStored, 1, 2},
        {"y0", [](PcxHeaderSpec& h) { h.ymin = 0; h.ymax = 0; }, kStored, 4, 1},
        {"yminmax", [](PcxHeaderSpec& h) { h.ymin = 0xFFFF; }, kRefusedSize, 0, 0},
        {"ymaxmax", [](PcxHeaderSpec& h) { h.ymax = 0xFFFF; }, kRefusedSize, 0, 0},
        {"ybothmax", [](PcxHeaderSpec& h) { h.ymin = h.ymax = 0xFFFF; }, kStored, 4, 1},
        // 65535 bytes per line: more than the picture's data holds.
        {"allmax", [](PcxHeaderSpec& h) { h.xmin = h.xmax = h.ymin = h.ymax = h.bytesPerLine = 0xFFFF; }, kRefusedShort, 0, 0},
        {"line0", [](PcxHeaderSpec& h) { h.bytesPerLine = 0; }, kRefusedSize, 0, 0},
        {"linemax", [](PcxHeaderSpec& h) { h.bytesPerLine = 0xFFFF; }, kRefusedShort, 0, 0},
        {"line100", [](PcxHeaderSpec& h) { h.bytesPerLine = 100; }, kStored, 4, 2},
        {"pl0", [](PcxHeaderSpec& h) { h.planes = 0; }, kPassedOver, 0, 0},
        {"pl255", [](PcxHeaderSpec& h) { h.planes = 255; }, kPassedOver, 0, 0},
        {"bits0", [](PcxHeaderSpec& h) { h.bitsPerPlane = 0; }, kPassedOver, 0, 0},
        {"bits255", [](PcxHeaderSpec& h) { h.bitsPerPlane = 255; }, kPassedOver, 0, 0},
        {"p3b0", [](PcxHeaderSpec& h) { h.planes = 3; h.bitsPerPlane = 0; }, kPassedOver, 0, 0},
        {"rgbline0", [](PcxHeaderSpec& h) { h.planes = 3; h.bytesPerLine = 0; }, kRefusedSize, 0, 0},
        {"rgbmax", [](PcxHeaderSpec& h) { h.planes = 3; h.xmax = h.ymax = 0xFFFF; }, kRefusedSize, 0, 0},
        {"p4b2", [](PcxHeaderSpec& h) { h.planes = 4; h.bitsPerPlane = 2; }, kRefusedLayout, 0, 0},
    };
    ASSERT_EQ(0, Run({"-list"}).status);
    std::string list;
    Expectation stored;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PcxHeaderSpec header = pcx_test::layoutHeader(1, 8, 4, 2);
        c.change(header);
        const std::string name = std::string(c.name) + ".pcx";
        const Bytes picture =
            pcx_test::concat({pcx_test::pcxHeader(header), pcx_test::encodeLiteral(Noise(24, 3)), pcx_test::trailer()});
        WriteFile(dir / name, picture);
        list += "+" + name + "\n";
        const Bytes before = Archive();
        const RunResult r = Run({"+" + name});
        EXPECT_EQ(0, r.signal);
        const std::string head = "\nInserting " + name + "...\n";
        const std::string refusal = "Unable to convert image " + name + ": ";
        switch (c.outcome) {
            case kRefusedSize:
            case kRefusedLayout:
            case kRefusedShort:
                EXPECT_EQ(255, r.status);
                EXPECT_EQ(head + refusal +
                              (c.outcome == kRefusedSize ? impossible : c.outcome == kRefusedLayout ? layout : cutShort),
                          r.output);
                EXPECT_EQ(before, Archive());
                break;
            case kPassedOver:  // typed Null: no image entry
                EXPECT_EQ(255, r.status);
                // A PCX header of a layout not converted: the refusal says
                // what it holds and never suggests -data for a picture.
                EXPECT_EQ(0u, r.output.find(head + "Unable to add " + name + ": it holds ")) << r.output;
                EXPECT_NE(std::string::npos, r.output.find(", which is not converted to a picture entry; save it as a "
                                                           "PCX or PNG image of 256 colours or of 24-bit colour.\n\n"))
                    << r.output;
                EXPECT_EQ(before, Archive());
                break;
            case kStored: {
                EXPECT_EQ(0, r.status);
                EXPECT_EQ(0u, r.output.find(head + name + " added at file offset: ")) << r.output;
                // A Bitmap8 payload: pixel count, width, height, the pixels
                // and 768 palette bytes.
                EXPECT_EQ(1, Run({"-extract", name}).status);
                const Bytes payload = ReadFile(dir / name);
                ASSERT_EQ(12u + c.width * c.height + 768, payload.size());
                EXPECT_EQ(c.width * c.height, U32At(payload, 0));
                EXPECT_EQ(c.width, U32At(payload, 4));
                EXPECT_EQ(c.height, U32At(payload, 8));
                stored.exact[name] = payload;
                WriteFile(dir / name, picture);
                break;
            }
        }
        EXPECT_EQ(picture, ReadFile(dir / name)) << "the picture was changed";
    }
    // The rebuild meets them all in one run: it stores what converts, names
    // what does not, passes over the rest, and fails at the end.
    RemoveFile(dir / "ecbitmap.keg");
    WriteText(dir / "keglist.txt", list);
    const RunResult r = Run({"-rebuild"});
    EXPECT_EQ(0, r.signal);
    EXPECT_EQ(255, r.status);
    const consistency::Report report = consistency::CheckArchive(dir / "ecbitmap.keg", stored);
    EXPECT_TRUE(report.ok()) << report.Summary() << r.output;
}

}  // namespace
