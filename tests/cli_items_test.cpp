// The command line's items and options through the built tool: names of at
// most 12 characters, files of a type that is not stored, several items,
// names and wildcards in one run and the status that gives, the type word,
// another archive with -f, and the JSON listing. Exact output, status and
// bytes, one table of cases per behaviour.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/env.h"
#include "platform/file.h"
#include "tests/support/archive_bytes.h"
#include "tests/support/journals.h"
#include "archive/archive_handle.h"
#include "archive/journal.h"
#include "tests/support/consistency.h"
#include "tests/support/pcx_test_files.h"
#include "tests/support/harness.h"

using namespace testing_support;

namespace {

using Args = std::vector<std::string>;

std::string Joined(const Args& args) {
    std::string text;
    for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
    return text;
}

// The used slots of an archive image, by name as stored.
std::map<std::string, RawSlot> SlotsOf(const Bytes& archive) {
    std::map<std::string, RawSlot> slots;
    for (uint32_t i = 0; i < SlotCountOf(archive); ++i) {
        const RawSlot s = SlotOf(archive, i);
        slots[s.name] = s;
    }
    return slots;
}

// Tables whose cases need a folder of their own start each case with
// Fresh(): an empty folder and a created archive (so no output begins with
// its creation).
class CliItems : public ::testing::Test {
protected:
    RunResult Run(const std::vector<std::string>& args) { return RunTool(dir.path(), args); }
    Bytes Archive() const { return ReadFile(dir / "ecbitmap.keg"); }
    std::map<std::string, RawSlot> Slots() const { return SlotsOf(Archive()); }
    std::string Added(const std::string& name) const {
        const auto slots = Slots();
        const auto found = slots.find(name);
        if (found == slots.end()) return name + " (not stored)\n";
        return Format("%s added at file offset: %u\n", name.c_str(), found->second.offset);
    }
    std::string Inserted(const std::string& name) const { return "\nInserting " + name + "...\n" + Added(name); }
    // Empties the folder and creates the archive afresh.
    void Fresh() {
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove_all(entry);
        ASSERT_EQ(0, Run({"-list"}).status);
    }
    void Put(const std::string& name, const Bytes& bytes) { WriteFile(dir / name, bytes); }
    void PutFixture(const std::string& fixtureName, const std::string& as) {
        Put(as, ReadFile(pcx_test::fixture("pcx/" + fixtureName)));
    }
    TempDir dir;
};

// A name of more than 12 characters after + or @ is refused whole, on the
// command line and in the list file: the file its first 12 characters name
// (present here) is never stored in its place. 12 characters are taken.
TEST_F(CliItems, NamesLongerThan12CharactersAreRefused) {
    const std::string refusal = "Unable to add abcdefghijklm: entry names hold at most 12 characters.\n\n";
    struct Case {
        Args args;
        std::string list;  // keglist.txt, for -rebuild
        int status;
        std::string output;  // "*" stands for the insert of a.dat
    } cases[] = {
        {{"+abcdefghijklm"}, "", 255, refusal},
        {{"@abcdefghijklm"}, "", 255, refusal},
        {{"+abcdefghijklm", "-data"}, "", 255, refusal},
        {{"+abcdefghijklm", "-type:7"}, "", 255, refusal},
        {{"+a.dat", "@abcdefghijklm"}, "", 255, refusal + "*"},
        {{"-rebuild"}, "+abcdefghijklm\n@abcdefghijklm -data\n+a.dat\n", 255,
         refusal + refusal + "\nRebuilding 1 items...\n\nAdding a.dat...\na.dat added at file offset: 320092\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        Fresh();
        Put("abcdefghijkl", Noise(40, 1));
        Put("abcdefghijklm", Noise(41, 2));
        Put("a.dat", Noise(10, 3));
        if (!c.list.empty()) WriteText(dir / "keglist.txt", c.list);
        const RunResult r = Run(c.args);
        EXPECT_EQ(c.status, r.status);
        std::string expected = c.output;
        if (const size_t star = expected.find('*'); star != std::string::npos) {
            expected.replace(star, 1, Inserted("a.dat"));
        }
        EXPECT_EQ(expected, r.output);
        const auto slots = Slots();
        EXPECT_EQ(0u, slots.count("abcdefghijkl"));
        EXPECT_EQ(0u, slots.count("abcdefghijklm"));
    }
    // Twelve characters are a name.
    const RunResult r = Run({"+abcdefghijkl"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(Inserted("abcdefghijkl"), r.output);
    EXPECT_EQ(Noise(40, 1).size(), Slots().at("abcdefghijkl").size);
}

// A file whose type the tool does not store is refused with the reason and
// the option that stores it; nothing is stored, and a replace keeps the
// entry it would have replaced. The option it names then works.
TEST_F(CliItems, FilesOfATypeNotStoredSayWhatStoresThem) {
    struct Case {
        Args args;
        int status;
        std::string output;
    } cases[] = {
        {{"@pic.pcx"}, 255,
         "\nInserting pic.pcx...\nUnable to add pic.pcx: it is not a PCX image of 8 or 24 bits per pixel; @pic.pcx "
         "-data stores it unconverted.\n\n"},
        {{"+text.pcx"}, 255,
         "\nInserting text.pcx...\nUnable to add text.pcx: it is not a PCX image of 8 or 24 bits per pixel; "
         "+text.pcx -data stores it unconverted.\n\n"},
        {{"@mono.pcx"}, 255,
         "\nInserting mono.pcx...\nUnable to add mono.pcx: it holds 1 plane of 1 bit, 2 colours, which is not converted "
         "to a picture entry; save it as a PCX or PNG image of 256 colours or of 24-bit colour.\n\n"},
        {{"@tiles.bmp"}, 255,
         "\nInserting tiles.bmp...\nUnable to add tiles.bmp: Tileset files are not converted; @tiles.bmp -type:69 "
         "stores it unconverted.\n\n"},
        {{"@cut.pcx"}, 255,
         "\nInserting cut.pcx...\nUnable to convert image cut.pcx: it ends before its last scan line.\n\n"},
        // The list file only adds: its advice is a + line.
        {{"-rebuild"}, 255,
         "\nRebuilding 2 items...\n\nAdding text.pcx...\nUnable to add text.pcx: it is not a PCX image of 8 or 24 "
         "bits per pixel; +text.pcx -data stores it unconverted.\n\n"
         "\nAdding tiles.bmp...\nUnable to add tiles.bmp: Tileset files are not converted; +tiles.bmp -type:69 "
         "stores it unconverted.\n\n"},
    };
    Bytes cut = ReadFile(pcx_test::fixture("pcx/nb_24.pcx"));
    cut.pop_back();
    ASSERT_EQ(0, Run({"-list"}).status);
    PutFixture("nb_256.pcx", "pic.pcx");
    PutFixture("nb_24.pcx", "cut.pcx");
    ASSERT_EQ(0, Run({"+pic.pcx", "+cut.pcx"}).status);
    const Bytes before = Archive();
    WriteText(dir / "pic.pcx", "a text file that is called pic.pcx\n");
    WriteText(dir / "text.pcx", "another one\n");
    Put("cut.pcx", cut);
    PutFixture("nb_1bit.pcx", "mono.pcx");
    Put("tiles.bmp", Noise(64));
    WriteText(dir / "keglist.txt", "@text.pcx\n+tiles.bmp\n");
    for (const Case& c : cases) {
        const RunResult r = Run(c.args);
        EXPECT_EQ(c.status, r.status) << Joined(c.args);
        EXPECT_EQ(c.output, r.output) << Joined(c.args);
        EXPECT_EQ(before, Archive()) << Joined(c.args);
    }
    // What the messages advise stores the files as they are.
    ASSERT_EQ(0, Run({"@pic.pcx", "-data", "+tiles.bmp", "-type:69", "+mono.pcx", "-data"}).status);
    const auto slots = Slots();
    EXPECT_EQ(1u, slots.at("pic.pcx").type);
    EXPECT_EQ(35u, slots.at("pic.pcx").size);
    EXPECT_EQ(69u, slots.at("tiles.bmp").type);
    EXPECT_EQ(1u, slots.at("mono.pcx").type);
}

// The rebuild's status: -1 once an item was not stored for a reason, 0
// otherwise (an item stored already is no failure); every list line naming
// a missing file gets a line of its own.
TEST_F(CliItems, RebuildStatusAndOutput) {
    struct Case {
        std::string list;
        int status;
        std::string output;  // "#" stands for the offset b.dat was added at
    } cases[] = {
        {"+b.dat\n+a.dat\n@a.dat -data\n", 0,
         "\nRebuilding 3 items...\n\nAdding a.dat...\n\nAdding a.dat...\n\nAdding b.dat...\nb.dat added at file "
         "offset: #\n"},
        {"+gone.dat\n+b.dat\n+gone.dat\n@also.gone\n", 255,
         "Unable to add gone.dat: there is no such file.\n\nUnable to add gone.dat: there is no such file.\n\n"
         "Unable to add also.gone: there is no such file.\n\n\nRebuilding 1 items...\n\nAdding b.dat...\nb.dat "
         "added at file offset: #\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        Fresh();
        Put("a.dat", Noise(10, 1));
        Put("b.dat", Noise(20, 2));
        ASSERT_EQ(0, Run({"+a.dat"}).status);
        WriteText(dir / "keglist.txt", c.list);
        const RunResult r = Run({"-rebuild"});
        EXPECT_EQ(c.status, r.status);
        std::string expected = c.output;
        expected.replace(expected.find('#'), 1, std::to_string(Slots().at("b.dat").offset));
        EXPECT_EQ(expected, r.output);
        EXPECT_EQ(Noise(10, 1).size(), Slots().at("a.dat").size);
    }
}

// Several items in one run are stored in name order, each by its own sign
// and option: + adds, @ replaces, -data and -type:N store the file as it is.
TEST_F(CliItems, SeveralItemsAreStoredInNameOrderEachByItsRule) {
    ASSERT_EQ(0, Run({"-list"}).status);
    Put("c.dat", Noise(300, 1));
    ASSERT_EQ(0, Run({"+c.dat"}).status);
    PutFixture("nb_256.pcx", "a.pcx");
    WriteText(dir / "b.txt", "some text\n");
    Put("c.dat", Noise(300, 2));
    Put("d.snd", Noise(50, 3));
    const RunResult r = Run({"+d.snd", "-type:32", "+b.txt", "@c.dat", "-data", "+a.pcx"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(Inserted("a.pcx") + Inserted("b.txt") + Inserted("c.dat") + Inserted("d.snd"), r.output);
    const Bytes archive = Archive();
    ASSERT_EQ(4u, SlotCountOf(archive));
    const uint32_t types[] = {16, 2, 1, 32};
    const char* names[] = {"a.pcx", "b.txt", "c.dat", "d.snd"};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(names[i], SlotOf(archive, i).name);
        EXPECT_EQ(types[i], SlotOf(archive, i).type) << names[i];
    }
    // Replaced in place: the old bytes are gone.
    EXPECT_EQ(320092u, SlotOf(archive, 2).offset);
    EXPECT_EQ(Noise(300, 2), Bytes(archive.begin() + 320092, archive.begin() + 320392));
}

// The status of a run with several items: -1 when any item failed, else 4
// when any + item was present, else 0. One item keeps its own status.
// A name that cannot be looked at (a folder without search permission) is
// an error of its own, not a missing file.
TEST_F(CliItems, ANameThatCannotBeLookedAtIsReportedAsSuch) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows folders have no search permission to take away";
#else
    ASSERT_TRUE(MakeFolder(dir / "sub"));
    Put("sub/x.dat", Noise(10, 1));
    ASSERT_EQ(0, ::chmod((dir / "sub").c_str(), 0));
    ASSERT_EQ(0, RunTool(dir.path(), {"-list"}).status);
    ASSERT_EQ(0, ::chmod((dir / "ecbitmap.keg").c_str(), 0666));
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0777));
    RunOptions options;
    options.unprivileged = ::geteuid() == 0;
    const RunResult r = RunTool(dir.path(), {"+sub/x.dat"}, options);
    ::chmod((dir / "sub").c_str(), 0755);
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("Unable to add sub/x.dat: Permission denied.\n\n", r.output);
#endif
}

TEST_F(CliItems, StatusOfSeveralItems) {
    const std::string present =
        "\nInserting old.dat...\nAn item named old.dat already exists!\nUse @old.dat to replace it. The stored "
        "old.dat is unchanged.\n\n";
    const std::string missing = "Unable to add missing.dat: there is no such file.\n\n";
    const std::string empty = "\nInserting empty.dat...\nUnable to add empty.dat: the file is empty.\n\n";
    struct Case {
        Args args;
        int status;
        std::string output;  // "*" stands for the insert of new.dat, "=" for the replace of old.dat
    } cases[] = {
        {{"+new.dat"}, 0, "*"},
        {{"+old.dat"}, 4, present},
        {{"@old.dat"}, 0, "="},
        {{"+new.dat", "+old.dat"}, 4, "*" + present},
        {{"@old.dat", "+new.dat"}, 0, "*="},
        {{"+new.dat", "+missing.dat"}, 255, missing + "*"},
        {{"+old.dat", "+missing.dat"}, 255, missing + present},
        {{"+new.dat", "+empty.dat"}, 255, empty + "*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        Fresh();
        Put("old.dat", Noise(20, 1));
        ASSERT_EQ(0, Run({"+old.dat"}).status);
        Put("old.dat", Noise(20, 2));
        Put("new.dat", Noise(30, 3));
        Put("empty.dat", {});
        const RunResult r = Run(c.args);
        EXPECT_EQ(c.status, r.status);
        std::string expected;
        for (const char ch : c.output) {
            if (ch == '*') {
                expected += Inserted("new.dat");
            } else if (ch == '=') {
                expected += Inserted("old.dat");
            } else {
                expected += ch;
            }
        }
        EXPECT_EQ(expected, r.output);
        const auto slots = Slots();
        const bool replaced = c.args[0] == "@old.dat";
        const Bytes archive = Archive();
        const RawSlot old = slots.at("old.dat");
        EXPECT_EQ(replaced ? Noise(20, 2) : Noise(20, 1),
                  Bytes(archive.begin() + old.offset, archive.begin() + old.offset + old.size));
        EXPECT_EQ(expected.find("new.dat") != std::string::npos, slots.count("new.dat") == 1);
        EXPECT_EQ(0u, slots.count("empty.dat"));
    }
}

// A name with wildcards that reaches the tool as it is (no file of the
// shell's pattern, or no shell) is expanded by the tool, in name order, the
// option after it going with every file; no match is a failure.
TEST_F(CliItems, WildcardsAreExpandedByTheTool) {
    struct Case {
        Args args;
        int status;
        std::vector<std::string> stored;  // inserted in this order
        std::string refusals;              // printed before the inserts
        uint32_t type = 0;                 // of every stored entry, when not 0
    } cases[] = {
        {{"+*.pcx"}, 0, {"a.pcx", "b.pcx"}, ""},
        {{"+[ab].pcx", "-type:5"}, 0, {"a.pcx", "b.pcx"}, "", 5},
        // The pattern may be longer than a name; what it matches may not.
        {{"+[abcdefghij].pcx"}, 0, {"a.pcx", "b.pcx"}, ""},
        {{"@*.txt", "-data"}, 0, {"n.txt", "o.txt"}, "", 1},
        {{"+*.zzz"}, 255, {}, "Unable to add *.zzz: no file matches it.\n\n"},
        {{"+a.pcx", "+*.zzz"}, 255, {"a.pcx"}, "Unable to add *.zzz: no file matches it.\n\n"},
        {{"+*.long"}, 255, {"x.long"},
         "Unable to add averyvery.long: entry names hold at most 12 characters.\n\n"},
#ifdef _WIN32
        // No file name holds a wildcard here: the pattern it is.
        {{"+q?.dat"}, 0, {"qa.dat"}, ""},
#else
        // A file of that very name is the file meant.
        {{"+q?.dat"}, 0, {"q?.dat"}, ""},
#endif
        // The archive and its journal are never taken for files to store.
        {{"+*.keg*"}, 0, {"old.keg"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        Fresh();
        PutFixture("nb_256.pcx", "a.pcx");
        PutFixture("nb_24.pcx", "b.pcx");
        WriteText(dir / "n.txt", "n\n");
        WriteText(dir / "o.txt", "o\n");
        Put("x.long", Noise(5, 1));
        Put("averyvery.long", Noise(5, 2));
#ifndef _WIN32
        Put("q?.dat", Noise(5, 3));
#endif
        Put("qa.dat", Noise(5, 4));
        Put("old.keg", Noise(5, 5));
        Put("ecbitmap.keg-journal", Noise(5, 6));
        const RunResult r = Run(c.args);
        EXPECT_EQ(c.status, r.status);
        std::string expected = c.refusals;
        for (const std::string& name : c.stored) expected += Inserted(name);
        EXPECT_EQ(expected, r.output);
        const auto slots = Slots();
        EXPECT_EQ(c.stored.size(), slots.size());
        for (const std::string& name : c.stored) {
            ASSERT_EQ(1u, slots.count(name)) << name;
            if (c.type != 0) {
                EXPECT_EQ(c.type, slots.at(name).type) << name;
            }
        }
    }
}

// -extract and -delete take several names: 1 (extract) or 0 (delete) when
// each one was there, -1 otherwise; a single name keeps the old statuses.
TEST_F(CliItems, ExtractAndDeleteTakeSeveralNames) {
    const std::string absent = "File doesn't exist!\n\n";
    struct Case {
        Args args;
        int status;
        std::string output;
        std::vector<std::string> written;  // files extracted
        std::vector<std::string> left;     // entries left
    } cases[] = {
        {{"-extract", "a.dat", "B.DAT"}, 1, "", {"a.dat", "B.DAT"}, {"a.dat", "b.dat"}},
        {{"-extract", "a.dat", "nothere", "b.dat"}, 255, absent, {"a.dat", "b.dat"}, {"a.dat", "b.dat"}},
        {{"-extract", "nothere"}, 0, absent, {}, {"a.dat", "b.dat"}},
        {{"-delete", "b.dat", "A.dat"}, 0, "b.dat deleted\nA.dat deleted\n", {}, {}},
        {{"-delete", "a.dat", "nothere", "b.dat"}, 255, "a.dat deleted\n" + absent + "b.dat deleted\n", {}, {}},
        {{"-delete", "nothere"}, 0, absent, {}, {"a.dat", "b.dat"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        Fresh();
        Put("a.dat", Noise(10, 1));
        Put("b.dat", Noise(20, 2));
        ASSERT_EQ(0, Run({"+a.dat", "+b.dat"}).status);
        RemoveFile(dir / "a.dat");
        RemoveFile(dir / "b.dat");
        const RunResult r = Run(c.args);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.output, r.output);
        for (const std::string& name : c.written) {
            EXPECT_EQ(name[0] == 'a' ? Noise(10, 1) : Noise(20, 2), ReadFile(dir / name)) << name;
        }
        EXPECT_FALSE(Exists(dir / "nothere"));
        std::vector<std::string> left;
        for (const auto& slot : Slots()) left.push_back(slot.first);
        EXPECT_EQ(c.left, left);
    }
}

// -f PATH (or --file PATH) as the first two words: every command works on
// that archive, created when missing exactly as the default one; packed.keg,
// keglist.txt and extracted files stay in the current folder, and the
// default archive is never created.
TEST_F(CliItems, AnotherArchiveWithDashF) {
    ASSERT_TRUE(MakeFolder(dir / "sub"));
    Put("a.dat", Noise(10, 1));
    Put("b.dat", Noise(20, 2));
    WriteText(dir / "keglist.txt", "+b.dat\n");
    WriteText(dir / "sub/keglist.txt", "+a.dat\n");  // not the one -rebuild reads
    const std::string noPath =
        "Could not parse the archive's name from the command line: -f takes it as the next word.\n\n";
    struct Case {
        Args args;
        int status;
        std::string output;  // "#" stands for the offset b.dat was added at
    } cases[] = {
        {{"-f"}, 255, noPath},
        {{"--file"}, 255, noPath},
        {{"-f", "sub/o.keg", "--version"}, 0, "tarvex " TARVEX_VERSION "\n"},
        // Checking neither creates the archive nor the default one.
        {{"-f", "sub/o.keg", "-verify"}, 1,
         "\nUnable to open KEG file sub/o.keg\n\nsub/o.keg cannot be opened: No such file or directory.\n\n"},
        {{"-f", "sub/o.keg", "-list"}, 0,
         "\nCreating KEG file: sub/o.keg\n\nEntries in KEG file. (0 entries)\n\n\n       Used Space: 0\n     Wasted "
         "Space: 0\nCompression Ratio: n/a\n"},
        {{"-f", "sub/o.keg", "-bogus"}, 255, "Unknown command -bogus; run tarvex -h for help.\n\n"},
        {{"--file", "sub/o.keg", "+a.dat"}, 0, "\nInserting a.dat...\na.dat added at file offset: 320092\n"},
        {{"-f", "sub/o.keg", "-rebuild"}, 0,
         "\nRebuilding 1 items...\n\nAdding b.dat...\nb.dat added at file offset: #\n"},
        {{"-f", "sub/o.keg", "-pack"}, 0, ""},
        {{"-f", "sub/o.keg", "-unpack", "out"}, 0, "a.dat written\nb.dat written\n"},
        {{"-f", "sub/o.keg", "-extract", "b.dat"}, 1, ""},
        {{"-f", "sub/o.keg", "-verify"}, 0, "Checked 2 entries of sub/o.keg: 0 problems, 0 bytes wasted.\n"
                                                       "2 entries stored raw: checked for their place only.\n"},
        {{"-f", "sub/o.keg", "-delete", "a.dat"}, 0, "a.dat deleted\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        if (c.args.back() == "b.dat") RemoveFile(dir / "b.dat");
        const RunResult r = Run(c.args);
        EXPECT_EQ(c.status, r.status);
        std::string expected = c.output;
        if (const size_t hash = expected.find('#'); hash != std::string::npos) {
            expected.replace(hash, 1, std::to_string(SlotsOf(ReadFile(dir / "sub/o.keg")).at("b.dat").offset));
        }
        EXPECT_EQ(expected, r.output);
        EXPECT_FALSE(Exists(dir / "ecbitmap.keg"));
        EXPECT_FALSE(Exists(dir / "sub/ecbitmap.keg"));
        EXPECT_FALSE(Exists(dir / "sub/packed.keg"));
    }
    // The created archive is the default one's bytes, and the pack and the
    // extract wrote into the current folder.
    Bytes created = FreshArchive();
    const Bytes packed = ReadFile(dir / "packed.keg");
    ASSERT_EQ(2u, SlotCountOf(packed));
    EXPECT_EQ("a.dat", SlotOf(packed, 0).name);
    EXPECT_EQ(Noise(20, 2), ReadFile(dir / "b.dat"));
    EXPECT_EQ(Noise(10, 1), ReadFile(dir / "out/a.dat"));
    // (Each line records its entry as stored as it is, with its payload's
    // CRC-32.)
    const auto crc = [](const Bytes& b) { return static_cast<unsigned long>(crc32(0, b.data(), static_cast<uInt>(b.size()))); };
    EXPECT_EQ(TextBytes(Format("+a.dat -stream:0:00000000:0:%08lx\n+b.dat -stream:0:00000000:0:%08lx\n",
                               crc(Noise(10, 1)), crc(Noise(20, 2)))),
              ReadFile(dir / "out/keglist.txt"));
    const Bytes after = ReadFile(dir / "sub/o.keg");
    ASSERT_EQ(1u, SlotCountOf(after));
    EXPECT_EQ("b.dat", SlotOf(after, 0).name);
    ASSERT_TRUE(RemoveFile(dir / "sub/o.keg"));
    ASSERT_EQ(0, Run({"-f", "sub/o.keg", "-list"}).status);
    EXPECT_EQ(created, ReadFile(dir / "sub/o.keg"));
    // A missing folder on the way is not made.
    const RunResult r = Run({"-f", "nowhere/o.keg", "-list"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("\nCreating KEG file: nowhere/o.keg\n\n\nUnable to create KEG file nowhere/o.keg\n\n"
              "nowhere/o.keg cannot be created: No such file or directory.\n\n",
              r.output);
    // Only a command comes after the path: the usage, and no archive.
    const RunResult usage = Run({"-f", "x.keg"});
    EXPECT_EQ(255, usage.status);
    EXPECT_EQ(Run({}).output, usage.output);
    EXPECT_FALSE(Exists(dir / "x.keg"));
}

// The journal of an archive -f names is PATH-journal beside it: the next run
// on that archive rolls a change left there back; the default archive's
// journal is none of its business.
TEST_F(CliItems, TheJournalFollowsThePath) {
    ASSERT_TRUE(MakeFolder(dir / "sub"));
    Put("a.dat", Noise(10, 1));
    Put("b.dat", Noise(20, 2));
    ASSERT_EQ(0, Run({"-f", "sub/o.keg", "+a.dat"}).status);
    const Bytes before = ReadFile(dir / "sub/o.keg");
    ASSERT_EQ(0, Run({"-f", "sub/o.keg", "+b.dat"}).status);
    // What a run adding b.dat that was cut short leaves: the directory's old
    // bytes and the old length.
    const Bytes after = ReadFile(dir / "sub/o.keg");
    ASSERT_EQ(0, WriteJournalOfChange(dir / "sub/o.keg-journal", dir / "sub/o.keg", before, after));
    const Bytes stray = ReadFile(dir / "sub/o.keg-journal");
    WriteFile(dir / "ecbitmap.keg-journal", stray);

    RunResult r = Run({"-f", "sub/o.keg", "-verify"});  // reads only: says so, changes nothing
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("sub/o.keg-journal holds a change that was cut short; the next run that may write sub/o.keg rolls it "
              "back.\n\nChecked KEG file sub/o.keg as it stands, with the change its journal holds not yet rolled "
              "back: 1 problem, 0 bytes wasted.\n",
              r.output);
    r = Run({"-f", "sub/o.keg", "-list"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(before, ReadFile(dir / "sub/o.keg"));
    EXPECT_FALSE(Exists(dir / "sub/o.keg-journal"));
    EXPECT_EQ(stray, ReadFile(dir / "ecbitmap.keg-journal"));
    EXPECT_FALSE(Exists(dir / "ecbitmap.keg"));
}

// The lock is the archive's own: a run on another archive does not wait for
// one that holds the default archive, and a run on the archive -f names
// waits for the one that holds it.
TEST_F(CliItems, TheLockFollowsThePath) {
    Put("a.dat", Noise(10, 1));
    ASSERT_EQ(0, Run({"-list"}).status);
    ASSERT_EQ(0, Run({"-f", "o.keg", "-list"}).status);
    // This process holds the lock the way the tool takes it.
    auto lock = [&](const std::string& name) {
        platform::File file;
        EXPECT_EQ(0, file.Open(platform::SystemEnv(), dir / name, platform::File::Mode::ReadWrite));
        EXPECT_EQ(0, file.LockExclusive());
        return file;
    };
    RunOptions guarded;
    guarded.guarded = true;  // a run that waited would be ended after 30 s
    platform::File held = lock("ecbitmap.keg");
    const RunResult free = RunTool(dir.path(), {"-f", "o.keg", "+a.dat"}, guarded);
    EXPECT_EQ(0, free.status);
    held.Close();

    held = lock("o.keg");
    Process waiter = StartTool(dir.path(), {"-f", "o.keg", "-delete", "a.dat"});
    ASSERT_TRUE(waiter.started()) << waiter.startError();
#ifdef __linux__
    // The run shows up in /proc/locks waiting for the lock on o.keg.
    const std::string inode = ":" + std::to_string(held.Id().inode) + " ";
    bool waiting = false;
    for (int tries = 0; tries < 3000 && !waiting; ++tries) {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);) {
            const bool blocked = line.find("->") != std::string::npos;
            if (blocked && line.find(" " + std::to_string(waiter.id()) + " ") != std::string::npos &&
                line.find(inode) != std::string::npos) {
                waiting = true;
            }
        }
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(waiting);
#else
    // No list of waiting locks to look at: the run is still there after a
    // while, and has changed nothing.
    EXPECT_FALSE(waiter.Wait(3000));
#endif
    EXPECT_EQ(1u, SlotCountOf(ReadFile(dir / "o.keg")));
    held.Close();
    const RunResult waited = ResultOf(waiter.Finish());
    EXPECT_EQ(0, waited.status);
    EXPECT_EQ(0u, SlotCountOf(ReadFile(dir / "o.keg")));
}

// A pack of the archive into itself puts a new file under its name while a
// run waits for the lock with the old one open (Windows: a rename over a
// file that runs of the tool hold open); the waiting run then finds the new
// file and makes its change there.
TEST_F(CliItems, ACompactReplacesTheFileARunWaitsOn) {
    Put("a.dat", Noise(100, 1));
    Put("b.dat", Noise(200, 2));
    ASSERT_EQ(0, Run({"-f", "o.keg", "+a.dat", "+b.dat"}).status);
    Put("a.dat", Noise(300, 3));
    ASSERT_EQ(0, Run({"-f", "o.keg", "@a.dat"}).status);  // appended: 100 bytes wasted
    tarvex::ArchiveHandle archive(platform::SystemEnv());
    ASSERT_TRUE(archive.Open(dir / "o.keg", false).ok());
    Process waiter = StartTool(dir.path(), {"-f", "o.keg", "-delete", "b.dat"});
    ASSERT_TRUE(waiter.started()) << waiter.startError();
    EXPECT_FALSE(waiter.Wait(1000));
    std::vector<tarvex::ArchiveStatus> leftOut;
    const tarvex::ArchiveStatus packed = archive.Pack(dir / "o.keg", &leftOut);
    EXPECT_TRUE(packed.ok()) << packed.err;
    const size_t compacted = ReadFile(dir / "o.keg").size();
    EXPECT_EQ(320092u + 300 + 200, compacted);
    archive.Close();
    const RunResult r = ResultOf(waiter.Finish());
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("b.dat deleted\n", r.output);
    const Bytes after = ReadFile(dir / "o.keg");
    ASSERT_EQ(1u, SlotCountOf(after));
    EXPECT_EQ("a.dat", SlotOf(after, 0).name);
    EXPECT_EQ(compacted, after.size()) << "the compacted file was not the one changed";
    EXPECT_EQ((std::vector<std::string>{"a.dat", "b.dat", "o.keg"}), NamesIn(dir.path()));
}

// The type word -type:N (any letter case, N from 0 to 4294967295) stores
// the file as it is with type N, on the command line and in the list file;
// a malformed one refuses its item and nothing of it is stored. The listing
// shows the type's name, or the number of a code without one.
TEST_F(CliItems, TheTypeWord) {
    const auto bad = [](const std::string& word) {
        return "Unable to add a.dat: the type word " + word +
               " takes a number from 0 to 4294967295, as in -type:32.\n\n";
    };
    struct Case {
        Args args;
        int status;
        std::string refusals;
        std::map<std::string, uint32_t> stored;
    } cases[] = {
        {{"+a.dat", "-type:0"}, 0, "", {{"a.dat", 0}}},
        {{"+a.dat", "-TYPE:4294967295"}, 0, "", {{"a.dat", 4294967295u}}},
        {{"+a.dat", "-Type:00032"}, 0, "", {{"a.dat", 32}}},
        {{"+p.pcx", "-type:16"}, 0, "", {{"p.pcx", 16}}},  // the PCX file's own bytes
        {{"+a.dat", "-type:"}, 255, bad("-type:"), {}},
        {{"+a.dat", "-type:x"}, 255, bad("-type:x"), {}},
        {{"+a.dat", "-type:4294967296"}, 255, bad("-type:4294967296"), {}},
        {{"+a.dat", "-type:-1"}, 255, bad("-type:-1"), {}},
        {{"+a.dat", "-type:+1"}, 255, bad("-type:+1"), {}},
        {{"+a.dat", "-type:1x"}, 255, bad("-type:1x"), {}},
        {{"+a.dat", "-type:x", "+b.dat", "-type:1234"}, 255, bad("-type:x"), {{"b.dat", 1234}}},
        {{"-rebuild"}, 255, bad("-type:99999999999"), {{"b.dat", 96}, {"p.pcx", 17}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        Fresh();
        Put("a.dat", Noise(40, 1));
        Put("b.dat", Noise(50, 2));
        PutFixture("nb_24.pcx", "p.pcx");
        WriteText(dir / "keglist.txt", "+a.dat -type:99999999999\n+b.dat,-tYpE:96\n\"+p.pcx\" \"-type:17\"\n");
        const RunResult r = Run(c.args);
        EXPECT_EQ(c.status, r.status);
        std::string expected = c.refusals;
        if (c.args[0] == "-rebuild") expected += Format("\nRebuilding %zu items...\n", c.stored.size());
        for (const auto& entry : c.stored) {
            expected += (c.args[0] == "-rebuild" ? "\nAdding " : "\nInserting ") + entry.first + "...\n" +
                        Added(entry.first);
        }
        EXPECT_EQ(expected, r.output);
        const auto slots = Slots();
        ASSERT_EQ(c.stored.size(), slots.size());
        for (const auto& entry : c.stored) {
            const RawSlot& slot = slots.at(entry.first);
            EXPECT_EQ(entry.second, slot.type) << entry.first;
            EXPECT_EQ(ReadFile(dir / entry.first).size(), slot.size) << entry.first;  // unconverted
        }
    }
    // The listing: names it has, numbers for the rest.
    Fresh();
    Put("a.dat", Noise(4, 1));
    Put("b.dat", Noise(4, 2));
    Put("c.dat", Noise(4, 3));
    Put("d.dat", Noise(4, 4));
    ASSERT_EQ(0, Run({"+a.dat", "-type:0", "+b.dat", "-type:1234", "+c.dat", "-type:4294967295", "+d.dat",
                      "-type:69"})
                     .status);
    const RunResult r = Run({"-list"});
    const char* labels[] = {"Null", "1234", "4294967295", "Tileset"};
    size_t at = 0;
    for (const char* label : labels) {
        at = r.output.find(std::string("  Type: ") + label + "\n", at);
        EXPECT_NE(std::string::npos, at) << label << "\n" << r.output;
    }
}

// Runs python3's JSON parser on the file at path and prints, one per line,
// what it found: the archive, each entry as hex-of-name type typeName offset
// size csize, then the three figures. "not parsed: ..." when the file is no
// JSON document (constants such as NaN are refused too).
// What Python 3 reads from a JSON listing, or kNoPython where it cannot be
// started (under Wine: this machine's programs are no Windows programs).
const std::string kNoPython = "python3 cannot be started here";
std::string ParsedByPython(const std::string& path) {
    const std::string script = path + ".py";
    WriteText(script,
              "import json, sys\n"
              "def refuse(c): sys.exit('constant ' + c)\n"
              "d = json.load(open(sys.argv[1], encoding='utf-8'), parse_constant=refuse)\n"
              "print(d['archive'])\n"
              "for e in d['entries']:\n"
              "    keys = ['csize', 'name', 'offset', 'size', 'type', 'typeName']\n"
              "    assert sorted(e) in (keys, sorted(keys + ['name_hex'])), e\n"
              "    name = e.get('name_hex') or e['name'].encode('utf-8').hex()\n"
              "    print(name, e['type'], e['typeName'], e['offset'], e['size'], e['csize'])\n"
              "r = d['compressionRatio']\n"
              "print(d['usedSpace'], d['wastedSpace'], r if r is None else '%.2f' % r)\n");
    const ProcessResult r = RunProcess("python3", {script, path});
    if (!r.exited && r.signal == 0) return kNoPython;
    return r.exited && r.status == 0 ? r.output : "not parsed: " + r.output + r.errors;
}

std::string Hex(const std::string& bytes) {
    std::string hex;
    for (const char c : bytes) hex += Format("%02x", static_cast<unsigned char>(c));
    return hex;
}

// -list -json is one JSON document: every used slot with its name (bytes
// outside printable ASCII, quotes and backslashes escaped), type, type name
// (null for a code without one), offset, size and csize, and the space
// figures (the ratio null without payload); an archive the run creates too.
TEST_F(CliItems, JsonListing) {
    using testing_support::CraftedEntry;
    std::vector<CraftedEntry> entries = {
        testing_support::RawEntry("\x01tab\tx", Noise(7, 1), 0),
        testing_support::RawEntry("back\\slash", Noise(9, 2), 1234),
        testing_support::CompressedEntry("plain.txt", Compressible(500), 2),
        testing_support::RawEntry("q\"uote", Noise(11, 3), 4294967295u),
        testing_support::RawEntry("sixteen_bytes_xx", Noise(13, 4), 69),  // no NUL in the name field
        testing_support::RawEntry("\xe9t\xe9\x7f", Noise(5, 5), 96),
    };
    Bytes image = testing_support::BuildArchive(entries);
    image.insert(image.end(), 100, 0);  // bytes no entry covers
    WriteFile(dir / "ecbitmap.keg", image);
    RunResult r = Run({"-list", "-JSON"});
    EXPECT_EQ(0, r.status);
    std::string expected = "{\n  \"archive\": \"ecbitmap.keg\",\n  \"entries\": [\n";
    const char* jsonNames[] = {"\\u0001tab\\u0009x", "back\\\\slash", "plain.txt", "q\\\"uote", "sixteen_bytes_xx",
                               // not UTF-8: each stray byte as U+FFFD, the exact bytes beside
                               "\\ufffdt\\ufffd\\u007f\", \"name_hex\": \"e974e97f"};
    const char* typeNames[] = {"\"Null\"", "null", "\"Text\"", "null", "\"Tileset\"", "\"Palette\""};
    std::string parsed = "ecbitmap.keg\n";
    uint64_t used = 0, payload = 0;
    for (uint32_t i = 0; i < entries.size(); ++i) {
        const RawSlot s = SlotOf(image, i);
        expected += Format("    {\"name\": \"%s\", \"type\": %u, \"typeName\": %s, \"offset\": %u, \"size\": %u, "
                           "\"csize\": %u}%s\n",
                           jsonNames[i], s.type, typeNames[i], s.offset, s.size, s.csize,
                           i + 1 < entries.size() ? "," : "");
        const std::string quoted = typeNames[i];
        const std::string typeName = quoted[0] == '"' ? quoted.substr(1, quoted.size() - 2) : "None";
        parsed += Format("%s %u %s %u %u %u\n", Hex(s.name).c_str(), s.type, typeName.c_str(), s.offset, s.size,
                         s.csize);
        used += s.csize ? s.csize : s.size;
        payload += s.size;
    }
    const double ratio = static_cast<double>(used) / static_cast<double>(payload) * 100.0;
    expected += Format("  ],\n  \"usedSpace\": %llu,\n  \"wastedSpace\": 100,\n  \"compressionRatio\": %.2f\n}\n",
                       static_cast<unsigned long long>(used), ratio);
    EXPECT_EQ(expected, r.output);
    WriteText(dir / "listing.json", r.output);
    parsed += Format("%llu 100 %.2f\n", static_cast<unsigned long long>(used), ratio);
    const std::string read = ParsedByPython(dir / "listing.json");
    if (read != kNoPython) {
        EXPECT_EQ(parsed, read);
    }

    // A fresh archive, created by the listing itself and named by -f, in a
    // name that JSON escapes (Windows names hold no quote: there the
    // backslash of the path is the one escaped).
#ifdef _WIN32
    const std::string odd = "sub\\new.keg", oddJson = "sub\\\\new.keg", oddFile = "sub/new.keg";
#else
    const std::string odd = "new \"one\".keg", oddJson = "new \\\"one\\\".keg", oddFile = odd;
#endif
    MakeFolder(dir / "sub");
    r = Run({"-f", odd, "-list", "-json"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("{\n  \"archive\": \"" + oddJson + "\",\n  \"entries\": [],\n  \"usedSpace\": 0,\n"
              "  \"wastedSpace\": 0,\n  \"compressionRatio\": null\n}\n",
              r.output);
    WriteText(dir / "listing.json", r.output);
    const std::string fresh = ParsedByPython(dir / "listing.json");
    if (fresh != kNoPython) {
        EXPECT_EQ(odd + "\n0 0 None\n", fresh);
    }
    EXPECT_EQ(FreshArchive(), ReadFile(dir / oddFile));
}

}  // namespace
