#!/usr/bin/env bash
# Adds the signed firmwares of the end-to-end tests to a test catalogue (made
# by make-catalogue.py), published with the throw-away test key:
#
#   05AB0001  the 1600-byte image, signed
#   05AB0002  the same, its image file changed after signing (the server's
#             MD5 matches the changed image)
#   05AB0004  the same, signed for 05AB0003: an index edited to serve one
#             board's firmware to another
#   05AB00050000000001, 05AB00050000000002
#             the same image and version for two boards of one family (the
#             first 16 digits alike), each signed for its own prefix
#
#   signed-entries.sh CATALOGUE
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cat=$1
key=$root/tests/keys/throwaway-test-signing-key.pem
publish() {  # prefix version
    "$root/tools/update-server/publish" "$cat" "$cat/fw-1600.bin" --prefix "$1" --type FW \
        --version "$2" --desc "signed test image" --key "$key" >/dev/null
}
file_of() { awk -v p="$1" '$1 == p { print $2 }' "$cat/index"; }

publish 05AB0001 2.1
publish 05AB0002 2.2
publish 05AB0003 2.3
publish 05AB00050000000001 2.5
publish 05AB00050000000002 2.5

# One byte changed: first byte's bits flipped, in a copy that replaces the file.
tampered=$cat/$(file_of 05AB0002)
python3 -c 'import sys; p = sys.argv[1]; b = bytearray(open(p, "rb").read()); b[0] ^= 0xFF; open(p + ".new", "wb").write(b)' "$tampered"
mv "$tampered.new" "$tampered"

sed -i 's/^05AB0003 /05AB0004 /' "$cat/index"
