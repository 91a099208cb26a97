"""The vendor's page (vendor.php) in a real browser: headless Chromium loads it
from a server (serve.sh) that has had a set of requests and reports, and the
test reads what the page shows from the browser's own DOM; a screenshot is
kept in the test's output folder (VMC_TEST_OUTPUT). Also who may see it: a
user of the password file, the loopback address only when the vendor opens
it so, and behind a named proxy the client's own address.

Run by CTest: python3 -m unittest vendor_page_test (from this folder), with
VMC_TEST_PAGE_PORT set to a free loopback port.
"""

import base64
import csv
import hashlib
import html.parser
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import database_test  # noqa: E402  (the record line and the client of its own address)
import pg_cluster  # noqa: E402  (the workers' user)

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVER = os.path.join(ROOT, "tools", "update-server")
SERVE = os.path.join(SERVER, "serve.sh")
PUBLISH = os.path.join(SERVER, "publish")
PORT = int(os.environ.get("VMC_TEST_PAGE_PORT", "18164"))
OUTPUT = os.environ.get("VMC_TEST_OUTPUT") or tempfile.gettempdir()
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
# A headless Chromium starts in a few seconds; a busy machine gets generous room.
BROWSER_TIMEOUT_S = 120
# A value the page must show as text, never as markup.
HOSTILE = "<script>document.title='x'</script>"
# The runs reported began and ended long before the requests (made now).
START = "2020-01-01T10:00:00.000Z"
# The VMCs of the tests that add to the tables after the fill (and take
# their rows away again).
OWN = "05FF"
line = database_test.line
identity = database_test.identity


class Cells(html.parser.HTMLParser):
    """The text of each table cell by the table's class, and every element seen."""

    def __init__(self):
        super().__init__()
        self.tables, self.tags, self.table, self.row, self.cell = {}, [], None, None, None
        self.title = ""
        self.in_title = False
        # Each link (href, text); each SVG shape by its class, with its title;
        # the SVG elements' names.
        self.links, self.shapes, self.svg = [], {}, []
        self.href, self.shape = None, None

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        attrs = dict(attrs)
        if tag == "a":
            self.href = [attrs.get("href"), ""]
            self.links.append(self.href)
        elif tag == "rect" and attrs.get("class"):
            self.shape = [attrs, ""]
            self.shapes.setdefault(attrs["class"], []).append(self.shape)
        if tag in ("svg", "rect", "text", "line", "title"):
            self.svg.append(tag)
        if tag == "table":
            self.table = self.tables.setdefault(dict(attrs).get("class"), [])
        elif tag == "tr" and self.table is not None:
            self.row = []
        elif tag in ("td", "th") and self.row is not None:
            self.cell = ""
        self.in_title = tag == "title" and "svg" not in self.svg  # the page's, not a shape's

    def handle_endtag(self, tag):
        if tag == "a":
            self.href = None
        elif tag == "rect":
            self.shape = None
        if tag in ("td", "th") and self.cell is not None:
            self.row.append(self.cell)
            self.cell = None
        elif tag == "tr" and self.row is not None:
            if self.row and not all(c in ("Identity", "Version", "Rollout", "Day (UTC)",
                                          "Received (UTC)", "Asked (UTC)", "When (UTC)")
                                    for c in self.row[:1]):
                self.table.append(self.row)
            self.row = None
        elif tag == "table":
            self.table = None
        self.in_title = False

    def handle_data(self, data):
        if self.href is not None:
            self.href[1] += data
        if self.shape is not None:
            self.shape[1] += data
        if self.cell is not None:
            self.cell += data
        if self.in_title:
            self.title += data


class VendorPage(unittest.TestCase):
    # The browser reads the page from the loopback address, without a password.
    OPTIONS = ("--passwords", None, "--page-open-on-loopback")

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vendor-page-test-")
        os.chmod(cls.dir, 0o755)  # started by root, the server's workers are another user
        cls.cat = os.path.join(cls.dir, "catalogue")
        subprocess.run([sys.executable, os.path.join(SERVER, "make-catalogue.py"), cls.cat, "1600"],
                       check=True, capture_output=True)
        cls.passwords = os.path.join(cls.dir, "passwords")
        hashed = subprocess.run(["openssl", "passwd", "-6", "s3cret"], check=True,
                                capture_output=True, text=True).stdout.strip()
        with open(cls.passwords, "w") as f:
            f.write("# the vendor's users\nvendor:%s\n" % hashed)
        cls.state = os.path.join(cls.dir, "server")
        cls.start_server(*cls.OPTIONS)
        cls.fill()

    @classmethod
    def start_server(cls, *options):
        options = [cls.passwords if o is None else o for o in options]
        subprocess.run([SERVE, "start", cls.state, str(PORT), cls.cat, *options], check=True,
                       capture_output=True)

    @classmethod
    def query(cls, sql, *params):
        """Rows of sql on the server's database, as the workers' user."""
        script = ("$db = new PDO(getenv('VMC_DATABASE')); $s = $db->prepare($argv[1]);"
                  "$s->execute(array_slice($argv, 2));"
                  "echo json_encode($s->fetchAll(PDO::FETCH_NUM));")
        done = subprocess.run(["php", "-r", script, sql, *params], capture_output=True,
                              text=True, check=True, cwd="/", **pg_cluster.PgCluster().as_user,
                              env={"VMC_DATABASE": "sqlite:" + os.path.join(
                                  cls.state, "data", "vmc.sqlite"), "PATH": os.defpath})
        return json.loads(done.stdout)

    @classmethod
    def tearDownClass(cls):
        subprocess.run([SERVE, "stop", cls.state], capture_output=True)
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def post(cls, body):
        """A report, each from a loopback address of its own (nginx limits each)."""
        cls.sources = getattr(cls, "sources", 0) + 1
        connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30,
                                                source_address=("127.0.3.%d" % cls.sources, 0))
        try:
            connection.request("POST", "/report.php", body=body)
            reply = connection.getresponse()
            assert reply.status == 200, (reply.status, reply.read())
            reply.read()
        finally:
            connection.close()

    @classmethod
    def fill(cls):
        """Requests and reports: two VMCs of 05000640, three of a rollout under
        0571 (two failed: it halts), one with a hostile version text."""
        image = os.path.join(cls.dir, "new.bin")
        with open(image, "wb") as f:
            f.write(b"\x5A" * 100)
        for args in (["--version", "1.0"], ["--version", "2.0", "--rollout", "50",
                                            "--halt-failures", "2", "--halt-share", "50"]):
            subprocess.run([PUBLISH, cls.cat, image if "2.0" in args else os.path.join(
                cls.cat, "fw-1600.bin"), "--prefix", "0571", "--type", "FW", *args],
                check=True, capture_output=True)
        with open(os.path.join(cls.cat, "rollouts")) as f:
            cls.rollout = [l.split()[0] for l in f if not l.startswith("#")][0]
        candidate = hashlib.md5(b"5A" * 100).hexdigest()
        cls.a, cls.b = identity("05000640AA"), identity("05000640BB")
        in_share = [v for v in (identity("0571%04X" % i) for i in range(40))
                    if database_test.DatabaseCase.in_share(cls.rollout, v, 50)]
        cls.c, cls.d, cls.e = in_share[:3]
        for vmc in (cls.a, cls.b, cls.c, cls.d, cls.e):
            urllib.request.urlopen("http://127.0.0.1:%d/update.php?id=%s" % (PORT, vmc)).read()
        # The rollout counts the reports of VMCs it served: noted just after
        # each reply (a real run takes longer than this wait).
        deadline = time.monotonic() + 10
        while cls.query("SELECT COUNT(*) FROM rollout_served")[0][0] < 3:
            assert time.monotonic() < deadline, "the candidates served were never noted"
            time.sleep(0.05)
        cls.post(line(vmc=cls.a, start=START, end="2020-01-01T10:50:00.000Z"))
        cls.post(line(vmc=cls.b, outcome=6, result="missing-acks", ver=HOSTILE,
                      start=START, end="2020-01-01T10:51:00.000Z"))
        cls.post(line(vmc=cls.c, ver="2.0", sum=candidate, start=START,
                      end="2020-01-01T10:52:00.000Z"))
        cls.post(line(vmc=cls.d, ver="2.0", sum=candidate, outcome=8, result="link-lost",
                      start=START, end="2020-01-01T10:53:00.000Z"))
        cls.post(line(vmc=cls.e, ver="2.0", sum=candidate, outcome=6, result="missing-acks",
                      start=START, end="2020-01-01T10:54:00.000Z"))

    def browse(self, query="", screenshot=None):
        """What Chromium shows for vendor.php?query: its DOM after loading, read
        back; with screenshot, a picture of it kept in OUTPUT."""
        profile = tempfile.mkdtemp(prefix="chromium-", dir=self.dir)
        cluster = pg_cluster.PgCluster()
        if cluster.as_user:
            os.chown(profile, cluster.uid, cluster.gid)
        args = [CHROMIUM, "--headless=new", "--disable-gpu", "--no-first-run",
                "--user-data-dir=" + os.path.join(profile, "profile"), "--window-size=1400,1100"]
        if cluster.as_user:
            args.append("--no-sandbox")  # as another user than root, in a throw-away profile
        shot = os.path.join(profile, "shot.png")
        args += ["--screenshot=" + shot] if screenshot else ["--dump-dom"]
        done = subprocess.run(args + ["http://127.0.0.1:%d/vendor.php%s" % (PORT, query)],
                              env={"HOME": profile, "PATH": os.defpath}, cwd=profile,
                              capture_output=True, text=True, timeout=BROWSER_TIMEOUT_S,
                              **cluster.as_user)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        if screenshot:
            with open(shot, "rb") as f:
                picture = f.read()
            self.assertTrue(picture.startswith(b"\x89PNG\r\n\x1a\n"))
            os.makedirs(OUTPUT, exist_ok=True)
            with open(os.path.join(OUTPUT, screenshot), "wb") as f:
                f.write(picture)
            print("\nscreenshot: %s" % os.path.join(OUTPUT, screenshot), file=sys.stderr)
            return None
        page = Cells()
        page.feed(done.stdout)
        return page

    def test_the_page_shows_the_vmcs_the_counts_and_the_rollout(self):
        page = self.browse()
        self.assertEqual(page.title, "VMC update server")
        seen = {row[0]: row[1:] for row in page.tables["vmcs"]}
        self.assertEqual(seen[self.a][:3], ["1.1600", "1.1600", "0 updated"])
        # Last heard of: when the server got its request or its report (now);
        # beside it the run's end by the client's clock.
        self.assertRegex(seen[self.a][3], r"\A\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\Z")
        self.assertGreater(seen[self.a][3], "2026-")
        self.assertEqual(seen[self.a][4], "2020-01-01T10:50:00.000Z")
        self.assertEqual(seen[self.b][:3], ["1.1600", HOSTILE, "6 missing-acks"])
        self.assertEqual(seen[self.c][:3], ["2.0", "2.0", "0 updated"])
        self.assertEqual(seen[self.d][:3], ["2.0", "2.0", "8 link-lost"])
        self.assertEqual(seen[self.e][:3], ["2.0", "2.0", "6 missing-acks"])
        self.assertEqual(len(seen), 5)
        self.assertEqual(sorted(page.tables["counts"]), sorted([
            ["1.1600", "0 updated", "1", "1"], [HOSTILE, "6 missing-acks", "1", "1"],
            ["2.0", "0 updated", "1", "1"], ["2.0", "6 missing-acks", "1", "1"],
            ["2.0", "8 link-lost", "1", "1"]]))
        [rollout] = page.tables["rollouts"]
        self.assertEqual(rollout[:8], [self.rollout, "0571", "2.0", "50%", "3", "1", "2",
                                       "2 and 50%"])
        self.assertRegex(rollout[8], r"\Ahalted by itself 20\d\d-.*Z: 2 of 3 VMCs failed "
                         r"\(missing acknowledgements, lost link\); threshold 2 and 50%\Z")
        # The hostile text is a cell's text: no element came of it.
        self.assertNotIn("script", page.tags)
        self.assertNotIn("img", page.tags)

    def test_the_chart_shows_the_runs_per_day_and_the_bars_each_rollout(self):
        page = self.browse()
        today = time.strftime("%Y-%m-%d", time.gmtime())
        # Today's column: a bar per outcome, stacked, each titled with its runs
        # (the hostile VER is a run of 6 like the others: no element of it).
        runs = sorted(title for _, title in page.shapes["run"])
        self.assertEqual(runs, ["%s: 1 8 link-lost" % today, "%s: 2 0 updated" % today,
                                "%s: 2 6 missing-acks" % today])
        heights = {title.split()[3]: float(attrs["height"]) for attrs, title in page.shapes["run"]}
        self.assertEqual(heights["updated"], heights["missing-acks"])
        self.assertAlmostEqual(heights["link-lost"] * 2, heights["updated"], places=0)
        # The rollout's bars: three served, one updated, two failed, and the
        # failures at the threshold (2): the bar full.
        self.assertEqual([t for _, t in page.shapes["served"]], ["3 VMCs served"])
        self.assertEqual([t for _, t in page.shapes["succeeded"]], ["1 updated"])
        self.assertEqual([t for _, t in page.shapes["failed"]], ["2 failed"])
        [(attrs, title)] = page.shapes["to-threshold"]
        self.assertEqual(title, "2 of 2 failures where it halts (50% of the runs)")
        [(served, _)] = page.shapes["served"]
        self.assertEqual(float(attrs["width"]), float(served["width"]))
        [(ok, _)] = page.shapes["succeeded"]
        self.assertAlmostEqual(float(ok["width"]) * 3, float(served["width"]), places=0)
        self.assertIn("svg", page.svg)
        self.assertNotIn("script", page.tags)

    def test_each_vmc_links_to_its_history(self):
        page = self.browse()
        links = {text: href for href, text in page.links}
        self.assertEqual(links[self.b], "vendor.php?vmc=" + self.b)
        history = self.browse("?vmc=" + self.b)
        self.assertEqual(history.title, "VMC " + self.b)
        [run] = history.tables["runs"]
        self.assertEqual(run[1:2] + run[2:3] + run[4:6],
                         [START, "2020-01-01T10:51:00.000Z", HOSTILE, "6 missing-acks"])
        [request] = history.tables["requests"]
        self.assertEqual(request[1:3], ["1.1600", "200"])
        self.assertNotIn("script", history.tags)
        # One that was never heard of has an empty history; a bad identity is 400.
        empty = self.browse("?vmc=" + identity("05ABCDEF"))
        self.assertEqual(empty.tables["runs"], [["none"]])
        for query in ("?vmc=" + self.b.lower(), "?vmc=05", "?vmc=%s&prefix=05" % self.b,
                      "?csv=other", "?vmc=%s&csv=vmcs" % self.b):
            with self.subTest(query):
                self.assertEqual(self.fetch(query), 400)

    def test_each_table_gives_its_csv_of_what_it_shows(self):
        for query, tables in (("?prefix=0571", ("vmcs", "counts", "days", "rollouts", "writes")),
                              ("?vmc=" + self.b, ("runs", "requests"))):
            page = self.browse(query)
            csv_links = [href for href, text in page.links if text == "CSV"]
            self.assertEqual(len(csv_links), len(tables))
            for table in tables:
                with self.subTest(query=query, table=table):
                    href = [h for h in csv_links if h.endswith("csv=" + table)]
                    self.assertEqual(len(href), 1, csv_links)
                    status, body = self.fetch(href[0][len("vendor.php"):], body=True)
                    self.assertEqual(status, 200)
                    rows = list(csv.reader(body.decode("utf-8").splitlines()))
                    shown = [[c if c != "-" else "" for c in row] for row in page.tables[table]]
                    if shown == [["none"]]:
                        shown = []
                    self.assertEqual(rows[1:], shown)

    def test_a_csv_cell_is_never_a_formula(self):
        try:
            self.post(line(vmc=identity(OWN), ver="=HYPERLINK(\"x\")", start=START,
                           end="2020-01-01T11:00:00.000Z"))
            status, body = self.fetch("?prefix=%s&csv=counts" % OWN, body=True)
            self.assertEqual(status, 200)
            rows = list(csv.reader(body.decode("utf-8").splitlines()))
            self.assertEqual(rows[1][0], "'=HYPERLINK(\"x\")")
        finally:
            self.forget_own()

    def test_filters_by_prefix_and_outcome(self):
        page = self.browse("?prefix=0571&outcome=6")
        self.assertEqual([row[0] for row in page.tables["vmcs"]], [self.e])
        self.assertEqual(page.tables["counts"], [["2.0", "6 missing-acks", "1", "1"]])
        self.assertEqual(len(page.tables["rollouts"]), 1)
        page = self.browse("?prefix=05000640")
        self.assertEqual(sorted(row[0] for row in page.tables["vmcs"]), sorted([self.a, self.b]))
        self.assertEqual(page.tables["rollouts"], [["none"]])

    def test_screenshots_are_kept(self):
        self.browse(screenshot="vendor-page.png")
        self.assertGreater(os.path.getsize(os.path.join(OUTPUT, "vendor-page.png")), 1000)
        self.browse("?vmc=" + self.b, screenshot="vendor-vmc.png")
        self.assertGreater(os.path.getsize(os.path.join(OUTPUT, "vendor-vmc.png")), 1000)

    def fetch(self, query="", source="127.0.0.1", password=None, forwarded=None, body=False):
        """Status of vendor.php (and its body, with body) asked from a loopback
        address of its own, with forwarded as its X-Forwarded-For."""
        connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30,
                                                source_address=(source, 0))
        headers = {}
        if password is not None:
            headers["Authorization"] = "Basic " + base64.b64encode(password.encode()).decode()
        if forwarded is not None:
            headers["X-Forwarded-For"] = forwarded
        try:
            connection.request("GET", "/vendor.php" + query, headers=headers)
            reply = connection.getresponse()
            text = reply.read()
            return (reply.status, text) if body else reply.status
        finally:
            connection.close()

    def test_bad_filters_are_400(self):
        for query in ("?prefix=XYZ", "?outcome=12", "?outcome=-1", "?prefix[]=05", "?sort=vmc",
                      "?prefix=%3Cscript%3E", "?page=-1"):
            with self.subTest(query):
                self.assertEqual(self.fetch(query), 400)

    # Who gets the page: (serve.sh's options, [(source, X-Forwarded-For,
    # user:password, status)]). A proxy on this machine (127.0.0.5) passes
    # every client on from a loopback address.
    ACCESS = [
        (("--passwords", None), [
            ("127.0.0.1", None, None, 401),  # a local proxy's outsider: no way in
            ("127.0.0.1", None, "vendor:s3cret", 200),
            ("127.0.0.2", None, "vendor:s3cret", 200),
            ("127.0.0.2", None, "vendor:wrong", 401),
            ("127.0.0.2", None, "other:s3cret", 401)]),
        (("--passwords", None, "--page-open-on-loopback"), [
            ("127.0.0.1", None, None, 200),
            ("127.0.0.2", None, None, 401),
            ("127.0.0.2", "127.0.0.1", None, 401),  # the header of one not named: nothing
            ("127.0.0.2", None, "vendor:s3cret", 200)]),
        ((), [
            ("127.0.0.1", None, None, 403),
            ("127.0.0.2", None, "vendor:s3cret", 403)]),
        (("--passwords", None, "--page-open-on-loopback", "--proxy", "127.0.0.5"), [
            ("127.0.0.5", "203.0.113.7", None, 401),
            ("127.0.0.5", "127.0.0.1, 203.0.113.7", None, 401),  # the proxy added the last
            ("127.0.0.5", "203.0.113.7", "vendor:s3cret", 200),
            ("127.0.0.5", "127.0.0.1", None, 200),
            ("127.0.0.1", "203.0.113.7", None, 200)]),
    ]

    def test_who_may_see_the_page(self):
        try:
            for options, cases in self.ACCESS:
                self.start_server(*options)
                for source, forwarded, password, status in cases:
                    with self.subTest(options=options, source=source, forwarded=forwarded,
                                      password=password):
                        self.assertEqual(self.fetch(source=source, password=password,
                                                    forwarded=forwarded), status)
        finally:
            self.start_server(*self.OPTIONS)

    def test_behind_a_named_proxy_each_client_has_its_own_report_limit(self):
        def post(client, blocks):
            connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30,
                                                    source_address=("127.0.0.5", 0))
            try:
                connection.request("POST", "/report.php", headers={"X-Forwarded-For": client},
                                   body=line(vmc=identity(OWN), blocks=blocks))
                reply = connection.getresponse()
                reply.read()
                return reply.status
            finally:
                connection.close()

        try:
            self.start_server(*self.OPTIONS, "--proxy", "127.0.0.5")
            statuses = [post("198.51.100.1", i) for i in range(45)]
            self.assertIn(429, statuses)  # an outsider's flood meets the limit
            self.assertEqual(post("198.51.100.2", 1000), 200)  # a VMC's own report does not
            self.assertEqual(self.query("SELECT client FROM reports WHERE blocks = 1000"),
                             [["198.51.100.2"]])
        finally:
            self.forget_own()
            self.start_server(*self.OPTIONS)

    def forget_own(self):
        """The rows of the VMCs under OWN go: the page's tables are as filled."""
        for table in ("reports", "vmcs"):
            self.query("DELETE FROM %s WHERE vmc LIKE '%s%%'" % (table, OWN))

    def test_the_last_run_is_the_last_the_server_heard_of(self):
        self.addCleanup(self.forget_own)
        vmc, later = identity(OWN + "F1"), identity(OWN + "F2")
        self.post(line(vmc=vmc, start="2036-01-01T00:00:00.000Z", end="2036-01-01T00:01:00.000Z",
                       outcome=6, result="missing-acks"))
        self.post(line(vmc=vmc, start=START, end="2020-01-01T10:59:00.000Z"))
        self.post(line(vmc=later, start=START, end="2020-01-01T10:58:00.000Z"))
        status, text = self.fetch(body=True)
        self.assertEqual(status, 200)
        page = Cells()
        page.feed(text.decode())
        rows = page.tables["vmcs"]
        seen = {row[0]: row[1:] for row in rows}
        self.assertEqual(seen[vmc][2:3] + seen[vmc][4:], ["0 updated", "2020-01-01T10:59:00.000Z"])
        order = [row[0] for row in rows]
        self.assertLess(order.index(later), order.index(vmc))

    def test_a_password_file_with_a_plain_password_is_refused(self):
        plain = os.path.join(self.dir, "plain")
        with open(plain, "w") as f:
            f.write("vendor:{PLAIN}s3cret\n")
        done = subprocess.run([SERVE, "start", os.path.join(self.dir, "other"), str(PORT + 1),
                               self.cat, "--passwords", plain], capture_output=True, text=True)
        self.assertEqual(done.returncode, 2)
        self.assertIn("plain text is refused", done.stderr)


if __name__ == "__main__":
    unittest.main()
