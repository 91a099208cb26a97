#!/usr/bin/env bash
# Benchmark of the production line: VMCS simulated VMCs on as many ports,
# each paced at 115200 baud, take the largest image (200000 bytes) from the
# reference update server through one vmc-flash with one --port each; the
# same update of one VMC alone first. Prints the batch's wall time against
# the one alone (the goal: at most 1.05 times), the CPU time per VMC and the
# largest resident size of each program; asserts nothing about time, only
# that every flash holds the image.
#
#   bench/line/run.sh [VMCS [IMAGE_BYTES [WRITE_MS]]]     (defaults: 4, 200000, 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
vmcs=${1:-4}
size=${2:-200000}
write_ms=${3:-5}
port=18141
build=$root/build/native

cmake --preset native -S "$root" >/dev/null
cmake --build "$build" --target vmc-flash vmc-sim -j2 >/dev/null

work=$(mktemp -d /tmp/vmc-bench-line.XXXXXX)
chmod 755 "$work"  # started by root, the server's workers (vmc-update) read the catalogue
sims=()
cleanup() {
    for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
    "$root/tools/update-server/serve.sh" stop "$work/server" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

python3 "$root/tools/update-server/make-catalogue.py" "$work/catalogue" "$size" >/dev/null
"$root/tools/update-server/serve.sh" start "$work/server" "$port" "$work/catalogue" >/dev/null
mkdir -p "$work/xdg/vmc-updater/ports"
id=$(printf '%06X' "$size")$(printf '0%.0s' $(seq 1 112))

# Starts a simulated VMC on COMn.
start_sim() {
    local n=$1
    "$build/tools/vmc-sim/vmc-sim" --link "$work/xdg/vmc-updater/ports/COM$n" --id "$id" \
        --pace 115200 --write-ms "$write_ms" --flash-out "$work/flash$n.bin" >"$work/sim$n.log" &
    sims+=($!)
    for _ in $(seq 100); do grep -q ready "$work/sim$n.log" 2>/dev/null && break; sleep 0.1; done
}
stop_sims() {
    for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
    sims=()
}
# Runs vmc-flash with the given ports; prints "wall cpu maxrss_kib status".
measure() {
    XDG_CONFIG_HOME=$work/xdg XDG_STATE_HOME=$work/state python3 - "$build/src/cli/vmc-flash" \
        "$port" "$work/runs.jsonl" "$@" <<'EOF'
import resource, subprocess, sys, time
program, port, log, *ports = sys.argv[1:]
args = [program, "--yes", "--server", "localhost:" + port, "--log", log]
for p in ports:
    args += ["--port", p]
start = time.monotonic()
status = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
wall = time.monotonic() - start
u = resource.getrusage(resource.RUSAGE_CHILDREN)
print("%.2f %.3f %d %d" % (wall, u.ru_utime + u.ru_stime, u.ru_maxrss, status))
EOF
}

start_sim 1
read -r one_wall one_cpu one_rss one_status < <(measure COM1)
stop_sims
cmp -s "$work/flash1.bin" "$work/catalogue/fw-$size.bin" || { echo "one alone: flash DIFFERS" >&2; exit 1; }

ports=()
for n in $(seq 1 "$vmcs"); do
    start_sim "$n"
    ports+=("COM$n")
done
read -r all_wall all_cpu all_rss all_status < <(measure "${ports[@]}")
stop_sims
for n in $(seq 1 "$vmcs"); do
    cmp -s "$work/flash$n.bin" "$work/catalogue/fw-$size.bin" ||
        { echo "COM$n: flash DIFFERS" >&2; exit 1; }
done

echo "image: $size B, paced at 115200 baud, $write_ms ms per block write, $(nproc) cores"
printf 'one VMC alone:   %6.2f s wall, %6.3f s CPU, %6d KiB resident, exit %d\n' \
    "$one_wall" "$one_cpu" "$one_rss" "$one_status"
printf '%d VMCs at once:  %6.2f s wall, %6.3f s CPU, %6d KiB resident, exit %d\n' \
    "$vmcs" "$all_wall" "$all_cpu" "$all_rss" "$all_status"
python3 - "$vmcs" "$one_wall" "$all_wall" "$all_cpu" "$one_rss" "$all_rss" <<'EOF'
import sys
vmcs, one, batch, cpu, rss1, rssn = int(sys.argv[1]), *map(float, sys.argv[2:])
print("batch / one alone: %.3f (goal <= 1.05)" % (batch / one))
print("CPU per VMC: %.3f s" % (cpu / vmcs))
print("resident growth per added port: %.0f KiB" % ((rssn - rss1) / max(vmcs - 1, 1)))
EOF
echo "flash: every VMC holds the image byte for byte"
