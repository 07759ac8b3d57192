#!/bin/sh
# Runs a Windows program under Wine: the emulator CMake gives ctest and the
# test discovery when cross-compiling for Windows.
#
#   wine-run.sh PROGRAM.exe [ARGS...]
#
# Every run shares one Wine prefix, kept between builds because making one
# takes Wine about 20 s: $WINEPREFIX when set, else a folder in the user's
# cache. The first run makes it under a lock, so parallel tests do not race
# to set it up. No display is needed; Wine's own messages are silenced
# unless WINEDEBUG says otherwise, and the .NET and HTML runtimes that a new
# prefix offers to install are declined.
#
# Wine's server outlives the programs by a few seconds. One that Wine starts
# itself keeps the caller's output open all that time, and ctest waits for
# that output to end: each test would take seconds longer. So the server is
# started here first, detached from the caller's output (when one runs
# already, this returns at once), and kept for 30 s after the last program:
# a server's first program waits about 3 s for Wine's own services.
set -eu
: "${WINEPREFIX:=${XDG_CACHE_HOME:-$HOME/.cache}/tarvex-wine}"
: "${WINEDEBUG:=-all}"
: "${WINEDLLOVERRIDES:=mscoree,mshtml=}"
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
unset DISPLAY WAYLAND_DISPLAY

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    (
        flock 9
        if [ ! -f "$WINEPREFIX/system.reg" ]; then
            wineboot --init </dev/null >/dev/null 2>&1
        fi
    ) 9>"$WINEPREFIX.lock"
fi
wineserver --persistent=30 </dev/null >/dev/null 2>&1 || true
exec wine "$@"
