// The lower bound of the tool's work: zlib's single-call compress() at the
// default level and uncompress(), on the same payloads, timed alone, on one
// core. Built as ldbound (ZBOUND_LIBDEFLATE), the same with libdeflate:
// libdeflate_zlib_compress() at level 6 (the tool's fast mode) and
// libdeflate_zlib_decompress(), one compressor and one decompressor set up
// before the clock; the bound of the fast mode.
//
//   zbound compress   LIST        [--repeat K]
//   zbound recompress ARCHIVE     [--repeat K]
//   zbound inflate    ARCHIVE     [--repeat K]
//   zbound unpack     ARCHIVE DIR
//
// LIST names one payload file per line; ARCHIVE is a KEG file whose stored
// bytes are the input. Everything is read into memory and every buffer is
// allocated (and so touched: zero-filled) before the clock starts, and one
// untimed warm-up pass runs the same calls on the first payloads (64 MiB of
// them, at least one) so that code, allocator and buffers are warm. Only the
// zlib calls, and for unpack the file writes, are timed.
//
// compress:   compress() of every payload.
// recompress: what the recompress command must do at the least: uncompress()
//             of every entry stored compressed, then compress() of every
//             payload.
// inflate:    uncompress() of every entry stored compressed (what -verify
//             and an extract of every entry must do).
// unpack:     uncompress() of every entry stored compressed, each payload
//             written as a file named after its entry into DIR, an empty
//             folder made before the clock (open, write, close; no sync).
//             Then, timed apart, syncfs() of the file system, as the unpack
//             command ends.
//
// Printed on one line: seconds=PER_REPEAT cpu=PER_REPEAT files=N in=BYTES
// out=BYTES, and for unpack sync=SECONDS (seconds: wall time of the timed
// loop; cpu: its process CPU time, user and system).
//
// Under valgrind --tool=callgrind --collect-atstart=no only the timed loop
// is counted (where valgrind's headers were found at build time).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifdef ZBOUND_LIBDEFLATE
#include <libdeflate.h>
#endif

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define ZBOUND_COLLECT() CALLGRIND_TOGGLE_COLLECT
#else
#define ZBOUND_COLLECT() ((void)0)
#endif

namespace {

#ifdef ZBOUND_LIBDEFLATE
constexpr const char* kName = "ldbound";
#else
constexpr const char* kName = "zbound";
#endif
constexpr size_t kHeaderSize = 92;
constexpr size_t kSlotSize = 32;
constexpr unsigned long long kWarmUpBytes = 64ull << 20;

double Now(clockid_t clock = CLOCK_MONOTONIC) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool ReadFile(const std::string& path, std::vector<unsigned char>* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

uint32_t U32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// One payload: its bytes (compress), or its entry's stored bytes and the
// payload's size (the archive modes; csize 0: stored raw).
struct Item {
    std::string name;
    std::vector<unsigned char> bytes;
    uint32_t size = 0;
    bool compressed = false;
};

bool LoadList(const char* path, std::vector<Item>* items) {
    std::ifstream list(path);
    if (!list) return false;
    for (std::string line; std::getline(list, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        Item item;
        item.name = line;
        if (!ReadFile(line, &item.bytes)) {
            std::fprintf(stderr, "%s: cannot read %s\n", kName, line.c_str());
            return false;
        }
        item.size = static_cast<uint32_t>(item.bytes.size());
        items->push_back(std::move(item));
    }
    return true;
}

bool LoadArchive(const char* path, std::vector<Item>* items) {
    std::vector<unsigned char> head;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    head.resize(kHeaderSize);
    if (!in.read(reinterpret_cast<char*>(head.data()), kHeaderSize)) return false;
    const uint32_t count = U32(&head[8]);
    std::vector<unsigned char> slots(count * kSlotSize);
    if (!in.read(reinterpret_cast<char*>(slots.data()), static_cast<std::streamsize>(slots.size()))) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const unsigned char* s = &slots[i * kSlotSize];
        Item item;
        item.name.assign(reinterpret_cast<const char*>(s), strnlen(reinterpret_cast<const char*>(s), 16));
        const uint32_t offset = U32(s + 16);
        item.size = U32(s + 20);
        const uint32_t csize = U32(s + 28);
        item.compressed = csize > 0;
        item.bytes.resize(item.compressed ? csize : item.size);
        in.seekg(offset);
        if (!in.read(reinterpret_cast<char*>(item.bytes.data()), static_cast<std::streamsize>(item.bytes.size()))) {
            std::fprintf(stderr, "%s: cannot read entry %s\n", kName, item.name.c_str());
            return false;
        }
        items->push_back(std::move(item));
    }
    return true;
}

// The engine's calls. Deflate: true and *length the stream's length, or
// false; Inflate: true when exactly size bytes came out.
#ifdef ZBOUND_LIBDEFLATE
constexpr int kLibdeflateLevel = 6;
libdeflate_compressor* compressor = nullptr;
libdeflate_decompressor* decompressor = nullptr;

size_t DeflateBound(size_t size) { return libdeflate_zlib_compress_bound(nullptr, size); }

bool Deflate(unsigned char* out, size_t space, const unsigned char* in, size_t size, size_t* length) {
    *length = libdeflate_zlib_compress(compressor, in, size, out, space);
    return *length != 0;
}

bool Inflate(unsigned char* out, size_t size, const unsigned char* in, size_t csize) {
    size_t made = 0;
    return libdeflate_zlib_decompress(decompressor, in, csize, out, size, &made) == LIBDEFLATE_SUCCESS &&
           made == size;
}

bool SetUp() {
    compressor = libdeflate_alloc_compressor(kLibdeflateLevel);
    decompressor = libdeflate_alloc_decompressor();
    return compressor != nullptr && decompressor != nullptr;
}
#else
size_t DeflateBound(size_t size) { return compressBound(size); }

bool Deflate(unsigned char* out, size_t space, const unsigned char* in, size_t size, size_t* length) {
    uLongf n = space;
    if (compress(out, &n, in, size) != Z_OK) return false;
    *length = n;
    return true;
}

bool Inflate(unsigned char* out, size_t size, const unsigned char* in, size_t csize) {
    uLongf n = size;
    return uncompress(out, &n, in, csize) == Z_OK && n == size;
}

bool SetUp() { return true; }
#endif

bool WriteWhole(const std::string& path, const unsigned char* bytes, size_t n) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    while (n > 0) {
        const ssize_t w = ::write(fd, bytes, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ::close(fd);
            return false;
        }
        bytes += w;
        n -= static_cast<size_t>(w);
    }
    return ::close(fd) == 0;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: %s compress LIST [--repeat K] | recompress ARCHIVE [--repeat K] |\n"
                 "       inflate ARCHIVE [--repeat K] | unpack ARCHIVE DIR\n",
                 kName);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    const std::string mode = argv[1];
    if (mode != "compress" && mode != "recompress" && mode != "inflate" && mode != "unpack") return Usage();
    const bool unpack = mode == "unpack";
    if (unpack && argc != 4) return Usage();
    int repeat = 1;
    for (int i = unpack ? 4 : 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            repeat = std::atoi(argv[++i]);
        } else {
            return Usage();
        }
    }
    if (repeat < 1) return Usage();

    if (!SetUp()) {
        std::fprintf(stderr, "%s: cannot set the engine up\n", kName);
        return 1;
    }
    std::vector<Item> items;
    if (!(mode == "compress" ? LoadList(argv[2], &items) : LoadArchive(argv[2], &items))) {
        std::fprintf(stderr, "%s: cannot read %s\n", kName, argv[2]);
        return 1;
    }
    size_t largest = 0;
    unsigned long long inBytes = 0;
    for (const Item& item : items) {
        largest = std::max<size_t>(largest, item.size);
        inBytes += item.bytes.size();
    }
    const bool deflates = mode == "compress" || mode == "recompress";
    std::vector<unsigned char> work(deflates ? DeflateBound(largest) + 1 : 1);
    std::vector<unsigned char> unpacked(mode == "compress" ? 1 : largest + 1);
    std::string dir;
    if (unpack) {
        dir = argv[3];
        if (::mkdir(dir.c_str(), 0755) != 0) {
            std::fprintf(stderr, "%s: cannot make the folder %s: %s\n", kName, dir.c_str(), std::strerror(errno));
            return 1;
        }
    }

    // The work on item i; write: unpack writes its file (not in the
    // warm-up). Adds the bytes it gives to *out; false on failure.
    auto one = [&](const Item& item, bool write, unsigned long long* out) {
        const unsigned char* payload = item.bytes.data();
        if (item.compressed) {
            if (!Inflate(unpacked.data(), item.size, item.bytes.data(), item.bytes.size())) {
                std::fprintf(stderr, "%s: inflate of %s failed\n", kName, item.name.c_str());
                return false;
            }
            payload = unpacked.data();
        }
        if (deflates) {
            size_t length = 0;
            if (!Deflate(work.data(), work.size(), payload, item.size, &length)) {
                std::fprintf(stderr, "%s: deflate of %s failed\n", kName, item.name.c_str());
                return false;
            }
            *out += std::min<unsigned long long>(length, item.size);
        } else {
            *out += item.size;
        }
        if (unpack && write && !WriteWhole(dir + "/" + item.name, payload, item.size)) {
            std::fprintf(stderr, "%s: cannot write %s/%s: %s\n", kName, dir.c_str(), item.name.c_str(),
                         std::strerror(errno));
            return false;
        }
        return true;
    };

    unsigned long long outBytes = 0;
    unsigned long long warmed = 0;
    for (size_t i = 0; i < items.size() && (i == 0 || warmed < kWarmUpBytes); ++i) {
        if (!one(items[i], false, &outBytes)) return 1;
        warmed += items[i].size;
    }

    double total = 0;
    double cpu = 0;
    for (int r = 0; r < repeat; ++r) {
        outBytes = 0;
        const double start = Now();
        const double cpuStart = Now(CLOCK_PROCESS_CPUTIME_ID);
        ZBOUND_COLLECT();
        for (const Item& item : items) {
            if (!one(item, true, &outBytes)) return 1;
        }
        ZBOUND_COLLECT();
        total += Now() - start;
        cpu += Now(CLOCK_PROCESS_CPUTIME_ID) - cpuStart;
    }
    std::printf("seconds=%.6f cpu=%.6f files=%zu in=%llu out=%llu", total / repeat, cpu / repeat, items.size(),
                inBytes, outBytes);
    if (unpack) {
        const double start = Now();
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::syncfs(fd) != 0) {
            std::fprintf(stderr, "%s: cannot sync %s\n", kName, dir.c_str());
            return 1;
        }
        ::close(fd);
        std::printf(" sync=%.6f", Now() - start);
    }
    std::printf("\n");
    return 0;
}
