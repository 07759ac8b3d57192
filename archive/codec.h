// The archive's one codec: every zlib stream the archive writes is made by a
// Deflater, every one it reads is read by an Inflater, and nothing else calls
// zlib or libdeflate.
//
// Modes and engines. Whatever makes it, a stream is an ordinary zlib stream
// (RFC 1950) that any zlib reader takes. Which engine makes it is a fixed
// rule, so that the same payload in the same mode always gives the same
// bytes, on every run, thread and machine:
//   DeflateMode::Zlib   zlib's deflate at its default level, window 15,
//                       memory level 8, default strategy: byte for byte
//                       what compress() makes.
//   DeflateMode::Fast   libdeflate at level 6.
//   DeflateMode::Best   libdeflate at level 12.
//   A payload above kWholeBufferLimit is deflated as DeflateMode::Zlib in
//   every mode: libdeflate works on whole buffers only, zlib streams through
//   fixed memory.
// Inflation uses libdeflate when the payload and the stream both fit
// kWholeBufferLimit (both lie in memory whole), zlib streaming otherwise.
//
// A sound stream. The stored stream of an entry, csize bytes for a payload
// of size bytes, is sound when it inflates to exactly size bytes, its
// checksum holds, and it ends exactly at its csize-th byte. A stream that
// ends early, gives more, fails its checksum, or is followed by anything
// inside its csize bytes is damaged. What a stream may hold is what zlib
// takes: libdeflate also inflates a few codes that zlib refuses and no
// encoder writes, and those streams are damaged here with either engine.
// Both engines give the same verdict and the same bytes on every input.
//
// Errors are returned as CodecError; nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/byte_buffer.h"

namespace tarvex {

// Payloads (and, for inflation, streams) up to this size are worked on whole
// in memory by libdeflate; above it zlib streams them. It is the size above
// which the tool already streams an item rather than hold it.
constexpr uint64_t kWholeBufferLimit = uint64_t{8} << 20;

enum class DeflateMode { Zlib, Fast, Best };

// "zlib", "fast" or "best".
std::string_view DeflateModeName(DeflateMode mode);
// The mode named by text, in any case of letters ("fast", "FAST"); false,
// leaving *mode alone, for anything else.
bool ParseDeflateMode(std::string_view text, DeflateMode* mode);

enum class CodecError {
    None,
    NoMemory,      // a buffer or an engine's state cannot be allocated
    Damaged,       // the stream is not a sound stream of its payload
    Longer,        // the stream would pass the limit it was given
    SourceFailed,  // the StreamSource could not give the stream's bytes
    BadCall,       // a call the contract below does not allow
};

enum class Engine { Zlib, Libdeflate };

// The engine the rule above picks to deflate size bytes in mode.
Engine DeflateEngineFor(DeflateMode mode, uint64_t size);
// The engine the rule above picks to inflate a stream of csize bytes to a
// payload of size bytes.
Engine InflateEngineFor(uint64_t csize, uint64_t size);

// --- deflating ---------------------------------------------------------------

// Makes the stream of one payload after another: the caller hands over the
// payload in pieces (Feed) and takes the stream in pieces (Write). One
// Deflater keeps its engine's state from stream to stream; use one per
// thread.
//
//   deflater.Begin(mode, size, size);           // no longer than the payload
//   while (!deflater.Ended()) {
//       if (deflater.NeedsPayload()) deflater.Feed(piece, n);
//       deflater.Write(out, space, &written);   // Longer: keep it raw
//       ... the written bytes are the next of the stream ...
//   }
//
// zlib takes the payload as it comes. libdeflate needs it whole: pieces are
// gathered into a buffer of the payload's size, except when the payload is
// fed in one piece, which is used where it lies.
class Deflater {
public:
    Deflater();
    ~Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Starts the stream of a payload of exactly size bytes in mode. Its
    // bytes will not pass limit: once the stream would be longer, Write
    // gives Longer and the stream is abandoned. NoMemory when the engine
    // cannot be set up. Any stream under way is dropped.
    CodecError Begin(DeflateMode mode, uint64_t size, uint64_t limit);
    // True when Write can go no further without the next piece of payload.
    bool NeedsPayload() const;
    // Hands over the next n bytes of the payload, 0 < n <= what is left of
    // it, only while NeedsPayload(). They must stay in place, unchanged,
    // until NeedsPayload() is true again or the stream has ended. NoMemory
    // when pieces must be gathered and the buffer cannot be had; BadCall
    // out of turn.
    CodecError Feed(const uint8_t* piece, size_t n);
    // Writes the next bytes of the stream to out, at most space (> 0) of
    // them; *written tells how many. It writes none only when the payload
    // is due or the stream has ended. Longer once the stream would pass its
    // limit (what was written is then no stream); NoMemory; BadCall before
    // Begin or with no space. An error stays: every later Write repeats it.
    CodecError Write(uint8_t* out, size_t space, size_t* written);
    // True once the whole stream has been written.
    bool Ended() const { return ended_; }
    // Stream bytes written so far.
    uint64_t Length() const { return length_; }
    // The engine deflating the current stream.
    Engine engine() const { return engine_; }
    // Output space (at least 1) with which one Write, once the whole
    // payload is in, writes the whole stream and copies nothing: a stream
    // up to the limit for zlib, libdeflate's bound for the payload.
    size_t WholeSpace() const { return wholeSpace_; }

private:
    struct Zlib;
    CodecError Fail(CodecError error);
    CodecError WriteZlib(uint8_t* out, size_t space, size_t* written);
    CodecError WriteLibdeflate(uint8_t* out, size_t space, size_t* written);

    std::unique_ptr<Zlib> zlib_;
    DeflateMode mode_ = DeflateMode::Zlib;
    Engine engine_ = Engine::Zlib;
    bool begun_ = false;
    bool ended_ = false;
    CodecError error_ = CodecError::None;
    uint64_t size_ = 0;
    uint64_t limit_ = 0;
    uint64_t fed_ = 0;
    uint64_t length_ = 0;
    size_t wholeSpace_ = 1;
    // zlib: what remains of the last piece, beyond what zlib holds.
    const uint8_t* piece_ = nullptr;
    size_t pieceLeft_ = 0;
    // libdeflate: the payload whole (the one piece, or gathered_), and the
    // stream when it could not go straight to the caller.
    const uint8_t* whole_ = nullptr;
    platform::ByteBuffer gathered_;
    platform::ByteBuffer stream_;
    size_t streamLength_ = 0;
    bool compressed_ = false;
};

// Deflates size bytes of payload in mode into *stream, resized to the
// stream's length. When the stream would be longer than the payload, *raw is
// set and *stream emptied: the payload is kept as it is. The same bytes as
// the streaming form, for it is that form fed in one piece (on a Deflater
// kept per thread). None or NoMemory.
CodecError DeflatePayload(DeflateMode mode, const uint8_t* payload, size_t size, platform::ByteBuffer* stream,
                          bool* raw);

// Whether storing size bytes of payload in mode gives exactly the csize
// bytes of stream (DeflatePayload's stream): whether the mode reproduces
// that stored stream. A stream longer than its payload is never stored, so
// never reproduced. Cheap when the answer is no: an engine whose stream
// would start otherwise is not run, and a zlib stream is compared as it
// comes. None or NoMemory.
CodecError Reproduces(DeflateMode mode, const uint8_t* payload, size_t size, const uint8_t* stream, size_t csize,
                      bool* same);

// The level bits (0 to 3) of the zlib header that every stream of mode
// starts with for a payload of size bytes: the only trace of its maker a
// stream carries. None or NoMemory.
CodecError StreamLevel(DeflateMode mode, uint64_t size, unsigned* level);

// --- inflating -------------------------------------------------------------

// Where an Inflater reads a stream it does not hold in memory.
class StreamSource {
public:
    // Reads n bytes of the stream, from its byte at on, into into. False
    // when they cannot be read; the source keeps the reason.
    virtual bool ReadStream(uint64_t at, uint8_t* into, size_t n) = 0;

protected:
    ~StreamSource() = default;
};

// Reads one stream after another as payload: the caller takes the payload
// in pieces of any length (Read) and the Inflater takes the stream as it
// needs it, from memory or from a StreamSource. One Inflater keeps its
// engine's state from stream to stream; use one per thread.
//
// Damage is reported by the Read that meets it; the Read that delivers the
// last payload byte also finds whether the stream ends exactly at its
// length, so a stream that reads to its end without an error is sound.
// libdeflate inflates the whole stream at the first Read: straight into the
// caller's space when that Read asks for the whole payload, else into a
// buffer of the payload's size that later Reads are served from.
class Inflater {
public:
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Starts reading a stream of csize bytes that lies at stream (and stays
    // there until the payload has been read), or that source gives, as a
    // payload of size bytes, with engine. Damaged at once when no sound
    // stream could be (csize is 0, or size is more than kMaxInflateRatio,
    // of format.h, times csize): nothing need be allocated for such an
    // entry. NoMemory when the engine cannot be set up.
    CodecError Begin(const uint8_t* stream, uint64_t csize, uint64_t size, Engine engine);
    CodecError Begin(StreamSource* source, uint64_t csize, uint64_t size, Engine engine);
    // The same with the engine InflateEngineFor picks. (Both engines give
    // the same verdict and bytes on every input; tests and the fuzz target
    // name each to hold them to it.)
    CodecError Begin(const uint8_t* stream, uint64_t csize, uint64_t size) {
        return Begin(stream, csize, size, InflateEngineFor(csize, size));
    }
    CodecError Begin(StreamSource* source, uint64_t csize, uint64_t size) {
        return Begin(source, csize, size, InflateEngineFor(csize, size));
    }

    // Delivers the next n bytes of the payload into out; n may be 0 (a Read
    // of 0 bytes of an empty payload checks its stream). Damaged,
    // SourceFailed or NoMemory as met (out then holds nothing usable);
    // BadCall before Begin or past the payload's end. An error stays:
    // every later Read repeats it.
    CodecError Read(uint8_t* out, size_t n);
    // Payload bytes not yet delivered.
    uint64_t Remaining() const { return size_ - position_; }
    // True once the whole payload has been delivered from a sound stream.
    bool Ended() const { return ended_; }
    // The engine reading the current stream.
    Engine engine() const { return engine_; }

private:
    struct Zlib;
    CodecError Start(const uint8_t* stream, StreamSource* source, uint64_t csize, uint64_t size, Engine engine);
    CodecError Fail(CodecError error);
    CodecError ReadZlib(uint8_t* out, size_t n);
    CodecError RefillZlib();
    CodecError ConfirmZlibEnd();
    CodecError InflateWhole(uint8_t* out, size_t n);

    std::unique_ptr<Zlib> zlib_;
    Engine engine_ = Engine::Zlib;
    const uint8_t* memory_ = nullptr;
    StreamSource* source_ = nullptr;
    bool begun_ = false;
    bool ended_ = false;
    CodecError error_ = CodecError::None;
    uint64_t csize_ = 0;
    uint64_t size_ = 0;
    uint64_t position_ = 0;  // payload bytes delivered
    uint64_t consumed_ = 0;  // stream bytes handed to zlib
    bool streamEnded_ = false;
    // zlib: the pieces read from the source.
    platform::ByteBuffer input_;
    // libdeflate: the stream read from the source, and the payload when it
    // is not inflated into the caller's space.
    platform::ByteBuffer stream_;
    platform::ByteBuffer payload_;
    bool inflated_ = false;
    bool direct_ = false;
};

// Inflates the csize bytes of stream into the size bytes at payload (which
// may be null when size is 0): None when the stream is sound, else Damaged
// or NoMemory. The streaming form read in one piece (on an Inflater kept per
// thread).
CodecError InflatePayload(const uint8_t* stream, size_t csize, uint8_t* payload, size_t size);

// --- checksums ---------------------------------------------------------------

// The CRC-32 of ISO 3309 and zlib's crc32(): crc is 0 to start, or the value
// for the bytes before these. Any n.
uint32_t Crc32(uint32_t crc, const uint8_t* bytes, size_t n);

}  // namespace tarvex
