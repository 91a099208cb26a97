#!/usr/bin/env bash
# Benchmark of a whole update: the largest image through the reference update
# server into a simulated VMC paced at 115200 baud with a flash write time per
# block. Prints figures, the time of each phase beside what the line allows
# for it and the simulated VMC's own account of where its time went; asserts
# nothing about time.
#
#   bench/update/run.sh [IMAGE_BYTES [WRITE_MS]]     (defaults: 200000, 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
size=${1:-200000}
write_ms=${2:-5}
port=18140
build=$root/build/native

cmake --preset native -S "$root" >/dev/null
cmake --build "$build" --target update_bench vmc-sim -j2 >/dev/null

work=$(mktemp -d /tmp/vmc-bench-update.XXXXXX)
chmod 755 "$work"  # started by root, the server's workers (vmc-update) read the catalogue
sim_pid=
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    "$root/tools/update-server/serve.sh" stop "$work/server" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

python3 "$root/tools/update-server/make-catalogue.py" "$work/catalogue" "$size" >/dev/null
"$root/tools/update-server/serve.sh" start "$work/server" "$port" "$work/catalogue" >/dev/null
mkdir -p "$work/xdg/vmc-updater/ports"
id=$(printf '%06X' "$size")$(printf '0%.0s' $(seq 1 112))
"$build/tools/vmc-sim/vmc-sim" --link "$work/xdg/vmc-updater/ports/COM1" --id "$id" \
    --pace 115200 --write-ms "$write_ms" --flash-out "$work/flash.bin" --timing "$work/timing" >"$work/sim.log" &
sim_pid=$!
for _ in $(seq 100); do grep -q ready "$work/sim.log" 2>/dev/null && break; sleep 0.1; done

XDG_CONFIG_HOME=$work/xdg "$build/bench/update/update_bench" "$port" "$size" "$write_ms"
# The simulated VMC's own account of the same stretch, printed as it ends.
kill "$sim_pid" && wait "$sim_pid" || true
sim_pid=
sed 's/^timing: /simulated VMC, /' "$work/timing"
if cmp -s "$work/flash.bin" "$work/catalogue/fw-$size.bin"; then
    echo "flash: holds the image byte for byte"
else
    echo "flash: DIFFERS from the image" >&2
    exit 1
fi
