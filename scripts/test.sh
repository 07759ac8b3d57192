#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, then the whole
# suite again under AddressSanitizer and UndefinedBehaviorSanitizer, then each
# fuzz target briefly on its seeds and regressions (fuzz/run.sh ci), then the
# suite of a build that takes every portable fallback of the system interface
# (TARVEX_PORTABLE_IO=ON: the paths of systems without Linux's own calls),
# then the Windows build's tests under Wine (scripts/build-windows.sh, which
# installs the cross compiler and Wine and builds the Windows libraries
# once): the subset labelled "system" (every command, the session against
# its record, the system interface, the journal, power loss and the fault
# sweep; see CMakeLists.txt). TARVEX_WINE_TESTS=all runs the whole suite
# there instead (some 16 minutes more). The portable build runs the fast
# tests (ctest -L fast): the fallbacks are the same code under every test.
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

cmake -S "$root" -B "$root/build-portable" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_PORTABLE_IO=ON >/dev/null
cmake --build "$root/build-portable" -j2
(cd "$root/build-portable" && ctest --output-on-failure -j2 -L fast) | tee "$root/build-portable/ctest.log"

wine_tests=(-L system)
[ "${TARVEX_WINE_TESTS:-}" = all ] && wine_tests=()
"$root/scripts/build-windows.sh" --test "${wine_tests[@]}"

# One closing line for the suites (the fuzz pass above fails the script on
# any finding).
count() { sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$1" | tail -n1; }
passed=0
for log in build-test build-asan build-portable build-windows; do
    passed=$((passed + $(count "$root/$log/ctest.log")))
done
echo "tests: $passed passed, 0 failed"
