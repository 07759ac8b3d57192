#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, then the whole
# suite again under AddressSanitizer and UndefinedBehaviorSanitizer, then each
# fuzz target briefly on its seeds and regressions (fuzz/run.sh ci).
#
#   scripts/test.sh          everything
#   scripts/test.sh --fast   the normal build and its fast tests only (the
#                            unit and command tests, under a minute; ctest -L fast)
set -euo pipefail
fast=0
case "${1:-}" in
    "") ;;
    --fast) fast=1 ;;
    *) echo "usage: $0 [--fast]" >&2; exit 2 ;;
esac
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/deps.sh"

cmake -S "$root" -B "$root/build-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build-test" -j2
if [ "$fast" = 1 ]; then
    (cd "$root/build-test" && ctest --output-on-failure -j2 -L fast)
    exit
fi
(cd "$root/build-test" && ctest --output-on-failure -j2) | tee "$root/build-test/ctest.log"

# The sanitized suite runs the sanitized tool as well. Undefined behaviour
# stops the process at once (-fno-sanitize-recover), so it fails the test.
cmake -S "$root" -B "$root/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_SANITIZE=ON >/dev/null
cmake --build "$root/build-asan" -j2
(cd "$root/build-asan" &&
    ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" \
    UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
    ctest --output-on-failure -j2) | tee "$root/build-asan/ctest.log"

"$root/fuzz/run.sh" ci

# One closing line for both suites (the fuzz pass above fails the script on
# any finding).
count() { sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$1" | tail -n1; }
passed=$(( $(count "$root/build-test/ctest.log") + $(count "$root/build-asan/ctest.log") ))
echo "tests: $passed passed, 0 failed"
