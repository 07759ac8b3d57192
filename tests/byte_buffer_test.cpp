// Byte buffers of every size class: the ordinary heap, mapped apart with
// their pages present, and on huge pages; each holds every byte it was
// given through growth, copies and moves.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "platform/byte_buffer.h"

namespace {

using platform::ByteBuffer;
using platform::kHugePageBytes;
using platform::kLargeBufferBytes;

uint8_t ByteAt(size_t i) { return static_cast<uint8_t>(i * 131 + (i >> 12)); }

void Fill(ByteBuffer& buffer, size_t from) {
    for (size_t i = from; i < buffer.size(); ++i) buffer[i] = ByteAt(i);
}

bool Holds(const ByteBuffer& buffer) {
    for (size_t i = 0; i < buffer.size(); ++i) {
        if (buffer[i] != ByteAt(i)) return false;
    }
    return true;
}

TEST(ByteBufferTest, EverySizeClassHoldsItsBytesThroughGrowthCopiesAndMoves) {
    const size_t sizes[] = {0,
                            1,
                            4096,
                            kLargeBufferBytes - 1,
                            kLargeBufferBytes,
                            kLargeBufferBytes + 4097,
                            kHugePageBytes - 1,
                            kHugePageBytes,
                            kHugePageBytes + 1,
                            3 * kHugePageBytes + 12345};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        ByteBuffer buffer(size);
        Fill(buffer, 0);
        EXPECT_TRUE(Holds(buffer));
        // Growing moves the bytes into a buffer of the next class.
        buffer.resize(size + kHugePageBytes / 2);
        Fill(buffer, size);
        EXPECT_TRUE(Holds(buffer));
        ByteBuffer copy = buffer;
        EXPECT_TRUE(Holds(copy));
        const ByteBuffer moved = std::move(copy);
        EXPECT_TRUE(Holds(moved));
        buffer.resize(size);
        buffer.shrink_to_fit();
        EXPECT_EQ(size, buffer.size());
        EXPECT_TRUE(Holds(buffer));
    }
}

}  // namespace
