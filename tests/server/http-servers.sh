#!/usr/bin/env bash
# Peers of the transport tests: the fault server (every request echoed unless
# it asks for /fault?OPTIONS) and the reference update server over a catalogue
# of test images.
#
#   http-servers.sh start STATE FAULT_PORT UPDATE_PORT [NO_ACCEPT_PORT]
#
# NO_ACCEPT_PORT gets a fault server that accepts no connection.
#   http-servers.sh stop STATE
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# How long start waits for the fault server's ready line (of 0.1 s).
wait_steps=100

stop() {
    for pid in "$1/fault-server.pid" "$1/no-accept.pid"; do
        if [ -f "$pid" ]; then
            kill "$(cat "$pid")" 2>/dev/null || true
            rm -f "$pid"
        fi
    done
    "$root/tools/update-server/serve.sh" stop "$1/update-server"
}

case "${1:-}" in
start)
    state=$2
    mkdir -p "$state"
    stop "$state"
    python3 "$root/tools/update-server/make-catalogue.py" "$state/catalogue"
    # The 1600-byte image once more, signed, for the identities 05AB0640...
    "$root/tools/update-server/publish" "$state/catalogue" "$state/catalogue/fw-1600.bin" \
        --prefix 05AB0640 --type FW --version 1.1600 --desc "test image, 1600 bytes" \
        --key "$root/tests/keys/throwaway-test-signing-key.pem" >/dev/null
    python3 "$root/tools/fault-server/fault_server.py" "$3" --default "mode=echo" \
        >"$state/fault-server.log" 2>&1 &
    echo $! >"$state/fault-server.pid"
    for _ in $(seq "$wait_steps"); do
        grep -q ready "$state/fault-server.log" && break
        sleep 0.1
    done
    grep -q ready "$state/fault-server.log" || { cat "$state/fault-server.log"; stop "$state"; exit 1; }
    if [ -n "${5:-}" ]; then
        python3 "$root/tools/fault-server/fault_server.py" "$5" --no-accept \
            >"$state/no-accept.log" 2>&1 &
        echo $! >"$state/no-accept.pid"
        for _ in $(seq "$wait_steps"); do
            grep -q ready "$state/no-accept.log" && break
            sleep 0.1
        done
        grep -q ready "$state/no-accept.log" || { cat "$state/no-accept.log"; stop "$state"; exit 1; }
    fi
    "$root/tools/update-server/serve.sh" start "$state/update-server" "$4" "$state/catalogue"
    ;;
stop)
    stop "$2"
    ;;
*)
    echo "usage: http-servers.sh start STATE FAULT_PORT UPDATE_PORT | stop STATE" >&2
    exit 2
    ;;
esac
