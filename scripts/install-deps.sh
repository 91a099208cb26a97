#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on a fresh Debian machine.
# Any user may run it: when nothing is missing it installs nothing and succeeds;
# installing what is missing needs root. Safe to run again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
APT=(apt-get -o DPkg::Lock::Timeout=600 -y -q)
pkgs=(
    build-essential cmake ninja-build pkg-config
    googletest libgtest-dev libgmock-dev
    libncurses-dev tmux
    clang libclang-rt-dev clang-format
    g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64
    wine64 xvfb x11-apps imagemagick xdotool locales
    nginx-light php-fpm php-cli php-sqlite3 php-pgsql php-apcu postgresql
    chromium fonts-dejavu-core
    lrzsz socat
    python3 openssl libssl-dev procps psmisc faketime
    wrk osslsigncode unzip groff-base wixl msitools
)
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps.sh: missing packages: ${missing[*]}" >&2
    echo "install-deps.sh: run it as root to install them (apt-get): sudo $0" >&2
    exit 1
fi
"${APT[@]}" update
# policy-rc.d keeps the packages' own services (nginx, php-fpm) from starting:
# the tests and the demo start private instances on loopback.
if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
"${APT[@]}" install --no-install-recommends "${missing[@]}"
