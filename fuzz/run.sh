#!/usr/bin/env bash
# Builds the fuzz targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer,
# libFuzzer) and runs them.
#
#   fuzz/run.sh TARGET|all SECONDS   fuzz each target for SECONDS (all: one
#                                    after another; FUZZ_JOBS=2 runs two at once)
#   fuzz/run.sh ci                   each target about 20 s from its seeds and
#                                    regressions; fails on any finding
#   fuzz/run.sh replay [TARGET|all]  runs every seed and regression once, no fuzzing
#   fuzz/run.sh minimize TARGET FILE shrinks a crashing input (written beside it
#                                    as FILE.min)
#
# Targets: fuzz_pcx, fuzz_png, fuzz_archive, fuzz_listfile, fuzz_inflate. The
# growing work corpus and the findings go under $FUZZ_OUT (default
# /tmp/tarvex-fuzz), never into the source tree: $FUZZ_OUT/TARGET/corpus and
# $FUZZ_OUT/TARGET/crashes. Keep a fixed finding by copying its minimised
# input to fuzz/regressions/TARGET/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD:-$root/build-fuzz}"
out="${FUZZ_OUT:-/tmp/tarvex-fuzz}"
targets=(fuzz_pcx fuzz_png fuzz_archive fuzz_listfile fuzz_inflate)

usage() {
    sed -n '2,17p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
    exit 2
}

# A whole archive is 320092 bytes before its first entry.
max_len() {
    case "$1" in
        fuzz_archive) echo 400000 ;;
        *) echo 65536 ;;
    esac
}

build() {
    "$root/scripts/deps.sh" clang fuzz >&2
    cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTARVEX_FUZZ=ON -DTARVEX_SANITIZE=ON -DTARVEX_TESTS=OFF >/dev/null
    cmake --build "$build" --target "${targets[@]}" -j2 >/dev/null
}

# Seed and regression directories of a target that exist.
inputs() {
    local d
    for d in "$root/fuzz/corpus/$1" "$root/fuzz/regressions/$1"; do
        [ -d "$d" ] && echo "$d"
    done
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
# The targets write their files into a scratch directory under TMPDIR; a
# memory file system keeps the archive target's fsync cheap.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# fuzz TARGET SECONDS WORKDIR: libFuzzer adds what it finds to the first
# directory only, so the work corpus goes first and the repository is read only.
fuzz() {
    local target="$1" seconds="$2" work="$3"
    mkdir -p "$work/corpus" "$work/crashes"
    local log="$work/fuzz-$(date +%Y%m%d-%H%M%S).log"
    echo "== $target: ${seconds}s, corpus $work/corpus, findings $work/crashes, log $log" >&2
    local status=0 dirs
    mapfile -t dirs < <(inputs "$target")
    "$build/fuzz/$target" -max_len="$(max_len "$target")" -timeout=30 -rss_limit_mb=2048 \
        -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/crashes/" \
        "$work/corpus" "${dirs[@]}" >"$log" 2>&1 || status=$?
    grep -aE '^(stat::|Done|#[0-9]+[[:space:]]+DONE)' "$log" | sed "s/^/  $target: /" >&2 || true
    if [ "$status" -ne 0 ]; then
        echo "!! $target failed (status $status); see $log and $work/crashes" >&2
        grep -aE 'ERROR|SUMMARY|invariant broken|runtime error' "$log" | head -n 5 >&2 || true
    fi
    return "$status"
}

replay() {
    local target="$1" status=0 dirs
    mapfile -t dirs < <(inputs "$target")
    "$build/fuzz/$target" -runs=0 -max_len="$(max_len "$target")" -timeout=30 \
        "${dirs[@]}" >"$out/replay-$target.log" 2>&1 || status=$?
    if [ "$status" -eq 0 ]; then
        echo "== $target: $(find "${dirs[@]}" -type f | wc -l) inputs replayed, no finding" >&2
    else
        echo "!! $target: replay failed; see $out/replay-$target.log" >&2
        tail -n 30 "$out/replay-$target.log" >&2
    fi
    return "$status"
}

pick() {  # TARGET|all -> target names
    if [ "${1:-all}" = all ]; then
        echo "${targets[@]}"
    elif printf '%s\n' "${targets[@]}" | grep -qx "$1"; then
        echo "$1"
    else
        echo "unknown target: $1" >&2
        usage
    fi
}

[ $# -ge 1 ] || usage
mkdir -p "$out"
case "$1" in
    ci)
        build
        failed=0
        for t in "${targets[@]}"; do
            work="$(mktemp -d "$out/ci-$t-XXXXXX")"
            fuzz "$t" "${FUZZ_CI_SECONDS:-20}" "$work" || failed=1
            # A clean run leaves nothing worth keeping.
            [ "$failed" -ne 0 ] || rm -rf "$work"
        done
        exit "$failed"
        ;;
    replay)
        build
        failed=0
        for t in $(pick "${2:-all}"); do replay "$t" || failed=1; done
        exit "$failed"
        ;;
    minimize)
        [ $# -eq 3 ] || usage
        build
        t="$(pick "$2")"
        "$build/fuzz/$t" -minimize_crash=1 -runs=20000 -max_len="$(max_len "$t")" \
            -exact_artifact_path="$(realpath "$3").min" "$(realpath "$3")" 2>&1 | tail -n 3
        echo "minimised input: $3.min" >&2
        ;;
    *)
        [ $# -eq 2 ] || usage
        build
        chosen=($(pick "$1"))
        failed=0
        if [ "${FUZZ_JOBS:-1}" -ge 2 ] && [ ${#chosen[@]} -gt 1 ]; then
            pids=()
            for t in "${chosen[@]}"; do
                fuzz "$t" "$2" "$out/$t" & pids+=($!)
                # At most FUZZ_JOBS at once.
                while [ "$(jobs -rp | wc -l)" -ge "$FUZZ_JOBS" ]; do sleep 1; done
            done
            for p in "${pids[@]}"; do wait "$p" || failed=1; done
        else
            for t in "${chosen[@]}"; do fuzz "$t" "$2" "$out/$t" || failed=1; done
        fi
        exit "$failed"
        ;;
esac
