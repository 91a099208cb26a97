#!/usr/bin/env bash
# Fails when a lower layer includes a front end: the front ends in src/ui sit on
# top, and nothing below them may reach up into it.
set -uo pipefail
cd "$(dirname "$0")/.."
hits=$(grep -rn --include='*.cpp' --include='*.h' '#include "ui/' \
    src/serial src/update src/server src/ymodem src/status src/digest src/sys src/app)
if [ -n "$hits" ]; then
    echo "check-layers.sh: these include the front ends (src/ui):" >&2
    echo "$hits" >&2
    exit 1
fi
echo "check-layers.sh: no layer below the front ends includes src/ui"
