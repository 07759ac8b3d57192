// The archive handle on its own: opening and creating, placement of stored
// bytes, reading back, deleting, the directory write-back, pack and
// recompression.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "archive/archive_handle.h"
#include "platform/fault_injection.h"
#include "tests/test_support.h"

using namespace tarvex;
using namespace testing_support;

namespace {

class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir / "a.keg";
        sink = std::tmpfile();
        archive.SetOutput(sink);
        ASSERT_EQ(0, archive.Create(path));
        ASSERT_EQ(0, archive.Open(path, false));
    }
    void TearDown() override {
        archive.Close();
        std::fclose(sink);
        platform::ResetFaults();
    }

    int Store(const std::string& name, const Bytes& payload, int failIfExists = 2,
              uint32_t type = 1) {
        DirectorySlot slot;
        slot.SetName(name);
        slot.size = static_cast<uint32_t>(payload.size());
        slot.type = type;
        return archive.StoreEntry(slot, payload.data(), failIfExists, true);
    }
    Bytes Read(const std::string& name) {
        const DirectorySlot* slot = archive.FindSlot(name);
        if (slot == nullptr) return {};
        Bytes out(slot->size);
        if (!archive.BeginRead(name) || archive.ReadEntry(out.data(), out.size()) != 0) return {};
        return out;
    }
    std::string Printed() {
        std::fflush(sink);
        std::rewind(sink);
        std::string text;
        char buf[256];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, sink)) > 0) text.append(buf, n);
        return text;
    }

    TempDir dir;
    std::string path;
    std::FILE* sink = nullptr;
    ArchiveHandle archive;
};

TEST_F(ArchiveTest, CreateGivesTheFreshArchiveAndNeverReplacesAFile) {
    EXPECT_EQ(FreshArchive(), ReadFile(path));
    EXPECT_EQ(320092u, archive.FileSize());
    EXPECT_EQ(0, archive.Count());
    EXPECT_EQ(1, archive.Create(path));  // refused while open
    archive.Close();

    WriteText(dir / "other.keg", "precious");
    EXPECT_EQ(0, archive.Create(dir / "other.keg"));  // someone else's file: kept
    EXPECT_EQ(TextBytes("precious"), ReadFile(dir / "other.keg"));
    EXPECT_EQ(3, archive.Create(dir / "missing-dir/x.keg"));
}

TEST_F(ArchiveTest, PlacementAndCompressionFollowTheStoredLength) {
    const Bytes text = Compressible(1000);
    ASSERT_EQ(0, Store("b.txt", text));
    EXPECT_NE(std::string::npos, Printed().find("b.txt added at file offset: 320092\n"));
    const DirectorySlot first = *archive.FindSlot("B.TXT");
    EXPECT_EQ(Deflate(text).size(), first.csize);
    EXPECT_EQ(320092u + first.csize, archive.FileSize());

    // Noise does not shrink: stored raw after it.
    const Bytes noise = Noise(500);
    ASSERT_EQ(0, Store("a.bin", noise));
    const DirectorySlot raw = *archive.FindSlot("a.bin");
    EXPECT_EQ(0u, raw.csize);
    EXPECT_EQ(320092u + first.csize, raw.offset);
    EXPECT_EQ(noise, Read("A.BIN"));
    EXPECT_EQ(text, Read("b.txt"));

    // Present: refused with 4 and nothing written.
    const uint32_t before = archive.FileSize();
    EXPECT_EQ(4, Store("B.txt", Compressible(10)));
    EXPECT_EQ(before, archive.FileSize());

    // Replace with the same payload: in place. One byte longer: appended.
    ASSERT_EQ(0, Store("a.bin", noise, 0));
    EXPECT_EQ(raw.offset, archive.FindSlot("a.bin")->offset);
    EXPECT_EQ(before, archive.FileSize());
    const Bytes longer = Noise(501, 7);
    ASSERT_EQ(0, Store("A.BIN", longer, 0));
    EXPECT_EQ(before, archive.FindSlot("a.bin")->offset);
    EXPECT_EQ(before + 501, archive.FileSize());
    EXPECT_EQ("a.bin", std::string(archive.Directory()[0].Name()));  // spelling kept
    EXPECT_EQ(longer, Read("a.bin"));

    // An empty payload: raw, nothing written, offset at the end.
    ASSERT_EQ(0, Store("empty", {}));
    const DirectorySlot empty = *archive.FindSlot("empty");
    EXPECT_EQ(0u, empty.size);
    EXPECT_EQ(0u, empty.csize);
    EXPECT_EQ(archive.FileSize(), empty.offset);
}

TEST_F(ArchiveTest, DirectoryOnDiskIsSortedAndDeleteClearsTheFreedSlot) {
    for (const char* name : {"c", "A_B", "aa", "AB", "b"}) ASSERT_EQ(0, Store(name, Compressible(50)));
    archive.Close();
    Bytes bytes = ReadFile(path);
    ASSERT_EQ(5u, SlotCountOf(bytes));
    const char* order[] = {"A_B", "aa", "AB", "b", "c"};
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(order[i], SlotOf(bytes, i).name);

    ASSERT_EQ(0, archive.Open(path, false));
    const uint32_t length = archive.FileSize();
    EXPECT_EQ(4, archive.DeleteEntry("zz"));
    ASSERT_EQ(0, archive.DeleteEntry("AA"));
    archive.Close();
    bytes = ReadFile(path);
    EXPECT_EQ(length, bytes.size());
    ASSERT_EQ(4u, SlotCountOf(bytes));
    EXPECT_EQ("AB", SlotOf(bytes, 1).name);
    EXPECT_EQ("c", SlotOf(bytes, 3).name);
    for (size_t i = 92 + 4 * 32; i < 320092; ++i) ASSERT_EQ(0, bytes[i]) << "byte " << i;
}

TEST_F(ArchiveTest, CompressedEntryIsReadInPiecesAndInflatedOnce) {
    const Bytes text = Compressible(1000, 3);
    ASSERT_EQ(0, Store("t", text));
    ASSERT_TRUE(archive.BeginRead("T"));
    Bytes out(1000);
    ASSERT_EQ(0, archive.ReadEntry(out.data(), 600));
    platform::ResetFaults();
    ASSERT_EQ(0, archive.ReadEntry(out.data() + 600, 400));
    EXPECT_EQ(0u, platform::FaultOpsSeen(platform::FaultOp::Read));  // served from memory
    EXPECT_EQ(text, out);
    EXPECT_EQ(-1, archive.ReadEntry(out.data(), 1));  // past the payload

    EXPECT_FALSE(archive.BeginRead("absent"));
    EXPECT_EQ(-1, archive.ReadEntry(out.data(), 1));
}

TEST_F(ArchiveTest, WriteBackWritesOnlyWhatChanged) {
    for (int i = 0; i < 300; ++i) ASSERT_EQ(0, Store("n" + std::to_string(1000 + i), Compressible(40, i)));
    platform::ResetFaults();
    ASSERT_EQ(0, Store("n9999", Compressible(40)));  // sorts last
    EXPECT_EQ(3u, platform::FaultOpsSeen(platform::FaultOp::Write));  // data, slot, header
    platform::ResetFaults();
    ASSERT_EQ(0, Store("n1000", Compressible(40, 0), 0));  // same payload: in place
    EXPECT_EQ(2u, platform::FaultOpsSeen(platform::FaultOp::Write));  // data, one slot
    platform::ResetFaults();
    ASSERT_EQ(0, archive.DeleteEntry("n9999"));
    EXPECT_EQ(2u, platform::FaultOpsSeen(platform::FaultOp::Write));  // header, cleared slot
}

TEST_F(ArchiveTest, RefusesToGrowTheDirectoryPastItsSlots) {
    // Fill the directory cheaply: empty payloads write no data.
    for (int i = 0; i < 10000; ++i) {
        DirectorySlot slot;
        slot.SetName("e" + std::to_string(100000 + i));
        ASSERT_EQ(0, archive.StoreEntry(slot, nullptr, 2, false)) << i;
    }
    archive.Close();
    const Bytes full = ReadFile(path);
    ASSERT_EQ(0, archive.Open(path, false));
    EXPECT_EQ(-1, Store("one-more", Compressible(100)));
    EXPECT_EQ(ArchiveError::DirectoryFull, archive.LastFailure().error);
    EXPECT_EQ(0, Store("e100000", Compressible(100), 0));  // a replace still works
    archive.Close();
    const Bytes after = ReadFile(path);
    EXPECT_EQ(full.size() + Deflate(Compressible(100)).size(), after.size());
    EXPECT_EQ(10000u, SlotCountOf(after));
}

TEST_F(ArchiveTest, FailedAppendIsCutBackAndLeavesTheDirectoryAlone) {
    ASSERT_EQ(0, Store("keep", Compressible(300)));
    const Bytes before = ReadFile(path);
    platform::ResetFaults();
    platform::ArmFault(platform::FaultOp::Write, 1, ENOSPC);
    EXPECT_EQ(-1, Store("new", Noise(5000)));
    EXPECT_EQ(ArchiveError::WriteFailed, archive.LastFailure().error);
    EXPECT_EQ(ENOSPC, archive.LastFailure().err);
    EXPECT_EQ(before, ReadFile(path));

    // A failed in-place write puts the old bytes back.
    platform::ResetFaults();
    platform::ArmFault(platform::FaultOp::Write, 1, EIO);
    EXPECT_EQ(-1, Store("keep", Compressible(300, 9), 0));
    EXPECT_EQ(before, ReadFile(path));
    EXPECT_EQ(Compressible(300), Read("keep"));
}

class OpenTest : public ::testing::Test {
protected:
    TempDir dir;
    ArchiveHandle archive;
};

TEST_F(OpenTest, RejectsWhatIsNotAnArchive) {
    Bytes badMagic = FreshArchive();
    badMagic[2] = 'X';
    Bytes tooMany = FreshArchive();
    tooMany[8] = 0x11;  // 10001
    tooMany[9] = 0x27;
    Bytes tooShort = FreshArchive();
    tooShort.pop_back();
    struct Case {
        const char* name;
        Bytes bytes;
        ArchiveError error;
    } cases[] = {
        {"magic", badMagic, ArchiveError::NotKeg},
        {"count", tooMany, ArchiveError::TooManyEntries},
        {"short", tooShort, ArchiveError::TooShort},
    };
    for (const Case& c : cases) {
        WriteFile(dir / c.name, c.bytes);
        EXPECT_EQ(1, archive.Open(dir / c.name, false)) << c.name;
        EXPECT_EQ(c.error, archive.LastFailure().error) << c.name;
        EXPECT_FALSE(archive.IsOpen());
        EXPECT_EQ(c.bytes, ReadFile(dir / c.name));
    }
    EXPECT_EQ(1, archive.Open(dir.path(), false));  // a directory
    EXPECT_EQ(EISDIR, archive.LastFailure().err);
    EXPECT_EQ(1, archive.Open(dir / "missing", false));
    EXPECT_EQ(ENOENT, archive.LastFailure().err);
}

TEST_F(OpenTest, KeepsTagAndReservedBytesThroughEveryRewrite) {
    Bytes bytes = FreshArchive();
    bytes[4] = 0x39;  // tag 0x139
    bytes[50] = 0xAB;
    WriteFile(dir / "x.keg", bytes);
    ASSERT_EQ(0, archive.Open(dir / "x.keg", false));
    archive.SetOutput(std::tmpfile());
    DirectorySlot slot;
    slot.SetName("e");
    slot.size = 3;
    ASSERT_EQ(0, archive.StoreEntry(slot, reinterpret_cast<const uint8_t*>("abc"), 2, true));
    archive.Close();
    const Bytes after = ReadFile(dir / "x.keg");
    EXPECT_EQ(0x39, after[4]);
    EXPECT_EQ(0xAB, after[50]);
    EXPECT_EQ(1u, SlotCountOf(after));
}

TEST_F(OpenTest, DamagedSlotsAreToleratedButNeverReadOrWrittenThrough) {
    Bytes bytes = FreshArchive();
    PutCount(bytes, 3);
    PutSlot(bytes, 0, {"a", 320092, 4, 0, 0});
    PutSlot(bytes, 1, {"b", 100, 10, 0, 0});      // inside the directory area
    PutSlot(bytes, 2, {"c", 320092, 1000, 0, 0});  // past the end of the file
    bytes.insert(bytes.end(), {'d', 'a', 't', 'a'});
    WriteFile(dir / "x.keg", bytes);
    ASSERT_EQ(0, archive.Open(dir / "x.keg", false));
    archive.SetOutput(std::tmpfile());
    Bytes out(10);
    ASSERT_TRUE(archive.BeginRead("a"));
    EXPECT_EQ(0, archive.ReadEntry(out.data(), 4));
    for (const char* name : {"b", "c"}) {
        ASSERT_TRUE(archive.BeginRead(name));
        EXPECT_EQ(-1, archive.ReadEntry(out.data(), 4)) << name;
        EXPECT_EQ(ArchiveError::EntryOutsideFile, archive.LastFailure().error);
    }
    // Replacing b must not write at offset 100: the new bytes are appended.
    DirectorySlot slot;
    slot.SetName("b");
    slot.size = 2;
    ASSERT_EQ(0, archive.StoreEntry(slot, reinterpret_cast<const uint8_t*>("zz"), 0, false));
    EXPECT_EQ(bytes.size(), archive.FindSlot("b")->offset);
    archive.Close();
    const Bytes after = ReadFile(dir / "x.keg");
    EXPECT_TRUE(std::equal(bytes.begin() + 92 + 96, bytes.end(), after.begin() + 92 + 96));

    EXPECT_EQ(0, archive.Open(dir / "x.keg", false));
    EXPECT_EQ(1, archive.Pack(dir / "p.keg"));
    EXPECT_EQ(ArchiveError::EntryOutsideFile, archive.LastFailure().error);
    EXPECT_EQ("c", archive.LastFailure().entry);
    EXPECT_FALSE(Exists(dir / "p.keg"));
}

TEST_F(OpenTest, DamagedStreamIsReportedNotPassedOn) {
    Bytes bytes = FreshArchive();
    const Bytes payload = Compressible(400);
    Bytes stream = Deflate(payload);
    stream[stream.size() / 2] ^= 0x55;
    PutCount(bytes, 1);
    PutSlot(bytes, 0, {"z", 320092, 400, 1, static_cast<uint32_t>(stream.size())});
    bytes.insert(bytes.end(), stream.begin(), stream.end());
    WriteFile(dir / "x.keg", bytes);
    ASSERT_EQ(0, archive.Open(dir / "x.keg", false));
    Bytes out(payload.size());
    ASSERT_TRUE(archive.BeginRead("z"));
    EXPECT_EQ(-1, archive.ReadEntry(out.data(), out.size()));
    EXPECT_EQ(ArchiveError::EntryDamaged, archive.LastFailure().error);
}

// A slot may claim any size; one that its stream cannot inflate to is refused
// before a buffer of that size is asked for, while a stream near zlib's best
// ratio still reads.
TEST_F(OpenTest, SizeNoStreamCanReachIsRefusedBeforeAllocating) {
    const Bytes zeros(1 << 21, 0);
    const Bytes zeroStream = Deflate(zeros);
    const Bytes stream = Deflate(Compressible(400));
    Bytes bytes = FreshArchive();
    PutCount(bytes, 2);
    PutSlot(bytes, 0, {"a", 320092, static_cast<uint32_t>(zeros.size()), 1,
                       static_cast<uint32_t>(zeroStream.size())});
    PutSlot(bytes, 1, {"z", static_cast<uint32_t>(320092 + zeroStream.size()), 0xFFFFFFF0u, 1,
                       static_cast<uint32_t>(stream.size())});
    bytes.insert(bytes.end(), zeroStream.begin(), zeroStream.end());
    bytes.insert(bytes.end(), stream.begin(), stream.end());
    WriteFile(dir / "x.keg", bytes);
    ASSERT_EQ(0, archive.Open(dir / "x.keg", true));

    platform::ResetFaults();
    Bytes out(16);
    ASSERT_TRUE(archive.BeginRead("z"));
    EXPECT_EQ(-1, archive.ReadEntry(out.data(), out.size()));
    EXPECT_EQ(ArchiveError::EntryDamaged, archive.LastFailure().error);
    EXPECT_EQ(0u, platform::FaultOpsSeen(platform::FaultOp::Alloc));

    out.resize(zeros.size());
    ASSERT_TRUE(archive.BeginRead("a"));
    EXPECT_EQ(0, archive.ReadEntry(out.data(), out.size()));
    EXPECT_EQ(zeros, out);

    archive.Close();
    ASSERT_EQ(0, archive.Open(dir / "x.keg", false));
    std::FILE* sink = std::tmpfile();
    archive.SetOutput(sink);
    std::vector<ArchiveError> failures;
    platform::ResetFaults();
    EXPECT_EQ(-1, archive.RecompressAll([&](const ArchiveFailure& f) { failures.push_back(f.error); }));
    EXPECT_EQ(std::vector<ArchiveError>{ArchiveError::EntryDamaged}, failures);
    archive.Close();
    std::fclose(sink);
    EXPECT_EQ(zeroStream.size(), SlotOf(ReadFile(dir / "x.keg"), 0).csize);
    EXPECT_EQ(0xFFFFFFF0u, SlotOf(ReadFile(dir / "x.keg"), 1).size);
}

// Slots whose stored bytes overlap (a damaged or hand-made archive): a
// rewrite of one never lands on bytes the other still reads.
TEST_F(OpenTest, InPlaceWritesNeverTouchBytesAnotherSlotUses) {
    const Bytes text = Compressible(400);
    const Bytes middle(text.begin() + 100, text.begin() + 200);
    Bytes bytes = FreshArchive();
    PutCount(bytes, 3);
    PutSlot(bytes, 0, {"a", 320092, 400, 1, 0});
    PutSlot(bytes, 1, {"b", 320192, 100, 1, 0});  // inside a
    PutSlot(bytes, 2, {"c", 320300, 0, 1, 0});    // empty: overwrites nothing
    bytes.insert(bytes.end(), text.begin(), text.end());
    WriteFile(dir / "x.keg", bytes);
    ASSERT_EQ(0, archive.Open(dir / "x.keg", false));
    std::FILE* sink = std::tmpfile();
    archive.SetOutput(sink);
    auto read = [&](const char* name) {
        Bytes out(archive.FindSlot(name)->size);
        if (!archive.BeginRead(name) || archive.ReadEntry(out.data(), out.size()) != 0) return Bytes{};
        return out;
    };

    ASSERT_EQ(0, archive.RecompressAll([](const ArchiveFailure&) {}));
    EXPECT_EQ(text, read("a"));
    EXPECT_EQ(middle, read("b"));
    EXPECT_GT(archive.FindSlot("a")->csize, 0u);  // moved to the end, compressed
    EXPECT_EQ(320192u, archive.FindSlot("b")->offset);  // no longer shared: in place
    EXPECT_EQ(320300u, archive.FindSlot("c")->offset);

    // The other way round, on the archive as it was: b's place is inside a's.
    archive.Close();
    WriteFile(dir / "x.keg", bytes);
    ASSERT_EQ(0, archive.Open(dir / "x.keg", false));
    archive.SetOutput(sink);
    DirectorySlot b;
    b.SetName("b");
    b.size = 2;
    ASSERT_EQ(0, archive.StoreEntry(b, reinterpret_cast<const uint8_t*>("zz"), 0, false));
    EXPECT_EQ(text, read("a"));
    EXPECT_EQ(TextBytes("zz"), read("b"));
    archive.Close();
    std::fclose(sink);
}

TEST_F(OpenTest, UnsortedDirectoryIsSortedAtTheFirstAppend) {
    Bytes bytes = FreshArchive();
    PutCount(bytes, 2);
    PutSlot(bytes, 0, {"zeta", 320092, 0, 1, 0});
    PutSlot(bytes, 1, {"alpha", 320092, 0, 1, 0});
    WriteFile(dir / "x.keg", bytes);
    ASSERT_EQ(0, archive.Open(dir / "x.keg", false));
    archive.SetOutput(std::tmpfile());
    DirectorySlot slot;
    slot.SetName("mid");
    ASSERT_EQ(0, archive.StoreEntry(slot, nullptr, 2, true));
    archive.Close();
    const Bytes after = ReadFile(dir / "x.keg");
    ASSERT_EQ(3u, SlotCountOf(after));
    EXPECT_EQ("alpha", SlotOf(after, 0).name);
    EXPECT_EQ("mid", SlotOf(after, 1).name);
    EXPECT_EQ("zeta", SlotOf(after, 2).name);
}

TEST_F(OpenTest, DuplicateLeftByAnInterruptedShiftIsFoldedAway) {
    // What an insert of "b" between "a" and "c" leaves when stopped after
    // writing the new last slot and the header: "c" stands twice.
    Bytes bytes = FreshArchive();
    PutCount(bytes, 3);
    PutSlot(bytes, 0, {"a", 320092, 0, 1, 0});
    PutSlot(bytes, 1, {"c", 320092, 0, 1, 0});
    PutSlot(bytes, 2, {"c", 320092, 0, 1, 0});
    WriteFile(dir / "x.keg", bytes);
    ASSERT_EQ(0, archive.Open(dir / "x.keg", false));
    EXPECT_EQ(2, archive.Count());
    archive.SetOutput(std::tmpfile());
    DirectorySlot slot;
    slot.SetName("b");
    ASSERT_EQ(0, archive.StoreEntry(slot, nullptr, 2, true));
    archive.Close();
    const Bytes after = ReadFile(dir / "x.keg");
    ASSERT_EQ(3u, SlotCountOf(after));
    EXPECT_EQ("a", SlotOf(after, 0).name);
    EXPECT_EQ("b", SlotOf(after, 1).name);
    EXPECT_EQ("c", SlotOf(after, 2).name);
}

TEST_F(ArchiveTest, PackCopiesStoredBytesEndToEndInNameOrder) {
    ASSERT_EQ(0, Store("b", Noise(300)));
    ASSERT_EQ(0, Store("a", Compressible(3000)));
    ASSERT_EQ(0, Store("b", Noise(301, 2), 0));  // appended: wasted space
    ASSERT_EQ(0, Store("z", {}));                // size 0: dropped
    const Bytes before = ReadFile(path);
    WriteText(dir / "p.keg", "old copy");
    ASSERT_EQ(0, archive.Pack(dir / "p.keg"));
    EXPECT_EQ(before, ReadFile(path));

    const Bytes packed = ReadFile(dir / "p.keg");
    const DirectorySlot a = *archive.FindSlot("a");
    ASSERT_EQ(320092u + a.csize + 301, packed.size());
    ASSERT_EQ(2u, SlotCountOf(packed));
    EXPECT_EQ("a", SlotOf(packed, 0).name);
    EXPECT_EQ(320092u, SlotOf(packed, 0).offset);
    EXPECT_EQ(a.csize, SlotOf(packed, 0).csize);
    EXPECT_EQ(320092u + a.csize, SlotOf(packed, 1).offset);
    EXPECT_TRUE(std::equal(before.begin() + a.offset, before.begin() + a.offset + a.csize,
                           packed.begin() + 320092));
    for (size_t i = 92 + 64; i < 320092; ++i) ASSERT_EQ(0, packed[i]);

    // A pack that fails keeps the earlier copy.
    platform::ResetFaults();
    platform::ArmFault(platform::FaultOp::Write, 2, ENOSPC);
    EXPECT_EQ(1, archive.Pack(dir / "p.keg"));
    EXPECT_EQ(packed, ReadFile(dir / "p.keg"));
}

TEST_F(ArchiveTest, RecompressTurnsRawEntriesIntoStreamsInPlace) {
    const Bytes text = Compressible(2000);
    const Bytes noise = Noise(700);
    for (auto [name, payload] : {std::pair{"t", text}, std::pair{"n", noise}}) {
        DirectorySlot slot;
        slot.SetName(name);
        slot.size = static_cast<uint32_t>(payload.size());
        ASSERT_EQ(0, archive.StoreEntry(slot, payload.data(), 2, false));
    }
    const uint32_t length = archive.FileSize();
    const uint32_t textOffset = archive.FindSlot("t")->offset;
    int failures = 0;
    ASSERT_EQ(0, archive.RecompressAll([&](const ArchiveFailure&) { ++failures; }));
    EXPECT_EQ(0, failures);
    EXPECT_EQ(length, archive.FileSize());
    EXPECT_EQ(textOffset, archive.FindSlot("t")->offset);
    EXPECT_EQ(Deflate(text).size(), archive.FindSlot("t")->csize);
    EXPECT_EQ(0u, archive.FindSlot("n")->csize);
    EXPECT_EQ(text, Read("t"));
    EXPECT_EQ(noise, Read("n"));
    const Bytes once = ReadFile(path);
    ASSERT_EQ(0, archive.RecompressAll([&](const ArchiveFailure&) { ++failures; }));
    EXPECT_EQ(once, ReadFile(path));
}

}  // namespace
