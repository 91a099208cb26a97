#!/usr/bin/env python3
"""The vendor's page at a large fleet: for each number of request rows, a
server (serve.sh, as the tests start it) over a database that holds that many
rows from a tenth as many VMCs (at most 1,000,000), spread over the days
kept, and a hundredth as many run reports; prints the time the page takes
(first page, a prefix's page, an outcome's page, a page deep in the list)
and the database's size. Loopback only; asserts nothing about time.

    bench/server/page.py [--database sqlite|pgsql|both] [ROWS ...]
                                    (defaults: both, 100000 1000000)

10,000,000 rows take several minutes to make on each database: give it as
ROWS when wanted (bench/server/page.py 10000000).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVER = os.path.join(ROOT, "tools", "update-server")
SERVE = os.path.join(SERVER, "serve.sh")
sys.path.insert(0, os.path.join(ROOT, "tests", "server"))
import pg_cluster  # noqa: E402  (a private PostgreSQL, the workers' user)

PORT = 18152
# A VMC asks about ten times in the days kept; no more VMCs than a large fleet.
REQUESTS_PER_VMC = 10
MAX_VMCS = 1000000
# One run report for this many requests.
REQUESTS_PER_REPORT = 100
# The rows lie within the days the server keeps (db.php, REQUEST_KEEP_DAYS).
SPAN_S = 29 * 86400
# Each page is asked this many times; the median is printed.
TIMES = 3
PAGES = [("first page", ""), ("prefix 05000", "?prefix=05000"), ("outcome 6", "?outcome=6"),
         ("page 100", "?page=100")]

# Rows made by the database itself: {rows} requests, {vmcs} VMCs, {reports} reports.
FILL = {
    "sqlite": [
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {rows} - 1)"
        " INSERT INTO requests (at, vmc, prefix, ver, status, instance, rollout)"
        " SELECT strftime('%Y-%m-%dT%H:%M:%S.000Z', {start} + i * {span} / {rows}, 'unixepoch'),"
        " printf('05%0116X', i % {vmcs}), '', '1.0', 200, 'bench', NULL FROM n",
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {reports} - 1)"
        " INSERT INTO reports SELECT printf('%064X', i),"
        " strftime('%Y-%m-%dT%H:%M:%S.000Z', {start} + i * {span} / {reports}, 'unixepoch'),"
        " 'bench', '127.0.0.1', '2026-01-01T00:00:00.000Z', '2026-01-01T00:01:00.000Z',"
        " 'vmc-flash', '2.0.0', 'COM1', '/dev/ttyUSB0', printf('05%0116X', i % {vmcs}),"
        " 'h:80', 1, 200, 'FW', '1.0', 3200, '', 'server', 4, 0, CASE WHEN i % 7 = 0 THEN 6"
        " ELSE 0 END, CASE WHEN i % 7 = 0 THEN 'missing-acks' ELSE 'updated' END FROM n",
    ],
    "pgsql": [
        "INSERT INTO requests (at, vmc, prefix, ver, status, instance, rollout)"
        " SELECT to_char(to_timestamp({start} + i::bigint * {span} / {rows}) AT TIME ZONE 'UTC',"
        " 'YYYY-MM-DD\"T\"HH24:MI:SS\".000Z\"'), '05' || lpad(upper(to_hex(i % {vmcs})), 116,"
        " '0'), '', '1.0', 200, 'bench', NULL FROM generate_series(0, {rows} - 1) i",
        "INSERT INTO reports SELECT lpad(to_hex(i), 64, '0'),"
        " to_char(to_timestamp({start} + i::bigint * {span} / {reports}) AT TIME ZONE 'UTC',"
        " 'YYYY-MM-DD\"T\"HH24:MI:SS\".000Z\"'), 'bench', '127.0.0.1',"
        " '2026-01-01T00:00:00.000Z', '2026-01-01T00:01:00.000Z', 'vmc-flash', '2.0.0', 'COM1',"
        " '/dev/ttyUSB0', '05' || lpad(upper(to_hex(i % {vmcs})), 116, '0'), 'h:80', 1, 200,"
        " 'FW', '1.0', 3200, '', 'server', 4, 0, CASE WHEN i % 7 = 0 THEN 6 ELSE 0 END,"
        " CASE WHEN i % 7 = 0 THEN 'missing-acks' ELSE 'updated' END"
        " FROM generate_series(0, {reports} - 1) i",
    ],
}
# What the server keeps as the rows come in, made from the rows at once.
SUMMARIES = [
    "INSERT INTO vmcs (vmc, heard_at, served, served_at)"
    " SELECT vmc, MAX(at), '1.0', MAX(at) FROM requests GROUP BY vmc",
    "UPDATE vmcs SET run_ver = '1.0', outcome = CASE WHEN SUBSTR(vmc, 118, 1) = '7' THEN 6"
    " ELSE 0 END, result = 'updated', run_received = heard_at, run_end = heard_at"
    " WHERE vmc IN (SELECT vmc FROM reports)",
    "INSERT INTO request_days (day, ver, status, requests) SELECT SUBSTR(at, 1, 10), ver,"
    " status, COUNT(*) FROM requests GROUP BY SUBSTR(at, 1, 10), ver, status",
]
SIZE = {
    "sqlite": "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()",
    "pgsql": "SELECT pg_database_size(current_database())",
}


def php(dsn, statements, as_user):
    """Runs statements on the database as the workers' user; the last one's
    first value."""
    script = ("$db = new PDO(getenv('VMC_DATABASE'));"
              "$db->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_EXCEPTION); $v = null;"
              "foreach (array_slice($argv, 1) as $s) { $r = $db->query($s);"
              " $v = $r->columnCount() ? $r->fetchColumn() : null; }"
              "echo $v;")
    done = subprocess.run(["php", "-d", "memory_limit=-1", "-r", script, *statements],
                          capture_output=True, text=True, check=False, cwd="/",
                          env={"VMC_DATABASE": dsn, "PATH": os.defpath}, **as_user)
    if done.returncode != 0:
        raise RuntimeError("page.py: the database refused: %s" % (done.stderr or done.stdout))
    return done.stdout


def page_time(query):
    url = "http://127.0.0.1:%d/vendor.php%s" % (PORT, query)
    times = []
    for _ in range(TIMES):
        began = time.monotonic()
        with urllib.request.urlopen(url, timeout=600) as reply:
            body = reply.read()
            if reply.status != 200 or b"VMCs seen" not in body:
                raise RuntimeError("the page did not answer: %d" % reply.status)
        times.append(time.monotonic() - began)
    return statistics.median(times)


def bench(kind, rows, work, catalogue):
    cluster = pg_cluster.PgCluster()
    state = os.path.join(work, "%s-%d" % (kind, rows))
    if kind == "pgsql":
        cluster.start()
        dsn = cluster.dsn
    else:
        dsn = "sqlite:" + os.path.join(state, "data", "vmc.sqlite")
    try:
        start = [SERVE, "start", state, str(PORT), catalogue, "--page-open-on-loopback"]
        if kind == "pgsql":
            start += ["--database", dsn]
        subprocess.run(start, check=True, capture_output=True)
        vmcs = min(MAX_VMCS, max(1, rows // REQUESTS_PER_VMC))
        values = {"rows": rows, "vmcs": vmcs, "reports": max(1, rows // REQUESTS_PER_REPORT),
                  "start": int(time.time()) - SPAN_S - 3600, "span": SPAN_S}
        began = time.monotonic()
        php(dsn, [s.format(**values) for s in FILL[kind]] + SUMMARIES
            + ["ANALYZE"], cluster.as_user)
        filled = time.monotonic() - began
        size = int(php(dsn, [SIZE[kind]], cluster.as_user))
        figures = [page_time(query) for _, query in PAGES]
        print("%-7s %11d %9d %9.1f %9.1f  %s" % (kind, rows, vmcs, size / 1e6, filled,
                                               "  ".join("%8.3f" % f for f in figures)),
              flush=True)
    finally:
        subprocess.run([SERVE, "stop", state], capture_output=True)
        if kind == "pgsql":
            cluster.stop()
        shutil.rmtree(state, ignore_errors=True)


def main(argv):
    parser = argparse.ArgumentParser(prog="page.py", description=__doc__.split("\n")[0])
    parser.add_argument("--database", choices=("sqlite", "pgsql", "both"), default="both")
    parser.add_argument("rows", nargs="*", type=int, default=[100000, 1000000])
    args = parser.parse_args(argv)
    kinds = ("sqlite", "pgsql") if args.database == "both" else (args.database,)
    work = tempfile.mkdtemp(prefix="vmc-bench-page.")
    os.chmod(work, 0o755)  # started by root, the workers (vmc-update) read the catalogue
    try:
        catalogue = os.path.join(work, "catalogue")
        subprocess.run([sys.executable, os.path.join(SERVER, "make-catalogue.py"), catalogue,
                        "1600"], check=True, capture_output=True)
        print("the vendor's page, %d VMCs a page, median of %d, seconds; %d cores"
              % (500, TIMES, os.cpu_count()))
        print("%-7s %11s %9s %9s %9s  %s" % ("db", "requests", "VMCs", "size MB", "fill s",
                                             "  ".join("%8s" % name[:8] for name, _ in PAGES)))
        for rows in args.rows:
            for kind in kinds:
                bench(kind, rows, work, catalogue)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
