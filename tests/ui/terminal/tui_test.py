#!/usr/bin/env python3
"""Drives vmc-updater's terminal window in a private tmux server.

Each case starts simulated VMCs (vmc-sim) whose links are COMn in a private
ports folder, starts vmc-updater in a detached tmux session of a given size,
sends keys and reads the screen with capture-pane. Every wait polls the screen
or a file for a condition, with a generous limit, so a slow machine only makes
a case slower.

usage: tui_test.py --updater PATH --sim PATH [--tmux PATH]
                   [--server serve.sh --server-port PORT] CASE
"""

import argparse
import fcntl
import hashlib
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import pty

# Limits for the waits; they only bound a failure, a passing case ends as soon
# as its condition holds.
SCREEN_WAIT_S = 60
RUN_WAIT_S = 120
POLL_S = 0.1

CAPTION = "VMC COM updater - Sylvo"
VERSION = "v. 2.0 PL"
UPDATE = "Aktualizuj"
UPDATING = "Aktualizacja w toku"
CLOSE = "Zamknij"
FW_LABEL = "Wersja FW:"
SIZE_LABEL = "Rozmiar FW:"
CHOSEN = "Wybrano COM%d"
WAITING = "Czekam na uruchomienie VMC..."
DETECT_OK = "Wykrywanie VMC... OK"
DETECT_FAILED = "Wykrywanie VMC... BLAD!"
NO_ANSWER = "Brak odpowiedzi z urzadzenia"
SUCCESS = "Aktualizacja oprogramowania zakonczona sukcesem!"
NO_SIGNATURE = "Brak podpisu oprogramowania - VMC nie zostal zmieniony"
OLDER_RELEASE = "Oprogramowanie starsze niz juz zainstalowane (wydanie 1, najnowsze 2)"
REVOKED_KEY = "Klucz podpisu oprogramowania zostal wycofany (lista kluczy w wersji 1)"

NO_PERMISSION = "brak uprawnien (dolacz do grupy dialout)"
HELD = "zajety przez inny program"
# The user a case runs the updater as when the tests run as root.
NOBODY = 65534

# A port list entry: the selection mark, the name, the device it leads to.
PORT_ENTRY = re.compile(r"(>| ) (COM\d+) +(\S+)")


class Failure(Exception):
    pass


def check(cond, what, screen=None):
    if not cond:
        msg = "FAILED: " + what
        if screen is not None:
            msg += "\n--- screen ---\n" + screen + "\n--------------"
        raise Failure(msg)


class Sim:
    """One vmc-sim with its link at a COMn of the ports folder."""

    def __init__(self, exe, link, record, knobs):
        self.record_path = record
        self.proc = subprocess.Popen(
            [exe, "--link", link, "--record", record] + knobs,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.pty = None
        deadline = time.monotonic() + SCREEN_WAIT_S
        line = b""
        while time.monotonic() < deadline and self.pty is None:
            ready, _, _ = select.select([self.proc.stdout], [], [], POLL_S)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 256)
                if not chunk:
                    break
                line += chunk
                m = re.search(rb"vmc-sim: ready (\S+)", line)
                if m:
                    self.pty = m.group(1).decode()
        check(self.pty is not None, "vmc-sim did not get ready: %r" % line)

    def record(self):
        try:
            with open(self.record_path) as f:
                return [l.strip() for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=SCREEN_WAIT_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


class Bench:
    """A private folder, the simulated VMCs and a tmux server of its own."""

    def __init__(self, args, sims=None, dangling=(2,), cols=80, rows=24, prepare=None,
                 as_nobody=False, options=()):
        self.args = args
        self.dir = tempfile.mkdtemp(prefix="vmc-tui-")
        # A program started as nobody must reach the ports folder.
        os.chmod(self.dir, 0o755)
        self.as_nobody = as_nobody
        self.ports = os.path.join(self.dir, "xdg", "vmc-updater", "ports")
        os.makedirs(self.ports)
        self.sims = {}
        self.socket = os.path.join(self.dir, "tmux.sock")
        self.status_path = os.path.join(self.dir, "status")
        self.stty_path = os.path.join(self.dir, "stty")
        self.tmux_started = False
        self.options = list(options)
        try:
            for n in dangling:
                os.symlink(os.path.join(self.dir, "no-such-device"), self.port(n))
            for n, knobs in (sims or {}).items():
                self.sims[n] = Sim(args.sim, self.port(n),
                                   os.path.join(self.dir, "record-COM%d" % n), knobs)
            if prepare:
                prepare(self)
            self.start_updater(cols, rows)
        except BaseException:
            self.close()
            raise

    def port(self, n):
        return os.path.join(self.ports, "COM%d" % n)

    def tmux(self, *cmd, capture=False):
        full = [self.args.tmux, "-S", self.socket] + list(cmd)
        if capture:
            return subprocess.run(full, check=True, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=SCREEN_WAIT_S).stdout.decode(
                                      "utf-8", "replace")
        subprocess.run(full, check=True, timeout=SCREEN_WAIT_S)
        return ""

    def start_updater(self, cols, rows):
        conf = os.path.join(self.dir, "tmux.conf")
        with open(conf, "w") as f:
            # The whole window is the pane; a terminal type every ncurses knows.
            f.write("set -g status off\nset -g default-terminal screen\n")
        # The shell around the updater reports its exit status and whether the
        # terminal got its settings back (stty after the updater has ended).
        run = os.path.join(self.dir, "run.sh")
        with open(run, "w") as f:
            # As nobody, without the root user's right to open any device.
            user = "setpriv --reuid=%d --regid=%d --clear-groups " % (NOBODY, NOBODY)
            f.write('#!/bin/sh\n'
                    'xdg="$1" updater="$2" stty_out="$3" status="$4"\n'
                    'shift 4\n'
                    'XDG_CONFIG_HOME="$xdg" XDG_STATE_HOME="$xdg/state" ' +
                    (user if self.as_nobody else '') + '"$updater" "$@"\n'
                    'rc=$?\n'
                    'stty -a > "$stty_out" 2>&1\n'
                    'echo $rc > "$status.tmp" && mv "$status.tmp" "$status"\n')
        os.chmod(run, 0o755)
        xdg = os.path.join(self.dir, "xdg")
        # exec: the pane's process is run.sh whichever shell tmux starts it
        # with (dash, a user's usual /bin/sh, would otherwise stay in between,
        # and a test that signals the pane's child would hit run.sh).
        cmd = "exec " + " ".join("'%s'" % p for p in [run, xdg, self.args.updater,
                                                      self.stty_path, self.status_path] +
                                 self.options)
        self.tmux("-f", conf, "new-session", "-d", "-s", "ui", "-x", str(cols), "-y", str(rows),
                  cmd)
        self.tmux_started = True

    def screen(self):
        try:
            return self.tmux("capture-pane", "-p", "-t", "ui", capture=True)
        except subprocess.CalledProcessError:
            return ""  # the session has ended with the updater

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "ui", *keys)

    def resize(self, cols, rows):
        self.tmux("resize-window", "-t", "ui", "-x", str(cols), "-y", str(rows))

    def wait_screen(self, what, pred, limit=SCREEN_WAIT_S):
        deadline = time.monotonic() + limit
        while True:
            text = self.screen()
            if pred(text):
                return text
            if time.monotonic() > deadline:
                check(False, "screen never showed: " + what, text)
            time.sleep(POLL_S)

    def wait_text(self, *texts, limit=SCREEN_WAIT_S):
        return self.wait_screen(" and ".join(repr(t) for t in texts),
                                lambda s: all(t in s for t in texts), limit)

    def wait_record(self, n, event, limit=SCREEN_WAIT_S):
        deadline = time.monotonic() + limit
        while event not in self.sims[n].record():
            check(time.monotonic() < deadline,
                  "COM%d's VMC never saw %r: %r" % (n, event, self.sims[n].record()))
            time.sleep(POLL_S)

    def records(self):
        """The run records the window left in its state folder."""
        path = os.path.join(self.dir, "xdg", "state", "vmc-updater", "runs.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f]

    def status(self):
        try:
            with open(self.status_path) as f:
                return int(f.read().strip())
        except FileNotFoundError:
            return None

    def wait_exit(self, limit=SCREEN_WAIT_S):
        deadline = time.monotonic() + limit
        while self.status() is None:
            check(time.monotonic() < deadline, "vmc-updater did not end", self.screen())
            time.sleep(POLL_S)
        return self.status()

    def check_terminal_restored(self):
        with open(self.stty_path) as f:
            modes = f.read().split()
        # The window runs raw, without echo; the shell after it must find the
        # line discipline as it was.
        check("icanon" in modes and "echo" in modes and "isig" in modes,
              "terminal left in the window's modes: " + " ".join(modes))

    def close(self):
        if self.tmux_started:
            subprocess.run([self.args.tmux, "-S", self.socket, "kill-server"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for sim in self.sims.values():
            sim.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def port_entries(screen):
    """[(selected, name, device)] of the port list, top to bottom."""
    out = []
    for line in screen.splitlines():
        m = PORT_ENTRY.search(line)
        if m:
            out.append((m.group(1) == ">", m.group(2), m.group(3)))
    return out


def log_lines(screen):
    """The texts in the status log, in screen order, as known log messages."""
    known = [CHOSEN % n for n in range(1, 9)] + [WAITING, DETECT_OK, DETECT_FAILED, NO_ANSWER]
    out = []
    for line in screen.splitlines():
        for text in known:
            if text in line:
                out.append(text)
    return out


def shows_device(bench, n, shown):
    """Whether the list's text names COMn's device: its link in the ports
    folder or the pty, whole or, where it does not fit, "..." and its end."""
    for device in (bench.port(n), bench.sims[n].pty):
        if shown == device or (shown.startswith("...") and len(shown) > 3 and
                               device.endswith(shown[3:])):
            return True
    return False


# --- cases -------------------------------------------------------------------

def case_no_terminal(args):
    """Without a terminal: one clear line on stderr and a non-zero status."""
    leader, follower = pty.openpty()
    try:
        for name, stdin in (("stdin and stdout pipes", subprocess.DEVNULL),
                            ("only stdin a terminal", follower)):
            p = subprocess.run([args.updater], stdin=stdin, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=SCREEN_WAIT_S)
            err = p.stderr.decode("utf-8", "replace")
            check(p.returncode != 0, "%s: exit status 0" % name)
            check(p.returncode < 128, "%s: died of a signal (%d)" % (name, p.returncode))
            check(err.endswith("\n") and err.count("\n") == 1 and len(err.strip()) > 10,
                  "%s: stderr is not one line: %r" % (name, err))
            check("terminal" in err, "%s: the line does not say what is missing: %r" % (name, err))
            check(p.stdout == b"", "%s: wrote to stdout: %r" % (name, p.stdout))
    finally:
        os.close(leader)
        os.close(follower)


def case_start_screen(args):
    """The window's texts, and exactly the ports that open, COM1 selected."""
    bench = Bench(args, sims={1: [], 3: []})
    try:
        s = bench.wait_text(CAPTION, UPDATE)
        for text in (VERSION, FW_LABEL, SIZE_LABEL, "0%"):
            check(text in s, "missing %r" % text, s)
        check(UPDATING not in s and CLOSE not in s, "button caption not in its first state", s)
        entries = port_entries(s)
        check([e[1] for e in entries] == ["COM1", "COM3"],
              "port list is not COM1, COM3: %r" % entries, s)
        check(entries[0][0] and not entries[1][0], "COM1 is not the one selected", s)
        check(shows_device(bench, 1, entries[0][2]), "COM1 shows %r" % entries[0][2], s)
        check(shows_device(bench, 3, entries[1][2]), "COM3 shows %r" % entries[1][2], s)
        check(log_lines(s) == [], "status log not empty before a run", s)
        # The port search only opens and closes: no byte reaches a VMC.
        for n in (1, 3):
            check("probe" not in bench.sims[n].record(), "COM%d probed before Enter" % n)
    finally:
        bench.close()


def case_port_selection(args):
    """Up and Down move the selection; the run uses the selected port."""
    bench = Bench(args, sims={1: ["--silent"], 3: ["--silent"]})
    try:
        bench.wait_text(UPDATE, "COM3")
        selected = lambda s: [e[1] for e in port_entries(s) if e[0]]
        bench.keys("Down")
        bench.wait_screen("COM3 selected", lambda s: selected(s) == ["COM3"])
        bench.keys("Down")  # the last entry stays selected
        bench.keys("Up")
        bench.wait_screen("COM1 selected", lambda s: selected(s) == ["COM1"])
        bench.keys("Up")
        bench.keys("Down")
        bench.wait_screen("COM3 selected again", lambda s: selected(s) == ["COM3"])
        bench.keys("Enter")
        s = bench.wait_text(CHOSEN % 3, WAITING, UPDATING)
        bench.wait_record(3, "probe")
        check(CHOSEN % 1 not in s, "the run took COM1", s)
        check("probe" not in bench.sims[1].record(), "the run probed COM1")
        bench.keys("Escape")
        check(bench.wait_exit() == 130, "Escape during the run did not end with status 130")
        check([(r["port"], r["outcome"]) for r in bench.records()] == [("COM3", 130)],
              "record of the stopped run: %r" % bench.records())
    finally:
        bench.close()


# Reads of an identity that does not come whole before a run gives up on it:
# a stray byte may have cut one short, the same short answer again is the VMC.
SHORT_IDENTITY_READS = 3


def case_run_to_close(args):
    """Enter runs the worker once; at its end the button closes with status 0."""
    # The VMC answers late, so that the run stays in its waiting step for a
    # while, and sends a short identity, so that the run then ends at once.
    bench = Bench(args, sims={1: ["--answer-after", "100", "--id-len", "30"], 3: []})
    try:
        bench.wait_text(UPDATE)
        bench.keys("Enter")
        s = bench.wait_text(UPDATING, CHOSEN % 1, WAITING)
        check(UPDATE not in s, "old caption still shown", s)
        # The button is disabled during the run: these presses start nothing
        # and do not close the window later.
        bench.keys("Enter")
        bench.keys("Enter")
        bench.wait_record(1, "probe")
        s = bench.wait_text(CLOSE, NO_ANSWER, limit=RUN_WAIT_S)
        check(UPDATING not in s, "caption still says the run goes on", s)
        check(log_lines(s) == [CHOSEN % 1, DETECT_OK, NO_ANSWER],
              "status log is not the run's: %r" % log_lines(s), s)
        # The run read a short identity SHORT_IDENTITY_READS times before it
        # gave up. The VMC may have answered more probes than that: a probe's
        # answer is waited for 20 ms on the real clock, and one that comes
        # later on a busy machine runs into the next probe's answer, an
        # identity out of step, which is probed again. That one run reached
        # the VMC, the status log above and the record below show.
        identities = [l for l in bench.sims[1].record() if l.startswith("identity")]
        check(len(identities) >= SHORT_IDENTITY_READS,
              "the run gave up before %d short identities: %r" % (SHORT_IDENTITY_READS,
                                                                 identities))
        check(bench.status() is None, "the presses during the run closed the window")
        bench.keys("Enter")
        # No VMC identified: the status says so, and so does the record.
        check(bench.wait_exit() == 2, "Zamknij after a run without a VMC did not end with 2")
        recs = bench.records()
        check(len(recs) == 1 and recs[0]["outcome"] == 2 and recs[0]["port"] == "COM1" and
              recs[0]["program"] == "vmc-updater", "record of the run: %r" % recs)
        bench.check_terminal_restored()
    finally:
        bench.close()


def quit_during_run(args, key):
    bench = Bench(args, sims={1: ["--silent"]})
    try:
        bench.wait_text(UPDATE)
        bench.keys("Enter")
        bench.wait_text(UPDATING, WAITING)
        bench.wait_record(1, "probe")
        bench.keys(key)
        check(bench.wait_exit() == 130, "%s during the run did not end with status 130" % key)
        check([r["outcome"] for r in bench.records()] == [130],
              "record of the stopped run: %r" % bench.records())
        bench.check_terminal_restored()
    finally:
        bench.close()


def case_escape_during_run(args):
    """Escape ends the program at once, also while the worker runs."""
    quit_during_run(args, "Escape")


def case_ctrl_c_during_run(args):
    """Ctrl-C ends the program at once, also while the worker runs."""
    quit_during_run(args, "C-c")


def case_escape_before_run(args):
    """Escape in the first state ends the program without touching a port."""
    bench = Bench(args, sims={1: []})
    try:
        bench.wait_text(UPDATE)
        bench.keys("Escape")
        check(bench.wait_exit() == 130, "Escape before a run did not end with status 130")
        bench.check_terminal_restored()
        check("probe" not in bench.sims[1].record(), "a run was started")
        check(bench.records() == [], "a record without a run")
    finally:
        bench.close()


def case_stop_signal(args):
    """SIGTERM ends the program with the terminal restored."""
    bench = Bench(args, sims={1: ["--silent"]})
    try:
        bench.wait_text(UPDATE)
        bench.keys("Enter")
        bench.wait_text(WAITING)
        shell = int(bench.tmux("display-message", "-p", "-t", "ui", "#{pane_pid}",
                               capture=True).strip())
        with open("/proc/%d/task/%d/children" % (shell, shell)) as f:
            children = [int(c) for c in f.read().split()]
        check(len(children) == 1, "updater process not found: %r" % children)
        os.kill(children[0], signal.SIGTERM)
        check(bench.wait_exit() == 128 + signal.SIGTERM, "status is not 128+SIGTERM")
        bench.check_terminal_restored()
        check([r["outcome"] for r in bench.records()] == [130],
              "record of the stopped run: %r" % bench.records())
    finally:
        bench.close()


def case_hangup_signal(args):
    """A closed terminal (SIGHUP) stops the run: its record says 129, as the status does."""
    bench = Bench(args, sims={1: ["--silent"]})
    try:
        bench.wait_text(UPDATE)
        bench.keys("Enter")
        bench.wait_text(WAITING)
        shell = int(bench.tmux("display-message", "-p", "-t", "ui", "#{pane_pid}",
                               capture=True).strip())
        with open("/proc/%d/task/%d/children" % (shell, shell)) as f:
            children = [int(c) for c in f.read().split()]
        check(len(children) == 1, "updater process not found: %r" % children)
        os.kill(children[0], signal.SIGHUP)
        check(bench.wait_exit() == 128 + signal.SIGHUP, "status is not 128+SIGHUP")
        check([(r["outcome"], r["result"]) for r in bench.records()] == [(129, "hung-up")],
              "record of the stopped run: %r" % bench.records())
    finally:
        bench.close()


# How long a close may take in the test: generous for a loaded machine; the
# run it stops waits 8 s, and the window used to give up after 4.5 s.
CLOSE_BOUND_S = 10.0


def case_close_during_pause(args):
    """Nothing listens at the server's port: the window says so in Polish, and
    Escape in the long pause between attempts stops the run at once, with its record."""
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    free = probe.getsockname()[1]
    probe.close()

    def server_setting(bench):
        with open(os.path.join(bench.dir, "xdg", "vmc-updater", "config"), "w") as f:
            f.write("server=127.0.0.1:%d\n" % free)

    bench = Bench(args, sims={1: []}, prepare=server_setting)
    try:
        bench.wait_text(UPDATE)
        bench.keys("Enter")
        bench.wait_text("Serwer nieosiagalny: polaczenie odrzucone (127.0.0.1:%d)" % free)
        # After the fourth attempt the run pauses 8 s.
        bench.wait_text("(#4)")
        sent = time.monotonic()
        bench.keys("Escape")
        status = bench.wait_exit()
        seconds = time.monotonic() - sent
        print("Escape in the pause: the window ended after %.2f s" % seconds)
        check(status == 130, "status %r, not 130" % status)
        check(seconds < CLOSE_BOUND_S, "the close took %.1f s" % seconds)
        recs = bench.records()
        check([(r["outcome"], r["attempts"]) for r in recs] == [(130, 4)],
              "record of the stopped run: %r" % recs)
    finally:
        bench.close()


def case_resize(args):
    """After a resize the window is laid out again with all its texts."""
    bench = Bench(args, sims={1: ["--id-len", "30"], 3: []}, cols=80, rows=24)
    try:
        bench.wait_text(UPDATE)
        bench.keys("Enter")
        bench.wait_text(CLOSE, NO_ANSWER, limit=RUN_WAIT_S)
        for cols, rows in ((60, 18), (120, 40), (80, 24)):
            bench.resize(cols, rows)

            def laid_out(s, cols=cols, rows=rows):
                lines = s.rstrip("\n").split("\n")
                return (len(lines) == rows and CAPTION in lines[0] and
                        all(t in s for t in (VERSION, CLOSE, FW_LABEL, SIZE_LABEL, "0%")) and
                        [e[1] for e in port_entries(s)] == ["COM1", "COM3"] and
                        log_lines(s) == [CHOSEN % 1, DETECT_OK, NO_ANSWER] and
                        # the frame's right edge follows the new width
                        len(lines[rows - 1].rstrip()) == cols)
            bench.wait_screen("the window laid out at %dx%d" % (cols, rows), laid_out)
        bench.keys("Enter")
        check(bench.wait_exit() == 2, "Zamknij after a run without a VMC did not end with 2")
    finally:
        bench.close()


def case_log_scroll(args):
    """The newest log lines stay in view; Page Up shows the older ones."""
    # 13 rows leave two lines for the log: the run writes three.
    bench = Bench(args, sims={1: ["--id-len", "30"], 3: []}, cols=80, rows=13)
    try:
        bench.wait_text(UPDATE)
        bench.keys("Enter")
        s = bench.wait_text(CLOSE, NO_ANSWER, limit=RUN_WAIT_S)
        check(log_lines(s) == [DETECT_OK, NO_ANSWER], "newest lines not in view: %r" %
              log_lines(s), s)
        bench.keys("PPage")
        bench.wait_screen("the oldest line after Page Up",
                          lambda s: log_lines(s) == [CHOSEN % 1, DETECT_OK])
        bench.keys("NPage")
        bench.wait_screen("the newest line after Page Down",
                          lambda s: log_lines(s) == [DETECT_OK, NO_ANSWER])
        bench.keys("Enter")
        check(bench.wait_exit() == 2, "Zamknij after a run without a VMC did not end with 2")
    finally:
        bench.close()


def case_empty_port_list(args):
    """No port opens: the list is empty and the button still starts a run."""
    bench = Bench(args, sims={})
    try:
        s = bench.wait_text(CAPTION, UPDATE)
        check(port_entries(s) == [], "port list not empty: %r" % port_entries(s), s)
        bench.keys("Enter")
        s = bench.wait_text(CLOSE, DETECT_FAILED, limit=RUN_WAIT_S)
        bench.keys("Enter")
        check(bench.wait_exit() == 2, "Zamknij after a run without a port did not end with 2")
        check([r["outcome"] for r in bench.records()] == [2], "record: %r" % bench.records())
    finally:
        bench.close()


def case_unopenable_ports(args):
    """Ports that exist but cannot be opened are shown with the reason and
    cannot be chosen: COM1 the user may not open, COM2 another program holds;
    COM3 is selected, and Up and Enter run on it alone."""
    root = os.geteuid() == 0
    holder = []

    def prepare(bench):
        # Root opens any device, so the updater then runs as nobody, who may
        # open only what is opened to everyone.
        if root:
            for n in (2, 3):
                os.chmod(bench.sims[n].pty, 0o666)
        else:
            os.chmod(bench.sims[1].pty, 0)
        # Held by another program: this one, with the lock that programs
        # holding a port take (root cannot pass it either).
        fd = os.open(bench.sims[2].pty, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        holder.append(fd)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)

    sims = {n: ["--silent"] for n in (1, 2, 3)}
    bench = Bench(args, sims=sims, dangling=(), cols=100, prepare=prepare, as_nobody=root)
    try:
        s = bench.wait_text(UPDATE, "COM3")
        entries = port_entries(s)
        check([(e[0], e[1]) for e in entries] == [(False, "COM1"), (False, "COM2"), (True, "COM3")],
              "port list is not COM1, COM2, COM3 with COM3 selected: %r" % entries, s)
        for n, e in zip((1, 2, 3), entries):
            check(shows_device(bench, n, e[2]), "COM%d shows %r" % (n, e[2]), s)
        rows = {e[1]: l for l in s.splitlines() for e in entries if PORT_ENTRY.search(l) and
                PORT_ENTRY.search(l).group(2) == e[1]}
        check(NO_PERMISSION in rows["COM1"], "COM1 does not say why", s)
        check(HELD in rows["COM2"], "COM2 does not say why", s)
        check(NO_PERMISSION not in rows["COM3"] and HELD not in rows["COM3"], "COM3 has a reason", s)
        # Up passes over the two; Enter runs on COM3.
        bench.keys("Up")
        bench.keys("Up")
        bench.keys("Enter")
        s = bench.wait_text(CHOSEN % 3, WAITING)
        bench.wait_record(3, "probe")
        check(CHOSEN % 1 not in s and CHOSEN % 2 not in s, "the run took another port", s)
        for n in (1, 2):
            check("probe" not in bench.sims[n].record(), "the run probed COM%d" % n)
        bench.keys("Escape")
        check(bench.wait_exit() == 130, "Escape during the run did not end with status 130")
    finally:
        for fd in holder:
            os.close(fd)
        bench.close()


def case_full_update(args):
    """A whole run against the update server: the boxes and the bar fill."""
    check(args.server and args.server_port, "needs --server and --server-port")
    state = tempfile.mkdtemp(prefix="vmc-tui-server-")
    try:
        # The reference catalogue's default entry: version 1.1600, 1600 bytes.
        subprocess.run([args.server, "start", state, str(args.server_port)], check=True,
                       stdout=subprocess.DEVNULL, timeout=RUN_WAIT_S)
        bench = Bench(args, sims={1: []})
        try:
            bench.wait_text(UPDATE)
            bench.keys("Enter")
            s = bench.wait_text(CLOSE, SUCCESS, limit=RUN_WAIT_S)
            row = [l for l in s.splitlines() if FW_LABEL in l]
            check(len(row) == 1 and re.search(r"\[1\.1600 *\]", row[0]) and
                  re.search(r"\[1600 *\]", row[0]), "version or size box not filled", s)
            check(re.search(r"\[#+\] 100%", s), "progress bar not full", s)
            check("exit" in bench.sims[1].record(), "the VMC was not told to start its firmware")
            bench.keys("Enter")
            check(bench.wait_exit() == 0, "Zamknij did not end with status 0")
            recs = bench.records()
            check(len(recs) == 1, "records after one run: %r" % recs)
            check((recs[0]["outcome"], recs[0]["ver"], recs[0]["size"], recs[0]["blocks"],
                   recs[0]["missed_acks"], recs[0]["http_status"]) == (0, "1.1600", 3200, 4, 0, 200),
                  "record of the update: %r" % recs[0])
        finally:
            bench.close()
    finally:
        subprocess.run([args.server, "stop", state], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=RUN_WAIT_S)
        shutil.rmtree(state, ignore_errors=True)


def case_keyed_unsigned(args):
    """A keyed build's window refuses an unsigned firmware whose sum matches:
    nothing after the identity goes to the VMC, status 5, one record."""
    check(args.server and args.server_port, "needs --server and --server-port")
    state = tempfile.mkdtemp(prefix="vmc-tui-server-")
    try:
        # The reference catalogue's default entry: 1600 bytes, not signed.
        subprocess.run([args.server, "start", state, str(args.server_port)], check=True,
                       stdout=subprocess.DEVNULL, timeout=RUN_WAIT_S)
        bench = Bench(args, sims={1: []})
        try:
            bench.wait_text(UPDATE)
            bench.keys("Enter")
            s = bench.wait_text(CLOSE, NO_SIGNATURE, limit=RUN_WAIT_S)
            events = [line.split()[0] for line in bench.sims[1].record()]
            check(set(events) <= {"probe", "identity"} and "identity" in events,
                  "the VMC got more than the probe and the identity: %r" % events, s)
            bench.keys("Enter")
            check(bench.wait_exit() == 5, "Zamknij did not end with status 5")
            recs = bench.records()
            check(len(recs) == 1, "records after one run: %r" % recs)
            check((recs[0]["outcome"], recs[0]["result"], recs[0]["blocks"]) ==
                  (5, "image-refused", 0), "record of the run: %r" % recs[0])
        finally:
            bench.close()
    finally:
        subprocess.run([args.server, "stop", state], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=RUN_WAIT_S)
        shutil.rmtree(state, ignore_errors=True)


def case_keyed_replay(args):
    """A keyed build's window refuses a firmware from the cache, byte for
    byte as publish signed it, when it took release 2 of the default entry
    (the package is release 1), and when it saw the vendor's root-signed
    list that no longer names the package's key: the status line says why,
    nothing after the identity goes to the VMC, status 5; the window has no
    way around it."""
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
    keys = os.path.join(root, "tests", "keys")
    publish = os.path.join(root, "tools", "update-server", "publish")
    work = tempfile.mkdtemp(prefix="vmc-tui-replay-")
    try:
        catalogue = os.path.join(work, "catalogue")
        os.mkdir(catalogue)
        shutil.copy(os.path.join(keys, "throwaway-test-public-key.pem"),
                    os.path.join(catalogue, "public-key.pem"))
        source, package = os.path.join(work, "fw.bin"), os.path.join(work, "old.vmcfw")
        with open(source, "wb") as f:
            f.write(bytes((i * 5 + 2) & 0xFF for i in range(700)))
        subprocess.run([publish, catalogue, source,
                        "--prefix", "*", "--type", "FW", "--version", "6.1", "--key",
                        os.path.join(keys, "throwaway-test-signing-key.pem"),
                        "--package", package], check=True, stdout=subprocess.DEVNULL)
        with open(package, "rb") as f:
            body = f.read()
        check(b"\r\nREL:1/" in body, "the package has no release 1")
        # The list that names the vendor's next key only, as the catalogue
        # keeps it: the state folder's keys file has the same lines.
        subprocess.run([publish, catalogue, "--root-key",
                        os.path.join(keys, "throwaway-root-signing-key.pem"), "--add-key",
                        os.path.join(keys, "throwaway-other-public-key.pem"), "--revoke-key",
                        os.path.join(keys, "throwaway-test-public-key.pem")],
                       check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(catalogue, "keys")) as f:
            revoking = f.read()

        for name, content, line, refused in (
                ("releases", "* 2\n", OLDER_RELEASE, "older-release"),
                ("keys", revoking, REVOKED_KEY, "revoked-key")):

            def prepare(bench):
                with open(os.path.join(bench.dir, "xdg", "vmc-updater", "config"), "w") as f:
                    f.write("source=cache\n")
                folder = os.path.join(bench.dir, "xdg", "state", "vmc-updater")
                os.makedirs(os.path.join(folder, "cache"))
                with open(os.path.join(folder, "cache", "default.vmcfw"), "wb") as f:
                    f.write(b"vmc-cache 1 - * 2026-12-01T08:00:00Z\n" + body)
                # Taken before: release 2 of the default entry, or the list.
                with open(os.path.join(folder, name), "w") as f:
                    f.write(content)

            bench = Bench(args, sims={1: []}, prepare=prepare)
            try:
                bench.wait_text(UPDATE)
                bench.keys("Enter")
                s = bench.wait_text(CLOSE, line, limit=RUN_WAIT_S)
                events = [l.split()[0] for l in bench.sims[1].record()]
                check(set(events) <= {"probe", "identity"} and "identity" in events,
                      "%s: the VMC got more than the probe and the identity: %r" % (name, events),
                      s)
                bench.keys("Enter")
                check(bench.wait_exit() == 5, "%s: Zamknij did not end with status 5" % name)
                recs = bench.records()
                check(len(recs) == 1 and (recs[0]["outcome"], recs[0]["refused"]) ==
                      (5, refused), "%s: record of the run: %r" % (name, recs))
            finally:
                bench.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def case_offline(args):
    """source=cache in the settings file: the firmware comes from the cache,
    with no server, and the log says so and of which date."""
    image = bytes((i * 7 + 1) & 0xFF for i in range(700))
    text = image.hex().upper().encode()
    body = (b"TYPE:FW\r\nDESC:cached\r\nVER:7.7\r\nSUM:" + hashlib.md5(text).hexdigest().encode() +
            b"\r\nSIZE:%d\r\nFILE:" % len(text) + text)

    def prepare(bench):
        with open(os.path.join(bench.dir, "xdg", "vmc-updater", "config"), "w") as f:
            f.write("source=cache\n")
        cache = os.path.join(bench.dir, "xdg", "state", "vmc-updater", "cache")
        os.makedirs(cache)
        with open(os.path.join(cache, "default.vmcfw"), "wb") as f:
            f.write(b"vmc-cache 1 - * 2026-12-01T08:00:00Z\n" + body)

    bench = Bench(args, sims={1: []}, prepare=prepare)
    try:
        bench.wait_text(UPDATE)
        bench.keys("Enter")
        s = bench.wait_text(CLOSE, SUCCESS, "Oprogramowanie z pamieci podrecznej z dnia 2026-12-01",
                            limit=RUN_WAIT_S)
        check(re.search(r"\[7\.7 *\]", s), "the cached firmware's version not shown", s)
        bench.keys("Enter")
        check(bench.wait_exit() == 0, "Zamknij did not end with status 0")
        recs = bench.records()
        check(len(recs) == 1 and recs[0]["source"] == "cache" and recs[0]["ver"] == "7.7",
              "record of the run: %r" % recs)
    finally:
        bench.close()


def case_state_fifos(args):
    """FIFOs that nobody writes in the state folder, as a cache entry and as a
    waiting record: the window's run passes them over and ends, and the
    window closes as always (they held it on "[ Aktualizacja w toku ]",
    deaf to Escape and SIGTERM)."""
    image = bytes((i * 7 + 1) & 0xFF for i in range(700))
    text = image.hex().upper().encode()
    body = (b"TYPE:FW\r\nDESC:cached\r\nVER:7.7\r\nSUM:" + hashlib.md5(text).hexdigest().encode() +
            b"\r\nSIZE:%d\r\nFILE:" % len(text) + text)

    def prepare(bench):
        with open(os.path.join(bench.dir, "xdg", "vmc-updater", "config"), "w") as f:
            f.write("source=cache\n")
        state = os.path.join(bench.dir, "xdg", "state", "vmc-updater")
        os.makedirs(os.path.join(state, "cache"))
        os.makedirs(os.path.join(state, "reports"))
        with open(os.path.join(state, "cache", "default.vmcfw"), "wb") as f:
            f.write(b"vmc-cache 1 - * 2026-12-01T08:00:00Z\n" + body)
        os.mkfifo(os.path.join(state, "cache", "stuck.vmcfw"))
        # Where waiting records lay before they were kept per server.
        os.mkfifo(os.path.join(state, "reports", "0000000000000001-00000000.rec"))

    bench = Bench(args, sims={1: []}, prepare=prepare)
    try:
        bench.wait_text(UPDATE)
        bench.keys("Enter")
        bench.wait_text(CLOSE, SUCCESS, limit=RUN_WAIT_S)
        bench.keys("Enter")
        check(bench.wait_exit() == 0, "Zamknij did not end with status 0")
        recs = bench.records()
        check(len(recs) == 1 and recs[0]["source"] == "cache", "record of the run: %r" % recs)
    finally:
        bench.close()


# The line: the reference catalogue's default image (1600 bytes, four
# blocks), the block after which COM2's VMC is pulled, a write time that keeps
# that run going a moment, and a generous bound on the stop for a loaded
# machine (the time taken is printed).
LINE_IMAGE = bytes((i * 31 + 1600) & 0xFF for i in range(1600))
LINE_PULLED_AT_BLOCK = 2
LINE_WRITE_MS = 30
LINE_STOP_BOUND_S = 20


def line_counts(updated, failed, skipped):
    return "Zaktualizowane: %d   Bledy: %d   Pominiete: %d" % (updated, failed, skipped)


def line_tiles(screen):
    """{port: (ticked, status, counts)} of the line's tiles on the screen."""
    lines = screen.splitlines()
    tiles = {}
    for i, l in enumerate(lines):
        m = re.match(r"[> ] \[(x| )\] (COM\d+)  (.*)$", l)
        if m and i + 2 < len(lines):
            tiles[m.group(2)] = (m.group(1) == "x", m.group(3).strip(), lines[i + 2].strip())
    return tiles


def case_english(args):
    """The window in English, chosen in the settings file (language=en): the
    labels, the button, every status line of a whole update and the closing
    caption; the record is the same as in Polish."""
    check(args.server and args.server_port, "needs --server and --server-port")
    state = tempfile.mkdtemp(prefix="vmc-tui-server-")

    def english(bench):
        with open(os.path.join(bench.dir, "xdg", "vmc-updater", "config"), "w") as f:
            f.write("language=en\n")
    try:
        subprocess.run([args.server, "start", state, str(args.server_port)], check=True,
                       stdout=subprocess.DEVNULL, timeout=RUN_WAIT_S)
        bench = Bench(args, sims={1: []}, prepare=english)
        try:
            s = bench.wait_text("FW version:", "FW size:", "v. 2.0 EN")
            check(re.search(r"\[ +Update +\]", s), "the button's caption", s)
            check(not any(t in s for t in (UPDATE, FW_LABEL, SIZE_LABEL)), "Polish texts", s)
            bench.keys("Enter")
            s = bench.wait_text("Close", "Firmware update completed successfully!",
                                limit=RUN_WAIT_S)
            print(s)
            for line in ("Selected COM1", "Detecting the VMC... OK",
                         "Downloading the update from the server... OK", "Erasing the VMC... OK",
                         "Programming the VMC... OK"):
                check(line in s, "%r in the log" % line, s)
            row = [l for l in s.splitlines() if "FW version:" in l]
            check(len(row) == 1 and re.search(r"\[1\.1600 *\]", row[0]) and
                  re.search(r"\[1600 *\]", row[0]), "version or size box not filled", s)
            bench.keys("Enter")
            check(bench.wait_exit() == 0, "Close did not end with status 0")
            recs = bench.records()
            check(len(recs) == 1 and (recs[0]["outcome"], recs[0]["result"]) == (0, "updated"),
                  "record of the update: %r" % recs)
        finally:
            bench.close()
    finally:
        subprocess.run([args.server, "stop", state], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=RUN_WAIT_S)
        shutil.rmtree(state, ignore_errors=True)


def case_line_english(args):
    """--line --lang en: the title, the keys and the tiles in English; a
    port taken off the line (Space) says so once the line starts."""
    bench = Bench(args, sims={1: ["--silent"], 2: ["--silent"]}, dangling=(),
                  options=["--line", "--lang", "en"])
    try:
        s = bench.wait_text("Production line", "Enter: Start line   Space: port on / off the line"
                            "   Esc: Stop line", "Waiting for the line's start")
        tiles = line_tiles(s)
        check(tiles == {"COM%d" % n: (True, "Waiting for the line's start",
                                      "Updated: 0   Errors: 0   Skipped: 0") for n in (1, 2)},
              "tiles at the start: %r" % tiles, s)
        bench.keys("Space", "Enter")
        bench.wait_screen("COM1 off the line",
                          lambda s: line_tiles(s)["COM1"][1] == "Port off the line")
        bench.keys("Escape")
        check(bench.wait_exit() == 0, "Escape did not end with status 0")
    finally:
        bench.close()


def case_line(args):
    """--line: a tile per port; COM1's VMC silent, COM2's pulled in the middle
    of its flash, COM3's and COM4's updated and replaced by new units, updated
    too. Flashes hold the image, one record per run, the tiles show it, and
    Escape ends the window with status 0 once every record is written."""
    check(args.server and args.server_port, "needs --server and --server-port")
    state = tempfile.mkdtemp(prefix="vmc-tui-server-")

    def identity(n, unit):
        return "%06X" % 1600 + "0" * 104 + "%04X%04X" % (n, unit)
    try:
        subprocess.run([args.server, "start", state, str(args.server_port)], check=True,
                       stdout=subprocess.DEVNULL, timeout=RUN_WAIT_S)
        flashes = {}

        def unit_knobs(bench_dir, n, unit):
            flash = os.path.join(bench_dir, "COM%d-%d.flash" % (n, unit))
            flashes[(n, unit)] = flash
            return ["--flash-out", flash, "--app-after-exit", "0", "--id", identity(n, unit)]
        scratch = tempfile.mkdtemp(prefix="vmc-tui-flash-")
        sims = {1: ["--silent"],
                2: ["--pull-after-blocks", str(LINE_PULLED_AT_BLOCK), "--write-ms",
                    str(LINE_WRITE_MS)],
                3: unit_knobs(scratch, 3, 1), 4: unit_knobs(scratch, 4, 1)}
        bench = Bench(args, sims=sims, dangling=(), options=["--line"])
        try:
            s = bench.wait_text("Linia produkcyjna", "Czeka na start linii")
            tiles = line_tiles(s)
            check(tiles == {"COM%d" % n: (True, "Czeka na start linii", line_counts(0, 0, 0))
                            for n in (1, 2, 3, 4)}, "tiles at the start: %r" % tiles, s)
            bench.keys("Enter")

            def runs(com):
                return [r for r in bench.records() if r["port"].endswith(com)]
            deadline = time.monotonic() + RUN_WAIT_S
            while not (runs("COM2") and runs("COM3") and runs("COM4")):
                check(time.monotonic() < deadline, "the first runs' records: %r" % bench.records(),
                      bench.screen())
                time.sleep(POLL_S)
            bench.sims[2].proc.wait(timeout=RUN_WAIT_S)
            for n in (3, 4):
                bench.sims[n].stop()
                bench.sims[n + 10] = bench.sims[n]
                bench.sims[n] = Sim(args.sim, bench.port(n),
                                    os.path.join(bench.dir, "record-COM%d-2" % n),
                                    unit_knobs(scratch, n, 2))
            want = {"COM1": line_counts(0, 0, 0), "COM2": line_counts(0, 1, 0),
                    "COM3": line_counts(2, 0, 0), "COM4": line_counts(2, 0, 0)}
            s = bench.wait_screen("the tiles' counts", lambda s: {
                k: v[2] for k, v in line_tiles(s).items()} == want, limit=RUN_WAIT_S)
            print(s)
            tiles = line_tiles(s)
            check(tiles["COM1"][1] == "Czekam na nastepny VMC...", "COM1's tile", s)
            check(re.search(r"\[#+\] 100%", s), "no full bar", s)
            check("probe" in bench.sims[1].record(), "the silent VMC was never probed")

            before = time.monotonic()
            bench.keys("Escape")
            check(bench.wait_exit(limit=LINE_STOP_BOUND_S) == 0, "the stop did not end with 0")
            print("line: the window ended %.2f s after the stop" % (time.monotonic() - before))
            bench.check_terminal_restored()
            recs = bench.records()
            got = sorted((r["port"][-4:], r["outcome"], r["vmc"]) for r in recs
                         if not r["port"].endswith("COM2"))
            want = sorted(("COM%d" % n, 0, "05" + identity(n, u)[:116]) for n in (3, 4)
                          for u in (1, 2))
            check(got == want, "records %r, not %r" % (got, want))
            check([r["outcome"] for r in recs if r["port"].endswith("COM2")] == [8],
                  "the pulled VMC's records: %r" % recs)
            for key, flash in flashes.items():
                with open(flash, "rb") as f:
                    check(f.read() == LINE_IMAGE, "COM%d unit %d: flash differs" % key)
        finally:
            bench.close()
            shutil.rmtree(scratch, ignore_errors=True)
    finally:
        subprocess.run([args.server, "stop", state], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=RUN_WAIT_S)
        shutil.rmtree(state, ignore_errors=True)


def case_line_ticks(args):
    """--line: Down and Space take COM2 out of the line before the start; Enter
    starts COM1 alone (its VMC probed, COM2's never), Escape ends with 0 and no
    record (no VMC answered)."""
    bench = Bench(args, sims={1: ["--silent"], 2: []}, dangling=(), options=["--line"])
    try:
        bench.wait_text("Linia produkcyjna", "COM2")
        bench.keys("Down", "Space")
        s = bench.wait_screen("COM2 unticked", lambda s: line_tiles(s).get("COM2", (True,))[0]
                              is False)
        check(line_tiles(s)["COM1"][0], "COM1 unticked too", s)
        bench.keys("Enter")
        s = bench.wait_screen("COM2 out of the line",
                              lambda s: line_tiles(s)["COM2"][1] == "Port poza linia")
        bench.wait_record(1, "probe")
        bench.keys("Escape")
        check(bench.wait_exit() == 0, "the stop did not end with 0")
        check(bench.sims[2].record() == [], "the unticked port's VMC saw %r" % bench.sims[2].record())
        check(bench.records() == [], "records without a run: %r" % bench.records())
    finally:
        bench.close()


def case_line_hangup(args):
    """--line: a closed terminal (SIGHUP) in the middle of a flash stops the
    line; the run's record says 129, as the status does."""
    check(args.server and args.server_port, "needs --server and --server-port")
    state = tempfile.mkdtemp(prefix="vmc-tui-server-")
    try:
        subprocess.run([args.server, "start", state, str(args.server_port)], check=True,
                       stdout=subprocess.DEVNULL, timeout=RUN_WAIT_S)
        # Slow blocks: the flash is written for seconds.
        bench = Bench(args, sims={1: ["--write-ms", "2000"]}, dangling=(), options=["--line"])
        try:
            bench.wait_text("Linia produkcyjna", "COM1")
            bench.keys("Enter")
            bench.wait_record(1, "erase", limit=RUN_WAIT_S)
            shell = int(bench.tmux("display-message", "-p", "-t", "ui", "#{pane_pid}",
                                   capture=True).strip())
            with open("/proc/%d/task/%d/children" % (shell, shell)) as f:
                children = [int(c) for c in f.read().split()]
            check(len(children) == 1, "updater process not found: %r" % children)
            os.kill(children[0], signal.SIGHUP)
            check(bench.wait_exit(limit=RUN_WAIT_S) == 128 + signal.SIGHUP,
                  "status is not 128+SIGHUP")
            check([(r["outcome"], r["result"]) for r in bench.records()] == [(129, "hung-up")],
                  "record of the stopped run: %r" % bench.records())
        finally:
            bench.close()
    finally:
        subprocess.run([args.server, "stop", state], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=RUN_WAIT_S)
        shutil.rmtree(state, ignore_errors=True)


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--updater", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--tmux", default="tmux")
    ap.add_argument("--server", help="tools/update-server/serve.sh, for full_update")
    ap.add_argument("--server-port", type=int, help="the port the updater asks")
    ap.add_argument("case", choices=sorted(CASES))
    args = ap.parse_args()
    try:
        CASES[args.case](args)
    except Failure as e:
        print(e, file=sys.stderr)
        return 1
    print("ok: " + args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
