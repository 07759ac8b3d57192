// The unpacked folder as a working copy: sync's plan and its change (the
// entries afterwards, and the stored bytes of unchanged members untouched),
// the list file's rewrite, the one rule that passes a folder's files over
// (shared by sync, diff FOLDER, add FOLDER and build), backslash paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/archive_bytes.h"
#include "tests/support/harness.h"
#include "tests/support/keg_checker.h"
#include "tests/support/pcx_test_files.h"

using namespace testing_support;

namespace {

// What the tool puts between a folder and a name it joins, and whether the
// file system tells names apart by letter case (Windows' does not).
#ifdef _WIN32
const std::string kSeparator = "\\";
constexpr bool kNamesByCase = false;
#else
const std::string kSeparator = "/";
constexpr bool kNamesByCase = true;
#endif

// A copy of a file over another (std::filesystem's copy over an existing
// file fails under MinGW's runtime).
void CopyOver(const std::string& from, const std::string& to) { WriteFile(to, ReadFile(from)); }

keg_check::Entries EntriesIn(const std::string& path) {
    const keg_check::KegReport report = keg_check::CheckFile(path);
    EXPECT_TRUE(report.Sound()) << path << ": " << report.Summary();
    return keg_check::EntriesOf(report);
}

// Where the entry's stored bytes lie and what they are.
std::pair<uint32_t, Bytes> StoredOf(const std::string& path, const std::string& name) {
    const Bytes file = ReadFile(path);
    for (const keg_check::Entry& e : keg_check::Check(file).entries) {
        if (e.name != name) continue;
        const uint32_t length = e.csize > 0 ? e.csize : e.size;
        return {e.offset, Bytes(file.begin() + e.offset, file.begin() + e.offset + length)};
    }
    ADD_FAILURE() << "no entry " << name << " in " << path;
    return {};
}

class WorkingCopy : public ::testing::Test {
protected:
    RunResult Run(const std::vector<std::string>& args) { return RunTool(dir.path(), args); }
    std::string At(const std::string& name) { return dir / name; }
    TempDir dir;
};

// The modder's loop: unpack --png, edit the PNG of a .pcx entry, add a
// file, remove one, rename one, leave one as it is; then the plan, sync,
// sync --delete, and the folder's list file built into a fresh archive.
TEST_F(WorkingCopy, SyncBringsTheArchiveInLineWithTheFolder) {
    WriteFile(At("pic.pcx"), ReadFile(pcx_test::fixture("pcx/nb_256.pcx")));
    WriteFile(At("alt.pcx"), ReadFile(pcx_test::fixture("pcx/im_256.pcx")));
    WriteText(At("a.txt"), "alpha alpha\n");
    WriteFile(At("b.dat"), Compressible(3000, 2));
    WriteFile(At("c.dat"), Noise(100, 3));
    ASSERT_EQ(0, Run({"add", "pic.pcx", "alt.pcx", "a.txt", "b.dat", "c.dat"}).status);
    ASSERT_EQ(0, Run({"unpack", "--png", "work"}).status);
    const auto entriesBefore = EntriesIn(At("ecbitmap.keg"));
    const auto aBefore = StoredOf(At("ecbitmap.keg"), "a.txt");

    // The edits: the picture painted over (the other picture's PNG), a new
    // file, c.dat removed, b.dat renamed d.dat, a.txt as it was.
    CopyOver(At("work/alt.png"), At("work/pic.png"));
    WriteText(At("work/new.txt"), "new\n");
    RemoveFile(At("work/c.dat"));
    std::filesystem::rename(PathOf(At("work/b.dat")), PathOf(At("work/d.dat")));
    WriteText(At("work/.notes"), "mine\n");
    WriteText(At("work/a.txt~"), "old\n");

    const std::string plan =
        "ignore .notes (a hidden name)\n"
        "ignore a.txt~ (a backup copy)\n"
        "keep b.dat (no file)\n"
        "keep c.dat (no file)\n"
        "add d.dat\n"
        "ignore keglist.txt (the list file)\n"
        "add new.txt\n"
        "replace pic.pcx\n";
    RunResult r = Run({"sync", "-n", "work"});
    EXPECT_EQ(1, r.status) << r.errors;
    EXPECT_EQ(plan, r.output);
    EXPECT_EQ(entriesBefore, EntriesIn(At("ecbitmap.keg")));  // the plan changes nothing

    r = Run({"sync", "work"});
    EXPECT_EQ(1, r.status) << r.errors;  // entries with no file were kept
    EXPECT_EQ("1 replaced, 2 added, 0 removed, 2 unchanged, 2 kept with no file\n", r.output);
    auto entries = EntriesIn(At("ecbitmap.keg"));
    EXPECT_EQ(entriesBefore.at("alt.pcx").payload, entries.at("pic.pcx").payload);
    EXPECT_EQ(entriesBefore.at("alt.pcx").type, entries.at("pic.pcx").type);
    EXPECT_EQ(0u, entries.count("pic.png"));
    EXPECT_EQ(TextBytes("new\n"), entries.at("new.txt").payload);
    EXPECT_EQ(entriesBefore.at("b.dat").payload, entries.at("d.dat").payload);
    EXPECT_EQ(1u, entries.count("b.dat"));
    EXPECT_EQ(1u, entries.count("c.dat"));
    EXPECT_EQ(aBefore, StoredOf(At("ecbitmap.keg"), "a.txt"));  // untouched: place and bytes

    r = Run({"-v", "sync", "--delete", "work"});
    EXPECT_EQ(0, r.status) << r.errors;
    EXPECT_EQ("ignore .notes (a hidden name)\nignore a.txt~ (a backup copy)\nremove b.dat\nremove c.dat\n"
              "ignore keglist.txt (the list file)\n"
              "0 replaced, 0 added, 2 removed, 5 unchanged\n",
              r.output);
    entries = EntriesIn(At("ecbitmap.keg"));
    EXPECT_EQ(0u, entries.count("b.dat"));
    EXPECT_EQ(0u, entries.count("c.dat"));
    EXPECT_EQ(aBefore, StoredOf(At("ecbitmap.keg"), "a.txt"));

    // Nothing left to do: diff of the folder finds no difference, and the
    // rewritten list builds the same entries.
    r = Run({"diff", "work"});
    EXPECT_EQ(0, r.status) << r.output << r.errors;
    r = Run({"sync", "work"});
    EXPECT_EQ(0, r.status) << r.errors;
    EXPECT_EQ("0 replaced, 0 added, 0 removed, 5 unchanged\n", r.output);
    const Bytes listBytes = ReadFile(At("work/keglist.txt"));
    const std::string list(listBytes.begin(), listBytes.end());
    EXPECT_EQ(std::string::npos, list.find("b.dat")) << list;
    EXPECT_NE(std::string::npos, list.find("+new.txt\n")) << list;
    ASSERT_EQ(0, RunTool(At("work"), {"-f", "../fresh.keg", "build"}).status);
    EXPECT_EQ(EntriesIn(At("ecbitmap.keg")), EntriesIn(At("fresh.keg")));
}

// update FILE replaces the entry FILE is the source of: the one whose list
// line names it with -from:, else its own name's, else the one picture
// entry of its stem; add stays literal, with a notice beside a picture.
TEST_F(WorkingCopy, UpdateFindsTheEntryAFileIsTheSourceOf) {
    WriteFile(At("pic.pcx"), ReadFile(pcx_test::fixture("pcx/nb_256.pcx")));
    WriteFile(At("alt.pcx"), ReadFile(pcx_test::fixture("pcx/im_256.pcx")));
    ASSERT_EQ(0, Run({"add", "pic.pcx", "alt.pcx"}).status);
    ASSERT_EQ(0, Run({"unpack", "--png", "work"}).status);
    const auto before = EntriesIn(At("ecbitmap.keg"));

    // By the list line: work/pic.png is the source of pic.pcx.
    CopyOver(At("work/alt.png"), At("work/pic.png"));
    // The file's own palette: these cases are about which entry is replaced.
    RunResult r = Run({"update", "--palette=file", "work/pic.png"});
    EXPECT_EQ(0, r.status) << r.errors;
    auto entries = EntriesIn(At("ecbitmap.keg"));
    EXPECT_EQ(2u, entries.size());
    EXPECT_EQ(before.at("alt.pcx").payload, entries.at("pic.pcx").payload);

    // By the stem, with no list: one picture entry of that stem.
    MakeFolder(At("loose"));
    CopyOver(At("work/alt.png"), At("loose/pic.png"));
    r = Run({"update", "--palette=file", "loose/pic.png"});
    EXPECT_EQ(0, r.status) << r.errors;
    EXPECT_EQ("1 item: 0 replaced, 0 added, 1 unchanged\n", r.output);
    EXPECT_EQ(2u, EntriesIn(At("ecbitmap.keg")).size());

    // add stays literal: a new entry, and a notice naming update and --as.
    r = Run({"add", "loose/pic.png"});
    EXPECT_EQ(0, r.status) << r.errors;
    EXPECT_EQ("tarvex: pic.png goes in as a new entry beside the picture pic.pcx; to replace that picture, use update "
              "loose/pic.png or add --as pic.pcx loose/pic.png.\n",
              r.errors);
    EXPECT_EQ(3u, EntriesIn(At("ecbitmap.keg")).size());
}

// The rule that passes a folder's files over, the same for sync, diff and
// add of a folder: the tool's own files always; hidden and backup names,
// the system's files, when no list names them; names that differ only in
// letter case both refused.
TEST_F(WorkingCopy, OneRulePassesFilesOver) {
    MakeFolder(At("w"));
    MakeFolder(At("w/sub"));
    const std::vector<std::pair<std::string, std::string>> table = {
        {".hidden", "a hidden name"},
        {"DESKTOP.INI", "a file the system keeps"},
        {"PACKED.KEG", "the packed copy"},
        {"Q.txt", "its name differs from q.txt only in letter case"},
        {"Thumbs.db", "a file the system keeps"},
        {"e.dat.tarvex-tmp-1-0", "a temporary file of tarvex"},
        {"ecbitmap.keg", "the archive"},
        {"old.keg-journal", "a journal"},
        {"q.txt", "its name differs from Q.txt only in letter case"},
        {"tarvex-state.bin", "the working-copy state"},
        {"x.txt~", "a backup copy"},
    };
    // Two names of one letter case can be made only where names are told
    // apart by case.
    for (const auto& [name, why] : table) {
        if (kNamesByCase || (name != "Q.txt" && name != "q.txt")) WriteText(At("w/" + name), "x\n");
    }
    WriteText(At("w/ok.txt"), "ok\n");
    WriteText(At("base.txt"), "base\n");
    ASSERT_EQ(0, Run({"add", "base.txt"}).status);

    RunResult r = Run({"sync", "-n", "--delete", "w"});
    EXPECT_EQ(kNamesByCase ? 1 : 0, r.status);  // the two names of one letter case are refused
    std::string expected = "ignore .hidden (a hidden name)\nremove base.txt\nignore DESKTOP.INI (a file the system keeps)\n"
                           "ignore e.dat.tarvex-tmp-1-0 (a temporary file of tarvex)\n"
                           "ignore ecbitmap.keg (the archive)\n"
                           "add ok.txt\n"
                           "ignore old.keg-journal (a journal)\n"
                           "ignore PACKED.KEG (the packed copy)\n"
                           + std::string(kNamesByCase ? "ignore Q.txt (its name differs from q.txt only in letter case)\n"
                                                        "ignore q.txt (its name differs from Q.txt only in letter case)\n"
                                                      : "") +
                           "ignore sub (it is a folder)\n"
                           "ignore tarvex-state.bin (the working-copy state)\n"
                           "ignore Thumbs.db (a file the system keeps)\n"
                           "ignore x.txt~ (a backup copy)\n";
    EXPECT_EQ(expected, r.output);

    // add of the folder: its files directly in it, the rest said.
    r = Run({"-f", "other.keg", "add", "w"});
    EXPECT_EQ(kNamesByCase ? 1 : 0, r.status) << r.errors;
    const auto added = EntriesIn(At("other.keg"));
    EXPECT_EQ(1u, added.size());
    EXPECT_EQ(1u, added.count("ok.txt"));
    EXPECT_NE(std::string::npos, r.output.find("skipped w" + kSeparator + "sub (it is a folder)\n")) << r.output;

    // A list that names a hidden file makes it a member; its own name never.
    WriteText(At("w/keglist.txt"), "+.hidden\n+keglist.txt\n+ok.txt\n");
    r = Run({"sync", "-n", "w"});
    EXPECT_NE(std::string::npos, r.output.find("add .hidden\n")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("ignore keglist.txt (the list file)\n")) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("add keglist.txt")) << r.output;
}

// build never stores the list file, the archive or its journal, even named;
// a -from: path written with \ is read with / where no file has it as
// written, with one notice for the list.
TEST_F(WorkingCopy, BuildPassesItsOwnFilesOverAndReadsBackslashes) {
    MakeFolder(At("art"));
    WriteText(At("art/hero.txt"), "hero\n");
    WriteText(At("art/foe.txt"), "foe\n");
    WriteText(At("keglist.txt"), "keglist.txt\necbitmap.keg\n+hero.txt -from:art\\hero.txt\n"
                                 "+foe.txt -from:art\\foe.txt\nkeglist.txt\n");
    const RunResult r = Run({"build"});
    EXPECT_EQ(0, r.status) << r.errors;
    // On Windows the paths with \\ are there as written: no notice.
    EXPECT_EQ(std::string(kNamesByCase ? "tarvex: keglist.txt writes paths with \\ (as art\\hero.txt); where no file "
                                         "has the path as written, it is read with /.\n"
                                       : "") +
              "tarvex: ecbitmap.keg is not stored: it is the archive.\n"
              "tarvex: keglist.txt is not stored: it is the list file.\n",
              r.errors);
    const auto entries = EntriesIn(At("ecbitmap.keg"));
    EXPECT_EQ(2u, entries.size());
    EXPECT_EQ(TextBytes("hero\n"), entries.at("hero.txt").payload);
}

}  // namespace

namespace {

// Habits of other archivers: an archive named where a pattern goes gets a
// hint of -f; extract -C makes its folder, parents and all.
TEST_F(WorkingCopy, HintsWhereAHabitMisleads) {
    WriteText(At("a.txt"), "alpha\n");
    ASSERT_EQ(0, Run({"-f", "game.keg", "add", "a.txt"}).status);
    RunResult r = Run({"list", "game.keg"});
    EXPECT_EQ(3, r.status);
    EXPECT_EQ("tarvex: There is no KEG file ecbitmap.keg.\n"
              "tarvex: game.keg is a KEG archive: use -f game.keg to work on that archive.\n",
              r.errors);
    ASSERT_EQ(0, Run({"add", "a.txt"}).status);
    for (const char* word : {"list", "extract"}) {
        r = Run({word, "game.keg"});
        EXPECT_EQ(1, r.status) << word;
        EXPECT_EQ("tarvex: No entry of KEG file ecbitmap.keg matches game.keg.\n"
                  "tarvex: game.keg is a KEG archive: use -f game.keg to work on that archive.\n",
                  r.errors)
            << word;
    }
    r = Run({"list", "a.txt.keg"});  // no such file: no hint
    EXPECT_EQ("tarvex: No entry of KEG file ecbitmap.keg matches a.txt.keg.\n", r.errors);

    r = Run({"extract", "-C", "out/deep", "a.txt"});
    EXPECT_EQ(0, r.status) << r.errors;
    EXPECT_EQ(TextBytes("alpha\n"), ReadFile(At("out/deep/a.txt")));
}

}  // namespace

namespace {

// unpack --force after a run cut short: the files of the entries' names
// written over, each whose content differed named; other files left alone.
TEST_F(WorkingCopy, UnpackForceFinishesACutRun) {
    WriteText(At("a.txt"), "alpha\n");
    WriteFile(At("b.dat"), Compressible(3000, 2));
    WriteFile(At("pic.pcx"), ReadFile(pcx_test::fixture("pcx/nb_256.pcx")));
    ASSERT_EQ(0, Run({"add", "a.txt", "b.dat", "pic.pcx"}).status);
    ASSERT_EQ(0, Run({"unpack", "--png", "work"}).status);
    const Bytes list = ReadFile(At("work/keglist.txt"));
    // The cut run: the list and one file missing, one file half written.
    RemoveFile(At("work/keglist.txt"));
    RemoveFile(At("work/pic.png"));
    WriteText(At("work/a.txt"), "alp");
    WriteText(At("work/mine.txt"), "mine\n");
    RunResult r = Run({"unpack", "--png", "work"});
    EXPECT_EQ(1, r.status);  // refused without --force
    EXPECT_NE(std::string::npos, r.errors.find("is there already")) << r.errors;

    r = Run({"unpack", "--png", "--force", "work"});
    EXPECT_EQ(0, r.status) << r.errors;
    EXPECT_EQ("overwrote work" + kSeparator + "a.txt\n3 entries written into work\n", r.output);
    EXPECT_EQ(TextBytes("alpha\n"), ReadFile(At("work/a.txt")));
    EXPECT_EQ(TextBytes("mine\n"), ReadFile(At("work/mine.txt")));
    EXPECT_EQ(list, ReadFile(At("work/keglist.txt")));
    r = Run({"sync", "-n", "work"});
    EXPECT_EQ("ignore keglist.txt (the list file)\nadd mine.txt\n", r.output);
}

}  // namespace

namespace {

// update with no FILE in a folder holding keglist.txt takes its lines: the
// PNG of a .pcx entry goes back into it; a line whose file is gone is said.
TEST_F(WorkingCopy, UpdateWithoutFilesTakesTheListLines) {
    WriteFile(At("pic.pcx"), ReadFile(pcx_test::fixture("pcx/nb_256.pcx")));
    WriteFile(At("alt.pcx"), ReadFile(pcx_test::fixture("pcx/im_256.pcx")));
    WriteText(At("a.txt"), "alpha\n");
    ASSERT_EQ(0, Run({"add", "pic.pcx", "alt.pcx", "a.txt"}).status);
    ASSERT_EQ(0, Run({"unpack", "--png", "work"}).status);
    const auto before = EntriesIn(At("ecbitmap.keg"));
    CopyOver(At("work/alt.png"), At("work/pic.png"));
    RemoveFile(At("work/a.txt"));
    const RunResult r = RunTool(At("work"), {"-f", "../ecbitmap.keg", "update", "--palette=file"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("tarvex: Unable to add a.txt: there is no such file.\n", r.errors);
    EXPECT_EQ("3 items: 1 replaced, 0 added, 1 unchanged, 1 not stored\n", r.output);
    const auto after = EntriesIn(At("ecbitmap.keg"));
    EXPECT_EQ(before.at("alt.pcx").payload, after.at("pic.pcx").payload);
    EXPECT_EQ(3u, after.size());
}

}  // namespace

namespace {

// A command word whose run stores nothing leaves no archive behind; the
// classic face still creates one, as it always did.
TEST_F(WorkingCopy, NothingStoredLeavesNoArchive) {
    MakeFolder(At("src"));
    MakeFolder(At("src/deeper"));
    const std::vector<std::vector<std::string>> table = {
        {"add", "nofile.txt"},
        {"add", "src"},
        {"add", "nothing*.txt"},
        {"build"},
        {"-f", "other.keg", "build"},
    };
    for (const auto& args : table) {
        const RunResult r = Run(args);
        EXPECT_EQ(1, r.status) << args.back() << r.errors;
        EXPECT_FALSE(Exists(At("ecbitmap.keg"))) << args.back();
        EXPECT_FALSE(Exists(At("other.keg"))) << args.back();
    }
    EXPECT_EQ(255, Run({"-bogus"}).status);
    EXPECT_TRUE(Exists(At("ecbitmap.keg")));
}

}  // namespace
