#!/usr/bin/env bash
# The reference update server under load: wrk with 64 concurrent connections
# asks for a 200,000-byte firmware (400,000 characters of image text) for a
# bounded time from each of these servers, in turn: update.php (nginx in front
# of PHP-FPM, as serve.sh starts it: PHP chooses the entry and keeps the
# request in the database, nginx sends the cached reply body, chunked);
# update.php with the catalogue in its SQLite database (one machine); with
# the catalogue in the database of several (PostgreSQL, a private cluster,
# holding DB_ROWS request rows, default 1,000,000: each request also reads
# the catalogue's version there), and beside it update.php on the same
# database with the catalogue's folder (the rows' own cost); and nginx
# sending the same reply bytes as a static file on the same machine: the
# limit of this setup. Loopback only. Prints replies a second, the
# 99th-percentile time and each update.php's share of the static figure;
# asserts nothing about time.
#
#   bench/server/run.sh [SECONDS [CONNECTIONS]]      (defaults: 20, 64)
#   DB_ROWS=0 bench/server/run.sh                     (no database run)
#   ROUNDS=1 bench/server/run.sh                      (each server in one go)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-20}
connections=${2:-64}
rounds=${ROUNDS:-4}
case $rounds in ''|*[!0-9]*|0) echo "run.sh: ROUNDS is a whole number from 1" >&2; exit 2 ;; esac
threads=2           # wrk's own threads: one per core of the bench machine
image_bytes=200000  # the largest image the updater takes
port_php=18150
port_static=18151
port_sqlite_db=18157
port_db=18158       # and the next: the same database, the catalogue's folder
db_rows=${DB_ROWS:-1000000}
nginx=${NGINX:-/usr/sbin/nginx}

command -v wrk >/dev/null || { echo "run.sh: wrk missing (scripts/install-deps.sh installs it)" >&2; exit 2; }

work=$(mktemp -d /tmp/vmc-bench-server.XXXXXX)
chmod 755 "$work"  # started by root, the server's workers (vmc-update) read the catalogue
cleanup() {
    "$root/tools/update-server/serve.sh" stop "$work/php" >/dev/null 2>&1 || true
    "$root/tools/update-server/serve.sh" stop "$work/sqlite-db" >/dev/null 2>&1 || true
    python3 "$root/bench/server/catalogue_db.py" stop "$work/db" >/dev/null 2>&1 || true
    if [ -f "$work/static/nginx.pid" ]; then
        kill -QUIT "$(cat "$work/static/nginx.pid")" 2>/dev/null || true
        sleep 0.5
    fi
    rm -rf "$work"
}
trap cleanup EXIT

python3 "$root/tools/update-server/make-catalogue.py" "$work/catalogue" "$image_bytes" >/dev/null
"$root/tools/update-server/serve.sh" start "$work/php" "$port_php" "$work/catalogue" >/dev/null
"$root/tools/update-server/serve.sh" import "$work/sqlite-db" "$work/catalogue" >/dev/null
"$root/tools/update-server/serve.sh" start "$work/sqlite-db" "$port_sqlite_db" --catalogue-database >/dev/null
id=05$(printf '%06X' "$image_bytes")$(printf '0%.0s' $(seq 1 110))
url_path="/update.php?id=$id"

# The same reply body as a static file, served by an nginx of the same shape.
mkdir -p "$work/static/tmp" "$work/static/root"
python3 - "http://127.0.0.1:$port_php$url_path" "$work/static/root/reply.txt" <<'PY'
import sys, urllib.request
body = urllib.request.urlopen(sys.argv[1]).read()
assert b"FILE:" in body and len(body) > 400000, "the reference server did not answer"
open(sys.argv[2], "wb").write(body)
PY
user_line=
# As root, its workers run as the update server's do (serve.sh made the user).
[ "$(id -u)" -eq 0 ] && user_line="user vmc-update vmc-update;"
cat >"$work/static/nginx.conf" <<CONF
$user_line
worker_processes 1;
pid $work/static/nginx.pid;
error_log $work/static/error.log warn;
events { worker_connections 512; }
http {
    access_log off;
    client_body_temp_path $work/static/tmp/client;
    proxy_temp_path $work/static/tmp/proxy;
    fastcgi_temp_path $work/static/tmp/fastcgi;
    uwsgi_temp_path $work/static/tmp/uwsgi;
    scgi_temp_path $work/static/tmp/scgi;
    server_tokens off;
    gzip off;
    sendfile on;
    server {
        listen 127.0.0.1:$port_static;
        root $work/static/root;
        location = /update.php { default_type text/plain; try_files /reply.txt =404; }
    }
}
CONF
"$nginx" -p "$work/static" -c "$work/static/nginx.conf" -e "$work/static/error.log"
sleep 0.3
ports_db=$port_sqlite_db
if [ "$db_rows" -gt 0 ]; then
    python3 "$root/bench/server/catalogue_db.py" start "$work/db" "$port_db" "$work/catalogue" "$db_rows"
    ports_db="$ports_db $port_db"
fi
for port in $ports_db; do
    python3 - "http://127.0.0.1:$port$url_path" "$work/static/root/reply.txt" <<'PY'
import sys, urllib.request
body = urllib.request.urlopen(sys.argv[1]).read()
assert body == open(sys.argv[2], "rb").read(), "the database's catalogue gave other bytes"
PY
done

# The servers are measured in turn, a slice of SECONDS/ROUNDS each, ROUNDS
# times over: a machine whose speed drifts (a virtual one shares its host)
# then moves every figure alike, not the one that happened to run then.
names=() ports=()
server() { names+=("$1"); ports+=("$2"); }
server "update.php (nginx + PHP-FPM)" "$port_php"
server "update.php, catalogue in SQLite" "$port_sqlite_db"
if [ "$db_rows" -gt 0 ]; then
    server "update.php, catalogue in PostgreSQL" "$port_db"
    server "update.php, PostgreSQL, folder catalogue" "$((port_db + 1))"
fi
server "nginx static file, same bytes" "$port_static"
[ "$rounds" -le "$seconds" ] || rounds=$seconds
slice=$((seconds / rounds))
slices=()  # a server's slices, a line each: replies, seconds, p99 in ms, failures
for _ in $(seq 1 "$rounds"); do
    for i in "${!ports[@]}"; do
        out=$(wrk -t"$threads" -c"$connections" -d"${slice}s" --latency \
                  "http://127.0.0.1:${ports[$i]}$url_path")
        # "N requests in 5.01s", the 99th percentile in us, ms or s, and the failures.
        slices[$i]+=$(awk '
            function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0;
                             if (v ~ /m$/) return v * 60000; return v * 1000 }
            / requests in / { n = $1; t = $4; sub(/s,$/, "", t) }
            $1 == "99%" { p = ms($2) }
            /Non-2xx/ { f += $NF } /Socket errors/ { f += 1 }
            END { print n + 0, t + 0, p + 0, f + 0 }' <<<"$out")$'\n'
    done
done

echo "$image_bytes-byte firmware, $connections connections, ${seconds} s each in $rounds slices taken in turn, wrk -t$threads, $(nproc) cores"
printf '%-42s %10s %14s\n' "server" "replies/s" "p99 (worst)"
rps=()
for i in "${!ports[@]}"; do
    read -r rps[$i] p99 failed < <(awk '{ n += $1; t += $2; if ($3 > p) p = $3; f += $4 }
        END { printf "%.1f %s %d\n", (t > 0 ? n / t : 0), p + 0, f }' <<<"${slices[$i]}")
    errors="no errors"
    [ "$failed" -eq 0 ] || errors="$failed failed replies or socket errors"
    printf '%-42s %10s %12sms  %s\n' "${names[$i]}" "${rps[$i]}" "$p99" "$errors"
done
share() {  # label, update.php's server, the server it is set against (their places above)
    awk -v a="${rps[$2]}" -v b="${rps[$3]}" -v label="$1" \
        'BEGIN { if (b > 0) printf "%s: %.0f %%\n", label, 100 * a / b }'
}
static=$((${#ports[@]} - 1))
share "update.php, catalogue folder, as a share of nginx static (goal: 50 % or more)" 0 "$static"
share "update.php, catalogue in SQLite, as a share of nginx static" 1 "$static"
share "the catalogue in SQLite, as a share of the catalogue folder" 1 0
if [ "$db_rows" -gt 0 ]; then
    share "update.php, catalogue in PostgreSQL with $db_rows request rows, as a share of nginx static (goal: 50 % or more)" 2 "$static"
    share "the catalogue in PostgreSQL, as a share of the same server on the catalogue folder" 2 3
fi
