"""The release pipeline's API (/api/v1/, api.php) through nginx and PHP-FPM,
used as a pipeline uses it: releases signed outside the server with publish
--sign-release, POSTed with a token, then read back as entries and as the
bytes update.php serves; rollouts started, promoted and halted; reports
queried and paged; every refusal with its status and a JSON reason. Once on
SQLite, once on PostgreSQL (pg_cluster.py).

Run by CTest: python3 -m unittest api_test (from this folder), with
VMC_TEST_API_PORT set to the first of two free loopback ports.
"""

import base64
import concurrent.futures
import datetime
import http.client
import importlib.machinery
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import database_test as records  # noqa: E402  (the run records an updater sends)
import pg_cluster  # noqa: E402
from vendor_page_test import Cells  # noqa: E402  (the page's tables as a browser shows them)

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVER = os.path.join(ROOT, "tools", "update-server")
SERVE = os.path.join(SERVER, "serve.sh")
PUBLISH = os.path.join(SERVER, "publish")
KEYS = os.path.join(ROOT, "tests", "keys")
VENDOR_KEY = os.path.join(KEYS, "throwaway-test-signing-key.pem")
OTHER_KEY = os.path.join(KEYS, "throwaway-other-signing-key.pem")
PORT = int(os.environ.get("VMC_TEST_API_PORT", "18170"))
# api.php's page of reports and of writes.
PAGE_ROWS = 100
# The largest body nginx and api.php take.
MAX_BODY_BYTES = 300000
# publish's exit status for a refusal by the catalogue's state.
PUBLISH_CONFLICT = 3

sys.path.insert(0, SERVER)
import firmware_signature  # noqa: E402

# publish's own reply body, to compare update.php's bytes with.
_loader = importlib.machinery.SourceFileLoader("publish_tool", PUBLISH)
publish_tool = importlib.util.module_from_spec(importlib.util.spec_from_loader("publish_tool",
                                                                               _loader))
_loader.exec_module(publish_tool)


def identity(head):
    return head + "0" * (118 - len(head))


def utc_now():
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (now.microsecond // 1000)


class ApiCase:
    """The tests; a subclass names the database (dsn, None: SQLite)."""

    port = PORT
    dsn = None
    sources = 0

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="api-test-")
        os.chmod(cls.dir, 0o755)  # started by root, the workers are another user
        cls.cat = os.path.join(cls.dir, "catalogue")
        subprocess.run([sys.executable, os.path.join(SERVER, "make-catalogue.py"), cls.cat, "1600"],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "pkey", "-in", VENDOR_KEY, "-pubout", "-out",
                        os.path.join(cls.cat, "public-key.pem")], check=True, capture_output=True)
        cluster = pg_cluster.PgCluster()
        # The API publishes into the catalogue: it is the workers' to write.
        for folder, _, files in os.walk(cls.cat):
            for name in [folder] + [os.path.join(folder, f) for f in files]:
                os.chown(name, cluster.uid, cluster.gid)
        cls.tokens = os.path.join(cls.dir, "api-tokens")
        cls.write_token = cls.new_token("pipeline", "write")
        cls.read_token = cls.new_token("dashboard", "read")
        cls.state = os.path.join(cls.dir, "server")
        # The tests read the vendor's page from the loopback address.
        args = [SERVE, "start", cls.state, str(cls.port), cls.cat, "--api-tokens", cls.tokens,
                "--page-open-on-loopback"]
        if cls.dsn is not None:
            args += ["--database", cls.dsn]
        done = subprocess.run(args, capture_output=True, text=True)
        if done.returncode != 0:
            raise AssertionError("serve.sh start: %s" % done.stderr)

    @classmethod
    def new_token(cls, name, scope):
        done = subprocess.run([SERVE, "api-token", cls.tokens, name, scope], capture_output=True,
                              text=True, check=True)
        return done.stdout.strip()

    @classmethod
    def tearDownClass(cls):
        subprocess.run([SERVE, "stop", cls.state], capture_output=True)
        shutil.rmtree(cls.dir, ignore_errors=True)

    # --- as a pipeline talks to the server ---------------------------------------

    def call(self, method, path, body=None, token=True, headers=None):
        """(status, headers, JSON body or raw bytes) of one request; token True
        is the write token, a text another, None none."""
        token = self.write_token if token is True else token
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            sent = dict(headers or {})
            if token is not None:
                sent["Authorization"] = "Bearer " + token
            connection.request(method, path, body=body, headers=sent)
            reply = connection.getresponse()
            raw = reply.read()
            got = {k.lower(): v for k, v in reply.getheaders()}
        finally:
            connection.close()
        if got.get("content-type") == "application/json":
            return reply.status, got, json.loads(raw)
        return reply.status, got, raw

    def sign(self, prefix, version, data, release=None, key=VENDOR_KEY, extra=()):
        """The release file publish --sign-release makes on the build machine,
        for the prefix's next release unless release says otherwise."""
        if release is None:
            release = self.releases().get(prefix, 0) + 1
        image = os.path.join(self.dir, "fw-%s-%s.bin" % (prefix, version))
        with open(image, "wb") as f:
            f.write(data)
        out = os.path.join(self.dir, "release-%s-%s.json" % (prefix, version))
        subprocess.run([PUBLISH, "--sign-release", image, "--prefix", prefix, "--type", "FW",
                        "--version", version, "--desc", "build " + version, "--key", key,
                        "--release", str(release), "--out", out, *extra],
                       check=True, capture_output=True)
        with open(out, "rb") as f:
            return f.read()

    def post_release(self, body, token=True):
        return self.call("POST", "/api/v1/releases", body, token)

    def releases(self):
        status, _, body = self.call("GET", "/api/v1/entries", token=self.read_token)
        self.assertEqual(status, 200, body)
        return body["releases"]

    def entry(self, prefix):
        status, _, body = self.call("GET", "/api/v1/entries", token=self.read_token)
        self.assertEqual(status, 200, body)
        return {e["prefix"]: e for e in body["entries"]}.get(prefix)

    def rollouts(self, prefix):
        status, _, body = self.call("GET", "/api/v1/rollouts", token=self.read_token)
        self.assertEqual(status, 200, body)
        return [r for r in body["rollouts"] if r["prefix"] == prefix]

    def served(self, prefix):
        status, _, body = self.call("GET", "/update.php?id=" + identity(prefix), token=None)
        self.assertEqual(status, 200, body)
        return body

    def listing(self):
        """The catalogue's files and their bytes."""
        found = {}
        for name in sorted(os.listdir(self.cat)):
            if name != ".publish.lock":
                with open(os.path.join(self.cat, name), "rb") as f:
                    found[name] = f.read()
        return found

    def server_reads_catalogue(self):
        for kind in ("index", "rollouts"):
            path = os.path.join(self.cat, kind)
            if os.path.exists(path):
                self.assertEqual(publish_tool.server_unread(kind, path), [], kind)

    def post_report(self, record_line):
        ApiCase.sources += 1
        source = "127.0.%d.%d" % (ApiCase.sources // 250, ApiCase.sources % 250 + 2)
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30,
                                                source_address=(source, 0))
        try:
            connection.request("POST", "/report.php", body=record_line)
            reply = connection.getresponse()
            self.assertEqual(reply.status, 200, reply.read())
        finally:
            connection.close()

    # --- the tests ----------------------------------------------------------------

    def test_a_release_signed_outside_is_listed_and_served_as_publish_makes_it(self):
        data = bytes((i * 7 + 3) & 0xFF for i in range(3000))
        release = self.sign("0581", "4.0", data)
        status, got, body = self.post_release(release)
        self.assertEqual(status, 201, body)
        self.assertEqual(got["content-type"], "application/json")
        self.assertIn("added 0581: FW 4.0, 3000 bytes, signed, release 1", body["result"])
        entry = self.entry("0581")
        text = data.hex().upper().encode()
        self.assertEqual((entry["type"], entry["version"], entry["desc"], entry["size"],
                          entry["sum"], entry["signed"], entry["release"]),
                         ("FW", "4.0", "build 4.0", 3000,
                          publish_tool.hashlib.md5(text).hexdigest(),
                          True, 1))
        self.assertEqual(self.releases()["0581"], 1)
        given = json.loads(release)
        self.assertEqual(self.served("0581"),
                         publish_tool.reply_body("FW", "build 4.0", "4.0", text, given["sig"],
                                                 "0581", given["rel"]))
        # The next one replaces it, its release one up.
        self.assertEqual(self.post_release(self.sign("0581", "4.1", data[:100]))[0], 201)
        self.assertEqual((self.entry("0581")["version"], self.entry("0581")["release"]), ("4.1", 2))
        self.server_reads_catalogue()
        # The largest image the updater takes goes through the body's bound.
        largest = bytes(range(256)) * (200000 // 256) + b"\xa5" * (200000 % 256)
        status, _, body = self.post_release(self.sign("0581", "4.2", largest))
        self.assertEqual(status, 201, body)
        self.assertIn(b"SIZE:400000\r\n", self.served("0581"))
        # The operators see the API's replies apart from the others.
        status, _, metrics = self.call("GET", "/metrics", token=None)
        self.assertEqual(status, 200)
        self.assertRegex(metrics, rb'\nvmc_http_replies_total\{script="api",status="201"\} [3-9]')

    def test_a_rollout_starts_promotes_and_halts_through_publish(self):
        self.assertEqual(self.post_release(self.sign("0582", "1.0", b"\x01" * 64))[0], 201)
        rollout = self.sign("0582", "2.0", b"\x02" * 64,
                            extra=["--rollout", "30", "--halt-failures", "5"])
        status, _, body = self.post_release(rollout)
        self.assertEqual(status, 201, body)
        [started] = self.rollouts("0582")
        self.assertEqual((started["version"], started["percent"], started["state"],
                          started["halt_failures"], started["halt_share"], started["served"],
                          started["successes"], started["failures"]),
                         ("2.0", 30, "active", 5, 10, 0, 0, 0))
        self.assertEqual(self.entry("0582")["version"], "1.0")  # until it is promoted
        # One active rollout per prefix.
        status, _, body = self.post_release(self.sign("0582", "2.1", b"\x03" * 64,
                                                      release=self.releases()["0582"] + 1,
                                                      extra=["--rollout", "10"]))
        self.assertEqual((status, body["error"]), (409, "conflict"), body)
        self.assertIn("a rollout for 0582 is active", body["reason"])

        status, _, body = self.call("POST", "/api/v1/rollouts/0582/promote")
        self.assertEqual(status, 200, body)
        self.assertEqual(self.rollouts("0582")[0]["state"], "promoted")
        self.assertEqual((self.entry("0582")["version"], self.entry("0582")["release"]), ("2.0", 2))
        given = json.loads(rollout)
        self.assertEqual(self.served("0582"),
                         publish_tool.reply_body("FW", "build 2.0", "2.0",
                                                 (b"\x02" * 64).hex().upper().encode(),
                                                 given["sig"], "0582", given["rel"]))

        self.assertEqual(self.post_release(self.sign("0582", "3.0", b"\x04" * 64,
                                                     extra=["--rollout", "50"]))[0], 201)
        status, _, body = self.call("POST", "/api/v1/rollouts/0582/halt")
        self.assertEqual(status, 200, body)
        self.assertEqual([r["state"] for r in self.rollouts("0582")], ["promoted", "halted"])
        self.assertEqual(self.entry("0582")["version"], "2.0")
        for end in ("promote", "halt"):  # nothing left to end
            status, _, body = self.call("POST", "/api/v1/rollouts/0582/" + end)
            self.assertEqual((status, body["error"]), (409, "conflict"), body)
            self.assertIn("no active rollout for 0582", body["reason"])
        self.server_reads_catalogue()

    def test_the_default_entry_has_its_rollouts_too(self):
        status, _, body = self.post_release(self.sign("*", "9.0", b"\x0e" * 32,
                                                      extra=["--rollout", "5"]))
        self.assertEqual(status, 201, body)
        self.assertEqual([r["state"] for r in self.rollouts("*")], ["active"])
        status, _, body = self.call("POST", "/api/v1/rollouts/%2A/halt")
        self.assertEqual(status, 200, body)
        self.assertEqual([r["state"] for r in self.rollouts("*")], ["halted"])
        self.assertEqual(self.entry("*")["version"], "1.1600")

    def test_the_token_file_in_the_state_folder_is_the_workers_alone(self):
        copy = os.stat(os.path.join(self.state, "api-tokens"))
        self.assertEqual(copy.st_mode & 0o027, 0)
        with open(os.path.join(self.state, "api-tokens")) as f, open(self.tokens) as given:
            self.assertEqual(f.read(), given.read())

    def test_releases_refused_leave_the_catalogue_as_it_was(self):
        data = b"\x55" * 500
        self.assertEqual(self.post_release(self.sign("0583", "1.0", data))[0], 201)
        good = json.loads(self.sign("0583", "1.1", data))
        text = data.hex().upper().encode()
        expired = firmware_signature.sign_release(VENDOR_KEY, "0583", "FW", "1.1",
                                                  good_release(good), int(time.time()) - 60,
                                                  "entry", text)
        candidate = firmware_signature.sign_release(VENDOR_KEY, "0583", "FW", "1.1",
                                                    good_release(good), int(time.time()) + 3600,
                                                    "candidate", text)
        other = json.loads(self.sign("0583", "1.1", data, key=OTHER_KEY))
        cases = [
            # (what is wrong, the release file's changes, status, in the reason)
            ("signed with another key", {"sig": other["sig"], "rel": other["rel"]}, 422,
             "SIG does not verify"),
            ("VER not the one signed", {"version": "1.2"}, 422, "SIG does not verify"),
            ("an image byte changed", {"image": base64.b64encode(b"\x56" + data[1:]).decode()},
             422, "SIG does not verify"),
            ("SIG for another prefix", {"prefix": "0584"}, 422, "SIG was made for the prefix"),
            ("release signed for a candidate", {"rel": candidate}, 422, "signed for candidate"),
            ("release expired", {"rel": expired}, 422, "expired"),
            ("a rollout without its candidate's release", {"rollout": 10}, 422,
             "candidate_rel missing"),
            ("a candidate's release without a rollout", {"candidate_rel": candidate}, 422,
             "candidate_rel without rollout"),
            ("a share of 100 percent", {"rollout": 100, "candidate_rel": candidate}, 422,
             "1 to 99 percent"),
            ("no release line", {"rel": None}, 422, "rel missing"),
            ("TYPE without FW", {"type": "XX"}, 422, "TYPE without FW"),
            ("an empty object", "{}", 422, "missing"),
            ("an unknown field", {"extra": 1}, 422, "unknown field"),
            ("the image not base64", {"image": "!!!"}, 422, "not base64"),
            ("a release not above the prefix's", None, 409, "release 1 is not above 0583's"),
        ]
        before = self.listing()
        for what, changes, status, reason in cases:
            with self.subTest(what):
                if changes is None:
                    body = self.sign("0583", "1.1", data, release=1)
                elif isinstance(changes, str):
                    body = changes
                else:
                    changed = dict(good, **changes)
                    body = json.dumps({k: v for k, v in changed.items() if v is not None})
                got_status, got, reply = self.post_release(body)
                self.assertEqual(got_status, status, reply)
                self.assertEqual(got["content-type"], "application/json")
                self.assertEqual(sorted(reply), ["error", "reason"])
                self.assertIn(reason, reply["reason"])
                self.assertEqual(self.listing(), before)
        self.assertEqual(self.post_release(json.dumps(good))[0], 201)

    def test_refusals_carry_their_status_and_a_json_reason(self):
        release = self.sign("0585", "1.0", b"\x07" * 10)
        # (what, method, path, token, body, status, error)
        cases = [
            ("no token", "GET", "/api/v1/entries", None, None, 401, "unauthorized"),
            ("a wrong token", "GET", "/api/v1/entries", "vmcapi_" + "A" * 43, None, 401,
             "unauthorized"),
            ("a wrong token on a write", "POST", "/api/v1/releases", "nope", release, 401,
             "unauthorized"),
            ("a read token on a write", "POST", "/api/v1/releases", self.read_token, release, 403,
             "forbidden"),
            ("a read token on a halt", "POST", "/api/v1/rollouts/0585/halt", self.read_token, None,
             403, "forbidden"),
            ("malformed JSON", "POST", "/api/v1/releases", True, b'{"prefix": "0585",', 400,
             "bad request"),
            ("a JSON list", "POST", "/api/v1/releases", True, b"[1, 2]", 400, "bad request"),
            ("a JSON text", "POST", "/api/v1/releases", True, b'"release"', 400, "bad request"),
            ("an empty body", "POST", "/api/v1/releases", True, b"", 400, "bad request"),
            ("a body over the bound", "POST", "/api/v1/releases", True,
             b'{"image": "' + b"A" * MAX_BODY_BYTES + b'"}', 413, "too large"),
            ("an unknown route", "GET", "/api/v1/firmware", True, None, 404, "not found"),
            ("a prefix that is none", "POST", "/api/v1/rollouts/05zz/halt", True, None, 404,
             "not found"),
            ("a GET of a write", "GET", "/api/v1/releases", True, None, 405, "method not allowed"),
            ("a POST of a read", "POST", "/api/v1/entries", True, b"{}", 405,
             "method not allowed"),
            ("an unknown parameter", "GET", "/api/v1/reports?vmc=05", True, None, 400,
             "bad request"),
            ("a parameter where none is taken", "GET", "/api/v1/entries?prefix=05", True, None,
             400, "bad request"),
        ]
        before = self.listing()
        for what, method, path, token, body, status, error in cases:
            with self.subTest(what):
                got_status, got, reply = self.call(method, path, body, token)
                self.assertEqual(got_status, status, reply)
                self.assertEqual(got["content-type"], "application/json")
                self.assertEqual((reply["error"], type(reply["reason"])), (error, str))
                if status == 401:
                    self.assertTrue(got["www-authenticate"].startswith("Bearer "))
                if status == 405:
                    self.assertIn(got["allow"], ("GET", "POST"))
        self.assertEqual(self.listing(), before)
        self.assertIsNone(self.entry("0585"))

    def test_every_write_is_recorded_with_the_token_name(self):
        self.assertEqual(self.post_release(self.sign("0586", "1.0", b"\x08" * 10))[0], 201)
        self.assertEqual(self.post_release(b"{", self.read_token)[0], 403)
        self.assertEqual(self.post_release(b"{")[0], 400)
        # Bodies past the bound: one PHP reads the length of, one nginx
        # refuses before any of it is read (a halt with it must not halt).
        self.assertEqual(self.post_release(b"{" + b" " * MAX_BODY_BYTES + b"}")[0], 413)
        status, got, reply = self.call("POST", "/api/v1/rollouts/*/halt", b"x" * 400000)
        self.assertEqual((status, got["content-type"], reply["error"]),
                         (413, "application/json", "too large"), reply)
        status, got, reply = self.call("GET", "/api/v1/entries", b"x" * 400000)
        self.assertEqual((status, reply["error"]), (413, "too large"), reply)
        status, _, body = self.call("GET", "/api/v1/writes", token=self.read_token)
        self.assertEqual(status, 200, body)
        newest = body["writes"][:5]
        self.assertEqual([(w["token"], w["route"], w["status"], w["method"]) for w in newest],
                         [("pipeline", "/api/v1/rollouts/*/halt", 413, "POST"),
                          ("pipeline", "/api/v1/releases", 413, "POST"),
                          ("pipeline", "/api/v1/releases", 400, "POST"),
                          ("dashboard", "/api/v1/releases", 403, "POST"),
                          ("pipeline", "/api/v1/releases", 201, "POST")])
        self.assertEqual(newest[0]["result"], "a body of at most %d bytes" % MAX_BODY_BYTES)
        self.assertIn("malformed JSON", newest[2]["result"])
        self.assertIn("added 0586", newest[4]["result"])
        self.assertTrue(newest[4]["at"] <= newest[0]["at"] <= utc_now())
        # A read is not a write.
        self.call("GET", "/api/v1/entries")
        self.assertEqual(self.call("GET", "/api/v1/writes")[2]["writes"][0], newest[0])
        # The vendor's page shows the last ones, as the API gives them.
        status, _, page = self.call("GET", "/vendor.php", token=None)
        self.assertEqual(status, 200)
        cells = Cells()
        cells.feed(page.decode("utf-8"))
        self.assertEqual(cells.tables["writes"],
                         [[w["at"], w["token"], w["route"], str(w["status"]), w["result"],
                           w["client"]] for w in body["writes"][:len(cells.tables["writes"])]])
        self.assertGreaterEqual(len(cells.tables["writes"]), 3)

    def test_reports_by_prefix_outcome_and_time_a_page_at_a_time(self):
        lines = []
        for i in range(130):
            failed = i % 3 == 0
            lines.append(records.line(vmc=identity("0591" if i < 70 else "0592"),
                                      device="/dev/ttyUSB%d" % i,
                                      outcome=6 if failed else 0,
                                      result="missing-acks" if failed else "updated"))
        for record_line in lines[:60]:
            self.post_report(record_line)
        time.sleep(0.02)
        middle = utc_now()
        time.sleep(0.02)
        for record_line in lines[60:]:
            self.post_report(record_line)

        def all_pages(query):
            found, page = [], "/api/v1/reports?" + query
            while page is not None:
                status, _, body = self.call("GET", page, token=self.read_token)
                self.assertEqual(status, 200, body)
                self.assertLessEqual(len(body["reports"]), PAGE_ROWS)
                found += body["reports"]
                page = body["next"]
            return found

        family = all_pages("prefix=0591")
        self.assertEqual(len(family), 70)
        self.assertEqual({r["device"] for r in family}, {"/dev/ttyUSB%d" % i for i in range(70)})
        self.assertEqual([r["received_at"] for r in family],
                         sorted((r["received_at"] for r in family), reverse=True))
        both = all_pages("prefix=059")
        self.assertEqual(len(both), 130)
        self.assertEqual(len({r["device"] for r in both}), 130)  # no row on two pages
        failed = all_pages("prefix=059&outcome=6")
        self.assertEqual(sorted(r["device"] for r in failed),
                         sorted("/dev/ttyUSB%d" % i for i in range(130) if i % 3 == 0))
        self.assertEqual({(r["outcome"], r["result"]) for r in failed}, {(6, "missing-acks")})
        later = all_pages("prefix=059&since=" + middle)
        self.assertEqual({r["device"] for r in later},
                         {"/dev/ttyUSB%d" % i for i in range(60, 130)})
        earlier = all_pages("prefix=0592&until=" + middle)
        self.assertEqual(earlier, [])
        window = all_pages("prefix=0591&outcome=0&since=%s&until=2999-01-01T00:00:00Z" % middle)
        self.assertEqual({r["device"] for r in window},
                         {"/dev/ttyUSB%d" % i for i in range(60, 70) if i % 3})
        first = self.call("GET", "/api/v1/reports?prefix=059", token=self.read_token)[2]
        self.assertEqual((len(first["reports"]), first["page"]), (PAGE_ROWS, 1))
        self.assertEqual(first["reports"][0]["vmc"], identity("0592"))
        for bad in ("prefix=05a", "outcome=12", "outcome=x", "since=2026-12-15",
                    "until=2026-02-30T00:00:00Z", "page=0", "page=x", "prefix=05&prefix[]=1"):
            with self.subTest(bad):
                status, _, body = self.call("GET", "/api/v1/reports?" + bad, token=self.read_token)
                self.assertEqual((status, body["error"]), (400, "bad request"), body)

    def test_two_publishes_at_once_end_cleanly(self):
        self.assertEqual(self.post_release(self.sign("0587", "1.0", b"\x09" * 800))[0], 201)
        for round_ in range(3):
            base = self.releases()["0587"]
            # Two pipelines at once: one the same release as the other (one of
            # them must be refused), or the next one (both may go in).
            bodies = [self.sign("0587", "%d.a" % round_, b"\x0a" * 900, release=base + 1),
                      self.sign("0587", "%d.b" % round_, b"\x0b" * 900,
                                release=base + 1 + round_ % 2)]
            barrier = threading.Barrier(2)

            def send(body):
                barrier.wait()
                return self.post_release(body)
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                results = list(pool.map(send, bodies))
            statuses = sorted(r[0] for r in results)
            with self.subTest(round_=round_):
                self.assertIn(statuses, ([201, 201], [201, 409]), results)
                if round_ % 2 == 0:
                    self.assertEqual(statuses, [201, 409], results)
                version = self.entry("0587")["version"]
                winners = [json.loads(b)["version"] for b, r in zip(bodies, results)
                           if r[0] == 201]
                self.assertIn(version, winners)
                won = [good_release(json.loads(b)) for b, r in zip(bodies, results)
                       if r[0] == 201]
                self.assertEqual(self.releases()["0587"], max(won))
                self.assertEqual(self.entry("0587")["release"], max(won))
                served = self.served("0587")
                self.assertIn(b"VER:%s\r\n" % version.encode(), served)
                self.server_reads_catalogue()


def good_release(release):
    return int(release["rel"].split("/")[0])


class Sqlite(ApiCase, unittest.TestCase):
    port = PORT


class Postgresql(ApiCase, unittest.TestCase):
    port = PORT + 1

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

    def test_zz_without_its_database_no_write_is_done(self):
        # Runs last (by name): the cluster is stopped for good.
        self.assertEqual(self.post_release(self.sign("0589", "1.0", b"\x0d" * 10))[0], 201)
        release = self.sign("0588", "1.0", b"\x0c" * 10)
        before = self.listing()
        self.cluster.stop_server()
        status, got, body = self.post_release(release)
        self.assertEqual((status, body["error"]), (503, "unavailable"), body)
        self.assertIn("recorded", body["reason"])
        self.assertEqual(self.listing(), before)
        # The updaters are served as ever.
        self.assertIn(b"VER:1.0\r\n", self.served("0589"))


class MigrationNumbers(unittest.TestCase):
    """The API's step of the schema is 005; the catalogue's step, numbered
    below it, came later (004): it still runs on a database that took 005
    first."""

    def migrate(self, dsn, folder):
        script = ("require $argv[1]; echo json_encode(db_migrate(db_connect($argv[2]), $argv[3]));")
        done = subprocess.run(["php", "-r", script, os.path.join(SERVER, "db.php"), dsn, folder],
                              capture_output=True, text=True, check=True)
        return json.loads(done.stdout)

    def test_a_lower_step_that_comes_later_still_runs_once(self):
        # A database of the API's server before the catalogue's step (004)
        # came: 004 runs on it once, after 005.
        scratch = tempfile.mkdtemp(prefix="migrations-test-")
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        dsn = "sqlite:" + os.path.join(scratch, "vmc.sqlite")
        earlier = os.path.join(scratch, "migrations")
        shutil.copytree(os.path.join(SERVER, "migrations"), earlier,
                        ignore=shutil.ignore_patterns("004-*"))
        self.assertEqual(self.migrate(dsn, earlier), [1, 2, 3, 5])
        self.assertEqual(self.migrate(dsn, os.path.join(SERVER, "migrations")), [4])
        self.assertEqual(self.migrate(dsn, os.path.join(SERVER, "migrations")), [])
        # Both steps' tables are there.
        done = subprocess.run(["php", "-r", "$db = new PDO($argv[1]); echo $db->query("
                               "'SELECT COUNT(*) FROM catalogue_version')->fetchColumn(),"
                               " $db->query('SELECT COUNT(*) FROM api_writes')->fetchColumn();",
                               dsn], capture_output=True, text=True, check=True)
        self.assertEqual(done.stdout, "10")


class Tokens(unittest.TestCase):
    """serve.sh api-token and --api-tokens: a token is shown once, kept hashed."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="api-tokens-test-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.file = os.path.join(self.dir, "tokens")

    def token(self, name, scope):
        return subprocess.run([SERVE, "api-token", self.file, name, scope], capture_output=True,
                              text=True)

    def test_the_file_keeps_the_sha256_of_each_token_never_the_token(self):
        made = self.token("pipeline", "write")
        self.assertEqual(made.returncode, 0, made.stderr)
        token = made.stdout.strip()
        self.assertRegex(token, r"\Avmcapi_[A-Za-z0-9_-]{43}\Z")
        with open(self.file) as f:
            text = f.read()
        self.assertEqual(text, "pipeline:write:%s\n"
                         % publish_tool.hashlib.sha256(token.encode()).hexdigest())
        self.assertEqual(os.stat(self.file).st_mode & 0o777, 0o600)
        self.assertNotEqual(self.token("other", "read").stdout, made.stdout)
        for name, scope, why in (("pipeline", "read", "already"), ("a:b", "read", "NAME"),
                                 ("x", "admin", "scope")):
            with self.subTest(name=name, scope=scope):
                done = self.token(name, scope)
                self.assertEqual(done.returncode, 2)
                self.assertIn(why, done.stderr)
        with open(self.file) as f:
            self.assertEqual(len(f.read().splitlines()), 2)

    @unittest.skipUnless(os.geteuid() == 0, "the workers are another user only when root starts")
    def test_started_by_root_the_api_needs_a_catalogue_the_workers_can_write(self):
        os.chmod(self.dir, 0o755)
        catalogue = os.path.join(self.dir, "catalogue")
        subprocess.run([sys.executable, os.path.join(SERVER, "make-catalogue.py"), catalogue,
                        "16"], check=True, capture_output=True)
        self.assertEqual(self.token("pipeline", "write").returncode, 0)
        state = os.path.join(self.dir, "server")
        done = subprocess.run([SERVE, "start", state, str(PORT + 2), catalogue, "--api-tokens",
                               self.file], capture_output=True, text=True)
        self.addCleanup(subprocess.run, [SERVE, "stop", state], capture_output=True)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("not writable by the workers' user", done.stderr)

    def test_start_refuses_a_token_file_it_cannot_take(self):
        catalogue = os.path.join(self.dir, "catalogue")
        subprocess.run([sys.executable, os.path.join(SERVER, "make-catalogue.py"), catalogue,
                        "16"], check=True, capture_output=True)
        for text, why in (("pipeline:write:" + "0" * 63 + "\n", "not NAME"),
                          ("pipeline:write:plain-token\n", "not NAME"),
                          ("a:read:%s\na:write:%s\n" % ("1" * 64, "2" * 64), "again"),
                          ("# none\n", "no token")):
            with self.subTest(text):
                with open(self.file, "w") as f:
                    f.write(text)
                done = subprocess.run([SERVE, "start", os.path.join(self.dir, "server"),
                                       str(PORT + 2), catalogue, "--api-tokens", self.file],
                                      capture_output=True, text=True)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(why, done.stderr)


if __name__ == "__main__":
    unittest.main()
