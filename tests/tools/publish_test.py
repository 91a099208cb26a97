"""tools/update-server/publish: what it refuses (one table), what it writes.

Run by CTest: python3 -m unittest publish_test (from this folder).
"""

import os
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


def hex_file(*records):
    return ("\n".join(records) + "\n").encode()


class Catalogue(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="publish-test-")
        self.cat = os.path.join(self.dir, "catalogue")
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
        return {n: open(os.path.join(self.cat, n), "rb").read() for n in sorted(os.listdir(self.cat))
                if n != ".publish.lock"}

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


if __name__ == "__main__":
    unittest.main()
