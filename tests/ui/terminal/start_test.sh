#!/usr/bin/env bash
# The programs' start on POSIX: --version and --help without a terminal,
# the settings file in the configuration folder, and a bad --server or
# settings line stopping vmc-updater with exit status 2 before the window.
#
#   start_test.sh VMC-UPDATER VMC-YMODEM VERSION BUILT-IN-SERVER
set -euo pipefail
updater=$1
ymodem=$2
version=$3
builtin=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "start_test: FAILED: $*" >&2
    exit 1
}
export XDG_CONFIG_HOME=$work/config
mkdir -p "$XDG_CONFIG_HOME/vmc-updater"
settings=$XDG_CONFIG_HOME/vmc-updater/config
run() {
    rc=0
    "$@" </dev/null >"$work/out" 2>"$work/err" || rc=$?
}

for p in "$updater" "$ymodem"; do
    run "$p" --version
    [ "$rc" -eq 0 ] || fail "$p --version: exit $rc"
    [ "$(cat "$work/out")" = "$(basename "$p") $version" ] || fail "$p --version: $(cat "$work/out")"
done

run "$updater" --lang en --help
[ "$rc" -eq 0 ] || fail "--help: exit $rc ($(cat "$work/err"))"
grep -q '^usage: vmc-updater \[--server HOST\[:PORT\]\]' "$work/out" || fail "--help: $(cat "$work/out")"
grep -q -F "$settings" "$work/out" || fail "--help names no $settings"
grep -q -F "else the built-in $builtin." "$work/out" || fail "--help: built-in server"

run "$updater" --lang en --server 'a@b'
[ "$rc" -eq 2 ] || fail "bad --server: exit $rc"
grep -q -F 'vmc-updater: --server: bad server address "a@b"' "$work/err" || fail "bad --server: $(cat "$work/err")"

# The settings file's faults in the language of --lang (read before the file).
printf '# bench\nserver=10.0.0.1:8080\nretries=3\n' >"$settings"
run "$updater" --lang en
[ "$rc" -eq 2 ] || fail "bad settings line: exit $rc"
grep -q -F "vmc-updater: $settings: line 3: unknown setting \"retries\"" "$work/err" ||
    fail "bad settings line: $(cat "$work/err")"
run "$updater" --lang pl
[ "$rc" -eq 2 ] || fail "bad settings line, Polish: exit $rc"
grep -q -F "vmc-updater: $settings: wiersz 3: nieznane ustawienie \"retries\"" "$work/err" ||
    fail "bad settings line, Polish: $(cat "$work/err")"

# A sound file passes the start; the program then stops for want of a terminal.
printf 'server=10.0.0.1:8080\n' >"$settings"
run "$updater" --lang en
grep -q "^vmc-updater: needs a terminal" "$work/err" || fail "sound settings: $(cat "$work/err")"
run "$updater" --lang pl
grep -q "^vmc-updater: potrzebny jest terminal" "$work/err" ||
    fail "sound settings, Polish: $(cat "$work/err")"
echo "start_test: ok"
