// -unpack through the built tool: every entry into a folder (pictures as
// PCX files) with a keglist.txt that rebuilds the archive. For an archive
// the tool wrote, unpack, rebuild and pack in that folder give the packed
// copy of the original byte for byte; for any archive every entry comes back
// with its name, type and payload, as the independent KEG checker reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>
#include <zlib.h>

#include "image/pcx_reader.h"
#include "image/pcx_writer.h"
#include "tests/support/archive_bytes.h"
#include "tests/support/consistency.h"
#include "tests/support/keg_checker.h"
#include "tests/support/pcx_test_files.h"
#include "tests/support/harness.h"

using namespace testing_support;
using testing_support::CraftedEntry;

namespace {

constexpr uint32_t kBitmap8 = 16;
constexpr uint32_t kBitmap24 = 17;

void PutWord(Bytes* bytes, uint32_t value) {
    for (int k = 0; k < 4; ++k) bytes->push_back(static_cast<uint8_t>(value >> (8 * k)));
}

// A Bitmap8 or Bitmap24 payload of width x height: noise for odd seeds,
// stripes (which zlib shrinks) for even ones.
Bytes BitmapPayload(uint32_t type, uint32_t width, uint32_t height, uint32_t seed) {
    const uint32_t count = width * height * (type == kBitmap8 ? 1 : 3);
    Bytes payload;
    PutWord(&payload, count);
    PutWord(&payload, width);
    PutWord(&payload, height);
    Bytes pixels = Noise(count, seed);
    if (seed % 2 == 0) {
        for (uint32_t i = 0; i < count; ++i) pixels[i] = static_cast<uint8_t>(i / 7 % 5 * 60);
    }
    payload.insert(payload.end(), pixels.begin(), pixels.end());
    if (type == kBitmap8) {
        const Bytes palette = Noise(768, seed + 1000);
        payload.insert(payload.end(), palette.begin(), palette.end());
    }
    return payload;
}

Bytes PcxOf(const Bytes& payload, uint32_t type) {
    platform::ByteBuffer pcx;
    EXPECT_EQ(image::ImageError::None, image::exportBitmapPcx(payload.data(), payload.size(), type, &pcx));
    return Bytes(pcx.begin(), pcx.end());
}

Bytes FixturePcx() { return ReadFile(pcx_test::fixture("pcx/nb_256.pcx")); }


// The entries of an archive as the independent checker reads them.
keg_check::Entries EntriesIn(const std::string& path) {
    const keg_check::KegReport report = keg_check::CheckFile(path);
    EXPECT_TRUE(report.problems.empty()) << path << ": " << report.Summary();
    return keg_check::EntriesOf(report);
}

std::string Names(const keg_check::Entries& entries) {
    std::string names;
    for (const auto& e : entries) names += "[" + e.first + "]";
    return names;
}

// Every entry of an archive of many kinds: each type the listing names and
// one it does not, pictures of both depths and odd sizes, names with blanks
// and commas, and entries that unpack leaves unconverted (a bitmap whose
// head words disagree with its length, a bitmap not named .pcx, a Data
// entry that is a PCX file, a Text entry not named .txt).
struct Item {
    std::string name;
    Bytes payload;
    uint32_t type;
};

#ifdef _WIN32
const char* const kAccented = "\xc3\xa9t\xc3\xa9 #1.dat";
#else
const char* const kAccented = "\xe9t\xe9 #1.dat";
#endif

std::vector<Item> ItemsOfEveryKind() {
    std::vector<Item> items = {
        {" lead.dat", Noise(300, 1), 1},
        {"a b,c.dat", Compressible(2000, 2), 1},
        {"bad.pcx", Noise(100, 3), kBitmap8},
        {"bitmap.bin", BitmapPayload(kBitmap8, 5, 4, 4), kBitmap8},
        {"data.pcx", FixturePcx(), 1},
        {"f.fnt", Noise(64, 5), 80},
        {"m.mid", Compressible(400, 6), 48},
        {"n.nul", Noise(16, 7), 0},
        {"p.pal", Noise(768, 8), 96},
        {"s.snd", Compressible(3000, 9), 32},
        {"t.bmp", Noise(90, 10), 69},
        {"text.dat", Compressible(700, 11), 2},
        {"u.txt", Compressible(900, 12), 2},
        {"unnamed.x", Noise(33, 13), 1234},
        {"max.x", Compressible(50, 23), 4294967295u},
        // Names are bytes on POSIX; on Windows a file name is UTF-8 to the tool.
        {kAccented, Noise(20, 24), 1},
        {"p1x1.pcx", BitmapPayload(kBitmap8, 1, 1, 14), kBitmap8},
        {"q1x1.pcx", BitmapPayload(kBitmap24, 1, 1, 15), kBitmap24},
        {"w1.pcx", BitmapPayload(kBitmap24, 1, 5, 16), kBitmap24},
        {"w2.pcx", BitmapPayload(kBitmap8, 2, 3, 17), kBitmap8},
        {"w3.pcx", BitmapPayload(kBitmap24, 3, 2, 18), kBitmap24},
        {"w33.pcx", BitmapPayload(kBitmap8, 33, 5, 19), kBitmap8},
        {"tall.pcx", BitmapPayload(kBitmap24, 1, 300, 20), kBitmap24},
        {"wide.pcx", BitmapPayload(kBitmap8, 300, 1, 21), kBitmap8},
        {"UP.PCX", BitmapPayload(kBitmap24, 4, 4, 22), kBitmap24},
    };
    return items;
}

// A foreign archive of the items, each stored by store, in name order.
Bytes ForeignArchive(std::vector<Item> items, const std::function<CraftedEntry(const Item&)>& store) {
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return keg_check::CompareNames(a.name, b.name) < 0; });
    std::vector<CraftedEntry> entries;
    for (const Item& item : items) entries.push_back(store(item));
    return testing_support::BuildArchive(entries);
}

std::function<CraftedEntry(const Item&)> Compressor(int level, int strategy) {
    return [level, strategy](const Item& item) {
        CraftedEntry e = testing_support::RawEntry(item.name, item.payload, item.type);
        e.stored = DeflateWith(item.payload, level, strategy);
        e.csize = static_cast<uint32_t>(e.stored.size());
        return e;
    };
}

CraftedEntry StoreRaw(const Item& item) { return testing_support::RawEntry(item.name, item.payload, item.type); }

uint32_t Crc(const Bytes& bytes) {
    return static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

// The word of an entry stored as it is.
std::string RawWord(const Bytes& payload) { return Format("-stream:0:00000000:0:%08x", Crc(payload)); }

// The stored bytes of an entry of the archive at path.
Bytes StoredOf(const std::string& path, const keg_check::Entry& e) {
    const Bytes image = ReadFile(path);
    const size_t n = e.csize > 0 ? e.csize : e.size;
    if (e.offset + n > image.size()) return {};
    return Bytes(image.begin() + e.offset, image.begin() + e.offset + n);
}

// The word a list line records of a compressed entry's stream.
std::string StreamWordOf(const CraftedEntry& e, const Bytes& payload) {
    return Format("-stream:%zu:%08x:%u:%08x", e.stored.size(), Crc(e.stored), e.stored[1] >> 6, Crc(payload));
}

std::string InFolder(const TempDir& dir, const std::string& folder, const std::string& name) {
    return dir / (folder + "/" + name);
}

class Unpack : public ::testing::Test {
protected:
    RunResult Run(const std::vector<std::string>& args) { return RunTool(dir.path(), args); }
    RunResult RunIn(const std::string& sub, const std::vector<std::string>& args) { return RunTool(dir / sub, args); }
    TempDir dir;
};

// Every entry in directory order with one line each; the entries that can
// make no safe file or list line, the empty one and the damaged one are
// named and skipped (status -1); the list file stores each file again as
// the entry it came from.
TEST_F(Unpack, WritesEveryEntryAndAListThatRebuildsIt) {
    const Bytes pic = BitmapPayload(kBitmap8, 3, 2, 1);
    const Bytes rgb = BitmapPayload(kBitmap24, 2, 2, 2);
    CraftedEntry damaged = testing_support::CompressedEntry("gone.dat", Compressible(500), 1);
    damaged.stored[damaged.stored.size() / 2] ^= 0xFF;
    const std::vector<CraftedEntry> entries = {
        testing_support::RawEntry("\x01", Noise(3, 1)),
        testing_support::RawEntry(".", Noise(3, 12)),
        testing_support::RawEntry("..", Noise(3, 2)),
        testing_support::RawEntry("a b,c.dat", Noise(10, 3)),
        testing_support::RawEntry("a\"b", Noise(3, 4)),
        testing_support::RawEntry("a/b", Noise(3, 5)),
        testing_support::RawEntry("Ecbitmap.KEG", Noise(3, 6)),
        testing_support::RawEntry("empty.dat", {}),
        damaged,
        testing_support::RawEntry("KEGLIST.TXT", Noise(3, 7)),
        testing_support::CompressedEntry("notes.txt", Compressible(300), 2),
        testing_support::RawEntry("packed.keg", Noise(3, 8)),
        testing_support::RawEntry("pic.pcx", pic, kBitmap8),
        testing_support::RawEntry("pic.raw", rgb, kBitmap24),
        testing_support::RawEntry("sixteen_bytes_xx", Noise(3, 9)),
        testing_support::RawEntry("sound.wav", Noise(20, 10), 32),
        testing_support::RawEntry("x.pcx", FixturePcx(), 1),
        testing_support::RawEntry("y.pcx", Bytes(pic.begin(), pic.end() - 1), kBitmap8),
        testing_support::CompressedEntry("z.dat", Compressible(200), 2),
    };
    WriteFile(dir / "ecbitmap.keg", testing_support::BuildArchive(entries));
    const RunResult r = Run({"-unpack", "out"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("Entry \\x01 is not unpacked: its name cannot be a file name and a line of the list file.\n\n"
              "Entry . is not unpacked: its name cannot be a file name.\n\n"
              "Entry .. is not unpacked: its name cannot be a file name.\n\n"
              "Entry a\"b is not unpacked: its name cannot be a file name and a line of the list file.\n\n"
              "Entry a/b is not unpacked: its name cannot be a file name and a line of the list file.\n\n"
              "Entry Ecbitmap.KEG is not unpacked: its name is that of a file the rebuild itself uses.\n\n"
              "Entry empty.dat is not unpacked: it is empty.\n\n"
              "Entry KEGLIST.TXT is not unpacked: its name is that of a file the rebuild itself uses.\n\n"
              "Entry packed.keg is not unpacked: its name is that of a file the rebuild itself uses.\n\n"
              "Entry sixteen_bytes_xx is not unpacked: its name is longer than the 12 characters a rebuild keeps.\n\n"
              "a b,c.dat written\n"
              "Entry gone.dat in KEG file ecbitmap.keg is damaged.\n\n"
              "notes.txt written\n"
              "pic.pcx written as a 3x2 PCX image\n"
              "pic.raw written unconverted: its name does not end in pcx or png\n"
              "sound.wav written\n"
              "x.pcx written\n"
              "y.pcx written unconverted: its head words do not agree with its length\n"
              "z.dat written\n",
              r.output);
    // Each line records the entry's stored stream: its length and CRC-32,
    // the level bits of its header, its payload's CRC-32; an entry stored as
    // it is, a stream of length 0.
    EXPECT_EQ(TextBytes("\"+a b,c.dat\" " + RawWord(Noise(10, 3)) + "\n+notes.txt " +
                        StreamWordOf(entries[10], Compressible(300)) + "\n+pic.pcx " + RawWord(pic) +
                        "\n+pic.raw -type:17 " + RawWord(rgb) + "\n+sound.wav -type:32 " + RawWord(Noise(20, 10)) +
                        "\n+x.pcx -data " + RawWord(FixturePcx()) + "\n+y.pcx -type:16 " +
                        RawWord(Bytes(pic.begin(), pic.end() - 1)) + "\n+z.dat -type:2 " +
                        StreamWordOf(entries[18], Compressible(200)) + "\n"),
              ReadFile(dir / "out/keglist.txt"));
    EXPECT_EQ(PcxOf(pic, kBitmap8), ReadFile(dir / "out/pic.pcx"));
    EXPECT_EQ(rgb, ReadFile(dir / "out/pic.raw"));
    EXPECT_EQ(Compressible(300), ReadFile(dir / "out/notes.txt"));
    EXPECT_EQ(FixturePcx(), ReadFile(dir / "out/x.pcx"));
    // Nothing else was written, in the folder or beside it.
    const std::vector<std::string> written = {"a b,c.dat", "notes.txt", "pic.pcx", "pic.raw",
                                              "sound.wav", "x.pcx",     "y.pcx",   "z.dat"};
    const std::vector<std::string> files = NamesIn(dir / "out");
    for (const std::string& name : files) {
        EXPECT_TRUE(name == "keglist.txt" || std::find(written.begin(), written.end(), name) != written.end()) << name;
    }
    EXPECT_EQ(written.size() + 1, files.size());
    EXPECT_FALSE(Exists(dir / "a"));

    // The rebuild in that folder stores every file as the entry it came from.
    const RunResult rebuilt = RunIn("out", {"-rebuild"});
    EXPECT_EQ(0, rebuilt.status) << rebuilt.output;
    keg_check::Entries expected;
    for (const auto& e : keg_check::EntriesOf(keg_check::CheckFile(dir / "ecbitmap.keg"))) {
        if (std::find(written.begin(), written.end(), e.first) != written.end()) expected.insert(e);
    }
    EXPECT_EQ(written.size(), expected.size());
    const keg_check::Entries got = EntriesIn(dir / "out/ecbitmap.keg");
    EXPECT_EQ(Names(expected), Names(got));
    EXPECT_TRUE(expected == got);
}

// Nothing in the folder is ever written over: a clash of any kind (a file,
// a link, the list file) names the first one and their count, and nothing is
// written. The folder is made when missing, one level deep; a file of that
// name is refused.
// A damaged directory holding a name twice: only the first is unpacked, so
// the rebuild never passes a file over in silence.
TEST_F(Unpack, ANameTwiceIsUnpackedOnce) {
    WriteFile(dir / "ecbitmap.keg", testing_support::BuildArchive({testing_support::RawEntry("A.TXT", Noise(9, 1), 2),
                                                                testing_support::RawEntry("a.txt", Noise(9, 2), 2)}));
    const RunResult r = Run({"-unpack", "out"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("Entry a.txt is not unpacked: its name stands in the directory a second time.\n\nA.TXT written\n",
              r.output);
    EXPECT_EQ(Noise(9, 1), ReadFile(dir / "out/A.TXT"));
    EXPECT_EQ((std::vector<std::string>{"A.TXT", "keglist.txt"}), NamesIn(dir / "out"));
    EXPECT_EQ(TextBytes("+A.TXT " + RawWord(Noise(9, 1)) + "\n"), ReadFile(dir / "out/keglist.txt"));
}

// Names a Windows folder cannot hold a file by: there each is named with
// the reason and skipped (status -1), and the others are written with a
// list that carries to any system; elsewhere every one is written.
TEST_F(Unpack, NamesTheSystemCannotHoldAreSkipped) {
    const std::string device = "Windows reserves its name for a device";
    const std::string character = "its name holds a character that Windows file names cannot hold";
    const std::string ending = "its name ends in a dot or a blank, which Windows drops from file names";
    const struct {
        const char* name;
        std::string why;  // on Windows
    } cases[] = {
        {"CON", device},          {"con.dat", device},    {"Lpt1.dat", device},   {"com9", device},
        {"nul.tar.gz", device},   {"AUX.", ending},       {"dot.", ending},       {"blank ", ending},
        {"a<b", character},       {"x:y", character},     {"p|q", character},     {"w?x", character},
        {"s*", character},        {"back\\x", character}, {"\xe9t\xe9", "its name is not UTF-8 text, which Windows file names are"},
        // Names like them that Windows takes.
        {"COM0", ""},             {"LPT10", ""},          {"console", ""},        {"nul_x.dat", ""},
        {"\xc3\xa9t\xc3\xa9", ""},
    };
    std::vector<Item> items;
    for (const auto& c : cases) items.push_back({c.name, TextBytes(c.name), 1});
    WriteFile(dir / "ecbitmap.keg", ForeignArchive(items, StoreRaw));
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return keg_check::CompareNames(a.name, b.name) < 0; });
    const RunResult r = Run({"-unpack", "out"});
#ifdef _WIN32
    const bool windows = true;
#else
    const bool windows = false;
#endif
    // The refusals come first, then what was written, each in directory
    // order.
    std::string refusals, written, list;
    int refused = 0;
    for (const Item& item : items) {
        const auto& c = *std::find_if(std::begin(cases), std::end(cases),
                                      [&](const auto& k) { return item.name == k.name; });
        if (windows && !c.why.empty()) {
            refusals += "Entry " + item.name + " is not unpacked: " + c.why + ".\n\n";
            ++refused;
            continue;
        }
        written += item.name + " written\n";
        const bool quoted = item.name.find_first_of(" ,") != std::string::npos;
        list += (quoted ? "\"+" + item.name + "\"" : "+" + item.name) + " " + RawWord(TextBytes(item.name)) + "\n";
        EXPECT_EQ(TextBytes(item.name), ReadFile(dir / ("out/" + item.name))) << item.name;
    }
    EXPECT_EQ(refused > 0 ? 255 : 0, r.status);
    EXPECT_EQ(refusals + written, r.output);
    EXPECT_EQ(TextBytes(list), ReadFile(dir / "out/keglist.txt"));
    EXPECT_EQ(items.size() - refused + 1, NamesIn(dir / "out").size());
}

TEST_F(Unpack, NeverWritesOverAnythingInTheFolder) {
    WriteFile(dir / "ecbitmap.keg", testing_support::BuildArchive({testing_support::RawEntry("a.dat", Noise(10, 1)),
                                                               testing_support::RawEntry("b.dat", Noise(20, 2))}));
    TempDir elsewhere;
    struct Case {
        const char* folder;
        std::vector<std::string> present;  // made in the folder beforehand
        int status;
        std::string output;
    } cases[] = {
        {"f", {}, 255, "Unable to unpack into f: it is not a folder.\n\n"},
        {"x/y", {}, 255, "Unable to unpack into x/y: No such file or directory.\n\n"},
        {"out", {"b.dat"}, 255, "Unable to unpack into out: b.dat is there already (1 file in all would be overwritten).\n\n"},
        {"out", {"keglist.txt", "b.dat"}, 255,
         "Unable to unpack into out: b.dat is there already (2 files in all would be overwritten).\n\n"},
        {"out", {"link:a.dat"}, 255,
         "Unable to unpack into out: a.dat is there already (1 file in all would be overwritten).\n\n"},
        {"out", {"c.dat"}, 0, "a.dat written\nb.dat written\n"},
        {"new", {}, 0, "a.dat written\nb.dat written\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + (c.present.empty() ? "" : " with " + c.present[0]));
        for (const char* made : {"f", "out", "new", "x"}) std::filesystem::remove_all(PathOf(dir / made));
        WriteText(dir / "f", "a file\n");
        if (!c.present.empty()) {
            ASSERT_TRUE(MakeFolder(dir / c.folder));
        }
        for (const std::string& name : c.present) {
            if (name.rfind("link:", 0) == 0) {
                // A link to a file that does not exist: following it would write there.
                const std::string link = InFolder(dir, c.folder, name.substr(5));
                if (!MakeSymlink(elsewhere / "target", link)) {
                    std::cout << "[  SKIPPED ] the case of a link in the folder: " << kNoLinks << "\n";
                    WriteText(link, "keep " + name);
                }
            } else {
                WriteText(InFolder(dir, c.folder, name), "keep " + name);
            }
        }
        const RunResult r = Run({"-unpack", c.folder});
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.output, r.output);
        EXPECT_EQ(TextBytes("a file\n"), ReadFile(dir / "f"));
        EXPECT_FALSE(Exists(dir / "x"));
        EXPECT_FALSE(Exists(elsewhere / "target"));
        for (const std::string& name : c.present) {
            if (name.rfind("link:", 0) != 0 && !IsSymlink(InFolder(dir, c.folder, name))) {
                EXPECT_EQ(TextBytes("keep " + name), ReadFile(InFolder(dir, c.folder, name)));
            }
        }
        if (c.status == 0) {
            EXPECT_EQ(Noise(10, 1), ReadFile(InFolder(dir, c.folder, "a.dat")));
            EXPECT_EQ(Noise(20, 2), ReadFile(InFolder(dir, c.folder, "b.dat")));
            EXPECT_EQ(TextBytes("+a.dat " + RawWord(Noise(10, 1)) + "\n+b.dat " + RawWord(Noise(20, 2)) + "\n"),
                      ReadFile(InFolder(dir, c.folder, "keglist.txt")));
        } else if (Exists(dir / c.folder) && c.folder != std::string("f")) {
            // Only what was there before.
            size_t count = 0;
            for (const char* name : {"a.dat", "b.dat", "keglist.txt", "c.dat"}) {
                count += Exists(InFolder(dir, c.folder, name)) ? 1 : 0;
            }
            EXPECT_EQ(c.present.size(), count);
        }
    }
}

// What the tool writes itself: the items made files in the folder and stored
// by one run, pictures as PCX files where the name allows, the rest as they
// are with their type word.
void BuildWithTheTool(const TempDir& dir, const std::vector<Item>& items, const std::string& mode = {}) {
    std::vector<std::string> args;
    if (!mode.empty()) args.push_back("--deflate=" + mode);
    for (const Item& item : items) {
        const bool picture = item.type == kBitmap8 || item.type == kBitmap24;
        const bool pcxName = item.name.size() > 4 && (item.name.substr(item.name.size() - 4) == ".pcx" ||
                                                      item.name.substr(item.name.size() - 4) == ".PCX");
        platform::ByteBuffer pcx;
        const bool asPcx = picture && pcxName &&
                           image::exportBitmapPcx(item.payload.data(), item.payload.size(), item.type, &pcx) ==
                               image::ImageError::None;
        WriteFile(dir / item.name, asPcx ? Bytes(pcx.begin(), pcx.end()) : item.payload);
        args.push_back("+" + item.name);
        if (!asPcx) args.push_back("-type:" + std::to_string(item.type));
    }
    const RunResult r = RunTool(dir.path(), args);
    ASSERT_EQ(0, r.status) << r.output;
}

// THE PROMISE. For an archive the tool wrote: -unpack, then -rebuild and
// -pack in that folder give the packed copy of the original byte for byte.
// For any archive (streams of another compressor, compressible entries
// stored raw, another header tag and reserved bytes): every entry comes back
// with its name, type and payload; a damaged or empty one is named and
// skipped, and the rest comes back all the same.
TEST_F(Unpack, RoundTripGivesEveryEntryBack) {
    struct Case {
        const char* what;
        bool byTheTool;
        std::function<void(const TempDir&)> make;
        std::vector<std::string> skipped;  // entries named and left out (status -1)
    };
    const std::vector<Item> kinds = ItemsOfEveryKind();
    auto foreign = [&](std::function<CraftedEntry(const Item&)> store, std::function<void(Bytes&)> touch = {}) {
        return [=](const TempDir& d) {
            Bytes image = ForeignArchive(kinds, store);
            if (touch) touch(image);
            WriteFile(d / "ecbitmap.keg", image);
        };
    };
    const std::vector<Case> cases = {
        {"every kind, stored by the tool", true,
         [&](const TempDir& d) {
             BuildWithTheTool(d, kinds);
             // A longer replace (appended), a shorter one (in place), a delete.
             WriteFile(d / "a b,c.dat", Noise(5000, 40));
             WriteFile(d / "s.snd", Compressible(100, 41));
             WriteFile(d / "gone.dat", Noise(50, 42));
             ASSERT_EQ(0, RunTool(d.path(), {"@a b,c.dat", "@s.snd", "-type:32", "+gone.dat"}).status);
             ASSERT_EQ(0, RunTool(d.path(), {"-delete", "gone.dat"}).status);
         },
         {}},
        {"pictures of odd sizes, stored by the tool and recompressed", true,
         [&](const TempDir& d) {
             std::vector<Item> pictures;
             const uint32_t sizes[][2] = {{1, 1}, {1, 5}, {2, 4}, {3, 3}, {33, 7}, {1, 300}, {300, 1}, {64, 64}};
             uint32_t seed = 100;
             for (const uint32_t type : {kBitmap8, kBitmap24}) {
                 for (const auto& size : sizes) {
                     pictures.push_back({Format("%s%ux%u.pcx", type == kBitmap8 ? "i" : "c", size[0], size[1]),
                                         BitmapPayload(type, size[0], size[1], ++seed), type});
                 }
             }
             BuildWithTheTool(d, pictures);
             ASSERT_EQ(0, RunTool(d.path(), {"-recompress"}).status);
         },
         {}},
        {"zlib level 1", false, foreign(Compressor(1, Z_DEFAULT_STRATEGY)), {}},
        {"zlib level 9", false, foreign(Compressor(9, Z_DEFAULT_STRATEGY)), {}},
        {"Huffman only", false, foreign(Compressor(6, Z_HUFFMAN_ONLY)), {}},
        {"all raw", false, foreign(StoreRaw), {}},
        {"another tag and reserved bytes", false,
         foreign(Compressor(Z_DEFAULT_COMPRESSION, Z_DEFAULT_STRATEGY),
                 [](Bytes& image) {
                     image[4] = 7;
                     image[5] = 0;
                     for (size_t i = 12; i < 92; ++i) image[i] = static_cast<uint8_t>(i * 37);
                 }),
         {}},
        {"a damaged entry and an empty one", false,
         [&](const TempDir& d) {
             std::vector<Item> items = kinds;
             items.push_back({"broken.dat", Compressible(1000, 50), 1});
             items.push_back({"nothing.dat", {}, 1});
             Bytes image = ForeignArchive(items, [](const Item& item) {
                 CraftedEntry e = item.payload.empty() ? StoreRaw(item) : Compressor(6, Z_DEFAULT_STRATEGY)(item);
                 if (item.name == "broken.dat") e.stored[e.stored.size() / 2] ^= 0x55;
                 return e;
             });
             WriteFile(d / "ecbitmap.keg", image);
         },
         {"broken.dat", "nothing.dat"}},
    };
    // Each archive goes out three ways: pictures as PCX, as PNG, and as PNG
    // through the command words. Each folder rebuilds the same archive.
    struct Form {
        const char* what;
        std::vector<std::string> unpack;
        const char* folder;
        bool classic;
    };
    const Form forms[] = {
        {"PCX", {"-unpack", "folder"}, "folder", true},
        {"PNG", {"-unpack", "pngs", "-png"}, "pngs", true},
        {"PNG through the command words", {"unpack", "words", "--png"}, "words", false},
    };
    size_t archives = 0, byTool = 0, entries = 0, pngs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir original;
        c.make(original);
        if (HasFatalFailure()) return;
        // (A damaged stream is copied as it is, an empty entry dropped.)
        EXPECT_EQ(0, RunTool(original.path(), {"-pack"}).status);
        keg_check::Entries expected = EntriesIn(original / "ecbitmap.keg");
        for (const std::string& name : c.skipped) expected.erase(name);
        const keg_check::KegReport report = keg_check::CheckFile(original / "ecbitmap.keg");
        for (const Form& form : forms) {
            SCOPED_TRACE(form.what);
            const RunResult unpacked = RunTool(original.path(), form.unpack);
            if (form.classic) {
                EXPECT_EQ(c.skipped.empty() ? 0 : 255, unpacked.status) << unpacked.output;
            } else {
                EXPECT_EQ(c.skipped.empty() ? 0 : 1, unpacked.status) << unpacked.output << unpacked.errors;
            }
            if (form.classic) {
                // One line for each entry written, in directory order; each
                // skipped one named.
                const std::string output = "\n" + unpacked.output;
                size_t at = 0, lines = 0;
                for (const keg_check::Entry& e : report.entries) {
                    if (std::find(c.skipped.begin(), c.skipped.end(), e.name) != c.skipped.end()) {
                        EXPECT_NE(std::string::npos, output.find("\nEntry " + e.name + " ")) << e.name << output;
                        continue;
                    }
                    const size_t line = output.find("\n" + e.name + " written", at);
                    EXPECT_NE(std::string::npos, line) << e.name << output;
                    if (line != std::string::npos) at = line + 1;
                    ++lines;
                }
                size_t written = 0;
                for (size_t p = output.find(" written"); p != std::string::npos; p = output.find(" written", p + 1)) {
                    ++written;
                }
                EXPECT_EQ(lines, written);
            }
            const std::string folder = original / form.folder;
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                if (entry.path().extension() == ".png") ++pngs;
            }
            const RunResult rebuilt = RunTool(folder, {"-rebuild"});
            EXPECT_EQ(0, rebuilt.status) << rebuilt.output;
            EXPECT_EQ(0, RunTool(folder, {"-pack"}).status);

            const keg_check::Entries got = EntriesIn(folder + "/ecbitmap.keg");
            EXPECT_EQ(Names(expected), Names(got));
            for (const auto& e : expected) {
                const auto found = got.find(e.first);
                if (found == got.end()) continue;
                EXPECT_EQ(e.second.type, found->second.type) << e.first;
                EXPECT_TRUE(e.second.payload == found->second.payload) << e.first;
            }
            if (c.byTheTool) {
                EXPECT_TRUE(ReadFile(original / "packed.keg") == ReadFile(folder + "/packed.keg"))
                    << "packed copies differ";
            }
            entries += got.size();
        }
        byTool += c.byTheTool;
        ++archives;
    }
    EXPECT_GT(pngs, 0u) << "no picture went out as PNG";
    if (!HasFailure()) {
        std::printf("[ round trip ] %zu archives (%zu written by the tool: packed copies byte-identical), each as "
                    "PCX, PNG and PNG through the command words (%zu PNG files): %zu entries, all identical\n",
                    archives, byTool, pngs, entries);
    }
}

// A user edits one unpacked picture: the rebuilt archive differs from the
// original in exactly that entry, which holds the edited picture.
TEST_F(Unpack, EditingOnePictureChangesOnlyThatEntry) {
    std::vector<Item> items = ItemsOfEveryKind();
    BuildWithTheTool(dir, items);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(0, Run({"-unpack", "folder"}).status);

    const std::string edited = dir / "folder/w33.pcx";
    const Bytes file = ReadFile(edited);
    platform::ByteBuffer payload;
    ASSERT_TRUE(image::loadPcx(file.data(), file.size(), kBitmap8, &payload).ok());
    payload[12 + 33 * 2 + 17] ^= 0x01;  // the pixel at (17, 2)
    platform::ByteBuffer exported;
    ASSERT_EQ(image::ImageError::None, image::exportBitmapPcx(payload.data(), payload.size(), kBitmap8, &exported));
    const Bytes changed(exported.begin(), exported.end());
    ASSERT_NE(file, changed);
    ASSERT_TRUE(RemoveFile(edited));
    WriteFile(edited, changed);

    ASSERT_EQ(0, RunIn("folder", {"-rebuild"}).status);
    keg_check::Entries expected = EntriesIn(dir / "ecbitmap.keg");
    const keg_check::Entries got = EntriesIn(dir / "folder/ecbitmap.keg");
    ASSERT_EQ(Names(expected), Names(got));
    size_t differing = 0;
    for (const auto& e : expected) {
        if (e.second == got.at(e.first)) continue;
        ++differing;
        EXPECT_EQ("w33.pcx", e.first);
        EXPECT_EQ(kBitmap8, got.at(e.first).type);
        EXPECT_EQ(Bytes(payload.begin(), payload.end()), got.at(e.first).payload);
    }
    EXPECT_EQ(1u, differing);
}

// The list line keeps each compressed entry's stream by its record, not by
// deflating: archives made in each mode, in all three (entry by entry), and
// by zlib at other levels come out with -stream: words and no -deflate:,
// and rebuild on either face to the same archive; the tool's own packed
// copies come back byte for byte. Streams no mode makes are counted by the
// rebuild, never by unpack.
TEST_F(Unpack, StreamRecordsRebuildEveryModeOnBothFaces) {
    const std::vector<Item> kinds = ItemsOfEveryKind();
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> make;
        bool identical;     // the tool's archive: packed copies byte for byte
        size_t otherBytes;  // entries a rebuild stores in other bytes
    };
    auto inMode = [&](const char* mode) { return [=](const TempDir& d) { BuildWithTheTool(d, kinds, mode); }; };
    const std::vector<Case> cases = {
        {"zlib", inMode("zlib"), true, 0},
        {"fast", inMode("fast"), true, 0},
        {"best", inMode("best"), true, 0},
        {"mixed",
         [&](const TempDir& d) {
             const char* modes[] = {"zlib", "fast", "best"};
             for (size_t m = 0; m < 3; ++m) {
                 std::vector<Item> some;
                 for (size_t k = m; k < kinds.size(); k += 3) some.push_back(kinds[k]);
                 BuildWithTheTool(d, some, modes[m]);
                 if (HasFatalFailure()) return;
             }
         },
         true, 0},
        // (Every entry compressed, even where that is longer.)
        {"zlib at level 1 (a header no mode writes)",
         [&](const TempDir& d) {
             WriteFile(d / "ecbitmap.keg", ForeignArchive(kinds, Compressor(1, Z_DEFAULT_STRATEGY)));
         },
         false, kinds.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir original;
        c.make(original);
        if (HasFatalFailure()) return;
        ASSERT_EQ(0, RunTool(original.path(), {"-pack"}).status);
        const Bytes packed = ReadFile(original / "packed.keg");
        const keg_check::Entries expected = EntriesIn(original / "ecbitmap.keg");
        // Unpacked on each face; each folder rebuilt on each face.
        struct Way {
            std::vector<std::string> unpack;
            const char* folder;
            std::vector<std::string> rebuild;
        };
        const Way ways[] = {
            {{"-unpack", "c1"}, "c1", {"-rebuild"}},
            {{"-unpack", "c2"}, "c2", {"build"}},
            {{"unpack", "w1"}, "w1", {"-rebuild"}},
            {{"unpack", "w2", "--png"}, "w2", {"build"}},
        };
        for (const Way& way : ways) {
            SCOPED_TRACE(way.folder);
            const RunResult unpacked = RunTool(original.path(), way.unpack);
            EXPECT_EQ(0, unpacked.status) << unpacked.output << unpacked.errors;
            EXPECT_EQ(std::string::npos, unpacked.output.find("other")) << unpacked.output;
            const Bytes list = ReadFile(original / (std::string(way.folder) + "/keglist.txt"));
            const std::string text(list.begin(), list.end());
            EXPECT_EQ(std::string::npos, text.find("-deflate:")) << text;
            size_t words = 0;
            for (size_t p = text.find(" -stream:"); p != std::string::npos; p = text.find(" -stream:", p + 1)) ++words;
            EXPECT_EQ(expected.size(), words) << text;
            const std::string folder = original / way.folder;
            const RunResult rebuilt = RunTool(folder, way.rebuild);
            EXPECT_EQ(0, rebuilt.status) << rebuilt.output << rebuilt.errors;
            const bool classic = way.rebuild[0] == "-rebuild";
            if (c.otherBytes == 0) {
                EXPECT_EQ(std::string::npos, rebuilt.output.find("other stored bytes")) << rebuilt.output;
            } else if (classic) {
                EXPECT_NE(std::string::npos,
                          rebuilt.output.find(Format("\n%zu entries are in other stored bytes than keglist.txt "
                                                     "records: no deflate mode of this tool makes their streams, and "
                                                     "the payloads are the same.\n\n",
                                                     c.otherBytes)))
                    << rebuilt.output;
            } else {
                EXPECT_EQ(Format("%zu items: 0 replaced, %zu added, 0 unchanged, %zu in other stored bytes\n",
                                 expected.size(), expected.size(), c.otherBytes),
                          rebuilt.output);
            }
            EXPECT_TRUE(expected == EntriesIn(folder + "/ecbitmap.keg"));
            ASSERT_EQ(0, RunTool(folder, {"-pack"}).status);
            if (c.identical) {
                EXPECT_TRUE(packed == ReadFile(folder + "/packed.keg")) << "packed copies differ";
            }
        }
    }
}

// An edited file takes the face's mode at once, whatever its line records;
// a list line of an earlier version (-deflate:MODE) is still honoured; a
// -stream: word that is not well formed is refused with the line.
TEST_F(Unpack, StreamRecordsGiveWayToEditsAndOlderLines) {
    const Bytes text = Compressible(5000, 77);
    const Bytes other = Compressible(3000, 78);
    WriteFile(dir / "notes.txt", text);
    WriteFile(dir / "other.txt", other);
    ASSERT_EQ(0, Run({"--deflate=best", "add", "notes.txt", "other.txt"}).status);
    ASSERT_EQ(0, Run({"-pack"}).status);
    const Bytes packed = ReadFile(dir / "packed.keg");
    for (const char* folder : {"classic", "words"}) {
        ASSERT_EQ(0, Run({"-unpack", folder}).status);
        Bytes edited = text;
        edited[100] ^= 1;
        ASSERT_TRUE(RemoveFile(InFolder(dir, folder, "notes.txt")));
        WriteFile(InFolder(dir, folder, "notes.txt"), edited);
        const RunResult r = std::string(folder) == "classic" ? RunIn(folder, {"-rebuild"})
                                                             : RunIn(folder, {"--deflate=zlib", "build"});
        EXPECT_EQ(0, r.status) << r.output << r.errors;
        EXPECT_EQ(std::string::npos, r.output.find("other stored bytes")) << r.output;
        // zlib's bytes for the edited file (both faces' mode here); the
        // unedited one keeps its stream.
        const std::string rebuilt = InFolder(dir, folder, "ecbitmap.keg");
        for (const keg_check::Entry& e : keg_check::CheckFile(rebuilt).entries) {
            const Bytes stored = StoredOf(rebuilt, e);
            if (e.name == "notes.txt") {
                EXPECT_TRUE(DeflateWith(edited, Z_DEFAULT_COMPRESSION, Z_DEFAULT_STRATEGY) == stored);
            } else {
                EXPECT_TRUE(StoredOf(dir / "ecbitmap.keg", keg_check::CheckFile(dir / "ecbitmap.keg").entries[1]) ==
                            stored)
                    << "other.txt lost its stream";
            }
        }
    }
    // Hex digits in either case.
    ASSERT_EQ(0, Run({"-unpack", "upper"}).status);
    const Bytes lower = ReadFile(InFolder(dir, "upper", "keglist.txt"));
    std::string upper(lower.begin(), lower.end());
    for (size_t p = upper.find("-stream:"); p != std::string::npos; p = upper.find("-stream:", p + 1)) {
        for (size_t at = p + 8; at < upper.size() && upper[at] != '\n'; ++at) {
            if (upper[at] >= 'a' && upper[at] <= 'f') upper[at] = static_cast<char>(upper[at] - 'a' + 'A');
        }
    }
    ASSERT_NE(std::string(lower.begin(), lower.end()), upper);
    ASSERT_TRUE(RemoveFile(InFolder(dir, "upper", "keglist.txt")));
    WriteText(InFolder(dir, "upper", "keglist.txt"), upper);
    ASSERT_EQ(0, RunIn("upper", {"-rebuild"}).status);
    ASSERT_EQ(0, RunIn("upper", {"-pack"}).status);
    EXPECT_TRUE(packed == ReadFile(InFolder(dir, "upper", "packed.keg")));

    // The older line: the mode named, no record.
    ASSERT_EQ(0, Run({"-unpack", "older"}).status);
    const Bytes list = ReadFile(InFolder(dir, "older", "keglist.txt"));
    std::string lines(list.begin(), list.end());
    for (size_t p; (p = lines.find("-stream:")) != std::string::npos;) {
        lines.replace(p, lines.find('\n', p) - p, "-deflate:best");
    }
    EXPECT_EQ("+notes.txt -deflate:best\n+other.txt -deflate:best\n", lines);
    ASSERT_TRUE(RemoveFile(InFolder(dir, "older", "keglist.txt")));
    WriteText(InFolder(dir, "older", "keglist.txt"), lines);
    ASSERT_EQ(0, RunIn("older", {"-rebuild"}).status);
    ASSERT_EQ(0, RunIn("older", {"-pack"}).status);
    EXPECT_TRUE(packed == ReadFile(InFolder(dir, "older", "packed.keg")));

    // Malformed records: each line refused, naming the word.
    const char* bad[] = {"-stream:", "-stream:12:0000000g:2:00000000", "-stream:12:000000:2:00000000",
                         "-stream:0:00000001:0:00000000", "-stream:12:00000000:4:00000000",
                         "-stream:12:00000000:2:00000000:1", "-stream:x:00000000:2:00000000"};
    for (const char* word : bad) {
        SCOPED_TRACE(word);
        WriteText(dir / "bad.txt", std::string("+notes.txt ") + word + "\n");
        const RunResult r = Run({"build", "bad.txt"});
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(std::string("tarvex: Unable to add notes.txt: the word ") + word +
                      " takes LENGTH:STREAMCRC:LEVEL:PAYLOADCRC after -stream: (a decimal length, CRC-32s of 8 hex "
                      "digits, a level from 0 to 3).\n",
                  r.errors);
    }
}

}  // namespace
