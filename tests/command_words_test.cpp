// The command words as a user of zip and tar meets them: statuses 0 to 3,
// errors on standard error and nothing else there, no archive made by a
// command that only reads, patterns, update passing over what is unchanged,
// compaction, and the global options on both faces.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/consistency.h"
#include "tests/support/pcx_test_files.h"
#include "tests/support/harness.h"

using namespace testing_support;

namespace {

class Words : public ::testing::Test {
protected:
    RunResult Run(const std::vector<std::string>& args) { return RunTool(dir.path(), args); }
    Bytes Archive() { return ReadFile(dir / "ecbitmap.keg"); }
    // Three entries: two texts and a picture.
    void ThreeEntries() {
        WriteText(dir / "a.txt", "alpha\n");
        WriteText(dir / "B.TXT", "beta beta beta beta\n");
        WriteFile(dir / "pic.pcx", ReadFile(pcx_test::fixture("pcx/nb_256.pcx")));
        ASSERT_EQ(0, Run({"add", "a.txt", "B.TXT", "pic.pcx"}).status);
    }
    TempDir dir;
};

// -q silences the talk around a command, never what it was asked to show.
TEST_F(Words, QuietKeepsTheAnswer) {
    ThreeEntries();
    const std::string listing = Run({"list"}).output;
    ASSERT_NE("", listing);
    EXPECT_EQ(listing, Run({"-q", "list"}).output);
    EXPECT_EQ(Run({"list", "--json"}).output, Run({"-q", "list", "--json"}).output);
    EXPECT_EQ(Run({"-list"}).output, Run({"-q", "-list"}).output);
    EXPECT_EQ("alpha\n", Run({"-q", "extract", "a.txt", "-"}).output);
    EXPECT_EQ(Run({"verify", "--json"}).output, Run({"-q", "verify", "--json"}).output);
    // Talk goes: verify's summary, add's tally.
    EXPECT_EQ("", Run({"-q", "verify"}).output);
    WriteText(dir / "c.txt", "gamma");
    const RunResult added = Run({"-q", "add", "c.txt"});
    EXPECT_EQ(0, added.status);
    EXPECT_EQ("", added.output + added.errors);
}

// Every command word that only reads says there is no archive (status 3)
// and creates none; the ones that add create it.
TEST_F(Words, OnlyAddUpdateAndBuildCreateAnArchive) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"list"}, {"extract"}, {"delete", "x"}, {"compact"}, {"verify"},
                                               {"pack"}, {"recompress"}, {"unpack", "out"}}) {
        const RunResult r = Run(args);
        EXPECT_EQ(3, r.status) << args[0];
        EXPECT_EQ("", r.output) << args[0];
        EXPECT_EQ(args[0] == "verify" ? "tarvex: Unable to open KEG file ecbitmap.keg: ecbitmap.keg cannot be opened: No "
                                        "such file or directory.\n"
                                      : "tarvex: There is no KEG file ecbitmap.keg.\n",
                  r.errors)
            << args[0];
        EXPECT_FALSE(Exists(dir / "ecbitmap.keg")) << args[0];
    }
    WriteText(dir / "keglist.txt", "");
    WriteText(dir / "a.txt", "a");
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"build"}, {"update"}, {"add", "a.txt"}}) {
        RemoveFile(dir / "ecbitmap.keg");
        EXPECT_EQ(0, Run(args).status) << args[0];
        EXPECT_TRUE(Exists(dir / "ecbitmap.keg")) << args[0];
    }
}

// A table of command lines and what they give: the status, and that an
// error is one line on standard error while standard output carries only
// the normal output.
TEST_F(Words, StatusesAndStreams) {
    ThreeEntries();
    WriteFile(dir / "ecbitmap.keg.bad", Bytes(400000, 7));
    const struct Case {
        std::vector<std::string> args;
        int status;
        const char* error;  // the one line on standard error, or "" for none
    } cases[] = {
        {{"list"}, 0, ""},
        {{"list", "*.TXT"}, 0, ""},
        {{"list", "a*", "nothing*"}, 1, "tarvex: No entry of KEG file ecbitmap.keg matches nothing*.\n"},
        {{"lst"}, 2, "tarvex: Unknown command lst; run tarvex --help for the commands.\n"},
        {{"list", "--jsn"}, 2, "tarvex: list takes no option --jsn; run tarvex --help for what it takes.\n"},
        {{"unpack"}, 2, "tarvex: Usage: tarvex unpack [--png [--key=N]] [--force] DIR.\n"},
        {{"add"}, 2, "tarvex: Usage: tarvex add [--type N | --data] [--as NAME] [--palette=RULE] [--nearest] [--key=N] FILE....\n"},
        {{"add", "--type"}, 2, "tarvex: The option --type of add takes a value after it.\n"},
        {{"add", "--type", "x", "a.txt"}, 2, "tarvex: The option --type takes a number from 0 to 4294967295, not x.\n"},
        {{"add", "nothere.dat"}, 1, "tarvex: Unable to add nothere.dat: there is no such file.\n"},
        {{"add", "*.none"}, 1, "tarvex: Unable to add *.none: no file matches it.\n"},
        {{"verify"}, 0, ""},
        {{"-f", "ecbitmap.keg.bad", "list"}, 3,
         "tarvex: Unable to open KEG file ecbitmap.keg.bad: ecbitmap.keg.bad does not start with a KEG header.\n"},
        {{"-f", "ecbitmap.keg.bad", "verify"}, 3,
         "tarvex: Unable to open KEG file ecbitmap.keg.bad: ecbitmap.keg.bad does not start with a KEG header.\n"},
        {{"--deflate=turbo", "list"}, 2,
         "tarvex: Unable to take --deflate=turbo: --deflate takes its mode after an equals sign: --deflate=zlib, "
         "--deflate=fast or --deflate=best.\n"},
        {{"-f", "-", "list"}, 2,
         "tarvex: Unable to use - as the archive: an archive is a file the tool seeks in, not a stream; give its "
         "path.\n"},
    };
    const Bytes before = Archive();
    for (const Case& c : cases) {
        const RunResult r = Run(c.args);
        std::string words;
        for (const std::string& w : c.args) words += w + " ";
        EXPECT_EQ(c.status, r.status) << words;
        EXPECT_EQ(c.error, r.errors) << words;
        if (c.status == 2 || c.status == 3) {
            EXPECT_EQ("", r.output) << words;
        }
        EXPECT_EQ(before, Archive()) << words;
    }
    // The classic face keeps its usage status for a malformed global option,
    // and prints on standard output as it always did.
    RunResult r = Run({"--deflate", "-list"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("", r.errors);
    r = Run({"-f"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("Could not parse the archive's name from the command line: -f takes it as the next word.\n\n", r.output);
}

TEST_F(Words, PatternsMatchWithoutRegardToCase) {
    ThreeEntries();
    RunResult r = Run({"list", "--bytes", "[ab].txt"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("      Size     Stored  Type      Name\n"
              "         6          6  Text      a.txt\n"
              "        20         20  Text      B.TXT\n"
              "2 entries, 26 stored in 26 (100%); 0 wasted in the archive\n",
              r.output);
    r = Run({"extract", "-C", "..", "?.txt", "Q*"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("tarvex: No entry of KEG file ecbitmap.keg matches Q*.\n", r.errors);
    EXPECT_EQ(TextBytes("alpha\n"), ReadFile(dir / "../a.txt"));
    RemoveFile(dir / "../a.txt");
    RemoveFile(dir / "../B.TXT");
}

// extract never replaces a file without --force, converts pictures unless
// --raw, writes PNG with --png, and writes one payload to standard output.
TEST_F(Words, ExtractWritesFilesAsAsked) {
    ThreeEntries();
    MakeFolder(dir / "out");
    WriteText(dir / "out/a.txt", "mine");
    RunResult r = Run({"extract", "-C", "out"});
    EXPECT_EQ(1, r.status);
    // The folder -C names and the entry, joined with the system's separator.
#ifdef _WIN32
    EXPECT_EQ("tarvex: Unable to extract a.txt: out\\a.txt is there already; --force replaces it.\n", r.errors);
#else
    EXPECT_EQ("tarvex: Unable to extract a.txt: out/a.txt is there already; --force replaces it.\n", r.errors);
#endif
    EXPECT_EQ(TextBytes("mine"), ReadFile(dir / "out/a.txt"));
    EXPECT_EQ(10, ReadFile(dir / "out/pic.pcx").at(0));  // a PCX image: the picture converted back
    r = Run({"extract", "--force", "--directory=out", "a.txt"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(TextBytes("alpha\n"), ReadFile(dir / "out/a.txt"));
    EXPECT_EQ(0, Run({"extract", "-Cout", "--raw", "--force", "pic.pcx"}).status);
    EXPECT_EQ(807u, ReadFile(dir / "out/pic.pcx").size());  // the Bitmap8 payload
    EXPECT_EQ(0, Run({"extract", "-C", "out", "--png", "pic.pcx"}).status);
    const Bytes png = ReadFile(dir / "out/pic.png");
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(0x89, png[0]);
    r = Run({"extract", "b.txt", "-"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("beta beta beta beta\n", r.output);
    EXPECT_EQ(2, Run({"extract", "-"}).status);
}

// update passes over what is unchanged without touching the archive, and
// replaces only what changed.
TEST_F(Words, UpdateReplacesOnlyWhatChanged) {
    ThreeEntries();
    const Bytes before = Archive();
    const auto was = std::filesystem::last_write_time(PathOf(dir / "ecbitmap.keg"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    RunResult r = Run({"update"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("3 items: 0 replaced, 0 added, 3 unchanged\n", r.output);
    EXPECT_EQ(before, Archive());
    EXPECT_TRUE(was == std::filesystem::last_write_time(PathOf(dir / "ecbitmap.keg")));

    WriteText(dir / "B.TXT", "beta changed\n");
    WriteText(dir / "new.txt", "new\n");
    r = Run({"-v", "update", "a.txt", "B.TXT", "pic.pcx", "new.txt"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("unchanged a.txt\nreplaced B.TXT\nadded new.txt\nunchanged pic.pcx\n"
              "4 items: 1 replaced, 1 added, 2 unchanged\n",
              r.output);
    EXPECT_EQ("", r.errors);
    const consistency::Report report = consistency::CheckStructure(dir / "ecbitmap.keg");
    EXPECT_TRUE(report.ok()) << report.Summary();
    EXPECT_EQ(TextBytes("beta changed\n"), report.contents.at("B.TXT"));
    EXPECT_EQ(TextBytes("new\n"), report.contents.at("new.txt"));
}

// delete compacts only once the waste would pass a quarter of the data
// area, else leaves it and says so; --compact always compacts, --keep-space
// never does and says nothing.
TEST_F(Words, DeleteCompactsPastAQuarterOfWaste) {
    std::vector<std::string> add = {"add"};
    for (int i = 0; i < 8; ++i) {
        const std::string name = "e" + std::to_string(i) + ".dat";
        WriteFile(dir / name, Noise(1000, static_cast<uint32_t>(i + 1)));
        add.push_back(name);
    }
    ASSERT_EQ(0, Run(add).status);
    const size_t full = Archive().size();
    struct Step {
        std::vector<std::string> args;
        std::string output;
        size_t size;  // of the archive after it
    };
    const Step steps[] = {
        {{"delete", "e0.dat"}, "1,000 bytes left as waste (compact to reclaim)\n", full},
        {{"delete", "e1.dat"}, "2,000 bytes left as waste (compact to reclaim)\n", full},
        {{"delete", "--keep-space", "e2.dat"}, "", full},
        // 3,000 of 8,000 bytes wasted before, 4,000 after: past a quarter.
        {{"delete", "e3.dat"}, "", full - 4000},
        {{"delete", "--compact", "e4.dat"}, "", full - 5000},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.args.back());
        const RunResult r = Run(step.args);
        EXPECT_EQ(0, r.status) << r.errors;
        EXPECT_EQ(step.output, r.output);
        EXPECT_EQ(step.size, Archive().size());
        EXPECT_EQ("", Run({"verify"}).errors);
    }
}

// delete --compact compacts; compact keeps the file's
// permissions and refuses a file of two names.
TEST_F(Words, DeleteCompactsAndCompactKeepsThePermissions) {
    ThreeEntries();
    // Permission bits where the system has them (Windows has none).
    std::filesystem::permissions(PathOf(dir / "ecbitmap.keg"),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                     std::filesystem::perms::group_read);
    EXPECT_EQ(0, Run({"delete", "--keep-space", "b.txt"}).status);
    const Bytes kept = Archive();
    EXPECT_EQ(0, Run({"add", "B.TXT"}).status);
    EXPECT_EQ(0, Run({"delete", "--compact", "B.*"}).status);
    EXPECT_EQ(kept.size() - 20, Archive().size());  // the waste of both is gone
#ifndef _WIN32
    EXPECT_EQ(std::filesystem::perms(0640),
              std::filesystem::status(PathOf(dir / "ecbitmap.keg")).permissions() & std::filesystem::perms::mask);
#endif
    EXPECT_EQ("", Run({"verify"}).errors);

    std::filesystem::create_hard_link(PathOf(dir / "ecbitmap.keg"), PathOf(dir / "twin.keg"));
    const Bytes twin = Archive();
    const RunResult r = Run({"compact"});
    EXPECT_EQ(3, r.status);
    EXPECT_NE(std::string::npos, r.errors.find("it has 2 hard links")) << r.errors;
    EXPECT_EQ(twin, Archive());
}

// List files: a UTF-8 byte-order mark is passed over by both faces, UTF-16
// text refused by both; build takes plain names and refuses unknown words.
TEST_F(Words, ListFilesOfEveryKind) {
    WriteText(dir / "a.txt", "a");
    WriteText(dir / "b.dat", "b");
    WriteText(dir / "keglist.txt", "\xEF\xBB\xBF+a.txt\n");
    RunResult r = Run({"-rebuild"});
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ("\nCreating KEG file: ecbitmap.keg\n\n\nRebuilding 1 items...\n\nAdding a.txt...\na.txt added at file "
              "offset: 320092\n",
              r.output);
    WriteFile(dir / "utf16.txt", {0xFF, 0xFE, '+', 0, 'a', 0});
    r = Run({"build", "utf16.txt"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("tarvex: Unable to read utf16.txt: it is UTF-16 text; save it as UTF-8 (or plain ASCII).\n", r.errors);
    WriteText(dir / "list", "b.dat\n+a.txt -typo\n");
    r = Run({"build", "list"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("tarvex: Unable to add a.txt: -typo is not a word an item takes (-data, -type:N, -from:FILE, "
              "-deflate:MODE).\n",
              r.errors);
    EXPECT_EQ("2 items: 0 replaced, 1 added, 0 unchanged, 1 not stored\n", r.output);
}

// An item's words in any order; -from: names the file apart from the
// entry, -deflate: the mode; a picture replaced by one of another depth is
// stored as asked, and said.
TEST_F(Words, ItemWordsAndTheDepthWarning) {
    MakeFolder(dir / "art");
    WriteFile(dir / "art/my hero.pcx", ReadFile(pcx_test::fixture("pcx/nb_256.pcx")));
    WriteFile(dir / "art/deep.pcx", ReadFile(pcx_test::fixture("pcx/nb_24.pcx")));
    RunResult r = Run({"+hero.pcx", "-deflate:best", "-from:art/my hero.pcx"});
    EXPECT_EQ(0, r.status) << r.output;
    r = Run({"@hero.pcx", "-from:art/deep.pcx"});
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_NE(std::string::npos,
              r.output.find(" added at file offset: 320092\nWarning: hero.pcx was a 256-colour picture and is a 24-bit "
                            "one now (Bitmap24).\n"))
        << r.output;
    r = Run({"add", "--as", "hero.pcx", "art/my hero.pcx"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("tarvex: Warning: hero.pcx was a 24-bit picture and is a 256-colour one now (Bitmap8).\n", r.errors);
    r = Run({"+x.pcx", "-data", "-data"});
    EXPECT_EQ(255, r.status);
}

// Progress shows on a terminal only: a pseudo-terminal run of a long add
// shows the line on standard error; a run into a pipe never does.
TEST_F(Words, ProgressOnlyOnATerminal) {
#ifdef _WIN32
    GTEST_SKIP() << "the test makes its terminal with script (util-linux), a POSIX program";
#endif
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script (util-linux) is not installed";
    // Text of a few letters in no order: slow to pack at the best level.
    for (uint32_t i = 0; i < 60; ++i) {
        Bytes text = Noise(400000, i + 1);
        for (uint8_t& b : text) b = static_cast<uint8_t>("abcdefgh "[b % 9]);
        WriteFile(dir / ("f" + std::to_string(i) + ".dat"), text);
    }
    const std::string command = "cd '" + dir.path() + "' && TARVEX_WORKERS=1 script -qec \"" TARVEX_BINARY
                                " --deflate=best add f*.dat\" /dev/null > tty.out 2>&1";
    ASSERT_EQ(0, std::system(command.c_str()));
    const Bytes tty = ReadFile(dir / "tty.out");
    const std::string seen(tty.begin(), tty.end());
    EXPECT_NE(std::string::npos, seen.find(" items, ")) << seen;
    EXPECT_NE(std::string::npos, seen.find("60 items: 0 replaced, 60 added, 0 unchanged")) << seen;
    RemoveFile(dir / "ecbitmap.keg");
    const RunResult piped = Run({"--deflate=best", "add", "f*.dat"});
    EXPECT_EQ(0, piped.status);
    EXPECT_EQ("", piped.errors);
}

}  // namespace
