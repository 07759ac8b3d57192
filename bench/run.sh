#!/usr/bin/env bash
# Benchmark of the tool beside zip/unzip, beside zlib's own limit and beside
# an older build of itself.
#
#   bench/run.sh [--quick] [--runs N] [--scratch DIR] [--seed N]
#                [--src DIR | --tool PATH] [--old PATH | --old-rev REV]
#                [--only LIST] [--huge-runs N] [--scale-runs N]
#
#   --quick        smaller sets and fewer runs (a smoke test)
#   --runs N       timed runs per contender (default 5, quick 3)
#   --scratch DIR  inputs, archives and builds (default /tmp/tarvex-bench,
#                  /tmp/tarvex-bench-quick with --quick); never the repo
#   --seed N       input generator seed (default 5)
#   --src DIR      build the tool from this source tree (default: this repo)
#   --tool PATH    use this tarvex binary instead of building one
#   --old PATH     an older tarvex binary, timed beside the tool where both
#                  can do the work (rebuild, recompress, the single-item
#                  commands, start-up, syncs, verify, extract, unpack)
#   --old-rev REV  build that older build from a clean clone of this
#                  repository at REV in the scratch directory (Release, tests
#                  off) and use it as --old
#   --only LIST    comma-separated scenarios: engines, rebuild_many,
#                  rebuild_pics, threads, rebuild_big, insert_big, extract,
#                  extract_all, list, pack, recompress, unpack, unpack_modes, verify,
#                  pics_unpack, pics_recompress, update, png, merge, diff,
#                  durable, syncs, pcx, startup, rebuild_huge,
#                  recompress_huge, extract_huge, scaling, callgrind
#   --huge-runs N  timed runs per contender of the huge scenarios
#                  (default: as --runs)
#   --scale-runs N timed runs per command of the scaling table (default 3,
#                  quick 1)
#   --engine-rounds N  rounds of the engine table (default 3, quick 1)
#
# Every scenario runs each contender N times, the order flipped every round
# (tool first, then last), and the table shows medians. Results:
# SCRATCH/results.tsv (every run), SCRATCH/load.tsv (the load average at
# every round), SCRATCH/syncs.tsv, and SCRATCH/table.md (the tables).
set -euo pipefail

BENCH=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(dirname "$BENCH")
QUICK=0
RUNS=""
SCRATCH=""
SEED=5
SRC="$REPO"
TOOL=""
OLD=""
OLD_REV=""
ONLY="engines,rebuild_many,rebuild_pics,threads,rebuild_big,insert_big,extract,extract_all,list,pack,recompress,unpack,unpack_modes,verify,pics_unpack,pics_recompress,update,png,merge,diff,durable,syncs,pcx,startup,rebuild_huge,recompress_huge,extract_huge,scaling,callgrind"
HUGE_RUNS=""
SCALE_RUNS=""
ENGINE_ROUNDS=""

while [ $# -gt 0 ]; do
    case "$1" in
        --quick) QUICK=1 ;;
        --runs) RUNS=$2; shift ;;
        --scratch) SCRATCH=$2; shift ;;
        --seed) SEED=$2; shift ;;
        --src) SRC=$(cd "$2" && pwd); shift ;;
        --tool) TOOL=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift ;;
        --old) OLD=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift ;;
        --old-rev) OLD_REV=$2; shift ;;
        --only) ONLY=$2; shift ;;
        --huge-runs) HUGE_RUNS=$2; shift ;;
        --engine-rounds) ENGINE_ROUNDS=$2; shift ;;
        --scale-runs) SCALE_RUNS=$2; shift ;;
        -h|--help) sed -n '2,40p' "$0"; exit 0 ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
    shift
done
if [ "$QUICK" = 1 ]; then
    RUNS=${RUNS:-3}; FAST=5; SCALE_RUNS=${SCALE_RUNS:-1}; ENGINE_ROUNDS=${ENGINE_ROUNDS:-1}
    SCRATCH=${SCRATCH:-/tmp/tarvex-bench-quick}
else
    RUNS=${RUNS:-5}; FAST=20; SCALE_RUNS=${SCALE_RUNS:-3}; ENGINE_ROUNDS=${ENGINE_ROUNDS:-3}
    SCRATCH=${SCRATCH:-/tmp/tarvex-bench}
fi
HUGE_RUNS=${HUGE_RUNS:-$RUNS}
[ "$RUNS" -ge 1 ] && [ "$RUNS" -le 20 ] || { echo "--runs must be 1 to 20" >&2; exit 2; }
[ -z "$OLD" ] || [ -x "$OLD" ] || { echo "--old: $OLD is not an executable" >&2; exit 2; }
mkdir -p "$SCRATCH"
SCRATCH=$(cd "$SCRATCH" && pwd)
case "$SCRATCH/" in
    "$REPO"/*) echo "the scratch directory must lie outside the repository" >&2; exit 2 ;;
esac
wants() { case ",$ONLY," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }
say() { printf '[bench %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
STARTED=$(date +%s)

# ------------------------------------------------------------ what it needs
missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v make >/dev/null 2>&1 || missing+=(make)
command -v python3 >/dev/null 2>&1 || missing+=(python3)
[ -f /usr/include/zlib.h ] || missing+=(zlib1g-dev)
[ -f /usr/include/libdeflate.h ] || missing+=(libdeflate-dev)
pkg-config --exists spng 2>/dev/null || missing+=(libspng-dev pkg-config)
command -v zip >/dev/null 2>&1 || missing+=(zip)
command -v unzip >/dev/null 2>&1 || missing+=(unzip)
[ -x /usr/bin/time ] || missing+=(time)
if wants rebuild_many || wants rebuild_pics; then command -v pigz >/dev/null 2>&1 || missing+=(pigz); fi
if wants syncs; then command -v strace >/dev/null 2>&1 || missing+=(strace); fi
if wants callgrind; then command -v valgrind >/dev/null 2>&1 || missing+=(valgrind); fi
if [ ${#missing[@]} -gt 0 ]; then
    say "installing: ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# ------------------------------------------------------------ builds
if [ -z "$TOOL" ]; then
    say "building the tool (Release) from $SRC"
    # A build directory made from another source tree cannot be reused.
    if [ -f "$SCRATCH/build-tool/CMakeCache.txt" ] &&
        ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$SRC" "$SCRATCH/build-tool/CMakeCache.txt"; then
        rm -rf "$SCRATCH/build-tool"
    fi
    cmake -S "$SRC" -B "$SCRATCH/build-tool" -DCMAKE_BUILD_TYPE=Release -DTARVEX_TESTS=OFF >/dev/null
    cmake --build "$SCRATCH/build-tool" --target tarvex -j2 >/dev/null
    TOOL="$SCRATCH/build-tool/tarvex"
fi
if [ -n "$OLD_REV" ]; then
    # A clean clone at that commit: nothing of this tree's build or of
    # uncommitted work reaches the older build.
    rev=$(git -C "$REPO" rev-parse --verify "$OLD_REV^{commit}") || { echo "--old-rev: no commit $OLD_REV" >&2; exit 2; }
    if [ "$(git -C "$SCRATCH/old-src" rev-parse HEAD 2>/dev/null)" != "$rev" ]; then
        say "cloning $OLD_REV into $SCRATCH/old-src"
        rm -rf "$SCRATCH/old-src" "$SCRATCH/build-old"
        git clone --quiet --no-local --no-checkout "$REPO" "$SCRATCH/old-src"
        git -C "$SCRATCH/old-src" checkout --quiet "$rev"
    fi
    say "building the older build (Release) at $OLD_REV"
    cmake -S "$SCRATCH/old-src" -B "$SCRATCH/build-old" -DCMAKE_BUILD_TYPE=Release -DTARVEX_TESTS=OFF >/dev/null
    cmake --build "$SCRATCH/build-old" --target tarvex -j2 >/dev/null
    OLD="$SCRATCH/build-old/tarvex"
fi
say "building the helpers (Release)"
cmake -S "$BENCH" -B "$SCRATCH/build-bench" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$SCRATCH/build-bench" -j2 >/dev/null
MEASURE="$SCRATCH/build-bench/measure"
ZBOUND="$SCRATCH/build-bench/zbound"
LDBOUND="$SCRATCH/build-bench/ldbound"
ENGINES="$SCRATCH/build-bench/codec_engines"
PROBE="$SCRATCH/build-bench/archive_probe"
REPORT="python3 $BENCH/report.py"

# ------------------------------------------------------------ inputs
# gen_inputs.py SET_DIR STAMP_DIR [flags]: (re)generates a set whose stamp
# no longer matches.
generate() {
    local dir=$1
    shift
    local stamp
    stamp="seed=$SEED quick=$QUICK gen=$(md5sum "$BENCH/gen_inputs.py" | cut -d' ' -f1)"
    if [ -f "$dir/stamp" ] && [ "$(cat "$dir/stamp")" = "$stamp" ]; then
        say "reusing inputs in $dir"
        return 1
    fi
    say "generating inputs into $dir"
    rm -rf "$dir"
    local qflag=()
    [ "$QUICK" = 1 ] && qflag=(--quick)
    python3 "$BENCH/gen_inputs.py" --out "$dir" --seed "$SEED" "${qflag[@]}" "$@"
    echo "$stamp" >"$dir/stamp"
}
IN="$SCRATCH/inputs"
generate "$IN" || true
meta() { sed -n "s/^$1=//p" "$IN/meta.txt"; }

W="$SCRATCH/work"
rm -rf "$W"
mkdir -p "$W"
cp "$IN/meta.txt" "$W/meta.txt"
echo "quick=$QUICK" >>"$W/meta.txt"
echo "old=$([ -n "$OLD" ] && echo 1 || echo 0)" >>"$W/meta.txt"
RESULTS="$SCRATCH/results.tsv"
LOADS="$SCRATCH/load.tsv"
SYNCS="$SCRATCH/syncs.tsv"
printf 'scenario\tcontender\tround\tseconds\tpeak_rss_kib\tbytes_written\tcpu_seconds\n' >"$RESULTS"
printf 'scenario\tround\tload1\n' >"$LOADS"
printf 'command\tcontender\tfsync\tfdatasync\tsyncfs\tsync_file_range\n' >"$SYNCS"
addmeta() { echo "$1=$2" >>"$W/meta.txt"; }

# ------------------------------------------------------------ timing
# timed SCENARIO CONTENDER ROUND DIR [measure options] -- command args...
# Runs the command in DIR under measure and /usr/bin/time -v; records the
# wall time per run, the peak resident set size (/usr/bin/time's "Maximum
# resident set size"), the bytes the command wrote (write()/pwrite() byte
# count, less its standard output and the report /usr/bin/time appends) and
# its CPU time per run.
timed() {
    local scen=$1 who=$2 round=$3 dir=$4
    shift 4
    local opts=() repeat=1
    while [ "$1" != "--" ]; do
        [ "$1" = "--repeat" ] && repeat=$2
        opts+=("$1")
        shift
    done
    shift
    local tf="$W/.time" so="$W/.stdout" line
    rm -f "$tf"
    if ! line=$(cd "$dir" && "$MEASURE" --stdout "$so" "${opts[@]}" -- /usr/bin/time -v -a -o "$tf" "$@"); then
        say "FAILED: $scen/$who: $* (in $dir)"
        tail -n 5 "$so" >&2 || true
        exit 1
    fi
    local wall cpu wchar rss sosize tsize
    wall=$(sed -n 's/.*wall=\([^ ]*\).*/\1/p' <<<"$line")
    cpu=$(sed -n 's/.*cpu=\([^ ]*\).*/\1/p' <<<"$line")
    wchar=$(sed -n 's/.*wchar=\([^ ]*\).*/\1/p' <<<"$line")
    rss=$(awk -F': ' '/Maximum resident set size/ { if ($2 + 0 > m) m = $2 + 0 } END { print m + 0 }' "$tf")
    sosize=$(stat -c %s "$so" 2>/dev/null || echo 0)
    tsize=$(stat -c %s "$tf")
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$scen" "$who" "$round" "$wall" "$rss" \
        $((wchar - sosize - tsize / repeat)) "$cpu" >>"$RESULTS"
}

# bound_of WHO HELPER SCENARIO ROUND DIR ARGS...: one engine alone on the
# payloads (zbound: zlib, ldbound: libdeflate), recorded as contender WHO.
# The unpack bound also gives its time with the closing sync (WHO_sync).
bound_of() {
    local who=$1 helper=$2 scen=$3 round=$4 dir=$5 line secs cpu sync
    shift 5
    line=$(cd "$dir" && "$helper" "$@")
    secs=$(sed -n 's/.*seconds=\([^ ]*\).*/\1/p' <<<"$line")
    cpu=$(sed -n 's/.*cpu=\([^ ]*\).*/\1/p' <<<"$line")
    printf '%s\t%s\t%s\t%s\t-\t-\t%s\n' "$scen" "$who" "$round" "$secs" "$cpu" >>"$RESULTS"
    sync=$(sed -n 's/.*sync=\([^ ]*\).*/\1/p' <<<"$line")
    if [ -n "$sync" ]; then
        printf '%s\t%s_sync\t%s\t%s\t-\t-\t%s\n' "$scen" "$who" "$round" \
            "$(python3 -c "print($secs + $sync)")" "$cpu" >>"$RESULTS"
    fi
}
# bound SCENARIO ROUND DIR ZBOUND_ARGS...: zlib alone on the payloads;
# ldbound the same: libdeflate alone.
bound() { bound_of bound "$ZBOUND" "$@"; }
ldbound() { bound_of ldbound "$LDBOUND" "$@"; }

# rounds SCENARIO CONTENDER...: calls SCENARIO__CONTENDER ROUND for every
# round, in the given order on odd rounds and reversed on even ones; an
# "old" contender is left out without --old. The load average is noted at
# the start of every round.
rounds() {
    local scen=$1
    shift
    local list=() r i c
    for c in "$@"; do
        [ "$c" = old ] && [ -z "$OLD" ] && continue
        list+=("$c")
    done
    for ((r = 1; r <= RUNS; r++)); do
        say "$scen: round $r/$RUNS"
        printf '%s\t%s\t%s\n' "$scen" "$r" "$(cut -d' ' -f1 /proc/loadavg)" >>"$LOADS"
        # After each contender its writes go to the disk, untimed, so that
        # none lands in the next one's syncs (zip rewrites a 1.5 GB archive).
        if ((r % 2)); then
            for ((i = 0; i < ${#list[@]}; i++)); do "${scen}__${list[i]}" "$r"; sync; done
        else
            for ((i = ${#list[@]} - 1; i >= 0; i--)); do "${scen}__${list[i]}" "$r"; sync; done
        fi
    done
}

keg() { $REPORT keg "$@"; }
# kegfield ARCHIVE FIELD [NAME]: one field of "report.py keg".
kegfield() { keg "$1" ${3:+"$3"} | tr ' ' '\n' | sed -n "s/^$2=//p"; }
# snapshot DIR: the archive's directory region before a change, for the
# expected byte count (report.py written).
snapshot() { head -c 320092 "$1/ecbitmap.keg" >"$1/.directory.before"; }
# expected SCENARIO ROUND DIR NAME: what the change just timed must have
# written, recorded as the contender "expected".
expected() {
    printf '%s\texpected\t%s\t0\t-\t%s\t-\n' "$1" "$2" \
        "$($REPORT written "$3/.directory.before" "$3/ecbitmap.keg" "$4" | tr ' ' '\n' | sed -n 's/^expected_write=//p')" \
        >>"$RESULTS"
}
# binary CONTENDER: the tool or the old build.
binary() { if [ "$1" = old ]; then echo "$OLD"; else echo "$TOOL"; fi; }
# settle DIR: the archive in DIR on disk, so that no timed sync pays for an
# untimed reset.
settle() { sync "$1/ecbitmap.keg"; }

# ------------------------------------------------------------ shared archives
MANY_COUNT=$(meta many_count)
DUR_MEMBER=$(meta dur_member)
# The many-set archive, made untimed when rebuild_many did not run.
need_many() {
    [ -f "$W/many/ecbitmap.keg" ] && return
    [ -d "$W/many" ] || cp -al "$IN/many" "$W/many"
    say "building the many-set archive"
    (cd "$W/many" && "$TOOL" -rebuild >/dev/null)
}
# The same less its last entry in name order: 9999 entries, one slot free.
need_less_one() {
    [ -f "$W/less1.keg" ] && return
    need_many
    mkdir -p "$W/less1"
    cp "$W/many/ecbitmap.keg" "$W/less1/"
    local last
    last=$(keg "$W/less1/ecbitmap.keg" | tr ' ' '\n' | sed -n 's/^last=//p')
    (cd "$W/less1" && "$TOOL" -delete "$last" >/dev/null)
    mv "$W/less1/ecbitmap.keg" "$W/less1.keg"
    rmdir "$W/less1"
    sync "$W/less1.keg"
}

# The picture-rich set (gen_inputs.py --pictures), its archive (zlib mode,
# made untimed) and its payloads as files (extract --raw), for the bounds
# and the engine table.
PIN="$SCRATCH/picture-inputs"
need_pics() {
    [ -d "$W/pics" ] && return
    generate "$PIN" --pictures || true
    cp -al "$PIN/pics" "$W/pics"
    cat "$PIN/meta.txt" >>"$W/meta.txt"
}
need_pics_archive() {
    need_pics
    [ -f "$W/pics/ecbitmap.keg" ] || (cd "$W/pics" && "$TOOL" -rebuild >/dev/null)
    if [ ! -d "$W/pics_payloads" ]; then
        mkdir -p "$W/pics_payloads"
        "$TOOL" -f "$W/pics/ecbitmap.keg" -q extract --raw -C "$W/pics_payloads"
        cp "$W/pics/names.txt" "$W/pics_payloads/"
    fi
}

# ------------------------------------------------------------ scenarios
# The codec's engine table (codec_engines): each payload deflated alone in
# every mode on one core, on the many set, its text-heavy part and the
# picture-rich set's payloads; the mode search on the first and the last.
if wants engines; then
    need_pics_archive
    for set in many text pics; do
        case $set in
            many) list="$IN/many/names.txt" extra=() ;;
            text) list="$IN/many/text_names.txt" extra=(--no-search) ;;
            pics) list="$W/pics_payloads/names.txt" extra=() ;;
        esac
        say "engines: codec_engines on the $set set ($ENGINE_ROUNDS rounds)"
        printf 'engines\t%s\t%s\n' "$set" "$(cut -d' ' -f1 /proc/loadavg)" >>"$LOADS"
        "$ENGINES" "$list" --rounds "$ENGINE_ROUNDS" "${extra[@]}" >"$SCRATCH/engines-$set.md"
    done
fi

# Rebuild of a set into a fresh archive in every deflate mode (the classic
# -rebuild is the zlib mode; --deflate=fast and --deflate=best before it),
# each mode and the old build in a folder of links of its own; tar with
# pigz -6 of the same files; the zlib and libdeflate bounds (one core) on
# the payloads: the files themselves, or for the picture-rich set the
# payloads its pictures convert to. Stored bytes per mode, and whether the
# zlib mode's archive is the old build's byte for byte, go to meta.txt.
rebuild_set() {
    local scen=$1 src=$2 payloads=$3 who
    for who in tool fast best old; do
        [ "$who" = old ] && [ -z "$OLD" ] && continue
        cp -al "$src" "$W/$scen-$who"
    done
    cp -al "$src" "$W/$scen-peer"
    eval "${scen}__tool() { timed $scen tool \"\$1\" \"$W/$scen-tool\" --remove ecbitmap.keg -- \"$TOOL\" -rebuild; }"
    eval "${scen}__fast() { timed $scen fast \"\$1\" \"$W/$scen-fast\" --remove ecbitmap.keg -- \"$TOOL\" --deflate=fast -rebuild; }"
    eval "${scen}__best() { timed $scen best \"\$1\" \"$W/$scen-best\" --remove ecbitmap.keg -- \"$TOOL\" --deflate=best -rebuild; }"
    eval "${scen}__old() { timed $scen old \"\$1\" \"$W/$scen-old\" --remove ecbitmap.keg -- \"$OLD\" -rebuild; }"
    eval "${scen}__zip() { timed $scen zip \"\$1\" \"$W/$scen-peer\" --remove set.zip --stdin names.txt -- zip -q -6 -@ set.zip; }"
    eval "${scen}__pigz() { timed $scen pigz \"\$1\" \"$W/$scen-peer\" --remove set.tar.gz -- sh -c 'tar -cf - -T names.txt | pigz -6 >set.tar.gz'; }"
    eval "${scen}__bound() { bound $scen \"\$1\" \"$payloads\" compress names.txt; }"
    eval "${scen}__ldbound() { ldbound $scen \"\$1\" \"$payloads\" compress names.txt; }"
    shift 3
    rounds "$scen" "$@"
    local count
    count=$(wc -l <"$src/names.txt")
    for who in tool fast best old; do
        [ -f "$W/$scen-$who/ecbitmap.keg" ] || continue
        local n
        n=$(kegfield "$W/$scen-$who/ecbitmap.keg" count)
        [ "$n" = "$count" ] || { say "$scen: the $who archive holds $n entries, not $count"; exit 1; }
        addmeta "${scen}_${who}_stored" "$(kegfield "$W/$scen-$who/ecbitmap.keg" stored_bytes)"
        addmeta "${scen}_${who}_payload" "$(kegfield "$W/$scen-$who/ecbitmap.keg" payload_bytes)"
    done
    [ -f "$W/$scen-peer/set.tar.gz" ] && addmeta "${scen}_pigz_bytes" "$(stat -c %s "$W/$scen-peer/set.tar.gz")"
    if [ -n "$OLD" ]; then
        addmeta "${scen}_old_same" "$(cmp -s "$W/$scen-tool/ecbitmap.keg" "$W/$scen-old/ecbitmap.keg" && echo 1 || echo 0)"
    fi
}
if wants rebuild_many; then
    rebuild_set rebuild_many "$IN/many" "$W/rebuild_many-peer" tool fast best zip pigz bound ldbound old
    # The zlib archive is the many-set archive of the later scenarios.
    cp -al "$IN/many" "$W/many"
    ln "$W/rebuild_many-tool/ecbitmap.keg" "$W/many/ecbitmap.keg"
    [ ! -f "$W/rebuild_many-peer/set.zip" ] || cp "$W/rebuild_many-peer/set.zip" "$W/many/many.zip"
    rm -rf "$W"/rebuild_many-*
fi
if wants rebuild_pics; then
    need_pics_archive
    rebuild_set rebuild_pics "$W/pics" "$W/pics_payloads" tool fast best pigz bound ldbound old
    rm -rf "$W"/rebuild_pics-*
fi

# The same rebuild with 1, 2 and 4 workers asked for (TARVEX_WORKERS).
threads__w1() { timed threads w1 "$1" "$W/thr" --remove ecbitmap.keg -- env TARVEX_WORKERS=1 "$TOOL" -rebuild; }
threads__w2() { timed threads w2 "$1" "$W/thr" --remove ecbitmap.keg -- env TARVEX_WORKERS=2 "$TOOL" -rebuild; }
threads__w4() { timed threads w4 "$1" "$W/thr" --remove ecbitmap.keg -- env TARVEX_WORKERS=4 "$TOOL" -rebuild; }
if wants threads; then
    cp -al "$IN/many" "$W/thr"
    rounds threads w1 w2 w4
    rm -rf "$W/thr"
fi

# Rebuild of the big set into a fresh archive.
rebuild_big__tool() { timed rebuild_big tool "$1" "$W/big" --remove ecbitmap.keg -- "$TOOL" -rebuild; }
rebuild_big__bound() { bound rebuild_big "$1" "$W/big" compress names.txt; }
if wants rebuild_big || wants pack; then cp -al "$IN/big" "$W/big"; fi
if wants rebuild_big; then
    rounds rebuild_big tool bound
fi

# Insert of one 1 MiB file into an archive of 1.5 GB; zip adding the same
# file to a zip of the same data. Every round adds a file of its own name
# (insNN.dat), so no archive has to be copied between runs.
insert_big__tool() {
    local name
    name=$(printf 'ins%02d.dat' "$1")
    snapshot "$W/ins"
    timed insert_big tool "$1" "$W/ins" -- "$TOOL" "+$name"
    expected insert_big "$1" "$W/ins" "$name"
}
insert_big__zip() { timed insert_big zip "$1" "$W/ins" -- zip -q -6 base.zip "$(printf 'ins%02d.dat' "$1")"; }
insert_big__bound() {
    printf 'ins%02d.dat\n' "$1" >"$W/ins/bound.list"
    bound insert_big "$1" "$W/ins" compress bound.list
}
if wants insert_big; then
    cp -al "$IN/ins" "$W/ins"
    say "insert_big: building the base archive and zip ($(($(meta ins_bytes) >> 20)) MiB of files)"
    (cd "$W/ins" && "$TOOL" -rebuild >/dev/null)
    (cd "$W/ins" && zip -q -6 -@ base.zip <names.txt)
    settle "$W/ins"
    addmeta ins_stored "$(kegfield "$W/ins/ecbitmap.keg" stored_bytes)"
    addmeta ins_file_size "$(kegfield "$W/ins/ecbitmap.keg" file_size)"
    rounds insert_big tool zip bound
fi

# Extract of one member and the listing, on the many-set archive and zip.
if wants extract || wants list; then
    need_many
    mkdir -p "$W/x"
    cp "$W/many/ecbitmap.keg" "$W/x/"
    [ -f "$W/many/many.zip" ] || (cd "$W/many" && zip -q -6 -@ many.zip <names.txt)
    cp "$W/many/many.zip" "$W/x/"
fi
MEMBER=$(meta extract_member)
extract__tool() { timed extract tool "$1" "$W/x" --repeat "$FAST" --status 1 -- "$TOOL" -extract "$MEMBER"; }
extract__old() { timed extract old "$1" "$W/x" --repeat "$FAST" --status 1 -- "$OLD" -extract "$MEMBER"; }
extract__unzip() { timed extract unzip "$1" "$W/x" --repeat "$FAST" --stdout "$W/x/unzipped" -- unzip -p many.zip "$MEMBER"; }
if wants extract; then
    rounds extract tool unzip old
    cmp -s "$W/x/$MEMBER" "$IN/many/$MEMBER" && cmp -s "$W/x/unzipped" "$IN/many/$MEMBER" ||
        { say "extracted member differs from its file"; exit 1; }
fi
list__tool() { timed list tool "$1" "$W/x" --repeat "$FAST" -- "$TOOL" -list; }
list__unzip() { timed list unzip "$1" "$W/x" --repeat "$FAST" -- unzip -l many.zip; }
if wants list; then
    rounds list tool unzip
fi

# Pack of the 9999-entry archive after every tenth entry was replaced by a
# larger one (its old place wasted); a plain cp of the archive, and the same
# cp followed by an fsync of the copy (pack syncs its copy before the name
# goes to it), beside it. The same on the big-set archive, whose entries of
# 64 MiB and more are long runs for the kernel to copy, shows whether peak
# memory follows entry sizes.
pack__tool() { timed pack tool "$1" "$W/pk" --remove packed.keg -- "$TOOL" -pack; }
pack__cp() { timed pack cp "$1" "$W/pk" --remove copy.keg -- cp ecbitmap.keg copy.keg; }
pack__cp_fsync() { timed pack cp_fsync "$1" "$W/pk" --remove copy.keg -- sh -c 'cp ecbitmap.keg copy.keg && sync copy.keg'; }
pack_big__tool() { timed pack_big tool "$1" "$W/pkb" --remove packed.keg -- "$TOOL" -pack; }
pack_big__cp() { timed pack_big cp "$1" "$W/pkb" --remove copy.keg -- cp ecbitmap.keg copy.keg; }
pack_big__cp_fsync() { timed pack_big cp_fsync "$1" "$W/pkb" --remove copy.keg -- sh -c 'cp ecbitmap.keg copy.keg && sync copy.keg'; }
if wants pack; then
    need_less_one
    mkdir -p "$W/pk"
    cp "$W/less1.keg" "$W/pk/ecbitmap.keg"
    say "pack: replacing $(meta waste_count) entries with larger ones"
    # One command with every replacement (it commits every 256 items).
    (cd "$W/pk" && while read -r name; do cp "$IN/waste/$name" .; done <"$IN/waste/names.txt" &&
        sed 's/^/@/' "$IN/waste/names.txt" | xargs "$TOOL" >/dev/null &&
        xargs rm -f <"$IN/waste/names.txt")
    settle "$W/pk"
    say "pack: $(keg "$W/pk/ecbitmap.keg")"
    rounds pack tool cp cp_fsync
    [ "$(kegfield "$W/pk/packed.keg" wasted_bytes)" = 0 ] || { say "packed.keg still holds waste"; exit 1; }
    [ -f "$W/big/ecbitmap.keg" ] || (cd "$W/big" && "$TOOL" -rebuild >/dev/null)
    mkdir -p "$W/pkb"
    cp "$W/big/ecbitmap.keg" "$W/pkb/"
    settle "$W/pkb"
    rounds pack_big tool cp cp_fsync
    rm -rf "$W/pk" "$W/pkb"
fi

# Recompress of the many-set archive (it is its own fixed point: the same
# payloads give the same streams, so every run does the same work on the
# same file; what it would overwrite proves equal and is neither journaled
# nor written). The archive layer alone (archive_probe: RecompressEntryAt,
# committed as the tool commits) and the old build on copies of their own.
recompress__tool() { timed recompress tool "$1" "$W/rc" -- "$TOOL" -recompress; }
recompress__old() { timed recompress old "$1" "$W/rco" -- "$OLD" -recompress; }
recompress__probe() { timed recompress probe "$1" "$W/rcp" -- "$PROBE" recompress ecbitmap.keg; }
recompress__bound() { bound recompress "$1" "$W/many" recompress ecbitmap.keg; }
if wants recompress; then
    need_many
    mkdir -p "$W/rc" "$W/rcp" "$W/rco"
    for d in rc rcp rco; do cp "$W/many/ecbitmap.keg" "$W/$d/"; done
    rounds recompress tool probe bound old
    cmp -s "$W/rc/ecbitmap.keg" "$W/rcp/ecbitmap.keg" || { say "the archive layer alone recompressed differently"; exit 1; }
    rm -rf "$W/rc" "$W/rcp" "$W/rco"
fi

# Unpack of the many-set archive into a fresh folder, beside zlib inflating
# every entry and writing the files (and that with the closing syncfs);
# then the rebuild of the unpacked folder, which must give the archive back.
unpack__tool() {
    rm -rf "$W/up/out"
    sync
    timed unpack tool "$1" "$W/up" -- "$TOOL" -unpack out
}
unpack__old() {
    rm -rf "$W/up/oout"
    sync
    timed unpack old "$1" "$W/up" -- "$OLD" -unpack oout
}
unpack__bound() {
    rm -rf "$W/up/zout"
    sync
    bound unpack "$1" "$W/up" unpack ecbitmap.keg zout
}
unpack_rebuild__tool() { timed unpack_rebuild tool "$1" "$W/up/out" --remove ecbitmap.keg -- "$TOOL" -rebuild; }
unpack_rebuild__bound() { bound unpack_rebuild "$1" "$W/up/out" compress "$W/many/names.txt"; }
if wants unpack; then
    need_many
    mkdir -p "$W/up"
    cp "$W/many/ecbitmap.keg" "$W/up/"
    rounds unpack tool bound old
    rm -rf "$W/up/zout" "$W/up/oout"
    rounds unpack_rebuild tool bound
    cmp -s "$W/up/out/ecbitmap.keg" "$W/many/ecbitmap.keg" || { say "the unpacked folder rebuilt differently"; exit 1; }
    rm -rf "$W/up"
fi

# Unpack of the many set stored in the fast and best modes (made outside
# the clock), each beside the zlib bound of inflating and writing every
# entry; then the rebuild of each unpacked folder on the command words'
# face (whose mode is fast), which must give that archive back byte for
# byte: the list lines' stream records pick each entry's mode.
unpack_modes_run() {
    local mode=$1 r=$2
    rm -rf "$W/um/$mode/out"
    sync
    timed unpack_modes "$mode" "$r" "$W/um/$mode" -- "$TOOL" -unpack out
}
unpack_modes__fast() { unpack_modes_run fast "$1"; }
unpack_modes__best() { unpack_modes_run best "$1"; }
unpack_modes__bound() {
    rm -rf "$W/um/fast/zout"
    sync
    bound unpack_modes "$1" "$W/um/fast" unpack ecbitmap.keg zout
}
unpack_modes_rebuild__fast() { timed unpack_modes_rebuild fast "$1" "$W/um/fast/out" --remove ecbitmap.keg -- "$TOOL" build; }
unpack_modes_rebuild__best() { timed unpack_modes_rebuild best "$1" "$W/um/best/out" --remove ecbitmap.keg -- "$TOOL" build; }
if wants unpack_modes; then
    need_many
    for mode in fast best; do
        mkdir -p "$W/um/$mode"
        (cd "$IN/many" && "$TOOL" -f "$W/um/$mode/ecbitmap.keg" -q "--deflate=$mode" build names.txt) >/dev/null
    done
    rounds unpack_modes fast best bound
    rm -rf "$W/um/fast/zout"
    rounds unpack_modes_rebuild fast best
    for mode in fast best; do
        cmp -s "$W/um/$mode/out/ecbitmap.keg" "$W/um/$mode/ecbitmap.keg" ||
            { say "the unpacked folder of the $mode archive rebuilt differently"; exit 1; }
    done
    rm -rf "$W/um"
fi

# Verify of the many-set archive beside zlib inflating every entry.
verify__tool() { timed verify tool "$1" "$W/many" -- "$TOOL" -verify; }
verify__bound() { bound verify "$1" "$W/many" inflate ecbitmap.keg; }
verify__ldbound() { ldbound verify "$1" "$W/many" inflate ecbitmap.keg; }
verify__old() { timed verify old "$1" "$W/many" -- "$OLD" -verify; }
if wants verify; then
    need_many
    rounds verify tool bound ldbound old
fi

# Classic -extract of every entry of the many-set archive (one command, all
# names), into an empty folder: the tool (which reads ahead on the workers)
# beside the old build.
extract_all_run() {
    local who=$1 r=$2 d="$W/xa/$1"
    rm -rf "$d"
    mkdir -p "$d"
    sync
    timed extract_all "$who" "$r" "$d" --status 1 -- "$(binary "$who")" -f "$W/many/ecbitmap.keg" -extract "${XA_NAMES[@]}"
}
extract_all__tool() { extract_all_run tool "$1"; }
extract_all__old() { extract_all_run old "$1"; }
if wants extract_all; then
    need_many
    mapfile -t XA_NAMES <"$IN/many/names.txt"
    rounds extract_all tool old
    cmp -s "$W/xa/tool/$MEMBER" "$IN/many/$MEMBER" || { say "extract of every entry: $MEMBER differs from its file"; exit 1; }
    rm -rf "$W/xa"
fi

# Unpack of the picture-rich archive: pictures as PCX (the tool and the old
# build), as PNG (-png), and the zlib bound (inflate every entry and write
# its payload). Then the sizes of the picture files each way, and the round
# trip of both folders: -rebuild and -pack there give the original's
# packed.keg.
pics_unpack_run() {
    local who=$1 r=$2 out=$3
    shift 3
    rm -rf "$W/pu/$out"
    sync
    timed pics_unpack "$who" "$r" "$W/pu" -- "$@"
}
pics_unpack__tool() { pics_unpack_run tool "$1" out "$TOOL" -unpack out; }
pics_unpack__png() { pics_unpack_run png "$1" pout "$TOOL" -unpack pout -png; }
pics_unpack__old() { pics_unpack_run old "$1" oout "$OLD" -unpack oout; }
pics_unpack__bound() {
    rm -rf "$W/pu/zout"
    sync
    bound pics_unpack "$1" "$W/pu" unpack ecbitmap.keg zout
}
# files_bytes DIR SUFFIX: the count and total size of DIR's files ending in
# SUFFIX.
files_bytes() { find "$1" -maxdepth 1 -type f -name "*.$2" -printf '%s\n' | awk '{ n++; s += $1 } END { print n + 0, s + 0 }'; }
if wants pics_unpack; then
    need_pics_archive
    mkdir -p "$W/pu"
    cp "$W/pics/ecbitmap.keg" "$W/pu/"
    rounds pics_unpack tool png bound old
    read -r n b < <(files_bytes "$W/pu/out" pcx)
    addmeta pics_pcx_files "$n"
    addmeta pics_pcx_bytes "$b"
    read -r n b < <(files_bytes "$W/pu/pout" png)
    addmeta pics_png_files "$n"
    addmeta pics_png_bytes "$b"
    say "pics_unpack: the round trip of both folders"
    (cd "$W/pu" && "$TOOL" -pack >/dev/null)
    for out in out pout; do
        (cd "$W/pu/$out" && "$TOOL" -rebuild >/dev/null && "$TOOL" -pack >/dev/null)
        addmeta "pics_unpack_${out}_same" "$(cmp -s "$W/pu/packed.keg" "$W/pu/$out/packed.keg" && echo 1 || echo 0)"
    done
    rm -rf "$W/pu"
fi

# Recompress of the picture-rich archive (its own fixed point, as above),
# the tool and the old build on copies of their own, and the zlib bound.
pics_recompress__tool() { timed pics_recompress tool "$1" "$W/prc" -- "$TOOL" -recompress; }
pics_recompress__old() { timed pics_recompress old "$1" "$W/prco" -- "$OLD" -recompress; }
pics_recompress__bound() { bound pics_recompress "$1" "$W/pics" recompress ecbitmap.keg; }
if wants pics_recompress; then
    need_pics_archive
    mkdir -p "$W/prc" "$W/prco"
    cp "$W/pics/ecbitmap.keg" "$W/prc/"
    cp "$W/pics/ecbitmap.keg" "$W/prco/"
    rounds pics_recompress tool bound old
    cmp -s "$W/prc/ecbitmap.keg" "$W/pics/ecbitmap.keg" || { say "the picture-rich archive recompressed differently"; exit 1; }
    rm -rf "$W/prc" "$W/prco"
fi

# The command words' update on a folder of the first 2000 files of the many
# set: a fresh build (build), an update of the unchanged folder (same), and
# an update after one file changed (one: a text file of the folder, a copy
# of its own, one byte of it flipped on every other run); the fresh build
# in the zlib mode too (build_zlib), as the classic commands store. The
# archive the updates meet is the fast mode's: the last build before them
# in every round is "build" (zlib leaves other bytes, which update's
# comparison of payloads does not mind).
UPD_COUNT=2000
update__build() { timed update build "$1" "$W/upd" --remove ecbitmap.keg -- "$TOOL" build; }
update__build_zlib() { timed update build_zlib "$1" "$W/upd" --remove ecbitmap.keg -- "$TOOL" --deflate=zlib build; }
update__same() { timed update same "$1" "$W/upd" -- "$TOOL" update; }
update__one() {
    UPD_FLIP=$((1 - UPD_FLIP))
    cp "$W/upd.v$UPD_FLIP" "$W/upd/$UPD_MEMBER"
    timed update one "$1" "$W/upd" -- "$TOOL" update
}
if wants update; then
    mkdir -p "$W/upd"
    head -n "$UPD_COUNT" "$IN/many/names.txt" >"$W/upd/names.txt"
    sed 's/^/+/' "$W/upd/names.txt" >"$W/upd/keglist.txt"
    while read -r f; do ln "$IN/many/$f" "$W/upd/$f"; done <"$W/upd/names.txt"
    UPD_MEMBER=$(grep -Fx -f "$IN/many/text_names.txt" "$W/upd/names.txt" | sed -n 100p)
    cp "$IN/many/$UPD_MEMBER" "$W/upd.v0"
    python3 -c "import sys; b = bytearray(open(sys.argv[1], 'rb').read()); b[len(b) // 2] ^= 0x20; open(sys.argv[2], 'wb').write(b)" \
        "$W/upd.v0" "$W/upd.v1"
    rm "$W/upd/$UPD_MEMBER"
    cp "$W/upd.v0" "$W/upd/$UPD_MEMBER"
    UPD_FLIP=0
    (cd "$W/upd" && "$TOOL" -q build)
    addmeta update_count "$UPD_COUNT"
    addmeta update_member "$UPD_MEMBER"
    rounds update build_zlib build same one
    rm -rf "$W/upd" "$W/upd.v0" "$W/upd.v1"
fi

# Import of the 1920x1080 pictures as PNG beside the same picture as PCX
# (each into an empty archive, the classic face); the PNG files are the
# tool's own export of the PCX import, so both give the same payload.
if wants png; then
    mkdir -p "$W/png"
    "$TOOL" -f "$W/png/empty.keg" -list >/dev/null
    for bits in 8 24; do
        pic="p${bits}_1920"
        cp "$IN/pcx/$pic.pcx" "$W/png/"
        (cd "$W/png" && "$TOOL" -f conv.keg "+$pic.pcx" >/dev/null &&
            "$TOOL" -f conv.keg -q extract --png "$pic.pcx" && [ -s "$pic.png" ] &&
            "$TOOL" -f conv.keg "+$pic.png" >/dev/null &&
            mkdir -p raw && "$TOOL" -f conv.keg -q extract --raw -C raw "$pic.pcx" "$pic.png" &&
            cmp -s "raw/$pic.pcx" "raw/$pic.png") || { say "png: $pic does not import as the same payload"; exit 1; }
        addmeta "png_${bits}_pcx_bytes" "$(stat -c %s "$W/png/$pic.pcx")"
        addmeta "png_${bits}_png_bytes" "$(stat -c %s "$W/png/$pic.png")"
        eval "png${bits}_1920__pcx() { timed png${bits}_1920 pcx \"\$1\" \"$W/png\" --repeat $FAST --copy empty.keg ecbitmap.keg -- \"$TOOL\" +$pic.pcx; }"
        eval "png${bits}_1920__png() { timed png${bits}_1920 png \"\$1\" \"$W/png\" --repeat $FAST --copy empty.keg ecbitmap.keg -- \"$TOOL\" +$pic.png; }"
        rounds "png${bits}_1920" pcx png
    done
    rm -rf "$W/png"
fi

# Merge of a mod into the many-set archive cut to 80 % of its entries (8000
# of 10000): the mod holds 20 % of the names, half of them replacing entries
# (the waste set's larger files) and half new (names the cut took out).
# Beside it, cp of the mod archive with an fsync of the copy: the bytes a
# merge copies and the sync it cannot do without. Each round starts from the
# cut archive, copied and synced untimed.
merge__tool() {
    cp "$W/mg/base.keg" "$W/mg/ecbitmap.keg"
    settle "$W/mg"
    timed merge tool "$1" "$W/mg" -- "$TOOL" merge mod.keg
}
merge__cp_fsync() { timed merge cp_fsync "$1" "$W/mg" --remove copy.keg -- sh -c 'cp mod.keg copy.keg && sync copy.keg'; }
# The same mod with a manifest (diff --out of the base and the merged
# archive): merged with every line applying, and its plan alone (merge -n),
# against the merge of that mod.
merge_manifest__tool() {
    cp "$W/mg/base.keg" "$W/mg/ecbitmap.keg"
    settle "$W/mg"
    timed merge_manifest tool "$1" "$W/mg" -- "$TOOL" merge mmod.keg
}
merge_manifest__cp_fsync() { timed merge_manifest cp_fsync "$1" "$W/mg" --remove copy.keg -- sh -c 'cp mmod.keg copy.keg && sync copy.keg'; }
merge_plan__tool() {
    cp "$W/mg/base.keg" "$W/mg/ecbitmap.keg"
    settle "$W/mg"
    timed merge_plan tool "$1" "$W/mg" -- "$TOOL" merge -n mmod.keg
}
merge_plan__merge() {
    cp "$W/mg/base.keg" "$W/mg/ecbitmap.keg"
    settle "$W/mg"
    timed merge_plan merge "$1" "$W/mg" -- "$TOOL" merge mmod.keg
}
if wants merge; then
    need_many
    mkdir -p "$W/mg/src"
    # names.txt lists the many set in the order the waste set took every
    # tenth name from (lines 1, 11, ...): lines 6 and 7 of every ten are cut,
    # and those of line 6 come back new.
    awk 'NR % 10 == 6 || NR % 10 == 7' "$IN/many/names.txt" >"$W/mg/cut.txt"
    awk 'NR % 10 == 6' "$IN/many/names.txt" >"$W/mg/new.txt"
    cp "$W/many/ecbitmap.keg" "$W/mg/base.keg"
    (cd "$W/mg" && xargs "$TOOL" -q -f base.keg delete <cut.txt)
    while read -r f; do ln "$IN/waste/$f" "$W/mg/src/$f"; done <"$IN/waste/names.txt"
    while read -r f; do ln "$IN/many/$f" "$W/mg/src/$f"; done <"$W/mg/new.txt"
    cat "$IN/waste/names.txt" "$W/mg/new.txt" >"$W/mg/src/keglist.txt"
    (cd "$W/mg/src" && "$TOOL" -q -f ../mod.keg build)
    addmeta merge_base_count "$(kegfield "$W/mg/base.keg" count)"
    addmeta merge_mod_count "$(kegfield "$W/mg/mod.keg" count)"
    sync
    rounds merge tool cp_fsync
    n=$(kegfield "$W/mg/ecbitmap.keg" count)
    [ "$n" = $((MANY_COUNT * 9 / 10)) ] || { say "the merged archive holds $n entries, not $((MANY_COUNT * 9 / 10))"; exit 1; }
    (cd "$W/mg" && mv ecbitmap.keg full.keg && "$TOOL" -q -f base.keg diff full.keg --out mmod.keg >/dev/null) || [ $? = 1 ] ||
        { say "diff --out of the merged archive failed"; exit 1; }
    sync
    rounds merge_manifest tool cp_fsync
    rounds merge_plan tool merge
    rm -rf "$W/mg"
fi

# Diff of the many-set archive and a copy of it in which 1 % of the entries
# (every hundredth name) hold another payload of the same size (the first
# byte flipped); beside it, reading both archive files once.
diff__tool() { timed diff tool "$1" "$W/df" --status 1 -- "$TOOL" diff other.keg; }
diff__read() { timed diff read "$1" "$W/df" -- sh -c 'cat ecbitmap.keg other.keg >/dev/null'; }
if wants diff; then
    need_many
    mkdir -p "$W/df/changed"
    cp "$W/many/ecbitmap.keg" "$W/df/ecbitmap.keg"
    cp "$W/many/ecbitmap.keg" "$W/df/other.keg"
    awk 'NR % 100 == 50' "$IN/many/names.txt" >"$W/df/changed.txt"
    python3 -c '
import os, sys
for name in open(sys.argv[3]).read().split():
    data = bytearray(open(os.path.join(sys.argv[1], name), "rb").read())
    data[0] ^= 0xFF
    open(os.path.join(sys.argv[2], name), "wb").write(data)
' "$IN/many" "$W/df/changed" "$W/df/changed.txt"
    (cd "$W/df/changed" && sed 's/^/@/' ../changed.txt | xargs "$TOOL" -f ../other.keg >/dev/null)
    settle "$W/df"
    sync "$W/df/other.keg"
    found=$(cd "$W/df" && "$TOOL" diff other.keg | tail -n 1) || true
    want="$(wc -l <"$W/df/changed.txt" | tr -d ' ') changed, 0 added, 0 removed"
    case "$found" in "$want"*) ;; *) say "diff found '$found', not '$want ...'"; exit 1 ;; esac
    rounds diff tool read
    rm -rf "$W/df"
fi

# The single-item commands on the 9999-entry archive, the tool and the old
# build each on a copy of its own: insert and delete of a 64 KiB file whose
# name sorts first (000.dat: every slot moves) and last (zzzzend.dat),
# replace of a 121 KiB member in place (two files of its length, in turn)
# and by one 4 KiB longer (appended). What a run changes, an untimed run
# of the same binary undoes (or redoes, for the deletes), and the archive is
# synced before the next timed run. The tool's expected byte count comes
# from its directory before and after.
FRONT=000.dat
END=zzzzend.dat
dur_insert() {
    local scen=$1 who=$2 r=$3 name=$4 d="$W/dur/$2" bin
    bin=$(binary "$who")
    cp "$IN/dur/new.dat" "$d/$name"
    snapshot "$d"
    timed "$scen" "$who" "$r" "$d" -- "$bin" "+$name"
    [ "$who" = old ] || expected "$scen" "$r" "$d" "$name"
    (cd "$d" && "$bin" -delete "$name" >/dev/null)
    rm -f "$d/$name"
    settle "$d"
}
dur_delete() {
    local scen=$1 who=$2 r=$3 name=$4 d="$W/dur/$2" bin
    bin=$(binary "$who")
    cp "$IN/dur/new.dat" "$d/$name"
    (cd "$d" && "$bin" "+$name" >/dev/null)
    rm -f "$d/$name"
    settle "$d"
    snapshot "$d"
    timed "$scen" "$who" "$r" "$d" -- "$bin" -delete "$name"
    [ "$who" = old ] || expected "$scen" "$r" "$d" "$name"
    settle "$d"
}
dur_replace_in_place() {
    local who=$1 r=$2 d="$W/dur/$1" bin
    bin=$(binary "$who")
    cp "$IN/dur/same$((1 + r % 2)).dat" "$d/$DUR_MEMBER"
    snapshot "$d"
    timed dur_rep_inplace "$who" "$r" "$d" -- "$bin" "@$DUR_MEMBER"
    [ "$who" = old ] || expected dur_rep_inplace "$r" "$d" "$DUR_MEMBER"
    rm -f "$d/$DUR_MEMBER"
    settle "$d"
}
dur_replace_appended() {
    local who=$1 r=$2 d="$W/dur/$1" bin
    bin=$(binary "$who")
    cp "$IN/dur/same1.dat" "$d/$DUR_MEMBER"
    (cd "$d" && "$bin" "@$DUR_MEMBER" >/dev/null)
    cp "$IN/dur/grow.dat" "$d/$DUR_MEMBER"
    settle "$d"
    snapshot "$d"
    timed dur_rep_append "$who" "$r" "$d" -- "$bin" "@$DUR_MEMBER"
    [ "$who" = old ] || expected dur_rep_append "$r" "$d" "$DUR_MEMBER"
    rm -f "$d/$DUR_MEMBER"
    settle "$d"
}
for who in tool old; do
    eval "dur_ins_end__$who() { dur_insert dur_ins_end $who \"\$1\" $END; }"
    eval "dur_ins_front__$who() { dur_insert dur_ins_front $who \"\$1\" $FRONT; }"
    eval "dur_del_end__$who() { dur_delete dur_del_end $who \"\$1\" $END; }"
    eval "dur_del_front__$who() { dur_delete dur_del_front $who \"\$1\" $FRONT; }"
    eval "dur_rep_inplace__$who() { dur_replace_in_place $who \"\$1\"; }"
    eval "dur_rep_append__$who() { dur_replace_appended $who \"\$1\"; }"
done
if wants durable; then
    need_less_one
    mkdir -p "$W/dur/tool" "$W/dur/old"
    cp "$W/less1.keg" "$W/dur/tool/ecbitmap.keg"
    cp "$W/less1.keg" "$W/dur/old/ecbitmap.keg"
    settle "$W/dur/tool"
    settle "$W/dur/old"
    for scen in dur_ins_end dur_ins_front dur_del_end dur_del_front dur_rep_inplace dur_rep_append; do
        rounds "$scen" tool old
    done
    rm -rf "$W/dur"
fi

# The syncs each command asks for (strace counts fsync, fdatasync, syncfs
# and sync_file_range), once per command, the tool's and the old build's.
syncs_of() {
    local command=$1 who=$2 dir=$3 out="$W/.strace"
    shift 3
    (cd "$dir" && strace -f -c -o "$out" -e trace=fsync,fdatasync,syncfs,sync_file_range "$@" >/dev/null) || true
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$command" "$who" \
        "$(awk '$NF == "fsync" { print $4 }' "$out")" "$(awk '$NF == "fdatasync" { print $4 }' "$out")" \
        "$(awk '$NF == "syncfs" { print $4 }' "$out")" "$(awk '$NF == "sync_file_range" { print $4 }' "$out")" >>"$SYNCS"
}
if wants syncs; then
    need_less_one
    say "syncs: one strace run per command"
    for who in tool old; do
        [ "$who" = old ] && [ -z "$OLD" ] && continue
        bin=$(binary "$who")
        d="$W/syncs/$who"
        mkdir -p "$d"
        cp "$W/less1.keg" "$d/ecbitmap.keg"
        cp "$IN/dur/new.dat" "$d/$END"
        syncs_of "insert one file" "$who" "$d" "$bin" "+$END"
        syncs_of "delete one entry" "$who" "$d" "$bin" -delete "$END"
        cp "$IN/dur/same2.dat" "$d/$DUR_MEMBER"
        syncs_of "replace in place" "$who" "$d" "$bin" "@$DUR_MEMBER"
        cp "$IN/dur/grow.dat" "$d/$DUR_MEMBER"
        syncs_of "replace, appended" "$who" "$d" "$bin" "@$DUR_MEMBER"
        syncs_of "list" "$who" "$d" "$bin" -list
        syncs_of "extract one entry" "$who" "$d" "$bin" -extract "$MEMBER"
        syncs_of "pack" "$who" "$d" "$bin" -pack
        syncs_of "recompress (fixed point)" "$who" "$d" "$bin" -recompress
        if [ "$who" = tool ]; then
            syncs_of "verify" "$who" "$d" "$bin" -verify
            syncs_of "unpack" "$who" "$d" "$bin" -unpack out
        fi
        cp -al "$IN/many" "$d/rb"
        syncs_of "rebuild, $MANY_COUNT files" "$who" "$d/rb" "$bin" -rebuild
        rm -rf "$d"
    done
fi

# Insert of each PCX picture into an empty archive; the same file inserted
# unconverted with -data; zlib alone on the converted payload.
if wants pcx; then
    mkdir -p "$W/pcx" "$W/pcxpay" "$W/empty"
    (cd "$W/empty" && "$TOOL" -list >/dev/null && mv ecbitmap.keg "$W/pcx/empty.keg")
    for pic in $(meta pcx); do
        cp "$IN/pcx/$pic" "$W/pcx/"
        # The converted payload, as the archive stores it, for the bound.
        (cd "$W/pcxpay" && cp "$IN/pcx/$pic" . && "$TOOL" "+$pic" >/dev/null && rm "$pic" &&
            { "$TOOL" -extract "$pic" >/dev/null || true; } && [ -s "$pic" ]) ||
            { say "could not convert $pic"; exit 1; }
        echo "$W/pcxpay/$pic" >"$W/pcxpay/$pic.list"
    done
    for pic in $(meta pcx); do
        scen="pcx${pic#p}"
        scen="${scen%.pcx}"
        eval "${scen}__tool() { timed $scen tool \"\$1\" \"$W/pcx\" --repeat $FAST --copy empty.keg ecbitmap.keg -- \"$TOOL\" +$pic; }"
        eval "${scen}__data() { timed $scen data \"\$1\" \"$W/pcx\" --repeat $FAST --copy empty.keg ecbitmap.keg -- \"$TOOL\" +$pic -data; }"
        eval "${scen}__bound() { bound $scen \"\$1\" \"$W/pcxpay\" compress $pic.list --repeat $FAST; }"
        rounds "$scen" tool data bound
    done
fi

# The fixed cost of one run: list an empty archive, the tool and the old
# build.
startup__tool() { timed startup tool "$1" "$W/startup" --repeat "$FAST" -- "$TOOL" -list; }
startup__old() { timed startup old "$1" "$W/startup" --repeat "$FAST" -- "$OLD" -list; }
if wants startup; then
    mkdir -p "$W/startup"
    (cd "$W/startup" && "$TOOL" -list >/dev/null)
    rounds startup tool old
fi

# Four entries of 850 MiB: rebuild, recompress (on its own output, like the
# row above) and extract of one, by the tool, zlib alone (the rebuild and
# recompress bounds hold every payload in memory: about 4 GB) and the
# archive layer alone; peak memory and time.
if wants rebuild_huge || wants recompress_huge || wants extract_huge; then
    HIN="$SCRATCH/huge-inputs"
    if generate "$HIN" --huge; then
        say "building the huge archive"
        (cd "$HIN/huge" && "$TOOL" -rebuild >/dev/null)
    fi
    say "huge archive: $(keg "$HIN/huge/ecbitmap.keg")"
fi
rebuild_huge__tool() { timed rebuild_huge tool "$1" "$W/hb" --remove ecbitmap.keg -- "$TOOL" -rebuild; }
rebuild_huge__bound() { bound rebuild_huge "$1" "$W/hb" compress names.txt; }
recompress_huge__tool() { timed recompress_huge tool "$1" "$W/hr" -- "$TOOL" -recompress; }
recompress_huge__probe() { timed recompress_huge probe "$1" "$W/hrp" -- "$PROBE" recompress ecbitmap.keg; }
recompress_huge__bound() { bound recompress_huge "$1" "$W/hr" recompress ecbitmap.keg; }
extract_huge__tool() { timed extract_huge tool "$1" "$W/hx" --status 1 -- "$TOOL" -extract huge3.dat; }
extract_huge__probe() { timed extract_huge probe "$1" "$W/hx" -- "$PROBE" extract ecbitmap.keg huge3.dat probed.dat; }
if wants rebuild_huge; then
    mkdir -p "$W/hb"
    for f in $(cat "$HIN/huge/names.txt") names.txt keglist.txt; do ln "$HIN/huge/$f" "$W/hb/$f"; done
    RUNS=$HUGE_RUNS rounds rebuild_huge tool bound
    cmp -s "$W/hb/ecbitmap.keg" "$HIN/huge/ecbitmap.keg" || { say "the huge set rebuilt differently"; exit 1; }
    rm -rf "$W/hb"
fi
if wants recompress_huge; then
    mkdir -p "$W/hr" "$W/hrp"
    cp "$HIN/huge/ecbitmap.keg" "$W/hr/"
    cp "$HIN/huge/ecbitmap.keg" "$W/hrp/"
    settle "$W/hr"
    settle "$W/hrp"
    RUNS=$HUGE_RUNS rounds recompress_huge tool probe bound
    cmp -s "$W/hr/ecbitmap.keg" "$W/hrp/ecbitmap.keg" || { say "the huge archives were recompressed differently"; exit 1; }
    rm -rf "$W/hr" "$W/hrp"
fi
if wants extract_huge; then
    mkdir -p "$W/hx"
    ln "$HIN/huge/ecbitmap.keg" "$W/hx/ecbitmap.keg"
    RUNS=$HUGE_RUNS rounds extract_huge tool probe
    cmp -s "$W/hx/huge3.dat" "$HIN/huge/huge3.dat" && cmp -s "$W/hx/probed.dat" "$HIN/huge/huge3.dat" ||
        { say "an extracted huge entry differs from its file"; exit 1; }
    rm -rf "$W/hx"
fi

# Every command on archives of 100, 1000 and 9999 entries (the first files
# of the many set) and of about 10 MB, 300 MB and 1.5 GB (1000 files of
# mixed blocks each): how the cost grows with the archive. Single-item
# commands are reset as in the durable scenarios; rebuild runs in a folder
# of links of its own.
scale_cmd() {
    local a=$1 cmd=$2 r=$3 d="$W/scale/$1" mid
    mid=$(sed -n "s/^scale_${a}_member=//p" "$W/meta.txt")
    case "$cmd" in
        list) timed "scale_${a}_list" tool "$r" "$d" --repeat 5 -- "$TOOL" -list ;;
        extract) timed "scale_${a}_extract" tool "$r" "$d" --repeat 5 --status 1 -- "$TOOL" -extract "$mid" ;;
        insert)
            cp "$IN/dur/new.dat" "$d/mmmmnew.dat"
            timed "scale_${a}_insert" tool "$r" "$d" -- "$TOOL" +mmmmnew.dat
            (cd "$d" && "$TOOL" -delete mmmmnew.dat >/dev/null)
            rm -f "$d/mmmmnew.dat"
            settle "$d" ;;
        delete)
            cp "$IN/dur/new.dat" "$d/mmmmnew.dat"
            (cd "$d" && "$TOOL" +mmmmnew.dat >/dev/null)
            rm -f "$d/mmmmnew.dat"
            settle "$d"
            timed "scale_${a}_delete" tool "$r" "$d" -- "$TOOL" -delete mmmmnew.dat
            settle "$d" ;;
        replace)
            # mmmmnew.dat holds same1.dat (set up below): same2 and same1
            # in turn replace it in place.
            cp "$IN/dur/same$((1 + r % 2)).dat" "$d/mmmmnew.dat"
            timed "scale_${a}_replace" tool "$r" "$d" -- "$TOOL" @mmmmnew.dat
            rm -f "$d/mmmmnew.dat"
            settle "$d" ;;
        verify) timed "scale_${a}_verify" tool "$r" "$d" -- "$TOOL" -verify ;;
        pack) timed "scale_${a}_pack" tool "$r" "$d" --remove packed.keg -- "$TOOL" -pack ;;
        recompress) timed "scale_${a}_recompress" tool "$r" "$d" -- "$TOOL" -recompress ;;
        unpack)
            rm -rf "$d/out"
            sync
            timed "scale_${a}_unpack" tool "$r" "$d" -- "$TOOL" -unpack out
            rm -rf "$d/out" ;;
        rebuild) timed "scale_${a}_rebuild" tool "$r" "$d-rb" --remove ecbitmap.keg -- "$TOOL" -rebuild ;;
    esac
}
SCALE_COMMANDS="list extract insert delete replace verify pack recompress unpack rebuild"
if wants scaling; then
    SIN="$SCRATCH/size-inputs"
    generate "$SIN" --sizes || true
    mkdir -p "$W/scale"
    for n in 100 1000 9999; do
        a="c$n"
        [ "$QUICK" = 1 ] && [ "$n" = 9999 ] && n=$((MANY_COUNT - 1))
        mkdir -p "$W/scale/$a-rb"
        head -n "$n" "$IN/many/names.txt" >"$W/scale/$a-rb/names.txt"
        sed 's/^/+/' "$W/scale/$a-rb/names.txt" >"$W/scale/$a-rb/keglist.txt"
        while read -r f; do ln "$IN/many/$f" "$W/scale/$a-rb/$f"; done <"$W/scale/$a-rb/names.txt"
    done
    for a in s10 s300 s1500; do
        mkdir -p "$W/scale/$a-rb"
        for f in $(cat "$SIN/$a/names.txt") names.txt keglist.txt; do ln "$SIN/$a/$f" "$W/scale/$a-rb/$f"; done
    done
    for a in c100 c1000 c9999 s10 s300 s1500; do
        say "scaling: building the $a archive"
        (cd "$W/scale/$a-rb" && "$TOOL" -rebuild >/dev/null)
        mkdir -p "$W/scale/$a"
        cp "$W/scale/$a-rb/ecbitmap.keg" "$W/scale/$a/"
        addmeta "scale_${a}_count" "$(kegfield "$W/scale/$a/ecbitmap.keg" count)"
        addmeta "scale_${a}_bytes" "$(kegfield "$W/scale/$a/ecbitmap.keg" file_size)"
        addmeta "scale_${a}_member" "$(kegfield "$W/scale/$a/ecbitmap.keg" middle)"
        settle "$W/scale/$a"
        for cmd in $SCALE_COMMANDS; do
            if [ "$cmd" = replace ]; then
                cp "$IN/dur/same1.dat" "$W/scale/$a/mmmmnew.dat"
                (cd "$W/scale/$a" && "$TOOL" +mmmmnew.dat >/dev/null)
                rm -f "$W/scale/$a/mmmmnew.dat"
                settle "$W/scale/$a"
            fi
            say "scaling: $a $cmd"
            for ((r = 1; r <= SCALE_RUNS; r++)); do
                printf '%s\t%s\t%s\n' "scale_${a}_$cmd" "$r" "$(cut -d' ' -f1 /proc/loadavg)" >>"$LOADS"
                scale_cmd "$a" "$cmd" "$r"
            done
            if [ "$cmd" = replace ]; then
                (cd "$W/scale/$a" && "$TOOL" -delete mmmmnew.dat >/dev/null)
                settle "$W/scale/$a"
            fi
        done
        rm -rf "$W/scale/$a" "$W/scale/$a-rb"
    done
fi

# Instructions of the tool and of the bound for a small case, the rebuild
# of the first 200 files of the many set, counted by callgrind: the tool
# whole (start-up, reading, threads), the bound in its timed loop only.
if wants callgrind; then
    say "callgrind: rebuild of 200 files"
    cg="$W/callgrind"
    mkdir -p "$cg"
    head -n 200 "$IN/many/names.txt" >"$cg/names.txt"
    sed 's/^/+/' "$cg/names.txt" >"$cg/keglist.txt"
    while read -r f; do ln "$IN/many/$f" "$cg/$f"; done <"$cg/names.txt"
    (cd "$cg" && valgrind --tool=callgrind --callgrind-out-file="$cg/tool.out" "$TOOL" -rebuild >/dev/null 2>&1)
    (cd "$cg" && valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$cg/bound.out" \
        "$ZBOUND" compress names.txt >/dev/null 2>&1)
    # Instructions inside zlib's deflate, where the tool spends them too.
    deflate_ir() { callgrind_annotate --inclusive=yes "$1" 2>/dev/null | awk '/ deflate \[|:deflate \[/ { gsub(",", "", $1); print $1; exit }'; }
    addmeta callgrind_tool_ir "$(sed -n 's/^summary: *//p' "$cg/tool.out" | awk '{ print $1 }')"
    addmeta callgrind_bound_ir "$(sed -n 's/^summary: *//p' "$cg/bound.out" | awk '{ print $1 }')"
    addmeta callgrind_tool_deflate_ir "$(deflate_ir "$cg/tool.out")"
    addmeta callgrind_bound_deflate_ir "$(deflate_ir "$cg/bound.out")"
    rm -rf "$cg"

    # Unpack of the first 300 files of the picture-rich set under callgrind,
    # the tool and the old build: the instructions of the PCX export (the
    # encoder and whatever check it makes) and of the deflate mode search,
    # counted inclusively across threads.
    need_pics
    say "callgrind: unpack of 300 files of the picture-rich set"
    cu="$W/callgrind-unpack"
    mkdir -p "$cu/src"
    head -n 300 "$W/pics/names.txt" >"$cu/src/names.txt"
    sed 's/^/+/' "$cu/src/names.txt" >"$cu/src/keglist.txt"
    while read -r f; do ln "$W/pics/$f" "$cu/src/$f"; done <"$cu/src/names.txt"
    (cd "$cu/src" && "$TOOL" -rebuild >/dev/null)
    # inclusive OUT PATTERN: the inclusive instructions of the first function
    # whose name matches.
    inclusive() { callgrind_annotate --inclusive=yes "$1" 2>/dev/null | awk -v p="$2" '$0 ~ p { gsub(",", "", $1); print $1; exit }'; }
    for who in tool old; do
        [ "$who" = old ] && [ -z "$OLD" ] && continue
        (cd "$cu/src" && valgrind --tool=callgrind --callgrind-out-file="$cu/$who.out" "$(binary "$who")" -unpack "out-$who" \
            >/dev/null 2>&1)
        addmeta "callgrind_unpack_${who}_ir" "$(sed -n 's/^summary: *//p' "$cu/$who.out" | awk '{ print $1 }')"
        addmeta "callgrind_unpack_${who}_pcx_ir" "$(inclusive "$cu/$who.out" 'exportBitmapPcx[(]')"
        addmeta "callgrind_unpack_${who}_search_ir" "$(inclusive "$cu/$who.out" 'tarvex::Reproduces[(]')"
        addmeta "callgrind_unpack_${who}_inflate_ir" "$(inclusive "$cu/$who.out" '(inflate|libdeflate_zlib_decompress_ex)[ (]')"
    done
    addmeta callgrind_unpack_pictures "$(grep -c '\.pcx$' "$cu/src/names.txt")"
    rm -rf "$cu"
fi

# ------------------------------------------------------------ table
{
    echo "Tarvex benchmark, $(nproc) cores, $RUNS runs per contender ($HUGE_RUNS for the huge set, $SCALE_RUNS per scaling cell)$([ "$QUICK" = 1 ] && echo ', quick mode'), medians"
    echo
    $REPORT table "$RESULTS" "$W/meta.txt" "$LOADS" "$SYNCS"
} | tee "$SCRATCH/table.md"
say "done in $(($(date +%s) - STARTED)) s; every run in $RESULTS, the table in $SCRATCH/table.md"
