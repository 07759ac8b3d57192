// Mods as archives, as a modder and a player meet them: diff of two
// archives or of an archive and a folder (its lines, statuses and JSON),
// merge under each conflict rule with the stored bytes copied as they are,
// its refusals, and diff --out followed by merge giving the other archive
// back, the removed list honoured or, when it does not fit, ignored.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>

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

// Gives the removed list beside the mod archive at path the first line that
// ties it to that archive as it is now: its length and the CRC-32 of its
// entry count and used slots.
void RefitRemovedList(const std::string& path) {
    const Bytes archive = ReadFile(path);
    const uint32_t count = archive[8] | archive[9] << 8 | archive[10] << 16 | static_cast<uint32_t>(archive[11]) << 24;
    uLong crc = crc32(0, archive.data() + 8, 4);
    crc = crc32(crc, archive.data() + 92, count * 32);
    const Bytes old = ReadFile(path + ".removed");
    const std::string text(old.begin(), old.end());
    char first[128];
    std::snprintf(first, sizeof first, "tarvex removed list: mod archive of %zu bytes, directory checksum %08lx",
                  archive.size(), static_cast<unsigned long>(crc));
    WriteText(path + ".removed", first + text.substr(text.find('\n')));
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

    // A picture that cannot be converted is trouble, and counted and listed
    // with the other entries that could not be made.
    Bytes broken = pic256;
    broken[8] = broken[9] = 0xFF;  // as wide as no picture is
    WriteFile(At("mod/art/p.pcx"), broken);
    r = Run({"diff", "mod"});
    EXPECT_EQ(3, r.status);
    // The folder's name joined by the tool with the system's separator, the
    // list's path as it was written.
#ifdef _WIN32
    const std::string shown = "mod\\art/p.pcx";
#else
    const std::string shown = "mod/art/p.pcx";
#endif
    EXPECT_EQ("tarvex: Unable to convert image " + shown + ": its PCX header gives an impossible size.\n"
              "tarvex: Unable to convert image " + shown + ": its PCX header gives an impossible size.\n",
              r.errors);
    EXPECT_EQ("changed a.txt (type Text -> Data, 6 -> 6 bytes)\nadded new.txt\n"
              "skipped a long name.txt (entry names hold at most 12 characters)\n"
              "skipped art (it is a folder)\nskipped deep.pcx (the entry deep.pcx comes from art/p.pcx)\n"
              "skipped deep.pcx (its PCX header gives an impossible size)\n"
              "skipped empty.dat (the file is empty)\nskipped keglist.txt (the list file)\n"
              "skipped missing.txt (there is no such file)\n"
              "skipped pic.pcx (the entry pic.pcx comes from art/p.pcx)\n"
              "skipped pic.pcx (its PCX header gives an impossible size)\n"
              "1 changed, 1 added, 0 removed, 1 unchanged, 9 skipped\n",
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
        {{"diff"},
         2,
         "tarvex: Usage: tarvex diff OTHER [--json] [--out MOD.keg [--name TEXT] [--version TEXT] "
         "[--removed-list] [--force]].\n"},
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
        {"replace", 0, "replace B.DAT\nadd d.dat\nsrc.keg: 1 replaced, 1 added, 0 kept, 0 removed\n", "", replaced},
        {"keep", 0, "keep B.DAT (--on-conflict=keep)\nadd d.dat\nsrc.keg: 0 replaced, 1 added, 1 kept, 0 removed\n", "",
         kept},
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

    RunResult r = Run({"diff", "other.keg", "--out", "mod.keg", "--removed-list"});
    EXPECT_EQ(0, r.status) << r.errors;
    EXPECT_EQ("changed b.dat (type Data -> Data, 3000 -> 2500 bytes)\nremoved back\\slash\nremoved c.dat\n"
              "removed ctl\\x01\\x0A\nadded new.txt\n1 changed, 1 added, 3 removed, 1 unchanged\n"
              "wrote mod.keg (2 entries and a manifest of 5 lines) and mod.keg.removed (3 names)\n",
              r.output);
    // A mod as versions before the manifest made it: its entries and the
    // removed list beside it.
    ASSERT_EQ(0, Run({"-f", "mod.keg", "delete", "tarvex.manifest"}).status);
    RefitRemovedList(At("mod.keg"));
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

    // What a list removes is named: it cannot prove it belongs to its mod.
    const char* const kRemovals = "remove back\\slash (listed in mod.keg.removed)\nremove c.dat (listed in mod.keg.removed)\n"
                                  "remove ctl\\x01\\x0A (listed in mod.keg.removed)\n";
    // Under every rule the removed list goes with the merge, unless nothing
    // is merged.
    const struct Rule {
        const char* rule;
        int status;
        std::string output;
        const char* diff;  // what diff then finds against the other
    } rules[] = {
        {"replace", 0, kRemovals + std::string("mod.keg: 1 replaced, 1 added, 0 kept, 3 removed\n"),
         "0 changed, 0 added, 0 removed, 3 unchanged\n"},
        {"keep", 0, kRemovals + std::string("mod.keg: 0 replaced, 1 added, 1 kept, 3 removed\n"),
         "changed b.dat (type Data -> Data, 3000 -> 2500 bytes)\n1 changed, 0 added, 0 removed, 2 unchanged\n"},
        {"fail", 1, "", nullptr},
    };
    for (const Rule& rule : rules) {
        SCOPED_TRACE(rule.rule);
        WriteFile(At("copy.keg"), Archive(base));
        r = Run({"-f", "copy.keg", "merge", "mod.keg", std::string("--on-conflict=") + rule.rule});
        EXPECT_EQ(rule.status, r.status) << r.errors;
        EXPECT_EQ(rule.output, r.output);
        // The dry run names the same removals in its plan.
        if (rule.status == 0) {
            WriteFile(At("copy.keg"), Archive(base));
            const RunResult plan = Run({"-f", "copy.keg", "merge", "-n", "mod.keg", std::string("--on-conflict=") + rule.rule});
            EXPECT_EQ(0, plan.status);
            EXPECT_NE(std::string::npos, plan.output.find(kRemovals)) << plan.output;
            EXPECT_EQ(Archive(base), ReadFile(At("copy.keg")));
            r = Run({"-f", "copy.keg", "merge", "mod.keg", std::string("--on-conflict=") + rule.rule});
        }
        if (rule.diff == nullptr) {
            EXPECT_EQ(Archive(base), ReadFile(At("copy.keg")));
            continue;
        }
        r = Run({"-f", "copy.keg", "diff", "other.keg"});
        EXPECT_EQ(rule.output == rules[0].output ? 0 : 1, r.status);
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
    EXPECT_EQ("wrote fmod.keg (3 entries and a manifest of 6 lines)\n",
              r.output.substr(r.output.rfind('\n', r.output.size() - 2) + 1));
    EXPECT_FALSE(Exists(At("fmod.keg.removed")));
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

namespace {

class ModSafety : public ::testing::Test {
protected:
    RunResult Run(const std::vector<std::string>& args) { return RunTool(dir.path(), args); }
    std::string At(const std::string& name) { return dir / name; }
    TempDir dir;
};

// Source entries under names that add and unpack refuse are refused by
// merge too, each named, counted and status 1, while the rest goes in; a
// name a damaged directory holds twice goes in once.
TEST_F(ModSafety, MergeRefusesNamesAddWouldRefuse) {
    WriteFile(At("ecbitmap.keg"), Archive(BaseEntries()));
    const std::vector<CraftedEntry> hostile = {
        RawEntry(".", Noise(5, 2)),
        RawEntry("..", Noise(5, 3)),         RawEntry("../x", Noise(5, 4)),
        RawEntry("a\\b", Noise(5, 5)),       RawEntry("q\"t", Noise(5, 6)),
        RawEntry("ctl\x01", Noise(5, 7)),    RawEntry("del\x7F", Noise(5, 8)),
        RawEntry("thirteen.char", Noise(5, 9)), RawEntry("fine.dat", Noise(5, 10)),
        RawEntry("twice.dat", Noise(5, 11)), RawEntry("twice.dat", Noise(5, 12))};
    WriteFile(At("src.keg"), testing_support::BuildArchive(hostile));
    const RunResult r = Run({"merge", "src.keg"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("tarvex: Unable to merge . from src.keg: its name cannot be a file name.\n"
              "tarvex: Unable to merge .. from src.keg: its name cannot be a file name.\n"
              "tarvex: Unable to merge ../x from src.keg: its name holds / or \\ or \".\n"
              "tarvex: Unable to merge a\\b from src.keg: its name holds / or \\ or \".\n"
              "tarvex: Unable to merge ctl\\x01 from src.keg: its name holds a control character.\n"
              "tarvex: Unable to merge del\\x7F from src.keg: its name holds a control character.\n"
              "tarvex: Unable to merge q\"t from src.keg: its name holds / or \\ or \".\n"
              "tarvex: Unable to merge thirteen.char from src.keg: its name is longer than 12 characters.\n"
              "tarvex: Unable to merge twice.dat from src.keg: its name stands in the source's directory a second "
              "time.\n",
              r.errors);
    EXPECT_EQ("src.keg: 0 replaced, 2 added, 0 kept, 0 removed, 9 refused\n", r.output);
    keg_check::Entries after = keg_check::EntriesOf(keg_check::Check(Archive(BaseEntries())));
    after["fine.dat"] = {kData, Noise(5, 10)};
    after["twice.dat"] = {kData, Noise(5, 11)};
    EXPECT_TRUE(after == EntriesIn(At("ecbitmap.keg")));
}

// An entry the archive holds already, payload and type, is never written
// again: merging twice leaves the file as the first merge did; the same
// payload stored another way is equal too.
TEST_F(ModSafety, MergingTwiceWritesNothing) {
    WriteFile(At("ecbitmap.keg"), Archive(BaseEntries()));
    CraftedEntry otherStream = CompressedEntry("b.dat", Compressible(3000, 2));
    otherStream.stored = DeflateWith(Compressible(3000, 2), 1, 0);
    otherStream.csize = static_cast<uint32_t>(otherStream.stored.size());
    WriteFile(At("src.keg"), Archive({otherStream, RawEntry("d.dat", Noise(77, 4))}));
    RunResult r = Run({"-v", "merge", "src.keg", "--on-conflict=fail"});
    EXPECT_EQ(0, r.status) << r.errors;
    EXPECT_EQ("skip b.dat (already applied)\nadd d.dat\nsrc.keg: 0 replaced, 1 added, 0 kept, 0 removed, 1 already "
              "applied\n",
              r.output);
    const Bytes once = ReadFile(At("ecbitmap.keg"));
    r = Run({"merge", "src.keg"});
    EXPECT_EQ(0, r.status) << r.errors;
    EXPECT_EQ("src.keg: 0 replaced, 0 added, 0 kept, 0 removed, 2 already applied\n", r.output);
    EXPECT_EQ(once, ReadFile(At("ecbitmap.keg")));
}

// A removed list that is there and cannot be read stops the merge before
// anything changes (status 3); diff --out that cannot write its list leaves
// no mod archive.
TEST_F(ModSafety, RemovedListAllOrNothing) {
    const Bytes base = Archive(BaseEntries());
    WriteFile(At("ecbitmap.keg"), base);
    WriteFile(At("mod.keg"), Archive({RawEntry("d.dat", Noise(77, 4))}));
    ASSERT_TRUE(MakeFolder(At("mod.keg.removed")));
    RunResult r = Run({"merge", "mod.keg"});
    EXPECT_EQ(3, r.status);
    EXPECT_EQ(0u, r.errors.find("tarvex: Unable to merge mod.keg: mod.keg.removed is there and it cannot be read: "))
        << r.errors;
    EXPECT_NE(std::string::npos, r.errors.find("; nothing was changed.\n")) << r.errors;
    EXPECT_EQ(base, ReadFile(At("ecbitmap.keg")));

    WriteFile(At("other.keg"), Archive(Without(BaseEntries(), "c.dat")));
    ASSERT_TRUE(MakeFolder(At("new.keg.removed")));
    WriteText(At("new.keg.removed/keep"), "a folder that is not empty cannot be replaced by a file\n");
    r = Run({"diff", "other.keg", "--out", "new.keg", "--removed-list"});
    EXPECT_EQ(3, r.status);
    EXPECT_NE(std::string::npos, r.errors.find("new.keg.removed")) << r.errors;
    EXPECT_FALSE(Exists(At("new.keg")));
    EXPECT_EQ((std::vector<std::string>{"ecbitmap.keg", "mod.keg", "mod.keg.removed", "new.keg.removed", "other.keg"}),
              NamesIn(dir.path()));
}

}  // namespace

namespace {

// Mods with a manifest, as diff --out makes them: a mod of the base that
// changes b.dat, removes c.dat and adds d.dat.
class ManifestMods : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFile(At("base.keg"), Archive(BaseEntries()));
        WriteFile(At("new.keg"), Archive(ModdedEntries()));
        const RunResult r = Run({"-f", "base.keg", "diff", "new.keg", "--out", "mod.keg", "--name", "Better B",
                                 "--version", "1.2"});
        ASSERT_EQ(0, r.status) << r.errors;
        ASSERT_EQ("changed b.dat (type Data -> Data, 3000 -> 2500 bytes)\nremoved c.dat\nadded d.dat\n"
                  "1 changed, 1 added, 1 removed, 1 unchanged\nwrote mod.keg (2 entries and a manifest of 3 lines)\n",
                  r.output);
    }
    static std::vector<CraftedEntry> ModdedEntries() {
        return With(Without(With(BaseEntries(), CompressedEntry("b.dat", Compressible(2500, 9))), "c.dat"),
                    RawEntry("d.dat", Noise(70, 4)));
    }
    static keg_check::Entries Of(const std::vector<CraftedEntry>& entries) {
        return keg_check::EntriesOf(keg_check::Check(Archive(entries)));
    }
    std::string ManifestText() {
        const keg_check::Entries entries = EntriesIn(At("mod.keg"));
        const Bytes& bytes = entries.at("tarvex.manifest").payload;
        return std::string(bytes.begin(), bytes.end());
    }
    RunResult Run(const std::vector<std::string>& args) { return RunTool(dir.path(), args); }
    std::string At(const std::string& name) { return dir / name; }
    TempDir dir;
};

// The manifest diff --out writes: its lines with both sides' sizes and
// CRCs; no removed list unless asked for.
TEST_F(ManifestMods, DiffOutWritesTheManifest) {
    EXPECT_FALSE(Exists(At("mod.keg.removed")));
    const std::string text = ManifestText();
    EXPECT_EQ(0u, text.find("tarvex manifest 1\nname Better B\nversion 1.2\nreplace b.dat 3000 ")) << text;
    EXPECT_NE(std::string::npos, text.find("\nremove c.dat 100 ")) << text;
    EXPECT_NE(std::string::npos, text.find("\nadd d.dat 70 ")) << text;
    const keg_check::Entries mod = EntriesIn(At("mod.keg"));
    EXPECT_EQ(kText, mod.at("tarvex.manifest").type);
    EXPECT_EQ(3u, mod.size());
    // --removed-list writes the list for earlier versions as well.
    const RunResult r = Run({"-f", "base.keg", "diff", "new.keg", "--out", "old.keg", "--removed-list"});
    EXPECT_EQ(0, r.status) << r.errors;
    EXPECT_NE(std::string::npos,
              r.output.find("wrote old.keg (2 entries and a manifest of 3 lines) and old.keg.removed (1 name)\n"));
    EXPECT_TRUE(Exists(At("old.keg.removed")));
}

// Three-way decisions under each rule: the archive's entries after, and
// the status. The manifest entry never lands in the archive.
TEST_F(ManifestMods, ThreeWayUnderEachRule) {
    const std::vector<CraftedEntry> base = BaseEntries();
    const std::vector<CraftedEntry> modded = ModdedEntries();
    const CraftedEntry bOther = CompressedEntry("b.dat", Compressible(2000, 5));
    const CraftedEntry cOther = RawEntry("c.dat", Noise(100, 8));
    const CraftedEntry dOther = RawEntry("d.dat", Noise(70, 9));
    CraftedEntry bRestored = CompressedEntry("b.dat", Compressible(3000, 2));
    bRestored.stored = DeflateWith(Compressible(3000, 2), 1, 0);
    bRestored.csize = static_cast<uint32_t>(bRestored.stored.size());
    // Another mod of b.dat, made from the same base and merged first.
    const CraftedEntry bTheirs = CompressedEntry("b.dat", Compressible(2600, 11));
    const struct Case {
        const char* what;
        std::vector<CraftedEntry> before;
        int failStatus;  // under fail (the default); nothing changes when 1
        std::vector<CraftedEntry> replaced;  // after, under replace
        std::vector<CraftedEntry> kept;      // after, under keep
    } cases[] = {
        {"base unchanged", base, 0, modded, modded},
        {"already applied", modded, 0, modded, modded},
        {"same payload stored another way", With(base, bRestored), 0, modded, modded},
        {"changed since", With(base, bOther), 1, modded, With(modded, bOther)},
        {"removed since", Without(base, "b.dat"), 1, modded, Without(modded, "b.dat")},
        {"a removed entry changed since", With(base, cOther), 1, modded, With(modded, cOther)},
        {"absent for a remove", Without(base, "c.dat"), 0, modded, modded},
        {"an added entry there already", With(base, dOther), 1, modded, With(modded, dOther)},
        {"another mod merged first", With(base, bTheirs), 1, modded, With(modded, bTheirs)},
    };
    for (const Case& c : cases) {
        for (const char* rule : {"fail", "replace", "keep"}) {
            SCOPED_TRACE(std::string(c.what) + " under " + rule);
            WriteFile(At("game.keg"), Archive(c.before));
            const Bytes start = ReadFile(At("game.keg"));
            std::vector<std::string> args = {"-f", "game.keg", "merge", "mod.keg"};
            if (std::string(rule) != "fail") args.push_back(std::string("--on-conflict=") + rule);
            const RunResult plan = Run({"-f", "game.keg", "-v", "merge", "-n", "mod.keg",
                                        std::string("--on-conflict=") + rule});
            EXPECT_EQ(start, ReadFile(At("game.keg")));
            args.insert(args.begin() + 2, "-v");
            const RunResult r = Run(args);
            const bool fails = std::string(rule) == "fail" && c.failStatus == 1;
            EXPECT_EQ(fails ? 1 : 0, r.status) << r.errors;
            EXPECT_EQ(r.status, plan.status);
            if (fails) {
                EXPECT_EQ(start, ReadFile(At("game.keg")));
                EXPECT_NE(std::string::npos, r.errors.find("Conflict in ")) << r.errors;
                EXPECT_NE(std::string::npos, r.errors.find(": archive ")) << r.errors;
                continue;
            }
            // The real run does what the dry run planned, line for line.
            EXPECT_EQ(plan.output.substr(0, plan.output.rfind(" (dry run: nothing was changed)\n")) + "\n", r.output);
            const std::vector<CraftedEntry>& expected =
                std::string(rule) == "keep" ? c.kept : std::string(rule) == "replace" ? c.replaced : c.replaced;
            EXPECT_TRUE(Of(expected) == EntriesIn(At("game.keg"))) << r.output;
            EXPECT_EQ(0u, EntriesIn(At("game.keg")).count("tarvex.manifest"));
            if (std::string(c.what) == "already applied") {
                EXPECT_EQ(start, ReadFile(At("game.keg")));
            }
        }
    }
}

// A damaged or lying manifest is refused before anything changes, status
// 3, naming its line.
TEST_F(ManifestMods, LyingManifestsAreRefused) {
    const std::string good = ManifestText();
    const Bytes modBytes = ReadFile(At("mod.keg"));
    auto withManifest = [&](const std::string& text, bool holdsRemoved) {
        std::vector<CraftedEntry> entries = {CompressedEntry("b.dat", Compressible(2500, 9)),
                                             RawEntry("d.dat", Noise(70, 4)),
                                             RawEntry("tarvex.manifest", TextBytes(text), kText)};
        if (holdsRemoved) entries.push_back(RawEntry("c.dat", Noise(100, 3)));
        WriteFile(At("lying.keg"), Archive(entries));
    };
    auto replaced = [&](std::string text, const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        EXPECT_NE(std::string::npos, at) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    const size_t crcAt = good.find("\nadd d.dat 70 ") + std::string("\nadd d.dat 70 ").size();
    std::string forged = good;
    forged[crcAt] = forged[crcAt] == '0' ? '1' : '0';
    const struct Case {
        const char* what;
        std::string text;
        const char* says;
        bool holdsRemoved = false;  // the mod holds c.dat, which its manifest removes
    } cases[] = {
        {"a forged CRC", forged, "line 6 of its manifest is refused: it gives d.dat as 70 bytes, CRC "},
        {"a name over 15 bytes", replaced(good, "add d.dat", "add sixteen.bytes.xy"),
         "line 6 of its manifest is refused: its entry name is not 1 to 15 bytes"},
        {"a line for an entry the mod lacks", good + "add e.dat 1 00000000 1 00000000\n",
         "line 7 of its manifest is refused: it names e.dat, which the mod does not hold"},
        {"a remove of an entry the mod holds", good, "line 5 of its manifest is refused: it removes c.dat, which the mod holds",
         true},
        {"a name twice", replaced(good, "remove c.dat", "remove d.dat"),
         "line 6 of its manifest is refused: it names an entry a second time"},
        {"no line for an entry", replaced(good, "add d.dat", "# add d.dat"),
         "its manifest is refused: it has no line for d.dat, which the mod holds"},
        {"a later version", replaced(good, "tarvex manifest 1", "tarvex manifest 2"),
         "line 1 of its manifest is refused: it is of version 2, and this tool reads version 1"},
        {"no manifest", "hello\n", "line 1 of its manifest is refused: it does not start with"},
        {"larger than 1 MiB", good + std::string(1 << 20, '#'), "its manifest is refused: it is larger than 1,048,576 bytes"},
    };
    WriteFile(At("game.keg"), Archive(BaseEntries()));
    const Bytes start = ReadFile(At("game.keg"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        withManifest(c.text, c.holdsRemoved);
        for (const char* dry : {"--dry-run", "--on-conflict=replace"}) {
            const RunResult r = Run({"-f", "game.keg", "merge", "lying.keg", dry});
            EXPECT_EQ(3, r.status);
            EXPECT_EQ(0u, r.errors.find(std::string("tarvex: Unable to merge lying.keg: ") + c.says)) << r.errors;
            EXPECT_EQ(start, ReadFile(At("game.keg")));
        }
    }
    EXPECT_EQ(modBytes, ReadFile(At("mod.keg")));
}

// A removed list beside a mod with a manifest is not read, with a notice;
// the manifest says what goes.
TEST_F(ManifestMods, ManifestWinsOverARemovedList) {
    WriteText(At("mod.keg.removed"), "whatever\n");
    WriteFile(At("game.keg"), Archive(BaseEntries()));
    const RunResult r = Run({"-f", "game.keg", "merge", "mod.keg"});
    EXPECT_EQ(0, r.status) << r.errors;
    EXPECT_EQ("tarvex: mod.keg.removed is not read: the manifest of mod.keg says what it removes.\n", r.errors);
    EXPECT_EQ("remove c.dat\nmod.keg: 1 replaced, 1 added, 0 kept, 1 removed\n", r.output);
    EXPECT_TRUE(Of(ModdedEntries()) == EntriesIn(At("game.keg")));
}

}  // namespace

namespace {

// How a mod shows itself: diff names it and points to merge -n, list
// names it in its summary, merge -n --json gives the plan as one document
// and changes nothing.
TEST_F(ManifestMods, ModNamedByDiffListAndThePlan) {
    WriteFile(At("game.keg"), Archive(With(BaseEntries(), CompressedEntry("b.dat", Compressible(2000, 5)))));
    const Bytes start = ReadFile(At("game.keg"));
    RunResult r = Run({"-f", "game.keg", "diff", "mod.keg"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.output.find("mod.keg is the mod \"Better B\" version 1.2; tarvex merge -n mod.keg shows what "
                                "merging it would do.\n"))
        << r.output;
    r = Run({"-f", "mod.keg", "list"});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.output.find(" wasted in the archive; the mod \"Better B\" version 1.2\n")) << r.output;
    r = Run({"-f", "game.keg", "merge", "-n", "--json", "mod.keg"});
    EXPECT_EQ(1, r.status);  // b.dat changed since the base
    EXPECT_EQ(0u, r.output.find("{\n  \"archive\": \"game.keg\",\n  \"source\": \"mod.keg\",\n  \"mod\": {\"name\": "
                                "\"Better B\", \"version\": \"1.2\"},\n  \"dryRun\": true,\n  \"plan\": [\n    "
                                "{\"action\": \"conflict\", \"name\": \"b.dat\", \"why\": \"changed since the mod's "
                                "base: archive 2,000 bytes, CRC "))
        << r.output;
    EXPECT_NE(std::string::npos, r.output.find("{\"action\": \"remove\", \"name\": \"c.dat\", \"why\": null},\n    "
                                               "{\"action\": \"add\", \"name\": \"d.dat\", \"why\": null}\n  ],\n  "
                                               "\"replace\": 0,\n  \"add\": 1,\n  \"remove\": 1,\n  \"skip\": 0,\n  "
                                               "\"keep\": 0,\n  \"conflict\": 1,\n  \"refuse\": 0,\n  \"damaged\": 0\n}\n"))
        << r.output;
    EXPECT_EQ(start, ReadFile(At("game.keg")));
}

}  // namespace

namespace {

// A mod archive round-trips like any other: unpack writes its manifest as
// manifest.txt with a -from: line, build takes that 15-byte name back.
TEST_F(ManifestMods, UnpackAndBuildKeepTheManifest) {
    RunResult r = Run({"-f", "mod.keg", "unpack", "out"});
    EXPECT_EQ(0, r.status) << r.errors;
    const Bytes list = ReadFile(At("out/keglist.txt"));
    // The line ends with the word that records its stream.
    EXPECT_NE(std::string::npos,
              std::string(list.begin(), list.end()).find("+tarvex.manifest -type:2 -from:manifest.txt -stream:0:"));
    EXPECT_EQ(TextBytes(ManifestText()), ReadFile(At("out/manifest.txt")));
    r = RunTool(dir / "out", {"-f", "../re.keg", "build"});
    EXPECT_EQ(0, r.status) << r.errors;
    r = Run({"-f", "mod.keg", "diff", "re.keg"});
    EXPECT_EQ(0, r.status) << r.output << r.errors;
    EXPECT_TRUE(EntriesIn(At("mod.keg")) == EntriesIn(At("re.keg")));
    // Only that name: another of 15 bytes is refused as before.
    WriteText(At("out/keglist.txt"), "+tarvex.manifesx -from:manifest.txt\n");
    r = RunTool(dir / "out", {"-f", "../re2.keg", "build"});
    EXPECT_NE(0, r.status);
}

}  // namespace

namespace {

// merge --undo writes the mod that undoes the merge: merging it gives the
// archive's entries back with the same stored bytes, and, compacted, the
// very file a compact archive was before.
TEST_F(ManifestMods, UndoGivesTheArchiveBack) {
    WriteFile(At("game.keg"), Archive(BaseEntries()));
    ASSERT_EQ(0, Run({"-f", "game.keg", "compact"}).status);
    const Bytes start = ReadFile(At("game.keg"));
    RunResult r = Run({"-f", "game.keg", "merge", "mod.keg", "--undo", "undo.keg"});
    ASSERT_EQ(0, r.status) << r.errors;
    EXPECT_TRUE(Of(ModdedEntries()) == EntriesIn(At("game.keg")));
    // Merging the mod again now writes nothing; the undo's plan is the way
    // back.
    r = Run({"-f", "game.keg", "merge", "-n", "undo.keg"});
    EXPECT_EQ(0, r.status) << r.errors;
    EXPECT_EQ("replace b.dat\nadd c.dat\nremove d.dat\nundo.keg: 1 replaced, 1 added, 0 kept, 1 removed (dry run: "
              "nothing was changed)\n",
              r.output);
    r = Run({"-f", "game.keg", "merge", "undo.keg"});
    EXPECT_EQ(0, r.status) << r.errors;
    EXPECT_TRUE(Of(BaseEntries()) == EntriesIn(At("game.keg")));
    for (const char* name : {"a.txt", "b.dat", "c.dat"}) {
        EXPECT_EQ(StoredOf(At("base.keg"), name), StoredOf(At("game.keg"), name)) << name;
    }
    ASSERT_EQ(0, Run({"-f", "game.keg", "compact"}).status);
    EXPECT_EQ(start, ReadFile(At("game.keg")));
    // The undo of a merge that changes nothing (a conflict) is not left.
    WriteFile(At("game.keg"), Archive(With(BaseEntries(), CompressedEntry("b.dat", Compressible(2000, 5)))));
    r = Run({"-f", "game.keg", "merge", "mod.keg", "--undo", "undo2.keg"});
    EXPECT_EQ(1, r.status);
    EXPECT_FALSE(Exists(At("undo2.keg")));
}

// An archive with a second hard link may hold a change cut short under the
// other name, whose journal lies beside that name and is not seen here:
// pack, merge and diff --out copy none of it unless forced, and forced they
// first inflate every stream (a broken one still refuses). Readers say it.
TEST_F(Mods, SourcesWithOtherNamesAreCopiedOnlyWhenForcedAndSound) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* written;  // the file the copy goes to
        int forcedStatus;
    };
    const std::vector<Case> cases = {
        {"pack", {"-f", "h.keg", "pack", "out.keg"}, "out.keg", 0},
        {"merge", {"-f", "base.keg", "merge", "h.keg"}, "base.keg", 0},
        {"diff --out", {"-f", "base.keg", "diff", "h.keg", "--out", "mod.keg"}, "mod.keg", 0},
    };
    const Bytes sound = Archive(BaseEntries());
    Bytes broken = sound;
    for (const keg_check::Entry& e : keg_check::Check(sound).entries) {
        if (e.name == "b.dat") broken[e.offset + e.csize / 2] ^= 0x5A;
    }
    const Bytes base = Archive({RawEntry("a.txt", TextBytes("alpha alpha\n"), kText)});
    for (const Case& c : cases) {
        for (const bool damaged : {false, true}) {
            for (const bool force : {false, true}) {
                SCOPED_TRACE(std::string(c.what) + (damaged ? ", a broken stream" : "") + (force ? ", --force" : ""));
                std::filesystem::remove_all(PathOf(dir.path()));
                std::filesystem::create_directories(PathOf(dir.path()));
                WriteFile(At("h.keg"), damaged ? broken : sound);
                std::filesystem::create_hard_link(PathOf(At("h.keg")), PathOf(At("other-name.keg")));
                WriteFile(At("base.keg"), base);
                std::vector<std::string> args = c.args;
                if (force) args.push_back("--force");
                const RunResult r = Run(args);
                if (!force || damaged) {
                    EXPECT_EQ(3, r.status) << r.output << r.errors;
                    EXPECT_EQ(base, ReadFile(At("base.keg")));
                    EXPECT_FALSE(std::filesystem::exists(PathOf(At("out.keg"))));
                    EXPECT_FALSE(std::filesystem::exists(PathOf(At("mod.keg"))));
                    const std::string expected =
                        !force ? "tarvex: KEG file h.keg has 2 hard links: a change cut short under another of its names is "
                                 "not seen here and could be copied half done; run any command on it through the name "
                                 "it is changed under first, which rolls such a change back (or give --force).\n"
                               : "tarvex: KEG file h.keg has 2 hard links and its entry b.dat does not inflate: it "
                                 "may be half changed under another name; nothing was copied.\n";
                    EXPECT_NE(std::string::npos, r.errors.find(expected)) << r.errors;
                } else {
                    EXPECT_EQ(c.forcedStatus, r.status) << r.output << r.errors;
                    EXPECT_NE(std::string::npos,
                              r.errors.find("tarvex: KEG file h.keg has 2 hard links: every compressed entry inflates, "
                                            "but 2 raw entries could not be checked.\n"))
                        << r.errors;
                    EXPECT_TRUE(keg_check::CheckFile(At(c.written)).Sound());
                    EXPECT_EQ(Noise(100, 3), EntriesIn(At(c.written))["c.dat"].payload);
                }
            }
        }
    }

    // Readers copy nothing: they say it once and go on.
    WriteFile(At("h.keg"), sound);
    const std::string note = "KEG file h.keg has 2 hard links: a change cut short under another of its names is not "
                             "seen here.\n";
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-f", "h.keg", "list"}, {"-f", "h.keg", "-list"},
                                               {"-f", "h.keg", "verify"}, {"-f", "h.keg", "-verify"},
                                               {"-f", "base.keg", "diff", "h.keg"}}) {
        const RunResult r = Run(args);
        const std::string said = r.output + r.errors;
        const size_t at = said.find(note);
        EXPECT_NE(std::string::npos, at) << args[2] << ":\n" << said;
        if (at != std::string::npos) {
            EXPECT_EQ(std::string::npos, said.find(note, at + 1)) << args[2];
        }
        EXPECT_NE(3, r.status) << args[2];
    }
}

}  // namespace
