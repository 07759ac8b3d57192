// Several runs of the built tool on one archive at the same time: each
// waits for the archive's lock, and nothing any of them stored is lost.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/consistency.h"
#include "tests/support/harness.h"

using namespace testing_support;
using consistency::Expectation;

namespace {

// Children that block until Release(), so that they start together.
class StartLine {
public:
    StartLine() {
        if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    }
    ~StartLine() { Release(); }
    void Wait() {
        ::close(fds_[1]);
        char c;
        while (::read(fds_[0], &c, 1) < 0 && errno == EINTR) {
        }
    }
    void Release() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        if (fds_[0] >= 0) ::close(fds_[0]);
        fds_[0] = fds_[1] = -1;
    }

private:
    int fds_[2];
};

// Exit status of each child, in the order given.
std::vector<int> WaitAll(const std::vector<pid_t>& pids) {
    std::vector<int> statuses;
    for (pid_t pid : pids) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    return statuses;
}

// Names of the workers interleave in the directory ("c03w1" sorts between
// "c03w0" and "c03w2"), so every insert and delete shifts other workers'
// slots.
std::string NameOf(int worker, int item) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "c%02dw%d", item, worker);
    return buf;
}

constexpr int kItems = 20;

Bytes FirstContent(int worker, int item) { return Noise(300 + 37 * item + worker, static_cast<uint32_t>(worker * 100 + item)); }
Bytes SecondContent(int worker, int item) {
    // Every other replacement is longer (appended), the rest shorter (in place).
    const size_t size = item % 4 == 0 ? 900 + item : 100 + item;
    return Noise(size, static_cast<uint32_t>(worker * 100 + item + 50));
}

// One worker: inserts its items, replaces every second one, deletes every
// third. Exits with 0, or with the number of the step that went wrong.
[[noreturn]] void Work(const std::string& dir, int worker) {
    int step = 0;
    auto run = [&](const std::vector<std::string>& args) {
        ++step;
        if (RunTool(dir, args).status != 0) _exit(step);
    };
    for (int i = 0; i < kItems; ++i) {
        WriteFile(dir + "/" + NameOf(worker, i), FirstContent(worker, i));
        run({"+" + NameOf(worker, i)});
    }
    for (int i = 0; i < kItems; i += 2) {
        WriteFile(dir + "/" + NameOf(worker, i), SecondContent(worker, i));
        run({"@" + NameOf(worker, i)});
    }
    for (int i = 0; i < kItems; i += 3) run({"-delete", NameOf(worker, i)});
    _exit(0);
}

class Concurrency : public ::testing::TestWithParam<int> {};

TEST_P(Concurrency, WorkersOnOneArchiveLoseNothing) {
    const int workers = GetParam();
    TempDir dir;
    ASSERT_EQ(0, RunTool(dir.path(), {"-list"}).status);
    StartLine start;
    std::vector<pid_t> pids;
    for (int w = 0; w < workers; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            start.Wait();
            Work(dir.path(), w);
        }
        pids.push_back(pid);
    }
    start.Release();
    const std::vector<int> statuses = WaitAll(pids);
    for (int w = 0; w < workers; ++w) EXPECT_EQ(0, statuses[w]) << "worker " << w << " failed at that step";

    Expectation expected;
    for (int w = 0; w < workers; ++w) {
        for (int i = 0; i < kItems; ++i) {
            if (i % 3 == 0) {
                expected.absent.insert(NameOf(w, i));
            } else {
                expected.exact[NameOf(w, i)] = i % 2 == 0 ? SecondContent(w, i) : FirstContent(w, i);
            }
        }
    }
    const consistency::Report report = consistency::CheckArchive(dir / "ecbitmap.keg", expected);
    EXPECT_TRUE(report.ok()) << report.Summary();
    EXPECT_EQ(0u, report.foldedSlots);
}

INSTANTIATE_TEST_SUITE_P(Processes, Concurrency, ::testing::Values(2, 4));

// Runs that all find no archive and create it at once: each one's insert is
// kept, none truncates or refuses the archive another created.
TEST(ConcurrentCreation, FirstRunsRacingKeepEveryInsert) {
    constexpr int kRounds = 15;
    constexpr int kRacers = 4;
    for (int round = 0; round < kRounds; ++round) {
        TempDir dir;
        Expectation expected;
        for (int r = 0; r < kRacers; ++r) {
            const std::string name = "first" + std::to_string(r);
            WriteFile(dir / name, Noise(200 + r, static_cast<uint32_t>(round * 10 + r)));
            expected.exact[name] = Noise(200 + r, static_cast<uint32_t>(round * 10 + r));
        }
        StartLine start;
        std::vector<pid_t> pids;
        for (int r = 0; r < kRacers; ++r) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                start.Wait();
                const int null = ::open("/dev/null", O_WRONLY);
                if (null >= 0) ::dup2(null, 1);
                if (::chdir(dir.path().c_str()) != 0) _exit(126);
                const std::string arg = "+first" + std::to_string(r);
                ::execl(TARVEX_BINARY, TARVEX_BINARY, arg.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            pids.push_back(pid);
        }
        start.Release();
        const std::vector<int> statuses = WaitAll(pids);
        for (int r = 0; r < kRacers; ++r) EXPECT_EQ(0, statuses[r]) << "round " << round << ", racer " << r;
        const consistency::Report report = consistency::CheckArchive(dir / "ecbitmap.keg", expected);
        EXPECT_TRUE(report.ok()) << "round " << round << ":\n" << report.Summary();
        // No temporary file of the creation is left behind.
        int files = 0;
        if (DIR* d = ::opendir(dir.path().c_str())) {
            while (const dirent* e = ::readdir(d)) files += e->d_name[0] != '.';
            ::closedir(d);
        }
        EXPECT_EQ(kRacers + 1, files) << "round " << round;
        if (HasFailure()) break;
    }
}

}  // namespace
