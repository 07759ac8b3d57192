#!/usr/bin/env python3
"""Seeded inputs for the benchmark (Python 3 standard library only).

    gen_inputs.py --out DIR [--seed N] [--quick]
    gen_inputs.py --out DIR --huge [--seed N] [--quick]

Writes, under DIR:
  many/   the "many" set: 10000 files (2000 with --quick) of mixed size and
          compressibility, names of at most 12 characters; keglist.txt naming
          them all ("+name" lines) and names.txt (plain names, for zip -@ and
          the zlib bound); text_names.txt, its text and record files (the
          text-heavy content).
  big/    the "big" set: a few files of 64 MiB or more (16 MiB with --quick),
          random, text-like, structured and mixed; keglist.txt, names.txt.
  ins/    the data of the insert scenario: the big set, padding files of
          random bytes and the first part of the many set (hard links), an
          archive of about 1.5 GB (about 100 MiB with --quick); keglist.txt
          and names.txt for it; insNN.dat, the 1 MiB files inserted into it.
  waste/  larger replacements for every tenth file of the many set: stored
          with the replace command they leave their old places as wasted
          space; names.txt.
  pcx/    8-bit and 24-bit run-length-encoded PCX pictures, 640x480 and
          1920x1080.
  dur/    the files of the single-item commands: new.dat (64 KiB of mixed
          blocks, inserted under other names), same1.dat and same2.dat
          (random, as long as the member they replace in place, each
          different from it and from the other) and grow.dat (random, 4 KiB
          longer: it replaces the member at the end of the file).
  meta.txt  key=value facts the run script needs.

With --huge it writes only:
  huge/   four files of 850 MiB (24 MiB with --quick): text, records, mixed
          blocks and text again, whose streams fit one archive below 2 GiB;
          keglist.txt, names.txt.

With --pictures it writes only:
  pics/   the picture-rich set: as many files as the many set (10000, 2000
          with --quick), 48 % of them 8- and 24-bit PCX pictures (sprites on
          a transparent colour, scenes, full screens), the rest like the
          many set; keglist.txt, names.txt, pictures.txt (the PCX files).

With --sizes it writes only:
  s10/ s300/ s1500/  1000 files each (100 with --quick) of mixed blocks,
          whose archives come to about 10 MB, 300 MB and 1.5 GB (a tenth of
          that with --quick); names fNNNN.dat; keglist.txt, names.txt.

The same seed gives the same bytes on every run.
"""

import argparse
import math
import os
import random
import re
import struct
import sys

MIB = 1 << 20
POOL = 8 * MIB
EXTENSIONS = ["dat", "bin", "raw", "fnt", "pal", "snd", "mid", "lvl", "map", "wav"]
LETTERS = "abcdefghijklmnopqrstuvwxyz"
DIGITS36 = "0123456789abcdefghijklmnopqrstuvwxyz"


# ---------------------------------------------------------------- content

def text_pool(rnd, size):
    """Text with a Zipf-like word distribution (about 3:1 under zlib)."""
    vocab = []
    for _ in range(3000):
        n = min(12, max(1, int(rnd.expovariate(1 / 5.0)) + 1))
        vocab.append("".join(rnd.choice(LETTERS) for _ in range(n)))
    weights = [1.0 / (rank + 1) for rank in range(len(vocab))]
    cum = []
    total = 0.0
    for w in weights:
        total += w
        cum.append(total)
    out = []
    length = 0
    while length < size:
        words = rnd.choices(vocab, cum_weights=cum, k=rnd.randint(4, 16))
        words[0] = words[0].capitalize()
        line = " ".join(words) + rnd.choice([".", ".", ",", ";", "!", "?"]) + "\n"
        out.append(line)
        length += len(line)
    return "".join(out).encode("ascii")[:size]


def struct_pool(rnd, size):
    """Records of a game table: ids counting up, small coordinates that
    wander, a few tags, a few types."""
    tags = ["".join(rnd.choice(LETTERS) for _ in range(8)).encode() for _ in range(40)]
    rec = struct.Struct("<IHHhh8sfI")
    out = bytearray()
    x = y = 0
    ident = rnd.randrange(1 << 20)
    while len(out) < size:
        ident += 1
        x = max(-30000, min(30000, x + rnd.randint(-8, 8)))
        y = max(-30000, min(30000, y + rnd.randint(-8, 8)))
        out += rec.pack(ident, rnd.randrange(8), rnd.choice((0, 0, 1, 3, 0x100)), x, y,
                        rnd.choice(tags), round(rnd.random() * 100, 1), rnd.choice((0, 0, 0, 0xFFFFFFFF)))
    return bytes(out[:size])


def sparse_pool(rnd, size):
    """Mostly zeros with short runs and a little noise."""
    out = bytearray(size)
    for _ in range(size // 512):
        pos = rnd.randrange(size)
        n = rnd.randint(1, 96)
        if rnd.random() < 0.5:
            out[pos:pos + n] = rnd.randbytes(n)[: max(0, size - pos)]
        else:
            out[pos:pos + n] = bytes([rnd.randrange(256)]) * len(out[pos:pos + n])
    return bytes(out)


class Pools:
    def __init__(self, rnd):
        self.rnd = rnd
        self.text = text_pool(rnd, POOL)
        self.struct = struct_pool(rnd, POOL)
        self.sparse = sparse_pool(rnd, POOL)

    def piece(self, kind, n):
        """n bytes of the given kind; pool slices start at random offsets, so
        files differ from each other."""
        if kind == "random":
            return self.rnd.randbytes(n)
        pool = {"text": self.text, "struct": self.struct, "sparse": self.sparse}[kind]
        if n <= len(pool):
            start = self.rnd.randrange(len(pool) - n + 1)
            return pool[start:start + n]
        parts = []
        left = n
        while left > 0:
            k = min(left, MIB)
            start = self.rnd.randrange(len(pool) - k + 1)
            parts.append(pool[start:start + k])
            left -= k
        return b"".join(parts)

    def mixed(self, n, block=256 * 1024):
        parts = []
        kinds = ["text", "struct", "random", "sparse"]
        left = n
        while left > 0:
            k = min(left, block)
            parts.append(self.piece(self.rnd.choice(kinds), k))
            left -= k
        return b"".join(parts)


def write_big(path, pools, kind, size):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            k = min(left, 16 * MIB)
            f.write(pools.mixed(k) if kind == "mixed" else pools.piece(kind, k))
            left -= k


# ---------------------------------------------------------------- names

def base36(n, width):
    s = ""
    while n:
        n, d = divmod(n, 36)
        s = DIGITS36[d] + s
    return s.rjust(width, "0")


def many_names(rnd, count):
    """Unique names of 8 to 11 characters: 0-3 random letters, a 4-character
    id that starts with a digit, a dot and a raw-loaded extension. All lower
    case, so that names differing in case alone never occur."""
    names = []
    for i in range(count):
        prefix = "".join(rnd.choice(LETTERS) for _ in range(rnd.randint(0, 3)))
        names.append(prefix + base36(i, 4) + "." + rnd.choice(EXTENSIONS))
    return names


def many_size(rnd):
    """Log-uniform from 32 bytes to 128 KiB, with 2 % up to 1 MiB."""
    if rnd.random() < 0.02:
        return int(math.exp(rnd.uniform(math.log(128 * 1024), math.log(MIB))))
    return int(math.exp(rnd.uniform(math.log(32), math.log(128 * 1024))))


def many_kind(rnd):
    r = rnd.random()
    if r < 0.35:
        return "text"
    if r < 0.65:
        return "struct"
    if r < 0.85:
        return "random"
    return "sparse"


# ---------------------------------------------------------------- PCX

RUN = re.compile(rb"(.)\1{0,62}", re.S)


def rle_line(line, out):
    """Appends one plane line, run-length encoded: runs of up to 63, and any
    byte of 0xC0 or above always behind a count byte."""
    for m in RUN.finditer(line):
        s, e = m.span()
        v = line[s]
        n = e - s
        if n == 1 and v < 0xC0:
            out.append(v)
        else:
            out.append(0xC0 | n)
            out.append(v)


def pcx_header(width, height, planes, palette16):
    bytes_per_line = width + (width & 1)
    h = bytearray(128)
    h[0] = 10    # manufacturer
    h[1] = 5     # version
    h[2] = 1     # run-length encoding
    h[3] = 8     # bits per plane
    struct.pack_into("<HHHHHH", h, 4, 0, 0, width - 1, height - 1, 72, 72)
    h[16:16 + len(palette16)] = palette16
    h[65] = planes
    struct.pack_into("<HH", h, 66, bytes_per_line, 1)
    return h


class Scene:
    """A picture with some structure: a dithered vertical gradient, solid
    rectangles and discs, and a few textured patches."""

    def __init__(self, rnd, width, height):
        self.w, self.h = width, height
        self.rnd = rnd
        s = min(width, height)
        self.rects = []
        for _ in range(12):
            rw, rh = rnd.randint(s // 20, s // 4), rnd.randint(s // 20, s // 4)
            x0, y0 = rnd.randrange(width - rw), rnd.randrange(height - rh)
            self.rects.append((x0, y0, x0 + rw, y0 + rh, rnd.randrange(64, 192)))
        self.discs = []
        for _ in range(10):
            r = rnd.randint(s // 30, s // 6)
            self.discs.append((rnd.randrange(width), rnd.randrange(height), r, rnd.randrange(64, 192)))
        self.patches = []
        for _ in range(6):
            pw, ph = rnd.randint(s // 8, s // 3), rnd.randint(s // 8, s // 3)
            x0, y0 = rnd.randrange(width - pw), rnd.randrange(height - ph)
            self.patches.append((x0, y0, x0 + pw, y0 + ph, 192 + 16 * (len(self.patches) % 4)))
        # Palette: 0-63 sky gradient, 64-191 saturated colours, 192-255 four
        # earthy ramps of 16 for the textures.
        pal = []
        for i in range(64):
            pal.append((20 + i, 40 + 2 * i, 120 + 2 * i))
        for _ in range(128):
            pal.append((rnd.randrange(256), rnd.randrange(256), rnd.randrange(256)))
        for ramp in range(4):
            br, bg, bb = rnd.randrange(40, 160), rnd.randrange(40, 160), rnd.randrange(20, 120)
            for k in range(16):
                pal.append((min(255, br + 4 * k), min(255, bg + 4 * k), min(255, bb + 3 * k)))
        self.palette = pal
        bayer = [[0, 8, 2, 10], [12, 4, 14, 6], [3, 11, 1, 9], [15, 7, 13, 5]]
        self.bayer = bayer
        # Texture lookup: a random byte to one of 16 neighbouring shades.
        self.texture = [bytes(base + (b & 15) for b in range(256)) for base in (192, 208, 224, 240)]

    def spans(self, y):
        """(x0, x1, kind, value) spans of row y, drawn in order."""
        out = []
        for x0, y0, x1, y1, c in self.rects:
            if y0 <= y < y1:
                out.append((x0, x1, "solid", c))
        for cx, cy, r, c in self.discs:
            dy = y - cy
            if -r <= dy <= r:
                dx = int(math.sqrt(r * r - dy * dy))
                out.append((max(0, cx - dx), min(self.w, cx + dx + 1), "solid", c))
        for x0, y0, x1, y1, c in self.patches:
            if y0 <= y < y1:
                out.append((x0, x1, "texture", (c - 192) // 16))
        return out

    def index_row(self, y):
        pos = y * 63.0 / max(1, self.h - 1)
        band = int(pos)
        frac = int((pos - band) * 16)
        unit = bytes(band + (1 if self.bayer[y % 4][x] < frac else 0) for x in range(4))
        row = bytearray((unit * (self.w // 4 + 1))[: self.w])
        for x0, x1, kind, v in self.spans(y):
            if kind == "solid":
                row[x0:x1] = bytes([v]) * (x1 - x0)
            else:
                row[x0:x1] = self.rnd.randbytes(x1 - x0).translate(self.texture[v])
        return row


class Sprite:
    """A game sprite: a few shaded blobs with dark outlines on colour 0, the
    transparent colour, some of them textured."""

    def __init__(self, rnd, width, height):
        self.w, self.h = width, height
        self.rnd = rnd
        # Palette: 0 the transparent magenta, 1-15 outline greys, then 15
        # ramps of 16 shades.
        pal = [(255, 0, 255)] + [(6 * k, 5 * k, 4 * k) for k in range(1, 16)]
        for _ in range(15):
            r, g, b = rnd.randrange(20, 140), rnd.randrange(20, 140), rnd.randrange(20, 140)
            for k in range(16):
                pal.append((min(255, r + 7 * k), min(255, g + 7 * k), min(255, b + 6 * k)))
        self.palette = pal
        self.blobs = []
        for _ in range(rnd.randint(2, 5)):
            rx = rnd.randint(max(1, width // 8), max(1, width // 2))
            ry = rnd.randint(max(1, height // 8), max(1, height // 2))
            cx, cy = rnd.randrange(width), rnd.randrange(height)
            base = 16 + 16 * rnd.randrange(15)
            span = 2 * rx + 1
            # Lit from the left: the shade falls across the blob.
            shade = bytes(base + 15 - min(15, i * 16 // span) for i in range(span))
            texture = bytes(base + (b & 7) for b in range(256)) if rnd.random() < 0.3 else None
            self.blobs.append((cx, cy, rx, ry, shade, texture, rnd.randrange(1, 16)))

    def extent(self, blob, y):
        """The blob's columns x0 to x1 (exclusive) on row y; None off it."""
        cx, cy, rx, ry = blob[:4]
        dy = y - cy
        if not -ry <= dy <= ry:
            return None
        dx = int(rx * math.sqrt(1 - (dy / ry) ** 2))
        return max(0, cx - dx), min(self.w, cx + dx + 1)

    def spans(self, y):
        out = []
        for blob in self.blobs:
            e = self.extent(blob, y)
            if e and e[0] < e[1]:
                out.append((e[0], e[1], "solid", blob[6]))
        return out

    def index_row(self, y):
        row = bytearray(self.w)
        for blob in self.blobs:
            e = self.extent(blob, y)
            if not e or e[0] >= e[1]:
                continue
            x0, x1 = e
            cx, _, rx, _, shade, texture, outline = blob
            if texture is None:
                start = x0 - (cx - rx)
                row[x0:x1] = shade[start:start + (x1 - x0)]
            else:
                row[x0:x1] = self.rnd.randbytes(x1 - x0).translate(texture)
            row[x0] = outline
            row[x1 - 1] = outline
        return row


def write_pcx8(path, picture):
    pal = picture.palette
    width, height = picture.w, picture.h
    out = bytearray(pcx_header(width, height, 1, bytes(c for rgb in pal[:16] for c in rgb)))
    pad = b"\0" * (width & 1)
    for y in range(height):
        rle_line(bytes(picture.index_row(y)) + pad, out)
    out.append(0x0C)
    out += bytes(c for rgb in pal for c in rgb)
    with open(path, "wb") as f:
        f.write(out)


def write_pcx24(path, scene):
    pal = scene.palette
    width, height = scene.w, scene.h
    tables = [bytes(pal[i][ch] for i in range(256)) for ch in range(3)]
    # Blue runs along a horizontal ramp that drifts with the row; red and
    # green follow the indexed scene, so the three planes differ.
    ramp = bytes(x * 255 // max(1, width - 1) for x in range(width))
    shift = [bytes((v + k) & 255 for v in range(256)) for k in range(256)]
    out = bytearray(pcx_header(width, height, 3, b""))
    pad = b"\0" * (width & 1)
    for y in range(height):
        idx = bytes(scene.index_row(y))
        red = idx.translate(tables[0])
        green = idx.translate(tables[1])
        blue = bytearray(ramp.translate(shift[(y // 4) & 255]))
        for x0, x1, kind, v in scene.spans(y):
            if kind == "solid":
                shade = (y * 3) & 31
                blue[x0:x1] = bytes([(pal[v][2] + shade) & 255]) * (x1 - x0)
            else:
                blue[x0:x1] = idx[x0:x1].translate(tables[2])
        for plane in (red, green, bytes(blue)):
            rle_line(bytes(plane) + pad, out)
    with open(path, "wb") as f:
        f.write(out)


# ---------------------------------------------------------------- sets

def write_list(directory, names):
    with open(os.path.join(directory, "keglist.txt"), "w") as f:
        for n in names:
            f.write("+" + n + "\n")
    with open(os.path.join(directory, "names.txt"), "w") as f:
        for n in names:
            f.write(n + "\n")


def link(src, dst):
    if os.path.lexists(dst):
        os.unlink(dst)
    os.link(src, dst)


def write_huge(out, seed, quick):
    directory = os.path.join(out, "huge")
    os.makedirs(directory, exist_ok=True)
    mib = 24 if quick else 850
    files = [("huge1.dat", "text"), ("huge2.dat", "struct"), ("huge3.dat", "mixed"), ("huge4.dat", "text")]
    pools = Pools(random.Random(f"{seed}:huge"))
    for name, kind in files:
        write_big(os.path.join(directory, name), pools, kind, mib * MIB)
    write_list(directory, [f[0] for f in files])
    return 0


# Payload bytes per file of the archive-size series: mixed blocks compress
# to about half, so the archives come to about 10 MB, 300 MB and 1.5 GB.
SIZE_SERIES = [("s10", 10 * 1000 * 1000), ("s300", 300 * 1000 * 1000), ("s1500", 1500 * 1000 * 1000)]
SIZE_SERIES_RATIO = 0.48


def write_sizes(out, seed, quick):
    count = 100 if quick else 1000
    scale = 10 if quick else 1
    pools = Pools(random.Random(f"{seed}:sizes"))
    for tag, archive_bytes in SIZE_SERIES:
        directory = os.path.join(out, tag)
        os.makedirs(directory, exist_ok=True)
        each = int(archive_bytes / scale / SIZE_SERIES_RATIO / count)
        names = [f"f{i:04d}.dat" for i in range(count)]
        for n in names:
            with open(os.path.join(directory, n), "wb") as f:
                f.write(pools.mixed(each, block=min(256 * 1024, max(4096, each // 4))))
        write_list(directory, names)
    return 0


def picture_size(rnd):
    """(kind, bits, width, height) of one picture of the picture-rich set:
    half sprites of 16 to 160 pixels a side, the rest scenes of 64 to 400
    (a quarter of them 24-bit), and a tenth of full screens."""
    r = rnd.random()
    if r < 0.5:
        side = math.exp(rnd.uniform(math.log(16), math.log(160)))
        kind, bits = "sprite", 8
    elif r < 0.9:
        side = math.exp(rnd.uniform(math.log(64), math.log(400)))
        kind, bits = "scene", 8 if r < 0.8 else 24
    else:
        w, h = rnd.choice(((320, 200), (640, 480)))
        return "scene", 8 if rnd.random() < 0.7 else 24, w, h
    w = max(8, int(side * rnd.uniform(0.6, 1.4)))
    h = max(8, int(side * rnd.uniform(0.6, 1.4)))
    return kind, bits, w, h


PICTURE_SHARE = 0.48


def write_pictures(out, seed, quick):
    """The picture-rich set: as many files as the many set, 48 % of them
    PCX pictures (game sprites, scenes and screens), the rest of the many
    set's kinds and sizes."""
    directory = os.path.join(out, "pics")
    os.makedirs(directory, exist_ok=True)
    count = 2000 if quick else 10000
    rnd = random.Random(f"{seed}:pictures")
    pools = Pools(rnd)
    pictures = set(rnd.sample(range(count), int(count * PICTURE_SHARE)))
    names = []
    picture_names = []
    total = 0
    for i in range(count):
        prefix = "".join(rnd.choice(LETTERS) for _ in range(rnd.randint(0, 3)))
        if i in pictures:
            name = prefix + base36(i, 4) + ".pcx"
            kind, bits, w, h = picture_size(rnd)
            picture = (Sprite if kind == "sprite" else Scene)(random.Random(f"{seed}:picture:{i}"), w, h)
            (write_pcx8 if bits == 8 else write_pcx24)(os.path.join(directory, name), picture)
            picture_names.append(name)
        else:
            name = prefix + base36(i, 4) + "." + rnd.choice(EXTENSIONS)
            with open(os.path.join(directory, name), "wb") as f:
                f.write(pools.piece(many_kind(rnd), many_size(rnd)))
        names.append(name)
        total += os.path.getsize(os.path.join(directory, name))
    write_list(directory, names)
    with open(os.path.join(directory, "pictures.txt"), "w") as f:
        f.write("".join(n + "\n" for n in picture_names))
    with open(os.path.join(out, "meta.txt"), "w") as f:
        f.write(f"pics_count={count}\npics_pictures={len(picture_names)}\npics_file_bytes={total}\n")
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, default=5)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--huge", action="store_true")
    ap.add_argument("--sizes", action="store_true")
    ap.add_argument("--pictures", action="store_true")
    args = ap.parse_args()

    q = args.quick
    if args.huge:
        return write_huge(os.path.abspath(args.out), args.seed, q)
    if args.sizes:
        return write_sizes(os.path.abspath(args.out), args.seed, q)
    if args.pictures:
        return write_pictures(os.path.abspath(args.out), args.seed, q)
    many_count = 2000 if q else 10000
    big = ([("big1.dat", "random", 16), ("big2.dat", "text", 16), ("big3.dat", "mixed", 16)] if q else
           [("big1.dat", "random", 96), ("big2.dat", "text", 96), ("big3.dat", "struct", 96),
            ("big4.dat", "mixed", 64)])
    pad = (2, 24) if q else (19, 64)            # count, MiB: random, stored raw
    ins_small = 200 if q else 1000              # many-set files in the insert archive
    inserts = 20

    out = os.path.abspath(args.out)
    dirs = {k: os.path.join(out, k) for k in ("many", "big", "ins", "waste", "pcx", "dur")}
    for d in dirs.values():
        os.makedirs(d, exist_ok=True)

    def rng(tag):
        return random.Random(f"{args.seed}:{tag}")

    # many
    rnd = rng("many")
    pools = Pools(rnd)
    names = many_names(rnd, many_count)
    sizes = {}
    kinds = {}
    for n in names:
        size = many_size(rnd)
        kind = many_kind(rnd)
        sizes[n], kinds[n] = size, kind
        with open(os.path.join(dirs["many"], n), "wb") as f:
            f.write(pools.piece(kind, size))
    write_list(dirs["many"], names)
    # The text-heavy part of it: the text and the records of a game table.
    with open(os.path.join(dirs["many"], "text_names.txt"), "w") as f:
        f.write("".join(n + "\n" for n in names if kinds[n] in ("text", "struct")))
    # The member the extract scenario reads: a compressible entry of 64-128
    # KiB near the middle of the name order.
    ordered = sorted(names)
    candidates = [n for n in ordered if kinds[n] in ("text", "struct") and 65536 <= sizes[n] <= 131072]
    extract_member = candidates[len(candidates) // 2] if candidates else ordered[len(ordered) // 2]
    # The member the single-item commands replace: random bytes of 32-128
    # KiB (stored raw, so a replacement of its length fits its place).
    candidates = [n for n in ordered if kinds[n] == "random" and 32768 <= sizes[n] <= 131072]
    dur_member = candidates[len(candidates) // 3]

    # big
    rnd = rng("big")
    pools_big = Pools(rnd)
    for name, kind, mib in big:
        write_big(os.path.join(dirs["big"], name), pools_big, kind, mib * MIB)
    write_list(dirs["big"], [b[0] for b in big])

    # ins: big set + padding + the first part of the many set
    rnd = rng("ins")
    ins_names = []
    for name, _, _ in big:
        link(os.path.join(dirs["big"], name), os.path.join(dirs["ins"], name))
        ins_names.append(name)
    for i in range(pad[0]):
        name = f"pad{i + 1}.dat"
        write_big(os.path.join(dirs["ins"], name), pools_big, "random", pad[1] * MIB)
        ins_names.append(name)
    for n in names[:ins_small]:
        link(os.path.join(dirs["many"], n), os.path.join(dirs["ins"], n))
        ins_names.append(n)
    write_list(dirs["ins"], ins_names)
    insert_names = []
    for i in range(inserts):
        name = f"ins{i + 1:02d}.dat"
        with open(os.path.join(dirs["ins"], name), "wb") as f:
            f.write(pools.mixed(MIB, block=64 * 1024))
        insert_names.append(name)

    # waste: every tenth many-set file again, random and 4 KiB longer, so its
    # replacement no longer fits the old place
    rnd = rng("waste")
    waste_names = names[::10]
    for n in waste_names:
        with open(os.path.join(dirs["waste"], n), "wb") as f:
            f.write(rnd.randbytes(sizes[n] + 4096))
    with open(os.path.join(dirs["waste"], "names.txt"), "w") as f:
        f.write("".join(n + "\n" for n in waste_names))

    # dur
    rnd = rng("dur")
    with open(os.path.join(dirs["dur"], "new.dat"), "wb") as f:
        f.write(pools.mixed(64 * 1024, block=16 * 1024))
    for name, extra in (("same1.dat", 0), ("same2.dat", 0), ("grow.dat", 4096)):
        with open(os.path.join(dirs["dur"], name), "wb") as f:
            f.write(rnd.randbytes(sizes[dur_member] + extra))

    # pcx
    pcx = []
    for bits, (w, h) in [(8, (640, 480)), (8, (1920, 1080)), (24, (640, 480)), (24, (1920, 1080))]:
        name = f"p{bits}_{w}.pcx"
        (write_pcx8 if bits == 8 else write_pcx24)(os.path.join(dirs["pcx"], name), Scene(rng(name), w, h))
        pcx.append(name)

    meta = {
        "many_count": many_count,
        "many_bytes": sum(sizes.values()),
        "big_files": " ".join(b[0] for b in big),
        "big_bytes": sum(b[2] for b in big) * MIB,
        "ins_bytes": sum(os.path.getsize(os.path.join(dirs["ins"], n)) for n in ins_names),
        "ins_files": len(ins_names),
        "inserts": " ".join(insert_names),
        "extract_member": extract_member,
        "extract_member_size": sizes[extract_member],
        "dur_member": dur_member,
        "dur_member_size": sizes[dur_member],
        "waste_count": len(waste_names),
        "pcx": " ".join(pcx),
    }
    with open(os.path.join(out, "meta.txt"), "w") as f:
        for k, v in meta.items():
            f.write(f"{k}={v}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
