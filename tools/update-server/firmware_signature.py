"""The firmware signature as the update server sends it and the updater checks it.

The signed message binds the image text to what the updater is told about it:

    b"VMC firmware signature 1\\n" PREFIX b"\\n" TYPE b"\\n" VER b"\\n" IMAGE_TEXT

PREFIX is the identity prefix the firmware was published for (upper-case
hexadecimal digits, empty for the default entry "*"), TYPE and VER the values
of the reply's TYPE: and VER: lines, IMAGE_TEXT the FILE text exactly as sent
(two upper-case hexadecimal digits per byte). None of the first four parts can
hold a line feed, so the message splits one way only.

The signature is ECDSA over P-256 with SHA-256, sent as r and s, 32 bytes
each, big-endian, as 128 upper-case hexadecimal digits; the reply line is

    SIG:<PREFIX>/<r||s in hexadecimal> CR LF

A signed firmware also carries its release, in a second signature over

    b"VMC firmware release 1\\n" PREFIX b"\\n" TYPE b"\\n" VER b"\\n" RELEASE b"\\n"
    EXPIRES b"\\n" SCOPE b"\\n" IMAGE_TEXT

RELEASE a decimal count that grows per prefix, EXPIRES the UTC second after
which a server may no longer send it, SCOPE "entry" or "candidate"; the reply
line is

    REL:<RELEASE>/<EXPIRES>/<SCOPE>/<r||s in hexadecimal> CR LF

The SIG: line stays as it was, so an updater that knows no releases checks
the firmware as before.

A release signed elsewhere (publish --sign-release on the build machine) is
checked here against the catalogue's public key (verify, verify_release): the
server that takes it holds no private key.

All cryptography is OpenSSL's, through the openssl command.
"""

import os
import re
import subprocess
import tempfile

CONTEXT = b"VMC firmware signature 1\n"
RELEASE_CONTEXT = b"VMC firmware release 1\n"
SCOPES = ("entry", "candidate")
# A P-256 public key in DER (SubjectPublicKeyInfo): this header, then the
# uncompressed point 04 X Y.
P256_SPKI_HEADER = bytes.fromhex("3059301306072a8648ce3d020106082a8648ce3d030107034200")
POINT_BYTES = 65
SCALAR_BYTES = 32  # r and s of a P-256 signature


class SignatureError(Exception):
    pass


def message(prefix, fw_type, version, image_text):
    for part in (prefix, fw_type, version):
        if "\n" in part or "\r" in part:
            raise SignatureError("a signed value may not hold a line break")
    head = "\n".join((prefix, fw_type, version)) + "\n"
    return CONTEXT + head.encode("ascii") + image_text


def _openssl(args, data=None):
    try:
        done = subprocess.run(["openssl"] + args, input=data, capture_output=True, check=False)
    except FileNotFoundError:
        raise SignatureError("the openssl command is not installed")
    if done.returncode != 0:
        raise SignatureError("openssl %s: %s" % (args[0], done.stderr.decode(errors="replace").strip()))
    return done.stdout


def public_point(key_path, private=True):
    """The uncompressed P-256 point of a PEM key (private or public)."""
    args = ["pkey", "-in", key_path, "-pubout", "-outform", "DER"]
    if not private:
        args.insert(1, "-pubin")
    der = _openssl(args)
    if len(der) != len(P256_SPKI_HEADER) + POINT_BYTES or not der.startswith(P256_SPKI_HEADER):
        raise SignatureError("%s is not a P-256 (prime256v1) key" % key_path)
    return der[len(P256_SPKI_HEADER):]


def _der_integer(der, at):
    if at + 2 > len(der) or der[at] != 0x02:
        raise SignatureError("openssl gave a signature that is not DER")
    length = der[at + 1]
    value = der[at + 2:at + 2 + length]
    if length == 0 or len(value) != length:
        raise SignatureError("openssl gave a signature that is not DER")
    return int.from_bytes(value, "big"), at + 2 + length


def raw_signature(der):
    """r||s (64 bytes) of a DER ECDSA-Sig-Value (a P-256 one is under 128 bytes)."""
    if len(der) < 8 or der[0] != 0x30 or der[1] != len(der) - 2:
        raise SignatureError("openssl gave a signature that is not DER")
    r, at = _der_integer(der, 2)
    s, at = _der_integer(der, at)
    if at != len(der) or r.bit_length() > 8 * SCALAR_BYTES or s.bit_length() > 8 * SCALAR_BYTES:
        raise SignatureError("openssl gave a signature that is not DER")
    return r.to_bytes(SCALAR_BYTES, "big") + s.to_bytes(SCALAR_BYTES, "big")


def sign(key_path, prefix, fw_type, version, image_text):
    """The SIG value (PREFIX/hex of r||s) for the firmware, signed with the PEM private key."""
    public_point(key_path)  # refuses any key but P-256 before signing
    der = _openssl(["dgst", "-sha256", "-sign", key_path], message(prefix, fw_type, version, image_text))
    return prefix + "/" + raw_signature(der).hex().upper()


def release_message(prefix, fw_type, version, release, expires, scope, image_text):
    if scope not in SCOPES:
        raise SignatureError("a release is signed for an entry or a candidate")
    message(prefix, fw_type, version, b"")  # the same values, checked the same way
    head = "\n".join((prefix, fw_type, version, str(int(release)), str(int(expires)), scope))
    return RELEASE_CONTEXT + (head + "\n").encode("ascii") + image_text


def sign_release(key_path, prefix, fw_type, version, release, expires, scope, image_text):
    """The REL value (RELEASE/EXPIRES/SCOPE/hex of r||s), signed with the PEM private key."""
    public_point(key_path)
    der = _openssl(["dgst", "-sha256", "-sign", key_path],
                   release_message(prefix, fw_type, version, release, expires, scope, image_text))
    return "%d/%d/%s/%s" % (release, expires, scope, raw_signature(der).hex().upper())


# A SIG value and a REL value as the server sends them.
SIG_FORM = re.compile(r"([0-9A-F]{0,118})/([0-9A-F]{128})")
REL_FORM = re.compile(r"([0-9]{1,19})/([0-9]{1,19})/(entry|candidate)/([0-9A-F]{128})")


def _der_of_integer(value):
    body = value.to_bytes(SCALAR_BYTES, "big").lstrip(b"\0") or b"\0"
    if body[0] & 0x80:
        body = b"\0" + body  # DER integers carry a sign bit
    return bytes([0x02, len(body)]) + body


def der_signature(raw):
    """The DER ECDSA-Sig-Value of r||s (64 bytes), as openssl reads it."""
    body = _der_of_integer(int.from_bytes(raw[:SCALAR_BYTES], "big")) + \
        _der_of_integer(int.from_bytes(raw[SCALAR_BYTES:], "big"))
    return bytes([0x30, len(body)]) + body


def _verifies(public_key_path, raw, data):
    """Whether raw (r||s) is a signature of data by the PEM public key."""
    with tempfile.TemporaryDirectory(prefix="vmc-verify.") as scratch:
        signature = os.path.join(scratch, "signature")
        with open(signature, "wb") as f:
            f.write(der_signature(raw))
        try:
            done = subprocess.run(["openssl", "dgst", "-sha256", "-verify", public_key_path,
                                   "-signature", signature], input=data, capture_output=True,
                                  check=False)
        except FileNotFoundError:
            raise SignatureError("the openssl command is not installed")
    return done.returncode == 0


def verify(public_key_path, value, prefix, fw_type, version, image_text):
    """Refuses (SignatureError) a SIG value that is not the firmware's, for this
    prefix, by the public key's private half."""
    form = SIG_FORM.fullmatch(value)
    if not form:
        raise SignatureError("SIG is not PREFIX/128 hexadecimal digits")
    if form.group(1) != prefix:
        raise SignatureError("SIG was made for the prefix %r, not %r" % (form.group(1), prefix))
    public_point(public_key_path, private=False)
    if not _verifies(public_key_path, bytes.fromhex(form.group(2)),
                     message(prefix, fw_type, version, image_text)):
        raise SignatureError("SIG does not verify with the catalogue's public key")


def verify_release(public_key_path, value, prefix, fw_type, version, scope, image_text):
    """(release, expires) of a REL value for scope that verifies with the public
    key; SignatureError otherwise."""
    form = REL_FORM.fullmatch(value)
    if not form:
        raise SignatureError("REL is not RELEASE/EXPIRES/SCOPE/128 hexadecimal digits")
    release, expires = int(form.group(1)), int(form.group(2))
    if form.group(3) != scope:
        raise SignatureError("REL was signed for %s, not %s" % (form.group(3), scope))
    public_point(public_key_path, private=False)
    if not _verifies(public_key_path, bytes.fromhex(form.group(4)),
                     release_message(prefix, fw_type, version, release, expires, scope,
                                     image_text)):
        raise SignatureError("REL does not verify with the catalogue's public key")
    return release, expires
