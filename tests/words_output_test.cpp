// What a modder meets on a trial run: JSON names read back exactly by a
// strict reader, one line per message, option values checked before any
// archive is touched, entries to standard output, summaries that count
// every item, -q, verify's honest counts, diff's skipped files, update
// keeping an entry's type, and the classic extract refusing to write
// outside the current folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/archive_bytes.h"
#include "tests/support/harness.h"
#include "tests/support/journals.h"
#include "tests/support/json_reader.h"
#include "tests/support/pcx_test_files.h"
#include "tests/support/png_test_files.h"
#include "tests/support/process.h"

using namespace testing_support;

namespace {

#ifdef _WIN32
const std::string kSeparator = "\\";
#else
const std::string kSeparator = "/";
#endif

std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        hex += kDigits[static_cast<unsigned char>(c) >> 4];
        hex += kDigits[static_cast<unsigned char>(c) & 0x0F];
    }
    return hex;
}

// The lines of a text, each without its line end.
std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

class WordsOutput : public ::testing::Test {
protected:
    RunResult Run(const std::vector<std::string>& args) { return RunTool(dir.path(), args); }
    // Standard output byte for byte (no line ends changed on any system).
    std::string RawOutput(const std::vector<std::string>& args) {
        ProcessOptions options;
        options.dir = dir.path();
        const ProcessResult r = RunProcess(kToolPath, args, options);
        EXPECT_TRUE(r.exited && r.status == 0) << r.errors;
        return r.output;
    }
    TempDir dir;
};

// Names of every kind, in every JSON document that carries names: each
// member "name" decodes to the name when it is UTF-8, else to the name with
// each stray byte as U+FFFD, and then "name_hex" holds its exact bytes.
TEST_F(WordsOutput, JsonNamesReadBackExactly) {
    struct Case {
        const char* what;
        std::string name;     // the entry's bytes
        std::string decoded;  // what a JSON reader must read
        bool hex;             // a name_hex member is there
    };
    const std::string fffd = "\xef\xbf\xbd";
    const std::vector<Case> cases = {
        {"ASCII", "plain.txt", "plain.txt", false},
        {"UTF-8", "h\xc3\xa9ros.pcx", "h\xc3\xa9ros.pcx", false},
        {"four-byte UTF-8", "\xf0\x9f\x90\x89.txt", "\xf0\x9f\x90\x89.txt", false},
        {"control bytes", "a\x01" "b\x1b\x7f.txt", "a\x01" "b\x1b\x7f.txt", false},
        {"quote and backslash", "q\"\\.txt", "q\"\\.txt", false},
        {"Latin-1", "r\xe9sum\xe9.txt", "r" + fffd + "sum" + fffd + ".txt", true},
        {"cut-off UTF-8", "end\xc3", "end" + fffd, true},
        {"overlong slash", "o\xc0\xaf.txt", "o" + fffd + fffd + ".txt", true},
        {"surrogate", "s\xed\xa0\x80.txt", "s" + fffd + fffd + fffd + ".txt", true},
    };
    std::vector<CraftedEntry> entries;
    for (size_t i = 0; i < cases.size(); ++i) entries.push_back(RawEntry(cases[i].name, Noise(10, static_cast<uint32_t>(i))));
    std::sort(entries.begin(), entries.end(), [](const CraftedEntry& a, const CraftedEntry& b) { return a.name < b.name; });
    WriteFile(dir / "names.keg", BuildArchive(entries));
    WriteFile(dir / "ecbitmap.keg", FreshArchive());

    struct Document {
        std::vector<std::string> args;
        const char* list;  // the member that holds the entries
    };
    for (const Document& doc : std::vector<Document>{{{"-f", "names.keg", "list", "--json"}, "entries"},
                                                     {{"-f", "names.keg", "-list", "-json"}, "entries"},
                                                     {{"diff", "names.keg", "--json"}, "entries"}}) {
        const RunResult r = Run(doc.args);
        SCOPED_TRACE(doc.args[2]);
        JsonValue json;
        std::string why;
        ASSERT_TRUE(ReadJson(r.output, &json, &why)) << why << "\n" << r.output;
        const JsonValue* list = json.Get(doc.list);
        ASSERT_NE(nullptr, list);
        ASSERT_EQ(cases.size(), list->items.size());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const auto found = std::find_if(list->items.begin(), list->items.end(), [&](const JsonValue& entry) {
                const JsonValue* hex = entry.Get("name_hex");
                return hex != nullptr ? hex->text == Hex(c.name) : entry.Get("name")->text == c.name;
            });
            ASSERT_NE(list->items.end(), found);
            EXPECT_EQ(c.decoded, found->Get("name")->text);
            EXPECT_EQ(c.hex, found->Get("name_hex") != nullptr);
        }
    }
#ifndef _WIN32
    // And Python's reader, independent of ours, reads the same names.
    if (Exists("/usr/bin/python3")) {
        ProcessOptions options;
        options.dir = dir.path();
        options.input = Run({"-f", "names.keg", "list", "--json"}).output;
        const ProcessResult py = RunProcess(
            "/usr/bin/python3",
            {"-c", "import json, sys\nfor e in json.load(sys.stdin)['entries']:\n"
                   "    print(e.get('name_hex') or e['name'].encode('utf-8').hex())"},
            options);
        ASSERT_EQ(0, py.status) << py.errors;
        std::vector<std::string> expected;
        for (const Case& c : cases) expected.push_back(Hex(c.hex ? c.name : c.decoded));
        std::vector<std::string> read = LinesOf(py.output);
        std::sort(expected.begin(), expected.end());
        std::sort(read.begin(), read.end());
        EXPECT_EQ(expected, read);
    }
#endif
}

// Two warnings and an error in one run: three lines on standard error,
// each a message of its own.
TEST_F(WordsOutput, OneLinePerMessage) {
    const Bytes deep = png_test::encodePng(png_test::picture(2, 16, 3, 2, 1));
    WriteFile(dir / "deep1.png", deep);
    WriteFile(dir / "deep2.png", deep);
    WriteText(dir / "fake.png", "no picture at all\n");
    const RunResult r = Run({"add", "deep1.png", "deep2.png", "fake.png"});
    EXPECT_EQ(1, r.status);
    const std::vector<std::string> lines = LinesOf(r.errors);
    ASSERT_EQ(3u, lines.size()) << r.errors;
    EXPECT_EQ(0u, lines[0].rfind("tarvex: Warning: deep1.png holds ", 0)) << lines[0];
    EXPECT_EQ(0u, lines[1].rfind("tarvex: Warning: deep2.png holds ", 0)) << lines[1];
    EXPECT_EQ(0u, lines[2].rfind("tarvex: Unable to add fake.png: ", 0)) << lines[2];
    EXPECT_EQ("3 items: 0 replaced, 2 added, 0 unchanged, 1 not stored\n", r.output);
}

// A wrong option value is a usage error before anything is opened or
// created: whatever the archive is (missing, no archive at all, sound),
// status 2 and nothing touched.
TEST_F(WordsOutput, OptionValuesCheckedFirst) {
    WriteText(dir / "a.txt", "alpha\n");
    WriteFile(dir / "src.keg", FreshArchive());
    const std::vector<std::vector<std::string>> lines = {
        {"add", "--type", "x1", "a.txt"},
        {"add", "--type", "99999999999", "a.txt"},
        {"add", "--data", "--type", "5", "a.txt"},
        {"add", "--as", "b.txt", "a.txt", "src.keg"},
        {"merge", "src.keg", "--on-conflict=maybe"},
    };
    const Bytes sound = FreshArchive();
    const Bytes garbage = TextBytes("no archive here\n");
    for (const char* state : {"missing", "garbage", "sound"}) {
        for (const std::vector<std::string>& args : lines) {
            SCOPED_TRACE(std::string(state) + ": " + args[0] + " " + args[1] + " " + args[2]);
            RemoveFile(dir / "ecbitmap.keg");
            if (std::string(state) == "garbage") WriteFile(dir / "ecbitmap.keg", garbage);
            if (std::string(state) == "sound") WriteFile(dir / "ecbitmap.keg", sound);
            const RunResult r = Run(args);
            EXPECT_EQ(2, r.status) << r.errors;
            EXPECT_EQ(1u, LinesOf(r.errors).size()) << r.errors;
            EXPECT_EQ("", r.output);
            if (std::string(state) == "missing") {
                EXPECT_FALSE(Exists(dir / "ecbitmap.keg"));
            } else {
                EXPECT_EQ(std::string(state) == "garbage" ? garbage : sound, ReadFile(dir / "ecbitmap.keg"));
            }
        }
    }
}

// extract ... - : a picture as the PNG extract --png writes to a file;
// several entries one after another in name order, whatever the order of
// the patterns.
TEST_F(WordsOutput, ExtractToStandardOutput) {
    WriteFile(dir / "pic.pcx", ReadFile(pcx_test::fixture("pcx/nb_256.pcx")));
    WriteText(dir / "a.txt", "alpha\n");
    WriteText(dir / "b.txt", "beta\n");
    ASSERT_EQ(0, Run({"add", "pic.pcx", "b.txt", "a.txt"}).status);
    ASSERT_EQ(0, Run({"extract", "--png", "pic.pcx"}).status);
    const Bytes png = ReadFile(dir / "pic.png");
    ASSERT_FALSE(png.empty());
    EXPECT_EQ(0x89, png[0]);
    const std::string piped = RawOutput({"extract", "--png", "pic.pcx", "-"});
    EXPECT_EQ(std::string(png.begin(), png.end()), piped);
    EXPECT_EQ("alpha\nbeta\n", RawOutput({"extract", "b.txt", "-", "a.txt"}));
    EXPECT_EQ("alpha\nbeta\n", RawOutput({"extract", "*.txt", "-"}));
    // A pattern that matches nothing: said, the rest written, status 1.
    const RunResult r = Run({"extract", "a.txt", "none*", "-"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("alpha\n", r.output);
    EXPECT_EQ("tarvex: No entry of KEG file ecbitmap.keg matches none*.\n", r.errors);
    EXPECT_EQ(2, Run({"extract", "-"}).status);
}

// Every item is counted, the refused ones among those not stored; a file
// that is not there is missing, however long its name; a hint is worded in
// the face in use; a path the tool joins takes the system's separator.
TEST_F(WordsOutput, SummariesAndHints) {
    WriteText(dir / "longnamefile13.txt", "too long a name\n");
    WriteText(dir / "notpic.pcx", "words, not a picture\n");
    MakeFolder(dir / "art");
    WriteText(dir / "art/notpic.pcx", "words, not a picture\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output;
        std::string errors;
    };
    const std::vector<Case> cases = {
        {{"add", "longnamefile13.txt", "nofile.txt"}, 1, "2 items: 0 replaced, 0 added, 0 unchanged, 2 not stored\n",
         "tarvex: Unable to add longnamefile13.txt: entry names hold at most 12 characters.\n"
         "tarvex: Unable to add nofile.txt: there is no such file.\n"},
        {{"add", "missinglongname.txt"}, 1, "1 item: 0 replaced, 0 added, 0 unchanged, 1 not stored\n",
         "tarvex: Unable to add missinglongname.txt: there is no such file.\n"},
        {{"add", "notpic.pcx"}, 1, "1 item: 0 replaced, 0 added, 0 unchanged, 1 not stored\n",
         "tarvex: Unable to add notpic.pcx: it is not a PCX image of 8 or 24 bits per pixel; add --data notpic.pcx "
         "stores it unconverted.\n"},
        {{"update", "art/notpic.pcx"}, 1, "1 item: 0 replaced, 0 added, 0 unchanged, 1 not stored\n",
         "tarvex: Unable to add notpic.pcx: it is not a PCX image of 8 or 24 bits per pixel; add --data "
         "art/notpic.pcx stores it unconverted.\n"},
        {{"+notpic.pcx"}, 255, "",
         "Unable to add notpic.pcx: it is not a PCX image of 8 or 24 bits per pixel; +notpic.pcx -data stores it "
         "unconverted.\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const RunResult r = Run(c.args);
        if (c.args[0][0] != '+') {
            EXPECT_EQ(c.status, r.status);
        }
        if (c.args[0][0] == '+') {
            // The classic face: the message on standard output.
            EXPECT_NE(std::string::npos, r.output.find(c.errors)) << r.output;
        } else {
            EXPECT_EQ(c.output, r.output);
            EXPECT_EQ(c.errors, r.errors);
        }
    }
    WriteText(dir / "a.txt", "alpha\n");
    ASSERT_EQ(0, Run({"add", "a.txt"}).status);
    MakeFolder(dir / "out");
    EXPECT_EQ("out" + kSeparator + "a.txt\n", Run({"-v", "extract", "-C", "out", "a.txt"}).output);
    const RunResult unpacked = Run({"-v", "unpack", "u"});
    EXPECT_NE(std::string::npos, unpacked.output.find("u" + kSeparator + "a.txt\n")) << unpacked.output;
}

// -q: what was asked for, errors and the warnings of things made otherwise
// than asked; no notices, no summaries.
TEST_F(WordsOutput, QuietPrintsWhatWasAskedFor) {
    WriteText(dir / "a.txt", "alpha\n");
    WriteFile(dir / "deep.png", png_test::encodePng(png_test::picture(2, 16, 3, 2, 1)));
    WriteText(dir / "out", "a file, where extract -C wants a folder\n");
    ASSERT_EQ(0, Run({"add", "a.txt"}).status);
    const std::string listing = Run({"list"}).output;
    struct Case {
        std::vector<std::string> args;
        std::string output;  // "*": the same as without -q
        std::string errors;  // a beginning
    };
    const std::vector<Case> cases = {
        {{"list"}, "*", ""},
        {{"extract", "a.txt", "-"}, "alpha\n", ""},
        {{"verify"}, "", ""},
        {{"verify", "--json"}, "*", ""},
        {{"update", "a.txt"}, "", ""},
        {{"add", "deep.png"}, "", "tarvex: Warning: deep.png holds "},
        {{"add", "nofile.txt"}, "", "tarvex: Unable to add nofile.txt: there is no such file."},
        {{"extract", "-C", "out", "a.txt"}, "", "tarvex: Unable to extract into out: it is not a folder."},
        {{"-f", "new.keg", "add", "a.txt"}, "", ""},
        {{"pack", "copy.keg"}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        std::vector<std::string> quiet = {"-q"};
        quiet.insert(quiet.end(), c.args.begin(), c.args.end());
        const std::string loud = c.output == "*" ? Run(c.args).output : c.output;
        const RunResult r = Run(quiet);
        EXPECT_EQ(loud, r.output);
        if (c.errors.empty()) {
            EXPECT_EQ("", r.errors);
        } else {
            EXPECT_EQ(0u, r.errors.rfind(c.errors, 0)) << r.errors;
            EXPECT_EQ(1u, LinesOf(r.errors).size()) << r.errors;
        }
    }
    EXPECT_NE("", listing);
}

// verify says how many entries it checked in full and how many it could
// check only for their place; with a change pending it counts none of the
// entries the rollback takes away.
TEST_F(WordsOutput, VerifyCountsWhatItChecked) {
    WriteFile(dir / "ecbitmap.keg",
              BuildArchive({RawEntry("a.dat", Noise(100, 1)), CompressedEntry("b.txt", Compressible(3000, 2)),
                            RawEntry("c.dat", Noise(50, 3))}));
    RunResult r = Run({"-verify"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Checked 3 entries of ecbitmap.keg: 0 problems, 0 bytes wasted.\n"
              "2 entries stored raw: checked for their place only.\n",
              r.output);
    r = Run({"verify"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Checked 3 entries of ecbitmap.keg: 0 problems, 0 bytes wasted.\n"
              "1 checked in full, 2 stored raw: checked for their place only.\n",
              r.output);
    JsonValue json;
    std::string why;
    ASSERT_TRUE(ReadJson(Run({"verify", "--json"}).output, &json, &why)) << why;
    EXPECT_EQ("3", json.Get("entries")->text);
    EXPECT_EQ("1", json.Get("checkedInFull")->text);
    EXPECT_EQ("2", json.Get("storedRaw")->text);
    EXPECT_EQ("false", json.Get("asItStands")->text);
    // Only compressed entries: no second line.
    WriteFile(dir / "z.keg", BuildArchive({CompressedEntry("b.txt", Compressible(3000, 2))}));
    EXPECT_EQ("Checked 1 entry of z.keg: 0 problems, 0 bytes wasted.\n", Run({"-f", "z.keg", "-verify"}).output);

    // A merge cut short: the file holds the uncommitted entries.
    const Bytes before = ReadFile(dir / "ecbitmap.keg");
    for (int i = 0; i < 4; ++i) WriteText(dir / ("n" + std::to_string(i) + ".txt"), "new " + std::to_string(i));
    ASSERT_EQ(0, Run({"add", "n0.txt", "n1.txt", "n2.txt", "n3.txt"}).status);
    const Bytes after = ReadFile(dir / "ecbitmap.keg");
    ASSERT_EQ(0, WriteJournalOfChange(dir / "ecbitmap.keg-journal", dir / "ecbitmap.keg", before, after));
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-verify"}, {"verify"}}) {
        r = Run(args);
        SCOPED_TRACE(args[0]);
        EXPECT_EQ(args[0] == "verify" ? 1 : 255, r.status);
        EXPECT_EQ(std::string::npos, r.output.find("Checked 7")) << r.output;
        EXPECT_NE(std::string::npos,
                  r.output.find("Checked KEG file ecbitmap.keg as it stands, with the change its journal holds not "
                                "yet rolled back: 1 problem, "))
            << r.output;
    }
    ASSERT_TRUE(ReadJson(Run({"verify", "--json"}).output, &json, &why)) << why;
    EXPECT_EQ(JsonValue::Kind::Null, json.Get("entries")->kind);
    EXPECT_EQ("true", json.Get("asItStands")->text);
    // Rolled back, the archive's own count.
    ASSERT_EQ(0, Run({"list"}).status);
    EXPECT_EQ(0u, Run({"verify"}).output.rfind("Checked 3 entries of ecbitmap.keg: 0 problems", 0));
}

// diff against a folder lists and counts the files that cannot become
// entries, the unconvertible ones too.
TEST_F(WordsOutput, DiffListsSkippedFiles) {
    WriteText(dir / "a.txt", "alpha\n");
    ASSERT_EQ(0, Run({"add", "a.txt"}).status);
    MakeFolder(dir / "mod");
    MakeFolder(dir / "mod/sub");
    WriteText(dir / "mod/a.txt", "alpha\n");
    WriteText(dir / "mod/empty.txt", "");
    WriteText(dir / "mod/fake.pcx", "words, not a picture\n");
    const RunResult r = Run({"diff", "mod"});
    EXPECT_EQ(3, r.status);
    EXPECT_EQ("skipped empty.txt (the file is empty)\n"
              "skipped fake.pcx (it is not a PCX image of 8 or 24 bits per pixel; add --data mod" + kSeparator +
                  "fake.pcx stores it unconverted)\n"
              "skipped sub (it is a folder)\n"
              "0 changed, 0 added, 0 removed, 1 unchanged, 3 skipped\n",
              r.output);
}

// update keeps what an entry is: a Data entry stays Data, a Font stays
// Font, from the command line and from a list file alike.
TEST_F(WordsOutput, UpdateKeepsTheStoredType) {
    WriteText(dir / "notes.txt", "first\n");
    WriteText(dir / "glyphs.dat", "font bytes\n");
    WriteText(dir / "list.txt", "notes.txt\nglyphs.dat\n");
    ASSERT_EQ(0, Run({"add", "--data", "notes.txt"}).status);
    ASSERT_EQ(0, Run({"add", "--type", "80", "glyphs.dat"}).status);
    auto types = [&] {
        JsonValue json;
        std::string why;
        EXPECT_TRUE(ReadJson(Run({"list", "--json"}).output, &json, &why)) << why;
        std::string all;
        for (const JsonValue& entry : json.Get("entries")->items) {
            all += entry.Get("name")->text + "=" + entry.Get("type")->text + " ";
        }
        return all;
    };
    EXPECT_EQ("glyphs.dat=80 notes.txt=1 ", types());
    WriteText(dir / "notes.txt", "second\n");
    WriteText(dir / "glyphs.dat", "other font bytes\n");
    EXPECT_EQ("2 items: 2 replaced, 0 added, 0 unchanged\n", Run({"update", "notes.txt", "glyphs.dat"}).output);
    EXPECT_EQ("glyphs.dat=80 notes.txt=1 ", types());
    WriteText(dir / "notes.txt", "third\n");
    EXPECT_EQ("2 items: 1 replaced, 0 added, 1 unchanged\n", Run({"update", "-T", "list.txt"}).output);
    EXPECT_EQ("glyphs.dat=80 notes.txt=1 ", types());
    EXPECT_EQ("third\n", Run({"extract", "notes.txt", "-"}).output);
}

// The classic -extract takes a name that would write outside the current
// folder as no entry, whatever the archive holds.
TEST_F(WordsOutput, ClassicExtractStaysInTheFolder) {
    MakeFolder(dir / "work");
    const std::vector<std::string> names = {"../up.txt", "/tmp/tvx.txt", "a/../../b", "x/../../y.t"};
    std::vector<CraftedEntry> entries;
    for (const std::string& name : names) entries.push_back(RawEntry(name, TextBytes("escaped\n")));
    entries.push_back(RawEntry("in.txt", TextBytes("inside\n")));
    // In name order, so that a lookup finds each.
    std::sort(entries.begin(), entries.end(), [](const CraftedEntry& a, const CraftedEntry& b) { return a.name < b.name; });
    WriteFile(dir / "work/ecbitmap.keg", BuildArchive(entries));
    const Bytes archive = ReadFile(dir / "work/ecbitmap.keg");
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const RunResult r = RunTool(dir / "work", {"-extract", name});
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("File doesn't exist!\n\n", r.output);
    }
    EXPECT_FALSE(Exists(dir / "up.txt"));
    EXPECT_FALSE(Exists(dir / "b"));
    EXPECT_FALSE(Exists(dir / "y.t"));
    EXPECT_FALSE(Exists("/tmp/tvx.txt") && ReadFile("/tmp/tvx.txt") == TextBytes("escaped\n"));
    EXPECT_EQ(archive, ReadFile(dir / "work/ecbitmap.keg"));
    // A name inside the folder is written as always.
    EXPECT_EQ(1, RunTool(dir / "work", {"-extract", "in.txt"}).status);
    EXPECT_EQ(TextBytes("inside\n"), ReadFile(dir / "work/in.txt"));
}

}  // namespace
