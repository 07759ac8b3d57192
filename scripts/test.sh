#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, then the whole
# suite again under AddressSanitizer and UndefinedBehaviorSanitizer, then each
# fuzz target briefly on its seeds and regressions (fuzz/run.sh ci).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/deps.sh"

cmake -S "$root" -B "$root/build-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build-test" -j2
(cd "$root/build-test" && ctest --output-on-failure -j2)

# The sanitized suite runs the sanitized tool as well. Undefined behaviour
# stops the process at once (-fno-sanitize-recover), so it fails the test.
cmake -S "$root" -B "$root/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_SANITIZE=ON >/dev/null
cmake --build "$root/build-asan" -j2
(cd "$root/build-asan" &&
    ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" \
    UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
    ctest --output-on-failure -j2)

"$root/fuzz/run.sh" ci
