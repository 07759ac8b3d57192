#!/usr/bin/env bash
# Builds the tool and runs it with the given arguments in the current
# directory, on the default archive there.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/deps.sh" >&2
echo "Building tarvex..." >&2
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DTARVEX_TESTS=OFF >/dev/null
cmake --build "$root/build" --target tarvex -j2 >/dev/null
exec "$root/build/tarvex" "$@"
