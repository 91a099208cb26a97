#!/usr/bin/env bash
# The main job: a full firmware update of a simulated VMC from a local update
# server, in the terminal front end. Installs what is missing (as root), builds,
# starts the reference update server (nginx + PHP-FPM on 127.0.0.1:18080) and
# a simulated VMC on COM1 paced at 115200 baud, then runs vmc-updater: press
# Enter to update, Enter again to close. Afterwards it checks the VMC's flash
# against the firmware byte for byte and stops everything it started.
#
#   scripts/demo.sh           interactive, in this terminal
#   scripts/demo.sh --auto    no keyboard needed: runs in tmux, presses Enter itself
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
auto=0
[ "${1:-}" = "--auto" ] && auto=1
[ -t 0 ] && [ -t 1 ] || auto=1

size=51200      # firmware bytes: 100 blocks of 512
port=18080      # the update server port built into the native preset
build=$root/build/native

bash scripts/install-deps.sh
cmake --preset native >/dev/null
cmake --build --preset native --target vmc-updater vmc-sim -j2

work=$(mktemp -d /tmp/vmc-demo.XXXXXX)
chmod 755 "$work"  # started by root, the server's workers (vmc-update) read the catalogue
sim_pid=
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    tmux -L vmc-demo kill-server 2>/dev/null || true
    tools/update-server/serve.sh stop "$work/server" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

python3 tools/update-server/make-catalogue.py "$work/catalogue" "$size" >/dev/null
tools/update-server/serve.sh start "$work/server" "$port" "$work/catalogue"

# The VMC: its bootloader answers on COM1 (a pty behind the ports folder).
ports=$work/xdg/vmc-updater/ports
mkdir -p "$ports"
"$build/tools/vmc-sim/vmc-sim" --link "$ports/COM1" --pace 115200 --write-ms 5 \
    --record "$work/vmc.record" --flash-out "$work/flash.bin" >"$work/sim.log" &
sim_pid=$!
for _ in $(seq 100); do grep -q ready "$work/sim.log" 2>/dev/null && break; sleep 0.1; done

if [ "$auto" = 0 ]; then
    echo "Press Enter in the window to update COM1, Enter again to close."
    sleep 1
    XDG_CONFIG_HOME=$work/xdg "$build/src/ui/vmc-updater" || true
else
    tmux -L vmc-demo new-session -d -x 100 -y 32 \
        "env XDG_CONFIG_HOME='$work/xdg' TERM=xterm '$build/src/ui/vmc-updater'; sleep 600"
    sleep 1
    tmux -L vmc-demo send-keys Enter
    for _ in $(seq 600); do
        tmux -L vmc-demo capture-pane -p | grep -q "Zamknij" && break
        sleep 0.1
    done
    tmux -L vmc-demo capture-pane -p
    tmux -L vmc-demo send-keys Enter
fi

echo
echo "VMC record: $(grep -c '^block' "$work/vmc.record" || true) blocks written, last commands:"
grep -v '^probe' "$work/vmc.record" | tail -3 | sed 's/^/  /'
if cmp -s "$work/flash.bin" "$work/catalogue/fw-$size.bin"; then
    echo "The VMC's flash holds the firmware ($size bytes) byte for byte."
else
    echo "The VMC's flash does NOT hold the firmware." >&2
    exit 1
fi
