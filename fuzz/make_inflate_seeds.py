#!/usr/bin/env python3
"""Remakes the seeds of fuzz_inflate (Python 3 standard library only):

    fuzz/make_inflate_seeds.py

Each seed is what the target reads: a byte that picks piece sizes and a
mode, the payload size the entry claims (3 bytes, little-endian), then the
stream. The streams are zlib's at several levels and strategies (several
blocks, fixed codes, Huffman codes only, stored blocks, runs), an empty
payload's, one with a byte after its end, and one made by hand with the
fixed length code 286, which zlib refuses and libdeflate would take.
"""

import os
import random
import struct
import zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fuzz_inflate")
WORDS = ["the ", "sword ", "of ", "king ", "dragon ", "gold ", "castle ", "north ", "quest ",
         "a ", "hero ", "\n", "Mira ", "said, ", "\"no\" ", "fire ", "tower ", "to ", "42 "]


def text(n, seed):
    rnd = random.Random(seed)
    out = bytearray()
    while len(out) < n:
        if rnd.randrange(16) == 0:
            out.append(rnd.randrange(256))
        else:
            out += WORDS[rnd.randrange(len(WORDS))].encode()
    return bytes(out[:n])


def deflate(payload, level=6, strategy=zlib.Z_DEFAULT_STRATEGY):
    z = zlib.compressobj(level, zlib.DEFLATED, 15, 8, strategy)
    return z.compress(payload) + z.flush()


def seed(name, pick, size, stream):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes([pick]) + struct.pack("<I", size)[:3] + stream)


class Bits:
    def __init__(self):
        self.bits = []

    def value(self, v, n):  # lowest bit first
        self.bits += [(v >> i) & 1 for i in range(n)]

    def code(self, c, n):  # first bit of the code first
        self.bits += [(c >> i) & 1 for i in reversed(range(n))]

    def stream(self, payload):
        data = bytearray((len(self.bits) + 7) // 8)
        for i, b in enumerate(self.bits):
            data[i // 8] |= b << (i % 8)
        return b"\x78\x9c" + bytes(data) + struct.pack(">I", zlib.adler32(payload))


def fixed_length_code(code):
    """'a' and a run of 258 more, under the fixed length code given."""
    w = Bits()
    w.value(1, 1)
    w.value(1, 2)
    w.code(0x30 + ord("a"), 8)
    w.code(0xC0 + code - 280, 8)
    w.code(0, 5)
    w.code(0, 7)
    return w.stream(b"a" * 259)


def main():
    os.makedirs(OUT, exist_ok=True)
    small = text(3000, 1)
    large = text(150000, 2)
    rnd = random.Random(3)
    noise = bytes(rnd.randrange(256) for _ in range(2000))
    seed("text-default", 0x00, len(small), deflate(small))
    seed("text-fixed", 0x4B, len(small), deflate(small, strategy=zlib.Z_FIXED))
    seed("text-huffman", 0x92, len(small), deflate(small, strategy=zlib.Z_HUFFMAN_ONLY))
    seed("text-rle", 0x15, len(small), deflate(small, strategy=zlib.Z_RLE))
    seed("text-stored", 0x23, len(small), deflate(small, 0))
    seed("text-best", 0x61, len(small), deflate(small, 9))
    seed("blocks", 0x06, len(large), deflate(large))
    seed("noise", 0xC7, len(noise), deflate(noise))
    seed("empty", 0x01, 0, deflate(b""))
    seed("extra-byte", 0x02, len(small), deflate(small) + b"\x00")
    seed("fixed-286", 0x03, 259, fixed_length_code(286))
    seed("fixed-285", 0x04, 259, fixed_length_code(285))


if __name__ == "__main__":
    main()
