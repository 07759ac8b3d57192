// The program the process helper's tests start: each mode shows one thing
// the helper has to get right. Output is binary (no line ends changed).
//
//   args WORD...          writes each WORD (UTF-8) followed by a zero byte
//   write OUT ERR STATUS  writes OUT to standard output, ERR to standard
//                         error, and exits with STATUS
//   flood N               writes N bytes to each of the two, in turns
//   cat                   copies standard input to standard output
//   read FILE             copies FILE, found from the current folder
//   sleep MS              sleeps MS milliseconds
//   alloc N               allocates N bytes: 0, or 3 if refused
//   hold FILE SHARE       opens FILE as another program would (on Windows
//                         sharing nothing, or with SHARE "rw" reading and
//                         writing but not deleting), makes FILE.held, and
//                         keeps it open for a minute or until killed
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace {

void Put(std::FILE* stream, const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
}

int Run(const std::vector<std::string>& args) {
    const std::string mode = args.size() > 1 ? args[1] : "";
    if (mode == "args") {
        for (size_t i = 2; i < args.size(); ++i) Put(stdout, args[i] + std::string(1, '\0'));
        return 0;
    }
    if (mode == "write" && args.size() == 5) {
        Put(stdout, args[2]);
        Put(stderr, args[3]);
        return std::atoi(args[4].c_str());
    }
    if (mode == "flood" && args.size() == 3) {
        const size_t n = std::strtoull(args[2].c_str(), nullptr, 10);
        const std::string block(4096, 'o'), errorBlock(4096, 'e');
        for (size_t done = 0; done < n; done += block.size()) {
            const size_t k = std::min(block.size(), n - done);
            std::fwrite(block.data(), 1, k, stdout);
            std::fflush(stdout);
            std::fwrite(errorBlock.data(), 1, k, stderr);
        }
        return 0;
    }
    if (mode == "cat") {
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) std::fwrite(buf, 1, n, stdout);
        return 0;
    }
    if (mode == "read" && args.size() == 3) {
        std::ifstream in(args[2], std::ios::binary);
        if (!in) return 2;
        Put(stdout, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        return 0;
    }
    if (mode == "sleep" && args.size() == 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(args[2].c_str())));
        return 0;
    }
    if (mode == "alloc" && args.size() == 3) {
        const size_t n = std::strtoull(args[2].c_str(), nullptr, 10);
        char* block = new (std::nothrow) char[n];
        if (block == nullptr) return 3;
        block[0] = block[n - 1] = 1;
        delete[] block;
        return 0;
    }
    if (mode == "hold" && args.size() == 4) {
#ifdef _WIN32
        const int n = MultiByteToWideChar(CP_UTF8, 0, args[2].c_str(), -1, nullptr, 0);
        std::wstring name(static_cast<size_t>(n > 0 ? n : 1), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, args[2].c_str(), -1, name.data(), n);
        const DWORD share = args[3] == "rw" ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
        const HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return 4;
#else
        std::ifstream file(args[2], std::ios::binary);
        if (!file) return 4;
#endif
        std::ofstream(args[2] + ".held") << "held\n";
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    Put(stderr, "unknown mode\n");
    return 100;
}

}  // namespace

#ifdef _WIN32
// Built with -municode: the words arrive as UTF-16, split by the C runtime.
int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string word(static_cast<size_t>(n > 0 ? n : 1), '\0');
        WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, word.data(), n, nullptr, nullptr);
        word.resize(word.size() - 1);
        args.push_back(word);
    }
    return Run(args);
}
#else
int main(int argc, char** argv) { return Run(std::vector<std::string>(argv, argv + argc)); }
#endif
