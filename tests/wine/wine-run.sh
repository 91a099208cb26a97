#!/usr/bin/env bash
# Runs a Windows program of a cross build under Wine, the way the tests and the
# demo need it:
#
#   wine-run.sh PROGRAM.exe [ARGS...]
#
# - Each run gets its own throw-away prefix, so runs never share a wineserver,
#   a registry or a COM port mapping, and nothing is left behind.
# - Every COM number, COM1..COM256, leads to the files of the ports folder,
#   ${XDG_CONFIG_HOME:-$HOME/.config}/vmc-updater/ports/COMn (symlinks to ttys
#   or ptys), the folder the POSIX build reads, so one folder serves both builds.
#   A COMn file may appear after the program started: Wine looks it up on open.
#   Wine lists each mapped number in the serial device map
#   (HKLM\HARDWARE\DEVICEMAP\SERIALCOMM), as Windows lists a present port, and
#   gives the machine's own serial devices only numbers left free: with every
#   number mapped, none of them takes part in a test.
# - With XDG_STATE_HOME set, the program's state folder
#   (%LOCALAPPDATA%\vmc-updater: its record and firmware cache) is
#   $XDG_STATE_HOME/vmc-updater, the folder the POSIX build uses, so that what
#   one run keeps there outlives its prefix and the next run finds it. Wine
#   sets LOCALAPPDATA from the prefix's profile whatever the environment says,
#   so the profile's folder is linked there. Without it the state folder lives
#   and dies with the prefix.
# - VMC_NULL_MODEM="COM1:COM2 COM3:COM4" runs the program with a private ports
#   folder (XDG_CONFIG_HOME points at it) in which socat wires each pair back to
#   back (two ptys), for the run only; the program may add files there itself.
#   A file pull-COMa that the program makes there (COMa the first port of a
#   pair) ends that pair's socat: both ptys go and both ports hang up, as when
#   a USB adapter is pulled.
# - The Windows user's UI language, which the programs take their language
#   from (Polish for Polish, else English), follows the caller's locale by the
#   rule of the POSIX build: LC_ALL, LC_MESSAGES or LANG (the first set) that
#   is Polish, C, POSIX or none gives a Polish Windows, any other an English
#   one. Wine reads the language from a Unix locale that is installed, and a
#   build machine often has none but C, so pl_PL.UTF-8 and en_US.UTF-8 are
#   compiled once with localedef into a folder of this script's (LOCPATH).
# - The program's exit status is this script's exit status. Before it runs,
#   the program must need no DLL beyond Windows' own (the builds link the
#   MinGW run time statically); a program that does is refused (status 1).
# - A 32-bit program is checked the same way but not run: this Wine has no
#   32-bit support. It ends with status 77, which CTest counts as skipped.
#
# A fresh prefix costs about 10 s and 700 MB (Wine copies its DLLs into it), so
# the first run builds a template prefix in ${TMPDIR:-/tmp}, keyed by the user
# and the Wine version, and each run hard-links it and copies only the files
# that Wine writes (the registry). Environment knobs: WINE_LOADER (default
# /usr/lib/wine/wine64), WINEDEBUG (default -all), VMC_WINE_KEEP=1 keeps the prefix.
set -euo pipefail

if [ $# -lt 1 ]; then
    echo "usage: wine-run.sh PROGRAM.exe [ARGS...]" >&2
    exit 2
fi

wine=${WINE_LOADER:-/usr/lib/wine/wine64}
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || true)
if [ ! -x "$wine" ] || [ -z "$wineserver" ]; then
    echo "wine-run.sh: no Wine loader at $wine (install wine64: scripts/install-deps.sh)" >&2
    exit 2
fi
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko: nothing here needs .NET or HTML, and their installers would ask.
export WINEDLLOVERRIDES="mscoree,mshtml=${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"

program=$1
if [ ! -f "$program" ]; then
    echo "wine-run.sh: no program $program" >&2
    exit 2
fi

# The machine field of the PE header, whose offset stands at byte 60.
pe_offset=$(od -An -tu4 -j60 -N4 "$program" | tr -d ' ')
machine=$(od -An -tx2 -j$((pe_offset + 4)) -N2 "$program" | tr -d ' ')

# The MinGW run-time DLLs that a static link leaves out.
objdump=$(command -v x86_64-w64-mingw32-objdump || true)
if [ -n "$objdump" ]; then
    foreign=$("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p' |
        grep -i -E '^(libstdc\+\+|libgcc|libwinpthread|libssp|libgomp)' || true)
    if [ -n "$foreign" ]; then
        echo "wine-run.sh: $program needs DLLs that Windows does not have:" $foreign >&2
        exit 1
    fi
fi
if [ "$machine" = 014c ]; then
    echo "wine-run.sh: $program is a 32-bit program; checked, not run (no 32-bit Wine here)"
    exit 77
fi

tmp=${TMPDIR:-/tmp}

# Wine's highest COM number.
last_com=256

version=$("$wine" --version | tr -c 'A-Za-z0-9.\n' '_')
template=$tmp/vmc-wine-template-$(id -u)-$version

make_template() {
    exec 9>"$template.lock"
    flock 9
    if [ ! -f "$template/.vmc-ready" ]; then
        rm -rf "$template.new"
        WINEPREFIX="$template.new" "$wine" wineboot -i >/dev/null 2>&1 || true
        WINEPREFIX="$template.new" "$wineserver" -w || true
        if [ ! -f "$template.new/system.reg" ]; then
            echo "wine-run.sh: wineboot could not make a prefix in $template.new" >&2
            exit 2
        fi
        rm -f "$template.new/wineserver"
        rm -rf "$template"
        touch "$template.new/.vmc-ready"
        mv "$template.new" "$template"
    fi
    exec 9>&-
}
[ -f "$template/.vmc-ready" ] || make_template

# The two locales Wine may be given, compiled once per user.
locales=$tmp/vmc-wine-locales-$(id -u)
make_locales() {
    exec 8>"$locales.lock"
    flock 8
    if [ ! -f "$locales/.vmc-ready" ]; then
        rm -rf "$locales.new"
        mkdir -p "$locales.new"
        for l in pl_PL en_US; do
            if ! localedef -i "$l" -f UTF-8 "$locales.new/$l.UTF-8" >/dev/null 2>&1 &&
                [ ! -d "$locales.new/$l.UTF-8" ]; then
                echo "wine-run.sh: localedef cannot make $l.UTF-8 (the locales package: scripts/install-deps.sh)" >&2
                exit 2
            fi
        done
        rm -rf "$locales"
        touch "$locales.new/.vmc-ready"
        mv "$locales.new" "$locales"
    fi
    exec 8>&-
}
[ -f "$locales/.vmc-ready" ] || make_locales
case "${LC_ALL:-${LC_MESSAGES:-${LANG:-}}}" in
    "" | C | POSIX | C.* | pl | pl[_.@]*) windows_locale=pl_PL.UTF-8 ;;
    *) windows_locale=en_US.UTF-8 ;;
esac

prefix=$(mktemp -d "$tmp/vmc-wine-run.XXXXXX")
if [ -n "${VMC_NULL_MODEM:-}" ]; then
    export XDG_CONFIG_HOME=$prefix/config
fi
ports=${XDG_CONFIG_HOME:-$HOME/.config}/vmc-updater/ports
socat_pids=()
made_links=()
cleanup() {
    local rc=$?
    WINEPREFIX="$prefix" "$wineserver" -k >/dev/null 2>&1 || true
    for pid in "${socat_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if [ "${VMC_WINE_KEEP:-0}" = 1 ]; then
        echo "wine-run.sh: prefix kept in $prefix" >&2
    else
        rm -rf "$prefix"
    fi
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Hard links for the DLLs and programs, which Wine only reads; real copies of
# the registry files, which wineserver rewrites when the run ends.
cp -al "$template/." "$prefix/"
rm -f "$prefix/.vmc-ready"
for f in "$prefix"/*.reg; do
    cp --remove-destination "$template/$(basename "$f")" "$f"
done

# Wine's mount manager reads HKLM\Software\Wine\Ports when the prefix starts
# and links COMn to the given Unix path; the key goes into the registry file
# before anything runs. Values are .reg strings: \ and " are escaped.
reg_escape() { printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g'; }
{
    printf '\n[Software\\\\Wine\\\\Ports] %s\n' "$(date +%s)"
    for n in $(seq 1 "$last_com"); do
        printf '"COM%d"="%s"\n' "$n" "$(reg_escape "$ports/COM$n")"
    done
} >>"$prefix/system.reg"
rm -f "$prefix"/dosdevices/com*

if [ -n "${XDG_STATE_HOME:-}" ]; then
    local_appdata=$prefix/drive_c/users/${USER:-$(id -un)}/AppData/Local
    if [ ! -d "$local_appdata" ]; then
        echo "wine-run.sh: no profile folder $local_appdata in the prefix" >&2
        exit 2
    fi
    mkdir -p "$XDG_STATE_HOME/vmc-updater"
    ln -s "$XDG_STATE_HOME/vmc-updater" "$local_appdata/vmc-updater"
fi

if [ -n "${VMC_NULL_MODEM:-}" ]; then
    if ! command -v socat >/dev/null; then
        echo "wine-run.sh: VMC_NULL_MODEM needs socat (scripts/install-deps.sh)" >&2
        exit 2
    fi
    mkdir -p "$ports"
    pull_files=()
    for pair in $VMC_NULL_MODEM; do
        a=${pair%%:*}
        b=${pair#*:}
        socat "pty,rawer,link=$ports/$a" "pty,rawer,link=$ports/$b" &
        socat_pids+=($!)
        made_links+=("$ports/$a" "$ports/$b")
        pull_files+=("$ports/pull-$a")
    done
    # The pulls the program asks for, looked for every 50 ms.
    (
        pairs=("${socat_pids[@]}")
        while :; do
            for i in "${!pull_files[@]}"; do
                if [ -e "${pull_files[$i]}" ]; then
                    kill "${pairs[$i]}" 2>/dev/null || true
                    rm -f "${pull_files[$i]}"
                fi
            done
            sleep 0.05
        done
    ) &
    socat_pids+=($!)
    # socat makes its links once both ptys exist.
    for link in "${made_links[@]}"; do
        for _ in $(seq 100); do
            [ -e "$link" ] && break
            sleep 0.05
        done
        if [ ! -e "$link" ]; then
            echo "wine-run.sh: socat did not make $link" >&2
            exit 2
        fi
    done
fi

export WINEPREFIX="$prefix"
set +e
# The locale for Wine only: this shell keeps its own.
env -u LC_MESSAGES -u LANG LOCPATH="$locales" LC_ALL="$windows_locale" "$wine" "$@"
rc=$?
set -e
exit "$rc"
