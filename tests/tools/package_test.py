"""Firmware packages on the update server's side: publish --package writes
exactly the reply that update.php sends for the entry, package.php serves that
same body by prefix, catalogue.php lists the entries, and both refuse queries
they do not take.

Run by CTest: python3 -m unittest package_test (from this folder), with
VMC_TEST_PACKAGE_PORT set to a free loopback port.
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
PUBLISH = os.path.join(SERVER, "publish")
KEYS = os.path.join(ROOT, "tests", "keys")
VENDOR_KEY = os.path.join(KEYS, "throwaway-test-signing-key.pem")
VENDOR_PUBLIC = os.path.join(KEYS, "throwaway-test-public-key.pem")
PORT = int(os.environ.get("VMC_TEST_PACKAGE_PORT", "18155"))


def identity(head):
    return head + "0" * (118 - len(head))


class Packages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="package-test-")
        os.chmod(cls.dir, 0o755)  # started by root, the server's workers are another user
        cls.plain = os.path.join(cls.dir, "plain")
        cls.signed = os.path.join(cls.dir, "signed")
        for folder in (cls.plain, cls.signed):
            os.mkdir(folder)
            os.chmod(folder, 0o755)
        shutil.copy(VENDOR_PUBLIC, os.path.join(cls.signed, "public-key.pem"))
        cls.image = bytes((i * 7 + 3) & 0xFF for i in range(300))
        cls.image_file = os.path.join(cls.dir, "image.bin")
        with open(cls.image_file, "wb") as f:
            f.write(cls.image)
        cls.packages = {}
        for name, folder, prefix, extra in (
                ("default", cls.plain, "*", []), ("plain", cls.plain, "05A1", []),
                ("signed", cls.signed, "05A1B2", ["--key", VENDOR_KEY]),
                ("signed-default", cls.signed, "*", ["--key", VENDOR_KEY])):
            out = os.path.join(cls.dir, name + ".vmcfw")
            subprocess.run([PUBLISH, folder, cls.image_file, "--prefix", prefix, "--type", "FW",
                            "--version", "3.%d" % len(cls.packages), "--desc", "a  test image",
                            "--package", out, *extra], check=True, capture_output=True)
            with open(out, "rb") as f:
                cls.packages[name] = f.read()
        cls.servers = []
        for n, folder in enumerate((cls.plain, cls.signed)):
            state = os.path.join(cls.dir, "server%d" % n)
            subprocess.run([os.path.join(SERVER, "serve.sh"), "start", state, str(PORT + n), folder],
                           check=True, capture_output=True)
            cls.servers.append(state)

    @classmethod
    def tearDownClass(cls):
        for state in cls.servers:
            subprocess.run([os.path.join(SERVER, "serve.sh"), "stop", state], capture_output=True)
        shutil.rmtree(cls.dir)

    def get(self, path, server=0):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/%s" % (PORT + server, path)) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def test_package_is_the_reply_of_update_php_and_of_package_php(self):
        text = self.image.hex().upper().encode()
        cases = [("default", 0, "05FF", "*"), ("plain", 0, "05A1", "05A1"),
                 ("signed", 1, "05A1B2", "05A1B2"), ("signed-default", 1, "05EE", "*")]
        for name, server, head, prefix in cases:
            with self.subTest(name):
                package = self.packages[name]
                self.assertEqual(self.get("update.php?id=" + identity(head), server),
                                 (200, package))
                self.assertEqual(self.get("package.php?prefix=" + prefix, server), (200, package))
                self.assertTrue(package.endswith(b"\r\nFILE:" + text))
                self.assertIn(b"\r\nSUM:%s\r\n" % hashlib.md5(text).hexdigest().encode(), package)
                self.assertEqual(b"\r\nSIG:" in package, name.startswith("signed"))

    def test_listing_names_each_entry_once_with_its_reply_values(self):
        text = self.image.hex().upper()
        total = "%d %s" % (len(text), hashlib.md5(text.encode()).hexdigest())
        self.assertEqual(self.get("catalogue.php", 0),
                         (200, ("* FW 3.0 %s unsigned\n05A1 FW 3.1 %s unsigned\n"
                                % (total, total)).encode()))
        self.assertEqual(self.get("catalogue.php", 1),
                         (200, ("05A1B2 FW 3.2 %s signed\n* FW 3.3 %s signed\n"
                                % (total, total)).encode()))

    def test_queries_not_taken_get_a_line_without_keys(self):
        cases = [("package.php", 400), ("package.php?prefix=05a1", 400),
                 ("package.php?prefix=05A1&id=1", 400), ("package.php?prefix=", 400),
                 ("package.php?prefix=../index", 400), ("package.php?prefix=%2A%2A", 400),
                 ("package.php?prefix=" + "0" * 119, 400), ("package.php?prefix[]=05A1", 400),
                 ("package.php?prefix=05A", 404), ("package.php?prefix=05A1B2", 404),
                 ("catalogue.php?x=1", 400)]
        for path, status in cases:
            with self.subTest(path):
                got, body = self.get(path)
                self.assertEqual(got, status)
                for key in (b"TYPE:", b"SUM:", b"SIZE:", b"SIG:", b"FILE:"):
                    self.assertNotIn(key, body)

    def test_listing_of_a_catalogue_with_an_entry_it_cannot_serve_is_500(self):
        with open(os.path.join(self.plain, "index")) as f:
            index = f.read()
        try:
            with open(os.path.join(self.plain, "index"), "a") as f:
                f.write("05B7  missing.bin  FW  1.0  never uploaded\n")
            status, body = self.get("catalogue.php")
            self.assertEqual(status, 500)
            self.assertIn(b"unreadable", body)
        finally:
            with open(os.path.join(self.plain, "index"), "w") as f:
                f.write(index)


if __name__ == "__main__":
    unittest.main()
