// The codec's engine table: each payload of a list deflated alone, as a
// store does, in every mode, on one core; then the streams inflated with
// each engine, and the search for the mode that reproduces a stream.
//
//   codec_engines LIST [--rounds K] [--no-search]
//
// LIST names one payload file per line (relative to the list's folder, as
// gen_inputs.py writes names.txt). Everything is read into memory first,
// one untimed pass warms code and buffers, and the rounds alternate the
// order of the modes; each figure is the median of K rounds (default 3) of
// process CPU time. The heap is never trimmed, so that no engine pays page
// faults for memory another one gave back. Every stream is checked with
// zlib's uncompress() outside the clock.
//
// Rows:
//   compress()       zlib's one-call compress() of every payload, each call
//                    setting zlib up anew (what the tool did before the codec)
//   zlib/fast/best   DeflatePayload in that mode; stored bytes count a
//                    payload left raw at its own length
//   inflate          InflatePayload of every stream a mode made (libdeflate
//                    and zlib's rules at these sizes), the zlib engine on the
//                    same streams, and libdeflate alone (no rule check)
//   search           Reproduces over an archive's streams, trying first the
//                    mode that matched the entry before, then zlib, fast,
//                    best: for streams all of one mode, mixed (modes in
//                    turn), and made with zlib at level 9 (none matches);
//                    left out with --no-search
#include <libdeflate.h>
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "archive/codec.h"

namespace {

using tarvex::CodecError;
using tarvex::DeflateMode;
using Bytes = std::vector<uint8_t>;

constexpr DeflateMode kModes[] = {DeflateMode::Zlib, DeflateMode::Fast, DeflateMode::Best};

double Cpu() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// What a store keeps of a payload: its stream, or the payload itself (raw).
struct Stored {
    Bytes stream;  // empty: raw
};

uint64_t StoredBytes(const std::vector<Bytes>& payloads, const std::vector<Stored>& stored) {
    uint64_t total = 0;
    for (size_t i = 0; i < payloads.size(); ++i) {
        total += stored[i].stream.empty() ? payloads[i].size() : stored[i].stream.size();
    }
    return total;
}

void Deflate(DeflateMode mode, const std::vector<Bytes>& payloads, std::vector<Stored>* stored) {
    platform::ByteBuffer stream;
    for (size_t i = 0; i < payloads.size(); ++i) {
        bool raw = false;
        if (tarvex::DeflatePayload(mode, payloads[i].data(), payloads[i].size(), &stream, &raw) != CodecError::None) {
            std::fprintf(stderr, "deflate failed\n");
            std::exit(1);
        }
        (*stored)[i].stream.assign(stream.begin(), stream.end());
    }
}

void CompressToday(const std::vector<Bytes>& payloads, std::vector<Stored>* stored) {
    for (size_t i = 0; i < payloads.size(); ++i) {
        const Bytes& p = payloads[i];
        Bytes& s = (*stored)[i].stream;
        uLongf length = compressBound(p.size());
        s.resize(length);
        if (compress(s.data(), &length, p.data(), p.size()) != Z_OK || length > p.size()) length = 0;
        s.resize(length);
    }
}

void CheckStreams(const char* what, const std::vector<Bytes>& payloads, const std::vector<Stored>& stored) {
    Bytes out;
    for (size_t i = 0; i < payloads.size(); ++i) {
        if (stored[i].stream.empty()) continue;
        out.resize(payloads[i].size() + 1);
        uLongf length = out.size();
        if (uncompress(out.data(), &length, stored[i].stream.data(), stored[i].stream.size()) != Z_OK ||
            length != payloads[i].size() || std::memcmp(out.data(), payloads[i].data(), length) != 0) {
            std::fprintf(stderr, "%s: stream %zu does not inflate to its payload with zlib\n", what, i);
            std::exit(1);
        }
    }
}

enum class InflateWay { Codec, ZlibEngine, LibdeflateAlone };

void Inflate(InflateWay way, const std::vector<Bytes>& payloads, const std::vector<Stored>& stored) {
    tarvex::Inflater inflater;
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    Bytes out;
    for (size_t i = 0; i < payloads.size(); ++i) {
        const Bytes& s = stored[i].stream;
        if (s.empty()) continue;
        out.resize(payloads[i].size());
        bool ok = false;
        if (way == InflateWay::Codec) {
            ok = tarvex::InflatePayload(s.data(), s.size(), out.data(), out.size()) == CodecError::None;
        } else if (way == InflateWay::ZlibEngine) {
            ok = inflater.Begin(s.data(), s.size(), out.size(), tarvex::Engine::Zlib) == CodecError::None &&
                 inflater.Read(out.data(), out.size()) == CodecError::None;
        } else {
            size_t used = 0;
            size_t made = 0;
            ok = libdeflate_zlib_decompress_ex(d, s.data(), s.size(), out.data(), out.size(), &used, &made) ==
                     LIBDEFLATE_SUCCESS &&
                 used == s.size() && made == out.size();
        }
        if (!ok) {
            std::fprintf(stderr, "inflate failed on stream %zu\n", i);
            std::exit(1);
        }
    }
    libdeflate_free_decompressor(d);
}

// Reproduces over the streams, the mode that matched last tried first;
// *found counts the streams some mode reproduces.
void Search(const std::vector<Bytes>& payloads, const std::vector<Stored>& stored, size_t* found) {
    *found = 0;
    DeflateMode last = DeflateMode::Zlib;
    for (size_t i = 0; i < payloads.size(); ++i) {
        const Bytes& s = stored[i].stream;
        if (s.empty()) continue;
        DeflateMode order[4] = {last, DeflateMode::Zlib, DeflateMode::Fast, DeflateMode::Best};
        for (size_t k = 0; k < 4; ++k) {
            if (k > 0 && order[k] == last) continue;
            bool same = false;
            tarvex::Reproduces(order[k], payloads[i].data(), payloads[i].size(), s.data(), s.size(), &same);
            if (same) {
                last = order[k];
                ++*found;
                break;
            }
        }
    }
}

double Timed(const std::function<void()>& work) {
    const double start = Cpu();
    work();
    return Cpu() - start;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    bool search = true;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--no-search") == 0) {
            search = false;
        } else {
            argc = 0;
        }
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: codec_engines LIST [--rounds K] [--no-search]\n");
        return 2;
    }
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);

    const std::string list = argv[1];
    const std::string dir = list.find('/') == std::string::npos ? "." : list.substr(0, list.rfind('/'));
    std::ifstream names(list);
    std::vector<Bytes> payloads;
    uint64_t total = 0;
    for (std::string name; std::getline(names, name);) {
        if (name.empty()) continue;
        std::ifstream in(dir + "/" + name, std::ios::binary);
        payloads.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        total += payloads.back().size();
    }
    std::printf("%zu payloads, %.2f MB, %d rounds, medians of process CPU seconds\n\n", payloads.size(),
                static_cast<double>(total) / 1e6, rounds);

    // Warm-up, and the streams the later rows work on.
    std::vector<std::vector<Stored>> made(3, std::vector<Stored>(payloads.size()));
    std::vector<Stored> today(payloads.size());
    CompressToday(payloads, &today);
    for (DeflateMode mode : kModes) Deflate(mode, payloads, &made[static_cast<size_t>(mode)]);
    CheckStreams("compress()", payloads, today);
    for (DeflateMode mode : kModes) {
        CheckStreams(tarvex::DeflateModeName(mode).data(), payloads, made[static_cast<size_t>(mode)]);
    }

    std::vector<double> todayCpu;
    std::vector<std::vector<double>> modeCpu(3);
    std::vector<Stored> scratch(payloads.size());
    for (int r = 0; r < rounds; ++r) {
        todayCpu.push_back(Timed([&] { CompressToday(payloads, &scratch); }));
        for (size_t k = 0; k < 3; ++k) {
            const DeflateMode mode = kModes[(k + static_cast<size_t>(r)) % 3];
            modeCpu[static_cast<size_t>(mode)].push_back(Timed([&] { Deflate(mode, payloads, &scratch); }));
        }
    }
    const double zlibCpu = Median(modeCpu[0]);
    const double zlibBytes = static_cast<double>(StoredBytes(payloads, made[0]));
    std::printf("| deflate | CPU | stored bytes | vs zlib mode |\n|---|---|---|---|\n");
    std::printf("| compress() per call | %.2f s | %.2f MB | %.2fx time, %.3fx size |\n", Median(todayCpu),
                static_cast<double>(StoredBytes(payloads, today)) / 1e6, Median(todayCpu) / zlibCpu,
                static_cast<double>(StoredBytes(payloads, today)) / zlibBytes);
    for (DeflateMode mode : kModes) {
        const size_t m = static_cast<size_t>(mode);
        const double bytes = static_cast<double>(StoredBytes(payloads, made[m]));
        std::printf("| %s | %.2f s | %.2f MB | %.2fx time, %.3fx size |\n", tarvex::DeflateModeName(mode).data(),
                    Median(modeCpu[m]), bytes / 1e6, Median(modeCpu[m]) / zlibCpu, bytes / zlibBytes);
    }

    std::printf("\n| inflate the streams of | codec (libdeflate + zlib's rules) | zlib engine | libdeflate alone |\n"
                "|---|---|---|---|\n");
    for (DeflateMode mode : kModes) {
        const std::vector<Stored>& streams = made[static_cast<size_t>(mode)];
        std::vector<double> t[3];
        for (int r = 0; r < rounds; ++r) {
            for (size_t k = 0; k < 3; ++k) {
                const size_t w = (k + static_cast<size_t>(r)) % 3;
                t[w].push_back(Timed([&] { Inflate(static_cast<InflateWay>(w), payloads, streams); }));
            }
        }
        std::printf("| %s | %.3f s | %.3f s | %.3f s |\n", tarvex::DeflateModeName(mode).data(), Median(t[0]),
                    Median(t[1]), Median(t[2]));
    }

    if (!search) return 0;
    // An archive of mixed origin: modes in turn; and one no mode made.
    std::vector<Stored> mixed(payloads.size());
    std::vector<Stored> level9(payloads.size());
    for (size_t i = 0; i < payloads.size(); ++i) {
        mixed[i] = made[i % 3][i];
        z_stream zs{};
        deflateInit(&zs, 9);
        Bytes& s = level9[i].stream;
        s.resize(deflateBound(&zs, payloads[i].size()));
        zs.next_in = const_cast<Bytef*>(payloads[i].data());
        zs.avail_in = static_cast<uInt>(payloads[i].size());
        zs.next_out = s.data();
        zs.avail_out = static_cast<uInt>(s.size());
        deflate(&zs, Z_FINISH);
        s.resize(zs.total_out <= payloads[i].size() ? zs.total_out : 0);
        deflateEnd(&zs);
    }
    std::printf("\n| search over streams made | CPU | found | vs the zlib mode's deflate |\n|---|---|---|---|\n");
    const std::pair<const char*, const std::vector<Stored>*> archives[] = {
        {"zlib", &made[0]}, {"fast", &made[1]}, {"best", &made[2]}, {"in turn", &mixed}, {"zlib level 9", &level9}};
    for (const auto& [what, streams] : archives) {
        std::vector<double> t;
        size_t found = 0;
        size_t compressed = 0;
        for (const Stored& s : *streams) compressed += s.stream.empty() ? 0 : 1;
        for (int r = 0; r < rounds; ++r) t.push_back(Timed([&] { Search(payloads, *streams, &found); }));
        std::printf("| %s | %.2f s | %zu of %zu | %.2fx |\n", what, Median(t), found, compressed,
                    Median(t) / zlibCpu);
    }
    return 0;
}
