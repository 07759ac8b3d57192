// Mods as archives, as a modder and a player meet them: diff of two
// archives or of an archive and a folder (its lines, statuses and JSON),
// merge under each conflict rule with the stored bytes copied as they are,
// its refusals, and diff --out followed by merge giving the other archive
// back, the removed list honoured or, when it does not fit, ignored.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/file.h"

#include "tests/support/archive_bytes.h"
#include "tests/support/consistency.h"
#include "tests/support/keg_checker.h"
#include "tests/support/pcx_test_files.h"
#include "tests/support/harness.h"

using namespace testing_support;
using testing_support::CraftedEntry;
using testing_support::CompressedEntry;
using testing_support::RawEntry;

namespace {

constexpr uint32_t kText = 2;
constexpr uint32_t kData = 1;

// The entries of an archive file: type and payload by name.
keg_check::Entries EntriesIn(const std::string& path) {
    const keg_check::KegReport report = keg_check::CheckFile(path);
    EXPECT_TRUE(report.Sound()) << path << ": " << report.Summary();
    return keg_check::EntriesOf(report);
}

// The stored bytes of the entry of that name, as they lie in the file.
Bytes StoredOf(const std::string& path, const std::string& name) {
    const Bytes file = ReadFile(path);
    for (const keg_check::Entry& e : keg_check::Check(file).entries) {
        if (e.name != name) continue;
        const uint32_t length = e.csize > 0 ? e.csize : e.size;
        return Bytes(file.begin() + e.offset, file.begin() + e.offset + length);
    }
    ADD_FAILURE() << "no entry " << name << " in " << path;
    return {};
}

// The first n bytes of a file, without reading the rest.
Bytes HeadOf(const std::string& path, size_t n) {
    Bytes bytes(n);
    std::ifstream file(PathOf(path), std::ios::binary);
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(n));
    EXPECT_EQ(static_cast<std::streamsize>(n), file.gcount()) << path;
    return bytes;
}

// Crafted slots laid in name order, as the tool would have them.
Bytes Archive(std::vector<CraftedEntry> entries) {
    std::sort(entries.begin(), entries.end(), [](const CraftedEntry& a, const CraftedEntry& b) {
        return keg_check::CompareNames(a.name, b.name) < 0;
    });
    return testing_support::BuildArchive(entries);
}

// Three entries: a text stored raw, data compressed and data stored raw.
std::vector<CraftedEntry> BaseEntries() {
    return {RawEntry("a.txt", TextBytes("alpha alpha\n"), kText), CompressedEntry("b.dat", Compressible(3000, 2)),
            RawEntry("c.dat", Noise(100, 3))};
}

std::vector<CraftedEntry> With(std::vector<CraftedEntry> entries, const CraftedEntry& changed) {
    for (CraftedEntry& e : entries) {
        if (keg_check::CompareNames(e.name, changed.name) == 0) {
            e = changed;
            return entries;
        }
    }
    entries.push_back(changed);
    return entries;
}

std::vector<CraftedEntry> Without(std::vector<CraftedEntry> entries, const std::string& name) {
    entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const CraftedEntry& e) { return e.name == name; }),
                  entries.end());
    return entries;
}

class Mods : public ::testing::Test {
protected:
    RunResult Run(const std::vector<std::string>& args) { return RunTool(dir.path(), args); }
    std::string At(const std::string& name) { return dir / name; }
    TempDir dir;
};

// diff against another archive: a line per entry that differs, in name
// order, then the summary; 0 when nothing differs, 1 when something does,
// 3 when an entry cannot be read.
TEST_F(Mods, DiffOfTwoArchives) {
    CraftedEntry damaged = CompressedEntry("b.dat", Compressible(3000, 2));
    damaged.stored[damaged.stored.size() / 2] ^= 0x55;
    CraftedEntry otherLevel = CompressedEntry("b.dat", Compressible(3000, 2));
    otherLevel.stored = DeflateWith(Compressible(3000, 2), 1, 0);
    otherLevel.csize = static_cast<uint32_t>(otherLevel.stored.size());
    ASSERT_NE(otherLevel.stored, Deflate(Compressible(3000, 2)));
    CraftedEntry otherPayload = CompressedEntry("b.dat", Compressible(3000, 7));
    ASSERT_EQ(3000u, otherPayload.size);
    CraftedEntry outside = RawEntry("c.dat", Noise(100, 3));
    outside.offset = 0x7FFF0000;
    // Entries of more than the bytes compared at once: read in pieces.
    const std::vector<CraftedEntry> large = With(BaseEntries(), RawEntry("big.dat", Noise(3 << 20, 5)));
    Bytes lastByte = Noise(3 << 20, 5);
    lastByte.back() ^= 1;
    const struct Case {
        const char* what;
        std::vector<CraftedEntry> other;
        int status;
        const char* output;
        const char* errors;
        std::vector<CraftedEntry> base = BaseEntries();
    } cases[] = {
        {"the same entries", BaseEntries(), 0, "0 changed, 0 added, 0 removed, 3 unchanged\n", ""},
        {"one changed payload of the same size", With(BaseEntries(), RawEntry("c.dat", Noise(100, 9))), 1,
         "changed c.dat (type Data -> Data, 100 -> 100 bytes)\n1 changed, 0 added, 0 removed, 2 unchanged\n", ""},
        {"a stream of another payload of the same size", With(BaseEntries(), otherPayload), 1,
         "changed b.dat (type Data -> Data, 3000 -> 3000 bytes)\n1 changed, 0 added, 0 removed, 2 unchanged\n", ""},
        {"the type changed", With(BaseEntries(), RawEntry("a.txt", TextBytes("alpha alpha\n"), kData)), 1,
         "changed a.txt (type Text -> Data, 12 -> 12 bytes)\n1 changed, 0 added, 0 removed, 2 unchanged\n", ""},
        {"added", With(BaseEntries(), RawEntry("ab.txt", TextBytes("new"), kText)), 1,
         "added ab.txt\n0 changed, 1 added, 0 removed, 3 unchanged\n", ""},
        {"removed", Without(BaseEntries(), "b.dat"), 1, "removed b.dat\n0 changed, 0 added, 1 removed, 2 unchanged\n",
         ""},
        {"the payload raw instead of compressed", With(BaseEntries(), RawEntry("b.dat", Compressible(3000, 2))), 0,
         "0 changed, 0 added, 0 removed, 3 unchanged\n", ""},
        {"the payload in another level's stream", With(BaseEntries(), otherLevel), 0,
         "0 changed, 0 added, 0 removed, 3 unchanged\n", ""},
        {"the name in other letters", Without(With(BaseEntries(), RawEntry("A.TXT", TextBytes("alpha alpha\n"), kText)), "a.txt"), 0,
         "0 changed, 0 added, 0 removed, 3 unchanged\n", ""},
        {"a damaged stream", With(BaseEntries(), damaged), 3, "0 changed, 0 added, 0 removed, 2 unchanged\n",
         "tarvex: Entry b.dat in KEG file other.keg is damaged.\n"},
        {"an entry outside its file", With(BaseEntries(), outside), 3, "0 changed, 0 added, 0 removed, 2 unchanged\n",
         "tarvex: Entry c.dat lies outside KEG file other.keg.\n"},
        {"large entries, the same", large, 0, "0 changed, 0 added, 0 removed, 4 unchanged\n", "", large},
        {"large entries differing in their last byte", With(large, RawEntry("big.dat", lastByte)), 1,
         "changed big.dat (type Data -> Data, 3145728 -> 3145728 bytes)\n1 changed, 0 added, 0 removed, 3 unchanged\n",
         "", large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(At("ecbitmap.keg"), Archive(c.base));
        const Bytes base = ReadFile(At("ecbitmap.keg"));
        WriteFile(At("other.keg"), Archive(c.other));
        const RunResult r = Run({"diff", "other.keg"});
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.output, r.output);
        EXPECT_EQ(c.errors, r.errors);
        EXPECT_EQ(base, ReadFile(At("ecbitmap.keg")));
    }
    // The archive against itself, by its name or through a link (where the
    // system gives one).
    WriteFile(At("ecbitmap.keg"), Archive(BaseEntries()));
    std::vector<const char*> selves = {"ecbitmap.keg"};
    if (MakeSymlink("ecbitmap.keg", At("link.keg"))) selves.push_back("link.keg");
    for (const char* self : selves) {
        const RunResult r = Run({"-v", "diff", self});
        EXPECT_EQ(0, r.status) << self;
        EXPECT_EQ("unchanged a.txt\nunchanged b.dat\nunchanged c.dat\n0 changed, 0 added, 0 removed, 3 unchanged\n",
                  r.output);
    }
}

// One payload stored by the tool in each of its deflate modes: different
// streams, the same entries.
TEST_F(Mods, DiffFindsStreamsOfOnePayloadEqual) {
    Bytes text;
    for (int i = 0; i < 4000; ++i) text.push_back(static_cast<uint8_t>("the quick brown fox "[i % 20] + (i % 97 == 0)));
    WriteFile(At("t.dat"), text);
    WriteFile(At("pic.pcx"), ReadFile(pcx_test::fixture("pcx/nb_24.pcx")));
    ASSERT_EQ(0, Run({"--deflate=zlib", "-f", "zlib.keg", "add", "t.dat", "pic.pcx"}).status);
    ASSERT_EQ(0, Run({"--deflate=fast", "-f", "fast.keg", "add", "t.dat", "pic.pcx"}).status);
    ASSERT_NE(StoredOf(At("zlib.keg"), "t.dat"), StoredOf(At("fast.keg"), "t.dat"));
    const RunResult r = Run({"-f", "zlib.keg", "diff", "fast.keg"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("0 changed, 0 added, 0 removed, 2 unchanged\n", r.output);
}

// Against a folder: each file as add stores it (a PCX against the bitmap
// payload it converts to), what cannot be an entry listed as skipped; a
// keglist.txt there decides names, sources and types as build reads it in
// that folder.
TEST_F(Mods, DiffAgainstAFolder) {
    const Bytes pic256 = ReadFile(pcx_test::fixture("pcx/nb_256.pcx"));
    const Bytes pic24 = ReadFile(pcx_test::fixture("pcx/nb_24.pcx"));
    WriteText(At("a.txt"), "alpha\n");
    WriteFile(At("pic.pcx"), pic256);
    WriteFile(At("deep.pcx"), pic24);
    WriteFile(At("gone.dat"), Noise(50, 1));
    ASSERT_EQ(0, Run({"add", "a.txt", "pic.pcx", "deep.pcx", "gone.dat"}).status);
    const uint64_t size8 = EntriesIn(At("ecbitmap.keg")).at("pic.pcx").payload.size();
    const uint64_t size24 = EntriesIn(At("ecbitmap.keg")).at("deep.pcx").payload.size();

    std::filesystem::create_directories(PathOf(At("mod/art")));
    WriteText(At("mod/a.txt"), "alpha\n");
    WriteFile(At("mod/pic.pcx"), pic256);
    WriteFile(At("mod/deep.pcx"), pic256);  // 24-bit before, 256 colours now
    WriteText(At("mod/new.txt"), "new\n");
    WriteText(At("mod/empty.dat"), "");
    WriteText(At("mod/a long name.txt"), "x");
    RunResult r = Run({"diff", "mod"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("changed deep.pcx (type Bitmap24 -> Bitmap8, " + std::to_string(size24) + " -> " +
                  std::to_string(size8) +
                  " bytes)\nremoved gone.dat\nadded new.txt\n"
                  "skipped a long name.txt (entry names hold at most 12 characters)\n"
                  "skipped art (it is a folder)\nskipped empty.dat (the file is empty)\n"
                  "1 changed, 1 added, 1 removed, 2 unchanged, 3 skipped\n",
              r.output);
    EXPECT_EQ("", r.errors);

    // The list file: a type word, a file named relative to the folder, a
    // line that names no file; the files it does not name are taken as add
    // takes them, but where a line gives their entry.
    WriteFile(At("mod/art/p.pcx"), pic256);
    WriteText(At("mod/keglist.txt"), "+a.txt -type:1\n+pic.pcx -from:art/p.pcx\n+deep.pcx -from:art/p.pcx\n"
                                     "gone.dat -from:../gone.dat\n+missing.txt\n");
    r = Run({"diff", "mod"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("changed a.txt (type Text -> Data, 6 -> 6 bytes)\nchanged deep.pcx (type Bitmap24 -> Bitmap8, " +
                  std::to_string(size24) + " -> " + std::to_string(size8) +
                  " bytes)\nadded new.txt\nskipped a long name.txt (entry names hold at most 12 characters)\n"
                  "skipped art (it is a folder)\nskipped deep.pcx (the entry deep.pcx comes from art/p.pcx)\n"
                  "skipped empty.dat (the file is empty)\nskipped keglist.txt (the list file)\n"
                  "skipped missing.txt (there is no such file)\n"
                  "skipped pic.pcx (the entry pic.pcx comes from art/p.pcx)\n"
                  "2 changed, 1 added, 0 removed, 2 unchanged, 7 skipped\n",
              r.output);

    // A picture that cannot be converted is trouble: no line for it.
    Bytes broken = pic256;
    broken[8] = broken[9] = 0xFF;  // as wide as no picture is
    WriteFile(At("mod/art/p.pcx"), broken);
    r = Run({"diff", "mod"});
    EXPECT_EQ(3, r.status);
    EXPECT_EQ("tarvex: Unable to convert image mod/art/p.pcx: its PCX header gives an impossible size.\n"
              "tarvex: Unable to convert image mod/art/p.pcx: its PCX header gives an impossible size.\n",
              r.errors);
    EXPECT_EQ("changed a.txt (type Text -> Data, 6 -> 6 bytes)\nadded new.txt\n"
              "skipped a long name.txt (entry names hold at most 12 characters)\n"
              "skipped art (it is a folder)\nskipped deep.pcx (the entry deep.pcx comes from art/p.pcx)\n"
              "skipped empty.dat (the file is empty)\nskipped keglist.txt (the list file)\n"
              "skipped missing.txt (there is no such file)\n"
              "skipped pic.pcx (the entry pic.pcx comes from art/p.pcx)\n"
              "1 changed, 1 added, 0 removed, 1 unchanged, 7 skipped\n",
              r.output);
}

// --json: the same as one document; -q leaves the lines and the document,
// which are what diff was asked for, and silences the summary.
TEST_F(Mods, DiffAsJsonAndQuiet) {
    WriteFile(At("ecbitmap.keg"), Archive(BaseEntries()));
    WriteFile(At("other.keg"),
              Archive(With(Without(BaseEntries(), "c.dat"), RawEntry("a.txt", TextBytes("alpha beta\n"), 700))));
    const RunResult r = Run({"diff", "--json", "other.keg"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("{\n  \"archive\": \"ecbitmap.keg\",\n  \"other\": \"other.keg\",\n  \"entries\": [\n"
              "    {\"change\": \"changed\", \"name\": \"a.txt\", \"before\": {\"type\": 2, \"typeName\": \"Text\", "
              "\"size\": 12}, \"after\": {\"type\": 700, \"typeName\": null, \"size\": 11}},\n"
              "    {\"change\": \"removed\", \"name\": \"c.dat\", \"before\": {\"type\": 1, \"typeName\": \"Data\", "
              "\"size\": 100}}\n  ],\n  \"skipped\": [],\n  \"changed\": 1,\n  \"added\": 0,\n  \"removed\": 1,\n"
              "  \"unchanged\": 1,\n  \"out\": null\n}\n",
              r.output);
    EXPECT_EQ(r.output, Run({"-q", "diff", "--json", "other.keg"}).output);
    const RunResult quiet = Run({"-q", "diff", "other.keg"});
    EXPECT_EQ(1, quiet.status);
    EXPECT_EQ("changed a.txt (type Text -> 700, 12 -> 11 bytes)\nremoved c.dat\n", quiet.output);
}

// Command lines diff refuses, with nothing written.
TEST_F(Mods, DiffRefusals) {
    WriteFile(At("ecbitmap.keg"), Archive(BaseEntries()));
    WriteFile(At("other.keg"), Archive(Without(BaseEntries(), "c.dat")));
    const struct Case {
        std::vector<std::string> args;
        int status;
        const char* errors;
    } cases[] = {
        {{"diff"}, 2, "tarvex: Usage: tarvex diff OTHER [--json] [--out MOD.keg].\n"},
        {{"diff", "other.keg", "--out", "ecbitmap.keg"}, 2,
         "tarvex: Unable to write the mod archive to ecbitmap.keg: it is ecbitmap.keg itself; --out takes a file of "
         "its own.\n"},
        {{"diff", "--out=other.keg", "other.keg"}, 2,
         "tarvex: Unable to write the mod archive to other.keg: it is other.keg itself; --out takes a file of its "
         "own.\n"},
        {{"diff", "none.keg"}, 3, "tarvex: There is no KEG file none.keg.\n"},
        {{"diff", "other.keg", "--out", "no/such/mod.keg"}, 3,
         "tarvex: no/such/mod.keg cannot be created: No such file or directory.\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = Run(c.args);
        EXPECT_EQ(c.status, r.status) << c.args.back();
        EXPECT_EQ("", r.output) << c.args.back();
        EXPECT_EQ(c.errors, r.errors) << c.args.back();
    }
    EXPECT_FALSE(Exists(At("ecbitmap.keg.removed")));
}

// merge under each conflict rule: what the archive holds after, the lines
// of -v, and the merged entries' stored bytes as the source's, appended
// behind everything the archive held.
TEST_F(Mods, MergeUnderEachRule) {
    const std::vector<CraftedEntry> base = BaseEntries();
    // B.DAT's stream is shorter than b.dat's: it would fit in its place.
    const std::vector<CraftedEntry> source = {CompressedEntry("B.DAT", Compressible(1000, 8)),
                                              RawEntry("d.dat", Noise(77, 4))};
    WriteFile(At("src.keg"), Archive(source));
    const keg_check::Entries before = keg_check::EntriesOf(keg_check::Check(Archive(base)));
    keg_check::Entries replaced = before;
    replaced["b.dat"] = {kData, Compressible(1000, 8)};
    ASSERT_LT(Deflate(Compressible(1000, 8)).size(), Deflate(Compressible(3000, 2)).size());
    replaced["d.dat"] = {kData, Noise(77, 4)};
    keg_check::Entries kept = before;
    kept["d.dat"] = {kData, Noise(77, 4)};
    const struct Case {
        const char* rule;
        int status;
        const char* output;
        const char* errors;
        keg_check::Entries after;
    } cases[] = {
        {"replace", 0, "replaced B.DAT\nadded d.dat\nsrc.keg: 1 replaced, 1 added, 0 kept, 0 removed\n", "", replaced},
        {"keep", 0, "kept B.DAT\nadded d.dat\nsrc.keg: 0 replaced, 1 added, 1 kept, 0 removed\n", "", kept},
        {"fail", 1, "",
         "tarvex: B.DAT is in both ecbitmap.keg and src.keg.\ntarvex: Nothing was merged: 1 name is in both archives "
         "(--on-conflict=replace or keep merges anyway).\n",
         before},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        WriteFile(At("ecbitmap.keg"), Archive(base));
        const Bytes start = ReadFile(At("ecbitmap.keg"));
        const RunResult r = Run({"-v", "merge", "src.keg", std::string("--on-conflict=") + c.rule});
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.output, r.output);
        EXPECT_EQ(c.errors, r.errors);
        EXPECT_TRUE(c.after == EntriesIn(At("ecbitmap.keg")));
        const Bytes now = ReadFile(At("ecbitmap.keg"));
        if (c.status != 0) {
            EXPECT_EQ(start, now);
            continue;
        }
        // Nothing of the data area was written over.
        ASSERT_GE(now.size(), start.size());
        EXPECT_TRUE(std::equal(start.begin() + tarvex::kDataStart, start.end(), now.begin() + tarvex::kDataStart));
        for (const keg_check::Entry& e : keg_check::Check(now).entries) {
            if (e.name == "d.dat" || (e.name == "b.dat" && std::string(c.rule) == "replace")) {
                EXPECT_GE(e.offset, start.size()) << e.name;
                EXPECT_EQ(StoredOf(At("src.keg"), e.name == "b.dat" ? "B.DAT" : e.name),
                          StoredOf(At("ecbitmap.keg"), e.name))
                    << e.name;
            }
        }
    }
    // The replaced slot keeps the archive's spelling of the name.
    EXPECT_EQ("b.dat", keg_check::Check(ReadFile(At("ecbitmap.keg"))).entries[1].name);
}

// What merge refuses before anything changes, and a damaged source entry,
// which it reports and leaves out while the rest goes in.
TEST_F(Mods, MergeRefusals) {
    const Bytes base = Archive(BaseEntries());
    CraftedEntry outside = RawEntry("x.dat", Noise(40, 5));
    outside.offset = 0x7FFF0000;
    WriteFile(At("damaged.keg"), Archive({RawEntry("d.dat", Noise(60, 6)), outside}));
    WriteFile(At("src.keg"), Archive({RawEntry("d.dat", Noise(60, 6)), RawEntry("e.dat", Noise(61, 7))}));
    WriteFile(At("bad.keg"), Bytes(400000, 7));
    const bool linked = MakeSymlink("ecbitmap.keg", At("link.keg"));
    // 9,999 entries: one more fits, two do not.
    std::vector<CraftedEntry> many;
    for (int i = 0; i < 9999; ++i) many.push_back(RawEntry("m" + std::to_string(10000 + i), {static_cast<uint8_t>(i)}));
    WriteFile(At("full.keg"), Archive(many));
    const struct Case {
        const char* what;
        std::string archive;
        std::vector<std::string> args;
        int status;
        const char* errors;
    } cases[] = {
        {"the archive itself", "ecbitmap.keg", {"merge", "ecbitmap.keg"}, 2,
         "tarvex: Unable to merge ecbitmap.keg into ecbitmap.keg: it is that archive itself; merge takes another "
         "one.\n"},
        {"itself through a link", "ecbitmap.keg", {"merge", "link.keg"}, 2,
         "tarvex: Unable to merge link.keg into ecbitmap.keg: it is that archive itself; merge takes another one.\n"},
        {"a rule it has not", "ecbitmap.keg", {"merge", "src.keg", "--on-conflict=newest"}, 2,
         "tarvex: The option --on-conflict takes replace, keep or fail, not newest.\n"},
        {"no source", "ecbitmap.keg", {"merge", "none.keg"}, 3, "tarvex: There is no KEG file none.keg.\n"},
        {"no archive as source", "ecbitmap.keg", {"merge", "bad.keg"}, 3,
         "tarvex: bad.keg does not start with a KEG header.\n"},
        {"past 10,000 entries", "full.keg", {"-f", "full.keg", "merge", "src.keg"}, 1,
         "tarvex: Unable to merge src.keg into full.keg: it would hold 10,001 entries, and an archive holds at most "
         "10,000; nothing was changed.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!linked && c.args.back() == "link.keg") {
            std::cout << "[ NOTE     ] " << c.what << " left out: " << kNoLinks << "\n";
            continue;
        }
        WriteFile(At("ecbitmap.keg"), base);
        const Bytes start = ReadFile(At(c.archive));
        const RunResult r = Run(c.args);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ("", r.output);
        EXPECT_EQ(c.errors, r.errors);
        EXPECT_EQ(start, ReadFile(At(c.archive)));
    }

    // A source entry outside its file is reported and not copied; the rest
    // goes in.
    WriteFile(At("ecbitmap.keg"), base);
    RunResult r = Run({"merge", "damaged.keg"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("tarvex: Entry x.dat lies outside KEG file damaged.keg.\n", r.errors);
    EXPECT_EQ("damaged.keg: 0 replaced, 1 added, 0 kept, 0 removed, 1 damaged and not merged\n", r.output);
    EXPECT_EQ(4u, EntriesIn(At("ecbitmap.keg")).size());

    // A source another run holds is busy, at once.
    WriteFile(At("ecbitmap.keg"), base);
    platform::File held;
    ASSERT_EQ(0, held.Open(platform::SystemEnv(), At("src.keg"), platform::File::Mode::Read));
    ASSERT_EQ(0, held.LockExclusive());
    r = Run({"merge", "src.keg"});
    held.Close();
    EXPECT_EQ(3, r.status);
    EXPECT_EQ("tarvex: KEG file src.keg is busy: another run is using it; try again once it is done.\n", r.errors);
    EXPECT_EQ(base, ReadFile(At("ecbitmap.keg")));

    // Past 2^31 - 1 bytes: an archive made that long by a hole, never
    // written.
    WriteFile(At("long.keg"), base);
    std::filesystem::resize_file(PathOf(At("long.keg")), 0x7FFFFFFF - 100);
    r = Run({"-f", "long.keg", "merge", "src.keg"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("tarvex: Unable to merge src.keg into long.keg: it would grow to 2,147,483,668 bytes, past the "
              "2,147,483,647 an archive may have; nothing was changed.\n",
              r.errors);
    EXPECT_EQ(uint64_t{0x7FFFFFFF - 100}, FileSize(At("long.keg")));
    EXPECT_EQ(Bytes(base.begin(), base.begin() + tarvex::kDataStart), HeadOf(At("long.keg"), tarvex::kDataStart));
}

// diff --out then merge on a copy of the base gives an archive that diff
// finds equal to the other: the changed and added entries copied as they
// were stored, the removed names (any bytes in them) taken out by the list.
TEST_F(Mods, DiffOutThenMergeGivesTheOtherArchive) {
    std::vector<CraftedEntry> base = BaseEntries();
    base.push_back(RawEntry("back\\slash", Noise(10, 1)));
    base.push_back(RawEntry(std::string("ctl\x01\n"), Noise(11, 2)));
    std::vector<CraftedEntry> other = Without(Without(Without(BaseEntries(), "c.dat"), "back\\slash"), "ctl\x01\n");
    other = With(other, CompressedEntry("b.dat", Compressible(2500, 9)));
    other = With(other, RawEntry("new.txt", TextBytes("new\n"), kText));
    WriteFile(At("ecbitmap.keg"), Archive(base));
    WriteFile(At("other.keg"), Archive(other));

    RunResult r = Run({"diff", "other.keg", "--out", "mod.keg"});
    EXPECT_EQ(0, r.status) << r.errors;
    EXPECT_EQ("changed b.dat (type Data -> Data, 3000 -> 2500 bytes)\nremoved back\\slash\nremoved c.dat\n"
              "removed ctl\\x01\\x0A\nadded new.txt\n1 changed, 1 added, 3 removed, 1 unchanged\n"
              "wrote mod.keg (2 entries) and mod.keg.removed (3 names)\n",
              r.output);
    EXPECT_EQ((std::vector<std::string>{"b.dat", "new.txt"}), [&] {
        std::vector<std::string> names;
        for (const auto& [name, value] : EntriesIn(At("mod.keg"))) names.push_back(name);
        return names;
    }());
    EXPECT_EQ(StoredOf(At("other.keg"), "b.dat"), StoredOf(At("mod.keg"), "b.dat"));
    const std::string list(reinterpret_cast<const char*>(ReadFile(At("mod.keg.removed")).data()),
                           ReadFile(At("mod.keg.removed")).size());
    EXPECT_EQ(0u, list.find("tarvex removed list: mod archive of " + std::to_string(FileSize(At("mod.keg"))) +
                            " bytes, directory checksum "));
    EXPECT_NE(std::string::npos, list.find("\nback\\x5Cslash\nc.dat\nctl\\x01\\x0A\n")) << list;

    // Under every rule the removed list goes with the merge, unless nothing
    // is merged.
    const struct Rule {
        const char* rule;
        int status;
        const char* output;
        const char* diff;  // what diff then finds against the other
    } rules[] = {
        {"replace", 0, "mod.keg: 1 replaced, 1 added, 0 kept, 3 removed\n",
         "0 changed, 0 added, 0 removed, 3 unchanged\n"},
        {"keep", 0, "mod.keg: 0 replaced, 1 added, 1 kept, 3 removed\n",
         "changed b.dat (type Data -> Data, 3000 -> 2500 bytes)\n1 changed, 0 added, 0 removed, 2 unchanged\n"},
        {"fail", 1, "", nullptr},
    };
    for (const Rule& rule : rules) {
        SCOPED_TRACE(rule.rule);
        WriteFile(At("copy.keg"), Archive(base));
        r = Run({"-f", "copy.keg", "merge", "mod.keg", std::string("--on-conflict=") + rule.rule});
        EXPECT_EQ(rule.status, r.status) << r.errors;
        EXPECT_EQ(rule.output, r.output);
        if (rule.diff == nullptr) {
            EXPECT_EQ(Archive(base), ReadFile(At("copy.keg")));
            continue;
        }
        r = Run({"-f", "copy.keg", "diff", "other.keg"});
        EXPECT_EQ(rule.output == std::string(rules[0].output) ? 0 : 1, r.status);
        EXPECT_EQ(rule.diff, r.output);
        EXPECT_EQ(StoredOf(At("other.keg"), "new.txt"), StoredOf(At("copy.keg"), "new.txt"));
    }

    // A folder as the other: its files compressed in add's mode, one larger
    // than a worker holds streamed from its file.
    std::filesystem::create_directory(PathOf(At("folder")));
    WriteText(At("folder/a.txt"), "alpha alpha\n");
    WriteFile(At("folder/b.dat"), Compressible(2500, 9));
    WriteText(At("folder/new.txt"), "new\n");
    WriteFile(At("folder/huge.dat"), Compressible(9 << 20, 4));
    r = Run({"diff", "folder", "--out", "fmod.keg"});
    EXPECT_EQ(0, r.status) << r.errors;
    EXPECT_EQ("wrote fmod.keg (3 entries) and fmod.keg.removed (3 names)\n",
              r.output.substr(r.output.rfind('\n', r.output.size() - 2) + 1));
    EXPECT_LT(FileSize(At("fmod.keg")), uint64_t{2} << 20);  // compressed
    WriteFile(At("copy.keg"), Archive(base));
    EXPECT_EQ(0, Run({"-f", "copy.keg", "merge", "fmod.keg"}).status);
    r = Run({"-f", "copy.keg", "diff", "folder"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("0 changed, 0 added, 0 removed, 4 unchanged\n", r.output);
    EXPECT_EQ(Compressible(9 << 20, 4), EntriesIn(At("copy.keg")).at("huge.dat").payload);

    // A list that no longer fits its mod archive (an entry added to the mod
    // since) is ignored, and said.
    WriteText(At("late.txt"), "late\n");
    ASSERT_EQ(0, Run({"-f", "mod.keg", "add", "late.txt"}).status);
    WriteFile(At("copy.keg"), Archive(base));
    r = Run({"-f", "copy.keg", "merge", "mod.keg"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.errors.find("tarvex: mod.keg.removed is not applied: it was written for a mod archive of ")) << r.errors;
    EXPECT_NE(std::string::npos, r.errors.find("; no entry was removed for it.\n")) << r.errors;
    EXPECT_EQ("mod.keg: 1 replaced, 2 added, 0 kept, 0 removed\n", r.output);
    EXPECT_EQ(1u, EntriesIn(At("copy.keg")).count("c.dat"));
}

}  // namespace
