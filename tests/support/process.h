// Starting programs from the tests, the same way on every system: the built
// tool or any other program, with its arguments, in a given folder; its
// standard output and standard error captured apart; its exit status. A
// program can also be started without waiting, then waited for with a
// timeout or ended at once (the kill runs).
//
// POSIX: fork and execvp. Windows: CreateProcessW; the arguments are UTF-8
// here and UTF-16 there, quoted so that the program's C runtime splits them
// back into the same words.
//
// While a program runs, a thread of its own reads what it writes, so a
// program that writes more than a pipe holds never blocks on a test that has
// not waited for it yet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

struct ProcessOptions {
    // The folder the program runs in; empty: the caller's current folder.
    std::string dir;
    // What the program reads on standard input: these bytes, then the end of
    // the file (with none, the end at once).
    std::string input;
    // As root on POSIX, the program runs as the unprivileged user 65534, so
    // that file permissions apply to it. Nothing on Windows.
    bool unprivileged = false;
    // At most this many bytes of memory for the program, 0 for no limit:
    // its address space on POSIX (not in AddressSanitizer builds, whose
    // shadow memory needs terabytes of it), its committed memory through a
    // job object on Windows.
    uint64_t memoryLimit = 0;
    // RunProcess ends a program still running after this many milliseconds
    // (see ProcessResult::timedOut); a negative value waits for ever.
    int timeoutMs = -1;
};

struct ProcessResult {
    // Whether the program ended on its own, and its exit status then: 0 to
    // 255 on POSIX; on Windows the 32-bit exit code, read as a signed value
    // (a program's exit(-1) is -1 there, 255 on POSIX).
    bool exited = false;
    int status = -1;
    // The POSIX signal that ended the program, if one did; 0 on Windows.
    int signal = 0;
    // Ended by Process::Kill (or by RunProcess's timeout) before it finished.
    bool killed = false;
    // Ended by RunProcess because it ran longer than options.timeoutMs.
    bool timedOut = false;
    // Everything the program wrote, byte for byte (no line ends changed).
    std::string output;  // standard output
    std::string errors;  // standard error
};

// One started program. Movable, not copyable; destroying a Process that is
// still running kills it and waits for it.
class Process {
public:
    // Starts program with args. program is a path, or a name looked up on
    // the PATH (on Windows, ".exe" may be left off). When the program cannot
    // be started, started() is false and startError() says why.
    static Process Start(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

    Process();
    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    ~Process();

    bool started() const;
    const std::string& startError() const;
    // The system's id of the process (pid, Windows process id), 0 when not
    // started.
    long id() const;

    // Waits until the program has ended and all it wrote is read: true then,
    // false when timeoutMs milliseconds passed first (negative: no limit).
    bool Wait(int timeoutMs = -1);
    // Ends the program at once (SIGKILL; TerminateProcess) unless it has
    // ended already; does not wait. The result says whether it landed.
    void Kill();
    // Waits for the end and gives the result; the captured output moves out,
    // so a second call gives none. A program that was never started gives
    // exited false and startError() in errors.
    ProcessResult Finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Starts program with args, waits for it (up to options.timeoutMs, then
// kills it), and gives the result.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

// Whether this test program runs under Wine, which lacks some of what a
// Windows machine has (job memory limits, for one): tests that need it skip
// there and say why. False on every other system.
bool RunningUnderWine();

// One word of a Windows command line: the word unchanged when it needs no
// quoting, else quoted so that the Microsoft C runtime's rules (those of
// CommandLineToArgvW) give back exactly the word. Used by Start on Windows;
// declared on every system so that it is tested everywhere.
std::string WindowsCommandLineWord(const std::string& word);

}  // namespace testing_support
