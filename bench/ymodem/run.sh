#!/usr/bin/env bash
# YMODEM throughput on a pty pair paced at 115200 baud (10 bits a byte):
# vmc-ymodem each way against lrzsz, lrzsz against itself and vmc-ymodem
# against itself, with a 1 MB file (YMODEM_BENCH_BYTES sets another size).
#   bench/ymodem/run.sh [BUILD_DIR]     (default /tmp/build-ym)
# The link holds each byte 16 ms as a USB serial adapter does: lrzsz empties
# its input right after it asks for a packet and would lose a quicker answer.
# Prints figures; asserts nothing about time.
set -euo pipefail
build=${1:-/tmp/build-ym}
vmc=$build/src/ymodem/vmc-ymodem
ptylink=$build/tools/pty-link/pty-link
size=${YMODEM_BENCH_BYTES:-1048576}  # the file's size, 1 MB unless given
baud=115200
dir=$(mktemp -d /tmp/ymodem-bench.XXXXXX)
linkpid=
cleanup() { [ -n "$linkpid" ] && kill "$linkpid" 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT

link() {
    [ -n "$linkpid" ] && { kill "$linkpid"; wait "$linkpid" 2>/dev/null || true; }
    rm -f "$dir/A" "$dir/B" "$dir/Bout"
    # lrzsz at B writes to Bout: the flush as it exits would otherwise take
    # back its last answer on the pty (pty-link --b-out).
    "$ptylink" --baud $baud --latency-ms 16 --b-out "$dir/Bout" "$dir/A" "$dir/B" & linkpid=$!
    for _ in $(seq 100); do [ -e "$dir/A" ] && [ -e "$dir/B" ] && [ -e "$dir/Bout" ] && return; sleep 0.05; done
    echo "no pty pair" >&2; exit 1
}
now() { date +%s.%N; }

head -c $size /dev/urandom > "$dir/bench.bin"
mkdir -p "$dir/rx1" "$dir/rx2"
# What this facility's sender puts on the wire: header, 1024-byte blocks, EOT, closing header.
blocks=$(( (size + 1023) / 1024 ))
wire=$(( 133 + blocks * 1029 + 1 + 133 ))
limit=$(echo "scale=2; $wire / ($baud / 10)" | bc)

link
t0=$(now)
(cd "$dir/rx1" && rb --ymodem -y -q < "$dir/B" > "$dir/Bout") & p=$!
rc1=0
"$vmc" send "$dir/A" "$dir/bench.bin" > /dev/null 2>&1 || rc1=$?
wait $p || true; t1=$(now)
cmp -s "$dir/bench.bin" "$dir/rx1/bench.bin" && ok1=ok || ok1=DIFFERS
[ "$rc1" = 0 ] || ok1="$ok1, send exit $rc1"
send=$(echo "$t1 - $t0" | bc)

link
t0=$(now)
"$vmc" receive "$dir/A" "$dir/got.bin" > /dev/null & p=$!
(cd "$dir" && sb --ymodem -k -q bench.bin < "$dir/B" > "$dir/Bout") || true
wait $p || true; t1=$(now)
cmp -s "$dir/bench.bin" "$dir/got.bin" && ok2=ok || ok2=DIFFERS
recv=$(echo "$t1 - $t0" | bc)

# lrzsz alone: until rb has the file; sb is stopped should it wait on.
link
t0=$(now)
(cd "$dir/rx2" && rb --ymodem -y -q < "$dir/B" > "$dir/Bout") & p=$!
(cd "$dir" && exec timeout 600 sb --ymodem -k -q bench.bin < "$dir/A" > "$dir/A") & s=$!
wait $p || true; t1=$(now)
sleep 1
kill "$s" 2>/dev/null || true
wait "$s" 2>/dev/null || true
cmp -s "$dir/bench.bin" "$dir/rx2/bench.bin" && ok3=ok || ok3=DIFFERS
lrz=$(echo "$t1 - $t0" | bc)

link
t0=$(now)
"$vmc" receive "$dir/B" "$dir/self.bin" > /dev/null 2>&1 & p=$!
rc4=0
"$vmc" send "$dir/A" "$dir/bench.bin" > /dev/null 2>&1 || rc4=$?
wait $p || rc4=$?; t1=$(now)
cmp -s "$dir/bench.bin" "$dir/self.bin" && ok4=ok || ok4=DIFFERS
[ "$rc4" = 0 ] || ok4="$ok4, exit $rc4"
self=$(echo "$t1 - $t0" | bc)

printf 'file %d bytes, %d baud, line limit for %d bytes on the wire: %s s\n' $size $baud $wire "$limit"
printf '%-32s %8.2f s  %s  vs lrzsz %.2f  vs line %.2f\n' "vmc-ymodem send -> rb" "$send" "$ok1" \
    "$(echo "$send / $lrz" | bc -l)" "$(echo "$send / $limit" | bc -l)"
printf '%-32s %8.2f s  %s  vs lrzsz %.2f  vs line %.2f\n' "sb -> vmc-ymodem receive" "$recv" "$ok2" \
    "$(echo "$recv / $lrz" | bc -l)" "$(echo "$recv / $limit" | bc -l)"
printf '%-32s %8.2f s  %s\n' "sb -> rb (lrzsz alone)" "$lrz" "$ok3"
printf '%-32s %8.2f s  %s  vs line %.2f\n' "vmc-ymodem send -> receive" "$self" "$ok4" \
    "$(echo "$self / $limit" | bc -l)"
