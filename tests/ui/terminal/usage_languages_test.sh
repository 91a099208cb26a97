#!/usr/bin/env bash
# The command-line programs' --help and usage errors in both languages:
# Polish with no locale set (or C), English for another locale or --lang en,
# whatever the order of --lang among the arguments. The program's name and
# the option names are the same in both.
#
#   usage_languages_test.sh VMC-FLASH VMC-YMODEM VMC-UPDATER
set -uo pipefail
flash=$1
ymodem=$2
updater=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state
unset LC_ALL LC_MESSAGES LANG
failed=0

# LOCALE  PROGRAM  STATUS  STREAM  FIRST-LINE  ARGUMENTS...: the first line of
# STREAM (out or err) is FIRST-LINE exactly; "-" as LOCALE: none set.
check() {
    local locale=$1 program=$2 status=$3 stream=$4 want=$5
    shift 5
    local rc=0
    if [ "$locale" = - ]; then
        "$program" "$@" </dev/null >"$work/out" 2>"$work/err" || rc=$?
    else
        LANG=$locale "$program" "$@" </dev/null >"$work/out" 2>"$work/err" || rc=$?
    fi
    local got
    got=$(head -n 1 "$work/$stream")
    if [ "$rc" -ne "$status" ] || [ "$got" != "$want" ]; then
        echo "FAILED: LANG=$locale $(basename "$program") $*: exit $rc, $stream: $got" >&2
        echo "        wanted exit $status, $want" >&2
        failed=1
    fi
}

F="usage: vmc-flash --port PORT [--server HOST[:PORT]] [--yes] [--attempts N] [--log FILE]"
FP="uzycie: vmc-flash --port PORT [--server HOST[:PORT]] [--yes] [--attempts N] [--log PLIK]"
check - "$flash" 0 out "$FP" --help
check C "$flash" 0 out "$FP" --help
check - "$flash" 0 out "$F" --help --lang en
check en_US.UTF-8 "$flash" 0 out "$F" --help
check en_US.UTF-8 "$flash" 0 out "$FP" --lang=pl --help
check - "$flash" 1 err "vmc-flash: nieznany argument: --bogus" --port COM1 --bogus
check - "$flash" 1 err "vmc-flash: unknown argument: --bogus" --port COM1 --bogus --lang en
check - "$flash" 1 err "vmc-flash: --loop wymaga --yes: nie pada pytanie o kazdy VMC" \
    --port COM1 --loop
check en_US.UTF-8 "$flash" 1 err "vmc-flash: --loop needs --yes: no question is asked for each VMC" \
    --port COM1 --loop
check - "$flash" 1 err "vmc-flash: --lang przyjmuje pl albo en: de" --port COM1 --lang de
check en_US.UTF-8 "$flash" 1 err "vmc-flash: --lang takes pl or en: de" --port COM1 --lang de
check - "$flash" 1 err "vmc-flash: nie mozna odczytac pliku oprogramowania $work/none.vmcfw: No such file or directory" \
    --port COM1 --yes --firmware "$work/none.vmcfw"
check - "$flash" 1 err "vmc-flash: cannot read the firmware file $work/none.vmcfw: No such file or directory" \
    --port COM1 --yes --firmware "$work/none.vmcfw" --lang en

# Reasons from below the command line, worded in the run's language: a
# settings file that is a folder, a bad server address, a --sync whose server
# does not answer (nothing listens on port 1 of the loopback).
settings=$XDG_CONFIG_HOME/vmc-updater/config
mkdir -p "$settings"
check - "$flash" 1 err "vmc-flash: nie mozna odczytac $settings: Is a directory" --port COM1 --yes
check - "$flash" 1 err "vmc-flash: cannot read $settings: Is a directory" --port COM1 --yes --lang en
rmdir "$settings"
check - "$flash" 1 err "vmc-flash: --server przyjmuje HOST[:PORT]: a b: nazwa hosta sklada sie tylko z liter, cyfr, '-' i '.'" \
    --port COM1 --server "a b"
check - "$flash" 1 err "vmc-flash: --server takes HOST[:PORT]: a b: a host name has only letters, digits, '-' and '.'" \
    --port COM1 --server "a b" --lang en
check - "$flash" 1 err "vmc-flash: --server przyjmuje HOST[:PORT]: a:0: port to liczba od 1 do 65535" \
    --port COM1 --server a:0
check - "$flash" 10 err "vmc-flash: serwer nie udostepnia listy katalogu (brak odpowiedzi z serwera); pamiec podreczna bez zmian" \
    --sync --server 127.0.0.1:1
check - "$flash" 10 err "vmc-flash: the server has no catalogue listing (no answer from the server); the cache is as it was" \
    --sync --server 127.0.0.1:1 --lang en
check - "$updater" 2 err "vmc-updater: --server: zly adres serwera \"a b\": nazwa hosta sklada sie tylko z liter, cyfr, '-' i '.'" \
    --server "a b"
check - "$updater" 2 err "vmc-updater: --server: bad server address \"a b\": a host name has only letters, digits, '-' and '.'" \
    --server "a b" --lang en

Y="usage: vmc-ymodem [--lang pl|en] send PORT FILE"
YP="uzycie: vmc-ymodem [--lang pl|en] send PORT PLIK"
check - "$ymodem" 0 out "$YP" --help
check - "$ymodem" 0 out "$Y" --lang en --help
check en_US.UTF-8 "$ymodem" 0 out "$Y" --help
check - "$ymodem" 2 err "$YP" send COM1
check - "$ymodem" 2 err "$Y" --lang en send COM1
check - "$ymodem" 2 err "vmc-ymodem: --lang przyjmuje pl albo en" --lang de send COM1 x
check en_US.UTF-8 "$ymodem" 2 err "vmc-ymodem: --lang takes pl or en" --lang de send COM1 x
check - "$ymodem" 1 err "vmc-ymodem: nie mozna otworzyc portu $work/none" send "$work/none" x
check - "$ymodem" 1 err "vmc-ymodem: cannot open port $work/none" --lang en send "$work/none" x

U="usage: vmc-updater [--server HOST[:PORT]] [--no-report] [--line]"
UP="uzycie: vmc-updater [--server HOST[:PORT]] [--no-report] [--line]"
check - "$updater" 0 out "$UP" --help
check - "$updater" 0 out "$U" --help --lang=en
check en_US.UTF-8 "$updater" 0 out "$U" --help
check - "$updater" 2 err "vmc-updater: nieznana opcja \"--bogus\" (zobacz vmc-updater --help)" --bogus
check - "$updater" 2 err "vmc-updater: unknown option \"--bogus\" (see vmc-updater --help)" --bogus --lang en
check - "$updater" 2 err "vmc-updater: --lang: zly jezyk \"de\" (oczekiwano pl albo en)" --lang de
check en_US.UTF-8 "$updater" 2 err "vmc-updater: --lang: bad language \"de\" (want pl or en)" --lang de

[ "$failed" -eq 0 ] || exit 1
echo "usage_languages_test: OK"
