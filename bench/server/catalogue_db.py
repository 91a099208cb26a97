#!/usr/bin/env python3
"""The update server on the catalogue in the database, for bench/server/run.sh:
a private PostgreSQL cluster (as the tests make it) holding the catalogue
(serve.sh import) and ROWS request rows (as bench/server/page.py makes them),
an instance on it (serve.sh start --catalogue-database) on PORT, and one on
the same database but the catalogue's folder on PORT + 1: what the catalogue
in the database costs, apart from what the database's rows cost.

    bench/server/catalogue_db.py start WORK PORT CATALOGUE ROWS
    bench/server/catalogue_db.py stop WORK
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
SERVE = os.path.join(ROOT, "tools", "update-server", "serve.sh")
sys.path.insert(0, HERE)
import page  # noqa: E402  (the rows, and pg_cluster)


def start(work, port, catalogue, rows):
    os.makedirs(work, mode=0o755)
    cluster = page.pg_cluster.PgCluster()
    cluster.start()
    with open(os.path.join(work, "cluster"), "w") as f:
        f.write(cluster.folder)
    state = os.path.join(work, "server")
    subprocess.run([SERVE, "import", state, catalogue, "--database", cluster.dsn], check=True,
                   capture_output=True)
    values = {"rows": rows, "vmcs": min(page.MAX_VMCS, max(1, rows // page.REQUESTS_PER_VMC)),
              "reports": max(1, rows // page.REQUESTS_PER_REPORT),
              "start": int(time.time()) - page.SPAN_S - 3600, "span": page.SPAN_S}
    page.php(cluster.dsn, [s.format(**values) for s in page.FILL["pgsql"]] + page.SUMMARIES
             # Vacuumed and written out now, as a server's database is between
             # its own runs: no autovacuum of the new rows, nor a checkpoint of
             # them, in the middle of a measured run.
             + ["VACUUM (ANALYZE)", "CHECKPOINT", "SELECT COUNT(*) FROM requests"],
             cluster.as_user)
    subprocess.run([SERVE, "start", state, str(port), "--catalogue-database", "--database",
                    cluster.dsn], check=True, capture_output=True)
    subprocess.run([SERVE, "start", os.path.join(work, "server-folder"), str(port + 1),
                    catalogue, "--database", cluster.dsn], check=True, capture_output=True)


def stop(work):
    for name in ("server", "server-folder"):
        subprocess.run([SERVE, "stop", os.path.join(work, name)], capture_output=True)
    try:
        with open(os.path.join(work, "cluster")) as f:
            folder = f.read()
    except FileNotFoundError:
        return
    cluster = page.pg_cluster.PgCluster()
    cluster.folder = folder
    cluster.stop()


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "start":
        start(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]))
    elif len(sys.argv) == 3 and sys.argv[1] == "stop":
        stop(sys.argv[2])
    else:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
