// Runs one command (optionally several times) and reports its wall time per
// run and the bytes it handed to write calls.
//
//   measure [--repeat N] [--stdin FILE] [--stdout FILE] [--remove FILE]...
//           [--copy SRC DST]... [--status N]... -- command args...
//
// Before every run, untimed: each --remove FILE is deleted and each --copy
// SRC DST is copied. The command's standard output goes to --stdout (default
// /dev/null); its standard input comes from --stdin (default /dev/null).
//
// Printed on one line:
//   wall=SECONDS_PER_RUN cpu=SECONDS_PER_RUN wchar=BYTES_PER_RUN
//   rchar=BYTES_PER_RUN status=N
//
// cpu: user + system time of the command and everything it waited for (from
// wait4), which a busy shared machine disturbs less than wall time.
//
// wchar/rchar: a reaped child's I/O counters are added to its parent's, so
// the difference of /proc/self/io across the runs is exactly what the
// children passed to write()/pwrite() (page cache or not; this includes what
// they wrote to standard output). Peak memory is taken by the caller with
// /usr/bin/time -v around this program.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct IoCounters {
    unsigned long long rchar = 0;
    unsigned long long wchar = 0;
};

IoCounters ReadSelfIo() {
    IoCounters io;
    std::ifstream in("/proc/self/io");
    std::string key;
    unsigned long long value = 0;
    while (in >> key >> value) {
        if (key == "rchar:") io.rchar = value;
        if (key == "wchar:") io.wchar = value;
    }
    return io;
}

double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool CopyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!in || !out) return false;
    out << in.rdbuf();
    return static_cast<bool>(out);
}

int Usage() {
    std::fprintf(stderr,
                 "usage: measure [--repeat N] [--stdin F] [--stdout F] [--remove F]... "
                 "[--copy SRC DST]... [--status N]... -- command args...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int repeat = 1;
    std::string stdinPath = "/dev/null";
    std::string stdoutPath = "/dev/null";
    std::vector<std::string> removes;
    std::vector<std::pair<std::string, std::string>> copies;
    std::set<int> okStatus;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--repeat" && i + 1 < argc) {
            repeat = std::atoi(argv[++i]);
        } else if (a == "--stdin" && i + 1 < argc) {
            stdinPath = argv[++i];
        } else if (a == "--stdout" && i + 1 < argc) {
            stdoutPath = argv[++i];
        } else if (a == "--remove" && i + 1 < argc) {
            removes.emplace_back(argv[++i]);
        } else if (a == "--copy" && i + 2 < argc) {
            copies.emplace_back(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (a == "--status" && i + 1 < argc) {
            okStatus.insert(std::atoi(argv[++i]));
        } else {
            return Usage();
        }
    }
    if (i >= argc || repeat < 1) return Usage();
    if (okStatus.empty()) okStatus.insert(0);
    char** command = argv + i;

    double total = 0;
    double cpu = 0;
    unsigned long long wchar = 0, rchar = 0;
    int lastStatus = 0;
    for (int run = 0; run < repeat; ++run) {
        for (const std::string& path : removes) ::unlink(path.c_str());
        for (const auto& [from, to] : copies) {
            if (!CopyFile(from, to)) {
                std::fprintf(stderr, "measure: cannot copy %s to %s\n", from.c_str(), to.c_str());
                return 2;
            }
        }
        const IoCounters before = ReadSelfIo();
        const double start = Now();
        const pid_t pid = ::fork();
        if (pid < 0) {
            std::perror("measure: fork");
            return 2;
        }
        if (pid == 0) {
            const int in = ::open(stdinPath.c_str(), O_RDONLY);
            const int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0) _exit(126);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::close(in);
            ::close(out);
            ::execvp(command[0], command);
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        while (::wait4(pid, &status, 0, &usage) < 0) {
            if (errno != EINTR) {
                std::perror("measure: wait4");
                return 2;
            }
        }
        total += Now() - start;
        cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
        const IoCounters after = ReadSelfIo();
        wchar += after.wchar - before.wchar;
        rchar += after.rchar - before.rchar;
        lastStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (okStatus.count(lastStatus) == 0) {
            std::fprintf(stderr, "measure: %s exited with status %d\n", command[0], lastStatus);
            std::printf("wall=%.6f cpu=%.6f wchar=%llu rchar=%llu status=%d\n", total / (run + 1),
                        cpu / (run + 1), wchar / (run + 1), rchar / (run + 1), lastStatus);
            return 1;
        }
    }
    std::printf("wall=%.6f cpu=%.6f wchar=%llu rchar=%llu status=%d\n", total / repeat,
                cpu / repeat, wchar / repeat, rchar / repeat, lastStatus);
    return 0;
}
