#!/usr/bin/env bash
# Fails when a lower layer includes a front end: the front ends in src/ui and
# src/cli sit on top, and nothing below them may reach up into them; the run
# record (src/record) sits between them and the worker.
set -uo pipefail
cd "$(dirname "$0")/.."
hits=$(grep -rn --include='*.cpp' --include='*.h' -E '#include "(ui|cli)/' \
    src/serial src/update src/server src/ymodem src/status src/digest src/sys src/app src/record
    grep -rn --include='*.cpp' --include='*.h' '#include "record/' \
    src/serial src/update src/server src/ymodem src/status src/digest src/sys src/app)
if [ -n "$hits" ]; then
    echo "check-layers.sh: these include a layer above their own:" >&2
    echo "$hits" >&2
    exit 1
fi
echo "check-layers.sh: no layer below the front ends includes src/ui or src/cli, none below the record src/record"
