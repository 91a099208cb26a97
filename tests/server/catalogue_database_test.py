"""One catalogue for many servers: the catalogue in the database, written by
publish --database and served by every instance on it (serve.sh start
--catalogue-database). Two instances on one PostgreSQL cluster (pg_cluster.py)
beside an instance on a catalogue folder that gets the same publishes, and one
instance on SQLite alone.

Run by CTest: python3 -m unittest catalogue_database_test (from this folder),
with VMC_TEST_CATALOGUE_PORT set to the first of four free loopback ports.
"""

import base64
import hashlib
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pg_cluster  # noqa: E402
from database_test import line  # noqa: E402  (a run record as the updater sends it)

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVER = os.path.join(ROOT, "tools", "update-server")
SERVE = os.path.join(SERVER, "serve.sh")
PUBLISH = os.path.join(SERVER, "publish")
PORT = int(os.environ.get("VMC_TEST_CATALOGUE_PORT", "18180"))
PHP = shutil.which("php") or "/usr/bin/php"


def identity(head):
    return head + "0" * (118 - len(head))


class Servers:
    """What both databases' tests share: a state folder, the workers' user,
    the catalogue's folder the database began with, and the helpers."""

    dsn = None      # the database's data source name
    ports = ()      # the instances on the database's catalogue
    folder = None   # (port, catalogue folder) of an instance on a folder, or None

    @classmethod
    def make_folder(cls):
        cls.dir = tempfile.mkdtemp(prefix="catalogue-database-test-")
        os.chmod(cls.dir, 0o755)  # started by root, the server's workers are another user
        cls.cat = os.path.join(cls.dir, "catalogue")
        subprocess.run([sys.executable, os.path.join(SERVER, "make-catalogue.py"), cls.cat,
                        "1600", "300"], check=True, capture_output=True)
        cls.cluster = pg_cluster.PgCluster()  # the workers' user, as_user
        cls.temp = os.path.join(cls.dir, "tmp")  # publish's private folders
        os.mkdir(cls.temp)
        os.chown(cls.temp, cls.cluster.uid, cls.cluster.gid)

    @classmethod
    def api_tokens(cls):
        """The release pipeline's token file for the first instance (the API
        on); the write token kept."""
        cls.tokens = os.path.join(cls.dir, "api-tokens")
        cls.token = cls.serve("api-token", cls.tokens, "pipeline", "write").strip()
        return ["--api-tokens", cls.tokens]

    @classmethod
    def serve(cls, *args):
        done = subprocess.run([SERVE, *args], capture_output=True, text=True)
        if done.returncode != 0:
            raise AssertionError("serve.sh %s: %s" % (args[0], done.stderr))
        return done.stdout

    @classmethod
    def stop_all(cls):
        for name in os.listdir(cls.dir):
            if name.startswith("server"):
                subprocess.run([SERVE, "stop", os.path.join(cls.dir, name)], capture_output=True)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def get(self, port, path):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=30) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def api(self, port, route, body=None):
        """(status, JSON answer) of the API of the instance on port."""
        request = urllib.request.Request(
            "http://127.0.0.1:%d/api/v1/%s" % (port, route),
            data=None if body is None else json.dumps(body).encode(),
            method="GET" if body is None else "POST",
            headers={"Authorization": "Bearer " + self.token})
        try:
            with urllib.request.urlopen(request, timeout=90) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def run_publish(self, *args, php=None):
        """publish --database on the catalogue, as the workers' user (SQLite's
        files stay theirs); (status, stdout, stderr)."""
        env = dict(os.environ, TMPDIR=self.temp)
        if php is not None:
            env["PHP"] = php
        done = subprocess.run([PUBLISH, "--database", self.dsn, *args], capture_output=True,
                              text=True, env=env, cwd="/", **self.cluster.as_user)
        return done.returncode, done.stdout, done.stderr

    def publish(self, *args):
        status, out, err = self.run_publish(*args)
        self.assertEqual(status, 0, err)
        if self.folder is not None:
            done = subprocess.run([PUBLISH, self.folder[1], *args], capture_output=True,
                                  text=True)
            self.assertEqual(done.returncode, 0, done.stderr)
        return out

    def image(self, name, seed, size=300):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(bytes((i * 7 + seed) & 0xFF for i in range(size)))
        os.chmod(path, 0o644)
        return path

    def php(self, script, *args):
        """A PHP snippet on the database ($db), as the workers' user; its output."""
        code = ("$db = new PDO(getenv('VMC_DATABASE'));"
                "$db->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_EXCEPTION);" + script)
        done = subprocess.run([PHP, "-r", code, *args], capture_output=True, text=True, check=True,
                              env={"VMC_DATABASE": self.dsn, "PATH": os.defpath}, cwd="/",
                              **self.cluster.as_user)
        return done.stdout

    def version(self):
        return int(self.php("echo $db->query('SELECT version FROM catalogue_version')"
                            "->fetchColumn();"))

    def export(self):
        """The database's catalogue as a folder: {name: bytes}."""
        folder = tempfile.mkdtemp(dir=self.dir)
        os.chown(folder, self.cluster.uid, self.cluster.gid)
        done = subprocess.run([PHP, os.path.join(SERVER, "export-catalogue.php"), folder],
                              capture_output=True, text=True, cwd="/",
                              env={"VMC_DATABASE": self.dsn, "PATH": os.defpath},
                              **self.cluster.as_user)
        self.assertEqual(done.returncode, 0, done.stderr)
        files = {}
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), "rb") as f:
                files[name] = f.read()
        shutil.rmtree(folder)
        return files

    def replies(self, path):
        """The reply of each instance on the database's catalogue to path."""
        return [self.get(port, path) for port in self.ports]

    def served(self, vmc):
        """VER: of the reply every instance gives vmc (they must agree)."""
        replies = self.replies("/update.php?id=" + vmc)
        self.assertEqual(len(set(replies)), 1, "the instances disagree on %s" % vmc)
        status, body = replies[0]
        self.assertEqual(status, 200, body)
        return body.split(b"VER:")[1].split(b"\r\n")[0].decode()

    def in_share(self, rollout, vmc, percent):
        return int(hashlib.sha256(("%s:%s" % (rollout, vmc)).encode()).hexdigest()[:8],
                   16) % 100 < percent

    def rollout_name(self):
        lines = self.export()["rollouts"].decode().splitlines()
        return [l.split()[0] for l in lines if l and not l.startswith("#")][-1]

    # --- the tests of both databases ----------------------------------------------

    def test_a_publish_is_served_by_every_instance_at_once(self):
        before = self.version()
        out = self.publish(self.image("a.bin", 3), "--prefix", "0571", "--type", "FW",
                           "--version", "3.0", "--desc", "through the database")
        self.assertIn("catalogue version %d" % (before + 1), out)
        self.assertEqual(self.version(), before + 1)
        # The next request, on every instance: no wait, no reload.
        for vmc in (identity("0571"), identity("05710A")):
            self.assertEqual(self.served(vmc), "3.0")
        self.assertEqual(self.served(identity("0500012C")), "1.300")
        paths = ["/update.php?id=" + identity("0571"), "/update.php?id=" + identity("05"),
                 "/update.php?id=" + identity("0500012C"), "/package.php?prefix=0571",
                 "/package.php?prefix=*", "/update.php?id=" + identity("0400"), "/catalogue.php"]
        for path in paths:
            replies = self.replies(path)
            self.assertEqual(len(set(replies)), 1, path)
            if self.folder is None:
                continue
            # The same bytes as a server on a folder given the same publish.
            folder = self.get(self.folder[0], path)
            if path == "/catalogue.php":
                # The listing's line of it: other tests publish to the database only.
                ours, theirs = ([l for l in body.splitlines() if l.startswith(b"0571 ")]
                                for _, body in (replies[0], folder))
                self.assertEqual(len(ours), 1)
                self.assertEqual(ours, theirs)
            else:
                self.assertEqual(replies[0], folder, path)

    def test_under_load_each_publish_is_served_from_the_first_request_after_it(self):
        # Clients ask both instances without pause, so each instance always
        # holds a version its workers read a moment ago: a publish is served
        # all the same by the first request after it returns, and no reply in
        # between is anything but a whole reply of one version.
        vmc = identity("0575")
        path = "/update.php?id=" + vmc
        stop = threading.Event()
        replies = []

        def ask(port):
            while not stop.is_set():
                replies.append(self.get(port, path))

        load = [threading.Thread(target=ask, args=(port,)) for port in self.ports * 2]
        for thread in load:
            thread.start()
        try:
            wanted = {self.served(vmc)}
            for turn in range(3):
                version = "7.%d" % turn
                self.publish(self.image("load%d.bin" % turn, 20 + turn), "--prefix", "0575",
                             "--type", "FW", "--version", version)
                self.assertEqual(self.served(vmc), version)
                wanted.add(version)
        finally:
            stop.set()
            for thread in load:
                thread.join()
        self.assertGreater(len(replies), 10)
        for status, body in replies:
            self.assertEqual(status, 200, body[:200])
            head, text = body.split(b"FILE:")
            fields = dict(l.split(":", 1) for l in head.decode().split("\r\n") if l)
            self.assertIn(fields["VER"], wanted)
            self.assertEqual(fields["SUM"], hashlib.md5(text).hexdigest())
            self.assertEqual(int(fields["SIZE"]), len(text))

    def import_folder(self, files, extra=None):
        """import-catalogue.php of a folder holding files ({name: bytes}) and
        what extra(folder) adds, as a process started now (its Popen)."""
        folder = tempfile.mkdtemp(dir=self.dir)
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        if extra is not None:
            extra(folder)
        os.chmod(folder, 0o755)
        return subprocess.Popen([PHP, os.path.join(SERVER, "import-catalogue.php"), folder],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                cwd="/", env={"VMC_DATABASE": self.dsn, "PATH": os.defpath},
                                **self.cluster.as_user)

    def test_an_import_refuses_what_is_no_catalogue_file_and_writes_nothing(self):
        def empty(path):
            open(path, "wb").close()

        def huge(path):  # 16 MiB and a byte, sparse: refused by its size
            with open(path, "wb") as f:
                f.truncate(16 * 1024 * 1024 + 1)

        cases = [
            ("a" * 201, empty, "%s: not a catalogue file's name" % ("a" * 201)),
            ("bad name", empty, "bad name: not a catalogue file's name"),
            ("huge.bin", huge, "huge.bin: larger than 16777216 bytes"),
            ("link", lambda path: os.symlink("index", path), "link: not a regular file"),
            ("sub", os.mkdir, "sub: not a regular file"),
        ]
        files, before = self.export(), self.version()
        for name, make, why in cases:
            with self.subTest(name[:20]):
                done = self.import_folder(files, lambda folder: make(os.path.join(folder, name)))
                _, err = done.communicate(timeout=60)
                self.assertEqual(done.returncode, 1, err)
                self.assertEqual(err, "import-catalogue: refused: %s\n" % why)
                self.assertEqual(self.version(), before)
        # The longest name the database keeps goes in whole.
        longest = "b" * 200
        done = self.import_folder(dict(files, **{longest: b"kept"}))
        _, err = done.communicate(timeout=60)
        self.assertEqual(done.returncode, 0, err)
        self.assertEqual(self.export(), dict(files, **{longest: b"kept"}))
        back = self.import_folder(files)
        _, err = back.communicate(timeout=60)
        self.assertEqual(back.returncode, 0, err)
        self.assertEqual(self.export(), files)

    def test_an_import_right_after_another_commits_only_once_the_first_has_settled(self):
        # Servers serve a version they read up to half a second before it
        # changed, so two imports at once commit that far apart by the
        # database's clock: the rows of the version before the second stay
        # as long as a server may serve it. The catalogue's version row
        # tells each commit's time (a trigger keeps them).
        driver = self.dsn.split(":")[0]
        log = {
            "pgsql": ["CREATE TABLE version_log (version BIGINT, changed_at VARCHAR(24))",
                      "CREATE FUNCTION log_version() RETURNS trigger AS $$ BEGIN INSERT INTO"
                      " version_log VALUES (NEW.version, NEW.changed_at); RETURN NEW; END $$"
                      " LANGUAGE plpgsql",
                      "CREATE TRIGGER log_version AFTER UPDATE ON catalogue_version"
                      " FOR EACH ROW EXECUTE FUNCTION log_version()"],
            "sqlite": ["CREATE TABLE version_log (version BIGINT, changed_at VARCHAR(24))",
                       "CREATE TRIGGER log_version AFTER UPDATE ON catalogue_version BEGIN"
                       " INSERT INTO version_log VALUES (NEW.version, NEW.changed_at); END"],
        }[driver]
        unlog = {"pgsql": ["DROP TRIGGER log_version ON catalogue_version",
                           "DROP FUNCTION log_version()", "DROP TABLE version_log"],
                 "sqlite": ["DROP TRIGGER log_version", "DROP TABLE version_log"]}[driver]
        files = self.export()
        for statement in log:
            self.php("$db->exec($argv[1]);", statement)
        try:
            imports = [self.import_folder(dict(files, **{"note-" + name: name.encode()}))
                       for name in ("a", "b")]
            for done in imports:
                _, err = done.communicate(timeout=60)
                self.assertEqual(done.returncode, 0, err)
            rows = json.loads(self.php("echo json_encode($db->query('SELECT version, changed_at"
                                       " FROM version_log ORDER BY version')->fetchAll("
                                       "PDO::FETCH_NUM));"))
        finally:
            for statement in unlog:
                self.php("$db->exec($argv[1]);", statement)
            back = self.import_folder(files)
            _, err = back.communicate(timeout=60)
            self.assertEqual(back.returncode, 0, err)
        self.assertEqual(len(rows), 2, rows)
        first, second = (time.mktime(time.strptime(at[:19], "%Y-%m-%dT%H:%M:%S"))
                         + int(at[20:23]) / 1000 for _, at in rows)
        self.assertGreaterEqual(second - first, 0.6, rows)
        self.assertEqual(self.export(), files)

    def test_halt_and_promote_hold_on_every_instance(self):
        self.publish(self.image("p1.bin", 5), "--prefix", "0572", "--type", "FW",
                     "--version", "1.0")
        vmcs = [identity("0572%04X" % i) for i in range(40)]
        for end, version in (("--promote", "2.0"), ("--halt", "3.0")):
            status, _, err = self.run_publish(self.image("p%s.bin" % version, len(version)),
                                              "--prefix", "0572", "--type", "FW",
                                              "--version", version, "--rollout", "50")
            self.assertEqual(status, 0, err)
            rollout = self.rollout_name()
            chosen = [v for v in vmcs if self.in_share(rollout, v, 50)]
            others = [v for v in vmcs if v not in chosen]
            entry = self.served(others[0])
            self.assertNotEqual(entry, version)
            self.assertEqual({self.served(v) for v in chosen}, {version})
            status, out, err = self.run_publish(end, "--prefix", "0572")
            self.assertEqual(status, 0, err)
            after = version if end == "--promote" else entry
            self.assertEqual({self.served(v) for v in vmcs}, {after}, end)

    def test_the_apis_writes_go_into_the_database_and_every_instance_serves_them(self):
        # The API is on the first instance alone; the others serve what it
        # wrote from their next request on.
        api, last = self.ports[0], self.ports[-1]
        before = self.version()
        with open(self.image("api1.bin", 31), "rb") as f:
            entry = {"prefix": "057A", "type": "FW", "version": "1.0", "desc": "pipeline 1",
                     "image": base64.b64encode(f.read()).decode()}
        status, answer = self.api(api, "releases", entry)
        self.assertEqual(status, 201, answer)
        self.assertIn("(catalogue version %d)" % (before + 1), answer["result"])
        self.assertEqual(self.served(identity("057A")), "1.0")
        with open(self.image("api2.bin", 32), "rb") as f:
            candidate = dict(entry, version="2.0", desc="pipeline 2", rollout=50,
                             image=base64.b64encode(f.read()).decode())
        self.assertEqual(self.api(api, "releases", candidate)[0], 201)
        rollout = self.rollout_name()
        vmcs = [identity("057A%04X" % i) for i in range(40)]
        chosen = [v for v in vmcs if self.in_share(rollout, v, 50)]
        self.assertEqual({self.served(v) for v in chosen}, {"2.0"})
        self.assertEqual({self.served(v) for v in vmcs if v not in chosen}, {"1.0"})
        # The API reads the database's catalogue, as the instances serve it.
        status, listed = self.api(api, "entries")
        self.assertEqual(status, 200, listed)
        ours = [e for e in listed["entries"] if e["prefix"] == "057A"]
        self.assertEqual([(e["version"], e["size"]) for e in ours], [("1.0", 300)])
        status, answer = self.api(api, "rollouts/057A/promote", {})
        self.assertEqual(status, 200, answer)
        self.assertEqual({self.served(v) for v in vmcs}, {"2.0"})
        self.assertEqual(self.version(), before + 3)
        # Nothing to halt now: the catalogue's state, a 409, nothing written.
        status, answer = self.api(api, "rollouts/057A/halt", {})
        self.assertEqual((status, answer["error"]), (409, "conflict"), answer)
        self.assertEqual(self.version(), before + 3)
        # A candidate halted: every instance goes back to the entry at once.
        with open(self.image("api3.bin", 33), "rb") as f:
            third = dict(candidate, version="3.0", image=base64.b64encode(f.read()).decode())
        self.assertEqual(self.api(api, "releases", third)[0], 201)
        self.assertIn("3.0", {self.served(v) for v in vmcs})
        status, answer = self.api(api, "rollouts/057A/halt", {})
        self.assertEqual(status, 200, answer)
        self.assertEqual({self.served(v) for v in vmcs}, {"2.0"})
        self.assertEqual(self.version(), before + 5)
        self.assertEqual(self.get(last, "/update.php?id=" + identity("057A"))[0], 200)
        # Each write recorded once, in the database every instance shares.
        self.assertEqual(self.php("echo $db->query(\"SELECT COUNT(*) FROM api_writes"
                                  " WHERE route LIKE '/api/v1/%'\")->fetchColumn();"), "6")

    def test_a_halt_by_reports_to_one_instance_holds_on_every_one(self):
        self.publish(self.image("h1.bin", 21), "--prefix", "0578", "--type", "FW",
                     "--version", "1.0")
        candidate = self.image("h2.bin", 22)
        status, _, err = self.run_publish(candidate, "--prefix", "0578", "--type", "FW",
                                          "--version", "2.0", "--rollout", "50",
                                          "--halt-failures", "1", "--halt-share", "1")
        self.assertEqual(status, 0, err)
        rollout = self.rollout_name()
        vmc = next(v for v in (identity("0578%04X" % i) for i in range(100))
                   if self.in_share(rollout, v, 50))
        self.assertEqual(self.served(vmc), "2.0")  # each instance serves it the candidate
        with open(candidate, "rb") as f:
            sum_ = hashlib.md5(f.read().hex().upper().encode()).hexdigest()
        # The reports read the candidate's image from the database's catalogue.
        record = line(vmc=vmc, ver="2.0", sum=sum_, outcome=6, result="missing-acks")
        request = urllib.request.Request("http://127.0.0.1:%d/report.php" % self.ports[-1],
                                         data=record, method="POST")
        with urllib.request.urlopen(request, timeout=30) as reply:
            self.assertEqual(reply.read(), b"stored\r\n")
        self.assertEqual(self.served(vmc), "1.0")
        for port in self.ports:
            status, metrics = self.get(port, "/metrics")
            self.assertEqual(status, 200)
            self.assertRegex(metrics.decode(), r'vmc_rollout_state\{rollout="%s",[^}]*'
                             r'state="halted-by-itself"\} 1\n' % rollout)

    def test_a_publish_stopped_or_failed_half_way_changes_nothing(self):
        image = self.image("half.bin", 9)
        kill = os.path.join(self.dir, "php-killed-before-import")
        with open(kill, "w") as f:
            f.write("#!/bin/sh\n# publish is killed between its folder work and its import\n"
                    'case "$1" in */import-catalogue.php) kill -KILL "$PPID"; exit 1;; esac\n'
                    'exec %s "$@"\n' % shlex.quote(PHP))
        os.chmod(kill, 0o755)
        trigger = {
            "pgsql": ["CREATE FUNCTION refuse_index() RETURNS trigger AS $$ BEGIN IF NEW.name ="
                      " 'index' THEN RAISE EXCEPTION 'disk full'; END IF; RETURN NEW; END $$"
                      " LANGUAGE plpgsql",
                      "CREATE TRIGGER refuse_index BEFORE INSERT ON catalogue_files FOR EACH ROW"
                      " EXECUTE FUNCTION refuse_index()"],
            "sqlite": ["CREATE TRIGGER refuse_index BEFORE INSERT ON catalogue_files WHEN"
                       " NEW.name = 'index' BEGIN SELECT RAISE(ABORT, 'disk full'); END"],
        }[self.dsn.split(":")[0]]
        untrigger = {"pgsql": ["DROP TRIGGER refuse_index ON catalogue_files",
                               "DROP FUNCTION refuse_index()"],
                     "sqlite": ["DROP TRIGGER refuse_index"]}[self.dsn.split(":")[0]]
        args = (image, "--prefix", "0573", "--type", "FW", "--version", "4.0")
        before, files = self.version(), self.export()
        reply = self.replies("/update.php?id=" + identity("0573"))
        # Killed before its import: the folder work was done, none of it went in.
        status, _, _ = self.run_publish(*args, php=kill)
        self.assertEqual(status, -9)
        # The import fails half-way: the image's rows went in before the
        # index's failed, and the transaction takes them back.
        for statement in trigger:
            self.php("$db->exec($argv[1]);", statement)
        try:
            status, _, err = self.run_publish(*args)
        finally:
            for statement in untrigger:
                self.php("$db->exec($argv[1]);", statement)
        self.assertEqual(status, 1)
        self.assertIn("disk full", err)
        self.assertEqual(self.version(), before)
        self.assertEqual(self.export(), files)
        self.assertEqual(self.php("echo $db->query(\"SELECT COUNT(*) FROM catalogue_files"
                                  " WHERE name LIKE '0573-%'\")->fetchColumn();"), "0")
        self.assertEqual(self.replies("/update.php?id=" + identity("0573")), reply)
        # The killed publish left its private folder; the failed one took its own away.
        left = os.listdir(self.temp)
        self.assertEqual(len(left), 1, left)
        self.assertTrue(left[0].startswith("publish-catalogue."), left)
        shutil.rmtree(os.path.join(self.temp, left[0]))

    def test_a_publish_between_export_and_import_wins_the_other_is_refused(self):
        first = self.image("first.bin", 11)
        second = self.image("second.bin", 12)
        # The second publish goes in while the first is between its export and
        # its import (its PHP runs the second before the import).
        other = [PUBLISH, "--database", self.dsn, second, "--prefix", "0574", "--type", "FW",
                 "--version", "5.2"]
        race = os.path.join(self.dir, "php-another-publish-first")
        with open(race, "w") as f:
            f.write("#!/bin/sh\n"
                    'case "$1" in */import-catalogue.php) PHP=%s %s >/dev/null || exit 9;; esac\n'
                    'exec %s "$@"\n' % (shlex.quote(PHP), " ".join(map(shlex.quote, other)),
                                        shlex.quote(PHP)))
        os.chmod(race, 0o755)
        before = self.version()
        status, _, err = self.run_publish(first, "--prefix", "0574", "--type", "FW",
                                          "--version", "5.1", php=race)
        self.assertEqual(status, 3, err)  # the catalogue's state, as the API's 409
        self.assertIn("publish: refused: import-catalogue: refused: the catalogue changed since"
                      " (version %d, now %d: another publish went in)" % (before, before + 1),
                      err)
        self.assertEqual(self.version(), before + 1)
        self.assertEqual(self.served(identity("0574")), "5.2")

    def signed_folder(self, name):
        """A signed catalogue folder with one entry (0575, 6.0), and its key."""
        folder = os.path.join(self.dir, name)
        os.mkdir(folder)
        key = os.path.join(self.dir, name + "-key.pem")
        subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout",
                        "-out", key], check=True)
        os.chmod(key, 0o644)  # publish runs as the workers' user here
        subprocess.run(["openssl", "ec", "-in", key, "-pubout", "-out",
                        os.path.join(folder, "public-key.pem")], check=True, capture_output=True)
        with open(os.path.join(folder, "index"), "w") as f:
            f.write("# PREFIX  FILE  TYPE  VERSION  DESCRIPTION\n")
        done = subprocess.run([PUBLISH, folder, self.image("signed.bin", 13), "--prefix", "0575",
                               "--type", "FW", "--version", "6.0", "--key", key],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        for name in os.listdir(folder):
            os.chmod(os.path.join(folder, name), 0o644)
        return folder, key

    def on_fresh_database(self, folder):
        """A database of its own holding folder as its catalogue: its DSN."""
        database = self.fresh_database()
        self.addCleanup(self.drop_database, database)
        self.serve("import", os.path.join(self.dir, "server-import"), folder, "--database",
                   database)
        dsn, self.dsn = self.dsn, database
        self.addCleanup(setattr, self, "dsn", dsn)
        return database

    def test_a_signed_catalogue_is_refreshed_and_packaged_through_the_database(self):
        folder, key = self.signed_folder("signed")
        self.on_fresh_database(folder)
        before = self.export()
        status, out, err = self.run_publish("--refresh", "--key", key, "--valid-days", "3")
        self.assertEqual(status, 0, err)
        self.assertIn("refreshed 1 release signatures, valid 3 days (catalogue version 2)", out)
        after = self.export()
        changed = sorted(n for n in after if after[n] != before.get(n))
        self.assertEqual(len(changed), 1)
        self.assertTrue(changed[0].endswith(".bin.rel"), changed)
        # A package written beside a publish through the database: the reply
        # the server will send, signed, with the entry's next release.
        package = os.path.join(self.temp, "fw.vmcfw")
        status, _, err = self.run_publish(self.image("signed2.bin", 14), "--prefix", "0575",
                                          "--type", "FW", "--version", "6.1", "--key", key,
                                          "--package", package)
        self.assertEqual(status, 0, err)
        with open(package, "rb") as f:
            body = f.read()
        os.unlink(package)
        image = self.export()
        [name] = [l.split()[1] for l in image["index"].decode().splitlines()
                  if l.startswith("0575 ")]
        self.assertIn(b"VER:6.1\r\n", body)
        self.assertIn(b"\r\nSIG:" + image[name + ".sig"].strip() + b"\r\n", body)
        self.assertIn(b"\r\nREL:" + image[name + ".rel"].strip() + b"\r\n", body)
        self.assertTrue(body.endswith(b"FILE:" + image[name].hex().upper().encode()))
        self.assertEqual(image["releases"].decode().split()[-2:], ["0575", "2"])
        # Without the key a signed catalogue takes nothing, through the database too.
        status, _, err = self.run_publish(self.image("signed3.bin", 15), "--prefix", "0575",
                                          "--type", "FW", "--version", "6.2")
        self.assertEqual(status, 1)
        self.assertIn("give the private key with --key", err)
        self.assertEqual(self.version(), 3)
        # The root-signed list of keys goes in the same way, and a package
        # written through the database carries it as the reply would.
        root = os.path.join(self.dir, "root-key.pem")
        shutil.copy(os.path.join(ROOT, "tests", "keys", "throwaway-root-signing-key.pem"), root)
        os.chmod(root, 0o644)  # publish runs as the workers' user here
        status, _, err = self.run_publish("--root-key", root)
        self.assertEqual(status, 0, err)
        [keys] = [l for l in self.export()["keys"].splitlines() if l.startswith(b"KEYS:")]
        self.assertTrue(keys.startswith(b"KEYS:1/"), keys)
        status, _, err = self.run_publish(self.image("signed4.bin", 16), "--prefix", "0575",
                                          "--type", "FW", "--version", "6.3", "--key", key,
                                          "--package", package)
        self.assertEqual(status, 0, err)
        with open(package, "rb") as f:
            self.assertIn(b"\r\n" + keys + b"\r\nFILE:", f.read())

    def test_an_export_and_import_give_the_folder_byte_for_byte(self):
        # Every kind of file: a signed catalogue's key, signatures and
        # releases, an image of every byte value, an empty file, no LF at the end.
        folder, _ = self.signed_folder("round-trip")
        with open(os.path.join(folder, "every-byte.bin"), "wb") as f:
            f.write(bytes(range(256)) * 3)
        open(os.path.join(folder, "empty"), "wb").close()
        with open(os.path.join(folder, "no-line-end"), "wb") as f:
            f.write(b"last line\r")
        for name in os.listdir(folder):
            os.chmod(os.path.join(folder, name), 0o644)
        self.on_fresh_database(folder)
        exported = self.export()
        expected = {}
        for name in os.listdir(folder):
            if name.startswith("."):
                continue  # publish's lock: no part of the catalogue
            with open(os.path.join(folder, name), "rb") as f:
                expected[name] = f.read()
        self.assertEqual(sorted(exported), sorted(expected))
        for name in expected:
            self.assertEqual(exported[name], expected[name], name)

    def test_a_folder_is_imported_once_and_replaced_only_when_asked(self):
        database = self.on_fresh_database(self.cat)
        self.assertEqual(self.version(), 1)
        again = [SERVE, "import", os.path.join(self.dir, "server-import"), self.cat,
                 "--database", database]
        done = subprocess.run(again, capture_output=True, text=True)
        self.assertEqual(done.returncode, 2)
        self.assertIn("the database holds a catalogue already", done.stderr)
        self.assertEqual(self.version(), 1)
        folder = os.path.join(self.dir, "replacement")
        shutil.copytree(self.cat, folder)
        os.unlink(os.path.join(folder, "fw-300.md5"))
        with open(os.path.join(folder, "index"), "a") as f:
            f.write("0579  fw-300.bin  FW  9.9  replaced\n")
        again[3] = folder
        self.assertIn("imported, version 2", self.serve(*again[1:], "--replace"))
        files = {}
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), "rb") as f:
                files[name] = f.read()
        self.assertEqual(self.export(), files)

    def test_a_password_on_a_command_line_is_refused_everywhere(self):
        dsn = "pgsql:host=db.example.com;dbname=vmc;user=vmc;password=secret"
        for args in ([PUBLISH, "--database", dsn, "--halt", "--prefix", "05"],
                     [SERVE, "import", os.path.join(self.dir, "server-x"), self.cat,
                      "--database", dsn],
                     [SERVE, "start", os.path.join(self.dir, "server-y"), str(PORT + 3),
                      "--catalogue-database", "--database", "pgsql:dbname=vmc; PASSWORD =x"]):
            done = subprocess.run(args, capture_output=True, text=True)
            self.assertNotEqual(done.returncode, 0, args)
            self.assertIn("a password on the command line", done.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "server-y")))


class Postgresql(Servers, unittest.TestCase):
    """Two instances on one PostgreSQL database's catalogue, one on a folder."""

    @classmethod
    def setUpClass(cls):
        cls.make_folder()
        cls.cluster.start()
        try:
            cls.dsn = cls.cluster.dsn
            # The data source name from a file, as a password would be given.
            cls.dsn_file = os.path.join(cls.dir, "dsn")
            with open(cls.dsn_file, "w") as f:
                f.write(cls.dsn + "\n")
            out = cls.serve("import", os.path.join(cls.dir, "server-import"), cls.cat,
                            "--database", "@" + cls.dsn_file)
            assert "imported, version 1" in out, out
            cls.ports = (PORT, PORT + 1)
            api = cls.api_tokens()
            for port in cls.ports:
                out = cls.serve("start", os.path.join(cls.dir, "server%d" % port), str(port),
                                "--catalogue-database", "--database", "@" + cls.dsn_file,
                                *(api if port == PORT else ()))
                assert "catalogue in the database, version 1" in out, out
            folder = os.path.join(cls.dir, "folder-catalogue")
            shutil.copytree(cls.cat, folder)
            cls.serve("start", os.path.join(cls.dir, "server-folder"), str(PORT + 2), folder)
            cls.folder = (PORT + 2, folder)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.stop_all()
        finally:
            cls.cluster.stop()

    def fresh_database(self):
        name = "roundtrip"
        self.cluster.run([pg_cluster.pg_bin("createdb"), "-h", self.cluster.socket_dir,
                          "-U", self.cluster.user, name])
        return self.dsn.replace("dbname=%s" % pg_cluster.DATABASE, "dbname=" + name)

    def drop_database(self, database):
        self.cluster.run([pg_cluster.pg_bin("dropdb"), "-h", self.cluster.socket_dir,
                          "-U", self.cluster.user, "roundtrip"])

    def test_a_database_without_a_catalogue_is_refused_at_start(self):
        database = self.fresh_database()
        try:
            done = subprocess.run([SERVE, "start", os.path.join(self.dir, "server-empty"),
                                   str(PORT + 3), "--catalogue-database", "--database",
                                   database], capture_output=True, text=True)
        finally:
            subprocess.run([SERVE, "stop", os.path.join(self.dir, "server-empty")],
                           capture_output=True)
            self.drop_database(database)
        self.assertEqual(done.returncode, 2)
        self.assertIn("the database holds no catalogue: serve.sh import DIR CATALOGUE first",
                      done.stderr)

    def test_zz_while_the_database_is_away_the_last_version_is_served(self):
        # Runs last (by name): the cluster is stopped for good.
        paths = ("/update.php?id=" + identity("0500012C"), "/package.php?prefix=0500012C")
        before = [self.replies(path) for path in paths]
        self.assertEqual(before[0][0][0], 200)
        self.cluster.stop_server()
        self.assertEqual([self.replies(path) for path in paths], before)
        for port in self.ports:
            with open(os.path.join(self.dir, "server%d" % port, "php-errors.log")) as f:
                self.assertIn("catalogue: no version from the database", f.read())


class Sqlite(Servers, unittest.TestCase):
    """One machine: an instance on the catalogue in its own SQLite file."""

    @classmethod
    def setUpClass(cls):
        cls.make_folder()
        try:
            state = os.path.join(cls.dir, "server-sqlite")
            cls.serve("import", state, cls.cat)
            cls.ports = (PORT + 3,)
            out = cls.serve("start", state, str(PORT + 3), "--catalogue-database",
                            *cls.api_tokens())
            assert "catalogue in the database, version 1" in out, out
            cls.dsn = "sqlite:" + os.path.join(state, "data", "vmc.sqlite")
        except BaseException:
            cls.stop_all()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stop_all()

    def fresh_database(self):
        self.fresh = getattr(self, "fresh", 0) + 1
        return "sqlite:" + os.path.join(self.dir, "server-import", "data",
                                        "fresh-%d.sqlite" % self.fresh)

    def drop_database(self, database):
        for tail in ("", "-wal", "-shm"):
            try:
                os.unlink(database[len("sqlite:"):] + tail)
            except FileNotFoundError:
                pass

    def test_publish_as_another_user_than_the_databases_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("the database is this user's own: started by root, it is vmc-update's")
        before = self.version()
        done = subprocess.run([PUBLISH, "--database", self.dsn, self.image("root.bin", 17),
                               "--prefix", "0577", "--type", "FW", "--version", "7.0"],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertIn("belongs to another user", done.stderr)
        self.assertEqual(self.version(), before)
        data = os.path.dirname(self.dsn[len("sqlite:"):])
        self.assertEqual({os.stat(os.path.join(data, n)).st_uid for n in os.listdir(data)},
                         {self.cluster.uid})

    def test_a_folder_and_the_database_at_once_are_a_usage_error(self):
        done = subprocess.run([SERVE, "start", os.path.join(self.dir, "server-sqlite"),
                               str(PORT + 3), self.cat, "--catalogue-database"],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 2)  # a folder or the database, not both
        self.assertIn("usage:", done.stderr)
        self.assertEqual(self.served(identity("0500012C")), "1.300")


if __name__ == "__main__":
    unittest.main()
