#!/usr/bin/env bash
# Fails when a lower layer includes a front end: the front ends in src/ui and
# src/cli sit on top, and nothing below them may reach up into them; the run
# record (src/record) sits between them and the worker.
#
# Fails too when a layer below the front ends keeps process-wide mutable
# state that is not named below: an update run holds its own link, identity,
# buffers, reply stores, progress and status log (struct Run), so that
# several runs can go side by side. It looks at the headers' extern
# declarations and, when a native build is there (or LIB names one), at the
# core library's writable data.
set -uo pipefail
cd "$(dirname "$0")/.."
hits=$(grep -rn --include='*.cpp' --include='*.h' -E '#include "(ui|cli)/' \
    src/serial src/update src/server src/ymodem src/status src/digest src/sys src/app src/record src/text
    grep -rn --include='*.cpp' --include='*.h' '#include "record/' \
    src/serial src/update src/server src/ymodem src/status src/digest src/sys src/app src/text)
if [ -n "$hits" ]; then
    echo "check-layers.sh: these include a layer above their own:" >&2
    echo "$hits" >&2
    exit 1
fi

# What may stay process-wide, and why.
allowed=(
    # The update server and the transport's bounds: chosen at the program's
    # start (settings, command line; tests shorten the bounds) before any run
    # begins, and only read while runs go. `current` keeps the host's text;
    # reportRuns is report=off / --no-report.
    updateServerHost updateServerPort current reportRuns
    httpConnectTimeoutMs httpReceiveTimeoutMs httpReplyTimeoutMs httpResolvePauseMs
    # The language of every text shown: chosen once at the program's start
    # (system, settings file, --lang) before any run or thread begins, and only
    # read after that, as the server's address is.
    textLanguage
    # Never written: the two text tables, const, but kept among writable data
    # for the relocations of their pointers.
    texts_pl texts_en
    # Seams that tests replace before a run starts: the name look-up and the
    # pause between download attempts.
    httpLookUp retrySleep
    # The vendor's keys built into the program (tests swap them between runs).
    updateKey rootKey
    # The one lock of the state folder's files in a process: runs side by
    # side read and raise them one at a time (the files are the process's).
    stateFilesMutex
    # Never written: the catalogue's query, not const only because http takes char*.
    kListingQuery
    # YMODEM is a tool of its own that moves one file per process on one port.
    comPort ymodemLog progress buff crc_table num_str zero
)
isAllowed() {
    local name=$1 a
    for a in "${allowed[@]}"; do [ "$a" = "$name" ] && return 0; done
    return 1
}

below=(src/serial src/update src/server src/ymodem src/status src/digest src/sys src/app src/record src/text)
unnamed=()
# extern declarations of objects that are not const themselves.
while IFS= read -r line; do
    decl=${line#*:*:}
    case "$decl" in *"extern const "*[!*]" "[a-zA-Z_]*";"*) continue ;; esac
    name=$(sed -E 's/.*\(\*?&?([A-Za-z_][A-Za-z0-9_]*)\).*/\1/; t; s/.*[ *]([A-Za-z_][A-Za-z0-9_]*)(\[[^]]*\])?;.*/\1/' <<<"$decl")
    isAllowed "$name" || unnamed+=("$line")
done < <(grep -rn --include='*.h' -E '^\s*extern ' "${below[@]}" | grep -v 'extern "C"')

lib=${LIB:-build/native/libvmc_core.a}
checkedLib=""
if [ -f "$lib" ] && command -v nm >/dev/null; then
    checkedLib=" and $lib"
    # Writable data (.data, .bss): B, D and their local forms.
    while read -r name; do
        short=${name##*::}
        short=${short%%(*}
        isAllowed "$short" || unnamed+=("$lib: $name")
    done < <(nm -C "$lib" 2>/dev/null | awk '$2 ~ /^[BbDd]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
        grep -v -E '^(guard variable|typeinfo|vtable|\.)' | sort -u)
fi
if [ ${#unnamed[@]} -gt 0 ]; then
    echo "check-layers.sh: process-wide mutable state below the front ends (a run holds its own):" >&2
    printf '%s\n' "${unnamed[@]}" >&2
    exit 1
fi
echo "check-layers.sh: no layer below the front ends includes src/ui or src/cli, none below the record src/record;" \
    "no process-wide mutable state below the front ends but the settings and seams named (headers$checkedLib)"
