#!/usr/bin/env python3
"""Starts and stops a private update server: nginx on 127.0.0.1:PORT in front of
PHP-FPM running update.php (and catalogue.php, package.php), everything they
write kept in a state folder.

    serve.sh start DIR PORT [CATALOGUE | --catalogue-database] [--database DSN]
                   [--passwords FILE] [--page-open-on-loopback] [--proxy ADDRESS]...
                   [--metrics-tokens FILE] [--api-tokens FILE]
    serve.sh import DIR CATALOGUE [--database DSN] [--replace]
    serve.sh api-token FILE NAME read|write
    serve.sh rotate DIR
    serve.sh stop DIR

CATALOGUE defaults to ./catalogue. With --catalogue-database the server
serves the catalogue in its database instead (the one of --database, or
DIR's SQLite file), which several servers on one database share and publish
--database changes; import takes a catalogue folder into that database once,
to begin with (a database that holds one already is refused: --replace
makes the folder its next version, undoing what publish wrote since). DSN may be @FILE, a file whose first
line is the data source name: a password on the command line is refused, as
every user's ps shows it. The database keeps each firmware request
and each run report: by default SQLite, DIR/data/vmc.sqlite (kept from one
start to the next); --database pgsql:host=...;dbname=...;user=... names a
PostgreSQL database instead (a PDO data source name). start brings its
schema up to date (migrate.php) before the server takes requests. The
vendor's page (vendor.php) answers, with --passwords (USER:HASH lines, as
htpasswd or openssl passwd -6 make them), anyone who gives one of its users
and passwords; the loopback address gets it without one only with
--page-open-on-loopback (a reverse proxy on this machine makes every client
the loopback address: name it with --proxy, an address or a network, and
its X-Forwarded-For gives the client's address to the page's rule, the limit
on reports and the rows). The operators' metrics (metrics.php, /metrics)
answer the loopback address and, with --metrics-tokens (NAME:HASH lines,
openssl passwd -6 of each token), a client that gives one of the tokens.
The release pipeline's API (api.php, /api/v1/) answers a client that gives a
token of --api-tokens (NAME:read|write:SHA-256 lines); api-token adds one to
such a file and prints the token (shown once, kept nowhere in clear). With
--api-tokens the API publishes into the catalogue, so the workers must be
able to write to it; with --catalogue-database too, it publishes into the
database (publish --database, the data source name in its environment).

Safe on a machine that others share:
- DIR is the instance's own: created with mode 0700 when missing; a DIR that
  is a symbolic link, belongs to another user or is writable by others is
  refused, and so is one in a folder that others may rename it in.
- The PHP-FPM socket lies in DIR and is open to nginx's user only (mode 0600).
- The workers never run as root: started by root, nginx's and PHP-FPM's
  workers run as the system user vmc-update (created when missing), which
  must be able to read the catalogue and must not be able to write to it.
- stop (and start, for a leftover instance) ends only the processes that this
  instance started: a pid file counts only when its process runs nginx or
  php-fpm with this instance's configuration file, as this user; when that
  master has gone (killed), the workers it left are found by the session it
  led (the pid file's number), the program and the user (or the workers').
- The configuration templates are filled by literal substitution; a path that
  the configuration files cannot carry (a line break or another control
  character, ", \\, $, or : in DIR) is refused.

rotate moves nginx's logs aside (nginx-access.log becomes nginx-access.log.1,
and so on up to LOG_KEEP old files, the oldest dropped) and has the
instance's nginx open new ones: run it from cron or a timer (say daily).

Never touches the system's own nginx or php-fpm services. Exit status: 0 done,
1 the server did not come up, 2 usage or refused.
"""

import base64
import fcntl
import grp
import hashlib
import ipaddress
import os
import pwd
import re
import secrets
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# What PHP-FPM runs: the reply, the listing, one entry's package, and the code
# they share.
SCRIPTS = ("update.php", "catalogue.php", "package.php", "firmware.php", "catalogue_store.php",
           "report.php", "db.php", "migrate.php", "vendor.php", "metrics.php", "api.php")
# What the API (api.php) runs to change the catalogue: publish, as the vendor
# runs it, with what it needs beside it (the export and import scripts for
# the catalogue in the database, catalogue_cli.php theirs).
PUBLISHER = ("publish", "firmware_signature.py", "check-catalogue.php", "export-catalogue.php",
             "import-catalogue.php", "catalogue_cli.php")
# The database's schema, one numbered file per step (copied beside the scripts).
MIGRATIONS = "migrations"
# The scripts that take a catalogue folder into the database and write it out.
IMPORT_SCRIPT = "import-catalogue.php"
EXPORT_SCRIPT = "export-catalogue.php"
# The catalogue argument of the configuration for the catalogue in the database.
CATALOGUE_IN_DATABASE = "database"
# --database @FILE: the data source name is the file's first line.
DSN_FILE_MARK = "@"
# The database unless --database names another: SQLite in the workers' folder.
SQLITE_NAME = "vmc.sqlite"
DATABASE_DRIVERS = ("sqlite:", "pgsql:")
NGINX = os.environ.get("NGINX") or "/usr/sbin/nginx"
PHP = os.environ.get("PHP") or shutil.which("php") or "/usr/bin/php"
PHP_FPM = (os.environ.get("PHP_FPM") or shutil.which("php-fpm8.2") or shutil.which("php-fpm")
           or "/usr/sbin/php-fpm8.2")
# How long start waits for the port to answer, and stop for a master to go.
WAIT_STEPS = 100
WAIT_STEP_S = 0.1
# The workers' user when root starts the server: a system user of its own.
WORKER_USER = "vmc-update"
# A Unix socket's path and its zero byte fit the 108 bytes of sun_path.
MAX_SOCKET_PATH = 107
# nginx's temporary folders, one per kind of upstream.
TEMP_KINDS = ("client", "proxy", "fastcgi", "uwsgi", "scgi")
# The end of template lines that only a root master takes (the workers' user).
ROOT_ONLY = "as root only"
# The end of template lines only for a server given the vendor's passwords.
PASSWORDS_ONLY = "with passwords only"
# The end of template lines only for a page open to the loopback address.
LOOPBACK_ONLY = "open on loopback only"
# The end of template lines only for a server behind a named proxy (one line
# for each of its addresses).
PROXY_ONLY = "behind a proxy only"
# The end of template lines only for a server given a metrics token file.
TOKENS_ONLY = "with metrics tokens only"
# The operators' token file for /metrics, as metrics.php reads it in DIR.
TOKENS_NAME = "metrics-tokens"
# A token file's line: a name and the token's crypt(3) hash (as openssl
# passwd -6 makes it; PHP's password_verify checks it).
TOKEN_LINE = re.compile(r"[^:\s#][^:\s]*:\$[^:\s]+")
# The end of template lines only for a server given an API token file.
API_ONLY = "with api tokens only"
# The release pipeline's token file for the API, as api.php reads it in DIR.
API_TOKENS_NAME = "api-tokens"
# An API token file's line: a name, read or write, and the SHA-256 of the
# token in hexadecimal (serve.sh api-token makes it).
API_TOKEN_LINE = re.compile(r"([A-Za-z0-9._-]{1,64}):(read|write):([0-9a-f]{64})")
# A token: 256 random bits, in URL-safe base64 behind a mark that says what it is.
API_TOKEN_BYTES = 32
API_TOKEN_MARK = "vmcapi_"
# The vendor's password file, as nginx reads it in DIR.
PASSWORDS_NAME = "vendor-passwords"
# A password file's line: a user and a hashed password (crypt(3), {SHA} or
# {SSHA}, as htpasswd or openssl passwd make them); nginx's {PLAIN} is refused.
PASSWORD_LINE = re.compile(r"[^:\s#][^:\s]*:(?!\{PLAIN\})\S+")
# Neither configuration format can carry these in a quoted value: nginx takes
# $ for a variable and \ for an escape, PHP's ini ${ for a variable; a line
# break ends the value.
UNSAFE = '"\\$'


class Refused(Exception):
    pass


def usage():
    print("usage: serve.sh start DIR PORT [CATALOGUE | --catalogue-database] [--database DSN] "
          "[--passwords FILE] [--page-open-on-loopback] [--proxy ADDRESS]... "
          "[--metrics-tokens FILE] [--api-tokens FILE] | "
          "serve.sh import DIR CATALOGUE [--database DSN] [--replace] | "
          "serve.sh api-token FILE NAME read|write | "
          "serve.sh rotate DIR | "
          "serve.sh stop DIR", file=sys.stderr)
    sys.exit(2)


# --- the state folder -------------------------------------------------------------


def absolute(path):
    """path made absolute without following a link in its last part."""
    head, tail = os.path.split(path.rstrip("/") or "/")
    if tail in ("", ".", ".."):
        raise Refused("%s: name the state folder itself (not /, . or ..)" % path)
    return os.path.join(os.path.realpath(head or "."), tail)


def state_folder(path, create, worker_gid=None):
    """The state folder's absolute path, checked (lstat: a link is never followed)
    and made private (with worker_gid: its group, which may pass through to the
    socket, nothing more); None when it is missing and create is false."""
    folder = absolute(path)
    if create:
        try:
            os.makedirs(os.path.dirname(folder), exist_ok=True)
        except FileExistsError:
            raise Refused("%s: cannot make the folder it goes in (a file of that name is "
                          "in the way)" % folder)
        except OSError as e:
            raise Refused("%s: cannot make the folder it goes in (%s)"
                          % (folder, e.strerror or e))
    elif not os.path.isdir(os.path.dirname(folder)):
        return None
    parent = os.stat(os.path.dirname(folder))
    # In a folder that others may write to without the sticky bit (or that
    # another user owns), ours could be renamed away and replaced by theirs.
    if (parent.st_mode & stat.S_IWOTH and not parent.st_mode & stat.S_ISVTX) or \
            parent.st_uid not in (0, os.geteuid()):
        raise Refused("%s: its parent folder is open to other users" % folder)
    if create:
        try:
            os.mkdir(folder, 0o700)
        except FileExistsError:
            pass
        except OSError as e:
            raise Refused("%s: cannot make the state folder (%s)" % (folder, e.strerror or e))
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    except FileNotFoundError:
        return None
    except OSError as e:
        if os.path.islink(folder):
            raise Refused("%s is a symbolic link: refused as the state folder" % folder)
        raise Refused("%s: not a folder (%s)" % (folder, e.strerror))
    try:
        info = os.fstat(fd)
        if info.st_uid != os.geteuid():
            raise Refused("%s belongs to another user (uid %d): refused as the state folder"
                          % (folder, info.st_uid))
        if info.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
            raise Refused("%s is writable by other users: refused as the state folder" % folder)
        os.fchmod(fd, 0o700)
        if worker_gid is not None:
            os.fchown(fd, -1, worker_gid)
            os.fchmod(fd, 0o710)
    finally:
        os.close(fd)
    return folder


# --- templates ----------------------------------------------------------------------


def check_path(name, path, extra=""):
    for c in path:
        if ord(c) < 0x20 or ord(c) == 0x7F:
            raise Refused("%s %r holds a line break or another control character: the "
                          "nginx and PHP-FPM configuration cannot carry it" % (name, path))
        if c in UNSAFE + extra:
            raise Refused("%s %r holds %s: the nginx and PHP-FPM configuration cannot "
                          "carry it" % (name, path, c))


def fill(template, values, as_root, passwords=False, loopback=False, proxies=(), tokens=False,
         api=False):
    """The template with each @NAME@ replaced by its value, literally; a line
    with @PROXY@ once for each of proxies."""
    for name, value in values.items():
        check_path(name, value)
    for proxy in proxies:
        check_path("the proxy", proxy)
    with open(template) as f:
        lines = f.read().splitlines(keepends=True)
    out = []
    for line in lines:
        if line.rstrip().endswith(ROOT_ONLY) and not as_root:
            continue
        if line.rstrip().endswith(PASSWORDS_ONLY) and not passwords:
            continue
        if line.rstrip().endswith(LOOPBACK_ONLY) and not loopback:
            continue
        if line.rstrip().endswith(PROXY_ONLY) and not proxies:
            continue
        if line.rstrip().endswith(TOKENS_ONLY) and not tokens:
            continue
        if line.rstrip().endswith(API_ONLY) and not api:
            continue
        for name, value in values.items():
            line = line.replace("@%s@" % name, value)
        if "@PROXY@" in line:
            out.extend(line.replace("@PROXY@", proxy) for proxy in proxies)
            continue
        out.append(line)
    text = "".join(out)
    left = re.search(r"@[A-Z]+@", text)
    if left:
        raise Refused("%s: no value for %s" % (template, left.group(0)))
    return text


def write_private(path, text, mode=0o600):
    """A new file at path (a leftover of that name goes first, never followed)."""
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, mode)
    with os.fdopen(fd, "w") as f:
        f.write(text)


# --- processes ----------------------------------------------------------------------


def ours(pid, program, marker):
    """True when pid is a process of this user running program with marker (this
    instance's configuration file) in its command line."""
    try:
        if os.stat("/proc/%d" % pid).st_uid != os.geteuid():
            return False
        exe = os.readlink("/proc/%d/exe" % pid)
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return False
    return exe.removesuffix(" (deleted)") == os.path.realpath(program) and marker in cmdline


def read_pid(path):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except OSError:
        return None
    with os.fdopen(fd) as f:
        text = f.read(32).strip()
    return int(text) if text.isdigit() and int(text) > 1 else None


def session_of(pid):
    """The session a process is in (from /proc: any user's), or None."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            stat_line = f.read()
    except OSError:
        return None
    # pid (comm) state ppid pgrp session ...: comm may hold blanks and ')'.
    fields = stat_line[stat_line.rfind(b")") + 2:].split()
    return int(fields[3]) if len(fields) > 3 else None


def orphans(leader, program, uids):
    """The processes a master left in its session when it was killed: running
    program, as one of uids. A session's number is not given to a new process
    while a process of that session lives, so none of them is another's."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or session_of(int(entry)) != leader:
            continue
        pid = int(entry)
        try:
            if os.stat("/proc/%d" % pid).st_uid not in uids:
                continue
            exe = os.readlink("/proc/%d/exe" % pid)
        except OSError:
            continue
        if exe.removesuffix(" (deleted)") == os.path.realpath(program):
            found.append(pid)
    return found


def alive(pid):
    """Whether pid runs (a killed process that its parent has not reaped yet,
    a zombie, runs no longer)."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            stat_line = f.read()
    except OSError:
        return False
    return stat_line[stat_line.rfind(b")") + 2:][:1] not in (b"Z", b"X")


def stop_orphans(leader, program, uids):
    """Ends what a killed master of this instance left: they finish their
    requests, then go (SIGQUIT); what stays is killed."""
    left = orphans(leader, program, uids)
    for pid in left:
        try:
            os.kill(pid, signal.SIGQUIT)
        except ProcessLookupError:
            pass
    for _ in range(WAIT_STEPS):
        left = orphans(leader, program, uids)
        if not left:
            return
        time.sleep(WAIT_STEP_S)
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def stop_master(pid_file, program, marker, uids):
    """Ends the master named by pid_file if it is this instance's; a pid file
    naming any other process leaves that process alone. When the master is
    gone, the workers it left (its session's, program's, run as one of uids)
    go too."""
    pid = read_pid(pid_file)
    if pid is not None and not alive(pid):
        stop_orphans(pid, program, uids)
    try:
        if pid is not None and ours(pid, program, marker):
            os.kill(pid, signal.SIGQUIT)  # both finish their requests, then go
            for _ in range(WAIT_STEPS):
                if not ours(pid, program, marker):
                    break
                time.sleep(WAIT_STEP_S)
            else:
                # Both masters lead a session of their own, their workers in it.
                if os.getpgid(pid) == pid:
                    os.killpg(pid, signal.SIGKILL)
                else:
                    os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass  # it has gone meanwhile
    try:
        os.unlink(pid_file)
    except FileNotFoundError:
        pass


class Instance:
    def __init__(self, folder):
        self.dir = folder
        self.nginx_conf = os.path.join(folder, "nginx.conf")
        self.fpm_conf = os.path.join(folder, "php-fpm.conf")
        self.socket = os.path.join(folder, "php-fpm.sock")
        self.api_socket = os.path.join(folder, "api.sock")

    def stop(self):
        # The workers run as this user, or as the workers' user when root
        # started them.
        uids = {os.geteuid()}
        if os.geteuid() == 0:
            try:
                uids.add(pwd.getpwnam(WORKER_USER).pw_uid)
            except KeyError:
                pass
        stop_master(os.path.join(self.dir, "nginx.pid"), NGINX, " -c %s " % self.nginx_conf, uids)
        stop_master(os.path.join(self.dir, "php-fpm.pid"), PHP_FPM, "(%s)" % self.fpm_conf, uids)
        for socket_path in (self.socket, self.api_socket):
            try:
                os.unlink(socket_path)
            except FileNotFoundError:
                pass


# nginx's logs that rotate moves aside, and how many old ones it keeps.
LOGS = ("nginx-access.log", "nginx-error.log", "metrics.log")
LOG_KEEP = 7


def rotate(folder):
    """Moves each log aside, the oldest beyond LOG_KEEP dropped, and has this
    instance's nginx (and no other process) reopen its logs."""
    instance = Instance(folder)
    for log in LOGS:
        path = os.path.join(folder, log)
        if not os.path.isfile(path) or os.path.islink(path):
            continue
        for n in range(LOG_KEEP - 1, 0, -1):
            if os.path.lexists("%s.%d" % (path, n)):
                os.replace("%s.%d" % (path, n), "%s.%d" % (path, n + 1))
        os.replace(path, path + ".1")
    pid = read_pid(os.path.join(folder, "nginx.pid"))
    if pid is not None and ours(pid, NGINX, " -c %s " % instance.nginx_conf):
        os.kill(pid, signal.SIGUSR1)  # nginx reopens its logs
        return True
    return False


# --- the workers' user ------------------------------------------------------------


def worker_user(as_root):
    """(user, group, uid, gid) the workers run as."""
    if as_root:
        try:
            pwd.getpwnam(WORKER_USER)
        except KeyError:
            subprocess.run(["useradd", "--system", "--user-group", "--no-create-home",
                            "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin",
                            WORKER_USER], check=True)
        user = pwd.getpwnam(WORKER_USER)
    else:
        user = pwd.getpwuid(os.geteuid())
    return user.pw_name, grp.getgrgid(user.pw_gid).gr_name, user.pw_uid, user.pw_gid


def as_worker(uid, gid, args):
    return subprocess.run(args, user=uid, group=gid, extra_groups=[], capture_output=True,
                          text=True, check=False)


def check_catalogue_access(catalogue, user, uid, gid, api=False):
    """The workers read the catalogue; they must never change it, unless the
    API is on (api): then they publish into it, and must be able to."""
    done = as_worker(uid, gid, ["find", catalogue, "!", "-readable", "-print", "-quit"])
    if done.returncode != 0 or done.stdout.strip():
        raise Refused("the catalogue %s is not readable by the workers' user %s (%s): make it "
                      "and the folders above it readable by all"
                      % (catalogue, user, (done.stdout or done.stderr).strip()))
    if api:
        done = as_worker(uid, gid, ["find", catalogue, "!", "-writable", "-print", "-quit"])
        if done.returncode != 0 or done.stdout.strip():
            raise Refused("the catalogue %s is not writable by the workers' user %s (%s): the "
                          "API publishes into it (chown -R %s)"
                          % (catalogue, user, (done.stdout or done.stderr).strip(), user))
        return
    done = as_worker(uid, gid, ["find", catalogue, "-writable", "-print", "-quit"])
    if done.stdout.strip():
        raise Refused("the catalogue %s is writable by the workers' user %s (%s): refused"
                      % (catalogue, user, done.stdout.strip()))


# --- start and stop -------------------------------------------------------------------


def port_answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def database_script(database, uid, gid, script, *args):
    """Runs a PHP script of the server on the database as the workers' user (who
    owns the SQLite file and its folder), its data source name in the
    environment (never in the arguments, which ps shows); (status, output)."""
    as_user = {"user": uid, "group": gid, "extra_groups": []} if os.geteuid() == 0 else {}
    done = subprocess.run([PHP, script, *args],
                          env={"VMC_DATABASE": database, "PATH": os.defpath},
                          capture_output=True, text=True, check=False, cwd="/", **as_user)
    return done.returncode, (done.stdout if done.returncode == 0 else
                             done.stderr or done.stdout).strip()


def migrate(www, database, uid, gid):
    """Brings the database's schema up to date."""
    status, out = database_script(database, uid, gid, os.path.join(www, "migrate.php"))
    if status != 0:
        raise Refused("the database's schema could not be brought up to date: %s" % out)


def database_dsn(value):
    """--database's data source name: given, or the first line of @FILE. A
    password on the command line is refused: every user's ps shows it."""
    if value.startswith(DSN_FILE_MARK):
        try:
            with open(value[len(DSN_FILE_MARK):]) as f:
                value = f.readline().strip()
        except (OSError, UnicodeDecodeError) as e:
            raise Refused("--database %s: cannot read it (%s)" % (value, e))
    elif re.search(r"(^|;)\s*password\s*=", value, re.IGNORECASE):
        raise Refused("--database: a password on the command line (ps shows it to every user): "
                      "give @FILE, or ~/.pgpass")
    check_path("the database", value)
    if not value.startswith(DATABASE_DRIVERS):
        raise Refused("--database takes a PDO data source name beginning with %s"
                      % " or ".join(DATABASE_DRIVERS))
    return value


def data_folder(folder, uid, gid):
    """The workers' own folder in DIR, kept from one start to the next: the
    SQLite database (and its journal) lives there."""
    data = os.path.join(folder, "data")
    if not os.path.isdir(data) or os.path.islink(data):
        if os.path.lexists(data):
            os.unlink(data)
        os.mkdir(data, 0o700)
    os.chown(data, uid, gid)
    return data


def catalogue_version(database, uid, gid):
    """The version of the catalogue in the database (0: none)."""
    status, out = database_script(database, uid, gid, os.path.join(HERE, EXPORT_SCRIPT),
                                  "--version")
    if status != 0 or not out.isdigit():
        raise Refused("cannot read the catalogue's version in the database: %s" % out)
    return int(out)


def import_catalogue(folder_arg, catalogue_arg, database=None, replace=False):
    """import: a catalogue folder taken into a database that holds none, or
    with replace as the next version of the one it holds."""
    as_root = os.geteuid() == 0
    catalogue = os.path.abspath(catalogue_arg)
    if not os.path.isfile(os.path.join(catalogue, "index")):
        raise Refused("no index in %s" % catalogue)
    if database is not None:
        database = database_dsn(database)
    user, _, uid, gid = worker_user(as_root)
    if as_root:
        check_catalogue_access(catalogue, user, uid, gid)
    folder = state_folder(folder_arg, create=True, worker_gid=gid if as_root else None)
    data = data_folder(folder, uid, gid)
    if database is None:
        database = "sqlite:" + os.path.join(data, SQLITE_NAME)
    migrate(HERE, database, uid, gid)
    status, out = database_script(database, uid, gid, os.path.join(HERE, IMPORT_SCRIPT),
                                  catalogue, *(() if replace else ("--expect", "0")))
    if status != 0:
        if not replace and "the catalogue changed since (version 0" in out:
            raise Refused("the database holds a catalogue already (publish --database changes "
                          "it; --replace puts this folder in its place)")
        raise Refused(out)
    print("update-server: catalogue %s imported, version %s" % (catalogue, out))
    return 0


def read_credentials(path, option, line_form, wrong, nothing, same_name=None):
    """A file of names and their secrets (passwords, tokens), checked line by
    line: each line that is neither blank nor a comment of line_form (wrong
    says what it should be), at least one such line (nothing names it), and
    with same_name (the reason) no name twice. Its text."""
    try:
        with open(path) as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as e:
        raise Refused("%s %s: cannot read it (%s)" % (option, path, e))
    names = []
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        form = line_form.fullmatch(line.strip())
        if not form:
            raise Refused("%s %s line %d: %s" % (option, path, number, wrong))
        name = line.strip().split(":", 1)[0]
        if same_name is not None and name in names:
            raise Refused("%s %s line %d: the name %s again (%s)"
                          % (option, path, number, name, same_name))
        names.append(name)
    if not names:
        raise Refused("%s %s: no %s in it" % (option, path, nothing))
    return text


def read_passwords(path):
    """The vendor's password file."""
    return read_credentials(path, "--passwords", PASSWORD_LINE,
                            "not USER:HASHED-PASSWORD (plain text is refused; make it with "
                            "openssl passwd -6)", "user")


def read_tokens(path):
    """The operators' token file for /metrics."""
    return read_credentials(path, "--metrics-tokens", TOKEN_LINE,
                            "not NAME:HASHED-TOKEN (plain text is refused; make it with "
                            "openssl passwd -6)", "token")


def read_api_tokens(path):
    """The release pipeline's token file for the API."""
    return read_credentials(path, "--api-tokens", API_TOKEN_LINE,
                            "not NAME:read|write:SHA-256 (make it with serve.sh api-token)",
                            "token", same_name="the writes are recorded by name")


def new_api_token(path, name, scope):
    """Adds a token to the API token file at path (made, mode 0600, when
    missing; never through a link): its SHA-256 goes into the file, the token
    itself to the caller alone."""
    if not re.fullmatch(r"[A-Za-z0-9._-]{1,64}", name):
        raise Refused("api-token: a NAME of letters, digits, '.', '_' and '-' (at most 64)")
    if scope not in ("read", "write"):
        raise Refused("api-token: the scope is read or write")
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_APPEND | os.O_NOFOLLOW, 0o600)
    except OSError as e:
        raise Refused("api-token: cannot open %s (%s)" % (path, e.strerror))
    with os.fdopen(fd, "r+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.seek(0)
        for line in f.read().splitlines():
            form = API_TOKEN_LINE.fullmatch(line.strip())
            if form and form.group(1) == name:
                raise Refused("api-token: %s has a token named %s already" % (path, name))
        token = API_TOKEN_MARK + base64.urlsafe_b64encode(
            secrets.token_bytes(API_TOKEN_BYTES)).decode("ascii").rstrip("=")
        f.write("%s:%s:%s\n" % (name, scope, hashlib.sha256(token.encode("ascii")).hexdigest()))
    return token


def check_proxy(address):
    """A proxy's address or network, as nginx's set_real_ip_from takes it."""
    try:
        return str(ipaddress.ip_network(address, strict=False))
    except ValueError:
        raise Refused("--proxy %r: not an address or a network (as 127.0.0.1, ::1 or "
                      "10.0.0.0/8)" % address)


def start(folder_arg, port_arg, catalogue_arg, database=None, passwords=None, loopback=False,
          proxies=(), tokens=None, api_tokens=None):
    """catalogue_arg: a folder, or None for the catalogue in the database."""
    if not port_arg.isdigit() or not 0 < int(port_arg) < 65536:
        usage()
    proxies = [check_proxy(p) for p in proxies]
    port = int(port_arg)
    as_root = os.geteuid() == 0
    # Every path goes into the configuration: checked before anything is made.
    check_path("the state folder", absolute(folder_arg), ":")
    if catalogue_arg is not None:
        catalogue = os.path.abspath(catalogue_arg)
        check_path("the catalogue", catalogue)
        if not os.path.isfile(os.path.join(catalogue, "index")):
            raise Refused("no index in %s" % catalogue)
    password_text = read_passwords(passwords) if passwords is not None else None
    token_text = read_tokens(tokens) if tokens is not None else None
    api_text = read_api_tokens(api_tokens) if api_tokens is not None else None
    if database is not None:
        database = database_dsn(database)
    user, group, uid, gid = worker_user(as_root)
    # The workers reach their socket, update.php and nginx's temporary folders
    # through the state folder: as root, its group is theirs (search only).
    folder = state_folder(folder_arg, create=True, worker_gid=gid if as_root else None)
    instance = Instance(folder)
    if len(instance.socket.encode()) > MAX_SOCKET_PATH:
        raise Refused("%s: too long a path for a Unix socket (at most %d bytes)"
                      % (instance.socket, MAX_SOCKET_PATH))
    if as_root and catalogue_arg is not None:
        check_catalogue_access(catalogue, user, uid, gid, api=api_text is not None)

    instance.stop()  # a leftover instance in the same folder goes first
    www = os.path.join(folder, "www")
    temp = os.path.join(folder, "tmp")
    for path in (www, temp):
        shutil.rmtree(path, ignore_errors=True)
        os.mkdir(path, 0o700)
    if as_root:
        for path in (temp, www):
            os.chown(path, 0, gid)
            os.chmod(path, 0o710 if path != www else 0o750)
    for kind in TEMP_KINDS:
        os.mkdir(os.path.join(temp, kind), 0o700)
        os.chown(os.path.join(temp, kind), uid, gid)
    for script in SCRIPTS:
        shutil.copyfile(os.path.join(HERE, script), os.path.join(www, script))
        os.chmod(os.path.join(www, script), 0o644)
    for program in PUBLISHER:
        shutil.copyfile(os.path.join(HERE, program), os.path.join(www, program))
        os.chmod(os.path.join(www, program), 0o644)
    shutil.copytree(os.path.join(HERE, MIGRATIONS), os.path.join(www, MIGRATIONS))
    os.chmod(os.path.join(www, MIGRATIONS), 0o755)
    for name in os.listdir(os.path.join(www, MIGRATIONS)):
        os.chmod(os.path.join(www, MIGRATIONS, name), 0o644)
    data = data_folder(folder, uid, gid)
    # The reply cache (firmware.php): made anew at each start, the workers'.
    cache = os.path.join(folder, "reply-cache")
    shutil.rmtree(cache, ignore_errors=True)
    os.mkdir(cache, 0o755)
    os.chown(cache, uid, gid)
    if database is None:
        database = "sqlite:" + os.path.join(data, SQLITE_NAME)
    migrate(www, database, uid, gid)
    if catalogue_arg is None:
        version = catalogue_version(database, uid, gid)
        if version == 0:
            raise Refused("the database holds no catalogue: serve.sh import DIR CATALOGUE "
                          "first")
        catalogue = CATALOGUE_IN_DATABASE
    php_errors = os.path.join(folder, "php-errors.log")
    write_private(php_errors, "")
    os.chown(php_errors, uid, gid)

    values = {"DIR": folder, "PORT": str(port), "WWW": www, "CATALOGUE": catalogue,
              "USER": user, "GROUP": group, "DATABASE": database}
    password_file = os.path.join(folder, PASSWORDS_NAME)
    if password_text is not None:
        # nginx's workers read it: as root, through their group.
        write_private(password_file, password_text, 0o640 if as_root else 0o600)
        os.chown(password_file, -1, gid)
    else:
        try:
            os.unlink(password_file)
        except FileNotFoundError:
            pass
    token_file = os.path.join(folder, TOKENS_NAME)
    if token_text is not None:
        # PHP-FPM's workers read it: as root, through their group.
        write_private(token_file, token_text, 0o640 if as_root else 0o600)
        os.chown(token_file, -1, gid)
    else:
        try:
            os.unlink(token_file)
        except FileNotFoundError:
            pass
    api_file = os.path.join(folder, API_TOKENS_NAME)
    if api_text is not None:
        # The API's PHP-FPM workers read it: as root, through their group.
        write_private(api_file, api_text, 0o640 if as_root else 0o600)
        os.chown(api_file, -1, gid)
    else:
        try:
            os.unlink(api_file)
        except FileNotFoundError:
            pass
    write_private(instance.nginx_conf, fill(os.path.join(HERE, "nginx.conf.in"), values, as_root,
                                            passwords=password_text is not None,
                                            loopback=loopback, proxies=proxies,
                                            tokens=token_text is not None,
                                            api=api_text is not None))
    write_private(instance.fpm_conf, fill(os.path.join(HERE, "php-fpm.conf.in"), values, as_root))

    subprocess.run([PHP_FPM, "-y", instance.fpm_conf, "-p", folder], check=True)
    subprocess.run([NGINX, "-p", folder + "/", "-c", instance.nginx_conf,
                    "-e", os.path.join(folder, "nginx-error.log")], check=True)
    for _ in range(WAIT_STEPS):
        if os.path.exists(instance.socket) and port_answers(port):
            print("update-server: ready on 127.0.0.1:%d (catalogue %s)"
                  % (port, catalogue if catalogue_arg is not None
                     else "in the database, version %d" % version))
            return 0
        time.sleep(WAIT_STEP_S)
    print("serve.sh: the server did not come up; see %s/*.log" % folder, file=sys.stderr)
    instance.stop()
    return 1


# start's options: those that take a value, and the flags.
VALUE_OPTIONS = ("--database", "--passwords", "--proxy", "--metrics-tokens", "--api-tokens")
FLAG_OPTIONS = ("--page-open-on-loopback", "--catalogue-database", "--replace")


def parse_options(argv):
    """(the words, the options): each option with a value, the flags True,
    --proxy a list (it may be given more than once)."""
    words, options = [], {"--proxy": []}
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg in FLAG_OPTIONS:
            options[arg] = True
        elif arg in VALUE_OPTIONS:
            if i + 1 == len(argv):
                usage()
            if arg == "--proxy":
                options[arg].append(argv[i + 1])
            elif arg in options:
                usage()
            else:
                options[arg] = argv[i + 1]
            i += 1
        elif arg.startswith("--"):
            usage()
        else:
            words.append(arg)
        i += 1
    return words, options


def main(argv):
    argv, options = parse_options(argv)
    if len(argv) >= 3 and argv[0] == "start" and len(argv) <= 4 and "--replace" not in options:
        catalogue = argv[3] if len(argv) == 4 else os.path.join(HERE, "catalogue")
        if options.get("--catalogue-database"):
            if len(argv) == 4:
                usage()  # the catalogue is the database's: serve.sh import takes a folder
            catalogue = None
        try:
            return start(argv[1], argv[2], catalogue, options.get("--database"),
                         options.get("--passwords"), options.get("--page-open-on-loopback", False),
                         options["--proxy"], options.get("--metrics-tokens"),
                         options.get("--api-tokens"))
        except subprocess.CalledProcessError as e:
            print("serve.sh: %s failed (exit status %d); see %s" % (e.cmd[0], e.returncode,
                                                                  argv[1]), file=sys.stderr)
            folder = state_folder(argv[1], create=False)
            if folder:
                Instance(folder).stop()
            return 1
    if len(argv) == 3 and argv[0] == "import" \
            and set(options) <= {"--proxy", "--database", "--replace"} and not options["--proxy"]:
        return import_catalogue(argv[1], argv[2], options.get("--database"),
                                options.get("--replace", False))
    if len(argv) == 4 and argv[0] == "api-token" and len(options) == 1 and not options["--proxy"]:
        print(new_api_token(argv[1], argv[2], argv[3]))
        return 0
    if len(argv) == 2 and argv[0] == "stop" and len(options) == 1 and not options["--proxy"]:
        folder = state_folder(argv[1], create=False)
        if folder is not None:
            Instance(folder).stop()
        return 0
    if len(argv) == 2 and argv[0] == "rotate" and len(options) == 1 and not options["--proxy"]:
        # The running workers keep passing through the folder (as root: its group).
        as_root = os.geteuid() == 0
        folder = state_folder(argv[1], create=False,
                              worker_gid=worker_user(as_root)[3] if as_root else None)
        if folder is None:
            raise Refused("no state folder %s" % argv[1])
        if not rotate(folder):
            print("serve.sh: the logs moved aside; no server of this instance runs",
                  file=sys.stderr)
        return 0
    usage()


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except Refused as e:
        print("serve.sh: refused: %s" % e, file=sys.stderr)
        sys.exit(2)
