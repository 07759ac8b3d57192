#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a user gets:
# a tool that runs and says its version, and a manual page that groff
# formats without a warning and that names every command word of the
# command line.
#
#   install_test.sh CMAKE BUILD_DIR SOURCE_DIR VERSION BINDIR MANDIR
set -euo pipefail
cmake_command="$1" build="$2" source="$3" version="$4" bindir="$5" mandir="$6"

prefix="$(mktemp -d "${TMPDIR:-/tmp}/tarvex-install.XXXXXX")"
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake_command" --install "$build" --prefix "$prefix" >/dev/null

tool="$prefix/$bindir/tarvex"
page="$prefix/$mandir/man1/tarvex.1"
[ -x "$tool" ] || fail "$tool was not installed"
[ -f "$page" ] || fail "$page was not installed"

# The tool runs from where it was installed, in a folder of its own.
said="$(cd "$prefix" && "$tool" --version)" || fail "$tool --version exited with $?"
[ "$said" = "tarvex $version" ] || fail "$tool --version printed '$said', not 'tarvex $version'"

# Nothing only the tests use is in the tool: no fault or recorder seam, no
# second journal coder, no setter of the worker count.
if command -v nm >/dev/null 2>&1; then
    seams="$(nm -C "$tool" 2>/dev/null | grep -E 'ArmFault|FaultCheck|FaultOpsSeen|ResetFaults|SetIoRecorder|IoRecorder|EncodeJournal|DecodeJournal|SetWorkerCount|testing_support' || true)"
    [ -z "$seams" ] || fail "$tool carries test seams:"$'\n'"$seams"
fi

if command -v groff >/dev/null 2>&1; then
    warnings="$(groff -man -wall -Tutf8 "$page" 2>&1 >/dev/null)"
    [ -z "$warnings" ] || fail "groff warns about $page:"$'\n'"$warnings"
else
    echo "groff is not installed: the manual page is not checked for warnings (scripts/deps.sh installs it)"
fi

# Every word the command line takes appears in the page (written with \- in
# roff): the command keywords of its table, -json, and the file, help and
# version words.
line_words="$source/frontend/command_line.cpp"
table="$source/frontend/commands.cpp"
words="$(grep -o '{"[a-z]*", Face::Classic' "$table" | sed 's/{"/-/; s/".*//'
         grep -o '{"[a-z]*", Face::Words' "$table" | sed 's/{"//; s/".*//'
         grep -E 'k(Help|Version|File)Words\[\] =|kJsonOption =' "$line_words" | grep -o '"[^"]*"' | tr -d '"')"
grep -qx -- '-list' <<<"$words" || fail "the commands of $table were not found"
grep -qx -- 'update' <<<"$words" || fail "the command words of $table were not found"
text="$(sed 's/\\-/-/g' "$page")"
while read -r word; do
    grep -qF -- "$word" <<<"$text" || fail "the manual page does not mention $word"
done <<<"$words"
echo "installed tarvex $version and its manual page under a temporary prefix"
