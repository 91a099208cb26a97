#!/usr/bin/env bash
# vmc-ymodem against lrzsz on a pty pair, both ways, for one file size:
#   interop.sh VMC_YMODEM PTY_LINK SB RB SIZE [paced|unpaced]
# paced (the default): 115200 baud with a USB adapter's latency; unpaced:
# every byte handed over at once. The file must arrive byte for byte (cmp)
# each way, and both programs must end with success.
set -euo pipefail
vmc=$1 ptylink=$2 sb=$3 rb=$4 size=$5 pace=${6:-paced}
case "$pace" in
    paced) linkopts=(--baud 115200 --latency-ms 16) ;;
    unpaced) linkopts=(--unpaced) ;;
    *) echo "interop.sh: pace is paced or unpaced, not $pace" >&2; exit 2 ;;
esac
dir=$(mktemp -d /tmp/ymodem-interop.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$dir"
}
trap cleanup EXIT

# A fresh link A <-> B for each transfer. lrzsz empties its input right
# after it asks for a packet; on a fast line it throws the start of the
# answer away now and then, and both sides must come through that.
# lrzsz reads B and writes Bout: it flushes its tty as it exits, which on a
# pty (unlike a serial line) would take back its last answer (pty-link --b-out).
link() {
    [ -n "${linkpid:-}" ] && { kill "$linkpid"; wait "$linkpid" 2>/dev/null || true; }
    rm -f "$dir/A" "$dir/B" "$dir/Bout"
    "$ptylink" "${linkopts[@]}" --b-out "$dir/Bout" "$dir/A" "$dir/B" &
    linkpid=$!
    pids+=($linkpid)
    for _ in $(seq 100); do [ -e "$dir/A" ] && [ -e "$dir/B" ] && [ -e "$dir/Bout" ] && return; sleep 0.05; done
    echo "pty-link gave no pty pair" >&2; exit 1
}

head -c "$size" /dev/urandom > "$dir/file$size.bin"
mkdir "$dir/rx"

# vmc-ymodem send -> rb
link
(cd "$dir/rx" && timeout 90 "$rb" --ymodem -y -q < "$dir/B" > "$dir/Bout") & rbpid=$!
timeout 90 "$vmc" send "$dir/A" "$dir/file$size.bin" > "$dir/send.log" 2>&1 || { cat "$dir/send.log"; exit 1; }
wait "$rbpid"
cmp "$dir/file$size.bin" "$dir/rx/file$size.bin"
echo "send $size ($pace): ok"

# sb -> vmc-ymodem receive
link
timeout 90 "$vmc" receive "$dir/A" "$dir/got.bin" > "$dir/receive.log" 2>&1 & vmcpid=$!
(cd "$dir" && timeout 90 "$sb" --ymodem -k -q "file$size.bin" < "$dir/B" > "$dir/Bout")
wait "$vmcpid" || { cat "$dir/receive.log"; exit 1; }
cmp "$dir/file$size.bin" "$dir/got.bin"
grep -q "^read:file$size.bin" "$dir/receive.log" || [ "$size" = 0 ]
[ ! -e "$dir/got.bin.part" ]
echo "receive $size ($pace): ok"
