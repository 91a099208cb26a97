"""tools/update-server/update.php through nginx and PHP-FPM (serve.sh): the
SIG: line as it goes out, and the error answers for images it must not serve.

Run by CTest: python3 -m unittest update_php_test (from this folder), with
VMC_TEST_PHP_PORT set to a free loopback port.
"""

import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest
import urllib.error
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVER = os.path.join(ROOT, "tools", "update-server")
KEYS = os.path.join(ROOT, "tests", "keys")
PORT = int(os.environ.get("VMC_TEST_PHP_PORT", "18152"))
SIG = "05A1/" + "3C" * 64


def identity(head):
    return head + "0" * (118 - len(head))


class UpdatePhp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="update-php-test-")
        os.chmod(cls.dir, 0o755)  # started by root, the server's workers are another user
        cls.cat = os.path.join(cls.dir, "catalogue")
        os.mkdir(cls.cat)
        cls.image = bytes(range(40))
        files = {
            "good.bin": cls.image, "good.bin.sig": (SIG + "\n").encode(),
            "empty.bin": b"",
            "badsig.bin": cls.image, "badsig.bin.sig": b"05A1/12\n",
            "unsigned.bin": cls.image,
        }
        for name, data in files.items():
            with open(os.path.join(cls.cat, name), "wb") as f:
                f.write(data)
        cls.write_index([
            "05A1  good.bin  FW  2.0  signed one",
            "05B1  empty.bin  FW  2.0  cut upload",
            "05B2  missing.bin  FW  2.0  never uploaded",
            "05B3  badsig.bin  FW  2.0  bad signature file",
            "05B4  unsigned.bin  FW  2.0  not signed",
            "05B5  good.bin  FW  2.0  DESIG: a key text",
        ])
        subprocess.run([os.path.join(SERVER, "serve.sh"), "start", os.path.join(cls.dir, "server"),
                        str(PORT), cls.cat], check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        subprocess.run([os.path.join(SERVER, "serve.sh"), "stop", os.path.join(cls.dir, "server")],
                       capture_output=True)
        shutil.rmtree(cls.dir)

    @classmethod
    def write_index(cls, lines):
        with open(os.path.join(cls.cat, "index"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def get(self, head):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/update.php?id=%s" % (PORT, identity(head))) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def test_signed_reply_carries_the_line_right_before_file(self):
        status, body = self.get("05A1")
        text = self.image.hex().upper().encode()
        self.assertEqual(status, 200)
        self.assertEqual(body, b"TYPE:FW\r\nDESC:signed one\r\nVER:2.0\r\nSUM:" +
                         hashlib.md5(text).hexdigest().encode() + b"\r\nSIZE:80\r\nFOR:05A1\r\nSIG:" +
                         SIG.encode() + b"\r\nFILE:" + text)

    def test_images_that_must_not_go_out_get_500_without_keys(self):
        cases = [("05B1", "firmware file empty"), ("05B2", "firmware file unreadable"),
                 ("05B3", "bad signature file"), ("05B5", "bad value")]
        for head, why in cases:
            with self.subTest(why):
                status, body = self.get(head)
                self.assertEqual(status, 500)
                self.assertIn(why.encode(), body)
                for key in (b"TYPE:", b"SUM:", b"SIZE:", b"SIG:", b"FILE:"):
                    self.assertNotIn(key, body)

    def test_signed_catalogue_never_serves_an_unsigned_image(self):
        self.assertEqual(self.get("05B4")[0], 200)  # unsigned catalogue: served as before
        shutil.copy(os.path.join(KEYS, "throwaway-test-public-key.pem"),
                    os.path.join(self.cat, "public-key.pem"))
        try:
            status, body = self.get("05B4")
            self.assertEqual(status, 500)
            self.assertIn(b"this firmware is not", body)
            self.assertEqual(self.get("05A1")[0], 200)
        finally:
            os.unlink(os.path.join(self.cat, "public-key.pem"))

    def test_the_keys_file_goes_out_with_signed_firmware_only_when_sound(self):
        point, raw = "04" + "AB" * 64, "CD" * 64
        good = "ROOT:1/%s/%s\nKEYS:2/2000000000/%s,%s/%s\n" % (point, raw, point, point, raw)
        cases = [
            ("sound", good, 200),
            ("a list alone", "KEYS:2/2000000000/%s/%s\n" % (point, raw), 200),
            ("no list", "ROOT:1/%s/%s\n" % (point, raw), 500),
            ("a short key", "KEYS:2/2000000000/%s/%s\n" % (point[:-2], raw), 500),
            ("seventeen keys", "KEYS:2/2000000000/%s/%s\n" % (",".join([point] * 17), raw), 500),
            ("a key text in it", "KEYS:2/2000000000/%sFILE:/%s\n" % (point, raw), 500),
        ]
        path = os.path.join(self.cat, "keys")
        try:
            for name, text, want in cases:
                with self.subTest(name):
                    with open(path, "w") as f:
                        f.write(text)
                    status, body = self.get("05A1")
                    self.assertEqual(status, want, body[:200])
                    if want == 200:
                        lines = [l for l in text.splitlines() if l]
                        self.assertIn(("\r\n".join(lines) + "\r\nFILE:").encode(), body)
                        # An unsigned firmware goes without them.
                        self.assertNotIn(b"KEYS:", self.get("05B4")[1])
                    else:
                        self.assertIn(b"bad keys file", body)
        finally:
            os.unlink(path)


if __name__ == "__main__":
    unittest.main()
