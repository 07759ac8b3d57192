// The process helper, on the system at hand: words arrive as given, output
// and errors apart, status, input, folder, kill, timeout, memory limit.
// The program it starts is tarvex_process_child.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "tests/support/process.h"

using namespace testing_support;

namespace {

const std::string kChild = TARVEX_PROCESS_CHILD;

// A fresh folder, removed with what it holds.
class Folder {
public:
    Folder() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() / ("tarvex-process-" + std::to_string(random()));
        std::filesystem::create_directory(path_);
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string path() const { return path_.u8string(); }
    void Write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path_ / name, std::ios::binary) << bytes;
    }

private:
    std::filesystem::path path_;
};

std::vector<std::string> Split(const std::string& bytes) {
    std::vector<std::string> words;
    size_t start = 0;
    for (size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1) {
        words.push_back(bytes.substr(start, end - start));
    }
    return words;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

// Quoting by the rules that split a Windows command line: backslashes count
// only in a run that ends at a quote.
TEST(WindowsCommandLineWord, QuotesOnlyWhatNeedsIt) {
    const struct {
        std::string word, quoted;
    } cases[] = {
        {"plain", "plain"},
        {"C:\\dir\\file.txt", "C:\\dir\\file.txt"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"ends in\\", "\"ends in\\\\\""},
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
        {"back\\\\slash b", "\"back\\\\slash b\""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.quoted, WindowsCommandLineWord(c.word)) << c.word;
}

// Every word reaches the program as it was given: blanks, quotes,
// backslashes, empty words, non-ASCII text, and patterns that no one expands
// (a matching file lies in the folder).
TEST(Process, WordsArriveAsGiven) {
    Folder folder;
    folder.Write("match.txt", "x");
    const std::vector<std::string> words = {"plain", "", "two words", "say \"hi\"", "a\\\"b", "ends in\\",
                                            "C:\\my dir\\", "back\\\\slash", "tab\there", "line\nbreak",
                                            "h\xC3\xA9ros \xE6\x97\xA5\xE6\x9C\xAC", "*.txt", "ma?ch.txt",
                                            "-f", "+NAME", "@x", "%PATH%", "$HOME", "'single'"};
    ProcessOptions options;
    options.dir = folder.path();
    std::vector<std::string> args = {"args"};
    args.insert(args.end(), words.begin(), words.end());
    const ProcessResult r = RunProcess(kChild, args, options);
    ASSERT_TRUE(r.exited) << r.errors;
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(words, Split(r.output));
}

// Standard output and standard error come apart, byte for byte, with the
// exit status.
TEST(Process, OutputErrorsAndStatusApart) {
    const struct {
        std::string out, err, status;
        int expected;
    } cases[] = {
        {"out\n", "", "0", 0},
        {"", "err\r\n", "1", 1},
        {"both\n", "also\n", "4", 4},
        {"a\nb\n", "c", "255", 255},
#ifdef _WIN32
        {"", "", "-1", -1},  // a 32-bit exit code on Windows
#else
        {"", "", "-1", 255},
#endif
    };
    for (const auto& c : cases) {
        const ProcessResult r = RunProcess(kChild, {"write", c.out, c.err, c.status});
        EXPECT_TRUE(r.exited);
        EXPECT_FALSE(r.killed);
        EXPECT_EQ(0, r.signal);
        EXPECT_EQ(c.expected, r.status);
        EXPECT_EQ(c.out, r.output);
        EXPECT_EQ(c.err, r.errors);
    }
}

// More than a pipe holds, on both streams at once, and on standard input:
// nothing blocks, nothing is lost.
TEST(Process, LargeStreamsFlowBothWays) {
    const ProcessResult flood = RunProcess(kChild, {"flood", "3000000"});
    EXPECT_TRUE(flood.exited);
    EXPECT_EQ(std::string(3000000, 'o'), flood.output);
    EXPECT_EQ(std::string(3000000, 'e'), flood.errors);

    std::string input(3000000, '\0');
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 + i / 1000);
    ProcessOptions options;
    options.input = input;
    const ProcessResult cat = RunProcess(kChild, {"cat"}, options);
    EXPECT_TRUE(cat.exited);
    EXPECT_EQ(input, cat.output);

    // No input: the end of the file at once, not the test's own input.
    const ProcessResult none = RunProcess(kChild, {"cat"});
    EXPECT_TRUE(none.exited);
    EXPECT_EQ("", none.output);

    // A program that leaves its input unread ends the run normally.
    ProcessOptions unread;
    unread.input = input;
    const ProcessResult r = RunProcess(kChild, {"write", "done", "", "0"}, unread);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ("done", r.output);
}

TEST(Process, RunsInTheGivenFolder) {
    Folder folder;
    folder.Write("here.txt", "contents\n");
    ProcessOptions options;
    options.dir = folder.path();
    const ProcessResult r = RunProcess(kChild, {"read", "here.txt"}, options);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("contents\n", r.output);

    options.dir = folder.path() + "/missing";
    const Process missing = Process::Start(kChild, {"read", "here.txt"}, options);
    EXPECT_FALSE(missing.started());
}

TEST(Process, AProgramThatCannotStartIsReported) {
    Folder folder;
    const std::string path = folder.path() + "/no-such-program";
    const Process p = Process::Start(path, {});
    EXPECT_FALSE(p.started());
    EXPECT_NE(std::string::npos, p.startError().find("no-such-program")) << p.startError();
    const ProcessResult r = RunProcess(path, {});
    EXPECT_FALSE(r.exited);
    EXPECT_FALSE(r.errors.empty());
}

// A program started without waiting runs until it is killed; a kill after
// its end changes nothing.
TEST(Process, KillEndsARunningProgramAtOnce) {
    Process sleeper = Process::Start(kChild, {"sleep", "60000"});
    ASSERT_TRUE(sleeper.started()) << sleeper.startError();
    EXPECT_GT(sleeper.id(), 0);
    EXPECT_FALSE(sleeper.Wait(200));
    const auto start = std::chrono::steady_clock::now();
    sleeper.Kill();
    EXPECT_TRUE(sleeper.Wait(20000));
    EXPECT_LT(Seconds(start), 10);
    const ProcessResult killed = sleeper.Finish();
    EXPECT_TRUE(killed.killed);
    EXPECT_FALSE(killed.exited);

    Process quick = Process::Start(kChild, {"write", "x", "", "7"});
    ASSERT_TRUE(quick.Wait(20000));
    quick.Kill();
    const ProcessResult finished = quick.Finish();
    EXPECT_FALSE(finished.killed);
    EXPECT_TRUE(finished.exited);
    EXPECT_EQ(7, finished.status);
    EXPECT_EQ("x", finished.output);
}

TEST(Process, ATimeoutEndsTheRun) {
    ProcessOptions options;
    options.timeoutMs = 300;
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = RunProcess(kChild, {"sleep", "60000"}, options);
    EXPECT_LT(Seconds(start), 10);
    EXPECT_TRUE(r.timedOut);
    EXPECT_TRUE(r.killed);
    EXPECT_FALSE(r.exited);
}

// Programs started at once from several threads hold none of each other's
// pipes: a quick run ends while long ones started beside it still run.
TEST(Process, ParallelStartsKeepTheirPipesApart) {
    std::vector<std::thread> threads;
    std::vector<int> slow(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &slow] {
            for (int i = 0; i < 2; ++i) {
                Process sleeper = Process::Start(kChild, {"sleep", "60000"});
                const auto start = std::chrono::steady_clock::now();
                ProcessOptions options;
                options.timeoutMs = 20000;
                const ProcessResult r = RunProcess(kChild, {"write", "q", "", "0"}, options);
                if (!r.exited || r.output != "q" || Seconds(start) > 10) ++slow[t];
                sleeper.Kill();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(std::vector<int>(4, 0), slow);
}

TEST(Process, MemoryLimitRefusesLargeAllocations) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer builds run without the limit";
#endif
    if (RunningUnderWine()) GTEST_SKIP() << "Wine does not enforce a job's memory limit";
    const std::string large = std::to_string(512u << 20);
    EXPECT_EQ(0, RunProcess(kChild, {"alloc", large}).status);
    ProcessOptions options;
    options.memoryLimit = 256u << 20;
    EXPECT_EQ(3, RunProcess(kChild, {"alloc", large}, options).status);
}

#ifndef _WIN32
// As root, an unprivileged run meets file permissions.
TEST(Process, UnprivilegedRunsMeetFilePermissions) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    Folder folder;
    ::chmod(folder.path().c_str(), 0755);
    folder.Write("secret", "s");
    ::chmod((folder.path() + "/secret").c_str(), 0600);
    ProcessOptions options;
    options.dir = folder.path();
    EXPECT_EQ(0, RunProcess(kChild, {"read", "secret"}, options).status);
    options.unprivileged = true;
    EXPECT_EQ(2, RunProcess(kChild, {"read", "secret"}, options).status);
}
#endif
