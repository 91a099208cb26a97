#!/usr/bin/env bash
# The Windows updater's start under Wine: --version and --help on the
# standard handles, the settings file vmc-updater.ini beside the program,
# and a bad --server or settings line stopping it with exit status 2.
#
#   start_test.sh WINE_RUN VMC-UPDATER.EXE VERSION BUILT-IN-SERVER
set -euo pipefail
wine_run=$1
program=$2
version=$3
builtin=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "start_test: FAILED: $*" >&2
    exit 1
}
# A copy in a folder of its own, so that its settings file is the test's.
cp "$program" "$work/vmc-updater.exe"
run() {
    rc=0
    "$wine_run" "$work/vmc-updater.exe" "$@" >"$work/out" 2>"$work/err" || rc=$?
}

run --version
[ "$rc" -eq 0 ] || fail "--version: exit $rc"
[ "$(cat "$work/out")" = "vmc-updater $version" ] || fail "--version says '$(cat "$work/out")'"

run --lang en --help
[ "$rc" -eq 0 ] || fail "--help: exit $rc"
grep -q '^usage: vmc-updater \[--server HOST\[:PORT\]\]' "$work/out" || fail "--help: $(cat "$work/out")"
# The settings file is the one beside the program (Wine shows /tmp as Z:\tmp).
want_ini="Z:$(echo "$work" | tr / '\\')\\vmc-updater.ini"
grep -q -i -F "$want_ini" "$work/out" || fail "--help names no $want_ini: $(cat "$work/out")"
grep -q -F "else the built-in $builtin." "$work/out" || fail "--help: built-in server: $(cat "$work/out")"

run --lang en --server 'updates.example.com/x'
[ "$rc" -eq 2 ] || fail "bad --server: exit $rc"
grep -q -F 'vmc-updater: --server: bad server address "updates.example.com/x"' "$work/err" ||
    fail "bad --server: '$(cat "$work/err")'"

# The settings file's faults, and the address's reason in them, in the
# language of --lang.
printf '; the bench\r\nserver=a b\r\n' >"$work/vmc-updater.ini"
run --lang en
[ "$rc" -eq 2 ] || fail "bad settings line: exit $rc"
grep -q -F 'vmc-updater.ini: line 2: bad server address "a b": a host name has only' "$work/err" ||
    fail "bad settings line: '$(cat "$work/err")'"
run --lang pl
[ "$rc" -eq 2 ] || fail "bad settings line, Polish: exit $rc"
grep -q -F 'vmc-updater.ini: wiersz 2: zly adres serwera "a b": nazwa hosta sklada sie' "$work/err" ||
    fail "bad settings line, Polish: '$(cat "$work/err")'"
[ ! -s "$work/out" ] || fail "output besides the message: $(cat "$work/out")"
echo "start_test: ok"
