// Several runs of the built tool on one archive at the same time: each
// waits for the archive's lock, and nothing any of them stored is lost.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/consistency.h"
#include "tests/support/harness.h"
#include "tests/support/process.h"

using namespace testing_support;
using consistency::Expectation;

namespace {

// Runs each job on a thread of its own, all released at once, so that the
// runs of the tool they start meet; gives each job's result in order.
template <typename Result>
std::vector<Result> RunTogether(const std::vector<std::function<Result()>>& jobs) {
    std::mutex mutex;
    std::condition_variable released;
    bool go = false;
    std::vector<Result> results(jobs.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < jobs.size(); ++i) {
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                released.wait(lock, [&] { return go; });
            }
            results[i] = jobs[i]();
        });
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        go = true;
    }
    released.notify_all();
    for (std::thread& thread : threads) thread.join();
    return results;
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
// third. Gives "", or the step that went wrong and what the run said.
std::string Work(const std::string& dir, int worker) {
    int step = 0;
    std::string failure;
    auto run = [&](const std::vector<std::string>& args) {
        ++step;
        const RunResult r = RunTool(dir, args);
        if (r.status != 0) failure = "step " + std::to_string(step) + " (" + args[0] + ") gave " +
                                     std::to_string(r.status) + ":\n" + r.output + r.errors;
        return r.status == 0;
    };
    for (int i = 0; i < kItems; ++i) {
        WriteFile(dir + "/" + NameOf(worker, i), FirstContent(worker, i));
        if (!run({"+" + NameOf(worker, i)})) return failure;
    }
    for (int i = 0; i < kItems; i += 2) {
        WriteFile(dir + "/" + NameOf(worker, i), SecondContent(worker, i));
        if (!run({"@" + NameOf(worker, i)})) return failure;
    }
    for (int i = 0; i < kItems; i += 3) {
        if (!run({"-delete", NameOf(worker, i)})) return failure;
    }
    return failure;
}

class Concurrency : public ::testing::TestWithParam<int> {};

TEST_P(Concurrency, WorkersOnOneArchiveLoseNothing) {
    const int workers = GetParam();
    TempDir dir;
    ASSERT_EQ(0, RunTool(dir.path(), {"-list"}).status);
    std::vector<std::function<std::string()>> jobs;
    for (int w = 0; w < workers; ++w) jobs.push_back([&dir, w] { return Work(dir.path(), w); });
    const std::vector<std::string> failures = RunTogether(jobs);
    for (int w = 0; w < workers; ++w) EXPECT_EQ("", failures[w]) << "worker " << w;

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
        std::vector<std::function<int()>> jobs;
        for (int r = 0; r < kRacers; ++r) {
            jobs.push_back([&dir, r] { return RunTool(dir.path(), {"+first" + std::to_string(r)}).status; });
        }
        const std::vector<int> statuses = RunTogether(jobs);
        for (int r = 0; r < kRacers; ++r) EXPECT_EQ(0, statuses[r]) << "round " << round << ", racer " << r;
        const consistency::Report report = consistency::CheckArchive(dir / "ecbitmap.keg", expected);
        EXPECT_TRUE(report.ok()) << "round " << round << ":\n" << report.Summary();
        // No temporary file of the creation is left behind.
        EXPECT_EQ(static_cast<size_t>(kRacers + 1), NamesIn(dir.path()).size()) << "round " << round;
        if (HasFailure()) break;
    }
}

// Two packs crossed, each onto the other's archive, at the same time: each
// holds its own archive's lock and needs the other's. Neither waits for the
// second lock while it holds its own, so both end, and both pack.
TEST(CrossedPacks, EndWithoutWaitingForEachOther) {
    constexpr int kRounds = 6;
    TempDir dir;
    for (const char* name : {"a", "b"}) {
        for (int i = 0; i < 4; ++i) {
            const std::string entry = std::string(name) + std::to_string(i);
            WriteFile(dir / entry, Noise(1 << 20, static_cast<uint32_t>(i + (*name) * 10)));
            ASSERT_EQ(0, RunTool(dir.path(), {"-f", std::string(name) + ".keg", "add", entry}).status);
        }
    }
    ProcessOptions options;
    options.dir = dir.path();
    for (int round = 0; round < kRounds; ++round) {
        Process ab = Process::Start(kToolPath, {"-f", "a.keg", "pack", "b.keg"}, options);
        Process ba = Process::Start(kToolPath, {"-f", "b.keg", "pack", "a.keg"}, options);
        ASSERT_TRUE(ab.started() && ba.started());
        const bool abEnded = ab.Wait(60000);
        const bool baEnded = ba.Wait(abEnded ? 60000 : 0);
        ASSERT_TRUE(abEnded && baEnded) << "round " << round << ": the packs wait for each other";
        for (Process* p : {&ab, &ba}) {
            const ProcessResult r = p->Finish();
            EXPECT_EQ(0, r.status) << "round " << round << ": " << r.status << "\n" << r.output << r.errors;
        }
        for (const char* name : {"a.keg", "b.keg"}) {
            const RunResult v = RunTool(dir.path(), {"-f", name, "verify"});
            EXPECT_EQ(0, v.status) << name << ":\n" << v.output << v.errors;
        }
        if (HasFailure()) break;
    }
}

}  // namespace
