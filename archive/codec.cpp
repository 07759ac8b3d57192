#include "archive/codec.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <libdeflate.h>
#include <new>
#include <zlib.h>

#include "archive/format.h"
#include "platform/file.h"
#include "platform/little_endian.h"
#include "platform/per_thread.h"

namespace tarvex {
namespace {

// Stream pieces read from a StreamSource for zlib.
constexpr size_t kReadPieceSize = size_t{1} << 16;
// Stream compared at a time while a zlib stream is checked against a stored one.
constexpr size_t kComparePieceSize = size_t{1} << 16;
// Somewhere for an engine to point at when there are no bytes; with no
// room to write, neither engine writes there.
uint8_t noBytes[1] = {0};

int LibdeflateLevel(DeflateMode mode) { return mode == DeflateMode::Best ? 12 : 6; }

// libdeflate's compressors and decompressor of this thread, made when first
// needed and freed when the thread ends: a compressor at level 12 takes
// long to set up, so each is made once per thread.
class LibdeflateState {
public:
    LibdeflateState() = default;
    LibdeflateState(const LibdeflateState&) = delete;
    LibdeflateState& operator=(const LibdeflateState&) = delete;
    ~LibdeflateState() {
        libdeflate_free_compressor(fast_);
        libdeflate_free_compressor(best_);
        libdeflate_free_decompressor(decompressor_);
    }
    // Null when out of memory.
    libdeflate_compressor* Compressor(DeflateMode mode) {
        libdeflate_compressor*& c = mode == DeflateMode::Best ? best_ : fast_;
        if (c == nullptr) c = libdeflate_alloc_compressor(LibdeflateLevel(mode));
        return c;
    }
    libdeflate_decompressor* Decompressor() {
        if (decompressor_ == nullptr) decompressor_ = libdeflate_alloc_decompressor();
        return decompressor_;
    }

private:
    libdeflate_compressor* fast_ = nullptr;
    libdeflate_compressor* best_ = nullptr;
    libdeflate_decompressor* decompressor_ = nullptr;
};

LibdeflateState& ThreadLibdeflate() {
    thread_local platform::PerThread<LibdeflateState> state;
    return state.Get();
}

unsigned ZlibPiece(size_t n) { return static_cast<unsigned>(std::min<size_t>(n, UINT_MAX)); }

}  // namespace

// --- modes and engines ---------------------------------------------------------

std::string_view DeflateModeName(DeflateMode mode) {
    switch (mode) {
    case DeflateMode::Zlib: return "zlib";
    case DeflateMode::Fast: return "fast";
    case DeflateMode::Best: return "best";
    }
    return "zlib";
}

bool ParseDeflateMode(std::string_view text, DeflateMode* mode) {
    for (DeflateMode m : {DeflateMode::Zlib, DeflateMode::Fast, DeflateMode::Best}) {
        const std::string_view name = DeflateModeName(m);
        if (text.size() != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < text.size() && same; ++i) {
            const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
            same = c == name[i];
        }
        if (same) {
            *mode = m;
            return true;
        }
    }
    return false;
}

Engine DeflateEngineFor(DeflateMode mode, uint64_t size) {
    return mode == DeflateMode::Zlib || size > kWholeBufferLimit ? Engine::Zlib : Engine::Libdeflate;
}

Engine InflateEngineFor(uint64_t csize, uint64_t size) {
    return size <= kWholeBufferLimit && csize <= kWholeBufferLimit ? Engine::Libdeflate : Engine::Zlib;
}

// --- deflating -----------------------------------------------------------------

struct Deflater::Zlib {
    z_stream zs{};
    bool ready = false;
    ~Zlib() {
        if (ready) deflateEnd(&zs);
    }
};

Deflater::Deflater() = default;
Deflater::~Deflater() = default;

CodecError Deflater::Fail(CodecError error) {
    error_ = error;
    return error;
}

CodecError Deflater::Begin(DeflateMode mode, uint64_t size, uint64_t limit) {
    mode_ = mode;
    engine_ = DeflateEngineFor(mode, size);
    begun_ = true;
    ended_ = false;
    error_ = CodecError::None;
    size_ = size;
    limit_ = limit;
    fed_ = 0;
    length_ = 0;
    piece_ = nullptr;
    pieceLeft_ = 0;
    whole_ = noBytes;
    streamLength_ = 0;
    compressed_ = false;
    if (engine_ == Engine::Libdeflate) {
        libdeflate_compressor* c = ThreadLibdeflate().Compressor(mode);
        if (c == nullptr) return Fail(CodecError::NoMemory);
        wholeSpace_ = libdeflate_zlib_compress_bound(c, static_cast<size_t>(size));
        return CodecError::None;
    }
    if (!zlib_) {
        zlib_.reset(new (std::nothrow) Zlib());
        if (!zlib_) return Fail(CodecError::NoMemory);
    }
    z_stream* zs = &zlib_->zs;
    if (zlib_->ready) {
        deflateReset(zs);
    } else if (deflateInit(zs, Z_DEFAULT_COMPRESSION) == Z_OK) {  // as compress() sets it up
        zlib_->ready = true;
    } else {
        return Fail(CodecError::NoMemory);
    }
    zs->next_in = noBytes;
    zs->avail_in = 0;
    const uint64_t bound = compressBound(static_cast<uLong>(size));
    wholeSpace_ = static_cast<size_t>(std::max<uint64_t>(std::min(limit, bound), 1));
    return CodecError::None;
}

bool Deflater::NeedsPayload() const {
    if (!begun_ || ended_ || error_ != CodecError::None || fed_ == size_) return false;
    if (engine_ == Engine::Libdeflate) return true;
    return pieceLeft_ == 0 && zlib_->zs.avail_in == 0;
}

CodecError Deflater::Feed(const uint8_t* piece, size_t n) {
    if (error_ != CodecError::None) return error_;
    if (!NeedsPayload() || n == 0 || n > size_ - fed_) return CodecError::BadCall;
    if (engine_ == Engine::Zlib) {
        piece_ = piece;
        pieceLeft_ = n;
    } else if (fed_ == 0 && n == size_) {
        whole_ = piece;
    } else {
        if (fed_ == 0 && platform::ResizeBuffer(&gathered_, static_cast<size_t>(size_)) != 0) {
            return Fail(CodecError::NoMemory);
        }
        std::memcpy(gathered_.data() + fed_, piece, n);
        whole_ = gathered_.data();
    }
    fed_ += n;
    return CodecError::None;
}

CodecError Deflater::Write(uint8_t* out, size_t space, size_t* written) {
    *written = 0;
    if (!begun_ || space == 0) return CodecError::BadCall;
    if (error_ != CodecError::None) return error_;
    if (ended_) return CodecError::None;
    return engine_ == Engine::Zlib ? WriteZlib(out, space, written) : WriteLibdeflate(out, space, written);
}

// zlib is fed with Z_NO_FLUSH while payload is still to come and with
// Z_FINISH once all of it is in, as compress() does: the stream does not
// depend on the pieces either side is handed in. The output space is cut at
// the limit; a stream that has reached it and still gives a byte is longer.
CodecError Deflater::WriteZlib(uint8_t* out, size_t space, size_t* written) {
    z_stream* zs = &zlib_->zs;
    // The space ends at the limit or before it.
    const bool limited = limit_ - length_ <= space;
    const size_t room = limited ? static_cast<size_t>(limit_ - length_) : space;
    uint8_t spare = 0;
    size_t done = 0;
    for (;;) {
        if (done == room && !limited) break;
        const bool probe = done == room;  // any byte more passes the limit
        if (zs->avail_in == 0 && pieceLeft_ > 0) {
            zs->next_in = const_cast<Bytef*>(piece_);
            zs->avail_in = ZlibPiece(pieceLeft_);
            piece_ += zs->avail_in;
            pieceLeft_ -= zs->avail_in;
        }
        zs->next_out = probe ? &spare : out + done;
        zs->avail_out = probe ? 1 : ZlibPiece(room - done);
        const unsigned before = zs->avail_out;
        const int rc = deflate(zs, fed_ == size_ && pieceLeft_ == 0 ? Z_FINISH : Z_NO_FLUSH);
        const size_t made = before - zs->avail_out;
        if (probe && made > 0) return Fail(CodecError::Longer);
        if (!probe) done += made;
        if (rc == Z_STREAM_END) {
            ended_ = true;
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail(CodecError::BadCall);
        if (zs->avail_in == 0 && pieceLeft_ == 0 && fed_ < size_) break;  // the payload is due
        if (rc == Z_BUF_ERROR) return Fail(CodecError::BadCall);        // no progress: cannot happen
    }
    *written = done;
    length_ += done;
    return CodecError::None;
}

// The whole stream is made at once when the whole payload is in: into the
// caller's space when it holds libdeflate's bound, else into stream_ and
// handed out from there. libdeflate needs room beyond the stream it makes,
// so it always gets its bound and the limit is checked on the result.
CodecError Deflater::WriteLibdeflate(uint8_t* out, size_t space, size_t* written) {
    if (!compressed_) {
        if (fed_ < size_) return CodecError::None;
        libdeflate_compressor* c = ThreadLibdeflate().Compressor(mode_);
        if (c == nullptr) return Fail(CodecError::NoMemory);
        const size_t bound = wholeSpace_;
        uint8_t* into = out;
        if (space < bound) {
            if (stream_.size() < bound && platform::ResizeBuffer(&stream_, bound) != 0) {
                return Fail(CodecError::NoMemory);
            }
            into = stream_.data();
        }
        const size_t n = libdeflate_zlib_compress(c, whole_, static_cast<size_t>(size_), into, bound);
        if (n == 0 || n > limit_) return Fail(CodecError::Longer);
        compressed_ = true;
        streamLength_ = n;
        if (into == out) {
            *written = n;
            length_ = n;
            ended_ = true;
            return CodecError::None;
        }
    }
    const size_t n = std::min(space, streamLength_ - static_cast<size_t>(length_));
    std::memcpy(out, stream_.data() + length_, n);
    *written = n;
    length_ += n;
    ended_ = length_ == streamLength_;
    return CodecError::None;
}

namespace {

Deflater& ThreadDeflater() {
    thread_local platform::PerThread<Deflater> deflater;
    return deflater.Get();
}

// *head: the first two bytes of every stream the engine makes in mode, the
// zlib header, which tells the level and nothing of the payload. Found once
// per thread by making the stream of an empty payload.
CodecError StreamHead(Engine engine, DeflateMode mode, uint16_t* head) {
    thread_local std::array<uint16_t, 3> heads{};
    const DeflateMode as = engine == Engine::Zlib ? DeflateMode::Zlib : mode;
    uint16_t& known = heads[static_cast<size_t>(as)];
    if (known == 0) {
        Deflater& deflater = ThreadDeflater();
        uint8_t stream[64];
        size_t length = 0;
        CodecError error = deflater.Begin(as, 0, sizeof stream);
        while (error == CodecError::None && !deflater.Ended()) {
            size_t written = 0;
            error = deflater.Write(stream + length, sizeof stream - length, &written);
            length += written;
        }
        if (error != CodecError::None) return error;
        known = static_cast<uint16_t>(stream[0] << 8 | stream[1]);
    }
    *head = known;
    return CodecError::None;
}

}  // namespace

CodecError DeflatePayload(DeflateMode mode, const uint8_t* payload, size_t size, platform::ByteBuffer* stream,
                          bool* raw) {
    *raw = false;
    stream->clear();
    Deflater& deflater = ThreadDeflater();
    CodecError error = deflater.Begin(mode, size, size);
    if (error == CodecError::None && size > 0) error = deflater.Feed(payload, size);
    if (error == CodecError::None && platform::ResizeBuffer(stream, deflater.WholeSpace()) != 0) {
        error = CodecError::NoMemory;
    }
    size_t length = 0;
    while (error == CodecError::None && !deflater.Ended()) {
        size_t written = 0;
        error = deflater.Write(stream->data() + length, stream->size() - length, &written);
        length += written;
    }
    if (error == CodecError::Longer) {
        stream->clear();
        *raw = true;
        return CodecError::None;
    }
    if (error != CodecError::None) {
        stream->clear();
        return error;
    }
    stream->resize(length);
    return CodecError::None;
}

CodecError StreamLevel(DeflateMode mode, uint64_t size, unsigned* level) {
    uint16_t head = 0;
    if (CodecError error = StreamHead(DeflateEngineFor(mode, size), mode, &head); error != CodecError::None) {
        return error;
    }
    *level = head >> 6 & 3;
    return CodecError::None;
}

CodecError Reproduces(DeflateMode mode, const uint8_t* payload, size_t size, const uint8_t* stream, size_t csize,
                      bool* same) {
    *same = false;
    const Engine engine = DeflateEngineFor(mode, size);
    uint16_t head = 0;
    if (CodecError error = StreamHead(engine, mode, &head); error != CodecError::None) return error;
    if (csize < 2 || csize > size || (stream[0] << 8 | stream[1]) != head) return CodecError::None;
    Deflater& deflater = ThreadDeflater();
    CodecError error = deflater.Begin(mode, size, csize);
    if (error == CodecError::None && size > 0) error = deflater.Feed(payload, size);
    thread_local platform::PerThread<platform::ByteBuffer> scratchOfThread;
    platform::ByteBuffer& scratch = scratchOfThread.Get();
    const size_t space =
        engine == Engine::Libdeflate ? deflater.WholeSpace() : std::min(deflater.WholeSpace(), kComparePieceSize);
    if (error == CodecError::None && scratch.size() < space && platform::ResizeBuffer(&scratch, space) != 0) {
        error = CodecError::NoMemory;
    }
    size_t at = 0;
    while (error == CodecError::None && !deflater.Ended()) {
        size_t written = 0;
        error = deflater.Write(scratch.data(), space, &written);
        if (error != CodecError::None) break;
        if (std::memcmp(scratch.data(), stream + at, written) != 0) return CodecError::None;
        at += written;
    }
    if (error == CodecError::Longer) return CodecError::None;
    if (error != CodecError::None) return error;
    *same = at == csize;
    return CodecError::None;
}

// --- zlib's line on what a stream may hold -------------------------------------
//
// libdeflate inflates a few streams that zlib refuses: length codes 286 and
// 287 and distance codes 30 and 31 in fixed blocks; more than 286 length or
// 30 distance codes declared in a dynamic block; a run of code lengths that
// reaches past the declared count; and, in use, the unassigned half of a
// code of one symbol or an empty distance code. No encoder writes any of
// them, and zlib (and so the game and every reader built on it) calls such a
// stream damaged; so must the archive, with either engine. After libdeflate
// has taken a stream, FollowsZlibRules walks its blocks for exactly these.
// Nothing in the data of a block whose header is sound and whose codes are
// complete can be one of them; the data of such a final block is not walked.
namespace {

// Reads a deflate stream's bits, first bit first, from a buffer that holds
// it whole.
class BitReader {
public:
    BitReader(const uint8_t* bytes, size_t n) : bytes_(bytes), n_(n) {}

    // At least 56 bits in hand; past the end come zero bits.
    void Refill() {
        if (next_ + 8 <= n_) {
            bits_ |= platform::GetU64(bytes_ + next_) << count_;
            next_ += 7 - ((count_ >> 3) & 7);
            count_ |= 56;
            return;
        }
        while (count_ < 56) {
            if (next_ < n_) bits_ |= uint64_t{bytes_[next_]} << count_;
            ++next_;
            count_ += 8;
        }
    }
    unsigned Count() const { return count_; }
    uint32_t Peek(unsigned n) const { return static_cast<uint32_t>(bits_ & ((uint64_t{1} << n) - 1)); }
    void Drop(unsigned n) {
        bits_ >>= n;
        count_ -= n;
    }
    uint32_t Take(unsigned n) {
        const uint32_t v = Peek(n);
        Drop(n);
        return v;
    }
    // True once bits past the end have been taken.
    bool Past() const { return next_ * 8 - count_ > n_ * 8; }
    // Drops the rest of the current byte; the offset of the next one.
    size_t AlignedOffset() {
        Drop(count_ & 7);
        return next_ - count_ / 8;
    }
    // Goes on from the byte at offset, with nothing in hand.
    void Restart(size_t offset) {
        next_ = offset;
        bits_ = 0;
        count_ = 0;
    }

private:
    const uint8_t* bytes_;
    size_t n_;
    size_t next_ = 0;  // bytes loaded, counting zero bytes past the end
    uint64_t bits_ = 0;
    unsigned count_ = 0;
};

// What a code word stands for, as far as the walk cares: in block data a
// literal, a length, the end or a distance; in a header, the code length
// symbol itself. And two marks: a code word longer than the first table
// (its entry points into a second table), and bits that are no code word or
// stand for what zlib refuses.
enum Meaning : uint32_t { kLiteral, kLength, kEnd, kDistance, kSub = 0xFE, kRefused = 0xFF };

// Per symbol of each alphabet: its meaning << 8 | its extra bits.
struct Alphabets {
    uint32_t lengths[288];
    uint32_t distances[32];
    uint32_t codeLengths[19];
    Alphabets() {
        static const uint8_t lengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        for (unsigned s = 0; s < 256; ++s) lengths[s] = kLiteral << 8;
        lengths[256] = kEnd << 8;
        for (unsigned s = 257; s < 286; ++s) lengths[s] = kLength << 8 | lengthExtra[s - 257];
        lengths[286] = lengths[287] = kRefused << 8;  // zlib has no length for these
        for (unsigned s = 0; s < 30; ++s) distances[s] = kDistance << 8 | (s < 4 ? 0 : s / 2 - 1);
        distances[30] = distances[31] = kRefused << 8;  // nor a distance for these
        for (unsigned s = 0; s < 19; ++s) codeLengths[s] = s << 8;
    }
};

const Alphabets& Meanings() {
    static const Alphabets alphabets;
    return alphabets;
}

// The bits of v (below 2^15) in reverse order over len bits: code words are
// sent first bit first, so a table indexed by the next bits of the stream
// holds each code word reversed.
uint32_t Reversed(uint32_t v, unsigned len) {
    static const auto table = [] {
        std::array<uint8_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            unsigned r = 0;
            for (unsigned b = 0; b < 8; ++b) r |= ((i >> b) & 1) << (7 - b);
            t[i] = static_cast<uint8_t>(r);
        }
        return t;
    }();
    return (uint32_t{table[v & 0xFF]} << 8 | table[v >> 8 & 0xFF]) >> (16 - len);
}

// How a code's lengths make a code: Complete, Single (one code word of one
// bit), Empty, or Bad (over-subscribed, or incomplete otherwise); zlib takes
// the middle two only for the codes of block data.
enum class CodeKind { Complete, Single, Empty, Bad };

// The count of code words of each length, and their kind.
CodeKind CountLengths(const uint8_t* lengths, unsigned n, uint16_t count[16]) {
    std::fill(count, count + 16, 0);
    for (unsigned s = 0; s < n; ++s) ++count[lengths[s]];
    count[0] = 0;
    int left = 1;
    unsigned max = 0;
    for (unsigned len = 1; len <= 15; ++len) {
        left = (left << 1) - count[len];
        if (left < 0) return CodeKind::Bad;
        if (count[len] != 0) max = len;
    }
    return left == 0 ? CodeKind::Complete : max == 0 ? CodeKind::Empty : max == 1 ? CodeKind::Single : CodeKind::Bad;
}

// A canonical Huffman code decoded through a table of its first kBits bits;
// a longer code word's entry there points to a second table of the next
// kMaxLength - kBits bits. Each entry holds what the code word stands for
// << 8 | the bits it takes with its extra bits (and, for kSub, the second
// table's offset << 16). A code of literals can also pack literals: an
// entry then stands for every whole literal code word that the first kBits
// bits hold, one after another, and takes all their bits; the walk needs
// only their lengths.
template <unsigned kBits, unsigned kSymbols, unsigned kMaxLength>
struct Code {
    static constexpr unsigned kSubBits = kMaxLength - kBits;
    uint32_t table[1u << kBits];
    // A complete code has at most kSymbols / 2 code words' beginnings with
    // longer code words behind them.
    uint32_t sub[(kSymbols / 2 + 1) << kSubBits];

    // Builds the code of lengths[0..n) (n <= kSymbols, no length above
    // kMaxLength) over meanings; kind is CountLengths's answer for them,
    // and not Bad.
    void Build(const uint8_t* lengths, unsigned n, const uint16_t count[16], CodeKind kind, const uint32_t* meanings,
               bool packLiterals) {
        uint16_t offset[16];
        uint16_t symbol[kSymbols];
        offset[1] = 0;
        for (unsigned len = 1; len < 15; ++len) offset[len + 1] = static_cast<uint16_t>(offset[len] + count[len]);
        unsigned total = 0;
        for (unsigned s = 0; s < n; ++s) {
            if (lengths[s] != 0) {
                symbol[offset[lengths[s]]++] = static_cast<uint16_t>(s);
                ++total;
            }
        }
        // Only an incomplete code leaves bits that are no code word.
        if (kind != CodeKind::Complete) std::fill(table, table + (1u << kBits), kRefused << 8);
        unsigned code = 0;
        unsigned index = 0;
        unsigned subs = 0;
        unsigned prefix = ~0u;
        unsigned base = 0;
        for (unsigned len = 1; len <= kMaxLength && index < total; ++len) {
            for (unsigned i = 0; i < count[len]; ++i, ++code, ++index) {
                const uint32_t entry = meanings[symbol[index]] + len;
                const uint32_t reversed = Reversed(code, len);
                if (len <= kBits) {
                    for (uint32_t at = reversed; at < (1u << kBits); at += 1u << len) table[at] = entry;
                    continue;
                }
                // Code words of one beginning are consecutive numbers.
                const unsigned first = reversed & ((1u << kBits) - 1);
                if (first != prefix) {
                    prefix = first;
                    base = subs++ << kSubBits;
                    table[first] = kSub << 8 | base << 16;
                }
                for (uint32_t at = reversed >> kBits; at < (1u << kSubBits); at += 1u << (len - kBits)) {
                    sub[base + at] = entry;
                }
            }
            code <<= 1;
        }
        if (packLiterals) PackLiterals();
    }

    // The entry of the code word at the start of ahead, the next kMaxLength
    // bits.
    uint32_t Entry(uint32_t ahead) const {
        const uint32_t entry = table[ahead & ((1u << kBits) - 1)];
        if constexpr (kSubBits == 0) return entry;
        if ((entry >> 8 & 0xFF) != kSub) return entry;
        return sub[(entry >> 16) + ((ahead >> kBits) & ((1u << kSubBits) - 1))];
    }

private:
    // An index's first literal is followed by the literals its lower
    // indexes (the same bits, shifted) begin with, as far as their code
    // words lie whole within the index's bits. From the top down, so that
    // the lower entries read are still single literals.
    void PackLiterals() {
        for (uint32_t i = 1u << kBits; i-- > 0;) {
            uint32_t entry = table[i];
            if (entry >> 8 != kLiteral) continue;
            uint32_t taken = entry & 0xFF;
            for (;;) {
                const uint32_t next = table[i >> taken];
                if (next >> 8 != kLiteral || taken + (next & 0xFF) > kBits) break;
                taken += next & 0xFF;
            }
            table[i] = kLiteral << 8 | taken;
        }
    }
};

using LengthCode = Code<10, 288, 15>;
using DistanceCode = Code<9, 32, 15>;
using Precode = Code<7, 19, 7>;

constexpr uint8_t kPrecodeOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

struct FixedCodes {
    LengthCode lengths;
    DistanceCode distances;
    FixedCodes() {
        uint8_t l[288];
        std::fill(l, l + 144, 8);
        std::fill(l + 144, l + 256, 9);
        std::fill(l + 256, l + 280, 7);
        std::fill(l + 280, l + 288, 8);
        uint16_t count[16];
        lengths.Build(l, 288, count, CountLengths(l, 288, count), Meanings().lengths, true);
        uint8_t d[32];
        std::fill(d, d + 32, 5);
        distances.Build(d, 32, count, CountLengths(d, 32, count), Meanings().distances, false);
    }
};

// The code words of one Huffman block up to its end, refusing what zlib
// refuses in block data: bits that are no code word, length codes past 285
// and distance codes past 29. A length and its distance take at most 48
// bits with their extra bits, packed literals at most 10. The reader is
// worked on as a local copy, so that its state stays in registers.
bool WalkBlockData(BitReader& reader, const LengthCode& lengths, const DistanceCode& distances) {
    BitReader bits = reader;
    for (;;) {
        if (bits.Count() < 48) {
            bits.Refill();
            if (bits.Past()) return false;
        }
        const uint32_t entry = lengths.Entry(bits.Peek(15));
        bits.Drop(entry & 0xFF);
        const uint32_t meaning = entry >> 8 & 0xFF;
        if (meaning == kLiteral) continue;
        if (meaning != kLength) {
            reader = bits;
            return meaning == kEnd;
        }
        const uint32_t distance = distances.Entry(bits.Peek(15));
        if ((distance >> 8 & 0xFF) != kDistance) return false;
        bits.Drop(distance & 0xFF);
    }
}

// Reads a dynamic block's header; false when zlib refuses it. *strict: both
// codes are complete, so that nothing in the block's data can be refused.
// The codes are built only when walk is set or they are not both complete:
// only then is the data walked.
bool ReadDynamicHeader(BitReader& bits, bool walk, LengthCode* lengths, DistanceCode* distances, bool* strict) {
    bits.Refill();
    const unsigned nlen = bits.Take(5) + 257;
    const unsigned ndist = bits.Take(5) + 1;
    const unsigned ncode = bits.Take(4) + 4;
    if (nlen > 286 || ndist > 30) return false;
    uint8_t lens[286 + 30] = {};
    uint8_t precodeLengths[19] = {};
    for (unsigned i = 0; i < ncode; ++i) {
        if (bits.Count() < 3) bits.Refill();
        precodeLengths[kPrecodeOrder[i]] = static_cast<uint8_t>(bits.Take(3));
    }
    uint16_t count[16];
    // zlib takes only a complete code here.
    const CodeKind p = CountLengths(precodeLengths, 19, count);
    if (p != CodeKind::Complete) return false;
    Precode precode;
    precode.Build(precodeLengths, 19, count, p, Meanings().codeLengths, false);
    for (unsigned have = 0; have < nlen + ndist;) {
        if (bits.Count() < 16) {
            bits.Refill();
            if (bits.Past()) return false;
        }
        const uint32_t entry = precode.Entry(bits.Peek(7));
        bits.Drop(entry & 0xFF);
        const unsigned symbol = entry >> 8;
        if (symbol < 16) {
            lens[have++] = static_cast<uint8_t>(symbol);
            continue;
        }
        uint8_t value = 0;
        unsigned repeat = 0;
        if (symbol == 16) {
            if (have == 0) return false;
            value = lens[have - 1];
            repeat = 3 + bits.Take(2);
        } else if (symbol == 17) {
            repeat = 3 + bits.Take(3);
        } else {
            repeat = 11 + bits.Take(7);
        }
        if (have + repeat > nlen + ndist) return false;
        std::fill(lens + have, lens + have + repeat, value);
        have += repeat;
    }
    if (lens[256] == 0) return false;
    uint16_t lengthCount[16];
    const CodeKind l = CountLengths(lens, nlen, lengthCount);
    const CodeKind d = CountLengths(lens + nlen, ndist, count);
    if (l == CodeKind::Bad || l == CodeKind::Empty || d == CodeKind::Bad) return false;
    *strict = l == CodeKind::Complete && d == CodeKind::Complete;
    if (walk || !*strict) {
        lengths->Build(lens, nlen, lengthCount, l, Meanings().lengths, true);
        distances->Build(lens + nlen, ndist, count, d, Meanings().distances, false);
    }
    return !bits.Past();
}

// deflate: the raw deflate data of a stream libdeflate has inflated.
bool FollowsZlibRules(const uint8_t* deflate, size_t n) {
    static const FixedCodes fixed;
    BitReader bits(deflate, n);
    LengthCode lengths;
    DistanceCode distances;
    for (;;) {
        bits.Refill();
        const bool final = bits.Take(1) != 0;
        const unsigned type = bits.Take(2);
        if (type == 0) {
            const size_t at = bits.AlignedOffset();
            if (at + 4 > n) return false;
            const size_t length = deflate[at] | deflate[at + 1] << 8;
            if (at + 4 + length > n) return false;
            bits.Restart(at + 4 + length);
        } else if (type == 1) {
            if (!WalkBlockData(bits, fixed.lengths, fixed.distances)) return false;
        } else if (type == 2) {
            bool strict = false;
            if (!ReadDynamicHeader(bits, !final, &lengths, &distances, &strict)) return false;
            if (final && strict) return true;
            if (!WalkBlockData(bits, lengths, distances)) return false;
        } else {
            return false;
        }
        if (final) return !bits.Past();
    }
}

}  // namespace

// --- inflating -----------------------------------------------------------------

struct Inflater::Zlib {
    z_stream zs{};
    bool ready = false;
    ~Zlib() {
        if (ready) inflateEnd(&zs);
    }
};

Inflater::Inflater() = default;
Inflater::~Inflater() = default;

CodecError Inflater::Fail(CodecError error) {
    error_ = error;
    return error;
}

CodecError Inflater::Begin(const uint8_t* stream, uint64_t csize, uint64_t size, Engine engine) {
    return Start(stream, nullptr, csize, size, engine);
}

CodecError Inflater::Begin(StreamSource* source, uint64_t csize, uint64_t size, Engine engine) {
    return Start(nullptr, source, csize, size, engine);
}

CodecError Inflater::Start(const uint8_t* stream, StreamSource* source, uint64_t csize, uint64_t size,
                           Engine engine) {
    engine_ = engine;
    memory_ = stream;
    source_ = source;
    begun_ = true;
    ended_ = false;
    error_ = CodecError::None;
    csize_ = csize;
    size_ = size;
    position_ = 0;
    consumed_ = 0;
    streamEnded_ = false;
    inflated_ = false;
    direct_ = false;
    // Checked before anything is allocated for the payload.
    if (csize == 0 || size / kMaxInflateRatio + (size % kMaxInflateRatio != 0) > csize) {
        return Fail(CodecError::Damaged);
    }
    if (engine == Engine::Libdeflate) {
        if (ThreadLibdeflate().Decompressor() == nullptr) return Fail(CodecError::NoMemory);
        return CodecError::None;
    }
    if (!zlib_) {
        zlib_.reset(new (std::nothrow) Zlib());
        if (!zlib_) return Fail(CodecError::NoMemory);
    }
    z_stream* zs = &zlib_->zs;
    if (zlib_->ready) {
        inflateReset(zs);
    } else if (inflateInit(zs) == Z_OK) {
        zlib_->ready = true;
    } else {
        return Fail(CodecError::NoMemory);
    }
    zs->next_in = noBytes;
    zs->avail_in = 0;
    return CodecError::None;
}

CodecError Inflater::Read(uint8_t* out, size_t n) {
    if (!begun_ || n > size_ - position_) return CodecError::BadCall;
    if (error_ != CodecError::None) return error_;
    if (ended_) return CodecError::None;
    CodecError error = engine_ == Engine::Libdeflate ? InflateWhole(out, n) : ReadZlib(out, n);
    if (error != CodecError::None) return Fail(error);
    position_ += n;
    if (position_ == size_) {
        if (engine_ == Engine::Zlib) {
            if (CodecError e = ConfirmZlibEnd(); e != CodecError::None) return Fail(e);
        }
        ended_ = true;
    }
    return CodecError::None;
}

// The whole stream at once; it must be sound, by zlib's rules too.
CodecError Inflater::InflateWhole(uint8_t* out, size_t n) {
    if (!inflated_) {
        const size_t csize = static_cast<size_t>(csize_);
        const size_t size = static_cast<size_t>(size_);
        const uint8_t* stream = memory_;
        if (stream == nullptr) {
            if (stream_.size() < csize && platform::ResizeBuffer(&stream_, csize) != 0) return CodecError::NoMemory;
            if (!source_->ReadStream(0, stream_.data(), csize)) return CodecError::SourceFailed;
            stream = stream_.data();
        }
        direct_ = position_ == 0 && n == size_;
        uint8_t* into = direct_ ? out : nullptr;
        if (!direct_) {
            if (payload_.size() < size && platform::ResizeBuffer(&payload_, size) != 0) return CodecError::NoMemory;
            into = payload_.data();
        }
        size_t used = 0;
        size_t made = 0;
        const libdeflate_result result = libdeflate_zlib_decompress_ex(
            ThreadLibdeflate().Decompressor(), stream, csize, size > 0 ? into : noBytes, size, &used, &made);
        if (result != LIBDEFLATE_SUCCESS || made != size || used != csize) return CodecError::Damaged;
        // The zlib header is two bytes, the checksum four.
        if (csize < 6 || !FollowsZlibRules(stream + 2, csize - 6)) return CodecError::Damaged;
        inflated_ = true;
        consumed_ = csize_;
        streamEnded_ = true;
    }
    if (!direct_ && n > 0) std::memcpy(out, payload_.data() + position_, n);
    return CodecError::None;
}

// Gives zlib the next piece of the stream once it has used the last.
CodecError Inflater::RefillZlib() {
    z_stream* zs = &zlib_->zs;
    if (zs->avail_in > 0 || consumed_ == csize_) return CodecError::None;
    if (memory_ != nullptr) {
        zs->next_in = const_cast<Bytef*>(memory_ + consumed_);
        zs->avail_in = ZlibPiece(static_cast<size_t>(std::min<uint64_t>(csize_ - consumed_, UINT_MAX)));
    } else {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(csize_ - consumed_, kReadPieceSize));
        if (input_.size() < piece && platform::ResizeBuffer(&input_, kReadPieceSize) != 0) {
            return CodecError::NoMemory;
        }
        if (!source_->ReadStream(consumed_, input_.data(), piece)) return CodecError::SourceFailed;
        zs->next_in = input_.data();
        zs->avail_in = static_cast<unsigned>(piece);
    }
    consumed_ += zs->avail_in;
    return CodecError::None;
}

// Exactly n bytes of payload; a stream that ends before the payload does,
// or cannot go on, is damaged.
CodecError Inflater::ReadZlib(uint8_t* out, size_t n) {
    z_stream* zs = &zlib_->zs;
    size_t done = 0;
    while (done < n) {
        if (streamEnded_) return CodecError::Damaged;
        if (CodecError error = RefillZlib(); error != CodecError::None) return error;
        zs->next_out = out + done;
        zs->avail_out = ZlibPiece(n - done);
        const unsigned before = zs->avail_out;
        const int rc = inflate(zs, Z_NO_FLUSH);
        done += before - zs->avail_out;
        if (rc == Z_STREAM_END) {
            streamEnded_ = true;
        } else if (rc == Z_MEM_ERROR) {
            return CodecError::NoMemory;
        } else if (rc != Z_OK) {
            return CodecError::Damaged;  // cut short (no progress), or not a stream
        }
    }
    if (streamEnded_ && position_ + n < size_) return CodecError::Damaged;
    return CodecError::None;
}

// The payload is complete: the stream must end here, its checksum sound and
// with nothing more to give, and it must be the last of its bytes.
CodecError Inflater::ConfirmZlibEnd() {
    z_stream* zs = &zlib_->zs;
    while (!streamEnded_) {
        if (CodecError error = RefillZlib(); error != CodecError::None) return error;
        uint8_t spare = 0;
        zs->next_out = &spare;
        zs->avail_out = 1;
        const int rc = inflate(zs, Z_NO_FLUSH);
        if (zs->avail_out == 0) return CodecError::Damaged;  // it gives more
        if (rc == Z_STREAM_END) {
            streamEnded_ = true;
        } else if (rc == Z_MEM_ERROR) {
            return CodecError::NoMemory;
        } else if (rc != Z_OK) {
            return CodecError::Damaged;
        }
    }
    if (zs->avail_in > 0 || consumed_ < csize_) return CodecError::Damaged;  // bytes after its end
    return CodecError::None;
}

CodecError InflatePayload(const uint8_t* stream, size_t csize, uint8_t* payload, size_t size) {
    thread_local platform::PerThread<Inflater> inflaterOfThread;
    Inflater& inflater = inflaterOfThread.Get();
    if (CodecError error = inflater.Begin(stream, csize, size); error != CodecError::None) return error;
    return inflater.Read(size > 0 ? payload : noBytes, size);
}

// --- checksums -----------------------------------------------------------------

uint32_t Crc32(uint32_t crc, const uint8_t* bytes, size_t n) {
    return libdeflate_crc32(crc, n > 0 ? bytes : noBytes, n);
}

}  // namespace tarvex
