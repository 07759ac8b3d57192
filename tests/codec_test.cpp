// The codec: the bytes each mode makes (zlib's own for DeflateMode::Zlib and
// above the whole-buffer limit, the same on every run and thread), the raw
// choice at its exact edge, the streaming forms against the one-shot ones,
// the mode search, and the one line between a sound stream and a damaged
// one, drawn alike by both engines and by zlib itself. zlib is the
// independent reference throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <zlib.h>

#include "archive/codec.h"
#include "tests/support/archive_bytes.h"
#include "tests/support/harness.h"

namespace {

using tarvex::CodecError;
using tarvex::DeflateMode;
using tarvex::Engine;
using tarvex::kWholeBufferLimit;
using testing_support::Bytes;
using testing_support::Noise;

constexpr DeflateMode kModes[] = {DeflateMode::Zlib, DeflateMode::Fast, DeflateMode::Best};

// Words, numbers and the odd noisy byte: text that compresses as game text
// does, neither trivially nor not at all.
Bytes Text(size_t n, uint32_t seed) {
    static const char* const words[] = {"the ",   "sword ", "of ",    "king ",  "dragon ", "gold ",  "castle ",
                                        "north ", "quest ", "a ",     "hero ",  "\n",      "Mira ",  "said, ",
                                        "\"no\" ", "0x",    "fire ",  "tower ", "to ",     "and ",   "42 "};
    const Bytes noise = Noise(n / 8 + 1, seed);
    Bytes out;
    out.reserve(n + 16);
    uint32_t x = seed * 2246822519u + 1;
    for (size_t i = 0; out.size() < n; ++i) {
        x = x * 1103515245u + 12345u;
        if ((x >> 16) % 16 == 0) {
            out.push_back(noise[i % noise.size()]);
        } else {
            for (const char* w = words[(x >> 8) % (sizeof words / sizeof *words)]; *w != '\0'; ++w) {
                out.push_back(static_cast<uint8_t>(*w));
            }
        }
    }
    out.resize(n);
    return out;
}

// What zlib makes of a stream: whether it is sound for a payload of size
// bytes (inflates to exactly that, ends at its last byte) and, if so, the
// payload.
bool ZlibSound(const Bytes& stream, size_t size, Bytes* payload = nullptr) {
    Bytes out(size + 1);
    uLongf length = out.size();
    uLong used = stream.size();
    const int rc = uncompress2(out.data(), &length, stream.data(), &used);
    if (rc != Z_OK || length != size || used != stream.size()) return false;
    if (payload != nullptr) payload->assign(out.begin(), out.begin() + static_cast<long>(size));
    return true;
}

Bytes Flipped(Bytes bytes, size_t at, uint8_t mask) {
    if (at < bytes.size()) bytes[at] = static_cast<uint8_t>(bytes[at] ^ mask);
    return bytes;
}

Bytes Deflated(DeflateMode mode, const Bytes& payload, bool* raw) {
    platform::ByteBuffer stream;
    EXPECT_EQ(CodecError::None, tarvex::DeflatePayload(mode, payload.data(), payload.size(), &stream, raw));
    return Bytes(stream.begin(), stream.end());
}

// A stream with no limit on its length, made by the streaming form.
Bytes StreamOf(DeflateMode mode, const Bytes& payload) {
    tarvex::Deflater deflater;
    EXPECT_EQ(CodecError::None, deflater.Begin(mode, payload.size(), UINT64_MAX));
    if (!payload.empty()) {
        EXPECT_EQ(CodecError::None, deflater.Feed(payload.data(), payload.size()));
    }
    Bytes stream(deflater.WholeSpace());
    size_t length = 0;
    while (!deflater.Ended()) {
        size_t written = 0;
        if (deflater.Write(stream.data() + length, stream.size() - length, &written) != CodecError::None) return {};
        length += written;
    }
    stream.resize(length);
    return stream;
}

TEST(CodecTest, ModeNamesRoundTripInAnyCaseAndNothingElseParses) {
    for (DeflateMode mode : kModes) {
        DeflateMode parsed = DeflateMode::Best;
        const std::string name(tarvex::DeflateModeName(mode));
        EXPECT_TRUE(tarvex::ParseDeflateMode(name, &parsed)) << name;
        EXPECT_EQ(mode, parsed);
        std::string upper = name;
        for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
        EXPECT_TRUE(tarvex::ParseDeflateMode(upper, &parsed)) << upper;
        EXPECT_EQ(mode, parsed);
    }
    EXPECT_EQ("zlib", tarvex::DeflateModeName(DeflateMode::Zlib));
    EXPECT_EQ("fast", tarvex::DeflateModeName(DeflateMode::Fast));
    EXPECT_EQ("best", tarvex::DeflateModeName(DeflateMode::Best));
    for (const char* bad : {"", "zlib ", " fast", "fastest", "bes", "6", "z\xc3\xbc"}) {
        DeflateMode parsed = DeflateMode::Fast;
        EXPECT_FALSE(tarvex::ParseDeflateMode(bad, &parsed)) << bad;
        EXPECT_EQ(DeflateMode::Fast, parsed);
    }
}

TEST(CodecTest, EnginesChangeAtTheWholeBufferLimit) {
    EXPECT_EQ(Engine::Zlib, tarvex::DeflateEngineFor(DeflateMode::Zlib, 1));
    for (DeflateMode mode : {DeflateMode::Fast, DeflateMode::Best}) {
        EXPECT_EQ(Engine::Libdeflate, tarvex::DeflateEngineFor(mode, 0));
        EXPECT_EQ(Engine::Libdeflate, tarvex::DeflateEngineFor(mode, kWholeBufferLimit));
        EXPECT_EQ(Engine::Zlib, tarvex::DeflateEngineFor(mode, kWholeBufferLimit + 1));
    }
    EXPECT_EQ(Engine::Libdeflate, tarvex::InflateEngineFor(kWholeBufferLimit, kWholeBufferLimit));
    EXPECT_EQ(Engine::Zlib, tarvex::InflateEngineFor(kWholeBufferLimit, kWholeBufferLimit + 1));
    EXPECT_EQ(Engine::Zlib, tarvex::InflateEngineFor(kWholeBufferLimit + 1, 100));
}

// Each mode's stream of a payload at the limit and just over it: the same on
// a second run and on other threads; an ordinary zlib stream of the payload;
// zlib's compress() bytes for DeflateMode::Zlib and, over the limit, for all.
// Text, then a phrase over and over, which even level 12 makes short work of.
TEST(CodecTest, EveryModeGivesTheSameBytesOnEveryRunAndThreadAtTheLimitAndOverIt) {
    for (uint64_t size : {kWholeBufferLimit, kWholeBufferLimit + 1}) {
        Bytes payload = testing_support::Compressible(static_cast<size_t>(size), 7);
        const Bytes text = Text(size_t{1} << 18, 7);
        std::copy(text.begin(), text.end(), payload.begin());
        const Bytes reference = testing_support::Deflate(payload);
        for (DeflateMode mode : kModes) {
            SCOPED_TRACE(testing_support::Format("%s, %llu bytes", tarvex::DeflateModeName(mode).data(),
                                                 static_cast<unsigned long long>(size)));
            bool raw = true;
            const Bytes first = Deflated(mode, payload, &raw);
            ASSERT_FALSE(raw);
            std::vector<Bytes> others(2);
            std::vector<std::thread> threads;
            for (Bytes& other : others) {
                threads.emplace_back([&payload, &other, mode] {
                    bool r = true;
                    other = Deflated(mode, payload, &r);
                });
            }
            for (std::thread& t : threads) t.join();
            for (const Bytes& other : others) EXPECT_TRUE(first == other);
            EXPECT_TRUE(first == Deflated(mode, payload, &raw));
            if (mode == DeflateMode::Zlib || size > kWholeBufferLimit) {
                EXPECT_TRUE(first == reference);
            }
            Bytes inflated;
            EXPECT_TRUE(ZlibSound(first, payload.size(), &inflated));
            EXPECT_TRUE(inflated == payload);
            Bytes ours(payload.size());
            EXPECT_EQ(CodecError::None, tarvex::InflatePayload(first.data(), first.size(), ours.data(), ours.size()));
            EXPECT_TRUE(ours == payload);
        }
    }
}

// The payload and the stream in pieces of every size (one byte each way
// included) give the one-shot form's bytes, in every mode and over the limit.
TEST(CodecTest, StreamingInPiecesGivesTheOneShotBytes) {
    struct Case {
        size_t size;
        size_t in;
        size_t out;
    };
    const Case cases[] = {{70000, 1, 1},          {70000, 7, 13},       {300000, 4096, 65536},
                          {300000, 65539, 4093},  {300000, 300000, 1},  {0, 1, 1},
                          {kWholeBufferLimit + 5, 1 << 20, 1 << 16}};
    tarvex::Deflater deflater;  // one for all: nothing carries from stream to stream
    for (const Case& c : cases) {
        // A large payload is a phrase over and over: quick to deflate.
        const Bytes payload = c.size > (size_t{1} << 20) ? testing_support::Compressible(c.size, 3)
                                                          : Text(c.size, static_cast<uint32_t>(c.size));
        for (DeflateMode mode : kModes) {
            SCOPED_TRACE(testing_support::Format("%s, %zu bytes in %zu, out %zu",
                                                 tarvex::DeflateModeName(mode).data(), c.size, c.in, c.out));
            bool raw = false;
            const Bytes whole = Deflated(mode, payload, &raw);
            ASSERT_EQ(CodecError::None, deflater.Begin(mode, payload.size(), payload.size()));
            Bytes stream;
            std::vector<uint8_t> out(c.out);
            size_t fed = 0;
            CodecError error = CodecError::None;
            while (error == CodecError::None && !deflater.Ended()) {
                if (deflater.NeedsPayload()) {
                    const size_t n = std::min(c.in, payload.size() - fed);
                    ASSERT_EQ(CodecError::None, deflater.Feed(payload.data() + fed, n));
                    fed += n;
                }
                size_t written = 0;
                error = deflater.Write(out.data(), out.size(), &written);
                stream.insert(stream.end(), out.begin(), out.begin() + static_cast<long>(written));
            }
            if (raw) {
                EXPECT_EQ(CodecError::Longer, error);
            } else {
                EXPECT_EQ(CodecError::None, error);
                EXPECT_TRUE(stream == whole);
                EXPECT_EQ(stream.size(), deflater.Length());
            }
        }
    }
}

// Payloads whose stream in a mode is exactly as long as they are, or one
// byte longer: noise with zeros behind it, the zeros costing next to nothing.
Bytes PayloadWithStreamLonger(DeflateMode mode, long excess) {
    const Bytes noise = Noise(3000, 5);
    for (size_t zeros = 0; zeros < 400; ++zeros) {
        Bytes payload = noise;
        payload.resize(noise.size() + zeros, 0);
        if (static_cast<long>(StreamOf(mode, payload).size()) - static_cast<long>(payload.size()) == excess) {
            return payload;
        }
    }
    return {};
}

TEST(CodecTest, AStreamNoLongerThanItsPayloadIsKeptAndALongerOneLeavesItRaw) {
    for (DeflateMode mode : kModes) {
        SCOPED_TRACE(tarvex::DeflateModeName(mode).data());
        bool raw = false;
        for (size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{1} << 20}) {
            EXPECT_TRUE(Deflated(mode, Noise(size, 3), &raw).empty());
            EXPECT_TRUE(raw) << size;
        }
        const Bytes exact = PayloadWithStreamLonger(mode, 0);
        ASSERT_FALSE(exact.empty());
        const Bytes stream = Deflated(mode, exact, &raw);
        EXPECT_FALSE(raw);
        EXPECT_EQ(exact.size(), stream.size());
        EXPECT_TRUE(stream == StreamOf(mode, exact));
        const Bytes over = PayloadWithStreamLonger(mode, 1);
        ASSERT_FALSE(over.empty());
        EXPECT_TRUE(Deflated(mode, over, &raw).empty());
        EXPECT_TRUE(raw);
    }
}

TEST(CodecTest, AModeReproducesExactlyTheStreamsItMakes) {
    const Bytes text = Text(200000, 3);
    // A payload shorter than its stream: stored raw, so never reproduced.
    const Bytes payloads[] = {text, Text(40, 9), Bytes(5000, 'x'), Text(3, 1)};
    for (const Bytes& payload : payloads) {
        for (DeflateMode made : kModes) {
            const Bytes stream = StreamOf(made, payload);
            for (DeflateMode tried : kModes) {
                SCOPED_TRACE(testing_support::Format("%zu bytes made %s, tried %s", payload.size(),
                                                     tarvex::DeflateModeName(made).data(),
                                                     tarvex::DeflateModeName(tried).data()));
                bool same = false;
                EXPECT_EQ(CodecError::None, tarvex::Reproduces(tried, payload.data(), payload.size(), stream.data(),
                                                               stream.size(), &same));
                bool raw = false;
                EXPECT_EQ(stream == Deflated(tried, payload, &raw) && !raw, same);
            }
        }
    }
    // Streams no mode makes: another level, a cut or changed copy of one.
    const Bytes level9 = testing_support::DeflateWith(text, 9, Z_DEFAULT_STRATEGY);
    const Bytes fast = StreamOf(DeflateMode::Fast, text);
    const Bytes changed = Flipped(fast, fast.size() / 2, 1);
    const Bytes zlib = StreamOf(DeflateMode::Zlib, text);
    const Bytes cut(zlib.begin(), zlib.end() - 1);
    for (const Bytes* stream : {&level9, &changed, &cut}) {
        for (DeflateMode tried : kModes) {
            bool same = true;
            EXPECT_EQ(CodecError::None,
                      tarvex::Reproduces(tried, text.data(), text.size(), stream->data(), stream->size(), &same));
            EXPECT_FALSE(same);
        }
    }
}

// --- streams made by hand, bit by bit ------------------------------------------

class BitWriter {
public:
    // Header fields and extra bits: lowest bit first.
    void Bits(uint32_t value, unsigned n) {
        for (unsigned i = 0; i < n; ++i) Put((value >> i) & 1);
    }
    // Huffman codes: first bit of the code first.
    void Code(uint32_t code, unsigned length) {
        for (unsigned i = length; i-- > 0;) Put((code >> i) & 1);
    }
    // The deflate data wrapped as a zlib stream of payload.
    Bytes Zlib(const Bytes& payload) const {
        Bytes out;
        out.reserve(2 + bytes_.size() + 4);
        out.push_back(0x78);
        out.push_back(0x9C);
        out.insert(out.end(), bytes_.begin(), bytes_.end());
        const uLong sum = adler32(adler32(0, nullptr, 0), payload.data(), static_cast<uInt>(payload.size()));
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(sum >> shift));
        return out;
    }

private:
    void Put(uint32_t bit) {
        if (used_ % 8 == 0) bytes_.push_back(0);
        bytes_.back() = static_cast<uint8_t>(bytes_.back() | bit << (used_ % 8));
        ++used_;
    }
    Bytes bytes_;
    size_t used_ = 0;
};

// The canonical codes of a list of code lengths.
std::vector<uint32_t> CanonicalCodes(const std::vector<unsigned>& lengths) {
    unsigned count[16] = {};
    for (unsigned l : lengths) ++count[l];
    count[0] = 0;
    uint32_t next[16] = {};
    for (unsigned len = 1, code = 0; len < 16; ++len) {
        code = (code + count[len - 1]) << 1;
        next[len] = code;
    }
    std::vector<uint32_t> codes(lengths.size());
    for (size_t s = 0; s < lengths.size(); ++s) {
        if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
    }
    return codes;
}

// Fixed Huffman codes.
void FixedLiteral(BitWriter& w, unsigned symbol) {
    if (symbol < 144) w.Code(0x30 + symbol, 8);
    else if (symbol < 256) w.Code(0x190 + symbol - 144, 9);
    else if (symbol < 280) w.Code(symbol - 256, 7);
    else w.Code(0xC0 + symbol - 280, 8);
}

// 'a' and a run of 258 more, whose length code is 285 or the 286 zlib refuses.
Bytes FixedLengthCode(unsigned lengthCode) {
    BitWriter w;
    w.Bits(1, 1);
    w.Bits(1, 2);
    FixedLiteral(w, 'a');
    FixedLiteral(w, lengthCode);
    w.Code(0, 5);  // distance 1
    FixedLiteral(w, 256);
    return w.Zlib(Bytes(259, 'a'));
}

// 'a' and 96 runs of 258 more at distance 1, then one from 24577 bytes back
// through distance code 29 or the 30 zlib refuses.
constexpr size_t kFarRunPayload = 1 + 258 * 97;
Bytes FixedDistanceCode(unsigned distanceCode) {
    BitWriter w;
    w.Bits(1, 1);
    w.Bits(1, 2);
    FixedLiteral(w, 'a');
    for (int run = 0; run < 96; ++run) {
        FixedLiteral(w, 285);
        w.Code(0, 5);
    }
    FixedLiteral(w, 285);
    w.Code(distanceCode, 5);
    w.Bits(0, 13);
    FixedLiteral(w, 256);
    return w.Zlib(Bytes(kFarRunPayload, 'a'));
}

// A final dynamic block declaring nlen length and ndist distance codes with
// the lengths given (the rest 0), code lengths sent with 4-bit codes, then
// the symbols (literals and length codes, each length followed by the
// distance code word given as bits).
struct Dynamic {
    unsigned nlen = 258;
    unsigned ndist = 1;
    std::vector<std::pair<unsigned, unsigned>> lengthCodes;    // symbol, code length
    std::vector<std::pair<unsigned, unsigned>> distanceCodes;  // symbol, code length
    std::vector<unsigned> symbols;                             // 256 ends the block
    std::vector<std::pair<uint32_t, unsigned>> distanceWords;  // written after each length symbol
};

Bytes DynamicBlock(const Dynamic& d, const Bytes& payload) {
    std::vector<unsigned> lens(d.nlen + d.ndist, 0);
    for (auto [s, l] : d.lengthCodes) lens[s] = l;
    for (auto [s, l] : d.distanceCodes) lens[d.nlen + s] = l;
    BitWriter w;
    w.Bits(1, 1);
    w.Bits(2, 2);
    w.Bits(d.nlen - 257, 5);
    w.Bits(d.ndist - 1, 5);
    w.Bits(19 - 4, 4);
    for (unsigned s : {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15}) w.Bits(s < 16 ? 4 : 0, 3);
    for (unsigned l : lens) w.Code(l, 4);
    const std::vector<unsigned> litlen(lens.begin(), lens.begin() + d.nlen);
    const std::vector<uint32_t> codes = CanonicalCodes(litlen);
    size_t word = 0;
    for (unsigned s : d.symbols) {
        w.Code(codes[s], litlen[s]);
        if (s > 256) {
            const auto [bits, n] = d.distanceWords[word++];
            w.Code(bits, n);
        }
    }
    return w.Zlib(payload);
}

// 'a' and EOB coded in one bit each, under 286 length codes or the 287
// zlib refuses.
Bytes DeclaredLengthCodes(unsigned nlen) {
    Dynamic d;
    d.nlen = nlen;
    d.lengthCodes = {{'a', 1}, {256, 1}};
    d.symbols = {'a', 256};
    return DynamicBlock(d, Bytes(1, 'a'));
}

// 'a' then a run of 3 at distance 1, whose distance code has one symbol:
// its word 0 is that symbol, zlib refuses the 1 that libdeflate takes alike.
Bytes SingleDistanceCodeWord(uint32_t word) {
    Dynamic d;
    d.lengthCodes = {{'a', 1}, {256, 2}, {257, 2}};
    d.distanceCodes = {{0, 1}};
    d.symbols = {'a', 257, 256};
    d.distanceWords = {{word, 1}};
    return DynamicBlock(d, Bytes(4, 'a'));
}

// 'a's under an empty distance code: four literals, or a run that needs a
// distance the code has none for.
Bytes EmptyDistanceCode(bool run) {
    Dynamic d;
    d.lengthCodes = {{'a', 1}, {256, 2}, {257, 2}};
    d.symbols = run ? std::vector<unsigned>{'a', 257, 256} : std::vector<unsigned>{'a', 'a', 'a', 'a', 256};
    d.distanceWords = {{0, 1}};
    return DynamicBlock(d, Bytes(4, 'a'));
}

// A stream held in memory, given to the Inflater through the source
// interface, failing at will.
class MemorySource : public tarvex::StreamSource {
public:
    explicit MemorySource(const Bytes& stream, bool fail = false) : stream_(stream), fail_(fail) {}
    bool ReadStream(uint64_t at, uint8_t* into, size_t n) override {
        if (fail_ || at + n > stream_.size()) return false;
        std::memcpy(into, stream_.data() + at, n);
        return true;
    }

private:
    const Bytes& stream_;
    bool fail_;
};

// The verdict of one way of reading: the first error met, and the payload.
struct Reading {
    CodecError error = CodecError::None;
    Bytes payload;
};

Reading ReadWith(const Bytes& stream, size_t csize, size_t size, Engine engine, bool fromSource, size_t piece) {
    tarvex::Inflater inflater;
    MemorySource source(stream);
    Reading r;
    r.error = fromSource ? inflater.Begin(&source, csize, size, engine)
                         : inflater.Begin(stream.data(), csize, size, engine);
    r.payload.resize(size);
    for (size_t done = 0; r.error == CodecError::None;) {
        const size_t n = std::min(piece, size - done);
        r.error = inflater.Read(r.payload.data() + done, n);
        done += n;
        if (done == size) break;
    }
    if (r.error == CodecError::None) {
        EXPECT_TRUE(inflater.Ended());
    }
    return r;
}

TEST(CodecTest, BothEnginesAndZlibDrawOneLineBetweenSoundAndDamagedStreams) {
    const Bytes text = Text(100000, 11);
    const Bytes stream = testing_support::Deflate(text);
    const Bytes fast = StreamOf(DeflateMode::Fast, text);
    const Bytes empty = testing_support::Deflate(Bytes{});
    const Bytes abc = testing_support::Deflate(testing_support::TextBytes("abc"));
    const Bytes badSum = Flipped(stream, stream.size() - 1, 0x40);
    const Bytes badData = Flipped(stream, stream.size() / 3, 0x10);
    Bytes extraByte = stream;
    extraByte.push_back(0);
    Bytes secondStream = abc;
    secondStream.insert(secondStream.end(), abc.begin(), abc.end());

    constexpr size_t kAll = SIZE_MAX;
    struct Case {
        const char* what;
        Bytes stream;
        size_t csize;  // bytes of the stream that are the entry's (kAll: every one)
        size_t size;
        bool sound;
    };
    const Case cases[] = {
        {"sound, zlib", stream, kAll, text.size(), true},
        {"sound, libdeflate", fast, kAll, text.size(), true},
        {"empty payload", empty, kAll, 0, true},
        {"an empty payload's stream for 3 bytes", empty, kAll, 3, false},
        {"3 bytes' stream for an empty payload", abc, kAll, 0, false},
        {"cut short by a byte", stream, stream.size() - 1, text.size(), false},
        {"cut short in its checksum", stream, stream.size() - 3, text.size(), false},
        {"cut to half", stream, stream.size() / 2, text.size(), false},
        {"a zero byte after its end", extraByte, kAll, text.size(), false},
        {"a second stream after its end", secondStream, kAll, 3, false},
        {"bad checksum", badSum, kAll, text.size(), false},
        {"bad data", badData, kAll, text.size(), false},
        {"gives more than its size", stream, kAll, text.size() - 1, false},
        {"gives less than its size", stream, kAll, text.size() + 1, false},
        {"no stream at all", stream, 0, 0, false},
        {"more than 1032 times its length", abc, kAll, abc.size() * 1032 + 1, false},
        {"fixed length code 285", FixedLengthCode(285), kAll, 259, true},
        {"fixed length code 286", FixedLengthCode(286), kAll, 259, false},
        {"fixed distance code 29", FixedDistanceCode(29), kAll, kFarRunPayload, true},
        {"fixed distance code 30", FixedDistanceCode(30), kAll, kFarRunPayload, false},
        {"286 length codes declared", DeclaredLengthCodes(286), kAll, 1, true},
        {"287 length codes declared", DeclaredLengthCodes(287), kAll, 1, false},
        {"single distance code, word 0", SingleDistanceCodeWord(0), kAll, 4, true},
        {"single distance code, word 1", SingleDistanceCodeWord(1), kAll, 4, false},
        {"empty distance code unused", EmptyDistanceCode(false), kAll, 4, true},
        {"empty distance code used", EmptyDistanceCode(true), kAll, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t csize = c.csize == kAll ? c.stream.size() : c.csize;
        const Bytes entry(c.stream.begin(), c.stream.begin() + static_cast<long>(std::min(csize, c.stream.size())));
        Bytes reference;
        if (csize > 0) {
            EXPECT_EQ(c.sound, ZlibSound(entry, c.size, &reference));
        }
        if (c.sound && c.size == text.size()) {
            EXPECT_TRUE(reference == text);
        }
        Bytes oneShot(c.size);
        EXPECT_EQ(c.sound ? CodecError::None : CodecError::Damaged,
                  tarvex::InflatePayload(c.stream.data(), csize, oneShot.data(), c.size));
        if (c.sound) {
            EXPECT_TRUE(oneShot == reference);
        }
        for (Engine engine : {Engine::Zlib, Engine::Libdeflate}) {
            for (bool fromSource : {false, true}) {
                for (size_t piece : {c.size, size_t{1}, size_t{7}, size_t{4096}}) {
                    SCOPED_TRACE(testing_support::Format("%s, %s, pieces of %zu",
                                                         engine == Engine::Zlib ? "zlib" : "libdeflate",
                                                         fromSource ? "source" : "memory", piece));
                    const Reading r = ReadWith(c.stream, csize, c.size, engine, fromSource, std::max<size_t>(piece, 1));
                    EXPECT_EQ(c.sound ? CodecError::None : CodecError::Damaged, r.error);
                    if (c.sound) {
                        EXPECT_TRUE(r.payload == reference);
                    }
                }
            }
        }
    }
}

// zlib finds an extra byte only at the end, and says so with the last
// payload byte; every later Read repeats it. A failing source is the
// source's failure, not damage.
TEST(CodecTest, TheReadThatDeliversTheLastByteKnowsWhetherTheStreamEndsThere) {
    const Bytes text = Text(50000, 2);
    Bytes stream = testing_support::Deflate(text);
    stream.push_back(0);
    for (Engine engine : {Engine::Zlib, Engine::Libdeflate}) {
        tarvex::Inflater inflater;
        ASSERT_EQ(CodecError::None, inflater.Begin(stream.data(), stream.size(), text.size(), engine));
        Bytes payload(text.size());
        const size_t firstPart = text.size() - 10;
        const CodecError first = inflater.Read(payload.data(), firstPart);
        if (engine == Engine::Zlib) {
            EXPECT_EQ(CodecError::None, first);
            EXPECT_TRUE(std::equal(text.begin(), text.begin() + static_cast<long>(firstPart), payload.begin()));
            EXPECT_EQ(10u, inflater.Remaining());
            EXPECT_EQ(CodecError::Damaged, inflater.Read(payload.data() + firstPart, 10));
        } else {
            EXPECT_EQ(CodecError::Damaged, first);  // the whole stream is met at once
        }
        EXPECT_EQ(CodecError::Damaged, inflater.Read(payload.data(), 0));
        EXPECT_FALSE(inflater.Ended());
        EXPECT_EQ(CodecError::BadCall, inflater.Read(payload.data(), text.size() + 1));

        MemorySource failing(stream, true);
        ASSERT_EQ(CodecError::None, inflater.Begin(&failing, stream.size() - 1, text.size(), engine));
        EXPECT_EQ(CodecError::SourceFailed, inflater.Read(payload.data(), payload.size()));
    }
}

TEST(CodecTest, Crc32IsZlibsInAnyPieces) {
    const Bytes bytes = Noise(100003, 4);
    for (size_t n : {size_t{0}, size_t{1}, size_t{31}, size_t{4096}, bytes.size()}) {
        const uLong reference = crc32(0, bytes.data(), static_cast<uInt>(n));
        EXPECT_EQ(reference, tarvex::Crc32(0, bytes.data(), n)) << n;
        uint32_t pieces = 0;
        for (size_t at = 0; at < n; at += 777) pieces = tarvex::Crc32(pieces, bytes.data() + at, std::min<size_t>(777, n - at));
        EXPECT_EQ(reference, pieces) << n;
    }
    EXPECT_EQ(0x12345678u, tarvex::Crc32(0x12345678u, nullptr, 0));
}

}  // namespace
