#!/usr/bin/env bash
# How hard one updater asks a server that answers 404 to every request:
# runs the worker against the fault server for SECONDS and prints the
# number of requests the server saw. Prints figures; asserts nothing.
#
#   bench/download/run.sh [SECONDS]     (default 60)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
port=18142
build=$root/build/native

cmake --preset native -S "$root" >/dev/null
cmake --build "$build" --target download_bench vmc-sim -j2 >/dev/null

work=$(mktemp -d /tmp/vmc-bench-download.XXXXXX)
sim_pid=
server_pid=
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

python3 "$root/tools/fault-server/fault_server.py" "$port" --record "$work/requests" \
    --default "status=404" >"$work/server.log" 2>&1 &
server_pid=$!
mkdir -p "$work/xdg/vmc-updater/ports"
"$build/tools/vmc-sim/vmc-sim" --link "$work/xdg/vmc-updater/ports/COM1" >"$work/sim.log" &
sim_pid=$!
for _ in $(seq 100); do
    grep -q ready "$work/sim.log" 2>/dev/null && grep -q ready "$work/server.log" && break
    sleep 0.1
done

XDG_CONFIG_HOME=$work/xdg "$build/bench/download/download_bench" "$port" "$seconds"
n=$(find "$work/requests" -name 'request-*.bin' | wc -l)
echo "requests in $seconds s against a server that answers 404: $n"
