// The built tool as a user meets it: run in a temporary directory, with the
// exact output, exit status and bytes written checked.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/archive_bytes.h"
#include "tests/support/harness.h"

using namespace testing_support;

namespace {

const std::string kCreating = "\nCreating KEG file: ecbitmap.keg\n\n";

std::string Line(const RawSlot& s, const char* type) {
    return Format("Name: %12s Size: %6i  CSize: %6i  Offset: %8i  Type: %s\n", s.name.c_str(),
                  static_cast<int>(s.size), static_cast<int>(s.csize), static_cast<int>(s.offset), type);
}

class Cli : public ::testing::Test {
protected:
    RunResult Run(const std::vector<std::string>& args) { return RunTool(dir.path(), args); }
    Bytes Archive() { return ReadFile(dir / "ecbitmap.keg"); }
    TempDir dir;
};

TEST_F(Cli, NoArgumentsPrintsUsageAndTouchesNothing) {
    const RunResult r = Run({});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ(0u, r.output.rfind("\nTarvex: Embercrown Saga Keg editor", 0));
    EXPECT_NE(std::string::npos, r.output.find("\n\n  Replacing a file:\n    tarvex @<file name>\n\n"));
    EXPECT_NE(std::string::npos, r.output.find("  Pack to PACKED.KEG\n    tarvex -pack\n\n"));
    for (const char* word : {"-rebuild", "-list", "-extract", "-delete", "-recompress", "-unpack", "-verify",
                             "-type:N", "-json", "-f <archive>", "keglist.txt", "ecbitmap.keg",
                             "version " TARVEX_VERSION ", built " __DATE__}) {
        EXPECT_NE(std::string::npos, r.output.find(word)) << word;
    }
    EXPECT_FALSE(Exists(dir / "ecbitmap.keg"));
}

// Help and the version: status 0, and no file is touched.
TEST_F(Cli, HelpAndVersionTouchNothing) {
    const std::string usage = Run({}).output;
    for (const char* word : {"-h", "-help", "--help", "-?", "-HELP"}) {
        const RunResult r = Run({word});
        EXPECT_EQ(0, r.status) << word;
        EXPECT_EQ(usage, r.output) << word;
    }
    for (const char* word : {"--version", "-version"}) {
        const RunResult r = Run({word});
        EXPECT_EQ(0, r.status) << word;
        EXPECT_EQ("tarvex " TARVEX_VERSION "\n", r.output) << word;
    }
    EXPECT_EQ(0, Run({"-f", "other.keg", "--help"}).status);
    EXPECT_FALSE(Exists(dir / "ecbitmap.keg"));
    EXPECT_FALSE(Exists(dir / "other.keg"));
}

// A first word with a sign that is no classic command still creates the
// archive, as it always did; a plain word is a command word, and one that is
// not known is a usage error (status 2) that creates nothing.
TEST_F(Cli, UnrecognisedCommandsStillCreateTheArchive) {
    const RunResult word = Run({"plain.txt"});
    EXPECT_EQ(2, word.status);
    EXPECT_EQ("", word.output);
    EXPECT_EQ("tarvex: Unknown command plain.txt; run tarvex --help for the commands.\n", word.errors);
    EXPECT_FALSE(Exists(dir / "ecbitmap.keg"));
    struct Case {
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {{"-pac"}, "Unknown command -pac; run tarvex -h for help.\n\n"},
        {{"-"}, "Unknown command -; run tarvex -h for help.\n\n"},
        {{""}, "Unknown command ; run tarvex -h for help.\n\n"},
        {{"+missing.txt"}, "Unable to add missing.txt: there is no such file.\n\n"},
        {{"-extract"}, "Could not parse filename from command line!\n\n"},
        {{"-DELETE"}, "Could not parse filename from command line!\n\n"},
        {{"-unpack"}, "Could not parse filename from command line!\n\n"},
    };
    bool first = true;
    for (const Case& c : cases) {
        const RunResult r = Run(c.args);
        EXPECT_EQ(255, r.status) << c.args[0];
        // Only the first run finds no archive and creates it.
        EXPECT_EQ(c.output + (first ? kCreating : ""), r.output) << c.args[0];
        EXPECT_EQ(FreshArchive(), Archive());
        first = false;
    }
}

TEST_F(Cli, InsertListExtractDeleteRoundTrip) {
    const Bytes text = TextBytes("line one\r\nline two\r\n" + std::string(500, 'x'));
    WriteFile(dir / "readme.txt", text);
    const Bytes noise = Noise(700);
    WriteFile(dir / "b.pcx", noise);  // not a PCX file at all: -data stores it raw

    RunResult r = Run({"+readme.txt"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kCreating + "\nInserting readme.txt...\nreadme.txt added at file offset: 320092\n", r.output);
    r = Run({"+b.pcx", "-DATA"});
    EXPECT_EQ(0, r.status);
    const uint32_t csize = static_cast<uint32_t>(Deflate(text).size());
    EXPECT_EQ(Format("\nInserting b.pcx...\nb.pcx added at file offset: %u\n", 320092 + csize), r.output);

    const Bytes archive = Archive();
    ASSERT_EQ(2u, SlotCountOf(archive));
    const RawSlot b = SlotOf(archive, 0), t = SlotOf(archive, 1);
    EXPECT_EQ("b.pcx", b.name);
    EXPECT_EQ(1u, b.type);  // Data, not converted
    EXPECT_EQ(0u, b.csize);
    EXPECT_EQ(2u, t.type);  // Text
    EXPECT_EQ(csize, t.csize);
    EXPECT_EQ(Deflate(text), Bytes(archive.begin() + 320092, archive.begin() + 320092 + csize));

    r = Run({"-LIST"});
    EXPECT_EQ(0, r.status);
    const int used = static_cast<int>(csize + 700);
    EXPECT_EQ("Entries in KEG file. (2 entries)\n\n" + Line(b, "Data") + Line(t, "Text") +
                  Format("\n       Used Space: %d\n     Wasted Space: 0\nCompression Ratio: %.2f%%\n", used,
                         static_cast<double>(used) / static_cast<double>(text.size() + 700) * 100.0),
              r.output);

    // Insert of a name present in another case: 4 and the message.
    WriteFile(dir / "README.TXT", TextBytes("other"));
    r = Run({"+README.TXT"});
    EXPECT_EQ(4, r.status);
    EXPECT_EQ(0u, r.output.find("\nInserting README.TXT...\nAn item named README.TXT already exists!\n"
                                "Use @README.TXT to replace it."));
    EXPECT_EQ(archive, Archive());

    RemoveFile(dir / "README.TXT");
    r = Run({"-extract", "README.TXT"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.output);
    EXPECT_EQ(text, ReadFile(dir / "README.TXT"));

    r = Run({"-extract", "nothere"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("File doesn't exist!\n\n", r.output);

    r = Run({"-delete", "B.Pcx"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("B.Pcx deleted\n", r.output);
    r = Run({"-delete", "b.pcx"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("File doesn't exist!\n\n", r.output);
    r = Run({"-list"});
    EXPECT_NE(std::string::npos, r.output.find("(1 entries)"));
    EXPECT_NE(std::string::npos, r.output.find("     Wasted Space: 700\n"));
}

TEST_F(Cli, ReplaceKeepsTheStoredSpellingAndWastesTheOldPlace) {
    WriteFile(dir / "name.dat", Noise(100));
    ASSERT_EQ(0, Run({"+name.dat"}).status);
    WriteFile(dir / "NAME.DAT", Noise(101, 5));
    RunResult r = Run({"@NAME.DAT"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("\nInserting NAME.DAT...\nNAME.DAT added at file offset: 320192\n", r.output);
    const Bytes archive = Archive();
    ASSERT_EQ(1u, SlotCountOf(archive));
    EXPECT_EQ("name.dat", SlotOf(archive, 0).name);
    EXPECT_EQ(101u, SlotOf(archive, 0).size);
    r = Run({"-list"});
    EXPECT_NE(std::string::npos, r.output.find("       Used Space: 101\n     Wasted Space: 100\n"
                                               "Compression Ratio: 100.00%\n"));
    // Replacing with a name the archive lacks adds it.
    WriteFile(dir / "new.fnt", Noise(10));
    r = Run({"@new.fnt"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(80u, SlotOf(Archive(), 1).type);
}

TEST_F(Cli, ItemsThatAreNotStored) {
    WriteFile(dir / "empty.txt", {});
    WriteFile(dir / "tiles.bmp", Noise(64));
    MakeFolder(dir / "folder");
    struct Case {
        const char* arg;
        int status;
        std::string output;
    } cases[] = {
        {"+empty.txt", 255, "\nInserting empty.txt...\nUnable to add empty.txt: the file is empty.\n\n"},
        {"+tiles.bmp", 255,
         "\nInserting tiles.bmp...\nUnable to add tiles.bmp: Tileset files are not converted; +tiles.bmp -type:69 "
         "stores it unconverted.\n\n"},
        {"@folder", 255, "\nInserting folder...\nUnable to add folder: it is a folder.\n\n"},
    };
    ASSERT_EQ(0, Run({"-list"}).status);
    for (const Case& c : cases) {
        const RunResult r = Run({c.arg});
        EXPECT_EQ(c.status, r.status) << c.arg;
        EXPECT_EQ(c.output, r.output) << c.arg;
        EXPECT_EQ(FreshArchive(), Archive()) << c.arg;
    }
}

TEST_F(Cli, FreshArchiveListing) {
    const RunResult r = Run({"-list"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kCreating + "Entries in KEG file. (0 entries)\n\n\n       Used Space: 0\n     Wasted Space: 0\n"
                          "Compression Ratio: n/a\n",
              r.output);
}

// What a run killed mid-way through a pack or an extract left under a
// temporary name goes at the next run; what a live run is writing stays.
// A file that a replacing rename set aside (where the system cannot replace
// a file that is open) goes back under its name when that is empty.
TEST_F(Cli, TemporaryFilesOfDeadRunsAreRemoved) {
    Process ended = StartTool(dir.path(), {"--version"});
    const std::string child = std::to_string(ended.id());
    ASSERT_EQ(0, ResultOf(ended.Finish()).status);
    const std::string own = std::to_string(OwnProcessId());
    const std::string dead = "packed.keg.tarvex-tmp-" + child + "-0";
    const std::string live = "x.dat.tarvex-tmp-" + own + "-3";
    const std::string alike = "notes.tarvex-tmp-" + child + "-x";  // not one of ours
    const std::string orphan = "a.dat.tarvex-old-" + child + "-1";   // a.dat is missing
    const std::string replaced = "b.dat.tarvex-old-" + child + "-2"; // b.dat took its place
    const std::string held = "c.dat.tarvex-old-" + own + "-4";       // a live run set it aside
    for (const std::string& name : {dead, live, alike, orphan, replaced, held, std::string("b.dat")}) {
        WriteFile(dir / name, Noise(100));
    }
    EXPECT_EQ(0, Run({"-list"}).status);
    EXPECT_FALSE(Exists(dir / dead));
    EXPECT_TRUE(Exists(dir / live));
    EXPECT_TRUE(Exists(dir / alike));
    EXPECT_FALSE(Exists(dir / orphan));
    EXPECT_EQ(Noise(100), ReadFile(dir / "a.dat"));
    EXPECT_FALSE(Exists(dir / replaced));
    EXPECT_TRUE(Exists(dir / held));
    EXPECT_FALSE(Exists(dir / "c.dat"));
}

TEST_F(Cli, PackAndRecompress) {
    WriteFile(dir / "b.dat", Compressible(4000));
    WriteFile(dir / "a.dat", Noise(300));
    ASSERT_EQ(0, Run({"+b.dat"}).status);
    ASSERT_EQ(0, Run({"+a.dat"}).status);
    WriteFile(dir / "a.dat", Noise(400, 2));
    ASSERT_EQ(0, Run({"@a.dat"}).status);  // appended: 300 bytes wasted
    const Bytes before = Archive();

    RunResult r = Run({"-Pack"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.output);
    EXPECT_EQ(before, Archive());
    const Bytes packed = ReadFile(dir / "packed.keg");
    const uint32_t bc = static_cast<uint32_t>(Deflate(Compressible(4000)).size());
    ASSERT_EQ(320092u + 400 + bc, packed.size());
    EXPECT_EQ("a.dat", SlotOf(packed, 0).name);
    EXPECT_EQ(320092u, SlotOf(packed, 0).offset);
    EXPECT_EQ(320492u, SlotOf(packed, 1).offset);
    EXPECT_EQ(Noise(400, 2), Bytes(packed.begin() + 320092, packed.begin() + 320492));

    r = Run({"-recompress"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(Format("a.dat added at file offset: %u\nb.dat added at file offset: 320092\n",
                     SlotOf(before, 0).offset),
              r.output);
    EXPECT_EQ(before, Archive());  // nothing shrinks further: rewritten in place
}

TEST_F(Cli, RebuildStoresListedFilesInNameOrder) {
    WriteFile(dir / "b.dat", Compressible(100));
    WriteFile(dir / "a.txt", TextBytes("text"));
    WriteFile(dir / "A.fnt", Noise(30));
    WriteFile(dir / "c.dat", Noise(30));
    WriteFile(dir / "a0.bmp", Noise(30));
    WriteText(dir / "keglist.txt", "+b.dat\r\n  +a.txt,-DATA\n/+c.dat\n@A.fnt\n+a0.bmp\n+missing\nno prefix\n+b.dat");
    // Every item that cannot be stored is reported and passed over; the run
    // goes on, and its status says that not everything was stored.
    const RunResult r = Run({"-rebuild"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ(kCreating +
                  "Unable to add missing: there is no such file.\n\n"
                  "\nRebuilding 5 items...\n"
                  "\nAdding A.fnt...\nA.fnt added at file offset: 320092\n"
                  "\nAdding a.txt...\na.txt added at file offset: 320122\n"
                  "\nAdding a0.bmp...\n"
                  "Unable to add a0.bmp: Tileset files are not converted; +a0.bmp -type:69 stores it unconverted.\n\n"
                  "\nAdding b.dat...\nb.dat added at file offset: 320126\n"
                  "\nAdding b.dat...\n",  // present already: passed over, not a failure
              r.output);
    const Bytes archive = Archive();
    ASSERT_EQ(3u, SlotCountOf(archive));
    EXPECT_EQ(80u, SlotOf(archive, 0).type);
    EXPECT_EQ(1u, SlotOf(archive, 1).type);  // -data
    EXPECT_EQ(1u, SlotOf(archive, 2).type);

    // Without a list file: -1 and why; with an empty one: 0.
    RemoveFile(dir / "keglist.txt");
    RunResult none = Run({"-rebuild"});
    EXPECT_EQ(255, none.status);
    EXPECT_EQ("Unable to read keglist.txt: No such file or directory.\n\n", none.output);
    WriteText(dir / "keglist.txt", "");
    none = Run({"-rebuild"});
    EXPECT_EQ(0, none.status);
    EXPECT_EQ("\nRebuilding 0 items...\n", none.output);
}

TEST_F(Cli, RebuildGoesOnPastItemsItCannotStore) {
    WriteFile(dir / "a.dat", Noise(10));
    WriteFile(dir / "b.dat", {});
    WriteFile(dir / "c.dat", Noise(10));
    MakeFolder(dir / "d");
    WriteText(dir / "keglist.txt", "+c.dat\n+b.dat\n+a.dat\n+d\n+a_name_too_long.dat\n+e.dat -type:x\n");
    const RunResult r = Run({"-rebuild"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ(kCreating +
                  "Unable to add a_name_too_long.dat: entry names hold at most 12 characters.\n\n"
                  "Unable to add e.dat: the type word -type:x takes a number from 0 to 4294967295, as in -type:32.\n\n"
                  "\nRebuilding 4 items...\n\nAdding a.dat...\na.dat added at file offset: 320092\n"
                  "\nAdding b.dat...\nUnable to add b.dat: the file is empty.\n\n"
                  "\nAdding c.dat...\nc.dat added at file offset: 320102\n"
                  "\nAdding d...\nUnable to add d: it is a folder.\n\n",
              r.output);
    EXPECT_EQ(2u, SlotCountOf(Archive()));
}

// An existing file that is not a usable archive is never replaced: the
// command runs with no archive open.
TEST_F(Cli, DamagedArchiveIsNeverTruncated) {
    Bytes bad = FreshArchive();
    bad[0] = 'X';
    WriteFile(dir / "ecbitmap.keg", bad);
    WriteFile(dir / "a.dat", Noise(10));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string tail;
    } cases[] = {
        // Every command that needs the archive says no more, and fails.
        {{"+a.dat"}, 1, ""},
        {{"@a.dat"}, 1, ""},
        {{"-pack"}, 1, ""},
        {{"-recompress"}, 1, ""},
        {{"-list"}, 1, ""},
        {{"-list", "-json"}, 1, ""},
        {{"-extract", "a.dat"}, 1, ""},
        {{"-delete", "a.dat"}, 1, ""},
        {{"-rebuild"}, 1, ""},
        {{"-unpack", "out"}, 1, ""},
    };
    WriteText(dir / "keglist.txt", "+a.dat\n");
    const std::string head = "\nUnable to open KEG file ecbitmap.keg\n\necbitmap.keg does not start with a KEG header.\n\n";
    for (const Case& c : cases) {
        const RunResult r = Run(c.args);
        EXPECT_EQ(c.status, r.status) << c.args[0];
        if (c.args.size() == 2 && c.args[1] == "-json") {
            // A JSON listing stays one document.
            EXPECT_EQ("{\n  \"archive\": \"ecbitmap.keg\",\n  \"error\": \"Unable to open KEG file ecbitmap.keg. "
                      "ecbitmap.keg does not start with a KEG header.\"\n}\n",
                      r.output);
        } else {
            EXPECT_EQ(head + c.tail, r.output) << c.args[0];
        }
        EXPECT_EQ(bad, Archive());
        EXPECT_FALSE(Exists(dir / "packed.keg"));
    }
    // A directory of that name is not replaced either.
    RemoveFile(dir / "ecbitmap.keg");
    MakeFolder(dir / "ecbitmap.keg");
    const RunResult r = Run({"+a.dat"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.output.find("\nUnable to open KEG file ecbitmap.keg\n\n"));
}

TEST_F(Cli, ArchiveWithoutWritePermissionIsOpenedForReading) {
    WriteFile(dir / "a.dat", Noise(10));
    ASSERT_EQ(0, Run({"+a.dat"}).status);
    ASSERT_TRUE(SetWritable(dir / "ecbitmap.keg", false));
    if (!RunsUnprivileged() && std::ofstream(PathOf(dir / "ecbitmap.keg"), std::ios::app)) {
        SetWritable(dir / "ecbitmap.keg", true);
        GTEST_SKIP() << "this user writes a read-only file all the same (Wine run as root keeps the attribute as "
                        "Unix permissions, which root passes by)";
    }
    const Bytes before = Archive();
    const std::string refused = "Unable to change KEG file ecbitmap.keg: it is open for reading only.\n\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output;
    } cases[] = {
        {{"-list"}, 0, ""},
        {{"+a.dat"}, 1, "\nInserting a.dat...\n" + refused},
        {{"@a.dat"}, 1, "\nInserting a.dat...\n" + refused},
        {{"-delete", "a.dat"}, 1, refused},
        {{"-recompress"}, 1, refused},
    };
    for (const Case& c : cases) {
        const RunResult r = RunTool(dir.path(), c.args, RunOptions{true, false});
        EXPECT_EQ(c.status, r.status) << c.args[0];
        if (!c.output.empty()) {
            EXPECT_EQ(c.output, r.output) << c.args[0];
        }
        EXPECT_EQ(before, Archive());
    }
    RemoveFile(dir / "a.dat");
    const RunResult r = RunTool(dir.path(), {"-extract", "a.dat"}, RunOptions{true, false});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(Noise(10), ReadFile(dir / "a.dat"));
    SetWritable(dir / "ecbitmap.keg", true);
}

TEST_F(Cli, ExtractNeverOverwritesTheArchiveOrAFileWithBadData) {
    WriteFile(dir / "a.dat", Compressible(1000));
    ASSERT_EQ(0, Run({"+a.dat"}).status);
    // An entry whose name is, on disk, a link to the archive itself (a hard
    // link where the system makes no symbolic ones).
    WriteFile(dir / "link.keg", Noise(5));
    ASSERT_EQ(0, Run({"+link.keg"}).status);
    ASSERT_TRUE(RemoveFile(dir / "link.keg"));
    // A reader of a file with a second name says so first.
    std::string otherNames;
    if (!MakeSymlink("ecbitmap.keg", dir / "link.keg")) {
        std::filesystem::create_hard_link(PathOf(dir / "ecbitmap.keg"), PathOf(dir / "link.keg"));
        otherNames = "KEG file ecbitmap.keg has 2 hard links: a change cut short under another of its names is not "
                     "seen here.\n\n";
    }
    Bytes archive = Archive();
    RunResult r = Run({"-extract", "link.keg"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ(otherNames + "Unable to write link.keg: it is the open KEG file itself.\n\n", r.output);
    EXPECT_EQ(archive, Archive());
    RemoveFile(dir / "link.keg");

    // A damaged stream writes no file and keeps an existing one.
    const RawSlot a = SlotOf(archive, 0);
    ASSERT_EQ("a.dat", a.name);
    archive[a.offset + a.csize / 2] ^= 0xFF;
    WriteFile(dir / "ecbitmap.keg", archive);
    WriteText(dir / "a.dat", "keep me");
    r = Run({"-extract", "a.dat"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("Entry a.dat in KEG file ecbitmap.keg is damaged.\n\n", r.output);
    EXPECT_EQ(TextBytes("keep me"), ReadFile(dir / "a.dat"));
    r = Run({"-recompress"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("Entry a.dat in KEG file ecbitmap.keg is damaged.\n\nlink.keg added at file offset: " +
                  std::to_string(SlotOf(archive, 1).offset) + "\n",
              r.output);
}

// A link under the entry's name is replaced by the extracted file; the file
// it pointed to, in another folder, stays as it was.
TEST_F(Cli, ExtractOverALinkReplacesTheLinkNotItsTarget) {
    WriteFile(dir / "a.dat", Compressible(1000));
    ASSERT_EQ(0, Run({"+a.dat"}).status);
    TempDir elsewhere;
    const Bytes theirs = Noise(4500, 3);
    WriteFile(elsewhere / "theirs.dat", theirs);
    ASSERT_TRUE(RemoveFile(dir / "a.dat"));
    if (!MakeSymlink(elsewhere / "theirs.dat", dir / "a.dat")) GTEST_SKIP() << kNoLinks;
    const RunResult r = Run({"-extract", "a.dat"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.output);
    EXPECT_FALSE(IsSymlink(dir / "a.dat")) << "the link is still there";
    EXPECT_EQ(Compressible(1000), ReadFile(dir / "a.dat"));
    EXPECT_EQ(theirs, ReadFile(elsewhere / "theirs.dat"));
}

// Lengths that cannot be stored are refused before anything is written.
// Sparse files stand in for the large ones.
TEST_F(Cli, RefusesWhatWouldPassTwoGigabytes) {
    WriteFile(dir / "a.dat", Noise(100));
    ASSERT_EQ(0, Run({"+a.dat"}).status);
    std::filesystem::resize_file(PathOf(dir / "ecbitmap.keg"), 0x7FFFFFFF - 50);
    WriteFile(dir / "a.dat", Noise(200, 2));
    RunResult r = Run({"@a.dat"});  // no longer fits in place: appended past the limit
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("\nInserting a.dat...\nUnable to store a.dat: KEG file ecbitmap.keg would grow past "
              "2147483647 bytes.\n\n",
              r.output);
    EXPECT_EQ(0x7FFFFFFFu - 50, FileSize(dir / "ecbitmap.keg"));
    std::filesystem::resize_file(PathOf(dir / "ecbitmap.keg"), 320192);

    WriteFile(dir / "huge.dat", {});
    std::filesystem::resize_file(PathOf(dir / "huge.dat"), 0x80000000LL);
    const Bytes before = Archive();
    r = Run({"+huge.dat"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("\nInserting huge.dat...\nUnable to read huge.dat: the file is too large.\n\n", r.output);
    EXPECT_EQ(before, Archive());
}

// A file that another program holds open without sharing its deletion (the
// game, an editor) cannot be replaced on Windows: pack, a pack of the
// archive into itself and extract say so, leave the file whole and remove
// their copy.
TEST_F(Cli, AFileAnotherProgramHoldsIsLeftWhole) {
#ifndef _WIN32
    GTEST_SKIP() << "only Windows lets a program keep others from replacing a file it holds open";
#endif
    WriteFile(dir / "a.dat", Compressible(3000));
    ASSERT_EQ(0, Run({"+a.dat"}).status);
    ASSERT_EQ(0, Run({"-pack"}).status);
    const std::string busy = "another program has the file open";
    const struct {
        const char* held;
        const char* share;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"packed.keg", "none", {"-pack"}, 1},
        {"packed.keg", "rw", {"-f", "packed.keg", "-pack"}, 1},  // the archive itself, compacted
        {"a.dat", "none", {"-extract", "a.dat"}, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held + std::string(" shared ") + c.share);
        const std::vector<std::string> before = NamesIn(dir.path());
        const Bytes bytes = ReadFile(dir / c.held);
        ProcessOptions inDir;
        inDir.dir = dir.path();
        Process holder = Process::Start(TARVEX_PROCESS_CHILD, {"hold", c.held, c.share}, inDir);
        ASSERT_TRUE(holder.started()) << holder.startError();
        for (int tries = 0; tries < 500 && !Exists(dir / (c.held + std::string(".held"))); ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(Exists(dir / (c.held + std::string(".held"))));
        const RunResult r = Run(c.args);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ("Unable to write " + std::string(c.held) + ": " + busy + ".\n\n", r.output);
        holder.Kill();
        holder.Finish();
        EXPECT_EQ(bytes, ReadFile(dir / c.held));
        RemoveFile(dir / (c.held + std::string(".held")));
        EXPECT_EQ(before, NamesIn(dir.path())) << "a copy was left behind";
    }
}

TEST_F(Cli, ExtractToAnUnwritableNameFails) {
    WriteFile(dir / "sub", Noise(10));
    ASSERT_EQ(0, Run({"+sub"}).status);
    RemoveFile(dir / "sub");
    MakeFolder(dir / "sub");
    const RunResult r = Run({"-extract", "sub"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("Unable to write sub: Is a directory.\n\n", r.output);
}

}  // namespace
