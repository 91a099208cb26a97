"""The update server's database and its report endpoint, through nginx and
PHP-FPM (serve.sh), once on SQLite (the default, in the state folder) and once
on PostgreSQL (a private cluster in a temporary folder, pg_cluster.py): the
same tests, the same queries.

Run by CTest: python3 -m unittest database_test (from this folder), with
VMC_TEST_DB_PORT set to the first of four free loopback ports.
"""

import concurrent.futures
import hashlib
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import exposition  # noqa: E402
import pg_cluster  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVER = os.path.join(ROOT, "tools", "update-server")
SERVE = os.path.join(SERVER, "serve.sh")
PUBLISH = os.path.join(SERVER, "publish")
PORT = int(os.environ.get("VMC_TEST_DB_PORT", "18160"))
VMC = "05" + "0640" + "A" * 112
# The spool's bound (db.php, SPOOL_MAX_BYTES).
SPOOL_MAX_BYTES = 32 * 1024 * 1024
# The operators' token for /metrics (its hash in the file given at start).
TOKEN = "m3trics-t0ken"


def identity(head):
    return head + "0" * (118 - len(head))


# A record line as the updater writes it to runs.jsonl.
RECORD = {
    "start": "2026-12-15T10:49:50.363Z", "end": "2026-12-15T10:49:50.983Z",
    "program": "vmc-flash", "version": "2.0.0", "port": "COM1", "device": "/dev/ttyUSB0",
    "vmc": VMC, "server": "updates.example.com:80", "attempts": 1, "http_status": 200,
    "type": "FW", "ver": "1.1600", "size": 3200, "sum": "cd9b2679e202589d140f335a79daa29f",
    "source": "server", "blocks": 4, "missed_acks": 0, "outcome": 0, "result": "updated",
}


def line(record=None, **changes):
    r = dict(RECORD if record is None else record)
    for key, value in changes.items():
        if value is KeyError:
            del r[key]
        else:
            r[key] = value
    return (json.dumps(r, separators=(",", ":")) + "\n").encode()


# Records the server must refuse with 400: (what is wrong, body).
BAD_RECORDS = [
    ("empty body", b""),
    ("two records", line() + line()),
    ("a JSON list", b"[1,2]\n"),
    ("not JSON", b"{\"start\":\n"),
    ("nested object", line(port={"a": 1})),
    ("a field missing", line(sum=KeyError)),
    ("an unknown field", line(extra="x")),
    ("an unknown field that would be a line of keys", line(**{"x\r\nTYPE:FW": 1})),
    ("identity lower case", line(vmc=VMC.lower())),
    ("identity short", line(vmc=VMC[:-2])),
    ("identity not from 05", line(vmc="06" + VMC[2:])),
    ("identity a number", line(vmc=5)),
    ("outcome out of range", line(outcome=12, result="updated")),
    ("outcome negative", line(outcome=-1)),
    ("outcome a text", line(outcome="0")),
    ("outcome a fraction", line(outcome=0.5)),
    ("result not the outcome's", line(outcome=6)),
    ("attempts negative", line(attempts=-1)),
    ("attempts beyond 32 bits", line(attempts=2 ** 32)),
    ("size huge", line(size=10 ** 30)),
    ("http_status 999", line(http_status=999)),
    ("http_status 42", line(http_status=42)),
    ("start malformed", line(start="2026-12-15 10:49:50")),
    ("start no such day", line(start="2026-02-30T10:49:50.363Z")),
    ("end before start", line(end="2026-12-15T10:49:49.000Z")),
    ("program unknown form", line(program="<script>")),
    ("version malformed", line(version="2.0")),
    ("server without port", line(server="updates.example.com")),
    ("server port 0", line(server="updates.example.com:0")),
    ("server port too big", line(server="h:70000")),
    ("source unknown", line(source="usb")),
    ("type too long", line(type="F" * 41)),
    ("device too long", line(device="/" * 256)),
    ("a character above U+00FF", line(ver="1\u0100")),
    ("a boolean", line(blocks=True)),
    ("a NUL in a text", line(device="/dev/tty\u0000S0")),
    ("a NUL alone", line(port="\u0000")),
    ("null", line(sum=None)),
]


class DatabaseCase:
    """The tests; a subclass names the database (dsn, None: the default)."""

    port = PORT
    dsn = None
    sources = 0  # client addresses used so far

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="database-test-")
        os.chmod(cls.dir, 0o755)  # started by root, the server's workers are another user
        cls.cat = os.path.join(cls.dir, "catalogue")
        subprocess.run([sys.executable, os.path.join(SERVER, "make-catalogue.py"), cls.cat, "1600"],
                       check=True, capture_output=True)
        cls.state = os.path.join(cls.dir, "server")
        cls.tokens = os.path.join(cls.dir, "metrics-tokens")
        hashed = subprocess.run(["openssl", "passwd", "-6", TOKEN], check=True,
                                capture_output=True, text=True).stdout.strip()
        with open(cls.tokens, "w") as f:
            f.write("# the operators' tokens\nprometheus:%s\n" % hashed)
        cls.start_server()

    @classmethod
    def start_server(cls, expect_ok=True, options=("--metrics-tokens", None)):
        # The tests read the page from the loopback address.
        args = [SERVE, "start", cls.state, str(cls.port), cls.cat, "--page-open-on-loopback",
                *(cls.tokens if o is None else o for o in options)]
        if cls.dsn is not None:
            args += ["--database", cls.dsn]
        done = subprocess.run(args, capture_output=True, text=True)
        if expect_ok and done.returncode != 0:
            raise AssertionError("serve.sh start: %s" % done.stderr)
        return done

    @classmethod
    def tearDownClass(cls):
        subprocess.run([SERVE, "stop", cls.state], capture_output=True)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def database(self):
        return self.dsn or "sqlite:" + os.path.join(self.state, "data", "vmc.sqlite")

    def take_spool(self):
        """Has the server insert the requests that wait for their batch (the
        vendor's page does so first); a server that is down has none."""
        try:
            self.get("/vendor.php")
        except OSError:
            pass

    def query(self, sql, *params, take_spool=True):
        """Rows of sql on the server's database, through PDO as the workers'
        user (so that SQLite's files stay theirs), once the server's waiting
        requests are in."""
        if take_spool:
            self.take_spool()
        script = ("$db = new PDO(getenv('VMC_DATABASE')); $s = $db->prepare($argv[1]);"
                  "$s->execute(array_slice($argv, 2));"
                  "echo json_encode($s->fetchAll(PDO::FETCH_NUM));")
        cluster = pg_cluster.PgCluster()
        done = subprocess.run(["php", "-r", script, sql, *map(str, params)],
                              env={"VMC_DATABASE": self.database(), "PATH": os.defpath},
                              capture_output=True, text=True, check=True, cwd="/",
                              **cluster.as_user)
        return json.loads(done.stdout)

    def get(self, path):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.port, path),
                                        timeout=30) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def post(self, body, source=None):
        """POSTs body to report.php from the loopback address source; by default
        from an address of its own (127.0.x.y), so that only the test of the
        limit meets nginx's limit per client address."""
        if source is None:
            DatabaseCase.sources += 1
            source = "127.0.%d.%d" % (DatabaseCase.sources // 250, DatabaseCase.sources % 250 + 2)
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30,
                                                source_address=(source, 0))
        try:
            connection.request("POST", "/report.php", body=body)
            reply = connection.getresponse()
            return reply.status, reply.read()
        finally:
            connection.close()

    def test_schema_at_the_scripts_version(self):
        self.assertEqual(self.query("SELECT version FROM schema_version ORDER BY version"),
                         [[1], [2], [3], [4], [5]])

    def test_without_api_tokens_the_api_is_off(self):
        # Started without --api-tokens: no token could be one (api_test.py has the rest).
        request = urllib.request.Request("http://127.0.0.1:%d/api/v1/entries" % self.port,
                                         headers={"Authorization": "Bearer x"})
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(request, timeout=30)
        self.assertEqual(refused.exception.code, 403)
        self.assertEqual(refused.exception.headers["Content-Type"], "application/json")
        self.assertEqual(json.loads(refused.exception.read())["error"], "forbidden")

    def test_each_firmware_request_lands_with_the_entry_served(self):
        vmc = identity("05000640BEEF")
        status, body = self.get("/update.php?id=" + vmc.lower())
        self.assertEqual(status, 200)
        self.assertIn(b"VER:1.1600\r\n", body)
        self.assertEqual(self.get("/update.php?id=" + identity("04"))[0], 200)  # the default
        self.assertEqual(self.get("/update.php?id=nothex")[0], 400)
        rows = self.query("SELECT vmc, prefix, ver, status, instance FROM requests"
                          " WHERE vmc = ?", vmc)
        self.assertEqual(rows, [[vmc, "05000640", "1.1600", 200, "127.0.0.1:%d" % self.port]])
        rows = self.query("SELECT prefix, status FROM requests WHERE vmc = ?", identity("04"))
        self.assertEqual(rows, [["", 200]])
        self.assertEqual(self.query("SELECT COUNT(*) FROM requests WHERE vmc LIKE 'NOTHEX%'"),
                         [[0]])

    def test_requests_land_in_batches_none_lost_among_concurrent_ones(self):
        vmcs = [identity("05000640D%05X" % i) for i in range(400)]
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            statuses = list(pool.map(lambda v: self.get("/update.php?id=" + v)[0], vmcs))
        self.assertEqual(set(statuses), {200})
        count = ("SELECT COUNT(*) FROM requests WHERE vmc LIKE '05000640D%'")
        # 400 rows are more than one batch: most are in without any page view.
        self.assertGreater(self.query(count, take_spool=False)[0][0], 0)
        time.sleep(1.5)  # past the batch's wait: the next request takes the rest
        self.assertEqual(self.get("/update.php?id=" + identity("05000640E"))[0], 200)
        # (once its reply has gone)
        deadline = time.monotonic() + 10
        while self.query(count, take_spool=False) != [[400]]:
            self.assertLess(time.monotonic(), deadline, self.query(count, take_spool=False))
            time.sleep(0.1)
        self.assertEqual(self.query("SELECT COUNT(DISTINCT vmc) FROM requests WHERE vmc LIKE"
                                    " '05000640D%'"), [[400]])
        # A batch goes in a hundred rows a statement: every VMC's row too.
        self.assertEqual(self.query("SELECT COUNT(*), MIN(served), MAX(served) FROM vmcs"
                                    " WHERE vmc LIKE '05000640D%' AND served_at = heard_at"),
                         [[400, "1.1600", "1.1600"]])

    def test_a_request_no_entry_takes_lands_as_404(self):
        index = os.path.join(self.cat, "index")
        with open(index) as f:
            whole = f.read()
        try:
            with open(index, "w") as f:  # the catalogue without its default entry
                f.write("".join(l for l in whole.splitlines(True) if not l.startswith("*")))
            vmc = identity("05FFFF")
            self.assertEqual(self.get("/update.php?id=" + vmc)[0], 404)
        finally:
            with open(index, "w") as f:
                f.write(whole)
        self.assertEqual(self.query("SELECT prefix, ver, status FROM requests WHERE vmc = ?", vmc),
                         [[None, None, 404]])

    def test_a_good_record_is_stored_whole_and_once(self):
        vmc = "05" + "1" * 116
        body = line(vmc=vmc, device="/dev/tty\u00e9\u0001", ver="1.\u00ff", outcome=6,
                    result="missing-acks", missed_acks=3)
        self.assertEqual(self.post(body, source="127.0.99.1"), (200, b"stored\r\n"))
        self.assertEqual(self.post(body), (200, b"already stored\r\n"))
        rows = self.query("SELECT vmc, device, fw_ver, outcome, result, missed_acks, run_start,"
                          " run_end, program, program_version, port, server, attempts,"
                          " http_status, fw_type, fw_size, fw_sum, source, blocks, client,"
                          " instance FROM reports WHERE vmc = ?", vmc)
        self.assertEqual(rows, [[vmc, "/dev/tty\u00e9\u0001", "1.\u00ff", 6, "missing-acks", 3,
                                 RECORD["start"], RECORD["end"], "vmc-flash", "2.0.0", "COM1",
                                 "updates.example.com:80", 1, 200, "FW", 3200, RECORD["sum"],
                                 "server", 4, "127.0.99.1", "127.0.0.1:%d" % self.port]])

    def test_a_record_without_a_vmc_is_taken(self):
        body = line(vmc="", outcome=2, result="no-vmc", source="", type="", ver="", sum="",
                    http_status=0, attempts=0, size=0, blocks=0, start="2026-01-01T00:00:00.000Z",
                    end="2026-01-01T00:00:01.000Z")
        self.assertEqual(self.post(body)[0], 200)
        self.assertEqual(self.query("SELECT result FROM reports WHERE run_start = ?",
                                    "2026-01-01T00:00:00.000Z"), [["no-vmc"]])

    def test_every_bad_record_is_400_and_nothing_is_stored(self):
        before = self.query("SELECT COUNT(*) FROM reports")
        for what, body in BAD_RECORDS:
            with self.subTest(what):
                status, reply = self.post(body)
                self.assertEqual(status, 400, reply)
                self.assertTrue(reply.startswith(b"bad record: "), reply)
                # One line of text back, whatever the record held.
                self.assertTrue(reply.endswith(b"\r\n") and reply.count(b"\n") == 1, reply)
                self.assertNotIn(b"TYPE:", reply)
        self.assertEqual(self.query("SELECT COUNT(*) FROM reports"), before)

    def test_only_post_and_only_one_line_of_record(self):
        self.assertEqual(self.get("/report.php")[0], 405)
        self.assertEqual(self.post(b"{" + b" " * 5000 + b"}")[0], 413)
        self.assertEqual(self.post(b"{" + b" " * 4000 + b"}")[0], 400)


    # --- staged rollouts ---------------------------------------------------------

    def publish(self, *args):
        done = subprocess.run([PUBLISH, self.cat, *args], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def image(self, name, seed):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(bytes((i * 7 + seed) & 0xFF for i in range(300)))
        return path

    def rollout(self, prefix):
        """(name, state) of the newest rollout of prefix in the catalogue."""
        with open(os.path.join(self.cat, "rollouts")) as f:
            lines = [l.split() for l in f if l.split() and not l.startswith("#")]
        fields = [l for l in lines if l[1] == prefix][-1]
        return fields[0], fields[8]

    def start_rollout(self, prefix, percent, *threshold):
        """The prefix's entry at version 1.0, and a candidate 2.0 for percent of
        its VMCs; returns the rollout's name."""
        self.publish(self.image("old-%s.bin" % prefix, 1), "--prefix", prefix, "--type", "FW",
                     "--version", "1.0")
        out = self.publish(self.image("new-%s.bin" % prefix, 2), "--prefix", prefix, "--type",
                           "FW", "--version", "2.0", "--rollout", str(percent), *threshold)
        self.assertIn("to %d%% of its VMCs" % percent, out)
        return self.rollout(prefix)[0]

    def version_for(self, vmc):
        return self.reply_value(vmc, b"VER:")

    def reply_value(self, vmc, key):
        status, body = self.get("/update.php?id=" + vmc)
        self.assertEqual(status, 200)
        return body.split(key)[1].split(b"\r\n")[0].decode()

    def serve_candidate(self, rollout, vmc):
        """vmc asks and gets the candidate; returns once the server has noted
        so (just after the reply has gone: a run that follows takes longer)."""
        self.assertEqual(self.version_for(vmc), "2.0")
        deadline = time.monotonic() + 10
        while not self.query("SELECT at FROM rollout_served WHERE rollout = ? AND vmc = ?",
                             rollout, vmc, take_spool=False):
            self.assertLess(time.monotonic(), deadline, "%s never noted as served" % vmc)
            time.sleep(0.05)

    def vmcs(self, prefix, count):
        return [identity(prefix + "%06X" % (i * 7919)) for i in range(count)]

    @staticmethod
    def in_share(rollout, vmc, percent):
        digest = hashlib.sha256(("%s:%s" % (rollout, vmc)).encode()).hexdigest()
        return int(digest[:8], 16) % 100 < percent

    def candidate_sum(self, prefix):
        with open(os.path.join(self.dir, "new-%s.bin" % prefix), "rb") as f:
            return hashlib.md5(f.read().hex().upper().encode()).hexdigest()

    def test_a_rollout_reaches_its_share_and_the_rest_keep_the_entry(self):
        rollout = self.start_rollout("0571", 30)
        vmcs = self.vmcs("0571", 120)
        got = {vmc: self.version_for(vmc) for vmc in vmcs}
        chosen = {vmc for vmc in vmcs if self.in_share(rollout, vmc, 30)}
        self.assertEqual({vmc for vmc, ver in got.items() if ver == "2.0"}, chosen)
        self.assertEqual({ver for vmc, ver in got.items() if vmc not in chosen}, {"1.0"})
        self.assertTrue(15 <= len(chosen) <= 60, len(chosen))  # about 30 of 120
        # The same VMC gets the same answer again; another prefix never the candidate.
        for vmc in vmcs[:10]:
            self.assertEqual(self.version_for(vmc), got[vmc])
        # The candidate says it is one, so that an updater keeps it for its own VMC only.
        for vmc in vmcs[:20]:
            self.assertEqual(self.reply_value(vmc, b"FOR:"),
                             "0571 candidate" if vmc in chosen else "0571")
        self.assertEqual(self.version_for(identity("0570")), "1.1600")
        rows = self.query("SELECT vmc, ver FROM requests WHERE rollout = ?", rollout)
        self.assertEqual({row[0] for row in rows}, chosen)
        self.assertEqual({row[1] for row in rows}, {"2.0"})

    def test_promote_gives_everyone_the_candidate_and_halt_no_one(self):
        vmcs = self.vmcs("0572", 40)
        self.start_rollout("0572", 50)
        self.publish("--prefix", "0572", "--promote")
        self.assertEqual(self.rollout("0572")[1], "promoted")
        self.assertEqual({self.version_for(vmc) for vmc in vmcs}, {"2.0"})
        rollout = self.start_rollout("0573", 50)
        self.assertEqual({self.version_for(vmc) for vmc in self.vmcs("0573", 40)}, {"1.0", "2.0"})
        self.publish("--prefix", "0573", "--halt")
        self.assertEqual(self.rollout("0573"), (rollout, "halted"))
        self.assertEqual({self.version_for(vmc) for vmc in self.vmcs("0573", 40)}, {"1.0"})

    def test_a_second_rollout_of_a_prefix_waits_for_the_first_to_end(self):
        self.start_rollout("0574", 10)
        done = subprocess.run([PUBLISH, self.cat, self.image("x.bin", 9), "--prefix", "0574",
                               "--type", "FW", "--version", "3.0", "--rollout", "10"],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 3)
        self.assertIn("a rollout for 0574 is active", done.stderr)

    def test_failed_reports_halt_the_rollout_at_its_threshold_with_the_reason(self):
        rollout = self.start_rollout("0575", 50, "--halt-failures", "2", "--halt-share", "50")
        chosen = [v for v in self.vmcs("0575", 60) if self.in_share(rollout, v, 50)]
        candidate = self.candidate_sum("0575")
        for vmc in chosen[:10]:  # only VMCs served the candidate count
            self.serve_candidate(rollout, vmc)

        def report(vmc, outcome, result, sum=candidate):
            return self.post(line(vmc=vmc, ver="2.0", sum=sum, outcome=outcome, result=result))[0]

        self.assertEqual(report(chosen[0], 0, "updated"), 200)
        self.assertEqual(report(chosen[1], 6, "missing-acks"), 200)
        # A failure of another firmware, and one outside the prefix, count for nothing.
        self.assertEqual(report(chosen[2], 8, "link-lost", sum="0" * 32), 200)
        self.assertEqual(report(identity("0576"), 8, "link-lost"), 200)
        self.assertEqual(self.query("SELECT COUNT(*) FROM rollout_halts WHERE rollout = ?",
                                    rollout), [[0]])
        self.assertEqual(self.version_for(chosen[0]), "2.0")
        self.assertEqual(report(chosen[3], 8, "link-lost"), 200)  # 2 of 3 failed: >= 2, >= 50 %
        rows = self.query("SELECT reason FROM rollout_halts WHERE rollout = ?", rollout)
        self.assertEqual(rows, [["2 of 3 VMCs failed (missing acknowledgements, lost link);"
                                 " threshold 2 and 50%"]])
        self.assertEqual({self.version_for(v) for v in chosen}, {"1.0"})
        # Reports of success afterwards never start it again.
        for vmc in chosen[4:10]:
            self.assertEqual(report(vmc, 0, "updated"), 200)
        self.assertEqual({self.version_for(v) for v in chosen}, {"1.0"})

    # --- a catalogue line the server cannot read ---------------------------------

    def test_a_rollout_for_the_longest_prefix_is_served_and_the_fleet_too(self):
        for digits in (62, 118):
            prefix = "05" + "7" * (digits - 2)
            with self.subTest(digits):
                rollout = self.start_rollout(prefix, 99)
                self.assertLessEqual(len(rollout), 100)
                self.assertIn(self.version_for(prefix + "0" * (118 - digits)), ("1.0", "2.0"))
                self.assertEqual(self.version_for(identity("05000640")), "1.1600")
                self.assertEqual(self.get("/vendor.php")[0], 200)
                self.assertEqual(self.post(line(vmc=identity(prefix)))[0], 200)
                self.publish("--prefix", prefix, "--halt")
                self.assertEqual(self.version_for(prefix + "0" * (118 - digits)), "1.0")

    def test_a_line_the_server_cannot_read_costs_its_own_entry_alone(self):
        index, rollouts = (os.path.join(self.cat, name) for name in ("index", "rollouts"))
        self.start_rollout("0591", 99)
        saved = {}
        for path in (index, rollouts):
            with open(path) as f:
                saved[path] = f.read()
        try:
            with open(index, "a") as f:
                f.write("0592 only-two-fields\n")
            with open(rollouts, "a") as f:  # a name of 101 characters
                f.write("R%s  0593  x.bin  FW  9.0  99  3  10  active\n" % ("1" * 100))
            # The family of the broken entry gets 500; its candidate's is not
            # served; every other family is served as ever.
            self.assertEqual(self.get("/update.php?id=" + identity("0592"))[0], 500)
            self.assertEqual(self.version_for(identity("0593")), "1.1600")
            self.assertEqual(self.version_for(identity("05000640")), "1.1600")
            self.assertIn(self.version_for(identity("0591")), ("1.0", "2.0"))
            self.assertEqual(self.get("/vendor.php")[0], 200)
            self.assertEqual(self.post(line(vmc=identity("0591"), outcome=6,
                                            result="missing-acks"))[0], 200)
            # publish passes the lines that were there already, and adds none.
            self.publish("--prefix", "0591", "--halt")
            self.assertEqual(self.rollout("0591")[1], "halted")
        finally:
            for path, text in saved.items():
                with open(path, "w") as f:
                    f.write(text)

    def test_publish_writes_nothing_the_server_has_not_read(self):
        index = os.path.join(self.cat, "index")
        with open(index) as f:
            before = f.read()
        done = subprocess.run([PUBLISH, self.cat, self.image("p.bin", 3), "--prefix", "0594",
                               "--type", "FW", "--version", "1.0"], capture_output=True,
                              text=True, env=dict(os.environ, PHP="/bin/false"))
        self.assertEqual(done.returncode, 1)
        self.assertIn("as the server does", done.stderr)
        with open(index) as f:
            self.assertEqual(f.read(), before)

    # --- a slow database -----------------------------------------------------------

    def hold(self, *statements):
        """Another session of the database that runs statements and keeps its
        transaction (and its locks) until the returned process's stdin closes."""
        script = ("$db = new PDO(getenv('VMC_DATABASE'));"
                  "$db->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_EXCEPTION);"
                  "foreach (array_slice($argv, 1) as $s) { $db->exec($s); }"
                  "echo \"held\\n\"; fgets(STDIN);")
        holder = subprocess.Popen(["php", "-r", script, *statements], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, cwd="/",
                                  env={"VMC_DATABASE": self.database(), "PATH": os.defpath},
                                  **pg_cluster.PgCluster().as_user)
        self.assertEqual(holder.stdout.readline(), "held\n")
        return holder

    def timed_get(self, path):
        began = time.monotonic()
        status, _ = self.get(path)
        return status, time.monotonic() - began

    def test_a_locked_table_delays_no_reply(self):
        self.start_rollout("0595", 50)  # the halt check too, before each reply
        self.take_spool()
        vmcs = self.vmcs("0595", 40)
        errors = exposition.value(self.metrics(), "vmc_database_errors_total", script="update")
        holder = self.hold(*self.LOCK_REQUESTS)
        try:
            with concurrent.futures.ThreadPoolExecutor(10) as pool:
                timed = list(pool.map(lambda v: self.timed_get("/update.php?id=" + v), vmcs[:10]))
                # Then on, past the batch's wait a few times over.
                for vmc in vmcs[10:]:
                    timed.append(self.timed_get("/update.php?id=" + vmc))
                    time.sleep(0.1)
        finally:
            holder.stdin.close()
            holder.wait()
        self.assertEqual({status for status, _ in timed}, {200})
        self.assertLess(max(seconds for _, seconds in timed), 2.0, timed)
        # The statements the lock ended are the operators' to see.
        self.assertGreater(exposition.value(self.metrics(), "vmc_database_errors_total",
                                            script="update"), errors)
        # Nothing lost: the rows went in once the lock had gone.
        self.assertEqual(self.query("SELECT COUNT(DISTINCT vmc) FROM requests WHERE vmc LIKE"
                                    " '0595%'")[0][0], 40)

    # --- a large fleet -------------------------------------------------------------

    def spool_batch(self, rows):
        """Rows left in the server's folder as a batch that an earlier try did
        not insert: the next batch takes them first."""
        path = os.path.join(self.state, "data", "requests.spool.%016x" % len(rows))
        with open(path, "w") as f:
            f.writelines(json.dumps(row) + "\n" for row in rows)
        cluster = pg_cluster.PgCluster()
        os.chown(path, cluster.uid, cluster.gid)

    def test_old_request_rows_go_and_their_counts_stay(self):
        old = [["2020-03-0%dT10:00:00.000Z" % day, identity("0596%02d" % i), "", "1.1600", 200,
                "elsewhere", None] for day in (1, 2) for i in range(3)]
        recent = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(time.time() - 3600))
        self.spool_batch(old + [[recent, identity("059700"), "", "1.1600", 200, "elsewhere",
                                 None]])
        self.take_spool()
        self.assertEqual(self.query("SELECT COUNT(*) FROM requests WHERE at < '2021'"), [[0]])
        self.assertEqual(self.query("SELECT COUNT(*) FROM requests WHERE vmc = ?",
                                    identity("059700")), [[1]])
        self.assertEqual(self.query("SELECT day, ver, status, requests FROM request_days"
                                    " WHERE day < '2021' ORDER BY day"),
                         [["2020-03-01", "1.1600", 200, 3], ["2020-03-02", "1.1600", 200, 3]])
        self.assertEqual(self.query("SELECT served, served_at FROM vmcs WHERE vmc = ?",
                                    identity("059600")),
                         [["1.1600", "2020-03-02T10:00:00.000Z"]])

    def test_the_page_pages_the_vmcs(self):
        status, body = self.get("/vendor.php?prefix=0598")
        self.assertEqual(status, 200)
        self.assertIn(b"VMCs seen (0)", body)
        at = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime())
        self.spool_batch([["%s.%03dZ" % (at, i % 1000), identity("0598%04X" % i), "", "1.1600",
                           200, "elsewhere", None] for i in range(510)])
        pages = {}
        for page in (1, 2):
            status, body = self.get("/vendor.php?prefix=0598&page=%d" % page)
            self.assertEqual(status, 200)
            self.assertIn(b"VMCs seen (510, page %d of 2)" % page, body)
            # Each identity links to its own page.
            pages[page] = re.findall(rb'<td><a href="vendor\.php\?vmc=(0598[0-9A-F]{114})">'
                                     rb'0598[0-9A-F]{114}</a></td>', body)
            links = re.findall(rb'<a href="vendor\.php\?([^"]*)">(next|previous)</a>', body)
            self.assertEqual(links, [(b"prefix=0598&amp;page=2", b"next")] if page == 1
                             else [(b"prefix=0598", b"previous")])
        self.assertEqual(len(pages[1]), 500)
        self.assertEqual(len(pages[2]), 10)
        self.assertEqual(set(pages[1]) | set(pages[2]),
                         {identity("0598%04X" % i).encode() for i in range(510)})
        # The last heard of first.
        self.assertEqual(pages[1][0], identity("0598%04X" % 509).encode())
        for query in ("?page=0", "?page=x", "?page=1234567890"):
            self.assertEqual(self.get("/vendor.php" + query)[0], 400, query)

    def test_a_vmcs_history_pages_with_next(self):
        vmc = identity("05A7")
        at = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(time.time() - 60))
        self.spool_batch([["%s.%03dZ" % (at, i), vmc, "", "1.%d" % i, 200, "elsewhere", None]
                          for i in range(130)])
        self.take_spool()
        shown = []
        for page, links in ((1, [(b"vmc=%s&amp;page=2" % vmc.encode(), b"next")]),
                            (2, [(b"vmc=%s" % vmc.encode(), b"previous")])):
            status, body = self.get("/vendor.php?vmc=%s&page=%d" % (vmc, page))
            self.assertEqual(status, 200)
            self.assertEqual(re.findall(rb'<a href="vendor\.php\?([^"]*)">(next|previous)</a>',
                                        body), links)
            shown += re.findall(rb"<td>1\.([0-9]+)</td>", body)
            # Its CSV: the same rows as the page.
            status, text = self.get("/vendor.php?vmc=%s&page=%d&csv=requests" % (vmc, page))
            self.assertEqual(status, 200)
            self.assertEqual(len(text.splitlines()) - 1, 100 if page == 1 else 30)
        # The newest first, each once.
        self.assertEqual([int(n) for n in shown], list(range(129, -1, -1)))

    def test_the_runs_per_version_page_with_next(self):
        vmc = identity("05A8")
        for i in range(105):
            self.assertEqual(self.post(line(vmc=vmc, ver="9.%03d" % i))[0], 200)
        shown = []
        for page, links in ((1, [(b"prefix=05A8&amp;counts_page=2", b"next")]),
                            (2, [(b"prefix=05A8", b"previous")])):
            status, body = self.get("/vendor.php?prefix=05A8&counts_page=%d" % page)
            self.assertEqual(status, 200)
            counts = body.split(b'<table class="counts">')[1].split(b"</table>")[0]
            after = body.split(b'<table class="counts">')[1].split(b"</table>")[1]
            self.assertEqual(re.findall(rb'<a href="vendor\.php\?([^"]*)">(next|previous)</a>',
                                        after.split(b"<h2>")[0]), links)
            shown += re.findall(rb"<td>9\.([0-9]+)</td>", counts)
        self.assertEqual([int(n) for n in shown], list(range(105)))
        self.assertEqual(self.get("/vendor.php?counts_page=0")[0], 400)

    # --- reports only make a rollout more careful -------------------------------

    def report(self, vmc, outcome, sum_, **changes):
        result = {0: "updated", 6: "missing-acks", 8: "link-lost"}[outcome]
        return self.post(line(vmc=vmc, ver="2.0", sum=sum_, outcome=outcome, result=result,
                              **changes))[0]

    def halted(self, rollout):
        return self.query("SELECT COUNT(*) FROM rollout_halts WHERE rollout = ?", rollout)[0][0]

    def test_forged_successes_never_dilute_the_failures(self):
        rollout = self.start_rollout("0581", 50)  # halts at 3 VMCs and 10 %
        chosen = [v for v in self.vmcs("0581", 60) if self.in_share(rollout, v, 50)]
        sum_ = self.candidate_sum("0581")
        # Failures reported before a VMC was served count for nothing.
        self.assertEqual(self.report(chosen[0], 6, sum_), 200)
        for vmc in chosen[:3]:
            self.serve_candidate(rollout, vmc)
        # Forty identities the rollout never served report it updated.
        for i in range(40):
            self.assertEqual(self.report(identity("0581F%03X" % i), 0, sum_,
                                         start="2026-12-15T10:49:%02d.000Z" % (i % 50)), 200)
        self.assertEqual(self.report(chosen[1], 8, sum_), 200)
        self.assertEqual(self.report(chosen[2], 6, sum_), 200)
        self.assertEqual(self.halted(rollout), 0)  # 2 of them failed, the first before
        self.assertEqual(self.report(chosen[0], 8, sum_, blocks=5), 200)
        self.assertEqual(self.query("SELECT reason FROM rollout_halts WHERE rollout = ?",
                                    rollout),
                         [["3 of 3 VMCs failed (missing acknowledgements, lost link);"
                           " threshold 3 and 10%"]])

    def test_a_rollout_started_again_counts_its_own_runs(self):
        rollout = self.start_rollout("0582", 99, "--halt-failures", "2", "--halt-share", "50")
        chosen = [v for v in self.vmcs("0582", 20) if self.in_share(rollout, v, 99)]
        sum_ = self.candidate_sum("0582")
        for vmc in chosen[:2]:
            self.serve_candidate(rollout, vmc)
            self.assertEqual(self.report(vmc, 6, sum_), 200)
        self.assertEqual(self.halted(rollout), 1)
        self.publish("--prefix", "0582", "--halt")
        # The same firmware again, as a new rollout: its first failure is one.
        again = self.publish(self.image("new-0582.bin", 2), "--prefix", "0582", "--type", "FW",
                             "--version", "2.0", "--rollout", "99", "--halt-failures", "2",
                             "--halt-share", "50")
        second = self.rollout("0582")[0]
        self.assertNotEqual(second, rollout, again)
        vmc = [v for v in chosen if self.in_share(second, v, 99)][0]
        self.serve_candidate(second, vmc)
        self.assertEqual(self.report(vmc, 8, sum_, blocks=7), 200)
        self.assertEqual(self.halted(second), 0)
        self.assertEqual(self.version_for(vmc), "2.0")

    # --- counts and texts kept whole -------------------------------------------

    def test_the_largest_counts_are_kept_whole(self):
        vmc = "05" + "5" * 116
        most = 2 ** 32 - 1
        self.assertEqual(self.post(line(vmc=vmc, attempts=most, blocks=most, missed_acks=most,
                                        size=most)), (200, b"stored\r\n"))
        self.assertEqual(self.query("SELECT attempts, blocks, missed_acks, fw_size FROM reports"
                                    " WHERE vmc = ?", vmc), [[most] * 4])


    # --- the operators' metrics ------------------------------------------------------

    def scrape(self, source="127.0.0.1", authorization=None, forwarded=None):
        """(status, body) of /metrics from a loopback address of its own."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30,
                                                source_address=(source, 0))
        headers = {}
        if authorization is not None:
            headers["Authorization"] = authorization
        if forwarded is not None:
            headers["X-Forwarded-For"] = forwarded
        try:
            connection.request("GET", "/metrics", headers=headers)
            reply = connection.getresponse()
            body = reply.read()
            if reply.status == 200:
                self.assertEqual(reply.getheader("Content-Type"),
                                 "text/plain; version=0.0.4; charset=utf-8")
            return reply.status, body
        finally:
            connection.close()

    def metrics(self):
        """The metrics, read by the format's rules (a rule broken fails the test)."""
        status, body = self.scrape()
        self.assertEqual(status, 200, body)
        try:
            return exposition.parse(body.decode("utf-8"))
        except exposition.FormatError as e:
            self.fail("/metrics: %s\n%s" % (e, body.decode(errors="replace")))

    def test_the_metrics_move_with_requests_and_reports(self):
        v = exposition.value
        before = self.metrics()
        for i in range(5):
            self.assertEqual(self.get("/update.php?id=" + identity("05000640%02X" % i))[0], 200)
        self.assertEqual(self.get("/update.php?id=nothex")[0], 400)
        self.assertEqual(self.post(line(vmc="05" + "7" * 116, outcome=8, result="link-lost")),
                         (200, b"stored\r\n"))
        # Sent again: kept once, and counted once.
        self.assertEqual(self.post(line(vmc="05" + "7" * 116, outcome=8, result="link-lost"))[0],
                         200)
        self.take_spool()
        after = self.metrics()

        def moved(name, **labels):
            return v(after, name, **labels) - v(before, name, **labels)

        self.assertEqual(moved("vmc_http_replies_total", script="update", status="200"), 5)
        self.assertEqual(moved("vmc_http_replies_total", script="update", status="400"), 1)
        self.assertEqual(moved("vmc_http_replies_total", script="report", status="200"), 2)
        # The scrape before this one is counted too, once its reply has gone.
        self.assertGreaterEqual(moved("vmc_http_replies_total", script="metrics", status="200"),
                                1)
        self.assertEqual(moved("vmc_http_reply_seconds_count", script="update"), 6)
        self.assertEqual(moved("vmc_http_reply_seconds_bucket", script="update", le="+Inf"), 6)
        # nginx times a reply to the millisecond: six quick replies may add up
        # to nothing, but the sum never goes back.
        self.assertGreaterEqual(moved("vmc_http_reply_seconds_sum", script="update"), 0)
        self.assertEqual(moved("vmc_reports_total", outcome="8", result="link-lost"), 1)
        self.assertEqual(moved("vmc_database_seconds_count", work="report"), 2)
        self.assertGreaterEqual(moved("vmc_database_seconds_count", work="batch"), 1)
        self.assertGreaterEqual(moved("vmc_database_seconds_count", work="page"), 1)
        self.assertEqual(v(after, "vmc_database_up"), 1)
        self.assertEqual(v(after, "vmc_request_spool_behind"), 0)

    def test_each_rollout_in_the_metrics_with_its_state_and_counts(self):
        v = exposition.value
        rollout = self.start_rollout("05A6", 99, "--halt-failures", "1", "--halt-share", "50")
        vmc = [v for v in self.vmcs("05A6", 10) if self.in_share(rollout, v, 99)][0]
        this = {"rollout": rollout, "prefix": "05A6", "ver": "2.0"}
        m = self.metrics()
        self.assertEqual(v(m, "vmc_rollout_state", state="active", **this), 1)
        self.assertEqual(v(m, "vmc_rollout_state", state="halted-by-itself", **this), 0)
        self.assertEqual(v(m, "vmc_rollout_share_percent", rollout=rollout), 99)
        self.assertEqual(v(m, "vmc_rollout_halt_threshold", rollout=rollout, of="failures"), 1)
        self.assertEqual(v(m, "vmc_rollout_halt_threshold", rollout=rollout,
                           of="share_percent"), 50)
        self.assertEqual(v(m, "vmc_rollout_vmcs", rollout=rollout, kind="served"), 0)
        self.serve_candidate(rollout, vmc)
        self.assertEqual(self.post(line(vmc=vmc, ver="2.0", sum=self.candidate_sum("05A6"),
                                        outcome=6, result="missing-acks"))[0], 200)
        m = self.metrics()
        self.assertEqual(v(m, "vmc_rollout_vmcs", rollout=rollout, kind="served"), 1)
        self.assertEqual(v(m, "vmc_rollout_vmcs", rollout=rollout, kind="failed"), 1)
        self.assertEqual(v(m, "vmc_rollout_vmcs", rollout=rollout, kind="succeeded"), 0)
        self.assertEqual(v(m, "vmc_rollout_state", state="active", **this), 0)
        self.assertEqual(v(m, "vmc_rollout_state", state="halted-by-itself", **this), 1)

    def test_the_metrics_for_the_loopback_and_a_token_only(self):
        bearer = "Bearer " + TOKEN
        for source, authorization, status in [
                ("127.0.0.1", None, 200),
                ("127.0.0.2", None, 401),  # an outsider
                ("127.0.0.2", "Bearer wrong", 401),
                ("127.0.0.2", bearer + "x", 401),
                ("127.0.0.2", "Basic " + TOKEN, 401),
                ("127.0.0.2", "bearer " + TOKEN, 401),
                ("127.0.0.2", bearer, 200),
                ("127.0.0.2", "Bearer " + "x" * 5000, 401)]:
            with self.subTest(source=source, authorization=authorization):
                status_got, body = self.scrape(source, authorization)
                self.assertEqual(status_got, status)
                if status != 200:
                    self.assertNotIn(b"vmc_", body)


class MetricsFormat(unittest.TestCase):
    """The reader the metrics tests use refuses what breaks the format's rules
    (or those tests could pass on a broken page)."""

    GOOD = ("# HELP a_total Things.\n# TYPE a_total counter\na_total{x=\"1\\\"\\n\\\\\"} 3\n"
            "# TYPE h histogram\nh_bucket{le=\"0.5\"} 1\nh_bucket{le=\"+Inf\"} 2\n"
            "h_sum 0.75\nh_count 2\n")
    BAD = [
        ("no TYPE before the sample", "a_total 1\n"),
        ("a TYPE after the samples", "# TYPE a gauge\na 1\n# TYPE a gauge\n"),
        ("no line feed at the end", "# TYPE a gauge\na 1"),
        ("a bad metric name", "# TYPE 1a gauge\n1a 1\n"),
        ("a bad value", "# TYPE a gauge\na one\n"),
        ("two spaces", "# TYPE a gauge\na  1\n"),
        ("a bad escape", "# TYPE a gauge\na{x=\"\\t\"} 1\n"),
        ("an unclosed label", "# TYPE a gauge\na{x=\"1} 1\n"),
        ("a label twice", "# TYPE a gauge\na{x=\"1\",x=\"2\"} 1\n"),
        ("a series twice", "# TYPE a gauge\na 1\na 2\n"),
        ("a negative counter", "# TYPE a counter\na -1\n"),
        ("families mixed", "# TYPE a gauge\n# TYPE b gauge\na{x=\"1\"} 1\nb 1\n"
                           "a{x=\"2\"} 1\n"),
        ("no +Inf bucket", "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n"),
        ("buckets that fall", "# TYPE h histogram\nh_bucket{le=\"1\"} 2\n"
                              "h_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n"),
        ("+Inf not the count", "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\n"
                               "h_count 1\n"),
        ("no _sum", "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 1\nh_count 1\n"),
        ("a bucket without le", "# TYPE h histogram\nh_bucket 1\nh_sum 1\nh_count 1\n"),
        ("an unknown type", "# TYPE a meter\na 1\n"),
    ]

    def test_the_reader_takes_good_text_and_refuses_each_broken_rule(self):
        families = exposition.parse(self.GOOD)
        self.assertEqual(families["a_total"]["samples"], [("a_total", {"x": '1"\n\\'}, 3.0)])
        self.assertEqual(exposition.value(families, "h_count"), 2)
        for why, text in self.BAD:
            with self.subTest(why):
                with self.assertRaises(exposition.FormatError):
                    exposition.parse(text)


class Sqlite(DatabaseCase, unittest.TestCase):
    port = PORT
    # Another program holds SQLite's write lock.
    LOCK_REQUESTS = ("BEGIN IMMEDIATE",)

    # Who gets /metrics by serve.sh's options: [(source, X-Forwarded-For,
    # Authorization, status)]. A proxy on this machine (127.0.0.5) passes
    # every client on from a loopback address: the one it forwarded counts.
    METRICS_ACCESS = [
        ((), [
            ("127.0.0.1", None, None, 200),
            ("127.0.0.2", None, None, 403),  # no token file: no way in but the loopback
            ("127.0.0.2", None, "Bearer " + TOKEN, 403)]),
        (("--metrics-tokens", None, "--proxy", "127.0.0.5"), [
            ("127.0.0.5", "203.0.113.7", None, 401),
            ("127.0.0.5", "127.0.0.1, 203.0.113.7", None, 401),  # the proxy added the last
            ("127.0.0.5", "203.0.113.7", "Bearer " + TOKEN, 200),
            ("127.0.0.5", "127.0.0.1", None, 200),
            ("127.0.0.2", "127.0.0.1", None, 401),  # the header of one not named: nothing
            ("127.0.0.1", "203.0.113.7", None, 200)]),
    ]

    def test_who_may_read_the_metrics_behind_a_proxy_and_without_tokens(self):
        try:
            for options, cases in self.METRICS_ACCESS:
                self.start_server(options=options)
                for source, forwarded, authorization, status in cases:
                    with self.subTest(options=options, source=source, forwarded=forwarded,
                                      authorization=authorization):
                        self.assertEqual(self.scrape(source, authorization, forwarded)[0],
                                         status)
        finally:
            self.start_server()

    def test_a_token_file_with_a_plain_token_is_refused_at_start(self):
        plain = os.path.join(self.dir, "plain-tokens")
        for text in ("prometheus:" + TOKEN + "\n", "prometheus:{PLAIN}x\n", "# none\n"):
            with self.subTest(text):
                with open(plain, "w") as f:
                    f.write(text)
                done = self.start_server(expect_ok=False, options=("--metrics-tokens", plain))
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn("--metrics-tokens", done.stderr)
        self.start_server()

    def test_no_reply_is_lost_to_the_metrics_when_the_logs_rotate(self):
        v = exposition.value
        before = v(self.metrics(), "vmc_http_replies_total", script="update", status="200")
        self.assertEqual(self.get("/update.php?id=" + identity("0500064001"))[0], 200)
        subprocess.run([SERVE, "rotate", self.state], check=True, capture_output=True)
        self.assertTrue(os.path.exists(os.path.join(self.state, "metrics.log.1")))
        # nginx opens its new logs a moment after the signal.
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(self.state, "metrics.log")):
            self.assertLess(time.monotonic(), deadline, "nginx never reopened its logs")
            time.sleep(0.05)
        for i in range(2):
            self.assertEqual(self.get("/update.php?id=" + identity("050006400%d" % i))[0], 200)
        after = v(self.metrics(), "vmc_http_replies_total", script="update", status="200")
        self.assertEqual(after - before, 3)

    def test_the_sqlite_file_stays_in_the_state_folder_across_starts(self):
        vmc = "05" + "2" * 116
        self.assertEqual(self.post(line(vmc=vmc))[0], 200)
        self.start_server()  # a restart keeps the database
        self.assertEqual(self.query("SELECT COUNT(*) FROM reports WHERE vmc = ?", vmc), [[1]])
        self.assertEqual(self.post(line(vmc=vmc)), (200, b"already stored\r\n"))

    def test_a_database_newer_than_the_scripts_is_refused_at_start(self):
        self.query("INSERT INTO schema_version (version) VALUES (99)")
        try:
            done = self.start_server(expect_ok=False)
            self.assertEqual(done.returncode, 2, done.stderr)
            self.assertIn("schema version 99 is newer", done.stderr)
        finally:
            self.query("DELETE FROM schema_version WHERE version = 99")
            self.start_server()

    def test_reports_are_limited_per_client_address(self):
        vmc = "05" + "3" * 116
        statuses = [self.post(line(vmc=vmc, blocks=i), source="127.0.98.1")[0] for i in range(60)]
        self.assertIn(429, statuses)
        self.assertEqual(set(statuses), {200, 429})
        stored = self.query("SELECT COUNT(*) FROM reports WHERE vmc = ?", vmc)[0][0]
        self.assertEqual(stored, statuses.count(200))
        self.assertLess(stored, 60)
        # Another address is not held back by the first one's flood.
        self.assertEqual(self.post(line(vmc=vmc, blocks=99), source="127.0.98.2")[0], 200)


    def raw_get(self, path):
        """The reply's header and its body decoded from the chunked coding, as
        the updaters read it (asserting that it is chunked, whole)."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                      % path.encode())
            raw = b""
            while chunk := s.recv(65536):
                raw += chunk
        header, rest = raw.split(b"\r\n\r\n", 1)
        body = b""
        while True:
            size_line, rest = rest.split(b"\r\n", 1)
            size = int(size_line, 16)
            body, rest = body + rest[:size], rest[size:]
            self.assertEqual(rest[:2], b"\r\n")
            rest = rest[2:]
            if size == 0:
                break
        self.assertEqual(rest, b"")
        return header, body

    def test_replies_come_from_the_cache_chunked_and_change_with_the_catalogue(self):
        prefix = "0579"
        vmc = identity(prefix)
        self.publish(self.image("c1.bin", 5), "--prefix", prefix, "--type", "FW", "--version",
                     "1.0", "--desc", "first")
        for attempt in range(2):  # made at the first request, then sent from the cache
            header, body = self.raw_get("/update.php?id=" + vmc)
            self.assertIn(b"\r\nTransfer-Encoding: chunked", header)
            self.assertNotIn(b"Content-Length", header)
            for key in (b"TYPE:", b"DESC:", b"VER:", b"SUM:", b"SIZE:", b"FILE:", b"SIG:"):
                self.assertNotIn(key, header)
            with open(os.path.join(self.dir, "c1.bin"), "rb") as f:
                text = f.read().hex().upper().encode()
            self.assertEqual(body, b"TYPE:FW\r\nDESC:first\r\nVER:1.0\r\nSUM:"
                             + hashlib.md5(text).hexdigest().encode() + b"\r\nSIZE:%d\r\nFOR:0579\r\nFILE:"
                             % len(text) + text)
        self.assertEqual(self.raw_get("/package.php?prefix=" + prefix)[1], body)
        cache = os.path.join(self.state, "reply-cache")

        def unmarked():  # the folder of the catalogue as it is; earlier ones are marked to go
            return [n for n in os.listdir(cache) if os.path.isdir(os.path.join(cache, n))
                    and not os.path.exists(os.path.join(cache, n, ".dropped"))]

        [before] = unmarked()
        cached = []
        for name in os.listdir(os.path.join(cache, before)):
            with open(os.path.join(cache, before, name), "rb") as f:
                cached.append(f.read())
        self.assertIn(body, cached)
        # A new firmware for the prefix: the next reply is the new one, and what
        # was cached for the catalogue before is marked to go: a request may
        # have named one of its replies to nginx a moment ago.
        self.publish(self.image("c2.bin", 6), "--prefix", prefix, "--type", "FW", "--version",
                     "2.0")
        self.assertIn(b"VER:2.0\r\n", self.raw_get("/update.php?id=" + vmc)[1])
        [after] = unmarked()
        self.assertNotEqual(after, before)
        mark = os.path.join(cache, before, ".dropped")
        self.assertTrue(os.path.exists(mark))
        # Ten seconds after its mark it goes, at the next change.
        os.utime(mark, (time.time() - 11, time.time() - 11))
        self.publish(self.image("c3.bin", 7), "--prefix", prefix, "--type", "FW", "--version",
                     "3.0")
        self.assertIn(b"VER:3.0\r\n", self.raw_get("/update.php?id=" + vmc)[1])
        self.assertNotIn(before, os.listdir(cache))
        self.assertTrue(os.path.exists(os.path.join(cache, after, ".dropped")))
        self.assertNotIn(after, unmarked())
        self.assertEqual(len(unmarked()), 1)

    # --- serve.sh -------------------------------------------------------------------

    @staticmethod
    def session(leader):
        """The live processes of a session (zombies have gone already)."""
        found = []
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/stat" % entry, "rb") as f:
                    fields = f.read().rsplit(b")", 1)[1].split()
            except OSError:
                continue
            if int(fields[3]) == leader and fields[0] not in (b"Z", b"X"):
                found.append(int(entry))
        return found

    def test_stop_ends_what_killed_masters_left(self):
        leaders = []
        for name in ("nginx.pid", "php-fpm.pid"):
            with open(os.path.join(self.state, name)) as f:
                leaders.append(int(f.read()))
        try:
            for pid in leaders:
                os.kill(pid, 9)
            self.assertTrue(any(self.session(pid) for pid in leaders))  # workers left
            done = subprocess.run([SERVE, "stop", self.state], capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual([self.session(pid) for pid in leaders], [[], []])
        finally:
            self.start_server()
        self.assertEqual(self.get("/update.php?id=" + identity("05000640"))[0], 200)

    def test_start_into_a_folder_it_cannot_make_is_refused(self):
        for folder in ("/etc/passwd/state", "/etc/passwd/deeper/state", "/proc/1/state"):
            with self.subTest(folder):
                done = subprocess.run([SERVE, "start", folder, str(self.port + 50), self.cat],
                                      capture_output=True, text=True)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn("serve.sh: refused: ", done.stderr)
                self.assertNotIn("Traceback", done.stderr)

    def test_rotate_moves_the_logs_aside_and_nginx_writes_new_ones(self):
        log = os.path.join(self.state, "nginx-access.log")
        self.assertEqual(self.get("/update.php?id=" + identity("05000641"))[0], 200)
        for turn in range(2):
            done = subprocess.run([SERVE, "rotate", self.state], capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(self.get("/update.php?id=" + identity("0500064%d" % (2 + turn)))[0],
                             200)
        deadline = time.monotonic() + 10
        while not (os.path.exists(log) and os.path.getsize(log)):
            self.assertLess(time.monotonic(), deadline, "nginx wrote no new log")
            time.sleep(0.05)
        with open(log) as f:
            self.assertIn(identity("05000643"), f.read())
        with open(log + ".1") as f:
            self.assertIn(identity("05000642"), f.read())
        with open(log + ".2") as f:
            self.assertIn(identity("05000641"), f.read())


class Postgresql(DatabaseCase, unittest.TestCase):
    port = PORT + 1
    # Another session holds the lock that VACUUM FULL or ALTER TABLE takes.
    LOCK_REQUESTS = ("BEGIN", "LOCK TABLE requests IN ACCESS EXCLUSIVE MODE")

    @classmethod
    def setUpClass(cls):
        cls.cluster = pg_cluster.PgCluster()
        cls.cluster.start()
        cls.dsn = cls.cluster.dsn
        try:
            super().setUpClass()
        except BaseException:
            cls.cluster.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.cluster.stop()

    def test_zz_without_its_database_firmware_still_goes_out(self):
        # Runs last (by name): the cluster is stopped for good.
        self.cluster.stop_server()
        status, body = self.get("/update.php?id=" + identity("05000640"))
        self.assertEqual(status, 200)
        self.assertIn(b"FILE:", body)
        status, reply = self.post(line(vmc="05" + "4" * 116))
        self.assertEqual(status, 500)
        self.assertEqual(reply, b"record not stored, send it again later\r\n")
        # The operators see it: the database down, the report's error counted.
        metrics = self.metrics()
        self.assertEqual(exposition.value(metrics, "vmc_database_up"), 0)
        self.assertGreaterEqual(exposition.value(metrics, "vmc_database_errors_total",
                                                 script="report"), 1)
        self.assertEqual(exposition.value(metrics, "vmc_http_replies_total", script="report",
                                          status="500"), 1)
        # While it is away the requests wait in one spool and one batch at
        # most, not in a new file each second.
        for i in range(16):
            self.assertEqual(self.get("/update.php?id=" + identity("0599%02X" % i))[0], 200)
            time.sleep(0.25)
        data = os.path.join(self.state, "data")
        batches = [n for n in os.listdir(data) if re.fullmatch(r"requests\.spool\.[0-9a-f]+", n)]
        self.assertLessEqual(len(batches), 1, batches)
        spool = os.path.join(data, "requests.spool")
        with open(spool) as f:
            self.assertIn(identity("05990F"), f.read())
        # Nor does the spool grow past its bound: beyond it a row is not kept.
        os.truncate(spool, SPOOL_MAX_BYTES)
        self.assertEqual(self.get("/update.php?id=" + identity("0599FF"))[0], 200)
        deadline = time.monotonic() + 10  # the row is handled after the reply
        while True:
            with open(os.path.join(self.state, "php-errors.log")) as f:
                if "the spool is full" in f.read():
                    break
            self.assertLess(time.monotonic(), deadline, "the full spool was never logged")
            time.sleep(0.1)
        self.assertEqual(os.path.getsize(spool), SPOOL_MAX_BYTES)


class TwoServers(unittest.TestCase):
    """Two server instances (as on two machines) over one catalogue and one
    PostgreSQL database, started together."""

    @classmethod
    def setUpClass(cls):
        cls.cluster = pg_cluster.PgCluster()
        cls.cluster.start()
        cls.dir = tempfile.mkdtemp(prefix="two-servers-test-")
        os.chmod(cls.dir, 0o755)
        cls.cat = os.path.join(cls.dir, "catalogue")
        subprocess.run([sys.executable, os.path.join(SERVER, "make-catalogue.py"), cls.cat, "1600"],
                       check=True, capture_output=True)
        cls.ports = (PORT + 2, PORT + 3)
        starts = [subprocess.Popen([SERVE, "start", os.path.join(cls.dir, "server%d" % port),
                                    str(port), cls.cat, "--database", cls.cluster.dsn,
                                    "--page-open-on-loopback"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                  for port in cls.ports]
        outcomes = [(p.wait(), p.stderr.read()) for p in starts]
        for p in starts:
            p.stdout.close()
            p.stderr.close()
        if any(code != 0 for code, _ in outcomes):
            cls.tearDownClass()
            raise AssertionError("serve.sh start: %s" % outcomes)

    @classmethod
    def tearDownClass(cls):
        for port in cls.ports:
            subprocess.run([SERVE, "stop", os.path.join(cls.dir, "server%d" % port)],
                           capture_output=True)
        shutil.rmtree(cls.dir, ignore_errors=True)
        cls.cluster.stop()

    def server(self, port):
        """A test case's helpers pointed at one instance."""
        case = Postgresql("test_schema_at_the_scripts_version")
        case.port, case.dsn, case.cat, case.dir = port, self.cluster.dsn, self.cat, self.dir
        return case

    def test_both_start_together_on_one_schema(self):
        a = self.server(self.ports[0])
        self.assertEqual(a.query("SELECT version FROM schema_version ORDER BY version"),
                         [[1], [2], [3], [4], [5]])

    def test_requests_and_reports_from_both_land_in_one_database(self):
        a, b = (self.server(port) for port in self.ports)
        vmc = identity("05000640C0")
        for server in (a, b):
            self.assertEqual(server.get("/update.php?id=" + vmc)[0], 200)
        b.take_spool()
        rows = a.query("SELECT instance, ver FROM requests WHERE vmc = ? ORDER BY instance", vmc)
        self.assertEqual(rows, [["127.0.0.1:%d" % p, "1.1600"] for p in self.ports])
        self.assertEqual(a.post(line(vmc="05" + "C" * 116)), (200, b"stored\r\n"))
        self.assertEqual(b.post(line(vmc="05" + "D" * 116)), (200, b"stored\r\n"))
        # One record sent to each (a reply lost, sent again elsewhere): kept once.
        self.assertEqual(b.post(line(vmc="05" + "C" * 116)), (200, b"already stored\r\n"))
        rows = b.query("SELECT vmc, instance FROM reports WHERE vmc IN (?, ?) ORDER BY vmc",
                       "05" + "C" * 116, "05" + "D" * 116)
        self.assertEqual(rows, [["05" + "C" * 116, "127.0.0.1:%d" % self.ports[0]],
                                ["05" + "D" * 116, "127.0.0.1:%d" % self.ports[1]]])

    def test_both_give_a_vmc_the_same_rollout_answer_and_halt_together(self):
        a, b = (self.server(port) for port in self.ports)
        rollout = a.start_rollout("0578", 50, "--halt-failures", "2", "--halt-share", "50")
        vmcs = a.vmcs("0578", 40)
        answers = [a.version_for(vmc) for vmc in vmcs]
        self.assertEqual([b.version_for(vmc) for vmc in vmcs], answers)
        self.assertEqual(set(answers), {"1.0", "2.0"})
        chosen = [v for v in vmcs if a.in_share(rollout, v, 50)]
        sum_ = a.candidate_sum("0578")
        for vmc in chosen[:2]:
            a.serve_candidate(rollout, vmc)
        # One failure reported to each instance: together they reach the threshold.
        self.assertEqual(a.post(line(vmc=chosen[0], ver="2.0", sum=sum_, outcome=6,
                                     result="missing-acks"))[0], 200)
        self.assertEqual(b.version_for(chosen[0]), "2.0")
        self.assertEqual(b.post(line(vmc=chosen[1], ver="2.0", sum=sum_, outcome=8,
                                     result="link-lost"))[0], 200)
        self.assertEqual({a.version_for(v) for v in chosen}, {"1.0"})
        self.assertEqual({b.version_for(v) for v in chosen}, {"1.0"})
        self.assertEqual(a.query("SELECT instance FROM rollout_halts WHERE rollout = ?", rollout),
                         [["127.0.0.1:%d" % self.ports[1]]])


if __name__ == "__main__":
    unittest.main()
