#!/usr/bin/env bash
# The reference update server under load: wrk with 64 concurrent connections
# asks for a 200,000-byte firmware (400,000 characters of image text) for a
# bounded time, first from update.php (nginx in front of PHP-FPM, as serve.sh
# starts it: PHP chooses the entry and keeps the request in the database,
# nginx sends the cached reply body, chunked), then from nginx sending the same
# reply bytes as a static file on the same machine: the limit of this setup;
# then update.php with the catalogue in its SQLite database (one machine), and
# with the catalogue in the database of several (PostgreSQL, a private
# cluster, holding DB_ROWS request rows, default 1,000,000: each request
# also reads the catalogue's version there), and beside it update.php on the
# same database with the catalogue's folder (the rows' own cost). Loopback only. Prints replies a
# second, the 99th-percentile time and each update.php's share of the static
# figure; asserts nothing about time.
#
#   bench/server/run.sh [SECONDS [CONNECTIONS]]      (defaults: 20, 64)
#   DB_ROWS=0 bench/server/run.sh                     (no database run)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-20}
connections=${2:-64}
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

run() {  # name port: prints the figures' line; the replies a second go to $rps
    local out p99 errors
    out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "http://127.0.0.1:$2$url_path")
    rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
    p99=$(awk '$1 == "99%" { print $2 }' <<<"$out")
    errors=$(awk '/Non-2xx|Socket errors/ { printf "%s ", $0 }' <<<"$out")
    printf '%-34s %12s %12s  %s\n' "$1" "$rps" "$p99" "${errors:-no errors}"
}

echo "$image_bytes-byte firmware, $connections connections, ${seconds} s each, wrk -t$threads, $(nproc) cores"
printf '%-34s %12s %12s\n' "server" "replies/s" "p99"
run "update.php (nginx + PHP-FPM)" "$port_php"
php_rps=$rps
run "update.php, catalogue in SQLite" "$port_sqlite_db"
sqlite_db_rps=$rps
db_rps=0
if [ "$db_rows" -gt 0 ]; then
    run "update.php, catalogue in PostgreSQL" "$port_db"
    db_rps=$rps
    run "update.php, PostgreSQL, folder catalogue" "$((port_db + 1))"
    db_folder_rps=$rps
fi
run "nginx static file, same bytes" "$port_static"
awk -v php="$php_rps" -v static="$rps" 'BEGIN { if (static > 0) printf "update.php: %.0f %% of nginx static (goal: 50 %% or more)\n", 100 * php / static }'
awk -v php="$sqlite_db_rps" -v static="$rps" -v folder="$php_rps" 'BEGIN { if (static > 0 && folder > 0) printf "update.php, catalogue in SQLite: %.0f %% of nginx static, %.0f %% of the catalogue folder\n", 100 * php / static, 100 * php / folder }'
if [ "$db_rows" -gt 0 ]; then
    awk -v php="$db_rps" -v static="$rps" -v rows="$db_rows" 'BEGIN { if (static > 0) printf "update.php, catalogue in PostgreSQL with %d request rows: %.0f %% of nginx static (goal: 50 %% or more)\n", rows, 100 * php / static }'
    awk -v php="$db_rps" -v folder="$db_folder_rps" 'BEGIN { if (folder > 0) printf "the catalogue in PostgreSQL: %.0f %% of the same server on the catalogue folder\n", 100 * php / folder }'
fi
