#!/usr/bin/env bash
# vmc-ymodem against lrzsz on a socat pty pair, both ways, for one file size:
#   interop.sh VMC_YMODEM SB RB SIZE
# The file must arrive byte for byte (cmp) each way.
set -euo pipefail
vmc=$1 sb=$2 rb=$3 size=$4
dir=$(mktemp -d /tmp/ymodem-interop.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$dir"
}
trap cleanup EXIT

link() {  # a fresh pty pair A <-> B for one transfer
    rm -f "$dir/A" "$dir/B"
    socat pty,raw,echo=0,link="$dir/A" pty,raw,echo=0,link="$dir/B" &
    pids+=($!)
    for _ in $(seq 100); do [ -e "$dir/A" ] && [ -e "$dir/B" ] && return; sleep 0.05; done
    echo "socat gave no pty pair" >&2; exit 1
}

head -c "$size" /dev/urandom > "$dir/file$size.bin"
mkdir "$dir/rx"

# vmc-ymodem send -> rb
link
(cd "$dir/rx" && timeout 90 "$rb" --ymodem -y -q < "$dir/B" > "$dir/B") & rbpid=$!
timeout 90 "$vmc" send "$dir/A" "$dir/file$size.bin" > "$dir/send.log"
wait "$rbpid"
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
