// The lower bound of the tool's work: zlib's single-call compress() at the
// default level, and uncompress(), on the same payloads, timed alone.
//
//   zbound compress   LIST [--repeat K]
//   zbound recompress LIST [--repeat K]
//
// LIST names one payload file per line. Every file is read into memory and
// every output buffer is allocated before the clock starts; only the zlib
// calls are timed.
//
// compress:   compress() of every payload.
// recompress: what the recompress command must do at the least: uncompress()
//             of every payload that is stored compressed (its stream is made
//             beforehand, kept when no longer than the payload, as the tool
//             keeps it), then compress() of every payload.
//
// Printed on one line: seconds=PER_REPEAT cpu=PER_REPEAT files=N in=BYTES
// out=BYTES (seconds: wall time of the timed loop; cpu: its process CPU time).
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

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

int Usage() {
    std::fprintf(stderr, "usage: zbound compress|recompress LIST [--repeat K]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    const std::string mode = argv[1];
    if (mode != "compress" && mode != "recompress") return Usage();
    int repeat = 1;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            repeat = std::atoi(argv[++i]);
        } else {
            return Usage();
        }
    }
    if (repeat < 1) return Usage();

    std::ifstream list(argv[2]);
    if (!list) {
        std::fprintf(stderr, "zbound: cannot read %s\n", argv[2]);
        return 1;
    }
    std::vector<std::vector<unsigned char>> payloads;
    size_t largest = 0;
    unsigned long long inBytes = 0;
    for (std::string line; std::getline(list, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        payloads.emplace_back();
        if (!ReadFile(line, &payloads.back())) {
            std::fprintf(stderr, "zbound: cannot read %s\n", line.c_str());
            return 1;
        }
        largest = std::max(largest, payloads.back().size());
        inBytes += payloads.back().size();
    }

    std::vector<unsigned char> work(compressBound(largest) + 1);
    std::vector<unsigned char> unpacked(largest + 1);
    // Streams the recompress bound inflates: empty where the tool would
    // have kept the payload raw.
    std::vector<std::vector<unsigned char>> streams(payloads.size());
    if (mode == "recompress") {
        for (size_t i = 0; i < payloads.size(); ++i) {
            uLongf length = work.size();
            if (payloads[i].empty()) continue;
            if (compress(work.data(), &length, payloads[i].data(), payloads[i].size()) == Z_OK &&
                length <= payloads[i].size()) {
                streams[i].assign(work.begin(), work.begin() + static_cast<long>(length));
            }
        }
    }

    unsigned long long outBytes = 0;
    double total = 0;
    double cpu = 0;
    for (int r = 0; r < repeat; ++r) {
        outBytes = 0;
        const double start = Now();
        const double cpuStart = Now(CLOCK_PROCESS_CPUTIME_ID);
        for (size_t i = 0; i < payloads.size(); ++i) {
            const std::vector<unsigned char>& payload = payloads[i];
            const unsigned char* source = payload.data();
            if (!streams[i].empty()) {
                uLongf length = payload.size();
                if (uncompress(unpacked.data(), &length, streams[i].data(), streams[i].size()) !=
                        Z_OK ||
                    length != payload.size()) {
                    std::fprintf(stderr, "zbound: uncompress failed\n");
                    return 1;
                }
                source = unpacked.data();
            }
            uLongf length = work.size();
            if (compress(work.data(), &length, source, payload.size()) != Z_OK) {
                std::fprintf(stderr, "zbound: compress failed\n");
                return 1;
            }
            outBytes += std::min<unsigned long long>(length, payload.size());
        }
        total += Now() - start;
        cpu += Now(CLOCK_PROCESS_CPUTIME_ID) - cpuStart;
    }
    std::printf("seconds=%.6f cpu=%.6f files=%zu in=%llu out=%llu\n", total / repeat,
                cpu / repeat, payloads.size(), inBytes, outBytes);
    return 0;
}
