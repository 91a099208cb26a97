#!/usr/bin/env bash
# Field builds as a vendor makes them, checked end to end:
#
#   release-check.sh linux    release-linux: built, stripped, the .deb built,
#                             installed, run (--version) and removed again
#   release-check.sh x64|x86  release-x64/-x86: built, stripped, version
#                             resources, signed with a throw-away certificate
#                             and verified, the ZIP built and its content checked,
#                             the MSI built, signed and its tables and files
#                             checked; x64's MSI also installed, upgraded and
#                             removed under Wine (msi-wine-check.sh)
#
# Each also checks that the preset refuses to configure without a host. The
# builds use a test host that never resolves. The .deb round trip needs root
# (dpkg); as another user it is skipped with a note.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
jobs=${VMC_JOBS:-2}
# A name under .invalid never resolves: a test build can reach no real server.
host=updates.invalid
version=$(sed -n 's/^project(vmc-updater VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

what=${1:-}
case "$what" in
    linux) preset=release-linux ;;
    x64) preset=release-x64 arch=amd64 objdump=x86_64-w64-mingw32-objdump ;;
    x86) preset=release-x86 arch=x86 objdump=i686-w64-mingw32-objdump ;;
    *)
        echo "usage: release-check.sh linux|x64|x86" >&2
        exit 2
        ;;
esac
build=$root/build/$preset
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "release-check $what: FAILED: $*" >&2
    exit 1
}
note() { echo "release-check $what: $*"; }

# Without a host the preset stops, and says how to pass one.
if cmake --preset "$preset" -B "$work/no-host" >"$work/no-host.log" 2>&1; then
    fail "$preset configured without VMC_UPDATE_HOST"
fi
grep -q -- "-DVMC_UPDATE_HOST=updates.example.com" "$work/no-host.log" ||
    fail "no hint how to pass the host: $(cat "$work/no-host.log")"
note "configuring without a host stops with a hint"

cmake --preset "$preset" -DVMC_UPDATE_HOST=$host >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; fail "configure"; }
# The product's programs (vmc_program) and their files, as the build lists them.
declare -A files=()
programs=()
while read -r name path; do
    programs+=("$name")
    files[$name]=$path
done <"$build/programs.txt"
[ "${#programs[@]}" -ge 2 ] || fail "programs.txt lists ${programs[*]:-nothing}"
file_of() { echo "${files[$1]}"; }
# Linked anew, so that no signature of an earlier run is checked.
for p in "${programs[@]}"; do rm -f "$(file_of "$p")"; done
cmake --build --preset "$preset" -j "$jobs" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; fail "build"; }

# Stripped: no debug sections, no symbol table.
for p in "${programs[@]}"; do
    f=$(file_of "$p")
    [ -f "$f" ] || fail "$p not built"
    ${objdump:-objdump} -h "$f" | grep -q '\.debug' && fail "$p has debug sections"
    ${objdump:-objdump} -t "$f" 2>&1 | grep -q -E '^\[ *[0-9]+\]|^[0-9a-f]{8,} ' &&
        fail "$p has a symbol table"
done
note "stripped: ${programs[*]}"

if [ "$what" = linux ]; then
    # The built-in server is the host given, on port 80 (so no :PORT shown).
    "$build/src/ui/vmc-updater" --lang en --help | grep -q -F "else the built-in $host." ||
        fail "built-in server is not $host:80: $("$build/src/ui/vmc-updater" --lang en --help | tail -1)"

    (cd "$build" && cpack >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
    deb=$build/packages/vmc-updater_${version}_$(dpkg --print-architecture).deb
    [ -f "$deb" ] || fail "no package $deb"
    dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||' | grep -v '/$' | sort >"$work/content"
    {
        echo usr/share/doc/vmc-updater/README.Debian
        for p in "${programs[@]}"; do
            echo "usr/bin/$p" "usr/share/man/man1/$p.1.gz" "usr/share/man/pl/man1/$p.1.gz"
        done
    } | tr ' ' '\n' | sort >"$work/want"
    diff -u "$work/want" "$work/content" || fail "package content"
    dpkg-deb -f "$deb" Depends | grep -q libncurses || fail "no dependency on ncurses"
    dpkg-deb -f "$deb" Description | grep -q dialout || fail "no note on the dialout group"
    # The man pages, English and Polish, are well-formed troff.
    for page in "${programs[@]}" "${programs[@]/#/pl/}"; do
        p=${page#pl/}
        dir=man1
        [ "$page" = "$p" ] || dir=pl/man1
        dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/man/$dir/$p.1.gz" | gzip -dc >"$work/$p.1"
        if command -v groff >/dev/null; then
            warnings=$(groff -man -Tutf8 -ww -z "$work/$p.1" 2>&1 || true)
            [ -z "$warnings" ] || fail "man page $dir/$p: $warnings"
        fi
        grep -q "^\.TH .* \"vmc-updater $version\"" "$work/$p.1" ||
            fail "man page $dir/$p: header $(grep '^\.TH' "$work/$p.1")"
    done
    note "package $(basename "$deb"): content, dependencies and man pages"

    if [ "$(id -u)" -ne 0 ]; then
        note "SKIPPED the install round trip: dpkg needs root"
        exit 0
    fi
    if dpkg-query -W -f='${Status}' vmc-updater 2>/dev/null | grep -q 'install ok installed'; then
        fail "vmc-updater is installed on this machine already: not touching it"
    fi
    trap 'dpkg -r vmc-updater >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
    dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
    for p in "${programs[@]}"; do
        out=$(env -i PATH=/usr/bin:/bin "$p" --version) || fail "$p --version failed"
        [ "$out" = "$p $version" ] || fail "$p --version says '$out'"
        [ "$(command -v "$p")" = "/usr/bin/$p" ] || fail "$p not in /usr/bin"
    done
    dpkg -r vmc-updater >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
    for p in "${programs[@]}"; do
        [ ! -e "/usr/bin/$p" ] || fail "$p left behind by dpkg -r"
    done
    note "installed, ran --version, removed"
    exit 0
fi

# Windows: resources of both programs.
for p in "${programs[@]}"; do
    [ "$(basename "$(file_of "$p")")" = "$p.exe" ] || fail "$p is built as $(file_of "$p")"
    python3 tests/ui/win32/check_resources.py --arch "$arch" --version "$version" --program "$p" \
        "$(file_of "$p")" >"$work/res.log" || { cat "$work/res.log"; fail "resources of $p"; }
done
grep -a -q "$host" "$(file_of vmc-updater)" || fail "the built-in host is not in the program"
note "version resources and manifests"

# Signing: a throw-away CA and a code-signing certificate under it.
(
    cd "$work"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
        -subj "/CN=VMC throw-away test CA" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign"
    openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr \
        -subj "/CN=VMC throw-away code signer"
    printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
        "extendedKeyUsage=codeSigning" >signer.ext
    openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
        -extfile signer.ext -out signer.pem
    openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem -out signer.pfx \
        -passout pass:throw-away-pass
) >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log"; fail "making the test certificate"; }

verify() { osslsigncode verify -CAfile "$work/ca.pem" -in "$1" >"$work/verify.log" 2>&1; }
for p in "${programs[@]}"; do
    verify "$(file_of "$p")" && fail "$p verifies before it is signed"
done
# Without a key the target stops and says what it needs.
if env -u VMC_SIGN_PFX cmake --build --preset "$preset" --target sign >"$work/sign.log" 2>&1; then
    fail "sign ran without VMC_SIGN_PFX"
fi
grep -q "set VMC_SIGN_PFX" "$work/sign.log" || { cat "$work/sign.log"; fail "no hint on VMC_SIGN_PFX"; }
# A wrong password signs nothing.
if VMC_SIGN_PFX=$work/signer.pfx VMC_SIGN_PASS=wrong \
    cmake --build --preset "$preset" --target sign >"$work/sign.log" 2>&1; then
    fail "signed with a wrong password"
fi
# Signed twice (a second run), verified against the throw-away CA.
for run in 1 2; do
    VMC_SIGN_PFX=$work/signer.pfx VMC_SIGN_PASS=throw-away-pass \
        cmake --build --preset "$preset" --target sign >"$work/sign.log" 2>&1 ||
        { cat "$work/sign.log"; fail "sign (run $run)"; }
done
for p in "${programs[@]}"; do
    verify "$(file_of "$p")" || { cat "$work/verify.log"; fail "$p: osslsigncode verify"; }
    grep -q "Number of verified signatures: 1" "$work/verify.log" || { cat "$work/verify.log"; fail "$p: not one signature"; }
done
grep -q "throw-away-pass" "$build/CMakeCache.txt" && fail "the password landed in the cache"
note "signed and verified: ${programs[*]}"

# The ZIP: the signed programs and the read-me, English and Polish, in one folder.
(cd "$build" && cpack >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
case $arch in amd64) system=win64 ;; x86) system=win32 ;; esac
top=vmc-updater-$version-$system
zip=$build/packages/$top.zip
[ -f "$zip" ] || fail "no package $zip"
unzip -Z1 "$zip" | grep -v '/$' | sort >"$work/content"
{
    echo "$top/README.txt" "$top/README.pl.txt"
    for p in "${programs[@]}"; do echo "$top/$p.exe"; done
} | tr ' ' '\n' | sort >"$work/want"
diff -u "$work/want" "$work/content" || fail "ZIP content"
unzip -q "$zip" -d "$work/unzipped"
for p in "${programs[@]}"; do
    verify "$work/unzipped/$top/$p.exe" || fail "$p in the ZIP is not signed"
done
cmp -s "$work/unzipped/$top/README.pl.txt" packaging/README-windows.pl.txt ||
    fail "README.pl.txt in the ZIP is not the Polish read-me"
note "ZIP $(basename "$zip"): content, signed programs"

# The installer. Without a key the target stops and leaves no package.
msi=$build/packages/$top.msi
rm -f "$msi"
if env -u VMC_SIGN_PFX cmake --build --preset "$preset" --target msi >"$work/msi.log" 2>&1; then
    fail "msi built without VMC_SIGN_PFX"
fi
grep -q "set VMC_SIGN_PFX" "$work/msi.log" || { cat "$work/msi.log"; fail "msi: no hint on VMC_SIGN_PFX"; }
[ ! -e "$msi" ] || fail "msi: a package was left without a key"
build_msi() { # SOURCE-ROOT
    (cd "$1" && VMC_SIGN_PFX=$work/signer.pfx VMC_SIGN_PASS=throw-away-pass \
        cmake --build --preset "$preset" -j "$jobs" --target msi) >"$work/msi.log" 2>&1 ||
        { cat "$work/msi.log"; fail "msi (in $1)"; }
}
build_msi "$root"
[ -f "$msi" ] || fail "no package $msi"
verify "$msi" || { cat "$work/verify.log"; fail "$top.msi: osslsigncode verify"; }
grep -q "Number of verified signatures: 1" "$work/verify.log" || { cat "$work/verify.log"; fail "$top.msi: not one signature"; }

# What Programs and Features shows, and the upgrade code that lets a newer
# package find an older one: it never changes for an architecture, or the
# packages already installed in the field would never be replaced.
case $arch in
    amd64) upgrade_code={C03E78E6-951D-4FD1-960D-A0CABCE896F1} template=x64 pfiles=ProgramFiles64Folder ;;
    x86) upgrade_code={DD4EA735-E54A-42B8-B9C2-9C7F8C01CB58} template=Intel pfiles=ProgramFilesFolder ;;
esac
table() { msiinfo export "$msi" "$1" | tr -d '\r' | tail -n +4; }
property() { table Property | awk -F '\t' -v n="$1" '$1 == n { print $2 }'; }
for want in "ProductName=VMC COM updater" "ProductVersion=$version" "Manufacturer=Sylvo" \
    "UpgradeCode=$upgrade_code" "ALLUSERS=1"; do
    [ "$(property "${want%%=*}")" = "${want#*=}" ] ||
        fail "$top.msi: ${want%%=*} is '$(property "${want%%=*}")', not '${want#*=}'"
done
msiinfo suminfo "$msi" | grep -q -x "Template: $template;1033" ||
    fail "$top.msi: platform $(msiinfo suminfo "$msi" | grep Template)"
table Upgrade | grep -q -P "^\Q$upgrade_code\E\t\t\Q$version\E\t" ||
    fail "$top.msi: no upgrade of versions below $version: $(table Upgrade)"
table Directory | grep -q -P "^INSTALLDIR\t$pfiles\tVMC COM updater$" ||
    fail "$top.msi: not installed in $pfiles: $(table Directory)"
# 64-bit components (attribute 256) exactly in the x64 package.
table Component | awk -F '\t' -v x64=$([ "$arch" = amd64 ] && echo 1 || echo 0) \
    'int($4 / 256) % 2 != x64 { bad = bad " " $1 } END { if (bad != "") { print bad; exit 1 } }' ||
    fail "$top.msi: components of the wrong bitness: $(table Component)"
[ "$(table Shortcut | cut -f 2,3,5)" = "$(printf 'ProgramMenuFolder\tVMC COM updater\t[#f_vmc_updater]')" ] ||
    fail "$top.msi: Start-menu shortcut: $(table Shortcut)"

# Its files: the signed programs as built, each man page as text and the
# read-me, in English and in Polish (NAME.pl.txt).
table File | cut -f 3 | sort >"$work/content"
{
    echo README.txt README.pl.txt
    for p in "${programs[@]}"; do echo "$p.exe" "$p.txt" "$p.pl.txt"; done
} | tr ' ' '\n' | sort >"$work/want"
diff -u "$work/want" "$work/content" || fail "MSI content"
msiextract -C "$work/msi" "$msi" >/dev/null || fail "msiextract $top.msi"
# msiextract names the folder as it knows it (Program Files/ for x86).
inside=$(find "$work/msi" -type d -name "VMC COM updater" | head -1)
[ -n "$inside" ] || fail "msiextract $top.msi: no folder VMC COM updater in $(find "$work/msi")"
for p in "${programs[@]}"; do
    cmp -s "$inside/$p.exe" "$(file_of "$p")" || fail "$p.exe in the MSI is not the signed build"
    verify "$inside/$p.exe" || fail "$p.exe in the MSI is not signed"
    # UTF-8 with a byte-order mark and CRLF; the page's name in its
    # language's section, its version.
    for text in "$p.txt NAME" "$p.pl.txt NAZWA"; do
        section=${text#* }
        text=${text% *}
        [ "$(head -c 3 "$inside/$text" | od -An -tx1 | tr -d ' ')" = efbbbf ] || fail "$text: no byte-order mark"
        ! grep -q -v $'\r$' "$inside/$text" || fail "$text: a line without CRLF"
        grep -q "^$section"$'\r$' "$inside/$text" || fail "$text: no $section section"
        grep -q -E "^ *$p +- " "$inside/$text" || fail "$text: no name line"
        grep -q "vmc-updater $version" "$inside/$text" || fail "$text: no version $version"
    done
done
cmp -s "$inside/README.txt" packaging/README-windows.txt || fail "README.txt in the MSI is not the read-me"
cmp -s "$inside/README.pl.txt" packaging/README-windows.pl.txt ||
    fail "README.pl.txt in the MSI is not the Polish read-me"
note "MSI $top.msi: signed, upgrade code, platform, content, signed programs, help texts"

if [ "$arch" != amd64 ]; then
    note "$top.msi not installed: this Wine runs no 32-bit programs"
    exit 0
fi

# Under Wine: installed, the same version rebuilt put over it, upgraded in
# place by a real newer package (a copy of this tree with the next patch
# version, built the same way), and removed.
next=$work/next
mkdir -p "$next"
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$next"
next_version=$(echo "$version" | awk -F . '{ printf "%d.%d.%d", $1, $2, $3 + 1 }')
sed -i "s/^project(vmc-updater VERSION $version /project(vmc-updater VERSION $next_version /" "$next/CMakeLists.txt"
grep -q "^project(vmc-updater VERSION $next_version " "$next/CMakeLists.txt" || fail "no version $next_version in the copy"
(cd "$next" && cmake --preset "$preset" -DVMC_UPDATE_HOST=$host) >"$work/next.log" 2>&1 ||
    { cat "$work/next.log"; fail "configure $next_version"; }
build_msi "$next"
# The same version built again: a package of its own (a new package code).
cp "$msi" "$work/first.msi"
build_msi "$root"
next_msi=$next/build/$preset/packages/vmc-updater-$next_version-$system.msi
[ -f "$next_msi" ] || fail "no package $next_msi"
tests/release/msi-wine-check.sh "$work/first.msi" "$msi" "$version" "$next_msi" "$next_version" "${programs[@]}" ||
    fail "the MSI under Wine"
note "MSI under Wine: installed, upgraded to $next_version in place, removed"

# A version whose difference Windows Installer does not see (a fourth field,
# a field above 255.255.65535) stops the configure: its package would not
# replace the one before it.
for bad in "$version.1" 256.0.0 2.0.65536; do
    sed -i "s/^project(vmc-updater VERSION [0-9.]* /project(vmc-updater VERSION $bad /" "$next/CMakeLists.txt"
    if (cd "$next" && cmake --preset "$preset" -DVMC_UPDATE_HOST=$host -B "$work/bad-version") \
        >"$work/bad-version.log" 2>&1; then
        fail "configured with version $bad"
    fi
    # CMake wraps the message's lines.
    tr -s ' \n' '  ' <"$work/bad-version.log" |
        grep -q -F "the installer needs a version MAJOR.MINOR.PATCH within 255.255.65535, not $bad" || { cat "$work/bad-version.log"; fail "version $bad: no reason given"; }
    rm -rf "$work/bad-version"
done
note "versions Windows Installer cannot compare stop the configure"
