// Arbitrary bytes as a stored stream: both inflate engines, read whole and
// in pieces, from memory and from a source, must give zlib's own verdict
// (sound: exactly the claimed size, ending at the last byte) and zlib's
// bytes. The same bytes taken as a payload go through every deflate mode,
// fed and taken in pieces, and must come out as the one-shot stream, which
// zlib and both engines inflate back and which its mode reproduces.
//
// Input: byte 0 picks the piece sizes, bytes 1-3 (little-endian, 20 bits)
// the payload size the entry claims, the rest is the stream.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "archive/codec.h"
#include "fuzz/fuzz_support.h"

namespace {

using tarvex::CodecError;
using tarvex::DeflateMode;
using tarvex::Engine;
using Bytes = std::vector<uint8_t>;

constexpr size_t kPieces[8] = {1, 2, 7, 64, 1000, 4096, 65536, SIZE_MAX};
// Payloads deflated in every mode at most this long: level 12 is slow.
constexpr size_t kMostDeflated = 16384;

class MemorySource : public tarvex::StreamSource {
public:
    MemorySource(const uint8_t* stream, size_t n) : stream_(stream), n_(n) {}
    bool ReadStream(uint64_t at, uint8_t* into, size_t n) override {
        FUZZ_CHECK(at <= n_ && n <= n_ - at, "read past the stream");
        // From a copy, so that a read past what was asked is caught.
        Bytes copy(stream_ + at, stream_ + at + n);
        std::memcpy(into, copy.data(), n);
        return true;
    }

private:
    const uint8_t* stream_;
    size_t n_;
};

// zlib's verdict: sound, with its payload, or not.
bool ZlibSound(const uint8_t* stream, size_t csize, size_t size, Bytes* payload) {
    if (csize == 0) return false;
    payload->resize(size + 1);
    uLongf length = payload->size();
    uLong used = csize;
    const int rc = uncompress2(payload->data(), &length, stream, &used);
    if (rc != Z_OK || length != size || used != csize) return false;
    payload->resize(size);
    return true;
}

// One way of reading: its verdict, and the payload when sound.
bool ReadWith(const uint8_t* stream, size_t csize, size_t size, Engine engine, bool fromSource, size_t piece,
              Bytes* payload) {
    tarvex::Inflater inflater;
    MemorySource source(stream, csize);
    CodecError error = fromSource ? inflater.Begin(&source, csize, size, engine)
                                  : inflater.Begin(stream, csize, size, engine);
    payload->assign(error == CodecError::None ? size : 0, 0);
    for (size_t done = 0; error == CodecError::None;) {
        const size_t n = std::min(piece, size - done);
        error = inflater.Read(payload->data() + done, n);
        done += n;
        if (done == size) break;
    }
    FUZZ_CHECK(error == CodecError::None || error == CodecError::Damaged, std::to_string(static_cast<int>(error)));
    FUZZ_CHECK((error == CodecError::None) == inflater.Ended(), "ended without its verdict");
    return error == CodecError::None;
}

void CheckInflate(const uint8_t* stream, size_t csize, size_t size, size_t piece) {
    Bytes reference;
    const bool sound = ZlibSound(stream, csize, size, &reference);
    const std::string what = std::to_string(csize) + " bytes for " + std::to_string(size);
    Bytes payload;
    for (Engine engine : {Engine::Libdeflate, Engine::Zlib}) {
        for (bool fromSource : {false, true}) {
            for (size_t p : {SIZE_MAX, piece}) {
                const bool ours = ReadWith(stream, csize, size, engine, fromSource, p, &payload);
                FUZZ_CHECK(ours == sound, what + (engine == Engine::Zlib ? ", zlib engine" : ", libdeflate engine"));
                if (sound) FUZZ_CHECK(payload == reference, what + ", payload");
            }
        }
    }
    payload.assign(size, 0);
    FUZZ_CHECK((tarvex::InflatePayload(stream, csize, payload.data(), size) == CodecError::None) == sound,
               what + ", one shot");
    if (sound) FUZZ_CHECK(payload == reference, what + ", one-shot payload");

    if (!sound || size > kMostDeflated) return;
    // A sound stream is reproduced by a mode exactly when the mode makes it.
    for (DeflateMode mode : {DeflateMode::Zlib, DeflateMode::Fast, DeflateMode::Best}) {
        platform::ByteBuffer made;
        bool raw = false;
        FUZZ_CHECK(tarvex::DeflatePayload(mode, reference.data(), size, &made, &raw) == CodecError::None, "deflate");
        bool same = false;
        FUZZ_CHECK(tarvex::Reproduces(mode, reference.data(), size, stream, csize, &same) == CodecError::None,
                   "reproduces");
        const bool equal = !raw && made.size() == csize && std::equal(made.begin(), made.end(), stream);
        FUZZ_CHECK(same == equal, what + ", mode " + std::string(tarvex::DeflateModeName(mode)));
    }
}

// The payload's stream in a mode, fed and taken in pieces, is the one-shot
// stream; that inflates back with zlib and with both engines.
void CheckDeflate(const uint8_t* payload, size_t size, DeflateMode mode, size_t in, size_t out) {
    platform::ByteBuffer whole;
    bool raw = false;
    FUZZ_CHECK(tarvex::DeflatePayload(mode, payload, size, &whole, &raw) == CodecError::None, "deflate");
    FUZZ_CHECK(raw == whole.empty(), "raw with a stream");
    tarvex::Deflater deflater;
    FUZZ_CHECK(deflater.Begin(mode, size, size) == CodecError::None, "begin");
    Bytes stream;
    Bytes space(std::min(out, std::max<size_t>(deflater.WholeSpace(), 1)));
    size_t fed = 0;
    CodecError error = CodecError::None;
    while (error == CodecError::None && !deflater.Ended()) {
        if (deflater.NeedsPayload()) {
            const size_t n = std::min(in, size - fed);
            FUZZ_CHECK(deflater.Feed(payload + fed, n) == CodecError::None, "feed");
            fed += n;
        }
        size_t written = 0;
        error = deflater.Write(space.data(), space.size(), &written);
        stream.insert(stream.end(), space.begin(), space.begin() + static_cast<long>(written));
    }
    if (raw) {
        FUZZ_CHECK(error == CodecError::Longer, "pieces kept what the whole left raw");
        return;
    }
    FUZZ_CHECK(error == CodecError::None, "pieces left raw what the whole kept");
    FUZZ_CHECK(stream.size() == whole.size() && std::equal(stream.begin(), stream.end(), whole.begin()),
               "pieces differ from the whole");
    FUZZ_CHECK(stream.size() <= size, "longer than its payload");
    Bytes back;
    FUZZ_CHECK(ZlibSound(stream.data(), stream.size(), size, &back), "zlib refuses it");
    FUZZ_CHECK(back.size() == size && std::equal(back.begin(), back.end(), payload), "zlib gives other bytes");
    for (Engine engine : {Engine::Libdeflate, Engine::Zlib}) {
        FUZZ_CHECK(ReadWith(stream.data(), stream.size(), size, engine, false, in, &back), "we refuse it");
        FUZZ_CHECK(std::equal(back.begin(), back.end(), payload), "we give other bytes");
    }
    bool same = false;
    FUZZ_CHECK(tarvex::Reproduces(mode, payload, size, stream.data(), stream.size(), &same) == CodecError::None &&
                   same,
               "its own mode does not reproduce it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t pick = data[0];
    const size_t claimed = (size_t{data[1]} | size_t{data[2]} << 8 | size_t{data[3]} << 16) & 0xFFFFF;
    const uint8_t* stream = data + 4;
    const size_t csize = size - 4;
    CheckInflate(stream, csize, claimed, kPieces[pick & 7]);
    if (csize <= kMostDeflated) {
        const DeflateMode mode = static_cast<DeflateMode>((pick >> 6) % 3);
        CheckDeflate(stream, csize, mode, kPieces[(pick >> 3) & 7], kPieces[((pick >> 3) + pick) & 7]);
    }
    return 0;
}
