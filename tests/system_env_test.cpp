// The system interface as this build has it: the lock of a run lies where
// no reader of an archive meets it (on Windows a locked byte cannot be read
// through another handle), and the calls that only some kernels have are
// taken, or left for their fallbacks, as the build says.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "archive/format.h"
#include "platform/env.h"
#include "tests/support/harness.h"

#ifdef _WIN32
#include <windows.h>
#endif

using namespace testing_support;

namespace {

struct Opened {
    explicit Opened(const std::string& path, platform::OpenMode mode = platform::OpenMode::ReadWrite) {
        err = platform::SystemEnv().Open(path, mode, &handle);
    }
    ~Opened() {
        if (handle != platform::kNoHandle) platform::SystemEnv().Close(handle);
    }
    platform::Handle handle = platform::kNoHandle;
    int err = 0;
};

TEST(SystemEnv, TheLockLeavesEveryByteOfAnArchiveFree) {
    static_assert(platform::kLockOffset > tarvex::kMaxFileSize, "the lock must lie past the longest archive");
    platform::Env& env = platform::SystemEnv();
    TempDir dir;
    const std::string path = dir / "a.keg";
    WriteFile(path, Noise(8192, 1));
    Opened holder(path), other(path);
    ASSERT_EQ(0, holder.err);
    ASSERT_EQ(0, other.err);
    ASSERT_EQ(0, env.Lock(holder.handle, false));
    // Another handle waits for the lock, yet reads and writes the data.
    EXPECT_EQ(EWOULDBLOCK, env.Lock(other.handle, false));
    uint8_t bytes[8192];
    size_t got = 0;
    ASSERT_EQ(0, env.ReadAt(other.handle, 0, bytes, sizeof bytes, &got));
    EXPECT_EQ(sizeof bytes, got);
    EXPECT_EQ(Noise(8192, 1), Bytes(bytes, bytes + got));
    size_t written = 0;
    EXPECT_EQ(0, env.WriteAt(other.handle, 100, "x", 1, &written));
#ifdef _WIN32
    // The held range is exactly kLockOffset, kLockLength: everything below
    // it can still be locked by another handle, that range cannot.
    const HANDLE file = reinterpret_cast<HANDLE>(other.handle);
    const auto tryLock = [&](uint64_t offset, uint64_t length) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const BOOL locked = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                                       static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &at);
        if (locked) UnlockFileEx(file, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &at);
        return locked != FALSE;
    };
    EXPECT_TRUE(tryLock(0, platform::kLockOffset));
    EXPECT_FALSE(tryLock(platform::kLockOffset, platform::kLockLength));
#endif
}

// What this build takes of the calls that only Linux has: with them, a file
// without a name, copies in the kernel and whole-file-system syncs; without
// them (other systems, or TARVEX_PORTABLE_IO), the refusals that send the
// callers to their fallbacks.
TEST(SystemEnv, TheCallsOnlySomeKernelsHaveAreTakenAsTheBuildSays) {
    platform::Env& env = platform::SystemEnv();
    TempDir dir;
    WriteFile(dir / "from.dat", Noise(5000, 2));
    Opened from(dir / "from.dat"), to(dir / "from.dat");
    ASSERT_EQ(0, from.err);
    ASSERT_EQ(0, to.err);
    platform::Handle unnamed = platform::kNoHandle;
    const int unnamedErr = env.OpenUnnamedBeside(dir / "new.dat", &unnamed);
    if (unnamedErr == 0) env.Close(unnamed);
    size_t copied = 0;
    bool sourceFailed = false;
    const int copyErr = env.CopyRange(from.handle, 0, to.handle, 5000, 4000, &copied, &sourceFailed);
#if defined(__linux__) && !defined(TARVEX_PORTABLE_IO)
    // A file system without unnamed files may refuse one; tmpfs and ext4 do not.
    EXPECT_TRUE(unnamedErr == 0 || unnamedErr == EOPNOTSUPP || unnamedErr == EISDIR) << unnamedErr;
    EXPECT_EQ(0, copyErr);
    EXPECT_EQ(4000u, copied);
    EXPECT_TRUE(env.SyncsWholeFileSystems());
#else
    EXPECT_EQ(EOPNOTSUPP, unnamedErr);
    EXPECT_EQ(EOPNOTSUPP, env.LinkAs(from.handle, dir / "again.dat"));
    EXPECT_EQ(ENOSYS, copyErr);
    EXPECT_EQ(0u, copied);
    EXPECT_FALSE(env.SyncsWholeFileSystems());
#endif
}

}  // namespace
