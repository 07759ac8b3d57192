// The archive handle on its own: opening and creating, placement of stored
// bytes, reading back, deleting, the directory write-back through the
// journal, pack.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include "archive/archive_handle.h"
#include "archive/journal.h"
#include "platform/env_wrapper.h"
#include "tests/support/archive_bytes.h"
#include "tests/support/fault_env.h"
#include "tests/support/journals.h"
#include "tests/support/archive_fixture.h"
#include "tests/support/consistency.h"
#include "tests/support/harness.h"

using namespace tarvex;
using namespace testing_support;

namespace {

// Stores and commits: the insert and replace commands in one step.
ArchiveStatus StoreIn(ArchiveHandle& archive, const std::string& name, const Bytes& payload,
                      bool failIfExists = true, uint32_t type = 1) {
    DirectorySlot slot;
    slot.SetName(name);
    slot.size = static_cast<uint32_t>(payload.size());
    slot.type = type;
    ArchiveStatus status = archive.StoreEntry(slot, payload.data(), failIfExists);
    return status.ok() ? archive.Commit() : status;
}

Bytes ReadFrom(ArchiveHandle& archive, const std::string& name) {
    const DirectorySlot* slot = archive.FindSlot(name);
    if (slot == nullptr) return {};
    Bytes out(slot->size);
    if (!archive.BeginRead(name) || !archive.ReadEntry(out.data(), out.size()).ok()) return {};
    return out;
}

class ArchiveTest : public NewArchiveTest {
protected:
    ArchiveError Store(const std::string& name, const Bytes& payload, bool failIfExists = true) {
        return StoreIn(archive, name, payload, failIfExists).error;
    }
    Bytes Read(const std::string& name) { return ReadFrom(archive, name); }
};

const ArchiveError kOk = ArchiveError::None;

// What the recompress command does with the handle, one entry after the
// other: every entry read and stored again by position, the one streamed
// and the one prepared by turns; entries that cannot be read are left and
// named.
ArchiveStatus RecompressAll(ArchiveHandle& archive, std::vector<ArchiveError>* unreadable) {
    const EntrySnapshot snapshot(archive);
    platform::ByteBuffer payload;
    StoredBytes prepared;
    for (int32_t i = 0; i < archive.Count(); ++i) {
        uint32_t offset = 0;
        ArchiveStatus status;
        if (i % 2 == 0) {
            status = archive.RecompressEntryAt(i, &offset);
        } else {
            status = snapshot.ReadPayload(i, &payload);
            if (status.ok() && PrepareStoredBytes(DeflateMode::Zlib, payload.data(), archive.Directory()[i].size, &prepared) != ArchiveError::None) {
                status.error = ArchiveError::NoMemory;
            }
            if (status.ok()) status = archive.ReplaceEntryAt(i, prepared, payload.data(), &offset);
        }
        if (status.error == ArchiveError::EntryDamaged || status.error == ArchiveError::EntryOutsideFile) {
            unreadable->push_back(status.error);
            continue;
        }
        if (!status.ok()) return status;
    }
    return archive.Commit();
}

TEST_F(ArchiveTest, CreateGivesTheFreshArchiveAndNeverReplacesAFile) {
    EXPECT_EQ(FreshArchive(), ReadFile(path));
    EXPECT_EQ(320092u, archive.FileSize());
    EXPECT_EQ(0, archive.Count());
    EXPECT_EQ(ArchiveError::CreateFailed, archive.Create(path).error);  // refused while open
    archive.Close();

    WriteText(dir / "other.keg", "precious");
    EXPECT_TRUE(archive.Create(dir / "other.keg").ok());  // someone else's file: kept
    EXPECT_EQ(TextBytes("precious"), ReadFile(dir / "other.keg"));
    const ArchiveStatus missing = archive.Create(dir / "missing-dir/x.keg");
    EXPECT_EQ(ArchiveError::CreateFailed, missing.error);
    EXPECT_EQ(ENOENT, missing.err);
}

TEST_F(ArchiveTest, PlacementAndCompressionFollowTheStoredLength) {
    const Bytes text = Compressible(1000);
    ASSERT_EQ(kOk, Store("b.txt", text));
    const DirectorySlot first = *archive.FindSlot("B.TXT");
    EXPECT_EQ(320092u, first.offset);
    EXPECT_EQ(Deflate(text).size(), first.csize);
    EXPECT_EQ(320092u + first.csize, archive.FileSize());

    // Noise does not shrink: stored raw after it.
    const Bytes noise = Noise(500);
    ASSERT_EQ(kOk, Store("a.bin", noise));
    const DirectorySlot raw = *archive.FindSlot("a.bin");
    EXPECT_EQ(0u, raw.csize);
    EXPECT_EQ(320092u + first.csize, raw.offset);
    EXPECT_EQ(noise, Read("A.BIN"));
    EXPECT_EQ(text, Read("b.txt"));

    // Present: refused and nothing written.
    const uint64_t before = archive.FileSize();
    EXPECT_EQ(ArchiveError::NamePresent, Store("B.txt", Compressible(10)));
    EXPECT_EQ(before, archive.FileSize());

    // Replace with the same payload: in place. One byte longer: appended.
    ASSERT_EQ(kOk, Store("a.bin", noise, false));
    EXPECT_EQ(raw.offset, archive.FindSlot("a.bin")->offset);
    EXPECT_EQ(before, archive.FileSize());
    const Bytes longer = Noise(501, 7);
    ASSERT_EQ(kOk, Store("A.BIN", longer, false));
    EXPECT_EQ(before, archive.FindSlot("a.bin")->offset);
    EXPECT_EQ(before + 501, archive.FileSize());
    EXPECT_EQ("a.bin", std::string(archive.Directory()[0].Name()));  // spelling kept
    EXPECT_EQ(longer, Read("a.bin"));

    // An empty payload: raw, nothing written, offset at the end.
    ASSERT_EQ(kOk, Store("empty", {}));
    const DirectorySlot empty = *archive.FindSlot("empty");
    EXPECT_EQ(0u, empty.size);
    EXPECT_EQ(0u, empty.csize);
    EXPECT_EQ(archive.FileSize(), empty.offset);
}

TEST_F(ArchiveTest, DirectoryOnDiskIsSortedAndDeleteClearsTheFreedSlot) {
    for (const char* name : {"c", "A_B", "aa", "AB", "b"}) ASSERT_EQ(kOk, Store(name, Compressible(50)));
    archive.Close();
    Bytes bytes = ReadFile(path);
    ASSERT_EQ(5u, SlotCountOf(bytes));
    const char* order[] = {"A_B", "aa", "AB", "b", "c"};
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(order[i], SlotOf(bytes, i).name);

    ASSERT_TRUE(archive.Open(path, false).ok());
    const uint64_t length = archive.FileSize();
    EXPECT_EQ(ArchiveError::NameAbsent, archive.DeleteEntry("zz").error);
    ASSERT_TRUE(archive.DeleteEntry("AA").ok());
    ASSERT_TRUE(archive.Commit().ok());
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
    ASSERT_EQ(kOk, Store("t", text));
    ASSERT_TRUE(archive.BeginRead("T"));
    Bytes out(1000);
    ASSERT_TRUE(archive.ReadEntry(out.data(), 600).ok());
    testing_support::ResetFaults();
    ASSERT_TRUE(archive.ReadEntry(out.data() + 600, 400).ok());
    EXPECT_EQ(0u, testing_support::FaultOpsSeen(testing_support::FaultOp::Read));  // served from memory
    EXPECT_EQ(text, out);
    EXPECT_FALSE(archive.ReadEntry(out.data(), 1).ok());  // past the payload

    EXPECT_FALSE(archive.BeginRead("absent"));
    EXPECT_FALSE(archive.ReadEntry(out.data(), 1).ok());
}

// A change reaches the file through the journal in a few writes, at the
// front of a long directory as at its end: the journal once, then each
// stretch of the directory that changed (one when the slots shift; the
// count and the last slot apart when the table between stays as it was).
TEST_F(ArchiveTest, CommitWritesTheJournalThenTheChangedStretchesOfTheDirectory) {
    for (int i = 0; i < 300; ++i) {
        DirectorySlot slot;
        slot.SetName("n" + std::to_string(1000 + i));
        ASSERT_TRUE(archive.StoreEntry(slot, nullptr, true).ok());
    }
    ASSERT_TRUE(archive.Commit().ok());
    struct Case {
        const char* what;
        std::function<ArchiveStatus()> change;
        uint64_t writes;
    } cases[] = {
        {"insert at the front", [&] { return StoreIn(archive, "a", Compressible(40)); }, 3},  // data, journal, directory
        {"insert at the end", [&] { return StoreIn(archive, "z", Compressible(40)); }, 4},  // and the count apart
        {"replace, same bytes", [&] { return StoreIn(archive, "a", Compressible(40), false); }, 0},
        {"replace in place", [&] { return StoreIn(archive, "a", Compressible(20), false); }, 3},  // journal, entry, slot
        {"delete at the front", [&] {
             ArchiveStatus s = archive.DeleteEntry("a");
             return s.ok() ? archive.Commit() : s;
         }, 2},  // journal, directory
        {"delete at the end", [&] {
             ArchiveStatus s = archive.DeleteEntry("z");
             return s.ok() ? archive.Commit() : s;
         }, 3},  // journal, count, last slot
    };
    for (const Case& c : cases) {
        testing_support::ResetFaults();
        ASSERT_TRUE(c.change().ok()) << c.what;
        EXPECT_EQ(c.writes, testing_support::FaultOpsSeen(testing_support::FaultOp::Write)) << c.what;
        // Journal, its directory entry, the archive, the journal's removal.
        EXPECT_EQ(c.writes == 0 ? 0u : 4u, testing_support::FaultOpsSeen(testing_support::FaultOp::Sync)) << c.what;
        EXPECT_FALSE(Exists(path + "-journal")) << c.what;
    }
    archive.Close();
    const consistency::Report report = consistency::CheckStructure(path);
    EXPECT_TRUE(report.ok()) << report.Summary();
    EXPECT_EQ(300u, report.names.size());
}

TEST_F(ArchiveTest, RefusesToGrowTheDirectoryPastItsSlots) {
    // Fill the directory cheaply: empty payloads write no data.
    for (int i = 0; i < 10000; ++i) {
        DirectorySlot slot;
        slot.SetName("e" + std::to_string(100000 + i));
        ASSERT_TRUE(archive.StoreEntry(slot, nullptr, true).ok()) << i;
    }
    ASSERT_TRUE(archive.Commit().ok());
    archive.Close();
    const Bytes full = ReadFile(path);
    ASSERT_TRUE(archive.Open(path, false).ok());
    EXPECT_EQ(ArchiveError::DirectoryFull, Store("one-more", Compressible(100)));
    EXPECT_EQ(kOk, Store("e100000", Compressible(100), false));  // a replace still works
    archive.Close();
    const Bytes after = ReadFile(path);
    EXPECT_EQ(full.size() + Deflate(Compressible(100)).size(), after.size());
    EXPECT_EQ(10000u, SlotCountOf(after));
}

// Every failure, at any step of a change, leaves the file exactly as the
// last commit left it, and no journal behind.
TEST_F(ArchiveTest, FailedChangesLeaveTheFileAsItWas) {
    ASSERT_EQ(kOk, Store("keep", Compressible(300)));
    ASSERT_EQ(kOk, Store("raw", Noise(300)));
    const Bytes before = ReadFile(path);
    struct Case {
        const char* what;
        testing_support::FaultOp op;
        uint64_t nth;
        std::function<ArchiveStatus()> change;
    } cases[] = {
        {"append", testing_support::FaultOp::Write, 1, [&] { return StoreIn(archive, "new", Noise(5000)); }},
        {"journal", testing_support::FaultOp::Write, 2, [&] { return StoreIn(archive, "new", Noise(5000)); }},
        {"directory", testing_support::FaultOp::Write, 3, [&] { return StoreIn(archive, "new", Noise(5000)); }},
        {"in place", testing_support::FaultOp::Write, 2, [&] { return StoreIn(archive, "raw", Compressible(300), false); }},
        {"journal sync", testing_support::FaultOp::Sync, 1, [&] { return StoreIn(archive, "new", Noise(50)); }},
        {"archive sync", testing_support::FaultOp::Sync, 3, [&] { return StoreIn(archive, "new", Noise(50)); }},
        {"journal removal", testing_support::FaultOp::Name, 2, [&] { return StoreIn(archive, "new", Noise(50)); }},
        {"last sync", testing_support::FaultOp::Sync, 4, [&] { return StoreIn(archive, "new", Noise(50)); }},
        {"delete", testing_support::FaultOp::Write, 2, [&] {
             ArchiveStatus s = archive.DeleteEntry("keep");
             return s.ok() ? archive.Commit() : s;
         }},
    };
    for (const Case& c : cases) {
        testing_support::ResetFaults();
        testing_support::ArmFault(c.op, c.nth, c.op == testing_support::FaultOp::Write ? ENOSPC : EIO);
        const ArchiveStatus status = c.change();
        EXPECT_TRUE(testing_support::FaultFired()) << c.what;
        EXPECT_FALSE(status.ok()) << c.what;
        EXPECT_TRUE(status.undone) << c.what;
        EXPECT_EQ(before, ReadFile(path)) << c.what;
        EXPECT_FALSE(Exists(path + "-journal")) << c.what;
        // The handle goes on from the state it reports.
        testing_support::ResetFaults();
        EXPECT_EQ(Compressible(300), Read("keep")) << c.what;
        EXPECT_EQ(nullptr, archive.FindSlot("new")) << c.what;
    }
    // Dropping uncommitted changes leaves the file as it was too.
    DirectorySlot slot;
    slot.SetName("dropped");
    const Bytes payload = Noise(100);
    slot.size = 100;
    ASSERT_TRUE(archive.StoreEntry(slot, payload.data(), true).ok());
    ASSERT_TRUE(archive.DeleteEntry("keep").ok());
    archive.Rollback();
    EXPECT_EQ(before, ReadFile(path));
    EXPECT_NE(nullptr, archive.FindSlot("keep"));
    archive.Close();
}

// A run stopped in the middle of a commit leaves the journal; the next open
// puts the old bytes back before it reads anything.
TEST_F(ArchiveTest, OpenRollsAnInterruptedChangeBack) {
    ASSERT_EQ(kOk, Store("keep", Compressible(300)));
    archive.Close();
    const Bytes before = ReadFile(path);
    const std::string journalPath = JournalPathFor(path);

    // The commit overwrote the directory and appended, then stopped.
    Bytes torn = before;
    std::fill(torn.begin() + 92, torn.begin() + 92 + 64, 0xEE);
    torn.insert(torn.end(), 700, 0x11);
    WriteFile(path, torn);
    ASSERT_EQ(0, WriteJournalOfChange(journalPath, path, before, torn));

    ASSERT_EQ(ArchiveError::JournalPending, archive.Open(path, true).error);  // reading only: untouched
    EXPECT_EQ(torn, ReadFile(path));
    ASSERT_TRUE(archive.Open(path, false).ok());
    EXPECT_TRUE(archive.Notice().ok());
    EXPECT_EQ(before, ReadFile(path));
    EXPECT_FALSE(Exists(journalPath));
    EXPECT_EQ(Compressible(300), Read("keep"));
    archive.Close();

    // A journal that never reached the disk whole was written before the
    // archive was touched: it is dropped, the archive left as it is.
    WriteFile(path, torn);
    ASSERT_EQ(0, WriteJournalOfChange(journalPath, path, before, torn));
    Bytes bytes = ReadFile(journalPath);
    bytes[20] ^= 1;  // the old length, under the header's checksum
    WriteFile(journalPath, bytes);
    ASSERT_TRUE(archive.Open(path, false).ok());
    EXPECT_EQ(torn, ReadFile(path));
    EXPECT_FALSE(Exists(journalPath));
}

// Records are read up to the first one whose checksum fails: a flip in the
// second leaves the first; the records of another journal (another nonce)
// never pass for this one's.
TEST(Journal, RecordsAreReadUpToTheFirstUnsoundOne) {
    TempDir dir;
    JournalHead head;
    head.originalSize = 400000;
    head.records = 3;
    const std::vector<ForgedRecord> records = {
        {92, Bytes(64, 1), Bytes(64, 9)}, {320092, Bytes(3, 2), Bytes(3, 8)}, {320500, Bytes(600, 3), Bytes(600, 7)}};
    auto read = [&](const std::string& path) {
        bool found = false;
        JournalIndex index;
        platform::File file;
        EXPECT_EQ(0, ReadJournal(platform::SystemEnv(), path, &found, &index, &file));
        EXPECT_TRUE(found);
        return index;
    };
    const std::string path = dir / "j";
    ASSERT_EQ(0, WriteJournal(path, head, records));
    JournalIndex index = read(path);
    ASSERT_TRUE(index.headerSound);
    EXPECT_EQ(400000u, index.head.originalSize);
    ASSERT_EQ(3u, index.records.size());
    EXPECT_EQ(320092u, index.records[1].offset);
    EXPECT_EQ(3u, index.records[1].length);
    EXPECT_EQ(3u, SectorStretches(320500, 600));  // sectors 625, 626 and 627

    const Bytes bytes = ReadFile(path);
    // The header, the map of three records, the first record: its head, one
    // sum, its old bytes.
    const size_t second = 64 + 3 * 16 + 4 + 16 + 4 + 64;
    Bytes torn = bytes;
    torn[second + 16 + 4 + 1] ^= 0xFF;
    WriteFile(path, torn);
    EXPECT_EQ(1u, read(path).records.size());
    WriteFile(path, Bytes(bytes.begin(), bytes.begin() + second + 10));  // cut short
    EXPECT_EQ(1u, read(path).records.size());
    const std::string other = dir / "k";
    ASSERT_EQ(0, WriteJournal(other, head, records));
    Bytes mixed = ReadFile(other);
    std::copy(bytes.begin(), bytes.begin() + 64 + 3 * 16 + 4, mixed.begin());
    WriteFile(path, mixed);
    EXPECT_EQ(0u, read(path).records.size());
    WriteFile(path, Bytes(bytes.begin(), bytes.begin() + 63));
    EXPECT_FALSE(read(path).headerSound);
}

class OpenTest : public ::testing::Test {
protected:
    TempDir dir;
    ArchiveHandle archive{testing_support::TestEnv()};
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
        EXPECT_EQ(c.error, archive.Open(dir / c.name, false).error) << c.name;
        EXPECT_FALSE(archive.IsOpen());
        EXPECT_EQ(c.bytes, ReadFile(dir / c.name));
    }
    EXPECT_EQ(EISDIR, archive.Open(dir.path(), false).err);  // a directory
    EXPECT_EQ(ENOENT, archive.Open(dir / "missing", false).err);
}

TEST_F(OpenTest, KeepsTagAndReservedBytesThroughEveryRewrite) {
    Bytes bytes = FreshArchive();
    bytes[4] = 0x39;  // tag 0x139
    bytes[50] = 0xAB;
    WriteFile(dir / "x.keg", bytes);
    ASSERT_TRUE(archive.Open(dir / "x.keg", false).ok());
    ASSERT_EQ(kOk, StoreIn(archive, "e", TextBytes("abc")).error);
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
    ASSERT_TRUE(archive.Open(dir / "x.keg", false).ok());
    Bytes out(10);
    ASSERT_TRUE(archive.BeginRead("a"));
    EXPECT_TRUE(archive.ReadEntry(out.data(), 4).ok());
    for (const char* name : {"b", "c"}) {
        ASSERT_TRUE(archive.BeginRead(name));
        EXPECT_EQ(ArchiveError::EntryOutsideFile, archive.ReadEntry(out.data(), 4).error) << name;
    }
    // Pack salvages a, and names b and c.
    std::vector<ArchiveStatus> leftOut;
    ASSERT_TRUE(archive.Pack(dir / "p.keg", &leftOut).ok());
    ASSERT_EQ(2u, leftOut.size());
    EXPECT_EQ("b", leftOut[0].entry);
    EXPECT_EQ("c", leftOut[1].entry);
    EXPECT_EQ(ArchiveError::EntryOutsideFile, leftOut[1].error);
    const Bytes packed = ReadFile(dir / "p.keg");
    EXPECT_EQ(1u, SlotCountOf(packed));
    EXPECT_EQ(320096u, packed.size());

    // While c reaches past the end, nothing is appended: the bytes would
    // become its missing tail. Replacing b would have to append.
    const ArchiveStatus refused = StoreIn(archive, "b", TextBytes("zz"), false);
    EXPECT_EQ(ArchiveError::EntryPastEnd, refused.error);
    EXPECT_EQ("c", refused.entry);
    EXPECT_FALSE(refused.undone);
    EXPECT_EQ(bytes, ReadFile(dir / "x.keg"));
    // Once c is gone, b is replaced, and never at offset 100: appended.
    ASSERT_TRUE(archive.DeleteEntry("c").ok());
    ASSERT_EQ(kOk, StoreIn(archive, "b", TextBytes("zz"), false).error);
    EXPECT_EQ(bytes.size(), archive.FindSlot("b")->offset);
    archive.Close();
    const Bytes after = ReadFile(dir / "x.keg");
    EXPECT_TRUE(std::equal(bytes.begin() + 92 + 96, bytes.end(), after.begin() + 92 + 96));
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
    ASSERT_TRUE(archive.Open(dir / "x.keg", false).ok());
    Bytes out(payload.size());
    ASSERT_TRUE(archive.BeginRead("z"));
    EXPECT_EQ(ArchiveError::EntryDamaged, archive.ReadEntry(out.data(), out.size()).error);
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
    ASSERT_TRUE(archive.Open(dir / "x.keg", true).ok());

    testing_support::ResetFaults();
    Bytes out(16);
    ASSERT_TRUE(archive.BeginRead("z"));
    EXPECT_EQ(ArchiveError::EntryDamaged, archive.ReadEntry(out.data(), out.size()).error);
    EXPECT_EQ(0u, testing_support::FaultOpsSeen(testing_support::FaultOp::Alloc));

    out.resize(zeros.size());
    ASSERT_TRUE(archive.BeginRead("a"));
    EXPECT_TRUE(archive.ReadEntry(out.data(), out.size()).ok());
    EXPECT_EQ(zeros, out);

    archive.Close();
    ASSERT_TRUE(archive.Open(dir / "x.keg", false).ok());
    std::vector<ArchiveError> failures;
    testing_support::ResetFaults();
    EXPECT_TRUE(RecompressAll(archive, &failures).ok());
    EXPECT_EQ(std::vector<ArchiveError>{ArchiveError::EntryDamaged}, failures);
    archive.Close();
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
    ASSERT_TRUE(archive.Open(dir / "x.keg", false).ok());
    auto read = [&](const char* name) { return ReadFrom(archive, name); };

    std::vector<ArchiveError> failures;
    ASSERT_TRUE(RecompressAll(archive, &failures).ok());
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(text, read("a"));
    EXPECT_EQ(middle, read("b"));
    EXPECT_GT(archive.FindSlot("a")->csize, 0u);  // moved to the end, compressed
    EXPECT_EQ(320192u, archive.FindSlot("b")->offset);  // no longer shared: in place
    EXPECT_EQ(320300u, archive.FindSlot("c")->offset);

    // The other way round, on the archive as it was: b's place is inside a's.
    archive.Close();
    WriteFile(dir / "x.keg", bytes);
    ASSERT_TRUE(archive.Open(dir / "x.keg", false).ok());
    ASSERT_EQ(kOk, StoreIn(archive, "b", TextBytes("zz"), false).error);
    EXPECT_EQ(text, read("a"));
    EXPECT_EQ(TextBytes("zz"), read("b"));
    archive.Close();
}

TEST_F(OpenTest, UnsortedDirectoryIsSortedAtTheFirstAppend) {
    Bytes bytes = FreshArchive();
    PutCount(bytes, 2);
    PutSlot(bytes, 0, {"zeta", 320092, 0, 1, 0});
    PutSlot(bytes, 1, {"alpha", 320092, 0, 1, 0});
    WriteFile(dir / "x.keg", bytes);
    ASSERT_TRUE(archive.Open(dir / "x.keg", false).ok());
    ASSERT_EQ(kOk, StoreIn(archive, "mid", {}).error);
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
    ASSERT_TRUE(archive.Open(dir / "x.keg", false).ok());
    EXPECT_EQ(2, archive.Count());
    ASSERT_EQ(kOk, StoreIn(archive, "b", {}).error);
    archive.Close();
    const Bytes after = ReadFile(dir / "x.keg");
    ASSERT_EQ(3u, SlotCountOf(after));
    EXPECT_EQ("a", SlotOf(after, 0).name);
    EXPECT_EQ("b", SlotOf(after, 1).name);
    EXPECT_EQ("c", SlotOf(after, 2).name);
}

TEST_F(ArchiveTest, PackCopiesStoredBytesEndToEndInNameOrder) {
    ASSERT_EQ(kOk, Store("b", Noise(300)));
    ASSERT_EQ(kOk, Store("a", Compressible(3000)));
    ASSERT_EQ(kOk, Store("b", Noise(301, 2), false));  // appended: wasted space
    ASSERT_EQ(kOk, Store("z", {}));                    // size 0: dropped
    const Bytes before = ReadFile(path);
    WriteText(dir / "p.keg", "old copy");
    std::vector<ArchiveStatus> leftOut;
    ASSERT_TRUE(archive.Pack(dir / "p.keg", &leftOut).ok());
    EXPECT_TRUE(leftOut.empty());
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
    testing_support::ResetFaults();
    testing_support::ArmFault(testing_support::FaultOp::Write, 2, ENOSPC);
    EXPECT_EQ(ArchiveError::PackFailed, archive.Pack(dir / "p.keg", &leftOut).error);
    EXPECT_EQ(packed, ReadFile(dir / "p.keg"));
}

// The system as a run meets it when a look at a name through its links
// fails (a folder on its way being changed, a fault): the name itself can
// still be looked at and opened.
class FollowingFails : public platform::EnvWrapper {
public:
    using EnvWrapper::EnvWrapper;
    bool failing = false;
    int PathInfo(const std::string& path, bool followLinks, platform::FileInfo* info) override {
        if (failing && followLinks) return EIO;
        return EnvWrapper::PathInfo(path, followLinks, info);
    }
};

TEST_F(ArchiveTest, PackOntoItselfWhoseFirstLookFailedCompactsInsteadOfWaitingForItsOwnLock) {
    ASSERT_EQ(kOk, Store("a", Noise(3000)));
    ASSERT_EQ(kOk, Store("a", Noise(3001, 2), false));  // appended: wasted space
    const uint64_t before = ReadFile(path).size();
    archive.Close();
    FollowingFails env(TestEnv());
    ArchiveHandle self{env};
    ASSERT_TRUE(self.Open(path, false).ok());
    env.failing = true;
    std::vector<ArchiveStatus> leftOut;
    const ArchiveStatus status = self.Pack(path, &leftOut);
    env.failing = false;
    ASSERT_TRUE(status.ok()) << static_cast<int>(status.error);
    const Bytes packed = ReadFile(path);
    EXPECT_EQ(before - 3000, packed.size());
    ASSERT_EQ(1u, SlotCountOf(packed));
    ASSERT_TRUE(archive.Open(path, false).ok());
    EXPECT_EQ(Noise(3001, 2), Read("a"));
}

TEST_F(OpenTest, RecompressTurnsRawEntriesIntoStreamsInPlace) {
    const Bytes text = Compressible(2000);
    const Bytes noise = Noise(700);
    const std::string path = dir / "x.keg";
    WriteFile(path, testing_support::BuildArchive({testing_support::RawEntry("n", noise), testing_support::RawEntry("t", text)}));
    ASSERT_TRUE(archive.Open(path, false).ok());
    const uint64_t length = archive.FileSize();
    const uint32_t textOffset = archive.FindSlot("t")->offset;
    std::vector<ArchiveError> failures;
    ASSERT_TRUE(RecompressAll(archive, &failures).ok());
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(length, archive.FileSize());
    EXPECT_EQ(textOffset, archive.FindSlot("t")->offset);
    EXPECT_EQ(Deflate(text).size(), archive.FindSlot("t")->csize);
    EXPECT_EQ(0u, archive.FindSlot("n")->csize);
    EXPECT_EQ(text, ReadFrom(archive, "t"));
    EXPECT_EQ(noise, ReadFrom(archive, "n"));
    const Bytes once = ReadFile(path);
    testing_support::ResetFaults();
    ASSERT_TRUE(RecompressAll(archive, &failures).ok());
    EXPECT_EQ(once, ReadFile(path));
    EXPECT_EQ(0u, testing_support::FaultOpsSeen(testing_support::FaultOp::Write));  // the same bytes again: nothing written
}

}  // namespace
