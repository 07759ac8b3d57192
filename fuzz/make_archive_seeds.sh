#!/usr/bin/env bash
# Remakes the seeds of fuzz_archive with the tool itself: usage
#   fuzz/make_archive_seeds.sh path/to/tarvex
# full.keg is a whole archive; the compact-* seeds are the short form the
# target expands (header and the first 16 slots, then the data area).
set -euo pipefail
tool="$(realpath "$1")"
out="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/corpus/fuzz_archive"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

compact() {  # archive -> seed
    { head -c 604 "$1"; tail -c +320093 "$1"; } > "$2"
}

# A text that compresses, bytes that do not, and a 4 x 2 8-bit picture.
for i in $(seq 1 12); do echo "line $i of a text that zlib shrinks well"; done > a.txt
printf '\x8f\x1d\xe2\x55\x03\xb9\x71\xc4\x2a\x90\x6e\xd7\x14\xfb\x38\x5c' > b.dat
{ printf '\x0a\x05\x01\x08\x00\x00\x00\x00\x03\x00\x01\x00'; head -c 53 /dev/zero
  printf '\x01\x04\x00'; head -c 60 /dev/zero
  printf '\xc4\x07\x01\x02\x03\x04'; printf '\x0c'; head -c 768 /dev/zero | tr '\0' '\x40'; } > c.pcx

"$tool" -list >/dev/null
compact ecbitmap.keg "$out/compact-empty.keg"
"$tool" +b.dat >/dev/null
compact ecbitmap.keg "$out/compact-raw.keg"
"$tool" +a.txt >/dev/null
"$tool" +c.pcx >/dev/null
cp ecbitmap.keg "$out/full.keg"
compact ecbitmap.keg "$out/compact-three.keg"
# Wasted space: a replaced and a deleted entry.
echo "short" > a.txt
"$tool" @a.txt >/dev/null
"$tool" -delete b.dat >/dev/null
compact ecbitmap.keg "$out/compact-wasted.keg"
