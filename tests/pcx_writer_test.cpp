/*
 * Tests for the PCX exporter: encodePcxLine is checked against fixed cases and against a plain
 * greedy run-length rule, and exportBitmapPcx is checked for its header and palette trailer, its
 * refusals, its allocation failures and its round trips through loadPcx. Payloads are built as a
 * 12-byte head of three little-endian words (pixel byte count, width, height), then the pixels,
 * and for Bitmap8 a 768-byte palette. exportOf runs the exporter into a buffer that is not empty
 * at the start. expectLinesEncodedApart decodes the exported data one plane line at a time with a
 * shared cursor, to show that runs stay inside their lines. Where netpbm's pcxtoppm is installed,
 * the picture it decodes is compared with the payload's pixels and with the fixtures' reference
 * PPMs.
 */
#include "image/pcx_writer.h"

#include <gtest/gtest.h>

#include <new>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/bitmap_payload.h"
#include "image/pcx_reader.h"
#include "tests/support/pcx_test_files.h"
#include "tests/support/fault_env.h"
#include "tests/support/harness.h"

namespace image {
namespace {

using pcx_test::Bytes;
using pcx_test::load;
using pcx_test::Loaded;
using testing_support::TempDir;
using testing_support::WriteFile;

// Appends the word low byte first, so 0x01020304 becomes 04 03 02 01, the order the payload head
// is read in.
void put32(Bytes* b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A payload of the type with the given pixel bytes (and palette for Bitmap8).
Bytes payloadOf(uint32_t type, uint32_t width, uint32_t height, const Bytes& pixels, const Bytes& palette = {}) {
    Bytes p;
    // The count word covers only the pixel bytes, never the palette, so a 3 x 2 Bitmap8 head says
    // 6 while the payload is 12 + 6 + 768 bytes.
    put32(&p, static_cast<uint32_t>(pixels.size()));
    put32(&p, width);
    put32(&p, height);
    p.insert(p.end(), pixels.begin(), pixels.end());
    if (type == kTypeBitmap8) {
        // An empty palette is padded to 768 zeros and a longer one is cut, so every Bitmap8
        // payload ends in exactly 768 palette bytes.
        Bytes full = palette;
        full.resize(768, 0);
        p.insert(p.end(), full.begin(), full.end());
    }
    return p;
}

struct Exported {
    ImageError result = ImageError::None;
    Bytes pcx;
};

Exported exportOf(const Bytes& payload, uint32_t type) {
    // The Bytes copy is made whatever the result, so refusal tests can check that the exporter
    // emptied the buffer.
    Exported e;
    platform::ByteBuffer pcx = {0xEE};  // whatever the buffer held before goes
    e.result = exportBitmapPcx(payload.data(), payload.size(), type, &pcx);
    e.pcx.assign(pcx.begin(), pcx.end());
    return e;
}

// Deterministic pixel contents of n bytes.
enum class Pattern { Noise, HighBytes, LongRuns, EveryValue };

Bytes pixelsOf(Pattern pattern, size_t n, uint32_t seed) {
    Bytes b(n);
    // Multiplying the seed spreads nearby seeds apart, and the +1 keeps seed 0 from starting at
    // zero; next drops the low eight bits, whose period is short in a power-of-two congruential
    // step.
    uint32_t s = seed * 2654435761u + 1;
    auto next = [&s] {
        s = s * 1103515245u + 12345u;
        return s >> 8;
    };
    switch (pattern) {
        case Pattern::Noise:
            for (uint8_t& v : b) v = static_cast<uint8_t>(next());
            break;
        case Pattern::HighBytes:
            // Every byte is from 0xC0 up, so each lone value needs a count byte in front of it,
            // which doubles the encoded size.
            for (uint8_t& v : b) v = static_cast<uint8_t>(0xC0 + next() % 64);
            break;
        case Pattern::LongRuns:
            for (size_t i = 0; i < n;) {
                const size_t run = 1 + next() % 200;
                // Runs of 1 to 200 bytes, a third of them with values from 0xC0 up, so runs longer
                // than 63 have to be split.
                const uint8_t value = static_cast<uint8_t>(next() % 3 == 0 ? 0xC0 + next() % 64 : next());
                for (size_t k = 0; k < run && i < n; ++k) b[i++] = value;
            }
            break;
        case Pattern::EveryValue:
            // Because 7 is odd, i * 7 covers every byte value once in each 256 bytes, and
            // neighbouring bytes always differ, so there are no runs.
            for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7);
            break;
    }
    return b;
}

// Walks the image data of a PCX file written by the exporter: every plane
// line must end on a run's end (runs never cross a plane or a line), and no
// run may start with the byte 0xC0, which other readers take for a marker.
void expectLinesEncodedApart(const Bytes& pcx, uint32_t planes, uint32_t height, uint32_t bytesPerLine,
                             size_t trailerBytes) {
    const uint8_t* data = pcx.data() + kPcxHeaderSize;
    // The image data runs from the end of the header to the start of the trailer; for Bitmap8 the
    // trailer is 769 bytes (the marker byte and the palette).
    const size_t size = pcx.size() - kPcxHeaderSize - trailerBytes;
    PcxRunCursor cursor;
    Bytes line(bytesPerLine);
    // There are planes * height plane lines in the file. The cursor is kept from one line to the
    // next, so a run that ran past the end of a line would show up as owed bytes.
    for (uint32_t n = 0; n < planes * height; ++n) {
        const size_t start = cursor.position;
        ASSERT_EQ(decodePcxLine(data, size, &cursor, line.data(), line.size(), line.size()), line.size());
        ASSERT_EQ(cursor.owed, 0u) << "a run crosses the end of plane line " << n;
        // Steps through the bytes this line used: a byte above the marker is a count followed by
        // its value, so the step is 2; anything else is a literal, so the step is 1. A byte equal
        // to the marker itself fails.
        for (size_t at = start; at < cursor.position; at += data[at] > kPcxRunMarker ? 2 : 1) {
            ASSERT_NE(data[at], kPcxRunMarker) << "a lone 0xC0 in plane line " << n;
        }
    }
    // After the last line the cursor must be exactly at the trailer, or at the end of the file for
    // Bitmap24.
    EXPECT_EQ(cursor.position, size) << "data behind the last line";
}

TEST(EncodePcxLineTest, RunsStayInTheLineAndHighBytesAreMarked) {
    // With step 3, {1, 9, 9, 4, 9, 9, 4} is read at indices 0, 3 and 6, giving 1, 4, 4, and then a
    // pad 0 gives 1, C2 4, 0. 130 bytes of 0xD0 split 63 + 63 + 4 into FF D0 FF D0 C4 D0.
    const struct {
        const char* name;
        Bytes values;
        size_t step, width, bytesPerLine;
        Bytes encoded;
    } cases[] = {
        {"literals and a pad byte", {1, 2, 3}, 1, 3, 4, {1, 2, 3, 0}},
        {"a run", {5, 5, 5, 5}, 1, 4, 4, {0xC4, 5}},
        {"the pad joins a run of zeros", {1, 0, 0}, 1, 3, 4, {1, 0xC3, 0}},
        {"a lone 0xC0", {0xC0, 7}, 1, 2, 2, {0xC1, 0xC0, 7}},
        {"a lone 0xFF", {0xFF, 0xBF}, 1, 2, 2, {0xC1, 0xFF, 0xBF}},
        {"two 0xC0", {0xC0, 0xC0}, 1, 2, 2, {0xC2, 0xC0}},
        {"63 and one more", Bytes(64, 7), 1, 64, 64, {0xFF, 7, 7}},
        {"130 high bytes", Bytes(130, 0xD0), 1, 130, 130, {0xFF, 0xD0, 0xFF, 0xD0, 0xC4, 0xD0}},
        {"every third byte", {1, 9, 9, 4, 9, 9, 4}, 3, 3, 4, {1, 0xC2, 4, 0}},
        {"width 1", {0xC5}, 1, 1, 2, {0xC1, 0xC5, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The worst case is two bytes out for each byte in, so 2 * bytesPerLine is enough room;
        // the one extra byte of 0xAA acts as a guard.
        Bytes out(2 * c.bytesPerLine + 1, 0xAA);
        const size_t written = encodePcxLine(c.values.data(), c.step, c.width, c.bytesPerLine, out.data());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(written)), c.encoded);
        EXPECT_EQ(out[2 * c.bytesPerLine], 0xAA) << "wrote past the room given";
    }
}

// The encoder's fast forms (contiguous bytes, and every third byte as the
// Bitmap24 planes are read) write what the plain greedy rule writes: runs of
// up to 63 from where the last one ended, the pad zeros going on with a run
// of zeros, a lone byte from 0xC0 up as a run of one.
TEST(EncodePcxLineTest, FastFormsWriteWhatTheGreedyRuleWrites) {
    // The reference encoder; since n is at most 63, 0xC0 | n is the same as 0xC0 + n.
    auto greedy = [](const Bytes& line) {
        Bytes out;
        for (size_t i = 0; i < line.size();) {
            size_t n = 1;
            while (n < 63 && i + n < line.size() && line[i + n] == line[i]) ++n;
            if (n > 1 || line[i] >= 0xC0) out.push_back(static_cast<uint8_t>(0xC0 | n));
            out.push_back(line[i]);
            i += n;
        }
        return out;
    };
    uint32_t seed = 11;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (int round = 0; round < 3000; ++round) {
        // Rounds take turns between step 1 and step 3, so both fast forms are tested.
        const size_t step = round % 2 == 0 ? 1 : 3;
        const size_t width = 1 + next(200);
        // The pad is mostly 0 or 1 bytes, but one round in four it is up to 69 bytes, which is
        // more than one full run of 63 zeros.
        const size_t pad = next(4) == 0 ? next(70) : next(2);
        // Values from a few, so that runs of every length and stretches of
        // zeros before the pad come up.
        const uint8_t palette[] = {0, 0, 7, 0xC0, 0xFF, 0xBF, static_cast<uint8_t>(next(256))};
        Bytes values(width * step);
        // Runs are mostly 1 to 3 long and sometimes up to 140. Only every step-th byte is written;
        // the bytes in between stay 0, and the encoder must skip them.
        for (size_t i = 0; i < width;) {
            const uint8_t v = palette[next(sizeof palette)];
            for (size_t n = 1 + next(next(4) == 0 ? 140 : 3); n > 0 && i < width; --n) values[step * i++] = v;
        }
        // The line the encoder should see: the strided values packed together, followed by the
        // zero pad.
        Bytes line(width + pad, 0);
        for (size_t i = 0; i < width; ++i) line[i] = values[i * step];
        Bytes out(2 * (width + pad));
        const size_t written = encodePcxLine(values.data(), step, width, width + pad, out.data());
        out.resize(written);
        ASSERT_EQ(out, greedy(line)) << "round " << round;
    }
}

TEST(ExportBitmapPcxTest, HeaderAndTrailer) {
    Bytes palette(768);
    for (size_t i = 0; i < 768; ++i) palette[i] = static_cast<uint8_t>(255 - i % 256);
    // bytesPerLine is the width rounded up to even, so 3 gives 4 and 300 stays 300, for each
    // plane.
    const struct {
        uint32_t type;
        uint32_t width, height;
        uint8_t planes;
        uint16_t bytesPerLine;
    } cases[] = {{kTypeBitmap8, 3, 2, 1, 4}, {kTypeBitmap24, 3, 2, 3, 4}, {kTypeBitmap8, 300, 1, 1, 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", " << c.width << " x " << c.height);
        const Bytes pixels = pixelsOf(Pattern::Noise, size_t{c.width} * c.height * c.planes, 3);
        const Bytes payload = payloadOf(c.type, c.width, c.height, pixels, palette);
        const Exported e = exportOf(payload, c.type);
        ASSERT_EQ(e.result, ImageError::None);
        Bytes want(128, 0);
        want[0] = 10;
        want[1] = 5;
        want[2] = 1;
        want[3] = 8;
        // Width 300 gives xmax 299 (0x012B), bytes 2B 01; heights here are at most 2, so the high
        // byte of ymax stays 0.
        want[8] = static_cast<uint8_t>(c.width - 1);
        want[9] = static_cast<uint8_t>((c.width - 1) >> 8);
        want[10] = static_cast<uint8_t>(c.height - 1);
        // Offsets 12 and 14 are the header's two 16-bit resolution words, both 72.
        want[12] = 72;
        want[14] = 72;
        // Only Bitmap8 copies the first 48 palette bytes into the header's small palette; for
        // Bitmap24 those bytes stay zero.
        if (c.type == kTypeBitmap8) std::copy(palette.begin(), palette.begin() + 48, want.begin() + 16);
        want[65] = c.planes;
        want[66] = static_cast<uint8_t>(c.bytesPerLine);
        want[67] = static_cast<uint8_t>(c.bytesPerLine >> 8);
        want[68] = 1;
        ASSERT_GT(e.pcx.size(), 128u);
        EXPECT_EQ(Bytes(e.pcx.begin(), e.pcx.begin() + 128), want);
        if (c.type == kTypeBitmap8) {
            Bytes trailer = {12};
            trailer.insert(trailer.end(), palette.begin(), palette.end());
            // The file's last 769 bytes are the marker 12 followed by the whole palette,
            // unchanged.
            EXPECT_EQ(Bytes(e.pcx.end() - 769, e.pcx.end()), trailer);
        }
        // Reading the type back from the exported header gives the type it was exported as.
        EXPECT_EQ(pcxEntryType(e.pcx.data(), e.pcx.size()), c.type);
    }
}

// Pictures of every shape worth a doubt, in both depths and with contents
// that stress the run-length rules, come back byte for byte.
TEST(ExportBitmapPcxTest, RoundTrips) {
    const struct {
        uint32_t width, height;
    } sizes[] = {{1, 1}, {1, 7}, {2, 3}, {3, 2}, {33, 5}, {1, 500}, {500, 1}, {64, 3}, {255, 2}, {127, 4}};
    const Pattern patterns[] = {Pattern::Noise, Pattern::HighBytes, Pattern::LongRuns, Pattern::EveryValue};
    // A palette with every byte value, in an order of its own.
    Bytes palette(768);
    // 131 is odd, so i * 131 + 17 gives every byte value once in each 256 entries.
    for (size_t i = 0; i < 768; ++i) palette[i] = static_cast<uint8_t>(i * 131 + 17);
    int round = 0;
    for (const auto& size : sizes) {
        for (const Pattern pattern : patterns) {
            for (const uint32_t type : {kTypeBitmap8, kTypeBitmap24}) {
                SCOPED_TRACE(testing::Message() << size.width << " x " << size.height << ", pattern "
                                                << static_cast<int>(pattern) << ", type " << type);
                const uint32_t bpp = type == kTypeBitmap8 ? 1 : 3;
                // Each combination gets its own seed through ++round, so no two pictures have the
                // same pixels.
                const Bytes pixels = pixelsOf(pattern, size_t{size.width} * size.height * bpp, ++round);
                const Bytes payload = payloadOf(type, size.width, size.height, pixels, palette);
                const Exported e = exportOf(payload, type);
                ASSERT_EQ(e.result, ImageError::None);
                const Loaded back = load(e.pcx, type);
                ASSERT_EQ(back.result, ImageError::None);
                EXPECT_TRUE(back.payload == payload);
                // The planes are 1 or 3 and each line is padded to even, so width 33 gives 34
                // bytes per line.
                expectLinesEncodedApart(e.pcx, bpp, size.height, (size.width + 1) & ~1u,
                                        type == kTypeBitmap8 ? 769 : 0);
            }
        }
    }
}

// The widest and tallest pictures the header can describe.
TEST(ExportBitmapPcxTest, LargestSides) {
    const struct {
        uint32_t width, height;
    } sizes[] = {{32768, 1}, {32767, 2}, {1, 32768}};
    for (const auto& size : sizes) {
        for (const uint32_t type : {kTypeBitmap8, kTypeBitmap24}) {
            SCOPED_TRACE(testing::Message() << size.width << " x " << size.height << ", type " << type);
            const uint32_t bpp = type == kTypeBitmap8 ? 1 : 3;
            const Bytes payload =
                payloadOf(type, size.width, size.height, pixelsOf(Pattern::LongRuns, size_t{size.width} * size.height * bpp, 9));
            const Exported e = exportOf(payload, type);
            ASSERT_EQ(e.result, ImageError::None);
            EXPECT_TRUE(load(e.pcx, type).payload == payload);
        }
    }
}

TEST(ExportBitmapPcxTest, RefusesWhatIsNotExportable) {
    const Bytes good8 = payloadOf(kTypeBitmap8, 3, 2, Bytes(6, 1));
    const Bytes good24 = payloadOf(kTypeBitmap24, 3, 2, Bytes(18, 1));
    // Overwrites one head word in a copy, so each case differs from a good payload in one place.
    auto withWord = [](Bytes p, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (8 * i));
        return p;
    };
    auto longer = [](Bytes p) {
        p.push_back(0);
        return p;
    };
    auto shorter = [](Bytes p) {
        p.pop_back();
        return p;
    };
    // Types other than 8 and 24 give NotABitmap; a head shorter than 12 bytes, a wrong count or a
    // wrong length gives BadHead; a zero side or a side over 32768 gives BadSize. The 32768 x
    // 21846 Bitmap24 case needs 2,147,549,184 pixel bytes, which is over 2^31, and it gives
    // BadSize even though its count and length are also wrong.
    const struct {
        const char* name;
        Bytes payload;
        uint32_t type;
        ImageError result;
    } cases[] = {
        {"Data", good8, 1, ImageError::NotABitmap},
        {"Null", good8, 0, ImageError::NotABitmap},
        {"type 18", good24, 18, ImageError::NotABitmap},
        {"Palette", good8, 96, ImageError::NotABitmap},
        {"empty", Bytes(), kTypeBitmap8, ImageError::BadHead},
        {"11 bytes", Bytes(good24.begin(), good24.begin() + 11), kTypeBitmap24, ImageError::BadHead},
        {"width 0", payloadOf(kTypeBitmap8, 0, 2, {}), kTypeBitmap8, ImageError::BadSize},
        {"height 0", payloadOf(kTypeBitmap24, 3, 0, {}), kTypeBitmap24, ImageError::BadSize},
        {"width 32769", payloadOf(kTypeBitmap8, 32769, 1, Bytes(32769, 0)), kTypeBitmap8, ImageError::BadSize},
        {"height 32769", payloadOf(kTypeBitmap24, 1, 32769, Bytes(3 * 32769, 0)), kTypeBitmap24,
         ImageError::BadSize},
        {"width 2^32 - 1", withWord(good8, 4, 0xFFFFFFFFu), kTypeBitmap8, ImageError::BadSize},
        // Sides the header allows, but a payload import refuses.
        {"24 bits, 32768 x 21846", withWord(withWord(Bytes(12, 0), 4, 32768), 8, 21846), kTypeBitmap24,
         ImageError::BadSize},
        {"byte count one less", withWord(good8, 0, 5), kTypeBitmap8, ImageError::BadHead},
        {"byte count of the other depth", withWord(good24, 0, 6), kTypeBitmap24, ImageError::BadHead},
        {"a byte more", longer(good24), kTypeBitmap24, ImageError::BadHead},
        {"a byte less", shorter(good8), kTypeBitmap8, ImageError::BadHead},
        {"Bitmap8 without its palette", Bytes(good8.begin(), good8.end() - 768), kTypeBitmap8,
         ImageError::BadHead},
        {"Bitmap24 as Bitmap8", good24, kTypeBitmap8, ImageError::BadHead},
        {"Bitmap8 as Bitmap24", good8, kTypeBitmap24, ImageError::BadHead},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::ResetFaults();
        testing_support::SetFaultableAllocation(2);  // all but the test's own one-byte buffer
        const Exported e = exportOf(c.payload, c.type);
        EXPECT_EQ(e.result, c.result);
        // Even a refusal empties the buffer, so the 0xEE that exportOf put there must be gone.
        EXPECT_TRUE(e.pcx.empty());
        // Refusals happen before the exporter allocates anything.
        EXPECT_EQ(testing_support::FaultOpsSeen(testing_support::FaultOp::Alloc), 0u);
    }
    // The unchanged payloads export fine, so each refusal above comes from the one thing that case
    // changed.
    EXPECT_EQ(exportOf(good8, kTypeBitmap8).result, ImageError::None);
    EXPECT_EQ(exportOf(good24, kTypeBitmap24).result, ImageError::None);
}

// The pictures of every fixture that imports export and come back whole.
TEST(ExportBitmapPcxTest, FixturePicturesRoundTrip) {
    for (const char* name : {"pcx/im_16.pcx", "pcx/im_24.pcx", "pcx/im_256.pcx", "pcx/nb_24.pcx", "pcx/nb_256.pcx",
                             "pcx/nb_8bit16.pcx", "pcx/nb_packed16.pcx", "pcx/nb_planar16.pcx",
                             "pcx/nb_std16.pcx", "peer-pcx/odd_stride.pcx", "peer-pcx/p_4_planes.pcx"}) {
        SCOPED_TRACE(name);
        const Bytes file = testing_support::ReadFile(pcx_test::fixture(name));
        // The type comes from the fixture's own header, so 16-colour and 4-plane files are
        // imported as whatever type the reader gives them.
        const uint32_t type = pcxEntryType(file.data(), file.size());
        const Loaded l = load(file, type);
        ASSERT_EQ(l.result, ImageError::None);
        const Exported e = exportOf(l.payload, type);
        ASSERT_EQ(e.result, ImageError::None);
        // Exporting and importing again must give the same payload as the first import.
        EXPECT_TRUE(load(e.pcx, type).payload == l.payload);
    }
}

// The file is the one allocation (nothing is decoded again into a second
// payload), made again larger when a row may not fit: bytes from 0xC0 up
// take two bytes each, more than the first guess. Any of them failing gives
// NoMemory and no file.
TEST(ExportBitmapPcxTest, FailedAllocationsGiveNoFile) {
    const struct {
        const char* name;
        Bytes payload;
        uint64_t allocs;
    } cases[] = {
        {"noise", payloadOf(kTypeBitmap24, 5, 4, pixelsOf(Pattern::Noise, 60, 1)), 1},
        {"high bytes, the file grows", payloadOf(kTypeBitmap24, 40, 30, pixelsOf(Pattern::HighBytes, 3600, 2)), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::ResetFaults();
        testing_support::SetFaultableAllocation(1);
        ASSERT_EQ(exportOf(c.payload, kTypeBitmap24).result, ImageError::None);
        // A clean run counts how many allocations can be made to fail; this includes the test's
        // own copies, which is why the check is at least and not equal.
        const uint64_t allocs = testing_support::FaultOpsSeen(testing_support::FaultOp::Alloc);
        EXPECT_GE(allocs, c.allocs);  // and the test's own copies
        // Each allocation in turn is made to fail with ENOMEM, in a fresh fault state every time.
        for (uint64_t n = 1; n <= allocs; ++n) {
            testing_support::ResetFaults();
            testing_support::SetFaultableAllocation(1);
            testing_support::ArmFault(testing_support::FaultOp::Alloc, n, ENOMEM);
            try {
                const Exported e = exportOf(c.payload, kTypeBitmap24);
                EXPECT_EQ(e.result, ImageError::NoMemory) << "allocation " << n;
                EXPECT_TRUE(e.pcx.empty());
            } catch (const std::bad_alloc&) {
                // One of the test's own copies.
            }
        }
    }
    // Clears the armed faults so that later tests start with normal allocation.
    testing_support::ResetFaults();
}

// An independent reader: netpbm's pcxtoppm, the decoder the fixtures were
// checked with, must see the same picture in what we export. Skipped where
// netpbm is not installed.
TEST(ExportBitmapPcxTest, ReferenceDecoderSeesThePayloadsPicture) {
#ifdef _WIN32
    GTEST_SKIP() << "netpbm's pcxtoppm is a Linux program, out of a Windows build's reach";
#endif
    // The exit status of command -v shows whether pcxtoppm can be found on the PATH.
    if (std::system("command -v pcxtoppm >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "pcxtoppm (netpbm) is not installed";
    }
    TempDir dir;
    Bytes palette(768);
    for (size_t i = 0; i < 768; ++i) palette[i] = static_cast<uint8_t>(i * 131 + 17);
    const struct {
        uint32_t width, height;
        Pattern pattern;
    } pictures[] = {{1, 1, Pattern::Noise},      {3, 2, Pattern::HighBytes}, {33, 5, Pattern::LongRuns},
                    {2, 9, Pattern::EveryValue}, {500, 1, Pattern::Noise},   {1, 70, Pattern::HighBytes}};
    int n = 0;
    for (const auto& p : pictures) {
        for (const uint32_t type : {kTypeBitmap8, kTypeBitmap24}) {
            SCOPED_TRACE(testing::Message() << p.width << " x " << p.height << ", type " << type);
            const uint32_t bpp = type == kTypeBitmap8 ? 1 : 3;
            const Bytes pixels = pixelsOf(p.pattern, size_t{p.width} * p.height * bpp, ++n);
            const Exported e = exportOf(payloadOf(type, p.width, p.height, pixels, palette), type);
            ASSERT_EQ(e.result, ImageError::None);
            const std::string pcxPath = dir / ("p" + std::to_string(n) + ".pcx");
            const std::string ppmPath = pcxPath + ".ppm";
            WriteFile(pcxPath, e.pcx);
            // A non-zero status means pcxtoppm could not read the exported file.
            ASSERT_EQ(std::system(("pcxtoppm '" + pcxPath + "' > '" + ppmPath + "' 2>/dev/null").c_str()), 0);
            pcx_test::Ppm ppm;
            ASSERT_TRUE(pcx_test::readPpm(ppmPath, &ppm));
            EXPECT_EQ(ppm.width, p.width);
            EXPECT_EQ(ppm.height, p.height);
            Bytes rgb;
            for (size_t i = 0; i < size_t{p.width} * p.height; ++i) {
                if (type == kTypeBitmap8) {
                    // A Bitmap8 pixel is an index into the palette, and pcxtoppm should show the
                    // three palette bytes at 3 * index.
                    rgb.insert(rgb.end(), palette.begin() + 3 * pixels[i], palette.begin() + 3 * pixels[i] + 3);
                } else {
                    // Each Bitmap24 payload pixel is stored third byte, second byte, first byte in
                    // the PPM order, so the bytes are reversed into the order pcxtoppm writes.
                    rgb.insert(rgb.end(), {pixels[3 * i + 2], pixels[3 * i + 1], pixels[3 * i]});
                }
            }
            EXPECT_TRUE(ppm.rgb == rgb);
        }
    }

    // Tool-written fixtures, imported and exported again, show the picture
    // their writers' decoders showed in the first place.
    for (const char* name : {"nb_256", "nb_planar16", "nb_packed16", "im_16", "nb_24", "im_24"}) {
        SCOPED_TRACE(name);
        const Bytes file = testing_support::ReadFile(pcx_test::fixture(std::string("pcx/") + name + ".pcx"));
        const uint32_t type = pcxEntryType(file.data(), file.size());
        // The fixture goes through import and then export, and the result must decode to the
        // reference picture.
        const Exported e = exportOf(load(file, type).payload, type);
        ASSERT_EQ(e.result, ImageError::None);
        const std::string pcxPath = dir / (std::string(name) + ".pcx");
        WriteFile(pcxPath, e.pcx);
        ASSERT_EQ(std::system(("pcxtoppm '" + pcxPath + "' > '" + pcxPath + ".ppm' 2>/dev/null").c_str()), 0);
        pcx_test::Ppm got, want;
        ASSERT_TRUE(pcx_test::readPpm(pcxPath + ".ppm", &got));
        // Each fixture's .ppm next to it is the reference picture the decoded export is compared
        // with.
        ASSERT_TRUE(pcx_test::readPpm(pcx_test::fixture(std::string("pcx/") + name + ".ppm"), &want));
        EXPECT_EQ(got.width, want.width);
        EXPECT_EQ(got.height, want.height);
        EXPECT_TRUE(got.rgb == want.rgb);
    }
}

}  // namespace
}  // namespace image
