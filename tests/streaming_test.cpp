// Stores and reads that go piece by piece: the streamed zlib stream is the
// one compress() makes, whatever the sizes and sources; replacements that
// wait in the file's tail leave the file a commit after each store would;
// damage met in the middle of a stream is reported; several threads read
// and prepare at once; copies between and within files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <zlib.h>

#include "archive/archive_handle.h"
#include "archive/codec.h"
#include "tests/support/fault_env.h"
#include "tests/archive_fixture.h"
#include "tests/consistency.h"
#include "tests/test_support.h"

using namespace tarvex;
using namespace testing_support;

namespace {

// Blocks of noise and of text by turns: streams of about half the payload,
// so that large ones pass the store's output buffer.
Bytes Mixed(size_t n, uint32_t seed = 1) {
    Bytes out = Noise(n, seed);
    const Bytes text = Compressible(n, seed);
    for (size_t at = 4096; at < n; at += 8192) {
        std::copy(text.begin() + static_cast<std::ptrdiff_t>(at),
                  text.begin() + static_cast<std::ptrdiff_t>(std::min(n, at + 4096)),
                  out.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return out;
}

DirectorySlot Record(const std::string& name, size_t size) {
    DirectorySlot slot;
    slot.SetName(name);
    slot.size = static_cast<uint32_t>(size);
    slot.type = 1;
    return slot;
}

Bytes StoredOf(const ArchiveHandle& archive, const std::string& name) {
    const DirectorySlot* slot = archive.FindSlot(name);
    if (slot == nullptr) return {};
    const int32_t index = static_cast<int32_t>(slot - archive.Directory().data());
    platform::ByteBuffer stored;
    if (!archive.ReadStoredAt(index, &stored).ok()) return {};
    return Bytes(stored.begin(), stored.end());
}

Bytes PayloadOf(const ArchiveHandle& archive, const std::string& name) {
    const DirectorySlot* slot = archive.FindSlot(name);
    if (slot == nullptr) return {};
    platform::ByteBuffer payload;
    if (!archive.ReadPayloadAt(static_cast<int32_t>(slot - archive.Directory().data()), &payload).ok()) return {};
    return Bytes(payload.begin(), payload.end());
}

using Streaming = NewArchiveTest;

// What compress() makes of payload, or the payload itself when that is
// shorter: the stored bytes and csize every store must give.
void ExpectStoredAsCompressWould(const ArchiveHandle& archive, const std::string& name, const Bytes& payload,
                                 const std::string& how) {
    const Bytes stream = Deflate(payload);
    const bool raw = payload.empty() || stream.size() > payload.size();
    const DirectorySlot* slot = archive.FindSlot(name);
    ASSERT_NE(nullptr, slot) << how;
    EXPECT_EQ(raw ? 0u : stream.size(), slot->csize) << how;
    EXPECT_TRUE(StoredOf(archive, name) == (raw ? payload : stream)) << how;
    EXPECT_TRUE(PayloadOf(archive, name) == payload) << how;
}

// Sizes around zlib's own buffers (16 and 32 KiB pending and window, 64 KiB
// window pairs), the store's pieces (64 and 256 KiB), a MiB and a few MiB.
TEST_F(Streaming, StreamIsTheOneCompressMakesForEverySourceAndSize) {
    const size_t sizes[] = {0,      1,      16383,  16384,   16385,   32767,       32768,       32769,
                            65535,  65536,  65537,  262143,  262144,  262145,      (1u << 20) - 1, (1u << 20) + 1,
                            3u << 20};
    const std::pair<const char*, std::function<Bytes(size_t)>> kinds[] = {
        {"text", [](size_t n) { return Compressible(n, 3); }},
        {"noise", [](size_t n) { return Noise(n, 4); }},
        {"mixed", [](size_t n) { return Mixed(n, 5); }},
    };
    for (const auto& [kind, make] : kinds) {
        for (const size_t size : sizes) {
            const Bytes payload = make(size);
            const std::string how = std::string(kind) + " " + std::to_string(size);
            // From memory.
            DirectorySlot record = Record("m", size);
            ASSERT_TRUE(archive.StoreEntry(record, payload.data(), false).ok()) << how;
            ExpectStoredAsCompressWould(archive, "m", payload, how + " from memory");
            // From a file.
            WriteFile(dir / "source", payload);
            platform::File source;
            ASSERT_EQ(0, source.Open(testing_support::TestEnv(), dir / "source", platform::File::Mode::Read));
            record = Record("f", size);
            ASSERT_TRUE(archive.StoreEntryFromFile(record, source, false).ok()) << how;
            ExpectStoredAsCompressWould(archive, "f", payload, how + " from a file");
            // From the archive: a raw entry recompressed, and prepared bytes.
            StoredBytes prepared;
            ASSERT_EQ(ArchiveError::None, PrepareStoredBytes(DeflateMode::Zlib, payload.data(), static_cast<uint32_t>(size), &prepared));
            StoredBytes raw;
            raw.size = static_cast<uint32_t>(size);
            record = Record("r", 0);
            ASSERT_TRUE(archive.StoreEntry(record, raw, payload.data(), false).ok()) << how;
            ASSERT_TRUE(StoredOf(archive, "r") == payload) << how;
            uint32_t offset = 0;
            ASSERT_TRUE(archive.RecompressEntryAt(static_cast<int32_t>(archive.FindSlot("r") - archive.Directory().data()),
                                                  &offset)
                            .ok())
                << how;
            ExpectStoredAsCompressWould(archive, "r", payload, how + " recompressed");
            record = Record("p", 0);
            ASSERT_TRUE(archive.StoreEntry(record, prepared, payload.data(), false).ok()) << how;
            ExpectStoredAsCompressWould(archive, "p", payload, how + " prepared");
            ASSERT_TRUE(archive.Commit().ok()) << how;
        }
    }
    archive.Close();
    const consistency::Report report = consistency::CheckStructure(path);
    EXPECT_TRUE(report.ok()) << report.Summary();
}

// The same changes, committed at once and one by one, leave the same file:
// replacements in place that wait in the tail, entries appended behind them
// and moved down by the commit, a replacement of an entry appended in the
// same transaction.
TEST_F(Streaming, ChangesWaitingInTheTailLeaveTheFileOfOneCommitEach) {
    const Bytes big = Mixed(700000, 1);
    for (const char* name : {"big1", "big2", "small"}) {
        DirectorySlot record = Record(name, big.size());
        ASSERT_TRUE(archive.StoreEntry(record, big.data(), true).ok());
    }
    // big1 and big2 raw: their replacements fit in place.
    StoredBytes raw;
    raw.size = static_cast<uint32_t>(big.size());
    for (const char* name : {"big1", "big2"}) {
        DirectorySlot record = Record(name, 0);
        ASSERT_TRUE(archive.StoreEntry(record, raw, big.data(), false).ok());
    }
    ASSERT_TRUE(archive.Commit().ok());
    archive.Close();
    const Bytes start = ReadFile(path);

    struct Step {
        std::string name;
        Bytes payload;
    };
    const std::vector<Step> steps = {
        {"big1", Mixed(660000, 2)},         // in place, through the tail
        {"new1", Mixed(600000, 3)},         // appended behind it
        {"new1", Mixed(560000, 4)},         // in place of an entry of this transaction
        {"big2", Compressible(600000, 5)},  // in place, through memory
        {"new2", Noise(5000, 6)},           // appended behind the waiting bytes
        {"big1", Mixed(620000, 7)},         // the same place again
        {"small", Mixed(750000, 8)},        // longer: appended
    };
    auto run = [&](const std::string& file, bool commitEach) {
        WriteFile(file, start);
        ArchiveHandle handle{testing_support::TestEnv()};
        ASSERT_TRUE(handle.Open(file, false).ok());
        for (const Step& step : steps) {
            DirectorySlot record = Record(step.name, step.payload.size());
            ASSERT_TRUE(handle.StoreEntry(record, step.payload.data(), false).ok()) << step.name;
            // Read back before the commit, from wherever the bytes wait.
            EXPECT_TRUE(PayloadOf(handle, step.name) == step.payload) << step.name;
            if (commitEach) {
                ASSERT_TRUE(handle.Commit().ok()) << step.name;
            } else if (&step == &steps[1]) {
                // big1's stream waits in the tail, new1 behind it.
                EXPECT_GT(handle.PendingBytes(), 262144u);
                EXPECT_GT(FileSize(file), handle.FileSize());
            }
        }
        EXPECT_TRUE(PayloadOf(handle, "big2") == Compressible(600000, 5));
        ASSERT_TRUE(handle.Commit().ok());
        EXPECT_EQ(0u, handle.PendingBytes());
        EXPECT_EQ(handle.FileSize(), FileSize(file));
    };
    run(dir / "each.keg", true);
    run(dir / "once.keg", false);
    const Bytes each = ReadFile(dir / "each.keg");
    EXPECT_TRUE(each == ReadFile(dir / "once.keg"));
    const consistency::Report report = consistency::CheckStructure(dir / "once.keg");
    EXPECT_TRUE(report.ok()) << report.Summary();
    EXPECT_EQ(steps[5].payload, report.contents.at("big1"));
    EXPECT_EQ(steps[2].payload, report.contents.at("new1"));

    // Dropped instead, and failed at every step of the commit: the file is
    // as the last commit left it, no journal behind.
    WriteFile(path, start);
    // Deflated once: the stores below only place what was prepared.
    std::vector<StoredBytes> prepared(steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        ASSERT_EQ(ArchiveError::None, PrepareStoredBytes(DeflateMode::Zlib, steps[i].payload.data(),
                                                         static_cast<uint32_t>(steps[i].payload.size()), &prepared[i]));
    }
    auto change = [&](ArchiveHandle& handle) {
        for (size_t i = 0; i < steps.size(); ++i) {
            DirectorySlot record = Record(steps[i].name, steps[i].payload.size());
            ASSERT_TRUE(handle.StoreEntry(record, prepared[i], steps[i].payload.data(), false).ok()) << steps[i].name;
        }
    };
    ASSERT_TRUE(archive.Open(path, false).ok());
    change(archive);
    archive.Rollback();
    EXPECT_TRUE(start == ReadFile(path));
    std::set<int> failedKinds;
    for (const testing_support::FaultOp op : {testing_support::FaultOp::Read, testing_support::FaultOp::Write, testing_support::FaultOp::Seek,
                                       testing_support::FaultOp::Sync, testing_support::FaultOp::Name, testing_support::FaultOp::Alloc}) {
        for (uint64_t nth = 1;; ++nth) {
            change(archive);
            testing_support::ResetFaults();
            testing_support::ArmFault(op, nth, op == testing_support::FaultOp::Write ? ENOSPC : EIO);
            const ArchiveStatus status = archive.Commit();
            const bool fired = testing_support::FaultFired();
            testing_support::ResetFaults();
            if (!fired) {
                ASSERT_TRUE(status.ok());
                EXPECT_TRUE(each == ReadFile(path)) << "unfaulted commit after " << nth;
                archive.Close();
                WriteFile(path, start);
                ASSERT_TRUE(archive.Open(path, false).ok());
                break;
            }
            EXPECT_FALSE(status.ok()) << static_cast<int>(op) << " " << nth;
            EXPECT_TRUE(status.undone) << static_cast<int>(op) << " " << nth;
            if (!archive.IsOpen()) {
                ASSERT_TRUE(archive.Open(path, false).ok());  // the journal rolls back
            }
            failedKinds.insert(static_cast<int>(op));
            EXPECT_TRUE(start == ReadFile(path)) << static_cast<int>(op) << " " << nth;
            EXPECT_FALSE(Exists(path + "-journal")) << static_cast<int>(op) << " " << nth;
        }
    }
    // Every read, write, truncation, sync, name change and allocation of
    // the commit was failed in turn: the commit makes each kind.
    EXPECT_EQ(6u, failedKinds.size());
}

// A stream damaged beyond the first pieces: the reads before the damage
// deliver, the one that meets it reports it, and so does every read after.
// A recompress that meets it leaves the entry and the transaction alone.
TEST_F(Streaming, DamageInTheMiddleOrAtTheEndIsReportedWhereItIsMet) {
  for (const size_t size : {size_t{600000}, size_t{kWholeBufferLimit + 4096}}) {
    SCOPED_TRACE(size);
    const bool streamed = size > kWholeBufferLimit;
    const Bytes payload = Mixed(size, 9);
    WriteFile(path, FreshArchive());
    ASSERT_TRUE(archive.Open(path, false).ok());
    DirectorySlot record = Record("keep", 100);
    const Bytes keep = Compressible(100);
    ASSERT_TRUE(archive.StoreEntry(record, keep.data(), true).ok());
    ASSERT_TRUE(archive.Commit().ok());
    archive.Close();
    const Bytes stream = Deflate(payload);
    const Bytes base = ReadFile(path);

    // Streamed through zlib (an entry above the whole-buffer limit), a wrong
    // checksum shows only at the end, a stream cut short where its input
    // runs out. An entry within the limit is inflated whole by the first
    // read, which finds either damage at once.
    struct Case {
        const char* what;
        bool atTheEnd;
    } cases[] = {
        {"checksum", true},
        {"cut short", false},
    };
    for (const Case& c : cases) {
        Bytes bytes = base;
        Bytes damaged = stream;
        if (c.atTheEnd) {
            damaged.back() ^= 0x40;
        } else {
            damaged.resize(damaged.size() / 2);
        }
        const uint32_t count = U32At(bytes, 8);
        PutSlot(bytes, count, {"zz", static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(payload.size()), 1,
                               static_cast<uint32_t>(damaged.size())});
        PutCount(bytes, count + 1);
        bytes.insert(bytes.end(), damaged.begin(), damaged.end());
        WriteFile(path, bytes);
        ASSERT_TRUE(archive.Open(path, false).ok()) << c.what;

        ASSERT_TRUE(archive.BeginRead("zz"));
        Bytes out(payload.size());
        const size_t piece = 50000;
        ArchiveError first = ArchiveError::None;
        size_t at = 0;
        for (; at < out.size(); at += piece) {
            const size_t n = std::min(piece, out.size() - at);
            first = archive.ReadEntry(out.data() + at, n).error;
            if (first != ArchiveError::None) break;
        }
        EXPECT_EQ(ArchiveError::EntryDamaged, first) << c.what;
        if (!streamed) {
            EXPECT_EQ(0u, at) << c.what;
        } else if (c.atTheEnd) {
            EXPECT_EQ(out.size(), at + std::min(piece, out.size() - at)) << c.what;
            EXPECT_TRUE(out == payload) << c.what;  // every byte was right but the checksum
        } else {
            EXPECT_LT(at, out.size() - piece) << c.what;
            EXPECT_EQ(ArchiveError::EntryDamaged, archive.ReadEntry(out.data(), 1).error) << c.what;
        }

        DirectorySlot extra = Record("added", 3000);
        const Bytes added = Noise(3000, 2);
        ASSERT_TRUE(archive.StoreEntry(extra, added.data(), true).ok());
        uint32_t offset = 0;
        const int32_t index = static_cast<int32_t>(archive.FindSlot("zz") - archive.Directory().data());
        const ArchiveStatus status = archive.RecompressEntryAt(index, &offset);
        EXPECT_EQ(ArchiveError::EntryDamaged, status.error) << c.what;
        EXPECT_FALSE(status.undone) << c.what;
        ASSERT_TRUE(archive.Commit().ok()) << c.what;
        archive.Close();
        EXPECT_EQ(bytes.size() + added.size(), FileSize(path)) << c.what;
        const Bytes after = ReadFile(path);
        EXPECT_TRUE(std::equal(damaged.begin(), damaged.end(), after.begin() + static_cast<std::ptrdiff_t>(base.size())))
            << c.what;
        ASSERT_TRUE(archive.Open(path, false).ok());
        EXPECT_TRUE(PayloadOf(archive, "added") == added) << c.what;
        archive.Close();
    }
  }
}

// Payloads prepared on worker threads and stored in order on one give the
// bytes StoreEntry gives; readers on several threads read one handle at once.
TEST_F(Streaming, PreparedOnThreadsStoredInOrderAndReadOnThreads) {
    std::vector<Bytes> payloads;
    for (uint32_t i = 0; i < 12; ++i) {
        payloads.push_back(i % 3 == 0 ? Noise(20000 + i * 999, i) : Mixed(50000 + i * 30011, i));
    }
    std::vector<StoredBytes> prepared(payloads.size());
    std::vector<ArchiveError> errors(payloads.size(), ArchiveError::NotOpen);
    {
        std::vector<std::thread> workers;
        for (size_t w = 0; w < 3; ++w) {
            workers.emplace_back([&, w] {
                for (size_t i = w; i < payloads.size(); i += 3) {
                    errors[i] = PrepareStoredBytes(DeflateMode::Zlib, payloads[i].data(), static_cast<uint32_t>(payloads[i].size()),
                                                   &prepared[i]);
                }
            });
        }
        for (std::thread& t : workers) t.join();
    }
    for (size_t i = 0; i < payloads.size(); ++i) {
        ASSERT_EQ(ArchiveError::None, errors[i]);
        DirectorySlot record = Record("e" + std::to_string(10 + i), 0);
        ASSERT_TRUE(archive.StoreEntry(record, prepared[i], payloads[i].data(), true).ok());
        ExpectStoredAsCompressWould(archive, "e" + std::to_string(10 + i), payloads[i], std::to_string(i));
    }
    ASSERT_TRUE(archive.Commit().ok());

    std::vector<int> wrong(4, 0);
    std::vector<std::thread> readers;
    for (size_t r = 0; r < wrong.size(); ++r) {
        readers.emplace_back([&, r] {
            platform::ByteBuffer payload;
            for (int round = 0; round < 3; ++round) {
                for (size_t i = 0; i < payloads.size(); ++i) {
                    const size_t k = (i + r * 5) % payloads.size();
                    const int32_t index = static_cast<int32_t>(k);  // names sort as they were made
                    if (!archive.ReadPayloadAt(index, &payload).ok() ||
                        !std::equal(payload.begin(), payload.end(), payloads[k].begin(), payloads[k].end())) {
                        ++wrong[r];
                    }
                }
            }
        });
    }
    for (std::thread& t : readers) t.join();
    for (size_t r = 0; r < wrong.size(); ++r) EXPECT_EQ(0, wrong[r]) << "reader " << r;
}

// A file source that ends before the size it was given for changes nothing,
// and the transaction goes on.
TEST_F(Streaming, ShortSourceFileChangesNothing) {
    const Bytes first = Compressible(4000, 1);
    DirectorySlot record = Record("first", first.size());
    ASSERT_TRUE(archive.StoreEntry(record, first.data(), true).ok());
    const uint64_t size = archive.FileSize();
    const Bytes payload = Mixed(900000, 2);
    WriteFile(dir / "source", payload);
    platform::File source;
    ASSERT_EQ(0, source.Open(testing_support::TestEnv(), dir / "source", platform::File::Mode::Read));
    record = Record("second", payload.size() + 10);
    const ArchiveStatus status = archive.StoreEntryFromFile(record, source, true);
    EXPECT_EQ(ArchiveError::SourceFailed, status.error);
    EXPECT_EQ(EIO, status.err);
    EXPECT_FALSE(status.undone);
    EXPECT_EQ(size, archive.FileSize());
    EXPECT_EQ(size, FileSize(path));
    EXPECT_EQ(nullptr, archive.FindSlot("second"));
    ASSERT_TRUE(archive.Commit().ok());
    EXPECT_TRUE(PayloadOf(archive, "first") == first);
}

// Copies by the kernel and through the buffer: between files, within one
// file towards its start over the bytes being copied (which the kernel
// refuses), and from a source that ends early.
TEST(CopyBytes, CopiesBetweenAndWithinFiles) {
    TempDir dir;
    const Bytes bytes = Noise(3000000, 3);
    WriteFile(dir / "from", bytes);
    WriteFile(dir / "to", Bytes(10, 0));
    platform::File from;
    platform::File to;
    ASSERT_EQ(0, from.Open(testing_support::TestEnv(), dir / "from", platform::File::Mode::ReadWrite));
    ASSERT_EQ(0, to.Open(testing_support::TestEnv(), dir / "to", platform::File::Mode::ReadWrite));
    platform::ByteBuffer buffer;
    ASSERT_EQ(0, platform::CopyBytes(from, 5, to, 10, bytes.size() - 5, &buffer));
    Bytes expected(10, 0);
    expected.insert(expected.end(), bytes.begin() + 5, bytes.end());
    EXPECT_TRUE(expected == ReadFile(dir / "to"));

    ASSERT_EQ(0, platform::CopyBytes(from, 1000, from, 10, 2000000, &buffer));
    Bytes moved = bytes;
    std::copy(bytes.begin() + 1000, bytes.begin() + 1000 + 2000000, moved.begin() + 10);
    EXPECT_TRUE(moved == ReadFile(dir / "from"));

    bool sourceFailed = false;
    EXPECT_EQ(EIO, platform::CopyBytes(from, bytes.size() - 100, to, 0, 200, &buffer, &sourceFailed));
    EXPECT_TRUE(sourceFailed);
    testing_support::ResetFaults();
    testing_support::ArmFault(testing_support::FaultOp::Write, 1, ENOSPC);
    EXPECT_EQ(ENOSPC, platform::CopyBytes(from, 0, to, 0, 1000, &buffer, &sourceFailed));
    EXPECT_FALSE(sourceFailed);
    testing_support::ResetFaults();
}

}  // namespace
