"""tools/update-server/serve.sh on a machine that others share: the state
folder it takes, the processes it stops, the paths it writes into the
configuration, the socket and the workers' user.

Run by CTest: python3 -m unittest serve_test (from this folder), with
VMC_TEST_SERVE_PORT set to a free loopback port. The checks of other users
need root (CI runs as root); as another user they are skipped.
"""

import os
import pwd
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import unittest
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVER = os.path.join(ROOT, "tools", "update-server")
SERVE = os.path.join(SERVER, "serve.sh")
PORT = int(os.environ.get("VMC_TEST_SERVE_PORT", "18153"))
AS_ROOT = os.geteuid() == 0
# Started by root, the workers run as this system user.
WORKER_USER = "vmc-update"
IDENTITY = "05000640" + "0" * 110  # the 1600-byte image of make-catalogue.py


def serve(*args):
    return subprocess.run([SERVE] + list(args), capture_output=True, text=True)


def children(pid):
    """The pids whose parent is pid."""
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                found.append(int(name))
    return found


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def connect_as(user, path):
    """True when user may not connect to the Unix socket at path (a FastCGI
    client's first step), False when it may."""
    child = os.fork()
    if child == 0:
        status = 2
        try:
            os.setgroups([])
            os.setgid(user.pw_gid)
            os.setuid(user.pw_uid)
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(path)
            status = 0
        except PermissionError:
            status = 1
        finally:
            os._exit(status)
    status = os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])
    if status not in (0, 1):
        raise AssertionError("the probe as %s failed" % user.pw_name)
    return status == 1


class Serve(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="serve-test-")
        os.chmod(cls.top, 0o755)  # the workers' user reads the catalogue
        cls.catalogue = os.path.join(cls.top, "catalogue")
        subprocess.run([sys.executable, os.path.join(SERVER, "make-catalogue.py"), cls.catalogue,
                        "1600"], check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top)

    def setUp(self):
        self.started = []

    def tearDown(self):
        for folder in self.started:
            serve("stop", folder)

    def start(self, folder, port=PORT, catalogue=None):
        done = serve("start", folder, str(port), catalogue or self.catalogue)
        if done.returncode == 0:
            self.started.append(folder)
        return done

    def assertRefused(self, done, words):
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertIn("refused", done.stderr)
        self.assertIn(words, done.stderr)

    def get(self, port=PORT):
        with urllib.request.urlopen("http://127.0.0.1:%d/update.php?id=%s" % (port, IDENTITY)) as r:
            return r.status, r.read()

    # (option, the file's text, the refusal after "OPTION FILE"): the three
    # files of names and secrets are read alike, each with its own words.
    CREDENTIAL_FILES = [
        ("--passwords", "vendor:{PLAIN}secret\n",
         " line 1: not USER:HASHED-PASSWORD (plain text is refused; make it with openssl"
         " passwd -6)"),
        ("--passwords", "# a comment\n\n", ": no user in it"),
        ("--metrics-tokens", "# first\nprometheus:plain\n",
         " line 2: not NAME:HASHED-TOKEN (plain text is refused; make it with openssl"
         " passwd -6)"),
        ("--metrics-tokens", "", ": no token in it"),
        ("--api-tokens", "pipeline:write:" + "0" * 63 + "\n",
         " line 1: not NAME:read|write:SHA-256 (make it with serve.sh api-token)"),
        ("--api-tokens", "a:read:%s\n\na:write:%s\n" % ("1" * 64, "2" * 64),
         " line 3: the name a again (the writes are recorded by name)"),
        ("--api-tokens", "\n", ": no token in it"),
    ]

    def test_files_of_names_and_secrets_are_refused_with_their_reason(self):
        path = os.path.join(self.top, "credentials")
        folder = os.path.join(self.top, "refused-credentials")
        for option, text, why in self.CREDENTIAL_FILES:
            with self.subTest(option=option, text=text):
                with open(path, "w") as f:
                    f.write(text)
                done = serve("start", folder, str(PORT), self.catalogue, option, path)
                if done.returncode == 0:
                    self.started.append(folder)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stderr, "serve.sh: refused: %s %s%s\n" % (option, path, why))
        done = serve("start", folder, str(PORT), self.catalogue, "--passwords",
                     os.path.join(self.top, "missing"))
        self.assertRefused(done, "--passwords %s: cannot read it (" % os.path.join(self.top, "missing"))

    def test_state_folder_that_is_a_link_is_refused(self):
        target = os.path.join(self.top, "prepared")
        os.mkdir(target)
        link = os.path.join(self.top, "link")
        os.symlink(target, link)
        for command in (["start", link, str(PORT), self.catalogue], ["stop", link]):
            with self.subTest(command[0]):
                self.assertRefused(serve(*command), "symbolic link")
                self.assertEqual(os.listdir(target), [])

    @unittest.skipUnless(AS_ROOT, "needs root to make another user's folder")
    def test_state_folder_of_another_user_is_refused(self):
        nobody = pwd.getpwnam("nobody").pw_uid
        cases = [("another user's", os.path.join(self.top, "theirs"), nobody, 0o700, "another user"),
                 ("writable by others", os.path.join(self.top, "open"), 0, 0o777, "writable by other")]
        for name, folder, owner, mode, words in cases:
            with self.subTest(name):
                os.mkdir(folder)
                os.chown(folder, owner, -1)
                os.chmod(folder, mode)
                self.assertRefused(self.start(folder), words)
                self.assertEqual(os.listdir(folder), [])

    def test_new_state_folder_is_private(self):
        folder = os.path.join(self.top, "new")
        self.assertEqual(self.start(folder).returncode, 0)
        info = os.lstat(folder)
        self.assertEqual(info.st_uid, os.geteuid())
        # Root lets the workers' group pass through, to reach the socket.
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o710 if AS_ROOT else 0o700)

    def test_pid_files_naming_other_processes_leave_them_alone(self):
        other = os.path.join(self.top, "other")
        self.assertEqual(self.start(other, PORT + 1).returncode, 0)
        folder = os.path.join(self.top, "mine")
        sleeper = subprocess.Popen(["sleep", "300"])
        try:
            for name, pid in [("an unrelated process", sleeper.pid),
                              ("another instance's master", None)]:
                with self.subTest(name):
                    os.makedirs(folder, exist_ok=True)
                    for pid_file in ("nginx.pid", "php-fpm.pid"):
                        with open(os.path.join(other, pid_file)) as f:
                            theirs = int(f.read())
                        with open(os.path.join(folder, pid_file), "w") as f:
                            f.write("%d\n" % (pid or theirs))
                    self.assertEqual(serve("stop", folder).returncode, 0)
                    self.assertEqual(sleeper.poll(), None)
                    self.assertEqual(self.get(PORT + 1)[0], 200)
                    # start stops a leftover of its own folder first: the same holds
                    self.assertEqual(self.start(folder).returncode, 0)
                    self.assertEqual(sleeper.poll(), None)
                    self.assertEqual(self.get(PORT + 1)[0], 200)
                    self.assertEqual(serve("stop", folder).returncode, 0)
                    self.assertEqual(self.get(PORT + 1)[0], 200)
        finally:
            sleeper.kill()
            sleeper.wait()

    def test_stop_ends_the_instance(self):
        folder = os.path.join(self.top, "ends")
        self.assertEqual(self.start(folder).returncode, 0)
        masters = []
        for pid_file in ("nginx.pid", "php-fpm.pid"):
            with open(os.path.join(folder, pid_file)) as f:
                masters.append(int(f.read()))
        workers = [w for m in masters for w in children(m)]
        self.assertTrue(workers)
        self.assertEqual(serve("stop", folder).returncode, 0)
        for pid in masters + workers:
            self.assertFalse(alive(pid), pid)
        self.assertFalse(os.path.exists(os.path.join(folder, "php-fpm.sock")))

    def test_paths_the_configuration_cannot_carry(self):
        cases = [  # name, state folder name, catalogue name, refusal words (None: served)
            ("| & blank and quote", "st |&'x", "cat |&' y", None),
            ("line break", "st\nx", None, "line break"),
            ("double quote", 'st"x', None, '"'),
            ("dollar in the catalogue", "st", "cat$x", "$"),
            ("backslash", "st\\x", None, "\\"),
            ("colon in the state folder", "st:x", None, ":"),
        ]
        for name, state, cat, words in cases:
            with self.subTest(name):
                catalogue = self.catalogue
                if cat is not None:
                    catalogue = os.path.join(self.top, cat)
                    shutil.copytree(self.catalogue, catalogue, dirs_exist_ok=True)
                folder = os.path.join(self.top, state)
                done = self.start(folder, catalogue=catalogue)
                if words is None:
                    self.assertEqual(done.returncode, 0, done.stderr)
                    status, body = self.get()
                    self.assertEqual(status, 200)
                    self.assertIn(b"SIZE:3200\r\n", body)
                    self.assertEqual(serve("stop", folder).returncode, 0)
                else:
                    self.assertRefused(done, words)
                    self.assertFalse(os.path.lexists(folder))

    def worker_user(self):
        return pwd.getpwnam(WORKER_USER) if AS_ROOT else pwd.getpwuid(os.geteuid())

    def test_socket_open_to_the_workers_user_only(self):
        folder = os.path.join(self.top, "sock")
        self.assertEqual(self.start(folder).returncode, 0)
        info = os.lstat(os.path.join(folder, "php-fpm.sock"))
        self.assertTrue(stat.S_ISSOCK(info.st_mode))
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o600)
        self.assertEqual(info.st_uid, self.worker_user().pw_uid)

    def test_workers_never_run_as_root(self):
        folder = os.path.join(self.top, "workers")
        self.assertEqual(self.start(folder).returncode, 0)
        self.assertEqual(self.get()[0], 200)
        for pid_file in ("nginx.pid", "php-fpm.pid"):
            with self.subTest(pid_file):
                with open(os.path.join(folder, pid_file)) as f:
                    workers = children(int(f.read()))
                self.assertTrue(workers)
                for pid in workers:
                    self.assertEqual(os.stat("/proc/%d" % pid).st_uid, self.worker_user().pw_uid)
                    self.assertNotEqual(os.stat("/proc/%d" % pid).st_uid, 0)

    @unittest.skipUnless(AS_ROOT, "needs root to act as other users")
    def test_other_users_cannot_reach_the_socket(self):
        folder = os.path.join(self.top, "fcgi")
        self.assertEqual(self.start(folder).returncode, 0)
        path = os.path.join(folder, "php-fpm.sock")
        for user, refused in [(WORKER_USER, False), ("nobody", True)]:
            with self.subTest(user):
                self.assertEqual(connect_as(pwd.getpwnam(user), path), refused)

    @unittest.skipUnless(AS_ROOT, "the workers' user is another one only as root")
    def test_catalogue_the_workers_could_change_or_not_read_is_refused(self):
        for name, mode, words in [("writable", 0o777, "writable by the workers"),
                                  ("unreadable", 0o700, "not readable by the workers")]:
            with self.subTest(name):
                catalogue = os.path.join(self.top, "cat-" + name)
                shutil.copytree(self.catalogue, catalogue)
                os.chmod(catalogue, mode)
                folder = os.path.join(self.top, "st-" + name)
                self.assertRefused(self.start(folder, catalogue=catalogue), words)


if __name__ == "__main__":
    unittest.main()
