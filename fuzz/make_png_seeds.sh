#!/usr/bin/env bash
# Remakes the seeds of fuzz_png: small pictures of every colour type and bit
# depth PNG has, as ImageMagick and netpbm write them (the Debian programs,
# by their full paths), interlaced and with transparency chunks. Usage:
#   fuzz/make_png_seeds.sh
# The seeds export_*.png (the tool's own PNG export) and payload_*.bin (bytes
# taken as a payload) are kept as they are.
set -euo pipefail
out="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/corpus/fuzz_png"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p "$out"

# 9 x 6 pictures: many colours, four colours, grey, grey of 2, 4 and 16
# levels, and an alpha mask with one hole.
python3 - <<'PY'
w, h = 9, 6
def write(name, head, data):
    open(name, 'wb').write(head + bytes(data))
write('in.ppm', b'P6\n9 6\n255\n', [((x * 40 + y * 7) % 256, (y * 41) % 256, (x * y * 13) % 256)[c]
                                    for y in range(h) for x in range(w) for c in range(3)])
write('few.ppm', b'P6\n9 6\n255\n', [(((x // 3 + y // 2) % 4) * 60 + c * 5) % 256
                                     for y in range(h) for x in range(w) for c in range(3)])
write('grey.pgm', b'P5\n9 6\n255\n', [(x * 31 + y * 9) % 256 for y in range(h) for x in range(w)])
for m, n in ((1, 'g1'), (3, 'g2'), (15, 'g4')):
    write(n + '.pgm', b'P5\n9 6\n%d\n' % m, [(x + y * 2) % (m + 1) for y in range(h) for x in range(w)])
write('mask.pgm', b'P5\n9 6\n255\n', [0 if i == 5 else 255 for i in range(w * h)])
PY

C=/usr/bin/convert
P=/usr/bin/pnmtopng
$C in.ppm PNG24:"$out/rgb8.png"
$C in.ppm PNG48:"$out/rgb16.png"
$C in.ppm -interlace PNG PNG24:"$out/rgb8_interlaced.png"
$C in.ppm -alpha set PNG32:"$out/rgba8.png"
$C in.ppm -alpha set -channel A -fx 'i==2&&j==1?0.5:1' +channel PNG64:"$out/rgba16_transparent.png"
$C few.ppm PNG8:"$out/palette8.png"
$C few.ppm -interlace PNG PNG8:"$out/palette8_interlaced.png"
$C grey.pgm -define png:color-type=0 -define png:bit-depth=8 PNG:"$out/grey8.png"
$C grey.pgm -depth 16 -define png:color-type=0 -define png:bit-depth=16 PNG:"$out/grey16.png"
$C grey.pgm -alpha set -define png:color-type=4 PNG:"$out/grey_alpha8.png"
$P g1.pgm > "$out/grey1.png"
$P g2.pgm > "$out/grey2.png"
$P -interlace g4.pgm > "$out/grey4_interlaced.png"
$P few.ppm > "$out/palette2.png"
$P -alpha=mask.pgm few.ppm > "$out/palette_trns.png"
$P -transparent '=rgb:00/00/00' grey.pgm > "$out/grey8_trns.png" 2>/dev/null
