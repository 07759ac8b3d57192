#!/usr/bin/env bash
# Installs what the build needs when it is missing: a C++ compiler, CMake,
# zlib, libdeflate, libspng (PNG pictures) with pkg-config to find it,
# GoogleTest, groff for the manual page's check (Debian packages; groff-base
# holds groff and its man macros), and ImageMagick and netpbm, whose programs
# write the pictures the image tests check against. Those are looked for where
# Debian installs them: a program of the same name earlier on PATH is not
# taken for them.
set -euo pipefail

missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v make >/dev/null 2>&1 || missing+=(make)
[ -f /usr/include/zlib.h ] || missing+=(zlib1g-dev)
[ -f /usr/include/spng.h ] || missing+=(libspng-dev)
command -v pkg-config >/dev/null 2>&1 || missing+=(pkg-config)
/usr/bin/convert -version 2>/dev/null | grep -q ImageMagick || missing+=(imagemagick)
[ -x /usr/bin/pnmtopng ] || missing+=(netpbm)
[ -f /usr/include/libdeflate.h ] || missing+=(libdeflate-dev)
[ -d /usr/include/gtest ] || missing+=(libgtest-dev)
command -v groff >/dev/null 2>&1 || missing+=(groff-base)
for tool in "$@"; do
    case "$tool" in
        clang) command -v clang++ >/dev/null 2>&1 || missing+=(clang) ;;
        fuzz) [ -n "$(find /usr/lib/llvm-*/lib/clang -name 'libclang_rt.fuzzer*' 2>/dev/null | head -n1)" ] \
                  || missing+=(clang libclang-rt-14-dev) ;;
        *) command -v "$tool" >/dev/null 2>&1 || missing+=("$tool") ;;
    esac
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
