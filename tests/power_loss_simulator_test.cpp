// The power-loss simulator on short sequences of real changes made through
// the I/O layer: what it lets land, what it keeps, what it drops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fault_env.h"
#include "platform/file.h"
#include "tests/support/power_loss.h"
#include "tests/support/harness.h"

using namespace testing_support;
using testing_support::DiskImage;
using platform::File;
using testing_support::PowerLossRecorder;

namespace {

constexpr uint64_t kSeeds = 400;

// Fixture: SetUp starts recording on the fixture's temporary directory, so every change a test
// makes there through the I/O layer becomes an event in the recorder's log.
class Simulator : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, Start()); }
    // Returns 0 on success; called again by Existing after recording is stopped.
    int Start() { return recorder.Start(dir.path()); }
    std::string At(const std::string& name) const { return dir / name; }
    // The number of recorded events, so ImageAt(End(), seed) gives a possible disk image after
    // every change so far.
    size_t End() const { return recorder.Events().size(); }
    // A file the snapshot holds; written before recording starts.
    void Existing(const std::string& name, const Bytes& bytes) {
        // Writing with recording off keeps the file out of the event log, and starting again takes
        // it in as part of the state every image begins from.
        recorder.Stop();
        WriteFile(At(name), bytes);
        ASSERT_EQ(0, Start());
    }
    File Opened(const std::string& name) {
        File file;
        // EXPECT rather than ASSERT because a gtest ASSERT cannot be used in a function that
        // returns a value; on failure the test goes on with the unopened File.
        EXPECT_EQ(0, file.Open(testing_support::TestEnv(), At(name), File::Mode::ReadWrite));
        return file;
    }

    TempDir dir;
    PowerLossRecorder recorder;
};

// Every aligned 512-byte sector of [begin, end) is wholly before or wholly
// after; counts how many were after.
size_t SectorsLanded(const Bytes& image, const Bytes& before, const Bytes& after, size_t begin, size_t end) {
    size_t landed = 0;
    for (size_t at = begin; at < end;) {
        // End of the 512-byte sector that holds at, clipped to end; for example at=1500 gives
        // 1536, and at=3072 with end=3500 gives 3500.
        const size_t next = std::min(end, (at / 512 + 1) * 512);
        const bool old = std::equal(image.begin() + at, image.begin() + next, before.begin() + at);
        const bool fresh = std::equal(image.begin() + at, image.begin() + next, after.begin() + at);
        EXPECT_TRUE(old || fresh) << "the sector at " << at << " is torn inside";
        // A sector counts as landed only when it matches after and differs from before, so a
        // sector the write left unchanged is never counted.
        landed += fresh && !old;
        at = next;
    }
    return landed;
}

// One write is synced and a second is not, so the test can tell what a sync guarantees from what
// it leaves to chance.
TEST_F(Simulator, SyncedWritesAlwaysLandAndLaterOnesSometimes) {
    Existing("a", Bytes(4096, 0));
    File a = Opened("a");
    const Bytes first = Noise(1500, 1);
    const Bytes second = Noise(2000, 2);
    ASSERT_EQ(0, a.WriteAt(0, first.data(), first.size()));
    ASSERT_EQ(0, a.Sync());
    ASSERT_EQ(0, a.WriteAt(1500, second.data(), second.size()));
    Bytes after(4096, 0);
    std::copy(first.begin(), first.end(), after.begin());
    std::copy(second.begin(), second.end(), after.begin() + 1500);
    // The state once the sync is done: the first 1500 bytes written and the rest still zero.
    Bytes before(4096, 0);
    std::copy(first.begin(), first.end(), before.begin());

    // Each of the three outcomes must appear at least once over kSeeds seeds.
    int none = 0, all = 0, torn = 0;
    for (uint64_t seed = 0; seed < kSeeds; ++seed) {
        const DiskImage image = recorder.ImageAt(End(), seed);
        ASSERT_EQ(1u, image.count("a"));
        const Bytes& bytes = image.at("a");
        ASSERT_EQ(4096u, bytes.size());
        EXPECT_TRUE(std::equal(first.begin(), first.end(), bytes.begin())) << "seed " << seed;
        const size_t landed = SectorsLanded(bytes, before, after, 1500, 3500);
        none += landed == 0;
        all += landed == 5;  // [1500,1536), then 512-byte sectors to 3500
        torn += landed > 0 && landed < 5;
    }
    EXPECT_GT(none, 0);
    EXPECT_GT(all, 0);
    EXPECT_GT(torn, 0);
    // Before the sync, the first write may be missing too.
    bool missing = false;
    for (uint64_t seed = 0; seed < kSeeds && !missing; ++seed) {
        // Point 1 is the image after only the first recorded event; the loop stops at the first
        // seed that shows the file still all zero.
        missing = recorder.ImageAt(1, seed).at("a") == Bytes(4096, 0);
    }
    EXPECT_TRUE(missing);
}

// The patch covers [100,1100), which crosses two sector boundaries of the file, so between 0 and 3
// pieces can land.
TEST_F(Simulator, TornWritesLandBySectorsAlignedToTheFile) {
    const Bytes before = Noise(3000, 3);
    Existing("b", before);
    File b = Opened("b");
    const Bytes patch = Noise(1000, 4);
    ASSERT_EQ(0, b.WriteAt(100, patch.data(), patch.size()));
    Bytes after = before;
    std::copy(patch.begin(), patch.end(), after.begin() + 100);
    // Indexed by the count SectorsLanded returns, which here is 0 to 3.
    std::vector<bool> seen(4, false);
    for (uint64_t seed = 0; seed < kSeeds; ++seed) {
        const Bytes bytes = recorder.ImageAt(End(), seed).at("b");
        ASSERT_EQ(3000u, bytes.size());
        // Bytes outside the patched range must keep their old values for every seed.
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 100, before.begin()));
        EXPECT_TRUE(std::equal(bytes.begin() + 1100, bytes.end(), before.begin() + 1100));
        // [100,512) [512,1024) [1024,1100): each one whole.
        seen[SectorsLanded(bytes, before, after, 100, 1100)] = true;
    }
    for (size_t k = 0; k < seen.size(); ++k) EXPECT_TRUE(seen[k]) << k << " of 3 sectors landed never came up";
}

TEST_F(Simulator, AppendsMayLeaveHolesOfZeros) {
    const Bytes before = Noise(512, 5);
    Existing("c", before);
    File c = Opened("c");
    const Bytes tail = Noise(1536, 6);
    ASSERT_EQ(0, c.WriteAt(512, tail.data(), tail.size()));
    bool hole = false;
    for (uint64_t seed = 0; seed < kSeeds; ++seed) {
        const Bytes bytes = recorder.ImageAt(End(), seed).at("c");
        // The 1536 appended bytes are three sectors, so the length can grow by any whole number of
        // them, from 0 up to 3.
        ASSERT_TRUE(bytes.size() == 512 || bytes.size() == 1024 || bytes.size() == 1536 || bytes.size() == 2048)
            << bytes.size();
        EXPECT_TRUE(std::equal(before.begin(), before.end(), bytes.begin()));
        for (size_t at = 512; at < bytes.size(); at += 512) {
            // The appended sector at file offset at holds tail bytes from at-512 on; a zero sector
            // means the length grew but its data did not land.
            const bool fresh = std::equal(bytes.begin() + at, bytes.begin() + at + 512, tail.begin() + (at - 512));
            const bool zero = std::all_of(bytes.begin() + at, bytes.begin() + at + 512, [](uint8_t v) { return v == 0; });
            EXPECT_TRUE(fresh || zero);
            hole = hole || zero;
        }
    }
    EXPECT_TRUE(hole);
}

TEST_F(Simulator, TruncationsLandWholeAndInAnyOrder) {
    Existing("d", Noise(3000, 7));
    File d = Opened("d");
    ASSERT_EQ(0, d.Truncate(1000));
    const Bytes more = Noise(100, 8);
    ASSERT_EQ(0, d.WriteAt(2000, more.data(), more.size()));
    // Unsynced: the old length, the cut, the write after the cut (or its
    // first sector only), or the write landing first and the cut then
    // taking it away.
    std::set<size_t> lengths;
    for (uint64_t seed = 0; seed < kSeeds; ++seed) lengths.insert(recorder.ImageAt(End(), seed).at("d").size());
    // 3000 is nothing landed, 1000 the cut alone or the cut after the write, 2048 the cut plus the
    // write's first sector [2000,2048), and 2100 the cut plus the whole write.
    EXPECT_EQ((std::set<size_t>{1000, 2048, 2100, 3000}), lengths);
    ASSERT_EQ(0, d.Sync());
    // After the sync: the first 1000 original bytes, zeros from 1000 to 2000, then the 100 written
    // bytes, giving 2100 bytes in all.
    Bytes synced = Noise(3000, 7);
    synced.resize(2100, 0);
    std::fill(synced.begin() + 1000, synced.end(), 0);
    std::copy(more.begin(), more.end(), synced.begin() + 2000);
    // Once synced the result no longer depends on the seed, so a few seeds suffice.
    for (uint64_t seed = 0; seed < 20; ++seed) EXPECT_EQ(synced, recorder.ImageAt(End(), seed).at("d"));
}

// The file's data is synced but the directory is not, so only the contents are durable.
TEST_F(Simulator, NewNamesNeedADirectorySync) {
    File e;
    ASSERT_EQ(0, e.Open(testing_support::TestEnv(), At("e"), File::Mode::Create));
    const Bytes bytes = Noise(700, 9);
    ASSERT_EQ(0, e.WriteAt(0, bytes.data(), bytes.size()));
    ASSERT_EQ(0, e.Sync());
    // Synced data, but a name that may not be: the file may be gone.
    int gone = 0, whole = 0;
    for (uint64_t seed = 0; seed < kSeeds; ++seed) {
        const DiskImage image = recorder.ImageAt(End(), seed);
        if (image.count("e") == 0) {
            ++gone;
        } else {
            EXPECT_EQ(bytes, image.at("e"));
            ++whole;
        }
    }
    EXPECT_GT(gone, 0);
    EXPECT_GT(whole, 0);
    // Syncing the directory makes the name durable; from then on every seed must show the file.
    ASSERT_EQ(0, testing_support::TestEnv().SyncDirectoryOf(At("e")));
    for (uint64_t seed = 0; seed < 20; ++seed) EXPECT_EQ(bytes, recorder.ImageAt(End(), seed).at("e"));
    // Before anything happened there was nothing.
    EXPECT_TRUE(recorder.ImageAt(0, 1).empty());
}

TEST_F(Simulator, UnsyncedNameChangesLandAsAnOrderedPrefix) {
    // Three creations with no sync in between.
    for (const char* name : {"f1", "f2", "f3"}) {
        File f;
        ASSERT_EQ(0, f.Open(testing_support::TestEnv(), At(name), File::Mode::Create));
    }
    std::set<std::string> shapes;
    for (uint64_t seed = 0; seed < kSeeds; ++seed) {
        std::string shape;
        for (const auto& [name, bytes] : recorder.ImageAt(End(), seed)) shape += name;
        shapes.insert(shape);
    }
    // Only prefixes of the creation order may appear; f2 without f1, for example, must never come
    // up.
    EXPECT_EQ((std::set<std::string>{"", "f1", "f1f2", "f1f2f3"}), shapes);
}

TEST_F(Simulator, ARenameOverAFileShowsTheOldOrTheNewNeverNeither) {
    const Bytes old = Noise(900, 10);
    Existing("t", old);
    const Bytes fresh = Noise(5000, 11);
    platform::NewFile file;
    // Begin, writing into Contents, then Commit replaces t with the new contents.
    ASSERT_EQ(0, file.Begin(testing_support::TestEnv(), At("t")));
    ASSERT_EQ(0, file.Contents().WriteAt(0, fresh.data(), fresh.size()));
    ASSERT_EQ(0, file.Commit(true));
    int sawOld = 0, sawNew = 0;
    // Every point from before the first event up to and including the end is checked, each with 40
    // seeds.
    for (size_t point = 0; point <= End(); ++point) {
        for (uint64_t seed = 0; seed < 40; ++seed) {
            const DiskImage image = recorder.ImageAt(point, seed);
            ASSERT_EQ(1u, image.count("t")) << recorder.Describe(point);
            const Bytes& t = image.at("t");
            EXPECT_TRUE(t == old || t == fresh) << "point " << point << ", seed " << seed;
            sawOld += t == old;
            sawNew += t == fresh;
            // After Commit(true) the final image must show the new contents for every seed.
            if (point == End()) {
                EXPECT_EQ(fresh, t);
            }
        }
    }
    EXPECT_GT(sawOld, 0);
    EXPECT_GT(sawNew, 0);
}

TEST_F(Simulator, RemovalsBecomeDurableWithTheDirectory) {
    Existing("u", Noise(10, 12));
    // The removal is not synced, so the name may still be present after it.
    ASSERT_EQ(0, testing_support::TestEnv().Remove(At("u")));
    int present = 0, gone = 0;
    // The ternary picks which counter to increment.
    for (uint64_t seed = 0; seed < kSeeds; ++seed) (recorder.ImageAt(End(), seed).count("u") ? present : gone)++;
    EXPECT_GT(present, 0);
    EXPECT_GT(gone, 0);
    ASSERT_EQ(0, testing_support::TestEnv().SyncDirectoryOf(At("u")));
    for (uint64_t seed = 0; seed < 20; ++seed) EXPECT_EQ(0u, recorder.ImageAt(End(), seed).count("u"));
}

TEST_F(Simulator, FilesWithoutANameAreGone) {
    File unnamed;
    const int err = unnamed.OpenUnnamedBeside(testing_support::TestEnv(), At("x"));
    // The test is skipped where unnamed files are not supported.
    if (err == EOPNOTSUPP) GTEST_SKIP() << "this system makes no file without a name";
    ASSERT_EQ(0, err);
    const Bytes bytes = Noise(100, 13);
    ASSERT_EQ(0, unnamed.WriteAt(0, bytes.data(), bytes.size()));
    ASSERT_EQ(0, unnamed.Sync());
    ASSERT_EQ(0, testing_support::TestEnv().SyncDirectoryOf(At("x")));
    // Even with its data and the directory synced, a file that never got a name must not appear.
    for (uint64_t seed = 0; seed < 20; ++seed) EXPECT_TRUE(recorder.ImageAt(End(), seed).empty());
}

TEST_F(Simulator, ChangesInAnotherDirectoryStayOutOfTheImage) {
    // A directory outside the recorded one; its changes must add nothing to the image.
    TempDir other;
    File elsewhere;
    ASSERT_EQ(0, elsewhere.Open(testing_support::TestEnv(), other / "y", File::Mode::Create));
    ASSERT_EQ(0, testing_support::TestEnv().SyncDirectoryOf(other / "y"));
    for (uint64_t seed = 0; seed < 20; ++seed) EXPECT_TRUE(recorder.ImageAt(End(), seed).empty());
}

// Seed 1 lets everything land in order: at the end of the log that is what
// the directory holds now. Seed 0 lets nothing land that was not synced.
TEST_F(Simulator, TheExtremeSeedsGiveTheLiveAndTheSyncedState) {
    Existing("g", Noise(2000, 14));
    File g = Opened("g");
    const Bytes patch = Noise(777, 15);
    ASSERT_EQ(0, g.WriteAt(900, patch.data(), patch.size()));
    ASSERT_EQ(0, g.Truncate(1800));
    File h;
    ASSERT_EQ(0, h.Open(testing_support::TestEnv(), At("h"), File::Mode::Create));
    ASSERT_EQ(0, h.WriteAt(0, patch.data(), patch.size()));
    // Seed 1 at the end of the log must match what is on disk now.
    const DiskImage live = recorder.ImageAt(End(), 1);
    EXPECT_EQ(ReadFile(At("g")), live.at("g"));
    EXPECT_EQ(ReadFile(At("h")), live.at("h"));
    // Exactly g and h, with nothing else.
    EXPECT_EQ(2u, live.size());
    const DiskImage synced = recorder.ImageAt(End(), 0);
    // Nothing after the snapshot was synced, so h is absent and g keeps its 2000 original bytes.
    EXPECT_EQ((DiskImage{{"g", Noise(2000, 14)}}), synced);
}

// Six overlapping 700-byte writes at 500-byte steps give many ways for them to land partly.
TEST_F(Simulator, SeedsAreReproducible) {
    Existing("s", Noise(4000, 16));
    File s = Opened("s");
    for (uint32_t k = 0; k < 6; ++k) {
        const Bytes bytes = Noise(700, 20 + k);
        ASSERT_EQ(0, s.WriteAt(k * 500, bytes.data(), bytes.size()));
    }
    std::set<Bytes> different;
    // Seeds 0 and 1 are left out because they always give the synced and the live state.
    for (uint64_t seed = 2; seed < 60; ++seed) {
        const DiskImage image = recorder.ImageAt(End(), seed);
        // The same seed must give the same image each time it is asked for.
        EXPECT_EQ(image, recorder.ImageAt(End(), seed));
        different.insert(image.at("s"));
    }
    // More than 20 different contents over the 58 seeds tried.
    EXPECT_GT(different.size(), 20u);
}

TEST_F(Simulator, ImagesAreWrittenOutAsFiles) {
    // Includes an empty file and one large file of 200000 bytes.
    const DiskImage image = {{"one", Noise(10, 1)}, {"two", {}}, {"three", Noise(200000, 3)}};
    TempDir out;
    ASSERT_EQ(0, testing_support::WriteImage(image, out.path()));
    for (const auto& [name, bytes] : image) EXPECT_EQ(bytes, ReadFile(out / name)) << name;
    // Writing the image again into the same directory fails with EEXIST, since its files are
    // already there.
    EXPECT_EQ(EEXIST, testing_support::WriteImage(image, out.path()));
}

}  // namespace
