#!/usr/bin/env bash
# vmc-ymodem send and vmc-ymodem receive with each other on a pty pair, with
# line noise reaching the receiver before the first packet:
#   self.sh VMC_YMODEM PTY_LINK SIZE sender|receiver paced|unpaced [en]
# The fourth argument says which side starts first. The file must arrive byte
# for byte (cmp), both programs must end with success, and no temporary file
# may stay behind. With en the sender is given --lang en and the receiver an
# English locale: the progress line is the English one, in both the Polish.
set -euo pipefail
vmc=$1 ptylink=$2 size=$3 first=$4 pace=$5 lang=${6:-pl}
case "$pace" in
    paced) linkopts=(--baud 115200 --latency-ms 16) ;;
    unpaced) linkopts=(--unpaced) ;;
    *) echo "self.sh: pace is paced or unpaced, not $pace" >&2; exit 2 ;;
esac
# Stray bytes, a lone CAN among them, a 'C' as a sender's wake-up: nothing
# that starts a packet and no CAN CAN.
noise=00FF41180D0A7E4320
dir=$(mktemp -d /tmp/ymodem-self.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$dir"
}
trap cleanup EXIT

"$ptylink" "${linkopts[@]}" --noise-b "$noise" "$dir/A" "$dir/B" &
pids+=($!)
for _ in $(seq 100); do [ -e "$dir/A" ] && [ -e "$dir/B" ] && break; sleep 0.05; done
[ -e "$dir/A" ] && [ -e "$dir/B" ] || { echo "pty-link gave no pty pair" >&2; exit 1; }

head -c "$size" /dev/urandom > "$dir/file.bin"
sendlang=() recvlocale=()
[ "$lang" = en ] && sendlang=(--lang en) recvlocale=(env -u LC_ALL -u LC_MESSAGES LANG=en_US.UTF-8)
send() { timeout 90 "$vmc" "${sendlang[@]}" send "$dir/A" "$dir/file.bin" > "$dir/send.log" 2>&1; }
receive() {
    timeout 90 "${recvlocale[@]}" "$vmc" receive "$dir/B" "$dir/got.bin" > "$dir/receive.log" 2>&1
}
# The second side starts while the first one waits for it: a receiver that
# started first has asked with its first 'C' (after its first wait of 4 s).
settle=1
[ "$first" = receiver ] && settle=5
if [ "$first" = sender ]; then
    send & one=$!
    pids+=($one)
    sleep "$settle"
    receive & two=$!
else
    receive & one=$!
    pids+=($one)
    sleep "$settle"
    send & two=$!
fi
pids+=($two)
rc=0
wait "$one" || rc=$?
wait "$two" || rc=$?
if [ "$rc" != 0 ]; then
    echo "--- send.log"; cat "$dir/send.log"; echo "--- receive.log"; cat "$dir/receive.log"
    exit 1
fi
cmp "$dir/file.bin" "$dir/got.bin"
grep -q "^read:file.bin" "$dir/receive.log"
[ ! -e "$dir/got.bin.part" ]
if [ "$lang" = en ]; then
    grep -q -a "Updating\.\.\. 100%" "$dir/send.log"
    ! grep -q -a "Aktualizuj" "$dir/send.log"
else
    grep -q -a "Aktualizuj.*\.\.\. 100%" "$dir/send.log"
fi
echo "self $size, $first first ($pace, $lang): ok"
