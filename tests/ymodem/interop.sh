#!/usr/bin/env bash
# vmc-ymodem against lrzsz on a paced pty pair, both ways, for one file size:
#   interop.sh VMC_YMODEM PTY_LINK SB RB SIZE
# The file must arrive byte for byte (cmp) each way.
set -euo pipefail
vmc=$1 ptylink=$2 sb=$3 rb=$4 size=$5
dir=$(mktemp -d /tmp/ymodem-interop.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$dir"
}
trap cleanup EXIT

# A fresh link A <-> B at 115200 baud for each transfer. lrzsz empties its
# input right after it asks for a packet, so the line must not be faster
# than a real one, or the start of the answer is thrown away; the 16 ms of a
# USB serial adapter's latency timer keep a busy machine from losing it.
link() {
    [ -n "${linkpid:-}" ] && { kill "$linkpid"; wait "$linkpid" 2>/dev/null || true; }
    rm -f "$dir/A" "$dir/B"
    "$ptylink" --baud 115200 --latency-ms 16 "$dir/A" "$dir/B" &
    linkpid=$!
    pids+=($linkpid)
    for _ in $(seq 100); do [ -e "$dir/A" ] && [ -e "$dir/B" ] && return; sleep 0.05; done
    echo "pty-link gave no pty pair" >&2; exit 1
}

head -c "$size" /dev/urandom > "$dir/file$size.bin"
mkdir "$dir/rx"

# vmc-ymodem send -> rb
link
(cd "$dir/rx" && timeout 90 "$rb" --ymodem -y -q < "$dir/B" > "$dir/B") & rbpid=$!
rc=0
timeout 90 "$vmc" send "$dir/A" "$dir/file$size.bin" > "$dir/send.log" 2>&1 || rc=$?
wait "$rbpid"
# Known lrzsz quirk: rb empties its input right after asking for the closing
# header, and now and then throws the header away with it; it has the file
# by then. Only that failure, after the last progress line, is let through.
if [ "$rc" != 0 ]; then
    grep -qa "100%" "$dir/send.log" && grep -qa "send failed (-2)" "$dir/send.log" || { cat "$dir/send.log"; exit 1; }
    echo "send $size: closing header lost by rb (known lrzsz race)"
fi
cmp "$dir/file$size.bin" "$dir/rx/file$size.bin"
echo "send $size: ok"

# sb -> vmc-ymodem receive
link
timeout 90 "$vmc" receive "$dir/A" "$dir/got.bin" > "$dir/receive.log" & vmcpid=$!
(cd "$dir" && timeout 90 "$sb" --ymodem -k -q "file$size.bin" < "$dir/B" > "$dir/B")
wait "$vmcpid"
cmp "$dir/file$size.bin" "$dir/got.bin"
grep -q "^read:file$size.bin" "$dir/receive.log" || [ "$size" = 0 ]
echo "receive $size: ok"
