#!/usr/bin/env bash
# Builds the Windows tool with the MinGW-w64 cross compiler: build-windows/tarvex.exe,
# statically linked, and the release package build-windows/tarvex-VERSION-win64.zip.
#
#   scripts/build-windows.sh          the tool and the package
#   scripts/build-windows.sh --test   the same, then the test suite under Wine
#   scripts/build-windows.sh --test -L system
#                                     ... with ctest's words after --test: here
#                                     the subset CI runs (see CMakeLists.txt)
#   scripts/build-windows.sh --deps   only what the build needs (packages, libraries)
#
# Installs what it needs with apt-get when it is missing. GoogleTest,
# libdeflate and libspng have no Windows package in Debian: their Debian
# source packages are fetched (adding deb-src entries for this machine's
# suites when it has none) and cross-built into build-windows/deps/prefix,
# once; later runs reuse them. The tests run under Wine in one prefix that is
# kept between runs ($WINEPREFIX, else ~/.cache/tarvex-wine; see
# cmake/wine-run.sh), with no display.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-windows"
deps="$build/deps"
prefix="$deps/prefix"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
triple=x86_64-w64-mingw32

mode=package
ctest_args=()
case "${1:-}" in
    "") ;;
    --test) mode=test; shift; ctest_args=("$@") ;;
    --deps) mode=deps ;;
    *) echo "usage: $0 [--test [CTEST-ARGS...] | --deps]" >&2; exit 2 ;;
esac

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
step() { echo "== $*" >&2; }

# --- Debian packages --------------------------------------------------------
missing=()
command -v $triple-g++-posix >/dev/null 2>&1 || missing+=(g++-mingw-w64-x86-64-posix)
command -v $triple-gcc-posix >/dev/null 2>&1 || missing+=(gcc-mingw-w64-x86-64-posix)
[ -f /usr/$triple/include/zlib.h ] || missing+=(libz-mingw-w64-dev)
command -v wine >/dev/null 2>&1 || missing+=(wine)
[ -x /usr/lib/wine/wine64 ] || missing+=(wine64)
command -v dpkg-source >/dev/null 2>&1 || missing+=(dpkg-dev)
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v make >/dev/null 2>&1 || missing+=(make)
command -v groff >/dev/null 2>&1 || missing+=(groff-base)
command -v flock >/dev/null 2>&1 || missing+=(util-linux)
if [ ${#missing[@]} -gt 0 ]; then
    step "Installing: ${missing[*]}"
    as_root apt-get update -qq
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- Libraries from Debian sources ------------------------------------------
# Adds a deb-src entry beside each of the machine's Debian deb entries, when
# there is no deb-src entry at all (other archives may have no sources).
ensure_deb_src() {
    local lists=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
    if grep -qsE '^(deb-src[[:space:]]|Types:.*deb-src)' "${lists[@]}"; then
        return
    fi
    step "Adding deb-src entries for this machine's Debian suites"
    local debian=/etc/apt/sources.list.d/debian.sources
    if [ -f "$debian" ]; then
        # Each stanza whose types include deb, again as deb-src.
        sed -E '/^Types:/ { /[[:space:]]deb([[:space:]]|$)/ s/^Types:.*/Types: deb-src/ }' "$debian" |
            as_root tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
    fi
    if [ -f /etc/apt/sources.list ] && grep -qE '^deb[[:space:]].*debian' /etc/apt/sources.list; then
        grep -E '^deb[[:space:]].*debian' /etc/apt/sources.list | sed -E 's/^deb([[:space:]])/deb-src\1/' |
            as_root tee /etc/apt/sources.list.d/debian-src.list >/dev/null
    fi
}

# The folder that the Debian source package $1 was unpacked into, if any.
source_dir() {
    find "$deps/src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" 2>/dev/null | head -n1
}

# Fetches and unpacks the Debian source package $1 into $deps/src (once);
# prints the folder it is in.
fetch_source() {
    local package="$1" dir
    dir="$(source_dir "$package")"
    if [ -z "$dir" ]; then
        mkdir -p "$deps/src"
        # apt-get as root fetches unsandboxed and says so; that is expected.
        (cd "$deps/src" && apt-get source -qq "$package" 2>&1 | grep -v 'unsandboxed as root' >&2 || true)
        dir="$(source_dir "$package")"
        [ -n "$dir" ] || { echo "apt-get source $package gave no source folder" >&2; exit 1; }
    fi
    echo "$dir"
}

cmake_dep() {
    local source="$1" name="$2"
    shift 2
    rm -rf "$deps/build/$name"
    cmake -S "$source" -B "$deps/build/$name" -G "Unix Makefiles" \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTARVEX_DEPS_PREFIX="$prefix" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -Wno-dev "$@" >/dev/null
    cmake --build "$deps/build/$name" -j2 >/dev/null
    cmake --install "$deps/build/$name" >/dev/null
}

build_googletest() {
    local source
    source="$(fetch_source googletest)"
    # gtest's own Win32 threads rather than winpthread; no gmock.
    cmake_dep "$source" googletest -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=ON
}

build_libdeflate() {
    local source
    source="$(fetch_source libdeflate)"
    # Its Makefile names the MinGW static library libdeflatestatic.lib; only
    # the library is built, and installed under the usual name.
    make -C "$source" -j2 -s CC=$triple-gcc-posix AR=$triple-ar libdeflatestatic.lib >/dev/null
    mkdir -p "$prefix/lib" "$prefix/include"
    cp "$source/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"
    cp "$source/libdeflate.h" "$prefix/include/"
    make -C "$source" -s clean >/dev/null
}

build_libspng() {
    local source
    source="$(fetch_source libspng)"
    # As Debian builds it: without the SIMD filters. Its CMake file cannot
    # leave the shared library out of the configuration, so only the static
    # one is built, and installed by hand.
    rm -rf "$deps/build/libspng"
    cmake -S "$source" -B "$deps/build/libspng" -G "Unix Makefiles" \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTARVEX_DEPS_PREFIX="$prefix" \
        -DCMAKE_BUILD_TYPE=Release -DBUILD_EXAMPLES=OFF -DENABLE_OPT=OFF -Wno-dev >/dev/null
    cmake --build "$deps/build/libspng" --target spng_static -j2 >/dev/null
    mkdir -p "$prefix/lib" "$prefix/include"
    cp "$deps/build/libspng/libspng_static.a" "$prefix/lib/"
    cp "$source/spng/spng.h" "$prefix/include/"
}

deps_to_build=()
fetch_needed=no
for dep in googletest libdeflate libspng; do
    [ -f "$prefix/.$dep-built" ] && continue
    deps_to_build+=("$dep")
    [ -n "$(source_dir "$dep")" ] || fetch_needed=yes
done
if [ "$fetch_needed" = yes ]; then
    ensure_deb_src
    as_root apt-get update -qq
fi
for dep in "${deps_to_build[@]}"; do
    step "Cross-building $dep from its Debian source"
    start=$SECONDS
    "build_$dep"
    touch "$prefix/.$dep-built"
    step "$dep built in $((SECONDS - start)) s"
done

# The licences of what tarvex.exe links statically, for the package's
# third-party notices (cmake/WindowsPackage.cmake): each library's own
# licence file from the source it was built from, zlib's from its package.
licenses="$prefix/share/licenses"
mkdir -p "$licenses"
for dep in libdeflate libspng; do
    source="$(source_dir "$dep")"
    for name in COPYING LICENSE LICENSE.txt LICENSE.md; do
        if [ -n "$source" ] && [ -f "$source/$name" ]; then
            cp "$source/$name" "$licenses/$dep.txt"
            break
        fi
    done
    [ -f "$licenses/$dep.txt" ] || { echo "no licence file found for $dep" >&2; exit 1; }
done
cp /usr/share/doc/libz-mingw-w64-dev/copyright "$licenses/zlib.txt"
[ "$mode" = deps ] && exit 0

# --- The tool, its package and tests ----------------------------------------
step "Building tarvex.exe"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTARVEX_DEPS_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DTARVEX_TESTS="$([ "$mode" = test ] && echo ON || echo OFF)" >/dev/null
cmake --build "$build" -j2

# Nothing beyond what every Windows system has: the runtimes are linked in.
dlls="$($triple-objdump -p "$build/tarvex.exe" | sed -n 's/^[[:space:]]*DLL Name: //p')"
system='kernel32|user32|advapi32|shell32|shlwapi|ole32|oleaut32|ws2_32|bcrypt|ntdll|msvcrt|ucrtbase|rpcrt4|psapi|userenv|version|api-ms-win-.*'
foreign="$(grep -viE "^($system)\.dll\$" <<<"$dlls" || true)"
if [ -n "$foreign" ]; then
    echo "tarvex.exe needs DLLs a Windows machine may lack: $foreign" >&2
    exit 1
fi

(cd "$build" && cpack -G ZIP >/dev/null)
step "Built $build/tarvex.exe and $(ls "$build"/tarvex-*-win64.zip)"

if [ "$mode" = test ]; then
    step "Running the tests under Wine"
    # The first start makes the prefix (about 20 s), before the tests run
    # in parallel. Wine's server then stays up between tests that follow
    # each other, so each later start takes a fraction of a second.
    "$root/cmake/wine-run.sh" cmd /c exit 0
    (cd "$build" && ctest --output-on-failure -j2 "${ctest_args[@]}") | tee "$build/ctest.log"
fi
