#!/usr/bin/env bash
# How long a stop takes: vmc-flash is sent SIGTERM in each state of a run
# (probing, name look-up, connect, receive from a trickling server, the pause
# between attempts, the erase's wait, between blocks), against a simulated
# VMC and the fault or reference server, and the time from the signal to the
# program's exit is printed with whether its record was written. The goal is
# 2 s in every state. Prints figures; the test cli_flash_stop_in_every_state
# checks the same runs against a generous bound.
#
#   bench/stop/run.sh [ROUNDS]     (default 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
rounds=${1:-3}
port=18143
build=$root/build/native

cmake --preset native -S "$root" >/dev/null
cmake --build "$build" --target vmc-flash vmc-sim -j2 >/dev/null

for round in $(seq "$rounds"); do
    echo "round $round"
    python3 "$root/tests/cli/flash_test.py" --flash "$build/src/cli/vmc-flash" \
        --sim "$build/tools/vmc-sim/vmc-sim" --serve "$root/tools/update-server/serve.sh" \
        --catalogue "$root/tools/update-server/make-catalogue.py" \
        --fault "$root/tools/fault-server/fault_server.py" --port-base "$port" \
        stop_in_every_state | sed -n '/^state /,/^ok$/p'
done
