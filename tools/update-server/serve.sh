#!/usr/bin/env bash
# Starts and stops a private update server: nginx on 127.0.0.1:PORT in front of
# PHP-FPM running update.php, everything they write kept under DIR.
#
#   serve.sh start DIR PORT [CATALOGUE]   (CATALOGUE defaults to ./catalogue)
#   serve.sh stop DIR
#
# Never touches the system's own nginx or php-fpm services. As root, the
# workers run as root too (a loopback instance for tests and the demo).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
nginx=${NGINX:-/usr/sbin/nginx}
phpfpm=${PHP_FPM:-$(command -v php-fpm8.2 || command -v php-fpm || echo /usr/sbin/php-fpm8.2)}
# How long start waits for the port to answer, and stop for the processes to go.
wait_steps=100  # of 0.1 s

usage() {
    echo "usage: serve.sh start DIR PORT [CATALOGUE] | serve.sh stop DIR" >&2
    exit 2
}

fill() {  # template output
    sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$port|g" -e "s|@ROOT@|$here|g" \
        -e "s|@CATALOGUE@|$catalogue|g" -e "s|@USER@|$2|g" "$1"
}

stop_pid() {  # pidfile
    [ -f "$1" ] || return 0
    local pid
    pid=$(cat "$1")
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill -QUIT "$pid" 2>/dev/null || true
        for _ in $(seq "$wait_steps"); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$1"
}

cmd=${1:-}
case "$cmd" in
start)
    [ $# -ge 3 ] || usage
    mkdir -p "$2"
    dir=$(cd "$2" && pwd)
    port=$3
    catalogue=$(cd "${4:-$here/catalogue}" && pwd)
    [[ "$port" =~ ^[0-9]+$ ]] || usage
    [ -f "$catalogue/index" ] || { echo "serve.sh: no index in $catalogue" >&2; exit 2; }
    # A leftover instance in the same folder goes first.
    stop_pid "$dir/nginx.pid"
    stop_pid "$dir/php-fpm.pid"
    mkdir -p "$dir/tmp"
    if [ "$(id -u)" -eq 0 ]; then
        fill "$here/nginx.conf.in" "user root root;" >"$dir/nginx.conf"
        fill "$here/php-fpm.conf.in" "" >"$dir/php-fpm.conf"
        root_flag=(-R)
    else
        fill "$here/nginx.conf.in" "" >"$dir/nginx.conf"
        fill "$here/php-fpm.conf.in" "" >"$dir/php-fpm.conf"
        root_flag=()
    fi
    rm -f "$dir/php-fpm.sock"
    "$phpfpm" "${root_flag[@]}" -y "$dir/php-fpm.conf" -p "$dir"
    "$nginx" -p "$dir" -c "$dir/nginx.conf" -e "$dir/nginx-error.log"
    for _ in $(seq "$wait_steps"); do
        if [ -S "$dir/php-fpm.sock" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "update-server: ready on 127.0.0.1:$port (catalogue $catalogue)"
            exit 0
        fi
        sleep 0.1
    done
    echo "serve.sh: the server did not come up; see $dir/*.log" >&2
    stop_pid "$dir/nginx.pid"
    stop_pid "$dir/php-fpm.pid"
    exit 1
    ;;
stop)
    [ $# -ge 2 ] || usage
    [ -d "$2" ] || exit 0
    dir=$(cd "$2" && pwd)
    stop_pid "$dir/nginx.pid"
    stop_pid "$dir/php-fpm.pid"
    rm -f "$dir/php-fpm.sock"
    ;;
*)
    usage
    ;;
esac
