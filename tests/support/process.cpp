/*
 * Runs a child program for tests, feeds it the given input and gathers its output and errors, with
 * one implementation on Windows and one on POSIX. A Process owns a heap-allocated State that it
 * shares with a collector thread. That thread pumps the pipes, waits for the program's end, stores
 * the result under the mutex, sets ended and wakes any Wait. Callers Start a program, may Wait or
 * Kill it, then Finish to join the collector and take the result. If a Process is destroyed or
 * assigned over while its collector still runs, it kills the program and joins the collector
 * first.
 */
#include "tests/support/process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace testing_support {

// A non-empty word with no whitespace or quote is returned as it is; any other word is quoted, so
// the empty word becomes "". For example, a\"b becomes "a\\\"b": the backslash before the quote
// grows to three, two for itself and one to escape the quote.
std::string WindowsCommandLineWord(const std::string& word) {
    if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string::npos) return word;
    // Backslashes are literal except in a run that ends at a quote, where
    // each pair stands for one: so the run is doubled before an escaped
    // quote and before the closing one.
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (const char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        quoted += c;
        backslashes = 0;
    }
    quoted.append(2 * backslashes, '\\');
    quoted += '"';
    return quoted;
}

// Looks in ntdll for an export named wine_get_version. POSIX builds always answer false.
bool RunningUnderWine() {
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// Heap-allocated so that its address survives moves of Process, because the collector thread holds
// a raw pointer to it. The mutex guards ended, result and the kill flags, which both the collector
// and Kill touch. id stays 0 until a start succeeds.
struct Process::State {
    std::mutex mutex;
    std::condition_variable endedSignal;
    bool ended = false;  // the program has ended and all its output is read
    ProcessResult result;
    std::string startError;
    std::thread collector;
    long id = 0;
#ifdef _WIN32
    HANDLE process = nullptr;
    HANDLE job = nullptr;
    bool terminated = false;  // TerminateProcess ended it
#else
    pid_t pid = -1;
    bool reaped = false;  // its pid may belong to another process now
    bool killSent = false;
#endif

    // The handles are closed only here, after the owning Process has joined the collector that
    // waits on the process handle.
    ~State() {
#ifdef _WIN32
        if (process != nullptr) CloseHandle(process);
        if (job != nullptr) CloseHandle(job);
#endif
    }
};

Process::Process() = default;
Process::Process(Process&&) noexcept = default;
// The current program moves into a temporary whose destructor kills it and joins its collector
// before other's state is taken.
Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        Process previous(std::move(*this));  // killed and waited for here
        state_ = std::move(other.state_);
    }
    return *this;
}

// A collector that is still joinable is killed and joined so that it never writes into a freed
// State. After Finish it has already been joined, so nothing happens.
Process::~Process() {
    if (!state_) return;
    if (state_->collector.joinable()) {
        Kill();
        state_->collector.join();
    }
}

// False both for a default-constructed Process, which has no state, and for one whose start
// failed.
bool Process::started() const { return state_ && state_->startError.empty(); }

const std::string& Process::startError() const {
    static const std::string kNotStarted = "no program was started";
    return state_ ? state_->startError : kNotStarted;
}

long Process::id() const { return started() ? state_->id : 0; }

// Returns true at once when nothing was started. A negative timeout waits without limit, and 0
// only checks. Otherwise it tells whether the collector finished within timeoutMs.
bool Process::Wait(int timeoutMs) {
    if (!started()) return true;
    std::unique_lock<std::mutex> lock(state_->mutex);
    const auto ended = [this] { return state_->ended; };
    if (timeoutMs < 0) {
        state_->endedSignal.wait(lock, ended);
        return true;
    }
    return state_->endedSignal.wait_for(lock, std::chrono::milliseconds(timeoutMs), ended);
}

// When nothing started, only errors is filled, with the start error. Otherwise it blocks until the
// end, joins the collector and moves the result out. The output and errors left behind are
// cleared, so a second call returns them empty.
ProcessResult Process::Finish() {
    ProcessResult result;
    if (!started()) {
        result.errors = startError();
        return result;
    }
    Wait();
    if (state_->collector.joinable()) state_->collector.join();
    std::lock_guard<std::mutex> lock(state_->mutex);
    result = std::move(state_->result);
    state_->result.output.clear();
    state_->result.errors.clear();
    return result;
}

// On a timeout the program is killed, and Finish still waits for the collector to gather whatever
// output was written. timedOut is set afterwards because the collector never sets it.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
    Process process = Process::Start(program, args, options);
    bool timedOut = false;
    if (!process.Wait(options.timeoutMs)) {
        process.Kill();
        timedOut = true;
    }
    ProcessResult result = process.Finish();
    result.timedOut = timedOut;
    return result;
}

#ifdef _WIN32

namespace {

// Converts UTF-8 to UTF-16. Empty text gives an empty string without touching *ok. Invalid text
// sets *ok to false but never sets it to true, so several conversions can share one flag that is
// checked once.
std::wstring Wide(const std::string& text, bool* ok) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0);
    if (n <= 0) {
        *ok = false;
        return {};
    }
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

// The system's text for code, or "error N" when there is none, with trailing newlines, carriage
// returns and spaces trimmed.
std::string SystemMessage(DWORD code) {
    char* text = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = n > 0 && text != nullptr ? std::string(text, n) : "error " + std::to_string(code);
    if (text != nullptr) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
        message.pop_back();
    }
    return message;
}

// Reads until ReadFile fails or returns nothing, which happens once every write end of the pipe is
// closed, then closes the read end.
void ReadAll(HANDLE pipe, std::string* into) {
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) into->append(buf, n);
    CloseHandle(pipe);
}

// Writes at most 1 MiB per call so that the count fits a DWORD. Closing the handle afterwards
// tells the program that its input has ended.
void WriteAll(HANDLE pipe, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
        DWORD n = 0;
        if (!WriteFile(pipe, bytes.data() + done, chunk, &n, nullptr)) break;  // it stopped reading
        done += n;
    }
    CloseHandle(pipe);
}

// Handles become inheritable only while one program is being created, so a
// program started from another thread at the same moment gets none of them
// (it would hold the pipes open, and their readers would wait for it).
std::mutex creationMutex;

}  // namespace

Process Process::Start(const std::string& program, const std::vector<std::string>& args,
                       const ProcessOptions& options) {
    Process process;
    process.state_ = std::make_unique<State>();
    State& state = *process.state_;

    bool valid = true;
    std::string line = WindowsCommandLineWord(program);
    for (const std::string& arg : args) line += " " + WindowsCommandLineWord(arg);
    // Kept as a mutable buffer because CreateProcessW may modify the command line it is given.
    std::wstring commandLine = Wide(line, &valid);
    // An empty folder converts to an empty string, which is passed as nullptr so the program
    // inherits the current folder.
    const std::wstring dir = Wide(options.dir, &valid);
    if (!valid) {
        state.startError = "cannot start " + program + ": an argument or the folder is not UTF-8";
        return process;
    }

    HANDLE input = nullptr, inputWriter = nullptr, outputReader = nullptr, output = nullptr;
    HANDLE errorsReader = nullptr, errors = nullptr;
    // Held to the end of Start, across CreateProcessW and the closing of the child's ends.
    std::lock_guard<std::mutex> lock(creationMutex);
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // With no input the child reads the NUL device and sees end of input at once, and inputWriter
    // stays null, so no writer thread is started.
    bool ok = CreatePipe(&outputReader, &output, &inherited, 0) && CreatePipe(&errorsReader, &errors, &inherited, 0);
    if (ok && options.input.empty()) {
        input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0,
                            nullptr);
        ok = input != INVALID_HANDLE_VALUE;
        if (!ok) input = nullptr;
    } else if (ok) {
        ok = CreatePipe(&input, &inputWriter, &inherited, 0);
    }
    // Our own ends stay here.
    for (HANDLE mine : {outputReader, errorsReader, inputWriter}) {
        if (ok && mine != nullptr) ok = SetHandleInformation(mine, HANDLE_FLAG_INHERIT, 0);
    }

    // The console stays shared, as for a program started from a console.
    DWORD flags = 0;
    // The job limits the memory of each process in it. Kill-on-close means closing the job handle
    // in State's destructor also ends the program.
    if (ok && options.memoryLimit > 0) {
        state.job = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit{};
        limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        limit.ProcessMemoryLimit = static_cast<SIZE_T>(options.memoryLimit);
        ok = state.job != nullptr &&
             SetInformationJobObject(state.job, JobObjectExtendedLimitInformation, &limit, sizeof limit);
        // It starts suspended, to run only once inside the job.
        flags |= CREATE_SUSPENDED;
    }

    // Zeroed so that the failure path below finds null handles when CreateProcessW was never
    // reached or failed.
    PROCESS_INFORMATION info{};
    if (ok) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input;
        startup.hStdOutput = output;
        startup.hStdError = errors;
        ok = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                            dir.empty() ? nullptr : dir.c_str(), &startup, &info);
    }
    // Read at once, before the CloseHandle calls below can change the last error.
    const DWORD failure = ok ? 0 : GetLastError();
    // The child's ends are closed here so that the pipes report their end once the program closes
    // them. Otherwise ReadAll would keep waiting for this process's own copies.
    for (HANDLE theirs : {input, output, errors}) {
        if (theirs != nullptr) CloseHandle(theirs);
    }
    if (ok && state.job != nullptr) {
        // Assignment must happen before the suspended thread resumes. If it fails, the program is
        // terminated and waited for, and the start is reported as failed.
        if (!AssignProcessToJobObject(state.job, info.hProcess)) {
            TerminateProcess(info.hProcess, 1);
            WaitForSingleObject(info.hProcess, INFINITE);
            ok = false;
        } else {
            ResumeThread(info.hThread);
        }
    }
    if (!ok) {
        for (HANDLE mine : {outputReader, errorsReader, inputWriter}) {
            if (mine != nullptr) CloseHandle(mine);
        }
        if (info.hProcess != nullptr) CloseHandle(info.hProcess);
        if (info.hThread != nullptr) CloseHandle(info.hThread);
        // A failure of 0 means the step that failed came after CreateProcessW, so the current last
        // error is used instead.
        state.startError = "cannot start " + program + ": " + SystemMessage(failure ? failure : GetLastError());
        return process;
    }
    CloseHandle(info.hThread);
    state.process = info.hProcess;
    state.id = static_cast<long>(info.dwProcessId);

    State* shared = &state;
    std::string bytes = options.input;
    // bytes moves into the lambda, and WriteAll gets a reference to that copy, which lives until
    // inputThread is joined.
    state.collector = std::thread([shared, outputReader, errorsReader, inputWriter, bytes = std::move(bytes)] {
        std::string output, errors;
        // Errors and input get threads of their own while this thread reads output, so a program
        // blocked on one full pipe does not stall the others.
        std::thread errorsThread(ReadAll, errorsReader, &errors);
        std::thread inputThread;
        if (inputWriter != nullptr) inputThread = std::thread(WriteAll, inputWriter, std::cref(bytes));
        ReadAll(outputReader, &output);
        errorsThread.join();
        if (inputThread.joinable()) inputThread.join();
        WaitForSingleObject(shared->process, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(shared->process, &code);

        std::lock_guard<std::mutex> lock(shared->mutex);
        ProcessResult& result = shared->result;
        // A program that Kill terminated is reported as killed, with status -1 instead of its exit
        // code.
        result.killed = shared->terminated;
        result.exited = !shared->terminated;
        result.status = shared->terminated ? -1 : static_cast<int>(code);
        result.output = std::move(output);
        result.errors = std::move(errors);
        shared->ended = true;
        shared->endedSignal.notify_all();
    });
    return process;
}

void Process::Kill() {
    if (!started()) return;
    // The mutex keeps Kill from racing with the collector, which sets ended under the same lock.
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Fails on a program that has ended: then it ended on its own.
    if (!state_->ended && TerminateProcess(state_->process, 1)) state_->terminated = true;
}

#else  // POSIX

namespace {

// Setting -1 makes later calls do nothing, and poll skips entries with a negative descriptor.
void CloseIfOpen(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Between fork and exec only async-signal-safe calls: everything the child
// needs is prepared before the fork.
[[noreturn]] void BecomeChild(int input, int output, int errors, int report, const char* dir, bool unprivileged,
                              uint64_t memoryLimit, char* const argv[]) {
    // Puts the three descriptors at 0, 1 and 2, and stops at the first one that fails.
    const int wanted[3] = {input, output, errors};
    for (int target = 0; target < 3; ++target) {
        // dup2 onto itself would keep close-on-exec set.
        const int fd = wanted[target];
        if (fd == target ? ::fcntl(fd, F_SETFD, 0) != 0 : ::dup2(fd, target) != target) break;
    }
    int failure = 0;
    if (dir != nullptr && ::chdir(dir) != 0) failure = errno;
    // The group is changed before the user, since after setuid gives up root the setgid call would
    // no longer be permitted. The switch to 65534 is made only when running as root.
    if (failure == 0 && unprivileged && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        failure = errno;
    }
#if !defined(__SANITIZE_ADDRESS__)
    // The address-space limit is set as both soft and hard limit. It is skipped in
    // AddressSanitizer builds.
    if (failure == 0 && memoryLimit > 0) {
        const rlimit limit{static_cast<rlim_t>(memoryLimit), static_cast<rlim_t>(memoryLimit)};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) failure = errno;
    }
#else
    (void)memoryLimit;
#endif
    // execvp searches PATH when argv[0] has no slash, and returns only on failure.
    if (failure == 0) {
        ::execvp(argv[0], argv);
        failure = errno;
    }
    // The parent reads why from the report pipe, which exec would have closed.
    while (::write(report, &failure, sizeof failure) < 0 && errno == EINTR) {
    }
    // _exit, not exit, so that atexit handlers and stdio buffers copied from the parent are not
    // run in the child.
    _exit(127);
}

// Reads the program's output and errors and feeds its input until the
// program closes both output pipes.
void Collect(int input, int output, int errors, const std::string& bytes, std::string* out, std::string* err) {
    // A program that exits without reading its input must not end the test
    // with SIGPIPE: for this thread the write fails with EPIPE instead.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    size_t written = 0;
    // With nothing to send, the write end is closed at once so that the program sees end of input.
    if (input >= 0 && bytes.empty()) CloseIfOpen(input);
    char buf[65536];
    // Loops until both output pipes are closed. An input end still open at that point is closed
    // after the loop.
    while (output >= 0 || errors >= 0) {
        pollfd fds[3] = {{output, POLLIN, 0}, {errors, POLLIN, 0}, {input, POLLOUT, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        int* const readers[2] = {&output, &errors};
        std::string* const into[2] = {out, err};
        for (int k = 0; k < 2; ++k) {
            // revents also reports hang-up and errors, so a read returning 0 or failing closes
            // that reader.
            if (*readers[k] < 0 || fds[k].revents == 0) continue;
            const ssize_t n = ::read(*readers[k], buf, sizeof buf);
            if (n > 0) {
                into[k]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                CloseIfOpen(*readers[k]);
            }
        }
        if (input >= 0 && fds[2].revents != 0) {
            // The input end is non-blocking, set in Start, so a program that reads slowly causes
            // short writes or EAGAIN rather than stopping the reading of its output.
            const ssize_t n = ::write(input, bytes.data() + written, bytes.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            // Closed on a real error such as EPIPE, when the program stopped reading, or once
            // every byte is written.
            if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == bytes.size()) CloseIfOpen(input);
        }
    }
    CloseIfOpen(input);
    CloseIfOpen(output);
    CloseIfOpen(errors);
}

}  // namespace

Process Process::Start(const std::string& program, const std::vector<std::string>& args,
                       const ProcessOptions& options) {
    Process process;
    process.state_ = std::make_unique<State>();
    State& state = *process.state_;

    // argv points into words and is built before the fork, so the child needs no allocation.
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    // Every descriptor made here closes on exec, so programs started at the
    // same moment from other threads inherit none of them (they would hold
    // the pipes open, and their readers would wait for them).
    int inputPipe[2] = {-1, -1}, outputPipe[2] = {-1, -1}, errorsPipe[2] = {-1, -1}, report[2] = {-1, -1};
    // The report pipe carries the child's errno if setup or exec fails. A successful exec closes
    // its close-on-exec write end, and the parent reads 0 bytes.
    bool ok = ::pipe2(outputPipe, O_CLOEXEC) == 0 && ::pipe2(errorsPipe, O_CLOEXEC) == 0 &&
              ::pipe2(report, O_CLOEXEC) == 0;
    if (ok && options.input.empty()) {
        inputPipe[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ok = inputPipe[0] >= 0;
    } else if (ok) {
        ok = ::pipe2(inputPipe, O_CLOEXEC) == 0 && ::fcntl(inputPipe[1], F_SETFL, O_NONBLOCK) == 0;
    }
    // When ok is false no fork is made, and errno still holds the failing call's error.
    const pid_t pid = ok ? ::fork() : -1;
    const int failure = errno;
    if (pid == 0) {
        BecomeChild(inputPipe[0], outputPipe[1], errorsPipe[1], report[1],
                    options.dir.empty() ? nullptr : options.dir.c_str(), options.unprivileged, options.memoryLimit,
                    argv.data());
    }
    // In the child these lines are never reached, because BecomeChild does not return.
    CloseIfOpen(inputPipe[0]);
    CloseIfOpen(outputPipe[1]);
    CloseIfOpen(errorsPipe[1]);
    CloseIfOpen(report[1]);
    int childFailure = 0;
    // Blocks until the exec succeeds, seen as end of file, or the child reports an errno. Any
    // short read counts as success.
    if (pid > 0) {
        ssize_t n;
        while ((n = ::read(report[0], &childFailure, sizeof childFailure)) < 0 && errno == EINTR) {
        }
        if (n != static_cast<ssize_t>(sizeof childFailure)) childFailure = 0;
    }
    CloseIfOpen(report[0]);
    if (pid < 0 || childFailure != 0) {
        // The child that reported a failure has exited with 127 and is reaped here so it does not
        // linger.
        if (pid > 0) {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        CloseIfOpen(inputPipe[1]);
        CloseIfOpen(outputPipe[0]);
        CloseIfOpen(errorsPipe[0]);
        // The message uses the errno of the pipe or fork call when no child was made, and the
        // child's reported errno otherwise.
        state.startError = "cannot start " + program + ": " + std::strerror(pid < 0 ? failure : childFailure);
        return process;
    }
    state.pid = pid;
    state.id = static_cast<long>(pid);

    State* shared = &state;
    state.collector = std::thread([shared, input = inputPipe[1], output = outputPipe[0], errors = errorsPipe[0],
                                   bytes = options.input] {
        std::string out, err;
        Collect(input, output, errors, bytes, &out, &err);
        // Waits for the end without reaping, so that Kill never signals a
        // pid that another process has taken since.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(shared->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        // The lock is held across reaping and setting reaped, so Kill, which takes the same lock,
        // never signals after the pid is freed.
        std::lock_guard<std::mutex> lock(shared->mutex);
        int status = 0;
        while (::waitpid(shared->pid, &status, 0) < 0 && errno == EINTR) {
        }
        shared->reaped = true;
        ProcessResult& result = shared->result;
        result.exited = WIFEXITED(status);
        result.status = result.exited ? WEXITSTATUS(status) : -1;
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        // killed is true only when Kill sent SIGKILL and the program died of SIGKILL. A SIGKILL
        // from anywhere else, with no Kill, leaves it false.
        result.killed = shared->killSent && result.signal == SIGKILL;
        result.output = std::move(out);
        result.errors = std::move(err);
        shared->ended = true;
        shared->endedSignal.notify_all();
    });
    return process;
}

// Does nothing once the collector has reaped the program. Before that the pid is still this
// program's, and a signal to one that has already exited reaches only its unreaped entry.
void Process::Kill() {
    if (!started()) return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->reaped) return;
    ::kill(state_->pid, SIGKILL);
    state_->killSent = true;
}

#endif

}  // namespace testing_support
