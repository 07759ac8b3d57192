#include "tests/support/scenarios.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "tests/support/archive_bytes.h"
#include "tests/support/harness.h"
#include "tests/support/in_process.h"

using namespace testing_support;

namespace scenarios {
namespace {

namespace fs = std::filesystem;

// --- the starting archives ----------------------------------------------

// Nine entries e01..e09, compressed and raw by turns, of three types.
std::vector<CraftedEntry> BaseEntries() {
    std::vector<CraftedEntry> entries;
    for (uint32_t i = 1; i <= 9; ++i) {
        const std::string name = "e0" + std::to_string(i);
        entries.push_back(i % 2 ? CompressedEntry(name, Compressible(600 + i * 37, i), 1 + i % 3)
                                : RawEntry(name, Noise(300 + i * 11, i), 1 + i % 3));
    }
    return entries;
}

void WriteBase() { WriteFile(kArchive, BuildArchive(BaseEntries())); }
void WriteLongBase() { WriteFile(kArchive, BuildArchive(LongDirectoryEntries())); }

// Noise, then text: a stream longer than a store's output buffer (256 KiB)
// and shorter than the payload.
Bytes NoiseThenText(uint32_t seed) {
    Bytes bytes = Noise(400000, seed);
    const Bytes text = Compressible(200000, seed);
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

// A picture of the fixtures copied here; false when the fixtures are absent.
bool CopyFixture(const std::string& name) {
    const Bytes bytes = ReadFile(std::string(TARVEX_FIXTURES) + "/pcx/" + name);
    if (bytes.empty()) return false;
    WriteFile(name, bytes);
    return true;
}

// An entry whose stream is Huffman coding only: shorter than the default
// level makes, so that recompressing it has to append.
CraftedEntry HuffmanEntry(const std::string& name) {
    CraftedEntry huffman = RawEntry(name, LowNibbles(3000));
    huffman.stored = DeflateHuffmanOnly(LowNibbles(3000));
    huffman.csize = static_cast<uint32_t>(huffman.stored.size());
    EXPECT_LT(huffman.stored.size(), Deflate(LowNibbles(3000)).size());
    return huffman;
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
        entries.push_back(seed % 2 ? RawEntry(name, Noise(200 + seed * 17, seed))
                                   : CompressedEntry(name, Compressible(700 + seed * 23, seed)));
    }
    WriteFile(kArchive, BuildArchive(entries));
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
    std::error_code error;
    fs::rename(kArchive, "real.keg", error);
    ASSERT_FALSE(error) << error.message();
    if (!MakeSymlink("real.keg", kArchive)) GTEST_SKIP() << kNoLinks;
}

// A mod archive of the base's changes, made by diff --out: e03 and E06
// replaced (one shorter, one longer than before), e045 and z1 new, and its
// manifest, whose lines also remove e05.
void WriteBaseAndMod() {
    WriteBase();
    std::vector<CraftedEntry> other = BaseEntries();
    other[2] = CompressedEntry("e03", Compressible(300, 33), 2);
    other[5] = RawEntry("E06", Noise(2000, 66), 3);
    other.erase(other.begin() + 4);
    other.insert(other.begin() + 4, CompressedEntry("e045", Compressible(2500, 45)));
    other.push_back(RawEntry("z1", Noise(70000, 1)));
    WriteFile("other.keg", BuildArchive(other));
    const Outcome made = RunHere({"diff", "other.keg", "--out", "mod.keg"});
    ASSERT_EQ(0, made.status) << made.errors;
    ASSERT_TRUE(RemoveFile("other.keg"));
}

std::vector<Scenario> All() {
    std::vector<Scenario> all = {
        {"insert new", [] { WriteBase(); WriteFile("e045.dat", Compressible(2500, 45)); }, {"+e045.dat"}},
        {"insert at the end", [] { WriteBase(); WriteFile("zz.txt", Noise(700, 8)); }, {"+zz.txt"}},
        {"insert present", [] { WriteBase(); WriteFile("E05", Noise(100, 5)); }, {"+E05"}, 4},
        {"insert an image", [] { WriteBase(); CopyFixture("im_256.pcx"); }, {"+im_256.pcx"}},
        {"replace in place",
         [] {
             WriteBase();
             WriteFile("e04", Compressible(2000, 7));  // a short stream over 344 raw bytes
             EXPECT_LT(Deflate(Compressible(2000, 7)).size(), 344u);
         },
         {"@e04"}},
        {"replace appended", [] { WriteBase(); WriteFile("E06", Noise(900, 6)); }, {"@E06"}},
        // The two scenarios of streams larger than a store's output buffer
        // make hundreds of reads and writes, each of which the sweep would
        // fail in turn: minutes under the sanitizers and under Wine for what
        // the power-loss run and the sweep's smaller changes of the same
        // commands cover. They are the simulator's alone.
        {"replace in place through the tail",
         [] {
             std::vector<CraftedEntry> entries = BaseEntries();
             entries.insert(entries.begin(), RawEntry("big", Noise(600000, 8)));
             WriteFile(kArchive, BuildArchive(entries));
             WriteFile("big", NoiseThenText(9));  // a stream of about 400 KB over 600 KB raw
         },
         {"@big"}, 0, {"-list"}, kJournal, false, false},
        {"delete first", WriteBase, {"-delete", "e01"}},
        {"delete middle", WriteBase, {"-delete", "e05"}},
        {"delete last", WriteBase, {"-delete", "E09"}},
        {"insert at the end of a long directory", [] { WriteLongBase(); WriteFile("z.dat", Noise(500, 1)); }, {"+z.dat"}},
        {"delete the last of a long directory", WriteLongBase, {"-delete", "l49"}},
        {"rebuild of twenty files",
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
        {"rebuild with pictures, options and a blank",
         [] {
             WriteBase();
             WriteFile("a first.dat", Compressible(1200, 1));
             WriteFile("e033.dat", Noise(400, 33));
             WriteFile("e05", Noise(10, 5));  // present already: skipped
             WriteFile("r1.fnt", Compressible(3000, 2));
             WriteFile("zz2.txt", Noise(64, 2));
             std::string list = "\"+a first.dat\"\n+e033.dat\n+e05\n+r1.fnt\n+zz2.txt -data\n";
             for (const char* image : {"im_256.pcx", "im_24.pcx"}) {
                 if (CopyFixture(image)) list += std::string("+") + image + "\n";
             }
             WriteText("keglist.txt", list);
         },
         {"-rebuild"}},
        {"recompress in place",
         [] {
             std::vector<CraftedEntry> entries;
             for (uint32_t i = 0; i < 8; ++i) {
                 entries.push_back(RawEntry("c" + std::to_string(i), Compressible(1500 + 300 * i, i)));
             }
             entries.push_back(RawEntry("noise", Noise(400, 9)));  // stays raw
             WriteFile(kArchive, BuildArchive(entries));
         },
         {"-recompress"}},
        {"recompress appended",
         [] {
             WriteFile(kArchive, BuildArchive({
                                     RawEntry("a0", Compressible(1800, 1)),
                                     CompressedEntry("b0", Compressible(800, 2)),
                                     HuffmanEntry("h1"),
                                     RawEntry("z0", Noise(333, 3)),
                                     RawEntry("z1", {}),
                                 }));
         },
         {"-recompress"}},
        {"recompress through the tail, one appended behind",
         [] {
             WriteFile(kArchive, BuildArchive({
                                     RawEntry("a0", NoiseThenText(4)),  // in place, waiting in the tail
                                     HuffmanEntry("h1"),                // appended behind it
                                     RawEntry("z0", Noise(333, 3)),
                                 }));
         },
         {"-recompress"}, 0, {"-list"}, kJournal, false, false},
        {"pack over an old copy",
         [] {
             std::vector<CraftedEntry> entries = BaseEntries();
             entries.push_back(RawEntry("empty", {}));
             WriteFile(kArchive, BuildArchive(entries));
             WriteFile(kPacked, Noise(1000, 3));
         },
         {"-pack"}},
        {"pack, first copy", WriteBase, {"-pack"}},
        {"create", [] {}, {"-list"}, 0, {"-list"}, kJournal, false, false},
        {"create and insert", [] { WriteFile("first.dat", Compressible(5000, 1)); }, {"+first.dat"}, 0, {"-list"},
         kJournal, false, false},
        // The sweep's checker holds an archive to the tool's own name order
        // before the run; another tool's order is the simulator's alone.
        {"first insert into a foreign order", WriteForeignOrder, {"+N.DAT"}, 0, {"-list"}, kJournal, false, false},
        // The command words: a compaction in place (the copy moved over the
        // archive), a delete that compacts after it, an add in the fast mode.
        {"compact", WriteBase, {"compact"}},
        {"delete and compact", WriteBase, {"delete", "--compact", "e0[3-5]"}},
        {"add, fast", [] { WriteBase(); WriteFile("e045.dat", Compressible(2500, 45)); }, {"add", "e045.dat"}},
        // Through one name, opened through the other: the journal lies
        // beside the real file, where every name meets it.
        {"insert through a link, opened by the real name",
         [] { WriteBaseWithLink(); WriteFile("e045.dat", Compressible(2500, 45)); },
         {"-f", "link.keg", "+e045.dat"}},
        {"delete through a link, opened by the real name", WriteBaseWithLink, {"-f", "link.keg", "-delete", "e05"}},
        {"replace in place by the real name, opened through a link",
         [] { WriteBaseBehindLink(); WriteFile("e04", Compressible(2000, 7)); },
         {"-f", "real.keg", "@e04"}, 0, {"-list"}, "real.keg-journal"},
        {"merge of a mod with its manifest", WriteBaseAndMod, {"merge", "mod.keg"}, 0, {"-list"}, kJournal, true},
        {"merge of a mod with an undo", WriteBaseAndMod, {"merge", "mod.keg", "--undo", "undo.keg"}, 0, {"-list"},
         kJournal, true},
        // The folder as a working copy: one entry changed, two new, the
        // entries with no file removed, all in one change.
        {"sync of the folder, deleting",
         [] {
             WriteBase();
             WriteFile("e01", Compressible(2200, 91));
             WriteFile("e10", Compressible(1700, 92));
             WriteFile("e11", Noise(400, 93));
         },
         {"sync", "--delete"}, 0, {"-list"}, kJournal, true},
    };
    // Without the picture fixtures there is no picture to insert.
    if (ReadFile(std::string(TARVEX_FIXTURES) + "/pcx/im_256.pcx").empty()) {
        all.erase(std::remove_if(all.begin(), all.end(),
                                 [](const Scenario& s) { return std::string(s.name) == "insert an image"; }),
                  all.end());
    }
    return all;
}

}  // namespace

std::vector<Scenario> For(Instrument instrument) {
    std::vector<Scenario> chosen;
    for (const Scenario& s : All()) {
        if (instrument == Instrument::PowerLoss || s.swept) chosen.push_back(s);
    }
    return chosen;
}

std::string TestName(const Scenario& scenario) {
    std::string name = scenario.name;
    for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

}  // namespace scenarios
