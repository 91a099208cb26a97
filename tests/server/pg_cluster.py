"""A private PostgreSQL cluster for the update server's tests, from Debian's
packages: made in a temporary folder, reached only through a Unix socket in
that folder (no TCP port, so it meets no other server), stopped and removed
again.

It runs as the update server's workers' user (as root: vmc-update, which
serve.sh makes; initdb refuses root), so the workers reach it and nobody else
can: the socket's folder is that user's alone (mode 0700) and the cluster
trusts whoever reaches the socket.

    cluster = PgCluster(); cluster.start(); cluster.dsn ...; cluster.stop()
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "update-server"))
import serve  # noqa: E402  (the workers' user)

DATABASE = "vmc"
# pg_ctl's own wait for the server to start or stop (seconds).
PG_CTL_WAIT_S = "60"


def pg_bin(name):
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/" + name),
                   key=lambda p: int(p.split("/")[4]))
    if not found:
        raise RuntimeError("PostgreSQL missing (scripts/install-deps.sh installs it)")
    return found[-1]


class PgCluster:
    def __init__(self):
        as_root = os.geteuid() == 0
        self.user, _, self.uid, self.gid = serve.worker_user(as_root)
        self.as_user = {"user": self.uid, "group": self.gid, "extra_groups": []} if as_root else {}
        self.folder = None

    def run(self, args, **kw):
        return subprocess.run(args, cwd=self.folder, check=True, capture_output=True, text=True,
                              **self.as_user, **kw)

    @property
    def socket_dir(self):
        return os.path.join(self.folder, "sock")

    @property
    def dsn(self):
        return "pgsql:host=%s;dbname=%s;user=%s" % (self.socket_dir, DATABASE, self.user)

    def start(self):
        self.folder = tempfile.mkdtemp(prefix="vmc-pg.")
        os.chown(self.folder, self.uid, self.gid)
        os.chmod(self.folder, 0o700)
        data = os.path.join(self.folder, "data")
        self.run([pg_bin("initdb"), "-D", data, "-U", self.user, "-A", "trust", "-E", "UTF8",
                  "--no-locale", "--no-sync"])
        self.run(["mkdir", "-m", "0700", self.socket_dir])
        options = "-c listen_addresses='' -c unix_socket_directories='%s' -c fsync=off" \
                  % self.socket_dir
        try:
            self.run([pg_bin("pg_ctl"), "-D", data, "-l", os.path.join(self.folder, "log"), "-w",
                      "-t", PG_CTL_WAIT_S, "-o", options, "start"])
        except subprocess.CalledProcessError:
            with open(os.path.join(self.folder, "log")) as f:
                sys.stderr.write(f.read())
            raise
        self.run([pg_bin("createdb"), "-h", self.socket_dir, "-U", self.user, DATABASE])

    def stop_server(self):
        """Stops the server and keeps its files (a database that went away)."""
        subprocess.run([pg_bin("pg_ctl"), "-D", os.path.join(self.folder, "data"), "-w", "-t",
                        PG_CTL_WAIT_S, "-m", "fast", "stop"], cwd=self.folder,
                       capture_output=True, check=False, **self.as_user)

    def stop(self):
        if self.folder is None:
            return
        self.stop_server()
        shutil.rmtree(self.folder, ignore_errors=True)
        self.folder = None
