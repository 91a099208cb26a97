#!/usr/bin/env bash
# The x64 installer under Wine, in a throw-away prefix, as a Windows PC
# meets it:
#
#   msi-wine-check.sh OLD.msi REBUILT.msi OLD_VERSION NEW.msi NEW_VERSION PROGRAM...
#
# OLD.msi installs with msiexec /i /qn: the programs and their texts in
# Program Files, the Start-menu shortcut to the window, one entry in the
# uninstall key (name, version, publisher), each program answering --version.
# REBUILT.msi, the same version built again, goes over it without a second
# entry (Windows refuses it as the product installed already; Wine takes it
# as a reinstall). NEW.msi, a newer package of the same product, then upgrades in place (one
# entry, the new version's programs); OLD.msi cannot go back over it; and
# msiexec /x /qn leaves nothing behind. The prefix and its wineserver go
# when the script ends.
set -euo pipefail
if [ $# -lt 6 ]; then
    echo "usage: msi-wine-check.sh OLD.msi REBUILT.msi OLD_VERSION NEW.msi NEW_VERSION PROGRAM..." >&2
    exit 2
fi
old_msi=$1 rebuilt_msi=$2 old_version=$3 new_msi=$4 new_version=$5
shift 5
cmp -s "$old_msi" "$rebuilt_msi" && { echo "msi-wine-check: $rebuilt_msi is $old_msi, not a rebuild" >&2; exit 2; }
programs=("$@")
product="VMC COM updater"
publisher=Sylvo
window=vmc-updater

wine=${WINE_LOADER:-/usr/lib/wine/wine64}
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || true)
if [ ! -x "$wine" ] || [ -z "$wineserver" ]; then
    echo "msi-wine-check: no Wine loader at $wine (install wine64: scripts/install-deps.sh)" >&2
    exit 2
fi

fail() {
    echo "msi-wine-check: FAILED: $*" >&2
    exit 1
}
note() { echo "msi-wine-check: $*"; }

prefix=$(mktemp -d "${TMPDIR:-/tmp}/vmc-msi-wine.XXXXXX")
cleanup() {
    local rc=$?
    WINEPREFIX="$prefix" "$wineserver" -k >/dev/null 2>&1 || true
    rm -rf "$prefix"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
export WINEPREFIX=$prefix WINEDEBUG=-all
# No Mono or Gecko (their installers would ask), and no winemenubuilder: the
# shortcut stays a .lnk in the prefix instead of a menu entry on this machine.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY
"$wine" wineboot -i >/dev/null 2>&1 || true
# The registry reaches its files when the server ends.
"$wineserver" -w || true
[ -f "$prefix/system.reg" ] || fail "wineboot made no prefix in $prefix"

folder="$prefix/drive_c/Program Files/$product"
win_folder="C:\\Program Files\\$product"
# Where Wine puts the Start menu of all users or of the one user.
menus=("$prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs"
    "$prefix"/drive_c/users/*/AppData/Roaming/Microsoft/Windows/Start\ Menu/Programs)
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'

# Wine reads a Unix path as Z:\ followed by it.
winpath() { echo "Z:${1//\//\\}"; }
msiexec() { # /i|/x MSI [OPTIONS...]
    local action=$1 msi=$2
    shift 2
    "$wine" msiexec "$action" "$(winpath "$msi")" /qn "$@"
}
# The entries of the uninstall key that name the product, one block each.
entries() {
    "$wine" reg query "$uninstall_key" /s 2>/dev/null | tr -d '\r' |
        awk -v name="$product" '
            /^HKEY_/ { key = $0; next }
            $1 == "DisplayName" {
                sub(/^[ \t]*DisplayName[ \t]+REG_SZ[ \t]+/, "")
                if ($0 == name) print key
            }'
}
value() { # KEY NAME
    "$wine" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
        awk -v n="$2" '$1 == n { sub(/^[ \t]*[^ \t]+[ \t]+[^ \t]+[ \t]+/, ""); print }'
}
shortcuts() { find "${menus[@]}" -maxdepth 1 -name "$product.lnk" 2>/dev/null || true; }

# The installed product is VERSION's: its files, shortcut, entry and programs.
check_installed() {
    local version=$1 what=$2
    {
        echo README.txt README.pl.txt
        for p in "${programs[@]}"; do echo "$p.exe" "$p.txt" "$p.pl.txt"; done
    } | tr ' ' '\n' | sort >"$prefix/want"
    (cd "$folder" 2>/dev/null && find . -type f | sed 's|^\./||' | sort) >"$prefix/have" ||
        fail "$what: no folder $folder"
    diff -u "$prefix/want" "$prefix/have" || fail "$what: installed files"

    local lnk
    lnk=$(shortcuts)
    [ "$(printf '%s' "$lnk" | grep -c .)" = 1 ] || fail "$what: Start-menu shortcuts: '${lnk:-none}'"
    # A .lnk keeps its target's full path (in the link info, in bytes) and
    # the same path in pieces (the item list, UTF-16).
    strings -a "$lnk" | grep -q -x -F "$win_folder\\$window.exe" ||
        fail "$what: the shortcut does not open $win_folder\\$window.exe"

    local keys key
    keys=$(entries)
    [ "$(printf '%s' "$keys" | grep -c .)" = 1 ] ||
        fail "$what: entries in Programs and Features: '${keys:-none}'"
    key=$keys
    [ "$(value "$key" DisplayVersion)" = "$version" ] ||
        fail "$what: version in Programs and Features: '$(value "$key" DisplayVersion)'"
    [ "$(value "$key" Publisher)" = "$publisher" ] ||
        fail "$what: publisher in Programs and Features: '$(value "$key" Publisher)'"

    local p out
    for p in "${programs[@]}"; do
        out=$("$wine" "$win_folder\\$p.exe" --version | tr -d '\r') || fail "$what: $p --version failed"
        [ "$out" = "$p $version" ] || fail "$what: installed $p --version says '$out'"
    done
    # The window reads its settings file beside the installed program.
    "$wine" "$win_folder\\$window.exe" --help | tr -d '\r' | grep -q -i -F "$win_folder\\$window.ini" ||
        fail "$what: $window --help names no $win_folder\\$window.ini"
}

msiexec /i "$old_msi" || fail "msiexec /i $(basename "$old_msi"): exit $?"
check_installed "$old_version" "install"
note "installed $(basename "$old_msi"): files, shortcut, Programs and Features, --version"

msiexec /i "$rebuilt_msi" || true
check_installed "$old_version" "the same version rebuilt"
note "$old_version rebuilt: no second entry"

msiexec /i "$new_msi" || fail "msiexec /i $(basename "$new_msi") over $old_version: exit $?"
check_installed "$new_version" "upgrade"
note "upgraded in place to $(basename "$new_msi"): one entry, $new_version's programs"

rc=0
msiexec /i "$old_msi" /l "$(winpath "$prefix/downgrade.log")" || rc=$?
[ "$rc" -ne 0 ] || fail "$old_version installed over $new_version"
# The package's own reason: it found the newer product as a downgrade (Wine
# logs no launch condition's message under /qn).
new_code=$(msiinfo export "$new_msi" Property | tr -d '\r' | awk '$1 == "ProductCode" { print $2 }')
[ -n "$new_code" ] || fail "no ProductCode in $new_msi"
grep -a -q -F "WIX_DOWNGRADE_DETECTED = $new_code" "$prefix/downgrade.log" ||
    fail "$old_version over $new_version failed without finding $new_version: $(cat "$prefix/downgrade.log")"
check_installed "$new_version" "refused downgrade"
note "$(basename "$old_msi") refused over $new_version (exit $rc), nothing changed"

msiexec /x "$new_msi" || fail "msiexec /x $(basename "$new_msi"): exit $?"
[ ! -e "$folder" ] || fail "uninstall left $folder: $(ls -A "$folder")"
[ -z "$(shortcuts)" ] || fail "uninstall left the shortcut $(shortcuts)"
[ -z "$(entries)" ] || fail "uninstall left the entry $(entries)"
note "uninstalled: no folder, no shortcut, no entry"
