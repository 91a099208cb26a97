#!/usr/bin/env python3
"""vmc-flash end to end: one case per exit status, each checking the status,
the output lines that matter and the run's record, against the simulated VMC
(tools/vmc-sim) and the reference update server, the fault server or a canned
reply. The same cases run the native program and the Windows one under Wine
(--wine-run).

    flash_test.py --flash PROGRAM --sim VMC_SIM --serve SERVE_SH --catalogue MAKE_CATALOGUE
                  --fault FAULT_SERVER --port-base N [--wine-run WINE_RUN] CASE
"""
import argparse
import datetime
import errno
import fcntl
import hashlib
import json
import os
import pty
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

# Generous bounds on a real clock: Wine needs seconds to start a prefix.
RUN_TIMEOUT_S = 240
READY_TIMEOUT_S = 30

# The size the catalogue serves for most cases, and its test identity.
IMAGE_BYTES = 1600
# Long enough to be interrupted while it is written: 100 blocks.
SLOW_IMAGE_BYTES = 100 * 512
SLOW_WRITE_MS = 100

SUCCESS = "Aktualizacja oprogramowania zakonczona sukcesem!"
WITH_ERRORS = "Aktualizacja oprogramowania zakonczona z bledami!"
BAD_IMAGE = "Nieprawidlowy obraz oprogramowania - VMC nie zostal zmieniony"
# One byte more than the updater's image buffer takes.
TOO_LARGE_BYTES = 200001
TOO_LARGE = ("Obraz oprogramowania jest za duzy (200001 B, najwiecej 200000 B) - VMC nie zostal "
             "zmieniony")
NOT_CONFIRMED = "Kasowanie VMC nie zostalo potwierdzone - VMC nie zostal zmieniony"
DOWNLOAD_FAILED = "Pobieranie aktualizacji z serwera... BLAD!"
INTERRUPTED = "Aktualizacja przerwana"
CANNOT_RECORD = "Nie mozna zapisac zapisu przebiegu: "
# The exit status's description after its number, in the run's language.
UPDATED_DESCRIBED = {"pl": "zaktualizowano, kazde polecenie potwierdzone",
                     "en": "updated, every command acknowledged"}
# Why a file is not taken: the reason in the run's language.
NOT_REGULAR = "to nie jest zwykly plik"
NO_SIGNATURE = "Brak podpisu oprogramowania - VMC nie zostal zmieniony"
# The identity that tests/e2e/signed-entries.sh publishes the signed 1600-byte
# image for (05AB0001), and the version it gives it.
SIGNED_IDENTITY = "AB0001" + "0" * 112
SIGNED_VERSION = "2.1"


# A record that cannot be written must not hold the run's end for long.
FIFO_RUN_TIMEOUT_S = 60
# A file system of a few pages, filled up by the test, and the bytes left in
# the last page of the record file: fewer than a record takes, so its write
# is cut short after part of it.
SMALL_FS_BYTES = 64 * 1024
PAGE_BYTES = 4096
RECORD_ROOM = 100
# ctest's SKIP_RETURN_CODE: a case that cannot run here.
SKIPPED = 77
LINK_LOST = "Utracono polaczenie z VMC - wlacz VMC ponownie i powtorz aktualizacje"
NO_ANSWER = "Brak odpowiedzi z urzadzenia"
# The adapter is pulled while the VMC writes this block.
PULLED_AT_BLOCK = 2
# A VMC that acknowledges nothing holds its run some 7 x 4 s (each command's
# whole wait); runs beside it end well before it.
SILENT_HEAD_START_S = 10


class Failure(Exception):
    pass


class Skipped(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def identity_for(size):
    """The sim's 59 identity bytes that the catalogue maps to fw-SIZE.bin."""
    return "%06X" % size + "0" * 112


def vmc_id(identity):
    return "05" + identity[:116]


def only_detected(events):
    """The VMC was probed and asked for its identity, nothing more: what a run
    refused before the erase leaves. Not one probe exactly: a probe's answer
    is waited for 20 ms on the real clock, and on a busy machine (a Wine
    program above all) it may come later, when the next probe has gone; each
    probe is answered with the identity, and detection takes it once two
    answers agree."""
    return "identity" in events and set(events) <= {"probe", "identity"}


class Case:
    def __init__(self, args):
        self.args = args
        self.wine = args.wine_run is not None
        self.dir = tempfile.mkdtemp(prefix="vmc-flash-test.")
        self.config = os.path.join(self.dir, "config")
        self.ports = os.path.join(self.config, "vmc-updater", "ports")
        os.makedirs(self.ports)
        self.state = os.path.join(self.dir, "state")
        self.record = os.path.join(self.dir, "records", "runs.jsonl")
        self.procs = []
        self.server_dirs = []
        self.sims = []
        self.mounts = []
        self.port = args.port_base  # the update server's port for this case

    # --- peers -----------------------------------------------------------
    def sim(self, com="COM1", *extra, size=IMAGE_BYTES, identity=None):
        name = "sim%d" % len(self.sims)
        rec = os.path.join(self.dir, name + ".rec")
        flash = os.path.join(self.dir, name + ".bin")
        identity = identity or identity_for(size)
        cmd = [self.args.sim, "--link", os.path.join(self.ports, com), "--record", rec,
               "--flash-out", flash, "--id", identity, "--pace", "115200", *extra]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.procs.append(proc)
        line = proc.stdout.readline()
        check(line.startswith("vmc-sim: ready"), "vmc-sim did not start: %r" % line)
        sim = {"proc": proc, "rec": rec, "flash": flash, "identity": identity}
        self.sims.append(sim)
        return sim

    def sim_events(self, sim):
        try:
            with open(sim["rec"]) as f:
                return [l.split()[0] for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def stop_sim(self, sim):
        sim["proc"].terminate()
        sim["proc"].wait(timeout=10)

    def reference_server(self, *sizes, signed=False):
        """signed: with the signed entries of tests/e2e/signed-entries.sh."""
        catalogue = os.path.join(self.dir, "catalogue")
        os.chmod(self.dir, 0o755)  # started by root, the server's workers are another user
        subprocess.run([sys.executable, self.args.catalogue, catalogue,
                        *[str(s) for s in sizes]], check=True, stdout=subprocess.DEVNULL)
        if signed:
            subprocess.run([self.args.signed_entries, catalogue], check=True)
        state = os.path.join(self.dir, "server")
        subprocess.run([self.args.serve, "start", state, str(self.port), catalogue], check=True,
                       stdout=subprocess.DEVNULL, timeout=READY_TIMEOUT_S)
        self.server_dirs.append(state)
        return catalogue

    def fault_server(self, options, record=None):
        extra = ["--record", record] if record else []
        proc = subprocess.Popen([sys.executable, self.args.fault, str(self.port), "--default",
                                 options, *extra], stdout=subprocess.PIPE, text=True)
        self.procs.append(proc)
        check(proc.stdout.readline().startswith("fault-server: ready"), "fault server did not start")

    def canned_server(self, body):
        """Answers every request with one chunked update reply."""
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.port))
        listener.listen(8)
        reply = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
                 b"Connection: close\r\n\r\n" + b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n")

        def serve():
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                with conn:
                    conn.settimeout(5)
                    data = b""
                    try:
                        while b"\r\n\r\n" not in data:
                            piece = conn.recv(4096)
                            if not piece:
                                break
                            data += piece
                        conn.sendall(reply)
                        conn.shutdown(socket.SHUT_WR)
                        while conn.recv(4096):
                            pass
                    except OSError:
                        pass

        threading.Thread(target=serve, daemon=True).start()
        self.listener = listener

    # --- the program -------------------------------------------------------
    def host_path(self, path):
        """A path as the program under test spells it."""
        return "Z:" + path.replace("/", "\\") if self.wine else path

    def command(self, args, program=None):
        program = program or self.args.flash
        if self.wine:
            return [self.args.wine_run, program, *args]
        return [program, *args]

    def env(self):
        env = dict(os.environ)
        for name, value in getattr(self, "locale", {}).items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        env["XDG_CONFIG_HOME"] = self.config
        env["XDG_STATE_HOME"] = self.state
        return env

    def server_arg(self):
        return ["--server", "localhost:%d" % self.port]

    def flash(self, *args, stdin=subprocess.DEVNULL, log=True, timeout=RUN_TIMEOUT_S,
              preexec=None, program=None):
        full = list(args)
        if log:
            full += ["--log", self.host_path(self.record)]
        try:
            proc = subprocess.run(self.command(full, program), stdin=stdin, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=self.env(), timeout=timeout,
                                  preexec_fn=preexec)
        except subprocess.TimeoutExpired:
            raise Failure("%s: still running after %d s" % (" ".join(full), timeout))
        out = proc.stdout.decode("latin-1").replace("\r\n", "\n")
        err = proc.stderr.decode("latin-1").replace("\r\n", "\n")
        print("$", " ".join(full), "->", proc.returncode)
        print(out + err)
        return proc.returncode, out.splitlines(), err

    def records(self, path=None):
        path = path or self.record
        if not os.path.exists(path):
            return []
        with open(path, "rb") as f:
            data = f.read()
        check(data.endswith(b"\n") or not data, "record file does not end with a line end")
        return [json.loads(line) for line in data.decode("ascii").splitlines()]

    def one_record(self, outcome, **fields):
        recs = self.records()
        check(len(recs) == 1, "expected one record, found %d" % len(recs))
        rec = recs[0]
        print("record:", json.dumps(rec))
        for key in ("start", "end", "program", "version", "port", "device", "vmc", "server",
                    "attempts", "http_status", "type", "ver", "size", "sum", "source", "blocks",
                    "missed_acks", "outcome", "result"):
            check(key in rec, "record lacks %s" % key)
        check(rec["outcome"] == outcome, "record outcome %r, not %d" % (rec["outcome"], outcome))
        check(rec["program"] == "vmc-flash", "record program %r" % rec["program"])
        check(rec["start"] <= rec["end"], "record ends before it starts")
        check(rec["server"] == "localhost:%d" % self.port, "record server %r" % rec["server"])
        for key, want in fields.items():
            check(rec[key] == want, "record %s is %r, not %r" % (key, rec[key], want))
        return rec

    def cleanup(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        for state in self.server_dirs:
            subprocess.run([self.args.serve, "stop", state], stdout=subprocess.DEVNULL)
        if hasattr(self, "listener"):
            self.listener.close()
        for listener in getattr(self, "catchers", []):
            listener.close()
        for mount in self.mounts:
            subprocess.run(["umount", mount])
        shutil.rmtree(self.dir, ignore_errors=True)


def catalogue_image(catalogue, size):
    with open(os.path.join(catalogue, "fw-%d.bin" % size), "rb") as f:
        return f.read()


def flash_of(sim):
    with open(sim["flash"], "rb") as f:
        return f.read()


# --- one case per exit status ------------------------------------------------

def case_updated(c):
    catalogue = c.reference_server(IMAGE_BYTES)
    sim = c.sim()
    rc, out, err = c.flash("--port", "COM1", "--yes", *c.server_arg())
    c.stop_sim(sim)
    image = catalogue_image(catalogue, IMAGE_BYTES)
    check(rc == 0, "exit status %d, not 0" % rc)
    check(out[-1] == SUCCESS, "last line %r" % out[-1])
    check("Wersja FW: 1.%d" % IMAGE_BYTES in out and "Rozmiar FW: %d" % IMAGE_BYTES in out,
          "version and size not shown")
    check(flash_of(sim) == image, "the VMC's flash differs from the image")
    md5 = hashlib.md5(image.hex().upper().encode()).hexdigest()
    c.one_record(0, result="updated", port="COM1", vmc=vmc_id(sim["identity"]), attempts=1,
                 http_status=200, type="FW", ver="1.%d" % IMAGE_BYTES, size=2 * IMAGE_BYTES,
                 sum=md5, source="server", blocks=4, missed_acks=0)


# A whole update in English, line by line; the record is the same as in Polish.
ENGLISH_RUN = ["Selected COM1", "Waiting for the VMC to start...", "Detecting the VMC... OK",
               "Downloading the update from the server...",
               "Downloading the update from the server... (#1)",
               "Downloading the update from the server... OK",
               "FW version: 1.%d" % IMAGE_BYTES, "FW size: %d" % IMAGE_BYTES,
               "Erasing the VMC...", "Erasing the VMC... OK", "Programming the VMC...",
               "Programming the VMC... 1%", "Programming the VMC... 34%",
               "Programming the VMC... 67%", "Programming the VMC... OK",
               "Firmware update completed successfully!"]


def case_languages(c):
    """The language of the status lines: the system's (LC_ALL, LC_MESSAGES,
    LANG), over it the settings file's language=, over that --lang. Polish
    for a Polish locale or none; English for any other. The record is the
    same in both."""
    catalogue = c.reference_server(IMAGE_BYTES)
    config = os.path.join(c.config, "vmc-updater", "config")
    unset = {"LC_ALL": None, "LC_MESSAGES": None, "LANG": None}
    cases = [
        ("LANG=en_US", dict(unset, LANG="en_US.UTF-8"), None, [], "en"),
        ("LANG=pl_PL", dict(unset, LANG="pl_PL.UTF-8"), None, [], "pl"),
        ("no locale, --lang en", unset, None, ["--lang", "en"], "en"),
        ("LC_ALL=C over LANG=en_US", dict(unset, LC_ALL="C", LANG="en_US.UTF-8"), None, [],
         "pl"),
        ("LC_MESSAGES=de_DE over LANG=pl_PL", dict(unset, LC_MESSAGES="de_DE.UTF-8",
                                                   LANG="pl_PL.UTF-8"), None, [], "en"),
        ("file over LANG=en_US", dict(unset, LANG="en_US.UTF-8"), "language=pl\n", [], "pl"),
        ("--lang over the file", unset, "language=pl\n", ["--lang=en"], "en"),
    ]
    records = 0
    for name, locale, settings, args, language in cases:
        print("--- %s" % name)
        c.locale = locale
        if settings is None:
            if os.path.exists(config):
                os.remove(config)
        else:
            with open(config, "w") as f:
                f.write(settings)
        sim = c.sim()
        rc, out, err = c.flash("--port", "COM1", "--yes", *args, *c.server_arg())
        c.stop_sim(sim)
        check(rc == 0, "%s: exit status %d, not 0" % (name, rc))
        if language == "en":
            check(out == ENGLISH_RUN, "%s: the run in English:\n%s" % (name, "\n".join(out)))
        else:
            check(out[-1] == SUCCESS and "Wersja FW: 1.%d" % IMAGE_BYTES in out,
                  "%s: the run in Polish: %r" % (name, out))
        check(err == "vmc-flash: 0 %s\n" % UPDATED_DESCRIBED[language],
              "%s: the program's message %r" % (name, err))
        check(flash_of(sim) == catalogue_image(catalogue, IMAGE_BYTES),
              "%s: the VMC's flash differs from the image" % name)
        records += 1
        recs = c.records()
        check(len(recs) == records and recs[-1]["result"] == "updated" and
              recs[-1]["outcome"] == 0, "%s: record %r" % (name, recs[-1:]))
    c.locale = {}
    os.remove(config)


def case_bad_usage(c):
    bad = [["--port"], ["--port", "COM1", "--attempts", "0"], ["--port", "COM1", "--attempts", "x"],
           ["--port", "COM1", "--server", "local_host"], ["--port", "COM1", "--server", "h:0"],
           ["--port", "COM1", "--server", "h:65536"], ["--port", "COM1", "--server", "h:80x"],
           ["--port", "COM1", "--bogus"], ["--yes"], ["--list-ports", "--port", "COM1"],
           ["--yes=1", "--port", "COM1"], ["--port", "COM2", "--port", "COM1"],
           ["--port", "COM1", "--port", "COM1", "--yes"], ["--all-ports"],
           ["--all-ports", "--port", "COM1", "--yes"], ["--port", "COM1", "--loop"],
           ["--port", "COM1", "--unique-ids", "--yes"], ["--port", "COM1", "--lang", "de"],
           ["--port", "COM1", "--lang"], ["--port", "COM1", "--lang=EN"]]
    if c.wine:
        # The command line is read by the same code on both systems: under
        # Wine (seconds a start) a few rows show the Windows program refuses
        # as this one does.
        bad = [["--port"], ["--port", "COM1", "--server", "h:65536"], ["--yes=1", "--port", "COM1"],
               ["--port", "COM1", "--lang", "de"]]
    sim = c.sim()
    # One port by two names: COM1 and its device.
    same = "\\\\.\\COM1" if c.wine else os.path.realpath(os.path.join(c.ports, "COM1"))
    bad += [["--port", "COM1", "--port", same, "--yes"],
            ["--port", same, "--port", "COM1", "--loop", "--yes"]]
    for args in bad:
        rc, out, err = c.flash(*args)
        check(rc == 1, "%s: exit status %d, not 1" % (args, rc))
        check("vmc-flash: " in err, "%s: no reason given on standard error" % (args,))
        check(out == [], "%s: a run was started: %r" % (args, out))
    c.stop_sim(sim)
    check("probe" not in c.sim_events(sim), "a bad command line reached the VMC")
    check(c.records() == [], "a bad command line left a record")


def case_no_vmc(c):
    # A port that is not mapped, one held by another program, and a VMC whose
    # identity comes short. A port that does not open says why; no VMC was awaited.
    rc, out, err = c.flash("--port", "COM5", "--yes", *c.server_arg())
    check(rc == 2, "missing port: exit status %d, not 2" % rc)
    # Wine opens a mapped COM number whose file is missing, and then refuses
    # its line settings; natively the port is not there.
    why = "" if c.wine else "brak takiego portu"
    check(len(out) == 2 and out[0] == "Wybrano COM5" and
          out[1].startswith("Nie mozna otworzyc COM5: " + why), "missing port: %r" % out)
    c.one_record(2, result="no-vmc", port="COM5", vmc="", attempts=0, blocks=0)
    os.remove(c.record)
    if not c.wine:  # Wine keeps no lock of a serial device
        held = c.sim("COM3")
        fd = os.open(os.path.join(c.ports, "COM3"), os.O_RDWR | os.O_NOCTTY)
        fcntl.flock(fd, fcntl.LOCK_EX)
        rc, out, err = c.flash("--port", "COM3", "--yes", *c.server_arg())
        os.close(fd)
        c.stop_sim(held)
        check(rc == 2, "held port: exit status %d, not 2" % rc)
        check(out[-1] == "Nie mozna otworzyc COM3: zajety przez inny program",
              "held port: last line %r" % out[-1])
        check("probe" not in c.sim_events(held), "a held port was probed")
        os.remove(c.record)
    sim = c.sim("COM2", "--id-len", "30")
    rc, out, err = c.flash("--port", "COM2", "--yes", *c.server_arg())
    c.stop_sim(sim)
    check(rc == 2, "short identity: exit status %d, not 2" % rc)
    check(out[-1] == "Brak odpowiedzi z urzadzenia", "short identity: last line %r" % out[-1])
    c.one_record(2, port="COM2", vmc="", attempts=0)
    check("erase" not in c.sim_events(sim), "the VMC was erased")


def case_attempts_used_up(c):
    c.fault_server("status=404")
    sim = c.sim()
    rc, out, err = c.flash("--port", "COM1", "--yes", "--attempts", "3", *c.server_arg())
    c.stop_sim(sim)
    check(rc == 3, "exit status %d, not 3" % rc)
    check(out[-1] == DOWNLOAD_FAILED, "last line %r" % out[-1])
    check("Pobieranie aktualizacji z serwera... (#3)" in out, "third attempt not shown")
    c.one_record(3, result="attempts-used-up", attempts=3, http_status=404, blocks=0,
                 vmc=vmc_id(sim["identity"]))
    check("erase" not in c.sim_events(sim), "the VMC was erased")


def case_not_firmware(c):
    c.fault_server("type=BOOT&ver=7.7&image=600")
    sim = c.sim()
    rc, out, err = c.flash("--port", "COM1", "--yes", *c.server_arg())
    c.stop_sim(sim)
    check(rc == 4, "exit status %d, not 4" % rc)
    check("vmc-flash: 4 odpowiedz serwera nie jest oprogramowaniem" in err,
          "no reason on standard error: %r" % err)
    c.one_record(4, result="not-firmware", type="BOOT", ver="7.7", size=1200, attempts=1,
                 http_status=200, blocks=0)
    check("erase" not in c.sim_events(sim), "the VMC was erased")


def case_image_refused(c):
    # The sum matches the text, but the text is no hexadecimal image.
    text = b"0011ZZ33"
    body = (b"TYPE:FW\r\nDESC:broken\r\nVER:6.6\r\nSUM:" + hashlib.md5(text).hexdigest().encode() +
            b"\r\nSIZE:%d\r\nFILE:" % len(text) + text)
    c.canned_server(body)
    # A VMC whose every answer comes behind a stray byte gets several probes
    # before its identity is taken, as one whose answers come late does.
    for name, extra, probes in (("plain", (), 1), ("stray byte", ("--junk", "55"), 2)):
        os.path.exists(c.record) and os.remove(c.record)
        sim = c.sim("COM1", *extra)
        rc, out, err = c.flash("--port", "COM1", "--yes", *c.server_arg())
        c.stop_sim(sim)
        events = c.sim_events(sim)
        check(rc == 5, "%s: exit status %d, not 5" % (name, rc))
        check(out[-1] == BAD_IMAGE, "%s: last line %r" % (name, out[-1]))
        c.one_record(5, result="image-refused", ver="6.6", size=len(text), blocks=0,
                     missed_acks=0)
        check(only_detected(events) and events.count("probe") >= probes,
              "%s: the VMC got %r" % (name, events))


def case_image_too_large(c):
    """A whole firmware, its sum matching, one byte above what the updater
    takes: refused after one attempt, before the erase, with the reason."""
    # The reference server keeps such firmware back itself: a server of
    # another make sends it.
    text = bytes((i * 31) & 0xFF for i in range(TOO_LARGE_BYTES)).hex().upper().encode()
    md5 = hashlib.md5(text).hexdigest()
    c.canned_server(b"TYPE:FW\r\nDESC:too large\r\nVER:8.8\r\nSUM:" + md5.encode() +
                    b"\r\nSIZE:%d\r\nFILE:" % len(text) + text)
    sim = c.sim()
    # Bounded, so that an updater that asks again ends too (with 3).
    rc, out, err = c.flash("--port", "COM1", "--yes", "--attempts", "3", *c.server_arg())
    c.stop_sim(sim)
    check(rc == 5, "exit status %d, not 5" % rc)
    check(out[-1] == TOO_LARGE, "last line %r" % out[-1])
    c.one_record(5, result="image-refused", attempts=1, http_status=200, ver="8.8",
                 size=len(text), sum=md5, blocks=0, missed_acks=0)
    check(only_detected(c.sim_events(sim)), "the VMC got more than detection: %r" %
          c.sim_events(sim))


def case_missing_acks(c):
    catalogue = c.reference_server(IMAGE_BYTES)
    sim = c.sim("COM1", "--no-ack-for", "exit")
    rc, out, err = c.flash("--port", "COM1", "--yes", *c.server_arg())
    c.stop_sim(sim)
    check(rc == 6, "exit status %d, not 6" % rc)
    check(out[-1] == WITH_ERRORS, "last line %r" % out[-1])
    check(flash_of(sim) == catalogue_image(catalogue, IMAGE_BYTES), "the image was not written")
    c.one_record(6, result="missing-acks", blocks=4, missed_acks=1)


def case_link_lost(c):
    """The adapter pulled while the VMC writes its second block: exit 8 at once,
    the blocks that went out counted, one line that says so; reconnected, the
    next run updates the VMC whole."""
    catalogue = c.reference_server(IMAGE_BYTES)
    sim = c.sim("COM1", "--pull-after-blocks", str(PULLED_AT_BLOCK))
    rc, out, err = c.flash("--port", "COM1", "--yes", *c.server_arg())
    sim["proc"].wait(timeout=10)
    check(rc == 8, "exit status %d, not 8" % rc)
    check(out[-1] == LINK_LOST, "last line %r" % out[-1])
    check(out.count(LINK_LOST) == 1, "said %d times" % out.count(LINK_LOST))
    check(not any(l.startswith(NO_ANSWER) for l in out), "a lost line told as no answer")
    check(WITH_ERRORS not in out and SUCCESS not in out, "the run told an end it did not have")
    check(c.sim_events(sim).count("block") == PULLED_AT_BLOCK, "events %r" % c.sim_events(sim))
    c.one_record(8, result="link-lost", blocks=PULLED_AT_BLOCK, missed_acks=0)
    os.remove(c.record)
    again = c.sim("COM1")
    rc, out, err = c.flash("--port", "COM1", "--yes", *c.server_arg())
    c.stop_sim(again)
    check(rc == 0, "the next run: exit status %d, not 0" % rc)
    check(flash_of(again) == catalogue_image(catalogue, IMAGE_BYTES), "the VMC was not updated whole")
    c.one_record(0, result="updated", blocks=4, missed_acks=0)


def case_several_ports(c):
    """Four VMCs at once: two answer as they should, one acknowledges nothing,
    one is pulled while it is written. The good ones are updated whole and
    are not held by the others; every run leaves one whole record; the lines
    carry their port; the status is the first failed port's in the order given."""
    catalogue = c.reference_server(IMAGE_BYTES)
    good = [c.sim("COM1"), c.sim("COM4")]
    silent = c.sim("COM2", "--no-ack")
    pulled = c.sim("COM3", "--pull-after-blocks", str(PULLED_AT_BLOCK))
    started = time.monotonic()
    rc, out, err = c.flash("--port", "COM3", "--port", "COM1", "--port", "COM2", "--port", "COM4",
                           "--yes", *c.server_arg())
    seconds = time.monotonic() - started
    pulled["proc"].wait(timeout=10)
    for sim in good + [silent]:
        c.stop_sim(sim)
    image = catalogue_image(catalogue, IMAGE_BYTES)
    check(rc == 8, "exit status %d, not 8 (COM3, the first that failed)" % rc)
    for sim in good:
        check(flash_of(sim) == image, "a good VMC's flash differs from the image")
    check(c.sim_events(pulled).count("block") == PULLED_AT_BLOCK, "pulled: %r" %
          c.sim_events(pulled))
    for com in ("COM1", "COM2", "COM3", "COM4"):
        mine = [l for l in out if l.startswith(com + ": ")]
        check(mine, "no line for %s" % com)
    check(all(l[:6] in ("COM1: ", "COM2: ", "COM3: ", "COM4: ") for l in out),
          "a line without its port: %r" % [l for l in out if l[:6] not in ("COM1: ", "COM2: ",
                                                                        "COM3: ", "COM4: ")])
    check("COM1: " + SUCCESS in out and "COM4: " + SUCCESS in out, "a good VMC not told updated")
    check("COM2: " + WITH_ERRORS in out, "the silent VMC not told programmed with errors")
    check("COM3: " + LINK_LOST in out, "the pulled VMC not told lost")
    check("vmc-flash: zaktualizowano 2 z 4" in err, "no summary: %r" % err)
    # Runs that download the same firmware at once each keep it in the cache.
    check(not any("Nie mozna zapisac oprogramowania" in l for l in out),
          "runs side by side could not keep the firmware: %r" %
          [l for l in out if "Nie mozna zapisac" in l])
    recs = c.records()
    check(len(recs) == 4, "expected four records, found %d" % len(recs))
    by_port = {r["port"]: r for r in recs}
    check(sorted(by_port) == ["COM1", "COM2", "COM3", "COM4"], "records for %r" % sorted(by_port))
    for com, outcome in (("COM1", 0), ("COM2", 6), ("COM3", 8), ("COM4", 0)):
        check(by_port[com]["outcome"] == outcome, "%s: record outcome %r, not %d" %
              (com, by_port[com]["outcome"], outcome))
    check(by_port["COM2"]["missed_acks"] > 0, "the silent VMC's record counts no missed acks")
    check(by_port["COM3"]["blocks"] == PULLED_AT_BLOCK, "the pulled VMC's blocks: %r" %
          by_port["COM3"]["blocks"])
    # The good runs ended long before the silent one, whose every command waits
    # the whole acknowledgement time: one VMC's faults do not hold the others.
    def at(stamp):
        return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ")
    silent_end = at(by_port["COM2"]["end"])
    for com in ("COM1", "COM4"):
        ahead = (silent_end - at(by_port[com]["end"])).total_seconds()
        print("%s ended %.1f s before the silent VMC's run" % (com, ahead))
        check(ahead > SILENT_HEAD_START_S, "%s was held by the silent VMC" % com)
    print("four ports, two faulty: %.1f s" % seconds)


def case_all_ports(c):
    """--all-ports: every port that opens gets its run; one held by another
    program is not among them."""
    catalogue = c.reference_server(IMAGE_BYTES)
    sims = [c.sim("COM1"), c.sim("COM2")]
    rc, out, err = c.flash("--all-ports", "--yes", *c.server_arg())
    for sim in sims:
        c.stop_sim(sim)
    image = catalogue_image(catalogue, IMAGE_BYTES)
    check(rc == 0, "exit status %d, not 0" % rc)
    for sim in sims:
        check(flash_of(sim) == image, "a VMC's flash differs from the image")
    check(sorted(r["port"] for r in c.records()) == ["COM1", "COM2"],
          "records %r" % [r["port"] for r in c.records()])
    check("vmc-flash: zaktualizowano 2 z 2" in err, "no summary: %r" % err)


ALREADY_UPDATED = "Ten VMC jest juz zaktualizowany - podlacz nastepny"
# A VMC whose new firmware restarts it into its bootloader this soon after
# its update has not left the line (the port counts it gone after 3 s of a
# quiet line): it is left alone.
RESTART_MS = 500
# Another unit of the same model on the same adapter after the line was this
# long quiet (its new firmware runs, then it answers again as the next unit
# would): far past the 3 s, even on a loaded machine where the probes that
# count the quiet come late.
NEXT_UNIT_MS = 9000


def serial_identity(n):
    """An identity of the catalogue's IMAGE_BYTES entry with serial number n."""
    base = identity_for(IMAGE_BYTES)
    return base[:-8] + "%04X" % n + "0000"


def case_loop(c):
    """--loop on two ports. COM1: a VMC that restarts into its bootloader right
    after its update is left alone, with a record of its own (11); then
    another unit with the same identity (the port gone between) is updated,
    and once more when it answers after its line was quiet long (a third unit,
    same identity, same adapter). COM2: a VMC pulled while it is written; the
    next unit is updated, and after it a unit that differs from it only in the
    59th identity byte, which the identity string leaves out. Before, every
    unit after the first with the same identity string was never erased, with
    no record, and the loop ended with 0. Ctrl-C ends it with a summary per
    port and one record per run."""
    catalogue = c.reference_server(IMAGE_BYTES)
    image = catalogue_image(catalogue, IMAGE_BYTES)
    s1, s2, s3 = serial_identity(1), serial_identity(2), serial_identity(3)
    s3twin = s3[:-2] + "01"
    first = c.sim("COM1", "--app-after-exit", str(RESTART_MS), identity=s1)
    pulled = c.sim("COM2", "--pull-after-blocks", str(PULLED_AT_BLOCK), identity=s2)
    args = ["--port", "COM1", "--port", "COM2", "--loop", "--yes", *c.server_arg(),
            "--log", c.host_path(c.record)]
    proc = subprocess.Popen(c.command(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=c.env())
    c.procs.append(proc)
    lines = []

    def read_lines():
        for raw in proc.stdout:
            lines.append(raw.decode("latin-1").rstrip("\r\n"))
    reader = threading.Thread(target=read_lines, daemon=True)
    reader.start()

    def wait_until(what, condition):
        deadline = time.monotonic() + RUN_TIMEOUT_S
        while not condition():
            check(time.monotonic() < deadline, "%s: not within %d s; lines %r" %
                  (what, RUN_TIMEOUT_S, lines))
            check(proc.poll() is None, "%s: vmc-flash ended (%r); lines %r" %
                  (what, proc.returncode, lines))
            time.sleep(0.1)

    def runs(com):
        return [r for r in c.records() if r["port"] == com]

    wait_until("the first VMC left alone", lambda: len(runs("COM1")) >= 2)
    check("COM1: " + ALREADY_UPDATED in lines, "the VMC left alone not told on its line")
    check(c.sim_events(first).count("erase") == 1, "the restarted VMC was erased again")
    pulled["proc"].wait(timeout=10)
    # COM2: the next unit, then its twin but for the 59th byte.
    # Their new firmware runs on, the line quiet: they leave it without a word.
    second = c.sim("COM2", "--app-after-exit", "0", identity=s3)
    wait_until("the next VMC on COM2", lambda: len(runs("COM2")) >= 2)
    c.stop_sim(second)
    twin = c.sim("COM2", "--app-after-exit", "0", identity=s3twin)
    # COM1: a second unit with the first one's identity, after the port went.
    c.stop_sim(first)
    again = c.sim("COM1", "--app-after-exit", str(NEXT_UNIT_MS), identity=s1)
    wait_until("the records of every run", lambda: len(runs("COM2")) >= 3 and
               len(runs("COM1")) >= 4)
    check(proc.poll() is None, "vmc-flash ended by itself")
    pid = program_pid(proc, c.wine)
    check(pid is not None, "no vmc-flash process to interrupt")
    os.kill(pid, signal.SIGINT)
    err = proc.stderr.read().decode("latin-1").replace("\r\n", "\n")
    proc.wait(timeout=RUN_TIMEOUT_S)
    reader.join(timeout=10)
    print("->", proc.returncode, "\n".join(lines), err)
    for sim in (again, twin):
        c.stop_sim(sim)

    for sim in (first, second, twin, again):
        check(flash_of(sim) == image, "a VMC's flash differs from the image")
    check(c.sim_events(second).count("erase") == 1 and c.sim_events(twin).count("erase") == 1,
          "the twins were not each erased once")
    check(proc.returncode == 11, "exit status %d, not 11 (COM1's VMC left alone)" %
          proc.returncode)
    check("vmc-flash: COM1: przebiegi: 4: 3 updated, 1 already-updated" in err, "COM1's tally: %r" % err)
    check("vmc-flash: COM2: przebiegi: 3: 2 updated, 1 link-lost" in err, "COM2's tally: %r" % err)
    check("vmc-flash: zaktualizowano w 5 z 7 przebiegow" in err, "no summary: %r" % err)
    check("COM2: " + LINK_LOST in lines, "the pulled VMC not told lost")
    check(any(l.startswith("COM1: -> 11 already-updated") for l in lines),
          "the VMC left alone has no outcome on its port's line: %r" % lines)
    recs = c.records()
    check(len(recs) == 7, "expected seven records, found %d" % len(recs))
    got = sorted((r["port"], r["vmc"], r["outcome"]) for r in recs)
    want = sorted([("COM1", vmc_id(s1), 0), ("COM1", vmc_id(s1), 11), ("COM1", vmc_id(s1), 0),
                   ("COM1", vmc_id(s1), 0), ("COM2", vmc_id(s2), 8), ("COM2", vmc_id(s3), 0),
                   ("COM2", vmc_id(s3twin), 0)])
    check(got == want, "records %r, not %r" % (got, want))
    left_alone = [r for r in recs if r["outcome"] == 11][0]
    check(left_alone["result"] == "already-updated" and left_alone["blocks"] == 0,
          "the record of the VMC left alone: %r" % left_alone)
    # The update server takes it as any other.
    rows = reports_of(c, vmc_id(s1))
    check(["vmc-flash", 11, "already-updated"] in rows, "stored on the server: %r" % rows)


def case_loop_unique_ids(c):
    """--loop --unique-ids: identities are unique per unit, so a VMC whose
    identity a run updated is left alone when it comes back, even after it
    left the line (the port gone), with a record of its own; another identity
    is updated."""
    c.reference_server(IMAGE_BYTES)
    s1, s2 = serial_identity(1), serial_identity(2)
    first = c.sim("COM1", "--app-after-exit", "0", identity=s1)
    args = ["--port", "COM1", "--loop", "--unique-ids", "--yes", *c.server_arg(),
            "--log", c.host_path(c.record)]
    proc = subprocess.Popen(c.command(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=c.env())
    c.procs.append(proc)

    def wait_records(n):
        deadline = time.monotonic() + RUN_TIMEOUT_S
        while len(c.records()) < n:
            check(time.monotonic() < deadline and proc.poll() is None,
                  "not %d records: %r" % (n, c.records()))
            time.sleep(0.1)
    wait_records(1)
    c.stop_sim(first)
    back = c.sim("COM1", "--app-after-exit", "0", identity=s1)
    wait_records(2)
    c.stop_sim(back)
    other = c.sim("COM1", "--app-after-exit", "0", identity=s2)
    wait_records(3)
    pid = program_pid(proc, c.wine)
    check(pid is not None, "no vmc-flash process to interrupt")
    os.kill(pid, signal.SIGINT)
    out, err = proc.communicate(timeout=RUN_TIMEOUT_S)
    print("->", proc.returncode, out.decode("latin-1"), err.decode("latin-1"))
    c.stop_sim(other)
    check(proc.returncode == 11, "exit status %d, not 11" % proc.returncode)
    check("erase" not in c.sim_events(back), "the VMC that came back was erased")
    check(c.sim_events(other).count("erase") == 1, "the other VMC was not updated")
    got = [(r["vmc"], r["outcome"]) for r in c.records()]
    check(got == [(vmc_id(s1), 0), (vmc_id(s1), 11), (vmc_id(s2), 0)], "records %r" % got)


def case_server_control_bytes(c):
    """A server whose VER holds ESC sequences and BELs: no byte of them
    reaches the terminal, neither on the several-ports board nor in
    --list-cache (before, both showed them raw); each is a '?'."""
    c.fault_server("image=%d&ver=1.0%%1B%%5B2J%%07%%1B%%5D0%%3Bx%%07" % IMAGE_BYTES)
    sims = [c.sim("COM1"), c.sim("COM2")]
    rc, out, err = c.flash("--port", "COM1", "--port", "COM2", "--yes", *c.server_arg())
    for sim in sims:
        c.stop_sim(sim)
    check(rc == 0, "exit status %d, not 0" % rc)
    shown = "1.0?[2J??]0;x?"
    for com in ("COM1", "COM2"):
        check("%s: Wersja FW: %s" % (com, shown) in out, "%s: no printable version: %r" % (com, out))
    rc, listed, err2 = c.flash("--list-cache", log=False)
    check(rc == 0 and listed and all(l.split("\t")[1] == shown for l in listed),
          "list-cache: %d %r" % (rc, listed))
    for text in ("\n".join(out) + err, "\n".join(listed) + err2):
        check("\x1b" not in text and "\x07" not in text, "a control byte reached the terminal: %r"
              % text)
    # The record keeps what the server said, escaped as JSON escapes it.
    check(all(r["ver"] == "1.0\x1b[2J\x07\x1b]0;x\x07" for r in c.records()),
          "records %r" % c.records())


def case_link_lost_in_download(c):
    """The adapter pulled while the firmware downloads: nothing reached the VMC,
    and the run says the line went, not that it wrote with errors."""
    requests = os.path.join(c.dir, "requests")
    c.fault_server("image=%d&pieces=200&pause=100" % IMAGE_BYTES, record=requests)
    sim = c.sim()
    args = ["--port", "COM1", "--yes", *c.server_arg(), "--log", c.host_path(c.record)]
    proc = subprocess.Popen(c.command(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=c.env())
    c.procs.append(proc)
    deadline = time.monotonic() + RUN_TIMEOUT_S
    while not os.path.exists(os.path.join(requests, "last-request.bin")):
        check(time.monotonic() < deadline and proc.poll() is None, "the download did not start")
        time.sleep(0.05)
    sim["proc"].kill()  # the pty goes with the simulator
    sim["proc"].wait(timeout=10)
    out, err = proc.communicate(timeout=RUN_TIMEOUT_S)
    out = out.decode("latin-1").replace("\r\n", "\n").splitlines()
    print("->", proc.returncode, "\n".join(out), err.decode("latin-1"))
    check(proc.returncode == 8, "exit status %d, not 8" % proc.returncode)
    check(out[-1] == LINK_LOST, "last line %r" % out[-1])
    check(WITH_ERRORS not in out, "told as written with errors")
    check("erase" not in c.sim_events(sim), "the VMC got an erase")
    c.one_record(8, result="link-lost", blocks=0, missed_acks=0, attempts=1)


def case_not_confirmed(c):
    c.reference_server(IMAGE_BYTES)
    sim = c.sim()
    rc, out, err = c.flash("--port", "COM1", *c.server_arg())
    c.stop_sim(sim)
    check(rc == 7, "exit status %d, not 7" % rc)
    check(out[-1] == NOT_CONFIRMED, "last line %r" % out[-1])
    check("--yes" in err, "no hint at --yes: %r" % err)
    c.one_record(7, result="not-confirmed", blocks=0, ver="1.%d" % IMAGE_BYTES)
    check("erase" not in c.sim_events(sim), "the VMC was erased without confirmation")


def descendants(pid):
    """Processes below pid, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def program_pid(proc, wine):
    if not wine:
        return proc.pid
    for pid in descendants(proc.pid):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if b"vmc-flash.exe" in f.read():
                    return pid
        except OSError:
            pass
    return None


def case_interrupted(c):
    c.reference_server(SLOW_IMAGE_BYTES)
    sim = c.sim("COM1", "--write-ms", str(SLOW_WRITE_MS), size=SLOW_IMAGE_BYTES)
    args = ["--port", "COM1", "--yes", *c.server_arg(), "--log", c.host_path(c.record)]
    proc = subprocess.Popen(c.command(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=c.env())
    c.procs.append(proc)
    deadline = time.monotonic() + RUN_TIMEOUT_S
    while c.sim_events(sim).count("block") < 3:
        check(time.monotonic() < deadline and proc.poll() is None, "programming did not start")
        time.sleep(0.05)
    pid = program_pid(proc, c.wine)
    check(pid is not None, "no vmc-flash process to interrupt")
    os.kill(pid, signal.SIGINT)
    out, err = proc.communicate(timeout=RUN_TIMEOUT_S)
    out = out.decode("latin-1").replace("\r\n", "\n").splitlines()
    print("->", proc.returncode, "\n".join(out), err.decode("latin-1"))
    c.stop_sim(sim)
    check(proc.returncode == 130, "exit status %d, not 130" % proc.returncode)
    check(out[-1] == INTERRUPTED, "last line %r" % out[-1])
    events = c.sim_events(sim)
    blocks = events.count("block")
    check("exit" not in events, "the bootloader was told to exit a half-written VMC")
    check(3 <= blocks < SLOW_IMAGE_BYTES // 512, "%d blocks sent" % blocks)
    c.one_record(130, result="interrupted", blocks=blocks)


# --- a keyed build's program ----------------------------------------------------

def case_keyed_unsigned(c):
    """A keyed build's vmc-flash refuses an unsigned firmware whose sum
    matches: nothing after the identity goes to the VMC."""
    c.reference_server(IMAGE_BYTES)
    sim = c.sim()
    rc, out, err = c.flash("--port", "COM1", "--yes", "--attempts", "3", *c.server_arg())
    c.stop_sim(sim)
    check(rc == 5, "exit status %d, not 5" % rc)
    check(out[-1] == NO_SIGNATURE, "last line %r" % out[-1])
    c.one_record(5, result="image-refused", attempts=1, http_status=200,
                 ver="1.%d" % IMAGE_BYTES, size=2 * IMAGE_BYTES, blocks=0, missed_acks=0)
    check(only_detected(c.sim_events(sim)), "the VMC got more than detection: %r" %
          c.sim_events(sim))


def case_keyed_signed(c):
    """The same program installs the firmware signed with the key it was
    configured with."""
    catalogue = c.reference_server(IMAGE_BYTES, signed=True)
    sim = c.sim(identity=SIGNED_IDENTITY)
    rc, out, err = c.flash("--port", "COM1", "--yes", "--attempts", "3", *c.server_arg())
    c.stop_sim(sim)
    check(rc == 0, "exit status %d, not 0" % rc)
    check(out[-1] == SUCCESS, "last line %r" % out[-1])
    check(flash_of(sim) == catalogue_image(catalogue, IMAGE_BYTES),
          "the VMC's flash differs from the image")
    c.one_record(0, result="updated", ver=SIGNED_VERSION, blocks=4)


def case_hangup(c):
    """A closed terminal (SIGHUP) mid-programming: a safe stop, the record, 129."""
    c.reference_server(SLOW_IMAGE_BYTES)
    sim = c.sim("COM1", "--write-ms", str(SLOW_WRITE_MS), size=SLOW_IMAGE_BYTES)
    args = ["--port", "COM1", "--yes", *c.server_arg(), "--log", c.host_path(c.record)]
    proc = subprocess.Popen(c.command(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=c.env())
    c.procs.append(proc)
    deadline = time.monotonic() + RUN_TIMEOUT_S
    while c.sim_events(sim).count("block") < 3:
        check(time.monotonic() < deadline and proc.poll() is None, "programming did not start")
        time.sleep(0.05)
    os.kill(proc.pid, signal.SIGHUP)
    out, err = proc.communicate(timeout=RUN_TIMEOUT_S)
    out = out.decode("latin-1").replace("\r\n", "\n").splitlines()
    print("->", proc.returncode, "\n".join(out), err.decode("latin-1"))
    c.stop_sim(sim)
    check(proc.returncode == 129, "exit status %d, not 129" % proc.returncode)
    check(out[-1] == INTERRUPTED, "last line %r" % out[-1])
    events = c.sim_events(sim)
    check("exit" not in events, "the bootloader was told to exit a half-written VMC")
    c.one_record(129, result="hung-up", blocks=events.count("block"))


# --- a stop from every state --------------------------------------------------

# How long a stop may take in the test: generous for a loaded machine (the
# benchmark bench/stop/run.sh prints the figures against the 2 s goal); the
# old waits took 30 s and more, or for ever.
STOP_TEST_BOUND_S = 10.0
# The goal that the table shows each figure against.
STOP_GOAL_S = 2.0
# How long each state is left running before the stop, so that the run waits
# in it (and the stop does not meet the state's first moments only).
SETTLE_S = 1.0
# Its server's name does not resolve.
UNKNOWN_HOST = "no-such-host.invalid:80"


def no_accept_server(c):
    proc = subprocess.Popen([sys.executable, c.args.fault, str(c.port), "--no-accept"],
                            stdout=subprocess.PIPE, text=True)
    c.procs.append(proc)
    check(proc.stdout.readline().startswith("fault-server: ready"), "fault server did not start")


def identified(c, sim):
    return lambda: any(e == "identity" for e in c.sim_events(sim))


def stop_states(c):
    """(name, server argument, how to start the peers, when the run is in the state)."""

    def probing():
        sim = c.sim("COM1", "--silent")
        return lambda: "probe" in c.sim_events(sim)

    def look_up():
        return identified(c, c.sim("COM1"))

    def connect():
        no_accept_server(c)
        return identified(c, c.sim("COM1"))

    def trickle():
        c.fault_server("image=%d&pieces=10&pause=200" % IMAGE_BYTES)
        return identified(c, c.sim("COM1"))

    def pause():
        # The first attempt fails at once; the run then pauses 1 s, asks, pauses 2 s.
        c.fault_server("status=404")
        return identified(c, c.sim("COM1"))

    def erase_wait():
        c.reference_server(IMAGE_BYTES)
        sim = c.sim("COM1", "--no-ack-for", "erase")
        return lambda: "erase" in c.sim_events(sim)

    def blocks():
        c.reference_server(SLOW_IMAGE_BYTES)
        sim = c.sim("COM1", "--write-ms", str(SLOW_WRITE_MS), size=SLOW_IMAGE_BYTES)
        return lambda: c.sim_events(sim).count("block") >= 3

    local = "localhost:%d" % c.port
    return [("probing", local, probing), ("name look-up", UNKNOWN_HOST, look_up),
            ("connect", local, connect), ("receive (trickle)", local, trickle),
            ("pause between attempts", local, pause), ("erase wait", local, erase_wait),
            ("between blocks", local, blocks)]


def stop_in(c, name, server, start, sig=signal.SIGTERM, settle=SETTLE_S):
    """One run stopped in one state: (seconds from the signal to the exit, record)."""
    in_state = start()
    args = ["--port", "COM1", "--yes", "--server", server, "--log", c.host_path(c.record)]
    proc = subprocess.Popen(c.command(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=c.env())
    c.procs.append(proc)
    deadline = time.monotonic() + RUN_TIMEOUT_S
    while not in_state():
        check(time.monotonic() < deadline and proc.poll() is None, "%s: never reached" % name)
        time.sleep(0.02)
    time.sleep(settle)
    check(proc.poll() is None, "%s: the run ended before the stop" % name)
    sent = time.monotonic()
    os.kill(proc.pid, sig)
    out, err = proc.communicate(timeout=RUN_TIMEOUT_S)
    seconds = time.monotonic() - sent
    print("%s: exit %d after %.2f s" % (name, proc.returncode, seconds))
    print(out.decode("latin-1") + err.decode("latin-1"))
    recs = c.records()
    return seconds, proc.returncode, recs


def case_stop_in_every_state(c):
    rows = []
    for index, (name, server, start) in enumerate(stop_states(c)):
        one = Case(c.args)
        try:
            # Each state with its own peers; the state list is rebuilt for them.
            _, server, start = stop_states(one)[index]
            seconds, status, recs = stop_in(one, name, server, start)
        finally:
            one.cleanup()
        recorded = len(recs) == 1 and recs[0]["outcome"] == 130
        rows.append((name, seconds, status, recorded))
    print("%-24s %8s %6s %7s %7s" % ("state", "stop s", "exit", "record",
                                     "<= %.0f s" % STOP_GOAL_S))
    for name, seconds, status, recorded in rows:
        print("%-24s %8.3f %6d %7s %7s" % (name, seconds, status, "yes" if recorded else "NO",
                                           "yes" if seconds <= STOP_GOAL_S else "NO"))
    for name, seconds, status, recorded in rows:
        check(status == 130, "%s: exit status %d, not 130" % (name, status))
        check(recorded, "%s: no record with outcome 130" % name)
        check(seconds < STOP_TEST_BOUND_S, "%s: the stop took %.1f s" % (name, seconds))


# --- the port list, and a record that cannot be written ------------------------

def case_list_ports(c):
    sims = [c.sim("COM1"), c.sim("COM3")]
    rc, out, err = c.flash("--list-ports", log=False)
    check(rc == 0, "exit status %d, not 0" % rc)
    names = [line.split("\t")[0] for line in out]
    check(names == ["COM1", "COM3"], "listed %r" % out)
    if not c.wine:
        for line, sim in zip(out, sims):
            dev = line.split("\t")[1]
            check(os.path.realpath(dev) == os.path.realpath(os.path.join(c.ports, line[:4])),
                  "device %r is not the port's" % dev)
    for sim in sims:
        c.stop_sim(sim)
    # None mapped: nothing listed, status 2.
    rc, out, err = c.flash("--list-ports", log=False)
    check(rc == 2, "no ports: exit status %d, not 2" % rc)
    check(out == [], "no ports: listed %r" % out)
    check(c.records() == [], "the port list left a record")


def case_record_unwritable(c):
    c.reference_server(IMAGE_BYTES)
    sim = c.sim()
    # A folder where the file should be: no one can append to it, root neither.
    os.makedirs(c.record)
    rc, out, err = c.flash("--port", "COM1", "--yes", *c.server_arg())
    c.stop_sim(sim)
    check(rc == 0, "exit status %d, not 0: the update must go on" % rc)
    said = [line for line in out if line.startswith(CANNOT_RECORD)]
    check(len(said) == 1, "said %d times that the record cannot be written" % len(said))
    check(SUCCESS in out, "the update did not finish")
    check("exit" in c.sim_events(sim), "the VMC was not programmed to the end")


def case_record_fifo(c):
    """A FIFO without a reader in the record's place: said, and the run ends."""
    c.reference_server(IMAGE_BYTES)
    sim = c.sim()
    os.makedirs(os.path.dirname(c.record))
    os.mkfifo(c.record)
    rc, out, err = c.flash("--port", "COM1", "--yes", *c.server_arg(), timeout=FIFO_RUN_TIMEOUT_S)
    c.stop_sim(sim)
    check(rc == 0, "exit status %d, not 0: the update must go on" % rc)
    said = [line for line in out if line.startswith(CANNOT_RECORD)]
    check(said == [CANNOT_RECORD + c.host_path(c.record) + ": " + NOT_REGULAR],
          "said %r" % said)
    check(SUCCESS in out, "the update did not finish")


def seed_record(path, length):
    """A file holding one JSON line of exactly length bytes."""
    head, tail = b'{"seed":"', b'"}\n'
    with open(path, "wb") as f:
        f.write(head + b"x" * (length - len(head) - len(tail)) + tail)
    with open(path, "rb") as f:
        return f.read()


def fill_up(folder):
    """Writes a file into folder until its file system is full."""
    fd = os.open(os.path.join(folder, "filler"), os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(fd, b"\0" * PAGE_BYTES)
    except OSError as e:
        check(e.errno == errno.ENOSPC, "filling up: %s" % e)
    finally:
        os.close(fd)


def case_record_full_disk(c):
    """A record cut short (a file-size limit; a full file system, as root)
    leaves the file as it was, and the next run's record stands on a line of
    its own; the update is not affected."""
    ways = []
    if not c.wine:
        ways.append("file-size limit")
    if os.geteuid() == 0:
        ways.append("full file system")
    if not ways:
        raise Skipped("a full file system for the Windows program needs root (mount)")
    c.reference_server(IMAGE_BYTES)
    sim = c.sim()
    for way in ways:
        print("---", way)
        preexec = None
        if way == "file-size limit":
            record = os.path.join(c.dir, "limited", "runs.jsonl")
            os.makedirs(os.path.dirname(record))
            seed = seed_record(record, PAGE_BYTES - RECORD_ROOM)
            limit = len(seed) + RECORD_ROOM

            def preexec():
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        else:
            small = os.path.join(c.dir, "small")
            os.makedirs(small)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % SMALL_FS_BYTES, "tmpfs",
                            small], check=True)
            c.mounts.append(small)
            record = os.path.join(small, "runs.jsonl")
            seed = seed_record(record, PAGE_BYTES - RECORD_ROOM)
            fill_up(small)
        log = ["--log", c.host_path(record)]
        rc, out, err = c.flash("--port", "COM1", "--yes", *c.server_arg(), *log, log=False,
                               preexec=preexec)
        check(rc == 0, "%s: exit status %d, not 0: the update must go on" % (way, rc))
        check(SUCCESS in out, "%s: the update did not finish" % way)
        said = [line for line in out if line.startswith(CANNOT_RECORD)]
        check(len(said) == 1, "%s: said %r" % (way, said))
        with open(record, "rb") as f:
            check(f.read() == seed, "%s: the cut record left a fragment" % way)
        # Room again: the next record follows the earlier one, whole.
        if way == "full file system":
            os.remove(os.path.join(small, "filler"))
        rc, out, err = c.flash("--port", "COM1", "--yes", *c.server_arg(), *log, log=False)
        check(rc == 0, "%s, room again: exit status %d" % (way, rc))
        recs = c.records(record)
        check(len(recs) == 2 and recs[1]["outcome"] == 0, "%s: records %r" % (way, recs))
    c.stop_sim(sim)


def case_record_default_place(c):
    c.reference_server(IMAGE_BYTES)
    sim = c.sim()
    for _ in range(2):
        rc, out, err = c.flash("--port", "COM1", "--yes", *c.server_arg(), log=False)
        check(rc == 0, "exit status %d, not 0" % rc)
    c.stop_sim(sim)
    recs = c.records(os.path.join(c.state, "vmc-updater", "runs.jsonl"))
    check([r["outcome"] for r in recs] == [0, 0], "two runs, records %r" % recs)


def case_terminal(c):
    """On a terminal: the question, answered no and then yes, and the bar."""
    c.reference_server(SLOW_IMAGE_BYTES)
    sim = c.sim("COM1", size=SLOW_IMAGE_BYTES)
    results = []
    for answer in (b"n\r", b"t\r"):
        pid, fd = pty.fork()
        if pid == 0:
            os.environ.update(c.env())
            cmd = c.command(["--port", "COM1", *c.server_arg(), "--log", c.host_path(c.record)])
            os.execv(cmd[0], cmd)
        seen, answered = b"", False
        deadline = time.monotonic() + RUN_TIMEOUT_S
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.1)
            if ready:
                try:
                    piece = os.read(fd, 4096)
                except OSError:
                    break
                if not piece:
                    break
                seen += piece
            if not answered and b"[t/N]" in seen:
                os.write(fd, answer)
                answered = True
        _, status = os.waitpid(pid, 0)
        os.close(fd)
        print(seen.decode("latin-1"))
        results.append((os.waitstatus_to_exitcode(status), seen))
    c.stop_sim(sim)
    check(results[0][0] == 7, "answered no: exit status %d, not 7" % results[0][0])
    check(b"[t/N]" in results[0][1], "no question asked")
    check(results[1][0] == 0, "answered yes: exit status %d, not 0" % results[1][0])
    check(b"/%d B" % SLOW_IMAGE_BYTES in results[1][1], "no bar with the bytes written")
    check(b", zostalo " in results[1][1], "no time left shown")
    check([r["outcome"] for r in c.records()] == [7, 0], "records %r" % c.records())


def case_interrupted_at_question(c):
    """Ctrl-C while the question waits: nothing erased, status 130, a record."""
    c.reference_server(IMAGE_BYTES)
    sim = c.sim()
    pid, fd = pty.fork()
    if pid == 0:
        os.environ.update(c.env())
        cmd = c.command(["--port", "COM1", *c.server_arg(), "--log", c.host_path(c.record)])
        os.execv(cmd[0], cmd)
    seen, sent = b"", False
    deadline = time.monotonic() + RUN_TIMEOUT_S
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                piece = os.read(fd, 4096)
            except OSError:
                break
            if not piece:
                break
            seen += piece
        if not sent and b"[t/N]" in seen:
            os.kill(pid, signal.SIGINT)
            sent = True
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    print(seen.decode("latin-1"))
    c.stop_sim(sim)
    check(sent, "no question asked")
    check(os.waitstatus_to_exitcode(status) == 130,
          "exit status %d, not 130" % os.waitstatus_to_exitcode(status))
    check(INTERRUPTED.encode() in seen, "the interruption was not said")
    check("erase" not in c.sim_events(sim), "the VMC was erased after Ctrl-C")
    c.one_record(130, result="interrupted", blocks=0, ver="1.%d" % IMAGE_BYTES)


# --- firmware from a file: packages and raw images ---------------------------

SUM_MISMATCH = "Suma kontrolna oprogramowania nie zgadza sie - VMC nie zostal zmieniony"
BAD_PACKAGE = "Nieprawidlowy pakiet oprogramowania - VMC nie zostal zmieniony"
BAD_SIGNATURE = "Nieprawidlowy podpis oprogramowania - VMC nie zostal zmieniony"
SIGNED_ONLY = "Akceptowane jest tylko podpisane oprogramowanie - VMC nie zostal zmieniony"
FROM_FILE_OK = "Wczytywanie oprogramowania z pliku... OK"
OTHER_DEVICE = "Oprogramowanie nie jest przeznaczone dla tego VMC - VMC nie zostal zmieniony"


def test_image(size):
    return bytes((i * 13 + 5) & 0xFF for i in range(size))


def publish_package(c, image, key=None, version="4.2", prefix="05%06X" % IMAGE_BYTES):
    """Publishes image for the sim's identity (IMAGE_BYTES) into a catalogue of
    its own and returns the package that publish --package wrote."""
    catalogue = os.path.join(c.dir, "pub-catalogue-%d" % len(os.listdir(c.dir)))
    os.mkdir(catalogue)
    extra = []
    if key:
        shutil.copy(os.path.join(c.args.keys, "throwaway-test-public-key.pem"),
                    os.path.join(catalogue, "public-key.pem"))
        extra = ["--key", os.path.join(c.args.keys, key)]
    source = os.path.join(c.dir, "image.bin")
    with open(source, "wb") as f:
        f.write(image)
    package = os.path.join(c.dir, "fw-%s.vmcfw" % version)
    subprocess.run([c.args.publish, catalogue, source, "--prefix", prefix,
                    "--type", "FW", "--version", version, "--desc", "from a package",
                    "--package", package, *extra], check=True, stdout=subprocess.DEVNULL)
    return package


def tampered(c, package, name, change):
    with open(package, "rb") as f:
        body = f.read()
    changed = change(body)
    check(changed != body, "%s: the package was not changed" % name)
    path = os.path.join(c.dir, name + ".vmcfw")
    with open(path, "wb") as f:
        f.write(changed)
    return path


def with_sum(body):
    """The body with its SUM: made to fit its FILE text again."""
    head, text = body.split(b"FILE:", 1)
    lines = [b"SUM:" + hashlib.md5(text).hexdigest().encode() if l.startswith(b"SUM:") else l
             for l in head.split(b"\r\n")]
    return b"\r\n".join(lines) + b"FILE:" + text


def one_image_character(body):
    at = body.index(b"FILE:") + 5 + 10
    return body[:at] + (b"1" if body[at:at + 1] != b"1" else b"2") + body[at + 1:]


def refused_before_erase(c, sim, path, line, program=None):
    """A run with --firmware path refused with status 5 and line, nothing sent
    to the VMC after its identity."""
    before = len(c.sim_events(sim))
    os.path.exists(c.record) and os.remove(c.record)
    rc, out, err = c.flash("--port", "COM1", "--yes", "--firmware", c.host_path(path),
                           *c.server_arg(), program=program)
    check(rc == 5, "%s: exit status %d, not 5" % (path, rc))
    check(line in out, "%s: no line %r" % (path, line))
    events = c.sim_events(sim)[before:]
    check(only_detected(events), "%s: the VMC got %r" % (path, events))
    c.one_record(5, result="image-refused", source="file", blocks=0)


def case_package(c):
    image = test_image(IMAGE_BYTES)
    package = publish_package(c, image)
    sim = c.sim()
    rc, out, err = c.flash("--port", "COM1", "--yes", "--firmware", c.host_path(package),
                           *c.server_arg())
    check(rc == 0, "exit status %d, not 0" % rc)
    check(FROM_FILE_OK in out and "Wersja FW: 4.2" in out, "the package's version not shown")
    check(flash_of(sim) == image, "the VMC's flash differs from the package's image")
    text = image.hex().upper().encode()
    c.one_record(0, result="updated", source="file", ver="4.2", size=len(text), attempts=0,
                 http_status=0, sum=hashlib.md5(text).hexdigest())
    # Damaged on the way to the machine: refused, the VMC untouched.
    cases = [
        ("image-character", one_image_character, SUM_MISMATCH),
        ("cut-short", lambda b: b[:-7], BAD_PACKAGE),
        ("no-file-key", lambda b: b.replace(b"FILE:", b"FILE="), BAD_PACKAGE),
        ("zero-byte", lambda b: b.replace(b"DESC:", b"DESC:\0"), BAD_PACKAGE),
    ]
    for name, change, line in cases:
        refused_before_erase(c, sim, tampered(c, package, name, change), line)
    rc, out, err = c.flash("--port", "COM1", "--yes", "--firmware", c.host_path(c.dir + "/none.vmcfw"))
    check(rc == 1 and "nie mozna odczytac" in err, "a missing file: exit status %d" % rc)
    c.stop_sim(sim)


def case_package_keyed(c):
    """A keyed build takes the vendor's package and refuses it changed in any
    signed part, and refuses raw images."""
    image = test_image(IMAGE_BYTES)
    package = publish_package(c, image, key="throwaway-test-signing-key.pem")
    sim = c.sim()
    keyed = c.args.flash_keyed
    rc, out, err = c.flash("--port", "COM1", "--yes", "--firmware", package, *c.server_arg(),
                           program=keyed)
    check(rc == 0, "exit status %d, not 0" % rc)
    check(flash_of(sim) == image, "the VMC's flash differs from the package's image")
    c.one_record(0, source="file", ver="4.2")
    prefix = ("05%06X" % IMAGE_BYTES).encode()
    cases = [
        ("image-character", lambda b: with_sum(one_image_character(b)), BAD_SIGNATURE),
        ("prefix", lambda b: b.replace(b"SIG:" + prefix, b"SIG:05"), BAD_SIGNATURE),
        ("version", lambda b: b.replace(b"VER:4.2", b"VER:4.3"), BAD_SIGNATURE),
        ("unsigned", lambda b: b[:b.index(b"SIG:")] + b[b.index(b"FILE:"):],
         "Brak podpisu oprogramowania - VMC nie zostal zmieniony"),
    ]
    for name, change, line in cases:
        refused_before_erase(c, sim, tampered(c, package, name, change), line, program=keyed)
    # Signed with the vendor's key, for another VMC.
    other = publish_package(c, image, key="throwaway-test-signing-key.pem", version="4.4",
                            prefix="05AA")
    refused_before_erase(c, sim, other, OTHER_DEVICE, program=keyed)
    for raw in ("fw.bin", "fw.hex"):
        path = os.path.join(c.dir, raw)
        with open(path, "w") as f:
            f.write(":00000001FF\n")
        refused_before_erase(c, sim, path, SIGNED_ONLY, program=keyed)
    c.stop_sim(sim)


# --- releases only go forward, nothing stale online (a keyed build) --------------

OLDER_RELEASE = ("Oprogramowanie starsze niz juz zainstalowane (wydanie 1, najnowsze 2) - VMC "
                 "nie zostal zmieniony")
STALE_REPLY = "Odpowiedz serwera jest nieaktualna (wazna do "
NO_RELEASE = "Brak numeru wydania oprogramowania - VMC nie zostal zmieniony"


def publish_signed(c, catalogue, image, version, *extra, prefix="05%06X" % IMAGE_BYTES,
                   faketime=None, key="throwaway-test-signing-key.pem"):
    source = os.path.join(c.dir, "src-%s.bin" % version)
    with open(source, "wb") as f:
        f.write(image)
    command = [c.args.publish, catalogue, source, "--prefix", prefix, "--type", "FW",
               "--version", version, "--key", os.path.join(c.args.keys, key), *extra]
    if faketime:
        command = ["faketime", "-f", faketime] + command
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


def serve_catalogue(c, catalogue):
    state = os.path.join(c.dir, "server-%d" % len(c.server_dirs))
    subprocess.run([c.args.serve, "start", state, str(c.port), catalogue], check=True,
                   stdout=subprocess.DEVNULL, timeout=READY_TIMEOUT_S)
    c.server_dirs.append(state)
    return state


def stop_serving(c, state):
    subprocess.run([c.args.serve, "stop", state], stdout=subprocess.DEVNULL, check=True)
    c.server_dirs.remove(state)


def reply_bytes(c, identity):
    """The body update.php sends for the identity, as it came (unchunked)."""
    import urllib.request
    with urllib.request.urlopen("http://localhost:%d/update.php?id=%s" % (c.port, identity),
                                timeout=READY_TIMEOUT_S) as reply:
        return reply.read()


def refused_release(c, sim, line, *args, source="server", refused="older-release"):
    """A keyed run refused before the erase by its release line."""
    before = len(c.sim_events(sim))
    os.path.exists(c.record) and os.remove(c.record)
    rc, out, err = c.flash("--port", "COM1", "--yes", "--attempts", "2", *args,
                           program=c.args.flash_keyed)
    check(rc == 5, "%s: exit status %d, not 5" % (args, rc))
    check(any(l.startswith(line) for l in out), "%s: no line %r" % (args, line))
    events = c.sim_events(sim)[before:]
    check(only_detected(events), "%s: the VMC got %r" % (args, events))
    c.one_record(5, result="image-refused", source=source, blocks=0, refused=refused)


def case_keyed_replay(c):
    """A keyed vmc-flash that took release 2 of a prefix refuses release 1
    replayed byte for byte: online, as a package and from the cache; with
    --allow-downgrade it takes it."""
    keyed = c.args.flash_keyed
    catalogue = signed_catalogue(c, "signed-catalogue")
    old, new = test_image(IMAGE_BYTES), test_image(IMAGE_BYTES)[::-1]
    package = os.path.join(c.dir, "old.vmcfw")
    publish_signed(c, catalogue, old, "1.0", "--package", package)
    server = serve_catalogue(c, catalogue)
    sim = c.sim()
    identity = vmc_id(sim["identity"])
    replay = reply_bytes(c, identity)
    check(b"\r\nREL:1/" in replay, "release 1 not in the reply: %r" % replay[:400])
    # Release 1 taken (and cached), then release 2.
    rc, out, err = c.flash("--port", "COM1", "--yes", *c.server_arg(), program=keyed)
    check(rc == 0 and flash_of(sim) == old, "release 1: exit status %d" % rc)
    publish_signed(c, catalogue, new, "2.0")
    os.remove(c.record)
    rc, out, err = c.flash("--port", "COM1", "--yes", *c.server_arg(), program=keyed)
    check(rc == 0 and flash_of(sim) == new, "release 2: exit status %d" % rc)
    stop_serving(c, server)

    # The old reply served again: refused before the erase.
    c.canned_server(replay)
    refused_release(c, sim, OLDER_RELEASE, *c.server_arg())
    refused_release(c, sim, OLDER_RELEASE, "--firmware", c.host_path(package), *c.server_arg(),
                    source="file")
    # Only the older entry left in the cache.
    folder = cache_folder(c)
    for name, data in cache_files(c).items():
        if b"VER:2.0\r\n" in data:
            os.remove(os.path.join(folder, name))
    refused_release(c, sim, OLDER_RELEASE, "--offline", *c.server_arg(), source="cache")
    check(flash_of(sim) == new, "a refused run changed the VMC")
    # In so many words: it goes.
    os.remove(c.record)
    rc, out, err = c.flash("--port", "COM1", "--yes", "--allow-downgrade", *c.server_arg(),
                           program=keyed)
    check(rc == 0, "--allow-downgrade: exit status %d, not 0" % rc)
    check(flash_of(sim) == old, "--allow-downgrade did not write release 1")
    c.stop_sim(sim)


def case_keyed_expired(c):
    """A reply signed to expire yesterday is refused online and taken once
    publish --refresh signed it again; its package still goes offline."""
    keyed = c.args.flash_keyed
    catalogue = signed_catalogue(c, "signed-catalogue")
    image = test_image(IMAGE_BYTES)
    package = os.path.join(c.dir, "stale.vmcfw")
    # Signed eight days ago, for seven.
    publish_signed(c, catalogue, image, "3.0", "--package", package, faketime="-8d")
    serve_catalogue(c, catalogue)
    sim = c.sim()
    refused_release(c, sim, STALE_REPLY, *c.server_arg(), refused="expired")
    # The same firmware from a package: within its offline grace.
    os.remove(c.record)
    rc, out, err = c.flash("--port", "COM1", "--yes", "--firmware", c.host_path(package),
                           program=keyed)
    check(rc == 0 and flash_of(sim) == image, "the package: exit status %d" % rc)
    before = open(os.path.join(catalogue, "releases")).read()
    subprocess.run([c.args.publish, catalogue, "--refresh", "--key",
                    os.path.join(c.args.keys, "throwaway-test-signing-key.pem")], check=True)
    check(open(os.path.join(catalogue, "releases")).read() == before,
          "--refresh changed the releases")
    os.remove(c.record)
    rc, out, err = c.flash("--port", "COM1", "--yes", *c.server_arg(), program=keyed)
    check(rc == 0, "refreshed: exit status %d, not 0" % rc)
    c.one_record(0, result="updated", ver="3.0")
    c.stop_sim(sim)


def case_keyed_old_catalogue(c):
    """A catalogue published before releases (no REL: line) is taken by a
    keyed build that never took a release; once one was taken, it is refused
    unless --allow-downgrade."""
    keyed = c.args.flash_keyed
    catalogue = signed_catalogue(c, "signed-catalogue")
    image = test_image(IMAGE_BYTES)
    publish_signed(c, catalogue, image, "5.0")
    for name in os.listdir(catalogue):
        if name.endswith(".rel"):
            os.remove(os.path.join(catalogue, name))
    serve_catalogue(c, catalogue)
    sim = c.sim()
    rc, out, err = c.flash("--port", "COM1", "--yes", *c.server_arg(), program=keyed)
    check(rc == 0 and flash_of(sim) == image, "no release taken yet: exit status %d" % rc)
    releases = os.path.join(c.state, "vmc-updater", "releases")
    check(not os.path.exists(releases), "a floor kept without a release")
    with open(releases, "w") as f:
        f.write("05AA 4\n")
    os.chmod(releases, 0o600)
    refused_release(c, sim, NO_RELEASE, *c.server_arg(), refused="no-release")
    os.remove(c.record)
    rc, out, err = c.flash("--port", "COM1", "--yes", "--allow-downgrade", *c.server_arg(),
                           program=keyed)
    check(rc == 0, "--allow-downgrade: exit status %d, not 0" % rc)
    c.stop_sim(sim)


# --- keys over time: the root-signed list of signing keys (a keyed build) ---------

REVOKED_KEY = ("Klucz podpisu oprogramowania zostal wycofany (lista kluczy w wersji 2) - VMC "
               "nie zostal zmieniony")
OLDER_KEYS = ("Lista kluczy starsza niz juz znana (wersja 1, najnowsza 2) - VMC nie zostal "
              "zmieniony")
BAD_KEYS = "Nieprawidlowa lista kluczy podpisu - VMC nie zostal zmieniony"


def publish_keys(c, catalogue, root, *changes):
    """publish --root-key: the catalogue's list of keys signed again."""
    command = [c.args.publish, catalogue, "--root-key", os.path.join(c.args.keys, root)]
    for option, key in changes:
        command += [option, os.path.join(c.args.keys, key)]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


def case_keyed_keys(c):
    """The vendor replaces its signing key by a new root-signed list: a keyed
    vmc-flash keeps the list --sync brings, takes the new key's firmware, and
    once it has seen the list
    refuses firmware signed by the revoked key (a package of before); it
    follows the root to a new one; a server replaying an older list is
    refused. Every refusal before the erase."""
    keyed = c.args.flash_keyed
    catalogue = signed_catalogue(c, "signed-catalogue")
    old, new = test_image(IMAGE_BYTES), test_image(IMAGE_BYTES)[::-1]
    package = os.path.join(c.dir, "old-key.vmcfw")
    publish_signed(c, catalogue, old, "1.0", "--package", package)
    # The first list names the key the updaters were built with and the next one.
    publish_keys(c, catalogue, "throwaway-root-signing-key.pem",
                 ("--add-key", "throwaway-other-public-key.pem"))
    server = serve_catalogue(c, catalogue)
    sim = c.sim()
    identity = vmc_id(sim["identity"])
    replay = reply_bytes(c, identity)
    check(b"\r\nKEYS:1/" in replay, "list 1 not in the reply: %r" % replay[:400])
    # The old key revoked; the firmware signed with the new one.
    publish_keys(c, catalogue, "throwaway-root-signing-key.pem",
                 ("--revoke-key", "throwaway-test-public-key.pem"))
    refused = subprocess.run([c.args.publish, catalogue, os.path.join(c.dir, "src-1.0.bin"),
                              "--prefix", "05%06X" % IMAGE_BYTES, "--type", "FW", "--version",
                              "1.1", "--key",
                              os.path.join(c.args.keys, "throwaway-test-signing-key.pem")],
                             capture_output=True, text=True)
    check(refused.returncode == 1 and "not named by the catalogue's list" in refused.stderr,
          "publish signed with a revoked key: %d %s" % (refused.returncode, refused.stderr))
    publish_signed(c, catalogue, new, "2.0", key="throwaway-other-signing-key.pem")
    # --sync brings the list with the packages: kept before any run.
    keys = os.path.join(c.state, "vmc-updater", "keys")
    rc, out, err = c.flash("--sync", *c.server_arg(), log=False, program=keyed)
    check(rc == 0, "--sync: exit status %d, %r" % (rc, out))
    check(open(keys).read().startswith("KEYS:2/"), "list 2 not kept by --sync")
    rc, out, err = c.flash("--port", "COM1", "--yes", *c.server_arg(), program=keyed)
    check(rc == 0 and flash_of(sim) == new, "the new key's firmware: exit status %d" % rc)
    # The cache lists it as signed: by a key of the list kept.
    rc, listed, err = c.flash("--list-cache", log=False, program=keyed)
    check(rc == 0 and any("\t2.0\t" in l and "\tsigned\t" in l for l in listed),
          "--list-cache: %r" % listed)

    # The revoked key's package: refused, though its release line is sound.
    refused_release(c, sim, REVOKED_KEY, "--firmware", c.host_path(package), *c.server_arg(),
                    source="file", refused="revoked-key")
    # A server replaying list 1 (and the old key's firmware): refused online.
    stop_serving(c, server)
    c.canned_server(replay)
    refused_release(c, sim, OLDER_KEYS, *c.server_arg(), refused="older-keys")
    # The canned server's port freed for the catalogue's server (the
    # shutdown wakes its accept).
    c.listener.shutdown(socket.SHUT_RDWR)
    c.listener.close()
    # The root rotated: the list of version 3, signed by the new root, is taken.
    publish_keys(c, catalogue, "throwaway-root-signing-key.pem",
                 ("--rotate-root", "throwaway-next-root-signing-key.pem"))
    server = serve_catalogue(c, catalogue)
    os.remove(c.record)
    rc, out, err = c.flash("--port", "COM1", "--yes", *c.server_arg(), program=keyed)
    check(rc == 0, "after the root's rotation: exit status %d" % rc)
    kept = open(keys).read()
    check(kept.startswith("ROOT:1/") and "\nKEYS:3/" in kept, "the new root's list not kept")
    stop_serving(c, server)
    # Now list 1 is not even the root's: the old root retired.
    c.canned_server(replay)
    refused_release(c, sim, BAD_KEYS, *c.server_arg(), refused="bad-keys")
    check(flash_of(sim) == new, "a refused run changed the VMC")
    c.stop_sim(sim)


def case_keys_old_updater(c):
    """An updater that knows nothing of lists of keys (this build, unkeyed:
    its reader is the one of updaters in the field) takes a reply with ROOT:
    and KEYS: lines as before: the lines are passed over."""
    catalogue = signed_catalogue(c, "signed-catalogue")
    image = test_image(IMAGE_BYTES)
    publish_keys(c, catalogue, "throwaway-root-signing-key.pem",
                 ("--rotate-root", "throwaway-next-root-signing-key.pem"))
    publish_signed(c, catalogue, image, "7.0")
    serve_catalogue(c, catalogue)
    sim = c.sim()
    body = reply_bytes(c, vmc_id(sim["identity"]))
    check(b"\r\nROOT:1/" in body and b"\r\nKEYS:1/" in body, "no list in the reply: %r"
          % body[:400])
    rc, out, err = c.flash("--port", "COM1", "--yes", *c.server_arg())
    check(rc == 0 and flash_of(sim) == image, "exit status %d, not 0" % rc)
    c.one_record(0, result="updated", ver="7.0")
    c.stop_sim(sim)


def intel_hex(image, per_record=32):
    lines = []
    for at in range(0, len(image), per_record):
        data = image[at:at + per_record]
        body = bytes([len(data), at >> 8 & 0xFF, at & 0xFF, 0]) + data
        if at and at % 0x10000 == 0:
            ext = bytes([2, 0, 0, 4, at >> 24 & 0xFF, at >> 16 & 0xFF])
            lines.append(":" + (ext + bytes([-sum(ext) & 0xFF])).hex().upper())
        lines.append(":" + (body + bytes([-sum(body) & 0xFF])).hex().upper())
    return "\r\n".join(lines + [":00000001FF", ""])


def case_raw_images(c):
    """An unkeyed build flashes HEX and binary images, named by their files."""
    image = test_image(IMAGE_BYTES)
    sim = c.sim()
    for name, data in (("board-7.hex", intel_hex(image).encode()), ("board-7.bin", image)):
        path = os.path.join(c.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        os.path.exists(c.record) and os.remove(c.record)
        rc, out, err = c.flash("--port", "COM1", "--yes", "--firmware", c.host_path(path),
                               *c.server_arg())
        check(rc == 0, "%s: exit status %d, not 0" % (name, rc))
        check("Wersja FW: " + name in out, "%s: the file's name not shown as the version" % name)
        check(flash_of(sim) == image, "%s: the VMC's flash differs from the image" % name)
        c.one_record(0, source="file", ver=name, type="FW", size=2 * IMAGE_BYTES,
                     sum=hashlib.md5(image.hex().upper().encode()).hexdigest())
    bad = os.path.join(c.dir, "bad.hex")
    with open(bad, "w") as f:
        f.write(intel_hex(image).replace(":00000001FF", ":00000001FE"))
    refused_before_erase(c, sim, bad, "Nieprawidlowy plik HEX (wiersz %d) - VMC nie zostal zmieniony"
                         % (IMAGE_BYTES // 32 + 1))
    empty = os.path.join(c.dir, "empty.bin")
    open(empty, "wb").close()
    refused_before_erase(c, sim, empty, BAD_IMAGE)
    c.stop_sim(sim)


NOT_CACHED = "Brak oprogramowania dla tego VMC w pamieci podrecznej"
# --sync's line for each entry: "PREFIX VER: " and one of these.
KEPT = "zapisano w pamieci podrecznej"
NOT_KEPT = "nie zapisano - "


def cache_folder(c):
    return os.path.join(c.state, "vmc-updater", "cache")


def case_cache(c):
    """A run keeps what it downloaded; --offline flashes it with the server
    gone; a VMC with nothing cached for it gets 9, untouched."""
    catalogue = c.reference_server(IMAGE_BYTES)
    sim = c.sim()
    rc, out, err = c.flash("--port", "COM1", "--yes", *c.server_arg())
    check(rc == 0, "online: exit status %d, not 0" % rc)
    rc, listed, err = c.flash("--list-cache", log=False)
    check(rc == 0 and len(listed) == 1, "list-cache: %d %r" % (rc, listed))
    fields = listed[0].split("\t")
    # The server said it is its catalogue's entry for the prefix: kept for the prefix.
    check(fields[:4] == ["05%06X*" % IMAGE_BYTES, "1.%d" % IMAGE_BYTES, "%d B" % IMAGE_BYTES,
                         "unsigned"], "list-cache line %r" % listed[0])
    for state in c.server_dirs:
        subprocess.run([c.args.serve, "stop", state], stdout=subprocess.DEVNULL, check=True)
    os.remove(c.record)
    before = len(c.sim_events(sim))
    rc, out, err = c.flash("--port", "COM1", "--yes", "--offline", *c.server_arg())
    check(rc == 0, "offline: exit status %d, not 0" % rc)
    check("Oprogramowanie z pamieci podrecznej z dnia " + fields[4][:10] in out,
          "no line saying the firmware came from the cache, and of which date")
    check("exit" in c.sim_events(sim)[before:], "the VMC was not programmed")
    check(flash_of(sim) == catalogue_image(catalogue, IMAGE_BYTES), "flash differs")
    c.one_record(0, source="cache", ver="1.%d" % IMAGE_BYTES, attempts=0)
    c.stop_sim(sim)

    os.remove(c.record)
    other = c.sim("COM2", size=512)
    rc, out, err = c.flash("--port", "COM2", "--yes", "--offline", *c.server_arg())
    check(rc == 9, "nothing cached: exit status %d, not 9" % rc)
    check(NOT_CACHED in out, "no line saying nothing is cached")
    check(only_detected(c.sim_events(other)), "the VMC got %r" % c.sim_events(other))
    c.one_record(9, result="not-cached", source="cache")
    c.stop_sim(other)


def case_cache_longest_prefix(c):
    """Of the cached packages, the one whose prefix is the longest that begins
    the identity; a changed one is refused like any package."""
    image = test_image(IMAGE_BYTES)
    folder = cache_folder(c)
    os.makedirs(folder)
    own = "05%06X" % IMAGE_BYTES
    for n, (prefix, version) in enumerate([("*", "1.0"), (own[:4], "2.0"), (own, "3.0"),
                                           (own + "1", "4.0"), ("05AA", "5.0")]):
        with open(publish_package(c, image, version=version, prefix=prefix), "rb") as f:
            package = f.read()
        with open(os.path.join(folder, "entry%d.vmcfw" % n), "wb") as f:
            f.write(b"vmc-cache 1 - %s 2026-12-0%dT10:00:00Z\n" %
                    (b"*" if prefix == "*" else prefix.encode(), n + 1) + package)
    sim = c.sim()
    rc, out, err = c.flash("--port", "COM1", "--yes", "--offline", *c.server_arg())
    check(rc == 0, "exit status %d, not 0" % rc)
    check("Wersja FW: 3.0" in out, "not the longest prefix's firmware: %r" % out)
    check("Oprogramowanie z pamieci podrecznej z dnia 2026-12-03" in out, "date not shown")
    with open(os.path.join(folder, "entry2.vmcfw"), "rb") as f:
        entry = f.read()
    with open(os.path.join(folder, "entry2.vmcfw"), "wb") as f:
        f.write(one_image_character(entry))
    refused = len(c.sim_events(sim))
    os.remove(c.record)
    rc, out, err = c.flash("--port", "COM1", "--yes", "--offline", *c.server_arg())
    check(rc == 5 and SUM_MISMATCH in out, "changed entry: exit status %d" % rc)
    check(only_detected(c.sim_events(sim)[refused:]), "the VMC was touched")
    c.stop_sim(sim)


def signed_catalogue(c, name):
    catalogue = os.path.join(c.dir, name)
    os.mkdir(catalogue)
    os.chmod(c.dir, 0o755)  # started by root, the server's workers are another user
    os.chmod(catalogue, 0o755)
    shutil.copy(os.path.join(c.args.keys, "throwaway-test-public-key.pem"),
                os.path.join(catalogue, "public-key.pem"))
    return catalogue


def publish_into(c, catalogue, image, prefix, version, *extra):
    source = os.path.join(c.dir, "src-%s-%s.bin" % (prefix, version))
    with open(source, "wb") as f:
        f.write(image)
    subprocess.run([c.args.publish, catalogue, source, "--prefix", prefix, "--type", "FW",
                    "--version", version, "--key",
                    os.path.join(c.args.keys, "throwaway-test-signing-key.pem"), *extra],
                   check=True, stdout=subprocess.DEVNULL)


def in_rollout_share(rollout, vmc, percent):
    """update.php's rule: a stable hash of the rollout's name and the identity."""
    digest = hashlib.sha256(("%s:%s" % (rollout, vmc)).encode()).hexdigest()
    return int(digest[:8], 16) % 100 < percent


def case_cache_rollout(c):
    """A rollout's candidate that one VMC in the share received online is
    kept for that VMC only: a VMC outside the share gets nothing from the
    cache (9) until the prefix's entry itself was kept, and then that entry,
    as the server would answer it; the VMC in the share keeps its candidate.
    The catalogue is signed, so that an unkeyed build sees SIG: lines it
    cannot verify; with the keyed build too."""
    family, entry, candidate = "05A1", test_image(IMAGE_BYTES), test_image(IMAGE_BYTES + 2)
    catalogue = signed_catalogue(c, "rollout-catalogue")
    publish_into(c, catalogue, entry, family, "1.0")
    publish_into(c, catalogue, candidate, family, "2.0-rc", "--rollout", "50")
    with open(os.path.join(catalogue, "rollouts")) as f:
        rollout = [l.split()[0] for l in f if l.strip() and not l.startswith("#")][-1]
    ins, outs = [], []
    for n in range(200):
        identity = "A1%06X" % n + "0" * 110
        (ins if in_rollout_share(rollout, vmc_id(identity), 50) else outs).append(identity)
    inside, outside, third = ins[0], outs[0], outs[1]
    state = os.path.join(c.dir, "server")
    subprocess.run([c.args.serve, "start", state, str(c.port), catalogue], check=True,
                   stdout=subprocess.DEVNULL, timeout=READY_TIMEOUT_S)
    c.server_dirs.append(state)
    programs = [c.args.flash] + ([c.args.flash_keyed] if c.args.flash_keyed else [])
    for program in programs:
        print("---", program)
        shutil.rmtree(c.state, ignore_errors=True)

        def run(identity, *args):
            sim = c.sim("COM1", identity=identity)
            os.path.exists(c.record) and os.remove(c.record)
            rc, out, err = c.flash("--port", "COM1", "--yes", *args, *c.server_arg(),
                                   program=program)
            c.stop_sim(sim)
            return rc, out, sim

        rc, out, sim = run(inside)
        check(rc == 0 and flash_of(sim) == candidate, "online in the share: %d" % rc)
        rc, listed, err = c.flash("--list-cache", log=False, program=program)
        check([l.split("\t")[0] for l in listed] == [vmc_id(inside)],
              "the candidate is not kept for its VMC alone: %r" % listed)
        rc, out, sim = run(outside, "--offline")
        check(rc == 9 and NOT_CACHED in out, "outside the share, offline: exit status %d" % rc)
        check(only_detected(c.sim_events(sim)), "the VMC got %r" % c.sim_events(sim))
        # The prefix's entry, served to a VMC outside the share, is kept for them all.
        rc, out, sim = run(outside)
        check(rc == 0 and flash_of(sim) == entry, "online outside the share: %d" % rc)
        rc, listed, err = c.flash("--list-cache", log=False, program=program)
        signed = "signed" if program == c.args.flash_keyed else "unsigned"
        check(sorted(l.split("\t")[0] + " " + l.split("\t")[1] + " " + l.split("\t")[3]
                     for l in listed) ==
              sorted([vmc_id(inside) + " 2.0-rc " + signed, family + "* 1.0 " + signed]),
              "listed %r" % listed)
        rc, out, sim = run(third, "--offline")
        check(rc == 0 and "Wersja FW: 1.0" in out and flash_of(sim) == entry,
              "another VMC outside the share, offline: exit status %d" % rc)
        rc, out, sim = run(inside, "--offline")
        check(rc == 0 and "Wersja FW: 2.0-rc" in out and flash_of(sim) == candidate,
              "the VMC in the share, offline: exit status %d" % rc)


def case_other_family(c):
    """A firmware published for another family is never written, in any
    build: a package (signed or not) names its prefix, a cache entry its own,
    and each is refused before the erase (5), the VMC untouched; a reply
    whose SIG: line names a prefix no one verified is kept for its VMC only,
    never listed as signed."""
    image = test_image(IMAGE_BYTES)
    sim = c.sim()
    programs = [(c.args.flash, None)]
    if c.args.flash_keyed:
        programs.append((c.args.flash_keyed, "throwaway-test-signing-key.pem"))
    for program, key in programs:
        print("---", program)
        for signed_with in ([None, "throwaway-test-signing-key.pem"] if key is None else [key]):
            other = publish_package(c, image, key=signed_with, version="6.%d" % len(os.listdir(c.dir)),
                                    prefix="05B2")
            refused_before_erase(c, sim, other, OTHER_DEVICE, program=program)
        # A cache entry kept for another family, and one whose own FOR: line names it.
        shutil.rmtree(c.state, ignore_errors=True)
        os.makedirs(cache_folder(c))
        with open(publish_package(c, image, key=key, version="6.9", prefix="05B2"), "rb") as f:
            theirs = f.read()
        own = "05%06X" % IMAGE_BYTES
        with open(os.path.join(cache_folder(c), "claims-theirs.vmcfw"), "wb") as f:
            f.write(b"vmc-cache 2 - %s 1 2026-01-01T00:00:00Z\n" % own.encode() + theirs)
        os.path.exists(c.record) and os.remove(c.record)
        before = len(c.sim_events(sim))
        rc, out, err = c.flash("--port", "COM1", "--yes", "--offline", *c.server_arg(),
                               program=program)
        check(rc == 5 and OTHER_DEVICE in out, "cache entry for another family: exit status %d" % rc)
        check(only_detected(c.sim_events(sim)[before:]), "the VMC was touched")
        c.one_record(5, source="cache", blocks=0)
    c.stop_sim(sim)

    # A reply signed (so it says) for every VMC whose identity begins 05,
    # with nothing that verifies it: kept for the VMC that got it, and no other.
    shutil.rmtree(c.state, ignore_errors=True)
    c.canned_server(package_body(image, "6.6").replace(
        b"FILE:", b"SIG:05/" + b"0" * 128 + b"\r\nFILE:"))
    sim = c.sim()
    rc, out, err = c.flash("--port", "COM1", "--yes", *c.server_arg())
    check(rc == 0, "online: exit status %d" % rc)
    rc, listed, err = c.flash("--list-cache", log=False)
    check(len(listed) == 1 and listed[0].split("\t")[0] == vmc_id(sim["identity"]) and
          listed[0].split("\t")[3] == "unsigned", "listed %r" % listed)
    c.stop_sim(sim)
    stranger = c.sim("COM2", identity="B2" + "0" * 116)
    rc, out, err = c.flash("--port", "COM2", "--yes", "--offline", *c.server_arg())
    check(rc == 9, "another family, offline: exit status %d, not 9" % rc)
    check(only_detected(c.sim_events(stranger)), "the VMC was touched")
    c.stop_sim(stranger)


def package_body(image, version, desc="synced"):
    text = image.hex().upper().encode()
    return (b"TYPE:FW\r\nDESC:%s\r\nVER:%s\r\nSUM:%s\r\nSIZE:%d\r\nFILE:" %
            (desc.encode(), version.encode(), hashlib.md5(text).hexdigest().encode(), len(text))
            + text)


def path_server(c, answers):
    """Answers GET /PATH with answers[PATH]: (body, cut) sent chunked, cut
    short after cut bytes of the chunk when cut is not None; 404 otherwise."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", c.port))
    listener.listen(8)

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(5)
                data = b""
                try:
                    while b"\r\n\r\n" not in data:
                        piece = conn.recv(4096)
                        if not piece:
                            break
                        data += piece
                    path = data.split(b" ")[1].decode()[1:] if b" " in data else ""
                    if path not in answers:
                        conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n"
                                     b"Connection: close\r\n\r\nnot found\n")
                    else:
                        body, cut = answers[path]
                        reply = (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                                 b"Connection: close\r\n\r\n%x\r\n" % len(body) + body +
                                 b"\r\n0\r\n\r\n")
                        conn.sendall(reply if cut is None else reply[:cut])
                    conn.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

    threading.Thread(target=serve, daemon=True).start()
    c.listener = listener


def cache_files(c):
    folder = cache_folder(c)
    return {n: open(os.path.join(folder, n), "rb").read() for n in os.listdir(folder)}


def case_sync(c):
    """--sync from the reference server with a signed catalogue, then an
    offline update with the server stopped (a keyed build)."""
    keyed = c.args.flash_keyed
    catalogue = os.path.join(c.dir, "signed-catalogue")
    os.mkdir(catalogue)
    os.chmod(c.dir, 0o755)
    os.chmod(catalogue, 0o755)
    shutil.copy(os.path.join(c.args.keys, "throwaway-test-public-key.pem"),
                os.path.join(catalogue, "public-key.pem"))
    image, other = test_image(IMAGE_BYTES), test_image(700)
    for prefix, data, version in (("*", other, "8.0"), ("05%06X" % IMAGE_BYTES, image, "8.1"),
                                  ("05AA", other, "8.2")):
        source = os.path.join(c.dir, "src-%s.bin" % version)
        with open(source, "wb") as f:
            f.write(data)
        subprocess.run([c.args.publish, catalogue, source, "--prefix", prefix, "--type", "FW",
                        "--version", version, "--key",
                        os.path.join(c.args.keys, "throwaway-test-signing-key.pem")],
                       check=True, stdout=subprocess.DEVNULL)
    state = os.path.join(c.dir, "server")
    subprocess.run([c.args.serve, "start", state, str(c.port), catalogue], check=True,
                   stdout=subprocess.DEVNULL, timeout=READY_TIMEOUT_S)
    c.server_dirs.append(state)
    rc, out, err = c.flash("--sync", *c.server_arg(), log=False, program=keyed)
    check(rc == 0, "sync: exit status %d, not 0" % rc)
    check(sorted(out) == sorted(["* 8.0: " + KEPT, "05%06X 8.1: %s" % (IMAGE_BYTES, KEPT),
                                 "05AA 8.2: " + KEPT]), "sync said %r" % out)
    rc, listed, err = c.flash("--list-cache", log=False, program=keyed)
    check(sorted(l.split("\t")[0] + " " + l.split("\t")[3] for l in listed) ==
          ["*" + " signed", "05%06X* signed" % IMAGE_BYTES, "05AA* signed"], "listed %r" % listed)
    subprocess.run([c.args.serve, "stop", state], stdout=subprocess.DEVNULL, check=True)
    sim = c.sim()
    rc, out, err = c.flash("--port", "COM1", "--yes", "--offline", *c.server_arg(), program=keyed)
    check(rc == 0, "offline: exit status %d, not 0" % rc)
    check("Wersja FW: 8.1" in out, "not the longest prefix's firmware")
    check(flash_of(sim) == image, "the VMC's flash differs from the synced image")
    c.one_record(0, source="cache", ver="8.1")
    c.stop_sim(sim)
    # A server without the listing: a clear message, the cache as it was.
    before = cache_files(c)
    c.fault_server("status=404")
    rc, out, err = c.flash("--sync", *c.server_arg(), log=False, program=keyed)
    check(rc == 10, "no listing: exit status %d, not 10" % rc)
    check("serwer nie udostepnia listy katalogu (serwer odpowiedzial 404" in err,
          "no clear message: %r" % err)
    check(cache_files(c) == before, "the cache changed")


def case_sync_cut(c):
    """A sync cut off in the middle of a package keeps the whole ones and
    leaves what the cache held as it was; each package is judged as any
    package is (sum, type, size, a sound image) and each refusal says why."""
    old = package_body(test_image(100), "0.9", desc="kept before")
    os.makedirs(cache_folder(c))
    with open(os.path.join(cache_folder(c), "older.vmcfw"), "wb") as f:
        f.write(b"vmc-cache 1 - 05AB 2026-01-01T00:00:00Z\n" + old)
    good1, cut, good2 = (package_body(test_image(n), "9.%d" % n) for n in (300, 400, 500))
    wrong = package_body(test_image(600), "9.6")
    wrong = wrong.replace(b"FILE:0", b"FILE:1")
    boot = package_body(test_image(700), "9.7").replace(b"TYPE:FW", b"TYPE:BOOT")
    unsound = with_sum(package_body(test_image(800), "9.8").replace(b"FILE:0", b"FILE:Z"))
    too_large = package_body(test_image(TOO_LARGE_BYTES), "9.9")
    # The listing names 9.9, the package holds 1.0: what was kept is said.
    renamed = package_body(test_image(900), "1.0")
    # A rollout's candidate is no catalogue entry: never kept by a sync.
    candidate = package_body(test_image(1000), "9.10").replace(
        b"FILE:", b"FOR:05AA candidate\r\nFILE:")
    path_server(c, {
        "catalogue.php": (b"05A1 FW 9.300 600 x unsigned\n05A2 FW 9.400 800 x unsigned\n"
                          b"05A3 FW 9.500 1000 x unsigned\n05A4 FW 9.6 1200 x unsigned\n"
                          b"05A5 BOOT 9.7 1400 x unsigned\n05A6 FW 9.8 1600 x unsigned\n"
                          b"05A7 FW 9.9 400002 x unsigned\nnot-a-prefix FW 1 2 x unsigned\n"
                          b"05A8 FW \x1b[2J 2 x unsigned\n05A9 FW 9.9 1800 x unsigned\n"
                          b"05AA FW 9.10 2000 x unsigned\n",
                          None),
        "package.php?prefix=05A1": (good1, None),
        "package.php?prefix=05A2": (cut, 400),
        "package.php?prefix=05A3": (good2, None),
        "package.php?prefix=05A4": (wrong, None),
        "package.php?prefix=05A5": (boot, None),
        "package.php?prefix=05A6": (unsound, None),
        "package.php?prefix=05A7": (too_large, None),
        "package.php?prefix=05A9": (renamed, None),
        "package.php?prefix=05AA": (candidate, None),
    })
    rc, out, err = c.flash("--sync", *c.server_arg(), log=False)
    check(rc == 10, "exit status %d, not 10" % rc)
    check("zapisano tylko 3 z 11 pakietow" in err, "said %r" % err)
    check(out == [
        "05A1 9.300: " + KEPT,
        "05A2 9.400: " + NOT_KEPT + "niepelna lub uszkodzona odpowiedz serwera",
        "05A3 9.500: " + KEPT,
        "05A4 9.6: " + NOT_KEPT + "suma kontrolna oprogramowania nie zgadza sie",
        "05A5 9.7: " + NOT_KEPT + "to nie jest oprogramowanie (TYPE BOOT)",
        "05A6 9.8: " + NOT_KEPT + "nieprawidlowy obraz oprogramowania",
        "05A7 9.9: " + NOT_KEPT + "obraz oprogramowania jest za duzy (200001 B, najwiecej 200000 B)",
        "Niezrozumialy wiersz katalogu: not-a-prefix FW 1 2 x unsigned",
        # The server's text shown without its control characters.
        "05A8 ?[2J: " + NOT_KEPT + "serwer odpowiedzial 404: not found",
        "05A9 1.0: " + KEPT,
        "05AA 9.10: " + NOT_KEPT + "pakiet nie jest wpisem katalogu dla tych VMC",
    ], "sync said %r" % out)
    files = cache_files(c)
    check(files.pop("older.vmcfw") == b"vmc-cache 1 - 05AB 2026-01-01T00:00:00Z\n" + old,
          "the older entry changed")
    bodies = sorted(data.split(b"\n", 1)[1] for data in files.values())
    check(bodies == sorted([good1, good2, renamed]), "kept: %r" % [b[:40] for b in bodies])
    check(all(not n.startswith(".") for n in os.listdir(cache_folder(c))), "a temporary file left")


def case_sync_full_disk(c):
    """A sync that runs out of room (a file-size limit; a full file system,
    as root): the packages that fit are kept whole, each one that does not
    is named with the system's reason, no partial file is left, what the
    cache held stays, and the status is 10."""
    ways = []
    if not c.wine:
        ways.append("file-size limit")
    if os.geteuid() == 0:
        ways.append("full file system")
    if not ways:
        raise Skipped("a full file system for the Windows program needs root (mount)")
    old = b"vmc-cache 1 - 05AB 2026-01-01T00:00:00Z\n" + package_body(test_image(100), "0.9")
    # Two small packages that fit, a large one between them that does not.
    small1, large, small2 = (package_body(test_image(n), "5.%d" % n) for n in (300, 6000, 400))
    path_server(c, {
        "catalogue.php": (b"05B1 FW 5.300 600 x unsigned\n05B2 FW 5.6000 12000 x unsigned\n"
                          b"05B3 FW 5.400 800 x unsigned\n", None),
        "package.php?prefix=05B1": (small1, None),
        "package.php?prefix=05B2": (large, None),
        "package.php?prefix=05B3": (small2, None),
    })
    folder = cache_folder(c)
    for way in ways:
        print("---", way)
        preexec = None
        if way == "file-size limit":
            os.makedirs(folder, exist_ok=True)
            # Room for a small entry, not for the large one.
            limit = PAGE_BYTES

            def preexec():
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
            reason = os.strerror(errno.EFBIG)
        else:
            os.makedirs(folder, exist_ok=True)
            # The cache is the user's own (a tmpfs is 1777 unless told).
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0700" % SMALL_FS_BYTES,
                            "tmpfs", folder], check=True)
            c.mounts.append(folder)
            # Windows says it in its own words.
            reason = "" if c.wine else os.strerror(errno.ENOSPC)
        with open(os.path.join(folder, "older.vmcfw"), "wb") as f:
            f.write(old)
        if way == "full file system":
            fill_up(folder)
            # Room for the small entries, one page each, not for the large one.
            filler = os.path.join(folder, "filler")
            os.truncate(filler, max(0, os.path.getsize(filler) - 2 * PAGE_BYTES))
        rc, out, err = c.flash("--sync", *c.server_arg(), log=False, preexec=preexec)
        check(rc == 10, "%s: exit status %d, not 10" % (way, rc))
        check("zapisano tylko 2 z 3 pakietow" in err, "%s: said %r" % (way, err))
        check(out[0] == "05B1 5.300: " + KEPT and out[2] == "05B3 5.400: " + KEPT,
              "%s: said %r" % (way, out))
        said = "05B2 5.6000: " + NOT_KEPT + "nie mozna zapisac: "
        check(out[1].startswith(said) and len(out[1]) > len(said) and out[1].endswith(reason),
              "%s: no clear reason: %r" % (way, out[1]))
        names = sorted(n for n in os.listdir(folder) if n != "filler")
        check(all(not n.startswith(".") for n in names), "%s: a partial file left: %r" % (way, names))
        files = {n: open(os.path.join(folder, n), "rb").read() for n in names}
        check(files.pop("older.vmcfw") == old, "%s: the older entry changed" % way)
        bodies = sorted(data.split(b"\n", 1)[1] for data in files.values())
        check(bodies == sorted([small1, small2]), "%s: kept %r" % (way, [b[:40] for b in bodies]))
        if way == "full file system":
            subprocess.run(["umount", folder], check=True)
            c.mounts.remove(folder)
        else:
            shutil.rmtree(folder)


def case_too_large_from_file(c):
    """Firmware one byte larger than the updater takes, from a package, a
    binary image or the cache: the same refusal as a server's reply (status
    5, before the erase), and the same reason."""
    image = test_image(TOO_LARGE_BYTES)
    package = os.path.join(c.dir, "large.vmcfw")
    with open(package, "wb") as f:
        f.write(package_body(image, "7.7"))
    binary = os.path.join(c.dir, "large.bin")
    with open(binary, "wb") as f:
        f.write(image)
    sim = c.sim()
    refused_before_erase(c, sim, package, TOO_LARGE)
    c.one_record(5, source="file", ver="7.7", size=2 * TOO_LARGE_BYTES)
    refused_before_erase(c, sim, binary, TOO_LARGE)
    c.one_record(5, source="file", ver="large.bin", size=2 * TOO_LARGE_BYTES)
    os.makedirs(cache_folder(c))
    with open(os.path.join(cache_folder(c), "large.vmcfw"), "wb") as f:
        f.write(b"vmc-cache 1 - * 2026-01-01T00:00:00Z\n" + package_body(image, "7.8"))
    os.path.exists(c.record) and os.remove(c.record)
    before = len(c.sim_events(sim))
    rc, out, err = c.flash("--port", "COM1", "--yes", "--offline", *c.server_arg())
    check(rc == 5, "cache: exit status %d, not 5" % rc)
    check(out[-1] == TOO_LARGE, "cache: last line %r" % out[-1])
    check(only_detected(c.sim_events(sim)[before:]), "the VMC was touched")
    c.one_record(5, source="cache", ver="7.8", size=2 * TOO_LARGE_BYTES, blocks=0)
    c.stop_sim(sim)


# --- the record sent to the server ---------------------------------------------

# The reporting's whole bound (kReportBoundMs) and room for a short run
# around it on a busy machine: far below the 300 s a silent server holds.
REPORT_BOUND_S = 4
HELD_RUN_S = 60


def reports_of(c, vmc=None):
    """The rows that report.php stored on the reference server's SQLite
    database, read through PDO as the server's workers' user (so that the
    database's files stay theirs): (program, outcome, result) for vmc, or all."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(c.args.serve)))
    import serve
    user = serve.worker_user(os.geteuid() == 0)
    as_user = {"user": user[2], "group": user[3], "extra_groups": []} if os.geteuid() == 0 else {}
    sql = "SELECT program, outcome, result, vmc FROM reports ORDER BY run_start"
    script = ("$db = new PDO(getenv('VMC_DATABASE')); $s = $db->query($argv[1]);"
              "echo json_encode($s->fetchAll(PDO::FETCH_NUM));")
    done = subprocess.run(["php", "-r", script, sql], capture_output=True, text=True, check=True,
                          cwd="/", env={"VMC_DATABASE": "sqlite:" + os.path.join(
                              c.server_dirs[0], "data", "vmc.sqlite"), "PATH": os.defpath},
                          **as_user)
    rows = json.loads(done.stdout)
    return [r[:3] for r in rows if vmc is None or r[3] == vmc]


def reports_folder(c, port=None):
    """Where records for the server at localhost:port (this case's) wait."""
    return os.path.join(c.state, "vmc-updater", "reports", "localhost_%d" % (port or c.port))


def record_name(n):
    """The name of the n-th waiting record, as the program numbers them."""
    return "%020d-00000000.rec" % n


def waiting_reports(c, port=None):
    folder = reports_folder(c, port)
    if not os.path.isdir(folder):
        return []
    return sorted(n for n in os.listdir(folder) if not n.startswith("."))


def case_report_lands(c):
    c.reference_server(IMAGE_BYTES)
    sim = c.sim()
    rc, out, err = c.flash("--port", "COM1", "--yes", *c.server_arg())
    c.stop_sim(sim)
    check(rc == 0, "exit status %d, not 0" % rc)
    c.one_record(0, result="updated")
    rows = reports_of(c, vmc_id(sim["identity"]))
    check(rows == [["vmc-flash", 0, "updated"]], "stored on the server: %r" % rows)
    check(waiting_reports(c) == [], "records left waiting: %r" % waiting_reports(c))


def case_report_waits_for_the_server(c):
    """The server away at the first run: its record waits, and goes with the
    next run, oldest first, beside that run's own."""
    c.reference_server(IMAGE_BYTES)
    subprocess.run([c.args.serve, "stop", c.server_dirs[0]], stdout=subprocess.DEVNULL, check=True)
    sim = c.sim()
    rc, out, err = c.flash("--port", "COM1", "--yes", "--attempts", "1", *c.server_arg())
    c.stop_sim(sim)
    check(rc == 3, "server away: exit status %d, not 3" % rc)
    away = rc
    check(len(waiting_reports(c)) == 1, "waiting after the first run: %r" % waiting_reports(c))
    subprocess.run([c.args.serve, "start", c.server_dirs[0], str(c.port),
                    os.path.join(c.dir, "catalogue")], check=True, stdout=subprocess.DEVNULL,
                   timeout=READY_TIMEOUT_S)
    sim = c.sim()
    rc, out, err = c.flash("--port", "COM1", "--yes", *c.server_arg())
    c.stop_sim(sim)
    check(rc == 0, "second run: exit status %d, not 0" % rc)
    rows = reports_of(c)
    check(rows == [["vmc-flash", away, "attempts-used-up"], ["vmc-flash", 0, "updated"]],
          "stored on the server: %r" % rows)
    check(waiting_reports(c) == [], "records left waiting: %r" % waiting_reports(c))


def case_report_server_silent(c):
    """A server that takes the connection and never answers the POST: the run
    ends within the reporting's bound with its own exit status, and the
    record waits for a later run."""
    c.fault_server("mode=hold")
    sim = c.sim()
    image = os.path.join(c.dir, "fw.bin")
    with open(image, "wb") as f:
        f.write(bytes((i * 7) & 0xFF for i in range(IMAGE_BYTES)))
    began = time.monotonic()
    rc, out, err = c.flash("--port", "COM1", "--yes", "--firmware", c.host_path(image),
                           *c.server_arg(), timeout=HELD_RUN_S)
    took = time.monotonic() - began
    c.stop_sim(sim)
    print("run with a silent server took %.1f s (reporting bound %d s)" % (took, REPORT_BOUND_S))
    check(rc == 0, "exit status %d, not 0" % rc)
    check(out[-1] == SUCCESS, "last line %r" % out[-1])
    check(took >= REPORT_BOUND_S - 0.5, "the run did not wait for the answer (%.1f s)" % took)
    check(len(waiting_reports(c)) == 1, "waiting: %r" % waiting_reports(c))


def case_report_off(c):
    """--no-report, and report=off in the settings file: nothing is sent, and
    nothing is kept to be sent later."""
    c.reference_server(IMAGE_BYTES)
    sim = c.sim()
    rc, out, err = c.flash("--port", "COM1", "--yes", "--no-report", *c.server_arg())
    check(rc == 0, "--no-report: exit status %d, not 0" % rc)
    with open(os.path.join(c.config, "vmc-updater", "config"), "w") as f:
        f.write("report=off\n")
    rc, out, err = c.flash("--port", "COM1", "--yes", *c.server_arg())
    check(rc == 0, "report=off: exit status %d, not 0" % rc)
    c.stop_sim(sim)
    check(len(c.records()) == 2, "two records in runs.jsonl")
    check(reports_of(c) == [], "sent with reporting off: %r" % reports_of(c))
    check(waiting_reports(c) == [], "kept with reporting off: %r" % waiting_reports(c))
    with open(os.path.join(c.config, "vmc-updater", "config"), "w") as f:
        f.write("report=of\n")
    rc, out, err = c.flash("--port", "COM1", "--yes", *c.server_arg())
    check(rc == 1 and ": wiersz 1: zla wartosc report \"of\"" in err,
          "report=of: exit status %d, %r" % (rc, err))


def case_report_refused_dropped(c):
    """--sync sends what waits, oldest first: a record the server refuses
    (400) and a file longer than any record are dropped, the good record
    after them is stored, nothing waits afterwards."""
    c.reference_server(IMAGE_BYTES)
    folder = reports_folder(c)
    os.makedirs(folder)
    sim = c.sim()
    rc, out, err = c.flash("--port", "COM1", "--yes", "--no-report", *c.server_arg())
    c.stop_sim(sim)
    good = open(c.record, "rb").read()
    bad = good.replace(b'"outcome":0', b'"outcome":77')
    for name, data in ((record_name(1), bad), (record_name(2), b"x" * 5000),
                       (record_name(3), good)):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    rc, out, err = c.flash("--sync", *c.server_arg(), log=False)
    check(rc == 0, "--sync: exit status %d, not 0" % rc)
    rows = reports_of(c)
    check(rows == [["vmc-flash", 0, "updated"]], "stored on the server: %r" % rows)
    check(waiting_reports(c) == [], "left waiting: %r" % waiting_reports(c))


# --- files from outside: --firmware and the state folder ------------------------

NOT_A_FILE = "nie mozna odczytac pliku oprogramowania "
# A sparse file far larger than any image (and than 32 bits count), judged by
# its size alone.
HUGE_BYTES = 16 << 30
HUGE_LINE = ("Obraz oprogramowania jest za duzy (%d B, najwiecej 200000 B) - VMC nie zostal "
             "zmieniony" % HUGE_BYTES)


def case_firmware_not_a_file(c):
    """--firmware that is not a readable regular file is bad usage (1), said
    at once, before any port is opened, leaving no record: a folder (taken
    after the VMC was probed), a FIFO that nobody writes, /dev/zero and a link
    to it (which hung the program). A 16 GiB sparse image is refused before
    the erase (5) with its real size, unread."""
    sim = c.sim()
    folder = os.path.join(c.dir, "folder.vmcfw")
    os.makedirs(folder)
    fifo = os.path.join(c.dir, "nobody-writes.bin")
    os.mkfifo(fifo)
    link = os.path.join(c.dir, "zero.bin")
    os.symlink("/dev/zero", link)
    # Under Wine too: its files are the same FIFO and devices underneath.
    cases = [("a folder", folder, NOT_REGULAR),
             ("a FIFO", fifo, NOT_REGULAR),
             ("/dev/zero", "/dev/zero", NOT_REGULAR),
             ("a link to /dev/zero", link, NOT_REGULAR)]
    if not c.wine:
        cases.append(("a missing file", os.path.join(c.dir, "none.vmcfw"), "No such file"))
    for what, path, why in cases:
        rc, out, err = c.flash("--port", "COM1", "--yes", "--firmware", c.host_path(path),
                               *c.server_arg(), timeout=FIFO_RUN_TIMEOUT_S)
        check(rc == 1, "%s: exit status %d, not 1" % (what, rc))
        check(NOT_A_FILE + c.host_path(path) + ": " in err and why in err,
              "%s: said %r" % (what, err))
        check(out == [], "%s: the run began: %r" % (what, out))
        check(c.sim_events(sim) == [], "%s: the VMC got %r" % (what, c.sim_events(sim)))
        check(c.records() == [], "%s: a record was left" % what)

    huge = os.path.join(c.dir, "huge.bin")
    with open(huge, "wb") as f:
        f.truncate(HUGE_BYTES)
    refused_before_erase(c, sim, huge, HUGE_LINE)
    c.one_record(5, source="file", ver="huge.bin")
    c.stop_sim(sim)


def case_state_fifos(c):
    """FIFOs that nobody writes as a waiting record (where this version keeps
    them and where the one before did) and as a cache entry: a run, its
    reporting, --list-cache, --offline and --sync each end as if they were
    not there, and the FIFO among the records is removed unread."""
    image = test_image(IMAGE_BYTES)
    cache = cache_folder(c)
    os.makedirs(cache)
    with open(os.path.join(cache, "default.vmcfw"), "wb") as f:
        f.write(b"vmc-cache 1 - * 2026-01-01T00:00:00Z\n" + package_body(image, "7.7"))
    os.mkfifo(os.path.join(cache, "stuck.vmcfw"))
    reports = os.path.dirname(reports_folder(c))
    os.makedirs(reports_folder(c))

    def plant():
        for path in (os.path.join(reports, "0000000000000001-00000000.rec"),
                     os.path.join(reports_folder(c), record_name(1))):
            if not os.path.exists(path):
                os.mkfifo(path)

    sim = c.sim()
    fw = os.path.join(c.dir, "fw.bin")
    with open(fw, "wb") as f:
        f.write(image)
    # No server listens: the records wait, and nothing else holds a run.
    runs = [("a run and its reporting", ["--port", "COM1", "--yes", "--firmware", c.host_path(fw)],
             0),
            ("--list-cache", ["--list-cache"], 0),
            ("--offline", ["--port", "COM1", "--yes", "--offline"], 0),
            ("--sync", ["--sync"], 10)]
    for what, args, want in runs:
        plant()
        rc, out, err = c.flash(*args, *c.server_arg(), timeout=FIFO_RUN_TIMEOUT_S)
        check(rc == want, "%s: exit status %d, not %d" % (what, rc, want))
        # Wine cannot delete a Unix FIFO (DeleteFile: invalid parameter), and
        # Windows has none in its file system: there it is only passed over.
        if what != "--list-cache" and not c.wine:
            check(not os.path.exists(os.path.join(reports_folder(c), record_name(1))),
                  "%s: the FIFO among the records is still there" % what)
    rc, listed, err = c.flash("--list-cache", log=False)
    check([l.split("\t")[:2] for l in listed] == [["*", "7.7"]], "listed %r" % listed)
    c.stop_sim(sim)


def report_catcher(c, port, status):
    """A server at localhost:port that answers every POST /report.php with
    status[0] (a list, so that a case may change it; anything else gets 404),
    keeping the bodies it got. It serves until the case ends."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    bodies = []

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(10)
                data = b""
                try:
                    while b"\r\n\r\n" not in data:
                        piece = conn.recv(4096)
                        if not piece:
                            break
                        data += piece
                    head, _, body = data.partition(b"\r\n\r\n")
                    length = 0
                    for line in head.split(b"\r\n")[1:]:
                        name, _, value = line.partition(b":")
                        if name.strip().lower() == b"content-length":
                            length = int(value)
                    while len(body) < length:
                        piece = conn.recv(4096)
                        if not piece:
                            break
                        body += piece
                    code = 404
                    if head.startswith(b"POST /report.php "):
                        bodies.append(body)
                        code = status[0]
                    conn.sendall(b"HTTP/1.1 %d X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                                 % code)
                except OSError:
                    pass

    threading.Thread(target=serve, daemon=True).start()
    c.catchers = getattr(c, "catchers", []) + [listener]
    return bodies


def case_report_per_server(c):
    """A record that server A did not take (500) waits for A: the next run,
    which asks B, sends B its own record only, and A gets its record when a
    later run asks A again. On POSIX a link among B's waiting records (to a
    private key, say) is removed and never sent."""
    a, b = c.port, c.port + 2
    sim = c.sim()
    fw = os.path.join(c.dir, "fw.bin")
    with open(fw, "wb") as f:
        f.write(test_image(IMAGE_BYTES))

    def run(port):
        rc, out, err = c.flash("--port", "COM1", "--yes", "--firmware", c.host_path(fw),
                               "--server", "localhost:%d" % port)
        check(rc == 0, "run asking port %d: exit status %d, not 0" % (port, rc))
        return json.loads(json.dumps(c.records()[-1]))

    status_a = [500]
    to_a = report_catcher(c, a, status_a)
    first = run(a)
    check(len(to_a) == 1, "A was sent %d records, not 1" % len(to_a))
    check(len(waiting_reports(c, a)) == 1, "waiting for A: %r" % waiting_reports(c, a))

    secret = os.path.join(c.dir, "id_secret")
    with open(secret, "wb") as f:
        f.write(b"-----BEGIN PRIVATE KEY-----\nsecret\n")
    planted = []
    if not c.wine:
        # Where this version keeps B's records, and where the one before kept all.
        os.makedirs(reports_folder(c, b))
        planted = [os.path.join(reports_folder(c, b), record_name(1)),
                   os.path.join(os.path.dirname(reports_folder(c, b)),
                                "0000000000000001-00000000.rec")]
        for path in planted:
            os.symlink(secret, path)
    to_b = report_catcher(c, b, [200])
    second = run(b)
    got = [json.loads(body) for body in to_b if body.startswith(b"{")]
    check(not any(b"PRIVATE KEY" in body for body in to_b), "the key was sent: %r" % to_b)
    check(len(to_b) == 1 and [r["start"] for r in got] == [second["start"]],
          "B got %r, not only its own run's record" % to_b)
    check(got[0]["server"] == "localhost:%d" % b, "B's record names %r" % got[0]["server"])
    check(len(waiting_reports(c, a)) == 1, "A's record did not wait: %r" % waiting_reports(c, a))
    check(waiting_reports(c, b) == [], "left waiting for B: %r" % waiting_reports(c, b))
    if planted:
        check(not os.path.lexists(planted[0]), "the link among B's records is still there")
        check(open(secret, "rb").read().startswith(b"-----BEGIN"), "the key file was changed")

    check(len(to_a) == 1, "A was sent %d records meanwhile" % (len(to_a) - 1))

    # Records that the earlier version left in reports/ itself go to the
    # server their line names, after those waiting for it.
    earlier = os.path.dirname(reports_folder(c, a))
    for n, port in ((1, a), (2, b)):
        old = dict(first, start="2020-01-0%dT00:00:00.000Z" % n, server="localhost:%d" % port)
        with open(os.path.join(earlier, "000176500000000%d-0000000%d.rec" % (n, n)), "w") as f:
            f.write(json.dumps(old, separators=(",", ":")) + "\n")
    status_a[0] = 200
    rc, out, err = c.flash("--sync", "--server", "localhost:%d" % a, log=False)
    check(rc == 10, "--sync without a catalogue: exit status %d, not 10" % rc)
    got = [json.loads(body) for body in to_a[1:]]
    check([r["start"] for r in got] == [first["start"], "2020-01-01T00:00:00.000Z"],
          "A got %r, not its waiting records" % got)
    check(all(r["server"] == "localhost:%d" % a for r in got), "A got %r" % got)
    check(waiting_reports(c, a) == [], "left waiting for A: %r" % waiting_reports(c, a))
    check(os.path.exists(os.path.join(earlier, "0001765000000002-00000002.rec")),
          "B's earlier record did not wait for B")
    c.stop_sim(sim)


def case_state_folder_open_to_others(c):
    """A state folder that other users may write is refused with its reason
    (its cache and records could be anyone's): the run still updates and
    says why it keeps no record, nothing waits to be sent, and neither
    --offline nor --list-cache reads a cache from it."""
    state = os.path.join(c.state, "vmc-updater")
    os.makedirs(os.path.join(state, "cache"))
    with open(os.path.join(state, "cache", "default.vmcfw"), "wb") as f:
        f.write(b"vmc-cache 1 - * 2026-01-01T00:00:00Z\n" +
                package_body(test_image(IMAGE_BYTES), "6.6"))
    os.chmod(state, 0o777)
    refused = state + ": inni uzytkownicy moga go zapisywac: odrzucono"
    sim = c.sim()
    fw = os.path.join(c.dir, "fw.bin")
    with open(fw, "wb") as f:
        f.write(test_image(IMAGE_BYTES))
    rc, out, err = c.flash("--port", "COM1", "--yes", "--firmware", fw, *c.server_arg(), log=False)
    check(rc == 0, "exit status %d, not 0: the update must go on" % rc)
    check(CANNOT_RECORD + refused in out, "no line saying why no record: %r" % out)
    check(not os.path.exists(os.path.join(state, "runs.jsonl")), "a record was written")
    check(not os.path.exists(os.path.join(state, "reports")), "a record waits to be sent")
    rc, out, err = c.flash("--port", "COM1", "--yes", "--offline", *c.server_arg())
    check(rc == 9, "--offline: exit status %d, not 9" % rc)
    check("Nie mozna odczytac pamieci podrecznej: " + refused in out, "--offline said %r" % out)
    rc, listed, err = c.flash("--list-cache", log=False)
    check(listed == [] and refused in err, "--list-cache: %r %r" % (listed, err))
    check(oct(os.stat(state).st_mode & 0o777) == oct(0o777), "the folder's mode was changed")
    c.stop_sim(sim)


CASES = {
    "sync": case_sync,
    "sync_cut": case_sync_cut,
    "too_large_from_file": case_too_large_from_file,
    "sync_full_disk": case_sync_full_disk,
    "cache": case_cache,
    "cache_longest_prefix": case_cache_longest_prefix,
    "cache_rollout": case_cache_rollout,
    "other_family": case_other_family,
    "package": case_package,
    "package_keyed": case_package_keyed,
    "raw_images": case_raw_images,
    "updated": case_updated,
    "languages": case_languages,
    "several_ports": case_several_ports,
    "all_ports": case_all_ports,
    "loop": case_loop,
    "server_control_bytes": case_server_control_bytes,
    "loop_unique_ids": case_loop_unique_ids,
    "bad_usage": case_bad_usage,
    "no_vmc": case_no_vmc,
    "attempts_used_up": case_attempts_used_up,
    "not_firmware": case_not_firmware,
    "image_refused": case_image_refused,
    "image_too_large": case_image_too_large,
    "missing_acks": case_missing_acks,
    "not_confirmed": case_not_confirmed,
    "link_lost": case_link_lost,
    "link_lost_in_download": case_link_lost_in_download,
    "interrupted": case_interrupted,
    "hangup": case_hangup,
    "stop_in_every_state": case_stop_in_every_state,
    "list_ports": case_list_ports,
    "record_unwritable": case_record_unwritable,
    "keyed_unsigned": case_keyed_unsigned,
    "keyed_signed": case_keyed_signed,
    "keyed_replay": case_keyed_replay,
    "keyed_expired": case_keyed_expired,
    "keyed_old_catalogue": case_keyed_old_catalogue,
    "keyed_keys": case_keyed_keys,
    "keys_old_updater": case_keys_old_updater,
    "record_fifo": case_record_fifo,
    "record_full_disk": case_record_full_disk,
    "record_default_place": case_record_default_place,
    "terminal": case_terminal,
    "interrupted_at_question": case_interrupted_at_question,
    "report_lands": case_report_lands,
    "report_waits_for_the_server": case_report_waits_for_the_server,
    "report_server_silent": case_report_server_silent,
    "report_off": case_report_off,
    "report_refused_dropped": case_report_refused_dropped,
    "firmware_not_a_file": case_firmware_not_a_file,
    "state_fifos": case_state_fifos,
    "state_folder_open_to_others": case_state_folder_open_to_others,
    "report_per_server": case_report_per_server,
}


def main():
    parser = argparse.ArgumentParser()
    for name in ("--flash", "--sim", "--serve", "--catalogue", "--fault"):
        parser.add_argument(name, required=True)
    parser.add_argument("--port-base", type=int, required=True)
    parser.add_argument("--wine-run")
    parser.add_argument("--signed-entries", help="tests/e2e/signed-entries.sh, for keyed_signed")
    parser.add_argument("--publish")
    parser.add_argument("--keys")
    parser.add_argument("--flash-keyed")
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    case = Case(args)
    try:
        CASES[args.case](case)
    except Failure as failure:
        print("FAIL:", failure)
        return 1
    except Skipped as skipped:
        print("SKIPPED:", skipped)
        return SKIPPED
    finally:
        case.cleanup()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
