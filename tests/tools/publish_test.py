"""tools/update-server/publish: what it refuses (one table), what it writes.

Run by CTest: python3 -m unittest publish_test (from this folder).
"""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PUBLISH = os.path.join(ROOT, "tools", "update-server", "publish")
KEYS = os.path.join(ROOT, "tests", "keys")
VENDOR_KEY = os.path.join(KEYS, "throwaway-test-signing-key.pem")
VENDOR_PUBLIC = os.path.join(KEYS, "throwaway-test-public-key.pem")
OTHER_KEY = os.path.join(KEYS, "throwaway-other-signing-key.pem")


def record(address, kind, data=b""):
    """One Intel HEX record with its checksum."""
    body = bytes([len(data), address >> 8, address & 0xFF, kind]) + data
    return ":" + (body + bytes([-sum(body) & 0xFF])).hex().upper()


EOF_RECORD = record(0, 1)
# Two prefixes of one board family: their first 16 digits are the same.
FAMILY = "05A1B2C3D4E5F607"
ID_DIGITS = 118
sys.path.insert(0, os.path.join(ROOT, "tools", "update-server"))
import firmware_signature  # noqa: E402  (only to write a catalogue as the former publish did)


def der_integer(value):
    body = value.lstrip(b"\0") or b"\0"
    if body[0] & 0x80:
        body = b"\0" + body
    return bytes([2, len(body)]) + body


def updater_check(folder, identity, fw_type, version, image, value):
    """What a keyed updater checks of a reply, for the catalogue's public key:
    the SIG: value is PREFIX/r||s, r||s verifies over the message of PREFIX,
    TYPE, VER and the image text, and PREFIX begins the identity. Returns the
    reason it fails, None when it holds."""
    match = re.fullmatch(r"([0-9A-F]{0,118})/([0-9A-F]{128})", value)
    if not match:
        return "malformed"
    prefix, raw = match.group(1), bytes.fromhex(match.group(2))
    message = (b"VMC firmware signature 1\n" + ("%s\n%s\n%s\n" % (prefix, fw_type, version)).encode()
               + image.hex().upper().encode())
    body = der_integer(raw[:32]) + der_integer(raw[32:])
    with tempfile.TemporaryDirectory() as scratch:
        paths = {n: os.path.join(scratch, n) for n in ("message", "signature")}
        for name, data in (("message", message), ("signature", bytes([0x30, len(body)]) + body)):
            with open(paths[name], "wb") as f:
                f.write(data)
        done = subprocess.run(["openssl", "dgst", "-sha256", "-verify",
                               os.path.join(folder, "public-key.pem"), "-signature",
                               paths["signature"], paths["message"]], capture_output=True)
    if done.returncode != 0:
        return "does not verify"
    if not identity.startswith(prefix):
        return "signed for another device"
    return None


def hex_file(*records):
    return ("\n".join(records) + "\n").encode()


class Catalogue(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="publish-test-")
        self.new_catalogue("catalogue")

    def new_catalogue(self, name):
        self.cat = os.path.join(self.dir, name)
        os.mkdir(self.cat)
        self.original_index = b"# PREFIX  FILE  TYPE  VERSION  DESCRIPTION\n*  old.bin  FW  1.0  old\n"
        with open(os.path.join(self.cat, "index"), "wb") as f:
            f.write(self.original_index)
        with open(os.path.join(self.cat, "old.bin"), "wb") as f:
            f.write(b"\x01\x02")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def image(self, data, name="fw.bin"):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def publish(self, image, prefix="05A1", fw_type="FW", version="2.0", desc="test", extra=()):
        args = [sys.executable, PUBLISH, self.cat, image, "--prefix", prefix, "--type", fw_type,
                "--version", version, "--desc", desc] + list(extra)
        return subprocess.run(args, capture_output=True, text=True)

    def listing(self):
        found = {}
        for name in sorted(os.listdir(self.cat)):
            if name != ".publish.lock":
                with open(os.path.join(self.cat, name), "rb") as f:
                    found[name] = f.read()
        return found

    def entries(self):
        with open(os.path.join(self.cat, "index")) as f:
            return [l.split() for l in f.read().splitlines() if l and not l.startswith("#")]


class Refusals(Catalogue):
    def test_refusals_leave_the_catalogue_as_it_was(self):
        p384 = os.path.join(self.dir, "p384.pem")
        subprocess.run(["openssl", "ecparam", "-name", "secp384r1", "-genkey", "-noout", "-out", p384],
                       check=True)
        good = b"\x0C\x94" * 100
        cases = [
            # name, image bytes, image file name, publish keyword args, words of the message
            ("empty image", b"", "fw.bin", {}, "empty image"),
            ("image over 200000 bytes", b"\xAA" * 200001, "fw.bin", {}, "more than 200000"),
            ("HEX bad checksum", hex_file(record(0, 0, b"\x01\x02")[:-2] + "00", EOF_RECORD),
             "fw.hex", {}, "bad checksum"),
            ("HEX without end record", hex_file(record(0, 0, b"\x01\x02")), "fw.hex", {},
             "end-of-file"),
            ("HEX overlapping records", hex_file(record(0, 0, b"\x01\x02"), record(1, 0, b"\x03"),
                                                 EOF_RECORD), "fw.hex", {}, "written twice"),
            ("HEX beyond 200000 bytes", hex_file(record(0, 4, b"\x00\x03"), record(0x0D40, 0, b"\x01"),
                                                 EOF_RECORD), "fw.hex", {}, "beyond"),
            ("HEX unknown record type", hex_file(record(0, 6, b"\x00"), EOF_RECORD), "fw.hex", {},
             "unknown record type"),
            ("HEX count and data disagree",
             hex_file(":04000000010203F6", EOF_RECORD), "fw.hex", {}, "byte count"),
            ("HEX not hexadecimal", hex_file(":0100000001ZZ", EOF_RECORD), "fw.hex", {},
             "not hexadecimal"),
            ("HEX with no data", hex_file(EOF_RECORD), "fw.hex", {}, "empty image"),
            ("prefix in lower case", good, "fw.bin", {"prefix": "05a1"}, "upper-case"),
            ("prefix not hexadecimal", good, "fw.bin", {"prefix": "05G1"}, "upper-case"),
            ("prefix longer than an identity", good, "fw.bin", {"prefix": "05" + "0" * 117},
             "longer than an identity"),
            ("prefix no identity begins with", good, "fw.bin", {"prefix": "06"}, "begin with 05"),
            ("TYPE without FW", good, "fw.bin", {"fw_type": "BOOT"}, "without FW"),
            ("TYPE of 20 characters", good, "fw.bin", {"fw_type": "FW" + "X" * 18}, "longer than 19"),
            ("TYPE with a blank", good, "fw.bin", {"fw_type": "FW X"}, "blank"),
            ("VER of 13 characters", good, "fw.bin", {"version": "1.234567890AB"}, "longer than 12"),
            ("VER empty", good, "fw.bin", {"version": ""}, "empty"),
            ("VER with CR", good, "fw.bin", {"version": "2.0\r"}, "control"),
            ("VER with a key", good, "fw.bin", {"version": "SIZE:9"}, "key text SIZE:"),
            ("DESC of 200 characters", good, "fw.bin", {"desc": "d" * 200}, "longer than 199"),
            ("DESC with LF", good, "fw.bin", {"desc": "two\nlines"}, "control"),
            ("DESC with SUM:", good, "fw.bin", {"desc": "see SUM:"}, "key text SUM:"),
            ("DESC with SIG:", good, "fw.bin", {"desc": "DESIG: x"}, "key text SIG:"),
            ("DESC not ASCII", good, "fw.bin", {"desc": "z\u0142oty"}, "non-ASCII"),
            ("key not P-256", good, "fw.bin", {"extra": ["--key", p384]}, "not a P-256"),
            ("key not a key", good, "fw.bin", {"extra": ["--key", VENDOR_PUBLIC + ".none"]}, "openssl"),
        ]
        before = self.listing()
        for name, data, file_name, kwargs, words in cases:
            with self.subTest(name):
                done = self.publish(self.image(data, file_name), **kwargs)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn("refused", done.stderr)
                self.assertIn(words, done.stderr)
                self.assertEqual(self.listing(), before)

    def test_signed_catalogue_refuses_unsigned_and_foreign_keys(self):
        shutil.copy(VENDOR_PUBLIC, os.path.join(self.cat, "public-key.pem"))
        before = self.listing()
        image = self.image(b"\x01" * 10)
        for name, extra, words in [("no key", [], "give the private key"),
                                   ("another key", ["--key", OTHER_KEY], "not the private half")]:
            with self.subTest(name):
                done = self.publish(image, extra=extra)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(words, done.stderr)
                self.assertEqual(self.listing(), before)
        self.assertEqual(self.publish(image, extra=["--key", VENDOR_KEY]).returncode, 0)

    def test_missing_catalogue(self):
        done = subprocess.run([sys.executable, PUBLISH, os.path.join(self.dir, "none"),
                               self.image(b"\x01"), "--prefix", "05", "--type", "FW", "--version", "1"],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertIn("no catalogue folder", done.stderr)


class SignatureFiles(Catalogue):
    """Each entry's image and signature stay its own."""

    def new_catalogue(self, name):
        super().new_catalogue(name)
        shutil.copy(VENDOR_PUBLIC, os.path.join(self.cat, "public-key.pem"))

    def served(self, prefix):
        """What the server sends for the entry of prefix: TYPE, VER, image, SIG value."""
        entry = [e for e in self.entries() if e[0] == prefix]
        self.assertEqual(len(entry), 1, prefix)
        _, name, fw_type, version = entry[0][:4]
        with open(os.path.join(self.cat, name), "rb") as f:
            image = f.read()
        with open(os.path.join(self.cat, name + ".sig")) as f:
            return fw_type, version, image, f.read().strip()

    def publish_as_before(self, image, prefix, version):
        """The entry as the former publish wrote it: named from the first 16
        digits of the prefix, the version and the image's digest."""
        name = "%s-%s-%s.bin" % (prefix[:16], version, hashlib.sha256(image).hexdigest()[:12])
        with open(os.path.join(self.cat, name), "wb") as f:
            f.write(image)
        value = firmware_signature.sign(VENDOR_KEY, prefix, "FW", version, image.hex().upper().encode())
        with open(os.path.join(self.cat, name + ".sig"), "w") as f:
            f.write(value + "\n")
        with open(os.path.join(self.cat, "index"), "a") as f:
            f.write("%s  %s  FW  %s  published before\n" % (prefix, name, version))

    def test_two_prefixes_of_one_family_both_verify(self):
        data = b"\x0C\x94\x5C\x00" * 64
        first, second = FAMILY + "01", FAMILY + "02"
        for number, (name, earlier) in enumerate([
                ("both published now", False),
                ("the first in a catalogue of the former publish", True)]):
            with self.subTest(name):
                self.new_catalogue("case%d" % number)
                if earlier:
                    self.publish_as_before(data, first, "2.0")
                else:
                    done = self.publish(self.image(data), prefix=first, extra=["--key", VENDOR_KEY])
                    self.assertEqual(done.returncode, 0, done.stderr)
                done = self.publish(self.image(data), prefix=second, extra=["--key", VENDOR_KEY])
                self.assertEqual(done.returncode, 0, done.stderr)
                for prefix in (first, second):
                    identity = prefix + "0" * (ID_DIGITS - len(prefix))
                    fw_type, version, image, value = self.served(prefix)
                    self.assertEqual(image, data)
                    self.assertIsNone(updater_check(self.cat, identity, fw_type, version, image,
                                                    value), prefix)

    def test_a_rollout_candidate_is_signed_and_promoted_with_its_signature(self):
        data, candidate = b"\x01" * 32, b"\x02" * 32
        prefix = FAMILY
        identity = prefix + "0" * (ID_DIGITS - len(prefix))
        self.assertEqual(self.publish(self.image(data), prefix=prefix,
                                      extra=["--key", VENDOR_KEY]).returncode, 0)
        done = self.publish(self.image(candidate), prefix=prefix, version="3.0",
                            extra=["--rollout", "20"])
        self.assertEqual(done.returncode, 1)
        self.assertIn("give the private key", done.stderr)
        index = self.entries()
        done = self.publish(self.image(candidate), prefix=prefix, version="3.0",
                            extra=["--key", VENDOR_KEY, "--rollout", "20"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.entries(), index)  # the entry stays until the rollout ends
        with open(os.path.join(self.cat, "rollouts")) as f:
            rollout = [l.split() for l in f if not l.startswith("#")][0]
        self.assertEqual(rollout[1:9], [prefix, rollout[2], "FW", "3.0", "20", "3", "10",
                                            "active"])
        with open(os.path.join(self.cat, rollout[2] + ".sig")) as f:
            value = f.read().strip()
        self.assertIsNone(updater_check(self.cat, identity, "FW", "3.0", candidate, value))
        done = subprocess.run([sys.executable, PUBLISH, self.cat, "--prefix", prefix,
                               "--promote"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        fw_type, version, image, value = self.served(prefix)
        self.assertEqual((version, image), ("3.0", candidate))
        self.assertIsNone(updater_check(self.cat, identity, fw_type, version, image, value))
        for end in ("--promote", "--halt"):  # nothing left to end
            done = subprocess.run([sys.executable, PUBLISH, self.cat, "--prefix", prefix, end],
                                  capture_output=True, text=True)
            self.assertEqual(done.returncode, 3)
            self.assertIn("no active rollout for " + prefix, done.stderr)

    def release_of(self, name, candidate=False):
        """RELEASE, EXPIRES, SCOPE of a release file, after checking its
        signature with openssl over the message a keyed updater builds."""
        with open(os.path.join(self.cat, name + (".candidate.rel" if candidate else ".rel"))) as f:
            value = f.read().strip()
        release, expires, scope, raw = value.split("/")
        with open(os.path.join(self.cat, name), "rb") as f:
            image = f.read()
        with open(os.path.join(self.cat, name + ".sig")) as f:
            prefix = f.read().split("/")[0]
        version = name.split("-")[1]
        message = (b"VMC firmware release 1\n"
                   + ("%s\nFW\n%s\n%s\n%s\n%s\n" % (prefix, version, release, expires,
                                                     scope)).encode()
                   + image.hex().upper().encode())
        raw = bytes.fromhex(raw)
        body = der_integer(raw[:32]) + der_integer(raw[32:])
        with tempfile.TemporaryDirectory() as scratch:
            paths = {n: os.path.join(scratch, n) for n in ("message", "signature")}
            for n, data in (("message", message), ("signature", bytes([0x30, len(body)]) + body)):
                with open(paths[n], "wb") as f:
                    f.write(data)
            done = subprocess.run(["openssl", "dgst", "-sha256", "-verify", VENDOR_PUBLIC,
                                   "-signature", paths["signature"], paths["message"]],
                                  capture_output=True)
        self.assertEqual(done.returncode, 0, "the release line of %s does not verify" % name)
        return int(release), int(expires), scope

    def test_releases_grow_per_prefix_and_refresh_keeps_them(self):
        import time
        a, b = "05A1", "05B2"
        key = ["--key", VENDOR_KEY]
        names = {}
        for number, (prefix, version) in enumerate([(a, "1.0"), (a, "1.1"), (b, "1.0")]):
            done = self.publish(self.image(bytes([number]) * 16), prefix=prefix, version=version,
                                extra=key + ["--valid-days", "2"])
            self.assertEqual(done.returncode, 0, done.stderr)
            names[(prefix, version)] = [e[1] for e in self.entries() if e[0] == prefix][0]
        now = time.time()
        rel = {k: self.release_of(n) for k, n in names.items()}
        self.assertEqual([r[0] for r in rel.values()], [1, 2, 1])
        for release, expires, scope in rel.values():
            self.assertEqual(scope, "entry")
            self.assertAlmostEqual(expires, now + 2 * 86400, delta=120)
        # A rollout: release 3 as a candidate (and as the entry it may become);
        # halted, the next firmware of the prefix gets 4.
        done = self.publish(self.image(b"\x09" * 16), prefix=a, version="2.0",
                            extra=key + ["--rollout", "10"])
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(self.cat, "rollouts")) as f:
            candidate = [l.split() for l in f if not l.startswith("#")][0][2]
        self.assertEqual(self.release_of(candidate, candidate=True)[::2], (3, "candidate"))
        self.assertEqual(self.release_of(candidate)[::2], (3, "entry"))
        subprocess.run([sys.executable, PUBLISH, self.cat, "--prefix", a, "--halt"], check=True,
                       capture_output=True)
        done = self.publish(self.image(b"\x0A" * 16), prefix=a, version="2.1", extra=key)
        self.assertEqual(done.returncode, 0, done.stderr)
        latest = [e[1] for e in self.entries() if e[0] == a][0]
        self.assertEqual(self.release_of(latest)[0], 4)
        # --refresh: releases as they were, a new expiry; the halted candidate left alone.
        before = self.release_of(candidate, candidate=True)
        done = subprocess.run([sys.executable, PUBLISH, self.cat, "--refresh", "--key", VENDOR_KEY,
                               "--valid-days", "30"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.release_of(latest)[0], 4)
        self.assertAlmostEqual(self.release_of(latest)[1], time.time() + 30 * 86400, delta=120)
        self.assertEqual(self.release_of(names[(b, "1.0")])[0], 1)
        self.assertEqual(self.release_of(candidate, candidate=True), before)
        # The old updater's check of the same entry holds as before.
        fw_type, version, image, value = self.served(a)
        self.assertIsNone(updater_check(self.cat, a + "0" * 114, fw_type, version, image, value))
        for bad in (["--refresh"], ["--refresh", "--key", OTHER_KEY]):
            done = subprocess.run([sys.executable, PUBLISH, self.cat] + bad, capture_output=True,
                                  text=True)
            self.assertNotEqual(done.returncode, 0, bad)

    def test_a_file_another_entry_names_is_not_written_over(self):
        # An index edited by hand: the entry of 05A1 now serves 05A2; publishing
        # the same firmware for 05A1 again would take the very same names.
        data = b"\x01" * 32
        for number, (name, extra, unsigned) in enumerate([
                ("signed", ["--key", VENDOR_KEY], False),
                ("unsigned, which would remove the .sig", [], True)]):
            with self.subTest(name):
                self.new_catalogue("case%d" % number)
                if unsigned:
                    os.unlink(os.path.join(self.cat, "public-key.pem"))
                done = self.publish(self.image(data), prefix="05A1", extra=["--key", VENDOR_KEY])
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(os.path.join(self.cat, "index")) as f:
                    index = f.read()
                with open(os.path.join(self.cat, "index"), "w") as f:
                    f.write(index.replace("\n05A1 ", "\n05A2 "))
                before = self.listing()
                done = self.publish(self.image(data), prefix="05A1", extra=extra)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn("the entry for 05A2", done.stderr)
                self.assertIn("not written over", done.stderr)
                self.assertEqual(self.listing(), before)


class Publishing(Catalogue):
    def test_hex_file_gives_the_bytes_with_gaps_filled(self):
        text = hex_file(record(0, 2, b"\x00\x01"),          # segment base 0x10
                        record(0, 0, b"\xAA\xBB"),          # at 0x10
                        record(0, 4, b"\x00\x00"),          # linear base 0
                        record(2, 0, b"\x01"),              # at 2
                        record(0, 5, b"\x00\x00\x00\x00"),  # start address: not an image byte
                        EOF_RECORD)
        done = self.publish(self.image(text, "fw.hex"), prefix="*")
        self.assertEqual(done.returncode, 0, done.stderr)
        entry = [e for e in self.entries() if e[0] == "*"]
        self.assertEqual(len(entry), 1)
        with open(os.path.join(self.cat, entry[0][1]), "rb") as f:
            self.assertEqual(f.read(), b"\xFF\xFF\x01" + b"\xFF" * 13 + b"\xAA\xBB")

    def test_same_prefix_replaces_its_entry_and_keeps_the_rest(self):
        first = self.publish(self.image(b"\x01" * 4), prefix="05A1", version="1.0", desc="first")
        second = self.publish(self.image(b"\x02" * 4), prefix="05A1", version="1.1",
                              desc="second one", extra=["--key", VENDOR_KEY])
        self.assertEqual((first.returncode, second.returncode), (0, 0), first.stderr + second.stderr)
        entries = self.entries()
        self.assertEqual([e[0] for e in entries], ["*", "05A1"])
        self.assertEqual(entries[1][2:], ["FW", "1.1", "second", "one"])
        name = entries[1][1]
        with open(os.path.join(self.cat, name), "rb") as f:
            self.assertEqual(f.read(), b"\x02" * 4)
        with open(os.path.join(self.cat, name + ".sig")) as f:
            value = f.read().strip()
        self.assertRegex(value, r"\A05A1/[0-9A-F]{128}\Z")
        with open(os.path.join(self.cat, "index"), "rb") as f:
            self.assertTrue(f.read().startswith(self.original_index.split(b"\n")[0]))

    def test_index_is_replaced_not_rewritten(self):
        # A server that opened the index before the publish reads the old one whole.
        with open(os.path.join(self.cat, "index"), "rb") as reader:
            done = self.publish(self.image(b"\x05" * 8), prefix="*", version="9.9")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(reader.read(), self.original_index)
        self.assertEqual(self.entries()[0][3], "9.9")
        self.assertFalse([n for n in os.listdir(self.cat) if n.startswith(".") and n != ".publish.lock"])



class SignedElsewhere(Catalogue):
    """--sign-release on the build machine, --signed where the catalogue is (the
    server's API runs it; tests/server/api_test.py drives that through HTTP)."""

    def sign_release(self, data, release, extra=()):
        out = os.path.join(self.dir, "release.json")
        done = subprocess.run([sys.executable, PUBLISH, "--sign-release", self.image(data),
                               "--prefix", "05A1", "--type", "FW", "--version", "2.0",
                               "--key", VENDOR_KEY, "--release", str(release), "--out", out,
                               *extra], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(out) as f:
            return json.load(f)

    def signed(self, release):
        path = os.path.join(self.dir, "given.json")
        with open(path, "w") as f:
            json.dump(release, f)
        return subprocess.run([sys.executable, PUBLISH, self.cat, "--signed", path],
                              capture_output=True, text=True)

    def test_an_unsigned_catalogue_takes_an_unsigned_release_only(self):
        release = self.sign_release(b"\x11" * 40, 1)
        before = self.listing()
        done = self.signed(release)
        self.assertEqual(done.returncode, 1)
        self.assertIn("the catalogue is not signed", done.stderr)
        self.assertEqual(self.listing(), before)
        unsigned = {k: v for k, v in release.items() if k not in ("sig", "rel")}
        done = self.signed(unsigned)
        self.assertEqual(done.returncode, 0, done.stderr)
        [_, entry] = self.entries()
        self.assertEqual(entry[0], "05A1")
        with open(os.path.join(self.cat, entry[1]), "rb") as f:
            self.assertEqual(f.read(), b"\x11" * 40)
        self.assertFalse(os.path.exists(os.path.join(self.cat, entry[1] + ".sig")))

    def test_a_signed_release_lands_as_a_keyed_publish_writes_it(self):
        shutil.copy(VENDOR_PUBLIC, os.path.join(self.cat, "public-key.pem"))
        release = self.sign_release(b"\x12" * 40, 5)
        done = self.signed(release)
        self.assertEqual(done.returncode, 0, done.stderr)
        [_, entry] = self.entries()
        with open(os.path.join(self.cat, entry[1] + ".sig")) as f:
            self.assertEqual(f.read(), release["sig"] + "\n")
        with open(os.path.join(self.cat, entry[1] + ".rel")) as f:
            self.assertEqual(f.read(), release["rel"] + "\n")
        with open(os.path.join(self.cat, "releases")) as f:
            self.assertIn("05A1 5\n", f.read())
        # A keyed publish here goes on from the release given.
        self.assertEqual(self.publish(self.image(b"\x13" * 4), extra=["--key", VENDOR_KEY])
                         .returncode, 0)
        with open(os.path.join(self.cat, "releases")) as f:
            self.assertIn("05A1 6\n", f.read())
        self.assertEqual(self.signed(release).returncode, 3)  # 5 is no longer above

    def test_usage(self):
        for args in (["--sign-release", "x.bin", "--prefix", "05A1"],
                     [self.cat, "--signed", "r.json", "--prefix", "05A1"],
                     [self.cat, "x.bin", "--prefix", "05A1", "--type", "FW", "--version", "1",
                      "--release", "3"]):
            with self.subTest(args):
                done = subprocess.run([sys.executable, PUBLISH, *args], capture_output=True,
                                      text=True)
                self.assertEqual(done.returncode, 2, done.stderr)


class IntelHexCases(unittest.TestCase):
    """The fixtures that the updater's reader (src/update/intel_hex.cpp, in
    package_test) is held to: publish reads each one the same way."""

    def test_every_fixture_as_the_table_says(self):
        folder = os.path.join(ROOT, "tests", "fixtures", "intel-hex")
        sys.path.insert(0, os.path.join(ROOT, "tools", "update-server"))
        from importlib.machinery import SourceFileLoader
        publish = SourceFileLoader("publish_module", PUBLISH).load_module()
        with open(os.path.join(folder, "cases")) as f:
            cases = [line.split() for line in f if line.strip() and not line.startswith("#")]
        self.assertGreaterEqual(len(cases), 20)
        for name, verdict, *rest in cases:
            with self.subTest(name):
                with open(os.path.join(folder, name), "rb") as f:
                    raw = f.read()
                if verdict == "ok":
                    image = publish.read_intel_hex(raw.decode("ascii"))
                    self.assertEqual([len(image), hashlib.md5(image).hexdigest()],
                                     [int(rest[0]), rest[1]])
                    continue
                try:
                    publish.read_intel_hex(raw.decode("ascii"))
                    self.fail("read")
                except UnicodeDecodeError:
                    self.assertEqual(rest[0], "0")
                except publish.Refused as e:
                    line = re.match(r"HEX line (\d+)", str(e))
                    self.assertEqual(line.group(1) if line else "0", rest[0])

if __name__ == "__main__":
    unittest.main()
