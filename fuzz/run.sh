#!/usr/bin/env bash
# Builds the reply fuzzer with the fuzz preset and runs it for a bounded time.
#
#   fuzz/run.sh [SECONDS]        (default 60; BUILD=dir to build elsewhere)
#
# Exits non-zero when the fuzzer finds a crash, a leak or a broken check; the
# reproducer is left in the work folder it prints.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${BUILD:-$root/build/fuzz}
made_work=0
if [ -z "${WORK:-}" ]; then WORK=$(mktemp -d /tmp/reply-fuzz.XXXXXX); made_work=1; fi
work=$WORK

cmake --preset fuzz -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target reply_fuzzer -j2

python3 "$root/fuzz/make_corpus.py"
mkdir -p "$work/corpus"
# New inputs go to the work folder; the committed seeds stay as they are.
echo "reply_fuzzer: work folder $work"
cd "$work"
"$build/fuzz/reply_fuzzer" corpus "$root/fuzz/corpus" \
    -dict="$root/fuzz/reply.dict" -max_total_time="$seconds" -max_len=8192 \
    -rss_limit_mb=1024 -print_final_stats=1
# A clean run leaves nothing behind; a finding keeps the folder and fails above.
cd "$root"
[ "$made_work" = 1 ] && rm -rf "$work"
exit 0
