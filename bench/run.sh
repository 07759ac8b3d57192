#!/usr/bin/env bash
# Benchmark of the tool beside zip/unzip and beside zlib's own limit.
#
#   bench/run.sh [--quick] [--runs N] [--scratch DIR] [--seed N]
#                [--src DIR | --tool PATH] [--only LIST]
#
#   --quick        smaller sets and fewer runs (a smoke test, under 3 minutes)
#   --runs N       timed runs per contender (default 5, quick 3)
#   --scratch DIR  inputs, archives and builds (default /tmp/tarvex-bench,
#                  /tmp/tarvex-bench-quick with --quick); never the repo
#   --seed N       input generator seed (default 5)
#   --src DIR      build the tool from this source tree (default: this repo)
#   --tool PATH    use this tarvex binary instead of building one
#   --only LIST    comma-separated scenarios: rebuild_many, rebuild_big,
#                  insert_big, extract, list, pack, recompress, pcx, startup,
#                  recompress_huge, extract_huge
#                  (extract, list, pack and recompress need rebuild_many;
#                  pack also uses rebuild_big)
#   --huge-runs N  timed runs per contender of the two huge scenarios
#                  (default: as --runs)
#
# Every scenario runs each contender N times, the order flipped every round
# (tool first, then last), and the table shows medians. Results:
# SCRATCH/results.tsv (every run) and SCRATCH/table.md (the table).
set -euo pipefail

BENCH=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(dirname "$BENCH")
QUICK=0
RUNS=""
SCRATCH=""
SEED=5
SRC="$REPO"
TOOL=""
ONLY="rebuild_many,rebuild_big,insert_big,extract,list,pack,recompress,pcx,startup,recompress_huge,extract_huge"
HUGE_RUNS=""

while [ $# -gt 0 ]; do
    case "$1" in
        --quick) QUICK=1 ;;
        --runs) RUNS=$2; shift ;;
        --scratch) SCRATCH=$2; shift ;;
        --seed) SEED=$2; shift ;;
        --src) SRC=$(cd "$2" && pwd); shift ;;
        --tool) TOOL=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift ;;
        --only) ONLY=$2; shift ;;
        --huge-runs) HUGE_RUNS=$2; shift ;;
        -h|--help) sed -n '2,25p' "$0"; exit 0 ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
    shift
done
if [ "$QUICK" = 1 ]; then
    RUNS=${RUNS:-3}; FAST=5; SCRATCH=${SCRATCH:-/tmp/tarvex-bench-quick}
else
    RUNS=${RUNS:-5}; FAST=20; SCRATCH=${SCRATCH:-/tmp/tarvex-bench}
fi
[ "$RUNS" -ge 1 ] && [ "$RUNS" -le 20 ] || { echo "--runs must be 1 to 20" >&2; exit 2; }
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
command -v zip >/dev/null 2>&1 || missing+=(zip)
command -v unzip >/dev/null 2>&1 || missing+=(unzip)
[ -x /usr/bin/time ] || missing+=(time)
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
say "building the helpers (Release)"
cmake -S "$BENCH" -B "$SCRATCH/build-bench" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$SCRATCH/build-bench" -j2 >/dev/null
MEASURE="$SCRATCH/build-bench/measure"
ZBOUND="$SCRATCH/build-bench/zbound"
PROBE="$SCRATCH/build-bench/archive_probe"
REPORT="python3 $BENCH/report.py"

# ------------------------------------------------------------ inputs
IN="$SCRATCH/inputs"
stamp="seed=$SEED quick=$QUICK gen=$(md5sum "$BENCH/gen_inputs.py" | cut -d' ' -f1)"
if [ ! -f "$IN/stamp" ] || [ "$(cat "$IN/stamp")" != "$stamp" ]; then
    say "generating inputs into $IN"
    rm -rf "$IN"
    qflag=()
    [ "$QUICK" = 1 ] && qflag=(--quick)
    python3 "$BENCH/gen_inputs.py" --out "$IN" --seed "$SEED" "${qflag[@]}"
    echo "$stamp" >"$IN/stamp"
else
    say "reusing inputs in $IN"
fi
meta() { sed -n "s/^$1=//p" "$IN/meta.txt"; }

W="$SCRATCH/work"
rm -rf "$W"
mkdir -p "$W"
cp "$IN/meta.txt" "$W/meta.txt"
RESULTS="$SCRATCH/results.tsv"
printf 'scenario\tcontender\tround\tseconds\tpeak_rss_kib\tbytes_written\tcpu_seconds\n' >"$RESULTS"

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

# bound SCENARIO ROUND DIR MODE LIST [REPEAT]: zlib alone on the payloads.
bound() {
    local line
    line=$(cd "$3" && "$ZBOUND" "$4" "$5" --repeat "${6:-1}")
    printf '%s\tbound\t%s\t%s\t-\t-\t%s\n' "$1" "$2" "$(sed -n 's/.*seconds=\([^ ]*\).*/\1/p' <<<"$line")" \
        "$(sed -n 's/.*cpu=\([^ ]*\).*/\1/p' <<<"$line")" >>"$RESULTS"
}

# rounds SCENARIO CONTENDER...: calls SCENARIO__CONTENDER ROUND for every
# round, in the given order on odd rounds and reversed on even ones.
rounds() {
    local scen=$1
    shift
    local list=("$@") r i
    for ((r = 1; r <= RUNS; r++)); do
        say "$scen: round $r/$RUNS"
        if ((r % 2)); then
            for ((i = 0; i < ${#list[@]}; i++)); do "${scen}__${list[i]}" "$r"; done
        else
            for ((i = ${#list[@]} - 1; i >= 0; i--)); do "${scen}__${list[i]}" "$r"; done
        fi
    done
}

keg() { $REPORT keg "$@"; }
# kegfield ARCHIVE FIELD [NAME]: one field of "report.py keg".
kegfield() { keg "$1" ${3:+"$3"} | tr ' ' '\n' | sed -n "s/^$2=//p"; }

# ------------------------------------------------------------ scenarios
MANY_COUNT=$(meta many_count)

# Rebuild of the many set into a fresh archive; zip -6 -@ of the same files.
rebuild_many__tool() { timed rebuild_many tool "$1" "$W/many" --remove ecbitmap.keg -- "$TOOL" -rebuild; }
rebuild_many__zip() { timed rebuild_many zip "$1" "$W/many" --remove many.zip --stdin names.txt -- zip -q -6 -@ many.zip; }
rebuild_many__bound() { bound rebuild_many "$1" "$W/many" compress names.txt; }
if wants rebuild_many; then
    cp -al "$IN/many" "$W/many"
    rounds rebuild_many tool zip bound
    n=$(kegfield "$W/many/ecbitmap.keg" count)
    [ "$n" = "$MANY_COUNT" ] || { say "the rebuilt archive holds $n entries, not $MANY_COUNT"; exit 1; }
fi

# Rebuild of the big set into a fresh archive.
rebuild_big__tool() { timed rebuild_big tool "$1" "$W/big" --remove ecbitmap.keg -- "$TOOL" -rebuild; }
rebuild_big__bound() { bound rebuild_big "$1" "$W/big" compress names.txt; }
if wants rebuild_big; then
    cp -al "$IN/big" "$W/big"
    rounds rebuild_big tool bound
fi

# Insert of one 1 MiB file into an archive of 512 MiB or more; zip adding
# the same file to a zip of the same data. Every round adds a file of its
# own name (insNN.dat), so no archive has to be copied between runs.
insert_big__tool() {
    local name
    name=$(printf 'ins%02d.dat' "$1")
    timed insert_big tool "$1" "$W/ins" -- "$TOOL" "+$name"
    printf 'insert_big\texpected\t%s\t0\t-\t%s\n' "$1" \
        "$(kegfield "$W/ins/ecbitmap.keg" expected_write "$name")" >>"$RESULTS"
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
    echo "ins_stored=$(kegfield "$W/ins/ecbitmap.keg" stored_bytes)" >>"$W/meta.txt"
    rounds insert_big tool zip bound
fi

# Extract of one member and the listing, on the many-set archive and zip.
if wants extract || wants list; then
    [ -f "$W/many/ecbitmap.keg" ] || { say "extract and list need rebuild_many"; exit 2; }
    mkdir -p "$W/x"
    cp "$W/many/ecbitmap.keg" "$W/many/many.zip" "$W/x/"
fi
MEMBER=$(meta extract_member)
extract__tool() { timed extract tool "$1" "$W/x" --repeat "$FAST" --status 1 -- "$TOOL" -extract "$MEMBER"; }
extract__unzip() { timed extract unzip "$1" "$W/x" --repeat "$FAST" --stdout "$W/x/unzipped" -- unzip -p many.zip "$MEMBER"; }
if wants extract; then
    rounds extract tool unzip
    cmp -s "$W/x/$MEMBER" "$IN/many/$MEMBER" && cmp -s "$W/x/unzipped" "$IN/many/$MEMBER" ||
        { say "extracted member differs from its file"; exit 1; }
fi
list__tool() { timed list tool "$1" "$W/x" --repeat "$FAST" -- "$TOOL" -list; }
list__unzip() { timed list unzip "$1" "$W/x" --repeat "$FAST" -- unzip -l many.zip; }
if wants list; then
    rounds list tool unzip
fi

# Pack of the many-set archive after every tenth entry was replaced by a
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
    [ -f "$W/many/ecbitmap.keg" ] || { say "pack needs rebuild_many"; exit 2; }
    mkdir -p "$W/pk"
    cp "$W/many/ecbitmap.keg" "$W/pk/"
    say "pack: replacing $(meta waste_count) entries with larger ones"
    (cd "$W/pk" && while read -r name; do
        cp "$IN/waste/$name" .
        "$TOOL" "@$name" >/dev/null
        rm -f "$name"
    done <"$IN/waste/names.txt")
    say "pack: $(keg "$W/pk/ecbitmap.keg")"
    rounds pack tool cp cp_fsync
    [ "$(kegfield "$W/pk/packed.keg" wasted_bytes)" = 0 ] || { say "packed.keg still holds waste"; exit 1; }
    if [ -f "$W/big/ecbitmap.keg" ]; then
        mkdir -p "$W/pkb"
        cp "$W/big/ecbitmap.keg" "$W/pkb/"
        rounds pack_big tool cp cp_fsync
    fi
fi

# Recompress of the many-set archive (it is its own fixed point: the same
# payloads give the same streams, written in place, so every run does the
# same work on the same file).
# The archive layer alone (archive_probe: RecompressEntryAt, committed as
# the tool commits) on a copy of its own, for its time and peak memory.
recompress__tool() { timed recompress tool "$1" "$W/rc" -- "$TOOL" -recompress; }
recompress__probe() { timed recompress probe "$1" "$W/rcp" -- "$PROBE" recompress ecbitmap.keg; }
recompress__bound() { bound recompress "$1" "$W/many" recompress names.txt; }
if wants recompress; then
    [ -f "$W/many/ecbitmap.keg" ] || { say "recompress needs rebuild_many"; exit 2; }
    mkdir -p "$W/rc" "$W/rcp"
    cp "$W/many/ecbitmap.keg" "$W/rc/"
    cp "$W/many/ecbitmap.keg" "$W/rcp/"
    rounds recompress tool probe bound
    cmp -s "$W/rc/ecbitmap.keg" "$W/rcp/ecbitmap.keg" || { say "the archive layer alone recompressed differently"; exit 1; }
fi

# Four entries of 850 MiB: recompress (on its own output, like the row
# above) and extract of one, by the tool and by the archive layer alone;
# what matters is peak memory.
if wants recompress_huge || wants extract_huge; then
    HIN="$SCRATCH/huge-inputs"
    hstamp="seed=$SEED quick=$QUICK gen=$(md5sum "$BENCH/gen_inputs.py" | cut -d' ' -f1)"
    if [ ! -f "$HIN/stamp" ] || [ "$(cat "$HIN/stamp")" != "$hstamp" ]; then
        say "generating the huge set into $HIN"
        rm -rf "$HIN"
        qflag=()
        [ "$QUICK" = 1 ] && qflag=(--quick)
        python3 "$BENCH/gen_inputs.py" --out "$HIN" --seed "$SEED" --huge "${qflag[@]}"
        say "building the huge archive"
        (cd "$HIN/huge" && "$TOOL" -rebuild >/dev/null)
        echo "$hstamp" >"$HIN/stamp"
    fi
    say "huge archive: $(keg "$HIN/huge/ecbitmap.keg")"
fi
HUGE_RUNS=${HUGE_RUNS:-$RUNS}
recompress_huge__tool() { timed recompress_huge tool "$1" "$W/hr" -- "$TOOL" -recompress; }
recompress_huge__probe() { timed recompress_huge probe "$1" "$W/hrp" -- "$PROBE" recompress ecbitmap.keg; }
extract_huge__tool() { timed extract_huge tool "$1" "$W/hx" --status 1 -- "$TOOL" -extract huge3.dat; }
extract_huge__probe() { timed extract_huge probe "$1" "$W/hx" -- "$PROBE" extract ecbitmap.keg huge3.dat probed.dat; }
if wants recompress_huge; then
    mkdir -p "$W/hr" "$W/hrp"
    cp "$HIN/huge/ecbitmap.keg" "$W/hr/"
    cp "$HIN/huge/ecbitmap.keg" "$W/hrp/"
    RUNS=$HUGE_RUNS rounds recompress_huge tool probe
    cmp -s "$W/hr/ecbitmap.keg" "$W/hrp/ecbitmap.keg" || { say "the huge archives were recompressed differently"; exit 1; }
    rm -f "$W/hr/ecbitmap.keg" "$W/hrp/ecbitmap.keg"
fi
if wants extract_huge; then
    mkdir -p "$W/hx"
    ln "$HIN/huge/ecbitmap.keg" "$W/hx/ecbitmap.keg"
    RUNS=$HUGE_RUNS rounds extract_huge tool probe
    cmp -s "$W/hx/huge3.dat" "$HIN/huge/huge3.dat" && cmp -s "$W/hx/probed.dat" "$HIN/huge/huge3.dat" ||
        { say "an extracted huge entry differs from its file"; exit 1; }
    rm -f "$W/hx/huge3.dat" "$W/hx/probed.dat"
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
        eval "${scen}__bound() { bound $scen \"\$1\" \"$W/pcxpay\" compress $pic.list $FAST; }"
        rounds "$scen" tool data bound
    done
fi

# The fixed cost of one run of the tool: list an empty archive.
startup__tool() { timed startup tool "$1" "$W/startup" --repeat "$FAST" -- "$TOOL" -list; }
if wants startup; then
    mkdir -p "$W/startup"
    (cd "$W/startup" && "$TOOL" -list >/dev/null)
    rounds startup tool
fi

# ------------------------------------------------------------ table
{
    echo "Tarvex benchmark, $(nproc) cores, $RUNS runs per contender ($HUGE_RUNS for the huge set)$([ "$QUICK" = 1 ] && echo ', quick mode'), medians"
    echo
    $REPORT table "$RESULTS" "$W/meta.txt"
} | tee "$SCRATCH/table.md"
say "done in $(($(date +%s) - STARTED)) s; every run in $RESULTS, the table in $SCRATCH/table.md"
