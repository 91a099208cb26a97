#!/usr/bin/env bash
# Installs what is needed, checks the format, builds every configuration and runs every test:
# native, with sanitizers, Windows x64 under Wine, Windows x86 (built and
# checked, not run), the release builds and their packages, and the reply
# fuzzer for a bounded time.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${VMC_JOBS:-2}

bash scripts/install-deps.sh || { echo "test.sh: installing the dependencies failed" >&2; exit 1; }

failed=()
passed=()
step() {
    local name=$1
    shift
    echo "=== $name"
    if "$@"; then passed+=("$name"); else failed+=("$name"); echo "=== $name FAILED"; fi
}
configure_build() {
    cmake --preset "$1" >"build/$1.configure.log" 2>&1 || { cat "build/$1.configure.log"; return 1; }
    cmake --build --preset "$1" -j "$jobs"
}
run_ctest() {
    ctest --preset "$1" -j "$jobs" --timeout 900
}

mkdir -p build
step "format" bash scripts/check-format.sh
step "layers" bash scripts/check-layers.sh
step "native build" configure_build native
step "native tests" run_ctest native
step "asan build" configure_build asan
step "asan tests" run_ctest asan
step "mingw-x64 build" configure_build mingw-x64
step "mingw-x64 tests (Wine)" run_ctest mingw-x64
step "mingw-x86 build" configure_build mingw-x86
step "mingw-x86 checks" run_ctest mingw-x86
# Field builds: stripped, with version resources, signed with a throw-away
# certificate and verified, packed; the .deb installed, run and removed.
step "release-linux build and .deb" bash tests/release/release-check.sh linux
step "release-x64 build, signature, ZIP and MSI" bash tests/release/release-check.sh x64
step "release-x86 build, signature, ZIP and MSI" bash tests/release/release-check.sh x86
if [ -x fuzz/run.sh ]; then
    step "reply fuzzer" bash fuzz/run.sh
fi

echo
echo "=== summary"
for s in "${passed[@]}"; do echo "ok:     $s"; done
for s in "${failed[@]}"; do echo "FAILED: $s"; done
echo "steps: ${#passed[@]} passed, ${#failed[@]} failed"
[ "${#failed[@]}" -eq 0 ]
