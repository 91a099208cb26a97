#!/usr/bin/env python3
"""Drives the updater's dialog under Wine and Xvfb with real key presses.

    dialog_test.py SCENARIO --wine-run wine-run.sh --updater vmc-updater.exe
                   --probe vmc-dialog-probe.exe --sim vmc-sim --shots DIR
                   [--server serve.sh --catalogue make-catalogue.py
                    --server-port PORT]   (full-update only)

Scenarios:
  ports-and-run  COM1 and COM3 have a simulated VMC, COM2 is a dangling link.
                 The list holds COM1 and COM3 with COM1 selected; the controls
                 stand as laid out; Enter starts the run, which probes the VMC
                 on COM1 only and ends (a short identity) with "Zamknij";
                 Escape ends the program with exit code 0.
  one-run        COM1's VMC never answers. Enter starts the run (button
                 disabled, "Aktualizacja w toku"); neither a second Enter nor
                 a command 1 sent to the dialog while the button is disabled
                 starts a second run; Escape in the middle of the run stops it
                 and ends the program with exit code 0 once the run's record
                 (outcome 130) is written.
  no-ports       No port opens: the list is empty, nothing is selected, the
                 button reads "Aktualizuj" and starts a run all the same; once
                 it reads "Zamknij", Enter closes the program with exit code 0.
  high-port      VMCs on COM1, COM10 and COM12: ports above COM8 that the
                 serial device map lists are tried too. The list holds COM1,
                 COM10, COM12 in rising number; COM12 chosen with the mouse and
                 the arrow keys is updated through the dialog (a whole update
                 against the update server), and no other VMC is touched.
  full-update    A whole update: the update server serves one image of 100
                 full blocks, COM1 has a VMC that answers everything. Enter
                 runs detection, download, erase and programming; the log,
                 the version and size boxes and the bar show the finished run,
                 the VMC's flash holds the image byte for byte, and Enter on
                 "Zamknij" ends the program with exit code 0.

  line           --line: a tile for each of COM1..COM4 (every port ticked), the
                 one-run controls hidden. COM1's VMC is silent, COM2's is
                 pulled in the middle of its flash, COM3's and COM4's are
                 updated and then replaced by new units, which are updated
                 too. Each flash holds the image, each run has one record
                 (none for the silent VMC), the tiles' counts and status lines
                 show what happened, and Escape ends the program with exit
                 code 0, every record written, within a generous bound (the
                 time is printed).
  line-one-port  --line with one port: one tile, the window still wide enough
                 for the start, the stop and the title, every text whole.
  line-button    The "Linia" button turns the dialog into the
                 line; COM2 unticked with the mouse takes no part (its VMC is
                 never probed, its tile says so), COM1's silent VMC is probed;
                 the stop button ends the program with exit code 0.

  With --lang en the Windows user's language is English (LANG=en_US.UTF-8
  for wine-run.sh): full-update and line run the same in English, with the
  window's texts, the log and the tiles in English, and their screenshots
  named NAME-en.png.

  keyed-unsigned A keyed build's updater (configured with the throw-away test
                 key): the update server serves an unsigned image whose sum
                 matches. The run ends with "Brak podpisu oprogramowania - VMC
                 nie zostal zmieniony" and the VMC gets nothing after its
                 identity.
  keyed-replay   A keyed build's updater takes release 2 of a signed
                 catalogue, then, in the same Wine prefix (the probe starts it
                 twice), the server serves release 1 again byte for byte as
                 publish signed it: the run ends with "Oprogramowanie starsze
                 niz juz zainstalowane (wydanie 1, najnowsze 2) - VMC nie
                 zostal zmieniony", the VMC gets nothing after its identity,
                 and the record says older-release. Then the vendor's list
                 of keys (the build has the test root) names the next key
                 only: the window takes firmware signed by it, and refuses
                 the old key's, replayed, with "Klucz podpisu
                 oprogramowania zostal wycofany (lista kluczy w wersji 1) -
                 VMC nie zostal zmieniony".

The probe program (vmc-dialog-probe.exe) starts the updater in the same Wine
prefix and reads the dialog's controls; the keys come from xdotool through the
X server. Screenshots of the dialog go to the --shots folder on every run.
"""

import argparse
import glob
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

CAPTION = "VMC COM updater - Sylvo"
# Generous limits for a busy shared machine: a first Wine prefix takes tens
# of seconds, a run with a short identity a second or two.
WINDOW_TIMEOUT_S = 180
STATE_TIMEOUT_S = 120
EXIT_TIMEOUT_S = 60
POLL_S = 0.2
# How long a second worker gets to show itself after the second Enter, at
# least; and how many more probes the silent VMC must see meanwhile, so that
# the updater's threads have surely run.
SECOND_RUN_WATCH_S = 3
SECOND_RUN_WATCH_PROBES = 20
DISPLAYS = (91, 92, 93, 94)
# The full update's image: 100 blocks of 512 bytes, so the last percentage
# line reads 100% and the bar ends at 100 (no shorter last block to push it
# to 101).
FULL_IMAGE_BYTES = 51200
# The image for the port above COM8: ten full blocks, a quick whole update.
HIGH_PORT_IMAGE_BYTES = 5120
# Time the simulated VMC takes to write one block: the bar moves through the
# run and the whole of it still takes seconds only.
FULL_WRITE_MS = 20
# Starting or stopping nginx and PHP-FPM on a busy machine.
SERVER_TIMEOUT_S = 60
# How long to wait for another test's update server (another build tree's
# run of the same tests) to give the updater's port back.
PORT_FREE_TIMEOUT_S = 300

WS_CLIPSIBLINGS = 0x04000000
WS_VSCROLL = 0x00200000
WS_BORDER = 0x00800000
WS_EX_CLIENTEDGE = 0x00000200
LBS_SORT = 0x0002
LBS_OWNERDRAW = 0x0030
DIALOG_STYLE = 0x90C808C4
LIST_STYLE = 0x50A10101
# The run-time controls: class, id, style, extended style, x, y, w, h (None:
# not compared; a combo box's window is as high as its closed field, and as
# wide as its longest name needs, PORT_BOX_MIN_W at least; the button as wide
# as its longest caption needs, BUTTON_MIN_W at least, and the combo box
# BUTTON_GAP to its right).
CONTROLS = [
    ("msctls_progress32", 1003, 0x50000000, 0, 17, 170, 303, 23),
    ("listbox", 1002, LIST_STYLE, 0, 17, 54, 303, 83),
    ("listbox", 1004, LIST_STYLE, 0, 105, 147, 40, 16),
    ("listbox", 1005, LIST_STYLE, 0, 275, 147, 45, 16),
    ("combobox", 0, 0x50800003, 0x200, None, 19, None, None),
    ("button", 1, 0x50010001, 0, 17, 18, None, 23),
    ("button", 1006, 0x50010000, 0, None, 18, 50, 23),
]
PORT_BOX_MIN_W = 60
BUTTON_MIN_W = 105
BUTTON_GAP = 15
# The longest name the port box can hold (Windows numbers ports up to 255).
LONGEST_PORT = "COM255"
# Inside its text area (the client area less the 3D edge on both sides and
# the drop button) the closed box draws its text 2 pixels in and clips it
# 1 pixel before the right end, within the focus rectangle.
PORT_TEXT_INSETS = 3
# The texts the scenarios read, in each language the window speaks.
TEXTS = {
    "pl": {
        "version": "v. 2.0 PL", "fw": "Wersja FW:", "size": "Rozmiar FW:",
        "update": "Aktualizuj", "running": "Aktualizacja w toku", "close": "Zamknij",
        "line": "Linia",
        "log": ["Wybrano COM1", "Wykrywanie VMC... OK", "Pobieranie aktualizacji z serwera... OK",
                "Kasowanie VMC... OK", "Programowanie VMC... OK",
                "Aktualizacja oprogramowania zakonczona sukcesem!"],
        "line_idle": "Czeka na start linii", "line_waiting": "Czekam na nastepny VMC...",
        "counts": "Zaktualizowane: %d   Bledy: %d   Pominiete: %d",
        "line_texts": ["Start linii", "Zatrzymaj linie", "Linia produkcyjna"],
    },
    "en": {
        "version": "v. 2.0 EN", "fw": "FW version:", "size": "FW size:",
        "update": "Update", "running": "Updating...", "close": "Close",
        "line": "Line",
        "log": ["Selected COM1", "Detecting the VMC... OK",
                "Downloading the update from the server... OK", "Erasing the VMC... OK",
                "Programming the VMC... OK", "Firmware update completed successfully!"],
        "line_idle": "Waiting for the line's start", "line_waiting": "Waiting for the next VMC...",
        "counts": "Updated: %d   Errors: %d   Skipped: %d",
        "line_texts": ["Start line", "Stop line", "Production line"],
    },
}
T = TEXTS["pl"]
# The template's labels: text, style, identifier; each box's label ends before its box.
LABEL_IDS = (1007, 1008, 1009)
LABEL_BOXES = {1008: 1004, 1009: 1005}


def labels():
    return [(T["version"], 0x50000002, 1007), (T["fw"], 0x50000000, 1008),
            (T["size"], 0x50000000, 1009)]


class Failure(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise Failure(what)


def wait_until(what, fn, timeout):
    """Polls fn until it gives a true value; fails with what after timeout."""
    end = time.monotonic() + timeout
    while True:
        v = fn()
        if v:
            return v
        if time.monotonic() > end:
            raise Failure("timed out waiting for " + what)
        time.sleep(POLL_S)


class Xvfb:
    def __init__(self):
        self.proc = None
        for n in DISPLAYS:
            if os.path.exists("/tmp/.X%d-lock" % n):
                continue
            proc = subprocess.Popen(
                ["Xvfb", ":%d" % n, "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            sock = "/tmp/.X11-unix/X%d" % n
            end = time.monotonic() + 30
            while proc.poll() is None and not os.path.exists(sock) and time.monotonic() < end:
                time.sleep(0.1)
            if proc.poll() is None and os.path.exists(sock):
                self.proc, self.display = proc, ":%d" % n
                return
            proc.kill()
            proc.wait()
        raise Failure("no free X display among :%s" % ", :".join(map(str, DISPLAYS)))

    def close(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait()


class Sim:
    """One simulated VMC, its link in the ports folder."""

    def __init__(self, exe, link, record, args):
        self.record = record
        open(record, "w").close()
        self.proc = subprocess.Popen([exe, "--link", link, "--record", record] + args,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline()
        expect(line.startswith("vmc-sim: ready"), "vmc-sim did not start: %r" % line)

    def lines(self):
        with open(self.record) as f:
            return [l.strip() for l in f]

    def probes(self):
        return self.lines().count("probe")

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def port_answers(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class UpdateServer:
    """A private update server (nginx and PHP-FPM) serving one catalogue."""

    def __init__(self, serve, folder, port, catalogue):
        self.serve, self.folder = serve, folder
        wait_until("port %d to be free" % port, lambda: not port_answers(port),
                   PORT_FREE_TIMEOUT_S)
        # Stopped on every path, also when starting failed half-way (PHP-FPM
        # up, nginx unable to take the port).
        started = subprocess.run([serve, "start", folder, str(port), catalogue],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 timeout=SERVER_TIMEOUT_S)
        if started.returncode != 0:
            self.close()
            raise Failure("the update server did not start on port %d: %s"
                          % (port, started.stdout.strip()))

    def close(self):
        subprocess.run([self.serve, "stop", self.folder], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=SERVER_TIMEOUT_S)


class Probe:
    """The probe program under Wine: one command a line, one answer a line."""

    def __init__(self, wine_run, probe, env):
        self.proc = subprocess.Popen([wine_run, probe], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)

    def ask(self, cmd):
        self.proc.stdin.write(cmd + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        expect(answer, "the probe program ended while asked %r" % cmd)
        return answer.strip()

    def state(self):
        return json.loads(self.ask("state"))

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.close()
                self.proc.wait(timeout=60)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Session:
    def __init__(self, args, scratch):
        self.args = args
        self.x = Xvfb()
        self.env = dict(os.environ, DISPLAY=self.x.display, XDG_CONFIG_HOME=scratch)
        if args.lang == "en":
            # An English Windows: wine-run.sh gives Wine the locale of this rule.
            for name in ("LC_ALL", "LC_MESSAGES"):
                self.env.pop(name, None)
            self.env["LANG"] = "en_US.UTF-8"
        self.ports = os.path.join(scratch, "vmc-updater", "ports")
        os.makedirs(self.ports)
        self.scratch = scratch
        self.sims = []
        self.server = None
        self.probe = None
        self.rect = None

    def sim(self, com, *knobs):
        s = Sim(self.args.sim, os.path.join(self.ports, com),
                os.path.join(self.scratch, com + ".record"), list(knobs))
        self.sims.append(s)
        return s

    def update_server(self, sizes):
        """The update server on the port the updater is built to ask; the
        catalogue's default entry serves the first size's image."""
        catalogue = os.path.join(self.scratch, "catalogue")
        os.chmod(self.scratch, 0o755)  # started by root, the server's workers are another user
        subprocess.run([sys.executable, self.args.catalogue, catalogue] + [str(n) for n in sizes],
                       check=True)
        self.server = UpdateServer(self.args.server, os.path.join(self.scratch, "server"),
                                   self.args.server_port, catalogue)
        return catalogue

    def start(self, *options):
        self.probe = Probe(self.args.wine_run, self.args.probe, self.env)
        command = " ".join([windows_path(self.args.updater)] + list(options))
        expect(self.probe.ask("launch " + command) == "ok", "the updater did not start")
        self.refresh_rect(WINDOW_TIMEOUT_S)

    def launch_again(self, *options):
        """The updater started anew by the same probe: the same Wine prefix,
        so the same %LOCALAPPDATA% (records, floors, keys)."""
        command = " ".join([windows_path(self.args.updater)] + list(options))
        expect(self.probe.ask("launch " + command) == "ok", "the updater did not start again")
        self.refresh_rect(WINDOW_TIMEOUT_S)

    def refresh_rect(self, timeout=0):
        """Where the dialog is now (it grows when it becomes the line)."""
        answer = self.probe.ask("wait-window %d" % (timeout * 1000))
        expect(answer.startswith("window "), "the dialog did not appear: " + answer)
        l, t, r, b = map(int, answer.split()[1:])
        self.rect = (l, t, r - l, b - t)

    def click(self, control):
        """A real mouse click in the middle of a control (as "controls" gives it)."""
        x = control["screen_x"] + control["w"] // 2
        y = control["screen_y"] + control["h"] // 2
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], env=self.env,
                       check=True)

    def key(self, name):
        """A real key press, into the dialog."""
        l, t, w, h = self.rect
        subprocess.run(["xdotool", "mousemove", str(l + w - 10), str(t + h - 10)],
                       env=self.env, check=True)
        found = subprocess.run(["xdotool", "search", "--name", "^%s$" % CAPTION],
                               env=self.env, capture_output=True, text=True)
        wins = found.stdout.split()
        if wins:
            subprocess.run(["xdotool", "windowfocus", wins[0]], env=self.env)
        subprocess.run(["xdotool", "key", name], env=self.env, check=True)

    def shot(self, name):
        os.makedirs(self.args.shots, exist_ok=True)
        l, t, w, h = self.rect
        suffix = "" if self.args.lang == "pl" else "-" + self.args.lang
        out = os.path.join(self.args.shots, name + suffix + ".png")
        subprocess.run(["import", "-display", self.x.display, "-window", "root",
                        "-crop", "%dx%d+%d+%d" % (w, h, l, t), "+repage", out], check=True)
        print("screenshot:", out)

    def wait_state(self, what, pred):
        return wait_until(what, lambda: (lambda s: s if pred(s) else None)(self.probe.state()),
                          STATE_TIMEOUT_S)

    def wine_prefix(self):
        """The throw-away prefix of the probe's wine-run.sh, from its processes."""
        children = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open("/proc/%s/stat" % entry) as f:
                        ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                    children.setdefault(ppid, []).append(int(entry))
                except (OSError, IndexError, ValueError):
                    pass
        todo = [self.probe.proc.pid]
        while todo:
            pid = todo.pop()
            try:
                with open("/proc/%d/environ" % pid, "rb") as f:
                    for var in f.read().split(b"\0"):
                        if var.startswith(b"WINEPREFIX="):
                            return var[len(b"WINEPREFIX="):].decode()
            except OSError:
                pass
            todo.extend(children.get(pid, []))
        return None

    def records(self):
        """The run records in the prefix's %LOCALAPPDATA% (read while the probe runs)."""
        prefix = self.wine_prefix()
        expect(prefix is not None, "no Wine prefix found for the probe")
        found = []
        for user in os.listdir(os.path.join(prefix, "drive_c", "users")):
            path = os.path.join(prefix, "drive_c", "users", user, "AppData", "Local",
                                "vmc-updater", "runs.jsonl")
            if os.path.exists(path):
                with open(path) as f:
                    found += [json.loads(line) for line in f if line.strip()]
        return found

    def wait_exit(self):
        answer = self.probe.ask("wait-exit %d" % (EXIT_TIMEOUT_S * 1000))
        expect(answer == "exit 0", "the updater did not end with 0: " + answer)

    def close(self):
        if self.probe:
            self.probe.close()
        for s in self.sims:
            s.close()
        if self.server:
            self.server.close()
        self.x.close()


def check_layout(sess):
    controls = json.loads(sess.probe.ask("controls"))
    expect(len(controls) == len(labels()) + len(CONTROLS),
           "%d child windows: %s" % (len(controls), controls))
    for c, (text, style, cid) in zip(controls, labels()):
        expect((c["class"].lower(), c["text"], c["id"], c["style"]) == ("static", text, cid, style),
               "label %s" % c)
    check_labels_whole(sess, controls)
    for c, want in zip(controls[len(labels()):], CONTROLS):
        cls, cid, style, exstyle, x, y, w, h = want
        have_style = c["style"]
        if cls == "listbox":
            # A list box shows its scroll bar only when its lines need it,
            # and may keep state bits of its own in the style.
            expect(have_style & (LBS_SORT | LBS_OWNERDRAW) == 0, "sorted or owner-drawn: %s" % c)
            if have_style & style & ~WS_VSCROLL == style & ~WS_VSCROLL:
                have_style = style
        have_ex = c["exstyle"]
        if cls == "combobox":
            # The combo box takes its border and client edge off its own
            # window when it is made (it draws them itself).
            have_style |= style & WS_BORDER
            have_ex |= exstyle & WS_EX_CLIENTEDGE
        have = (c["class"].lower(), c["id"], have_style, have_ex,
                c["x"] if x is not None else None, c["y"],
                c["w"] if w is not None else None, c["h"] if h is not None else None)
        expect(have == want, "control\n  have %s\n  want %s" % (have, want))
    check_port_box(sess, controls)
    check_line_button(sess, controls)
    dlg = json.loads(sess.probe.ask("dialog"))
    expect(dlg["style"] & ~WS_CLIPSIBLINGS == DIALOG_STYLE, "dialog style %#x" % dlg["style"])
    expect(dlg["focus"], "no control has the keyboard focus")


def check_labels_whole(sess, controls):
    """Each box's label shows its text whole: the text fits the label and
    ends before the box (a list box drawn over a label's end hides it); the
    button's captions fit the button."""
    by_id = {c["id"]: c for c in controls}
    for label_id, box_id in LABEL_BOXES.items():
        label, box = by_id[label_id], by_id[box_id]
        text_w = json.loads(sess.probe.ask("label-text " + label["text"]))["text_w"]
        print("label %r: %d pixels at %d..%d, its box from %d"
              % (label["text"], text_w, label["x"], label["x"] + label["w"], box["x"]))
        expect(text_w <= label["w"], "%r (%d pixels) clipped in %s" % (label["text"], text_w, label))
        expect(label["x"] + text_w < box["x"], "%r runs under its box %s" % (label["text"], box))
        expect(label["x"] >= 0, "label %s out of the window" % label)
    button, combo = by_id[1], by_id[0]
    expect(button["w"] >= BUTTON_MIN_W, "the button shrank: %s" % button)
    expect(combo["x"] == button["x"] + button["w"] + BUTTON_GAP,
           "the port box %s does not keep its distance to the button %s" % (combo, button))
    for caption in (T["update"], T["running"], T["close"]):
        text_w = json.loads(sess.probe.ask("port-box " + caption))["text_w"]
        expect(text_w + 2 * PORT_TEXT_INSETS < button["w"],
               "the button's caption %r (%d pixels) is clipped" % (caption, text_w))


def check_port_box(sess, controls):
    """The closed port box shows the longest port name whole, in the GUI font
    the dialog gives it, and grows to the right only as far as it must."""
    combo = [c for c in controls if c["class"].lower() == "combobox"][0]
    expect(combo["w"] >= PORT_BOX_MIN_W, "the port box shrank to %d pixels" % combo["w"])
    box = json.loads(sess.probe.ask("port-box " + LONGEST_PORT))
    expect(box["found"], "no port box: %s" % box)
    text_area = box["client_w"] - 2 * box["edge_w"] - box["button_w"]
    print("port box: %d pixels, text area %d, %s takes %d" % (combo["w"], text_area,
                                                              LONGEST_PORT, box["text_w"]))
    expect(box["text_w"] + PORT_TEXT_INSETS <= text_area,
           "%s (%d pixels) does not fit the port box's text area (%d pixels)"
           % (LONGEST_PORT, box["text_w"], text_area))
    # No wider than it needs: the text and its insets, a few pixels to spare.
    expect(combo["w"] == PORT_BOX_MIN_W or text_area - box["text_w"] <= 3 * PORT_TEXT_INSETS,
           "the port box is %d pixels wide for a %d-pixel name" % (combo["w"], box["text_w"]))


def check_line_button(sess, controls):
    """The line's button stands beside the port box, clear of it and of the
    version label's text (right-aligned in its box), its caption whole."""
    combo = [c for c in controls if c["class"].lower() == "combobox"][0]
    button = [c for c in controls if c["id"] == 1006][0]
    label = [c for c in controls if c["text"] == T["version"]][0]
    label_text = json.loads(sess.probe.ask("port-box " + T["version"]))["text_w"]
    caption = json.loads(sess.probe.ask("port-box " + button["text"]))["text_w"]
    print("line button: %d..%d, port box ends at %d, label text from %d, caption %d pixels"
          % (button["x"], button["x"] + button["w"], combo["x"] + combo["w"],
             label["x"] + label["w"] - label_text, caption))
    expect(button["text"] == T["line"], "line button %s" % button)
    expect(button["x"] > combo["x"] + combo["w"], "the line button overlaps the port box")
    expect(button["x"] + button["w"] < label["x"] + label["w"] - label_text,
           "the line button overlaps the version label's text")
    expect(caption + 2 * PORT_TEXT_INSETS < button["w"], "the line button's caption is clipped")


def ports_and_run(sess):
    com1 = sess.sim("COM1", "--id-len", "10")  # a short identity ends the run at once
    com3 = sess.sim("COM3")
    os.symlink(os.path.join(sess.scratch, "gone"), os.path.join(sess.ports, "COM2"))
    sess.start()
    s = sess.probe.state()
    expect(s["ports"] == ["COM1", "COM3"], "port list %s" % s["ports"])
    expect(s["selected"] == 0, "selected entry %s" % s["selected"])
    expect((s["button"], s["button_enabled"]) == ("Aktualizuj", True), "button %s" % s)
    expect(s["log"] == [] and s["version"] == [] and s["size"] == [], "boxes not empty: %s" % s)
    check_layout(sess)
    sess.shot("ports-and-run-ready")
    # The port search only opens and closes the ports.
    expect(com1.probes() == 0 and com3.probes() == 0, "probes before the button was pressed")

    sess.key("Return")
    s = sess.wait_state("the button to read Zamknij", lambda s: s["button"] == "Zamknij")
    expect(s["button_enabled"], "Zamknij is disabled")
    expect(s["log"][:1] == ["Wybrano COM1"], "log %s" % s["log"])
    expect("Brak odpowiedzi z urzadzenia" in s["log"], "log %s" % s["log"])
    expect(com1.probes() > 0, "the VMC on COM1 saw no probe: %s" % com1.lines())
    expect(com3.probes() == 0, "COM3 was probed although COM1 was selected")
    sess.shot("ports-and-run-done")

    sess.key("Escape")
    sess.wait_exit()


def one_run(sess):
    com1 = sess.sim("COM1", "--silent")
    sess.start()
    expect(sess.probe.state()["ports"] == ["COM1"], "port list")
    sess.key("Return")
    s = sess.wait_state("the run to start",
                        lambda s: s["button"] == "Aktualizacja w toku" and len(s["log"]) >= 2)
    expect(not s["button_enabled"], "the button is enabled during the run")
    wait_until("a probe on COM1", lambda: com1.probes() > 0, STATE_TIMEOUT_S)
    sess.shot("one-run-running")

    # Enter again, and the OK command sent straight to the dialog, as
    # another program could. A second worker would log its own lines and end
    # at once on the port the first one holds.
    log_before = s["log"]
    sess.key("Return")
    # (A dialog's answer to a command is 0 whatever its procedure does.)
    answer = sess.probe.ask("command 1")
    expect(answer.startswith("done"), "command 1 not sent: " + answer)
    probes = com1.probes()
    end = time.monotonic() + SECOND_RUN_WATCH_S
    wait_until("the silent VMC to see more probes",
               lambda: com1.probes() >= probes + SECOND_RUN_WATCH_PROBES and time.monotonic() > end,
               STATE_TIMEOUT_S)
    s = sess.probe.state()
    expect(s["log"] == log_before, "the log changed after the second Enter and command 1: %s" % s["log"])
    expect((s["button"], s["button_enabled"]) == ("Aktualizacja w toku", False),
           "button after the second Enter and command 1: %s" % s)

    # Escape in the middle of the run stops the run; the program ends once
    # the run has written its record.
    sess.key("Escape")
    sess.wait_exit()
    records = sess.records()
    expect([(r["outcome"], r["result"]) for r in records] == [(130, "interrupted")],
           "record of the run closed in the middle: %s" % records)


def no_ports(sess):
    sess.start()
    s = sess.probe.state()
    expect(s["ports"] == [] and s["selected"] == -1, "port list %s, selected %s"
           % (s["ports"], s["selected"]))
    expect((s["button"], s["button_enabled"]) == ("Aktualizuj", True), "button %s" % s)
    sess.shot("no-ports-ready")
    sess.key("Return")
    s = sess.wait_state("the run to end", lambda s: s["button"] == "Zamknij")
    expect(s["button_enabled"] and s["log"], "after the run: %s" % s)
    # Enter now presses "Zamknij".
    sess.key("Return")
    sess.wait_exit()


def high_port(sess):
    catalogue = sess.update_server([HIGH_PORT_IMAGE_BYTES])
    with open(os.path.join(catalogue, "fw-%d.bin" % HIGH_PORT_IMAGE_BYTES), "rb") as f:
        image = f.read()
    flash = os.path.join(sess.scratch, "COM12.flash")
    com1 = sess.sim("COM1")
    com10 = sess.sim("COM10")
    com12 = sess.sim("COM12", "--flash-out", flash)
    sess.start()
    s = sess.probe.state()
    expect(s["ports"] == ["COM1", "COM10", "COM12"], "port list %s" % s["ports"])
    expect(s["selected"] == 0, "selected entry %s" % s["selected"])

    # The port list takes no Tab: open it with the mouse, move down to COM12
    # and close it with Enter; the next Enter presses the button.
    combo = [c for c in json.loads(sess.probe.ask("controls")) if c["class"].lower() == "combobox"]
    expect(len(combo) == 1, "no port list among the controls")
    x, y = combo[0]["screen_x"] + combo[0]["w"] // 2, combo[0]["screen_y"] + combo[0]["h"] // 2
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], env=sess.env, check=True)
    subprocess.run(["xdotool", "key", "Down", "Down", "Return"], env=sess.env, check=True)
    sess.wait_state("COM12 to be selected", lambda s: s["selected"] == 2)
    check_port_box(sess, json.loads(sess.probe.ask("controls")))
    sess.shot("high-port-chosen")
    sess.key("Return")
    s = sess.wait_state("the button to read Zamknij", lambda s: s["button"] == "Zamknij")
    expect(s["log"][:1] == ["Wybrano COM12"] and
           s["log"][-1:] == ["Aktualizacja oprogramowania zakonczona sukcesem!"], "log %s" % s["log"])
    expect(s["version"] == ["1.%d" % HIGH_PORT_IMAGE_BYTES], "version box %s" % s["version"])
    with open(flash, "rb") as f:
        expect(f.read() == image, "COM12's flash differs from fw-%d.bin" % HIGH_PORT_IMAGE_BYTES)
    expect(com1.probes() == 0 and com10.probes() == 0, "a VMC other than COM12's was probed")
    sess.shot("high-port-done")
    sess.key("Return")
    sess.wait_exit()


def full_update(sess):
    catalogue = sess.update_server([FULL_IMAGE_BYTES])
    with open(os.path.join(catalogue, "fw-%d.bin" % FULL_IMAGE_BYTES), "rb") as f:
        image = f.read()
    flash = os.path.join(sess.scratch, "COM1.flash")
    com1 = sess.sim("COM1", "--flash-out", flash, "--write-ms", str(FULL_WRITE_MS))
    sess.start()
    s = sess.probe.state()
    expect(s["ports"] == ["COM1"] and s["selected"] == 0, "port list %s" % s)
    expect(s["progress"] == 0, "the bar stands at %s before the run" % s["progress"])
    check_layout(sess)

    sess.key("Return")
    # The bar only ever moves forward while the blocks go out.
    bar = []

    def done(s):
        bar.append(s["progress"])
        return s["button"] == T["close"]
    s = sess.wait_state("the button to read " + T["close"], done)
    expect(bar == sorted(bar) and all(0 <= p <= 100 for p in bar),
           "the bar went %s during the run" % bar)
    print("bar during the run:", sorted(set(bar)))
    expect(s["button_enabled"], "%s is disabled" % T["close"])
    expect(s["log"] == T["log"], "log %s" % s["log"])
    expect(s["version"] == ["1.%d" % FULL_IMAGE_BYTES], "version box %s" % s["version"])
    expect(s["size"] == [str(FULL_IMAGE_BYTES)], "size box %s" % s["size"])
    # The dialog's timer copies the last percentage into the bar on its next tick.
    def bar_full(s):
        expect(s["progress"] <= 100, "the bar stands at %d" % s["progress"])
        return s["progress"] == 100
    sess.wait_state("the bar to stand at 100", bar_full)
    blocks = [l for l in com1.lines() if l.startswith("block ")]
    expect(blocks == ["block 512 F"] * (FULL_IMAGE_BYTES // 512),
           "the VMC saw %d blocks: %s" % (len(blocks), sorted(set(blocks))))
    expect("exit" in com1.lines(), "the VMC was not told to start its firmware")
    with open(flash, "rb") as f:
        written = f.read()
    expect(written == image, "the VMC's flash (%d bytes) differs from fw-%d.bin"
           % (len(written), FULL_IMAGE_BYTES))
    sess.shot("full-update-done")

    sess.key("Return")
    sess.wait_exit()


# The line: its image (ten full blocks), the block after which COM2's VMC is
# pulled, and a write time that keeps that VMC's run going a moment.
LINE_IMAGE_BYTES = 5120
LINE_PULLED_AT_BLOCK = 5
LINE_WRITE_MS = 30
# A tick box's box and the gap before its text, in pixels at most.
TICK_BOX_W = 20
# The stop ends every station and the window within 2 s on an idle machine;
# the test bounds it generously for a loaded one and prints the time taken.
LINE_STOP_BOUND_S = 20
# Identifiers of the line's controls: a tile's from 1200 on, five each
# (frame, tick, status, bar, counts).
LINE_START, LINE_STOP, LINE_TILES, LINE_IDS_PER_TILE = 1100, 1101, 1200, 5


def counts(updated, failed, skipped):
    return T["counts"] % (updated, failed, skipped)


def line_tiles(sess):
    """The tiles as the probe reads them: port, ticked, status, bar, counts."""
    by_id = {c["id"]: c for c in json.loads(sess.probe.ask("controls"))}
    tiles = []
    i = 0
    while LINE_TILES + i * LINE_IDS_PER_TILE + 1 in by_id:
        base = LINE_TILES + i * LINE_IDS_PER_TILE
        tick, status, bar, cnt = (by_id[base + k] for k in range(1, 5))
        tiles.append({"port": tick["text"], "ticked": tick["checked"], "status": status["text"],
                      "bar": bar["pos"], "counts": cnt["text"],
                      "visible": all(c["visible"] for c in (tick, status, bar, cnt))})
        i += 1
    return tiles, by_id


def wait_tiles(sess, what, pred):
    return wait_until(what, lambda: (lambda t: t if pred(t) else None)(line_tiles(sess)[0]),
                      STATE_TIMEOUT_S)


def check_line_layout(sess):
    """Every control of the line lies within the window, and the title and
    each tile's port show whole."""
    dlg = json.loads(sess.probe.ask("dialog"))
    controls = [c for c in json.loads(sess.probe.ask("controls")) if c["id"] >= LINE_START]
    for c in controls:
        expect(c["x"] >= 0 and c["y"] >= 0 and c["x"] + c["w"] <= dlg["client_w"] and
               c["y"] + c["h"] <= dlg["client_h"],
               "%s outside the %dx%d window" % (c, dlg["client_w"], dlg["client_h"]))
        if c["class"].lower() in ("static", "button") and c["text"]:
            text_w = json.loads(sess.probe.ask("port-box " + c["text"]))["text_w"]
            # A tick box draws its box and a gap before its text.
            tick = c["id"] >= LINE_TILES and (c["id"] - LINE_TILES) % LINE_IDS_PER_TILE == 1
            room = c["w"] - (TICK_BOX_W if tick else 0)
            expect(text_w <= room, "%r (%d pixels) clipped in %s" % (c["text"], text_w, c))


def line_one_port(sess):
    com1 = sess.sim("COM1", "--silent")
    sess.start("--line")
    tiles, _ = line_tiles(sess)
    expect([t["port"] for t in tiles] == ["COM1"], "tiles %s" % tiles)
    check_line_layout(sess)
    sess.shot("line-one-port")
    sess.key("Return")
    wait_until("a probe on COM1", lambda: com1.probes() > 0, STATE_TIMEOUT_S)
    sess.key("Escape")
    sess.wait_exit()


def line(sess):
    catalogue = sess.update_server([LINE_IMAGE_BYTES])
    with open(os.path.join(catalogue, "fw-%d.bin" % LINE_IMAGE_BYTES), "rb") as f:
        image = f.read()

    def identity(com, n):
        """Each unit an identity of its own (the serial number at the end)."""
        return "%06X" % LINE_IMAGE_BYTES + "0" * 104 + "%04X%04X" % (int(com[3:]), n)

    def unit(com, n):
        flash = os.path.join(sess.scratch, "%s-%d.flash" % (com, n))
        return sess.sim(com, "--flash-out", flash, "--app-after-exit", "0", "--id",
                        identity(com, n)), flash
    silent = sess.sim("COM1", "--silent")
    pulled = sess.sim("COM2", "--pull-after-blocks", str(LINE_PULLED_AT_BLOCK),
                      "--write-ms", str(LINE_WRITE_MS))
    first = {com: unit(com, 1) for com in ("COM3", "COM4")}
    sess.start("--line")
    tiles, by_id = line_tiles(sess)
    expect([(t["port"], t["ticked"], t["status"], t["counts"], t["visible"]) for t in tiles] ==
           [(com, True, T["line_idle"], counts(0, 0, 0), True)
            for com in ("COM1", "COM2", "COM3", "COM4")], "tiles at the start: %s" % tiles)
    # The one-run controls are hidden; the start and the stop stand for all.
    expect(not by_id[1]["visible"] and not by_id[1002]["visible"], "one-run controls shown")
    expect(by_id[LINE_START]["visible"] and by_id[LINE_STOP]["visible"], "no start or stop")
    expect(silent.probes() == 0, "a probe before the start")
    check_line_layout(sess)
    sess.shot("line-ready")

    sess.key("Return")

    def runs(com):
        return [r for r in sess.records() if r["port"] == com]
    wait_until("the first runs' records", lambda: len(runs("COM2")) >= 1 and
               len(runs("COM3")) >= 1 and len(runs("COM4")) >= 1, STATE_TIMEOUT_S)
    pulled.proc.wait(timeout=EXIT_TIMEOUT_S)
    # The updated units go, new units come in their place.
    second = {}
    for com in ("COM3", "COM4"):
        first[com][0].close()
        second[com] = unit(com, 2)
    wait_until("the new units' records", lambda: len(runs("COM3")) >= 2 and
               len(runs("COM4")) >= 2, STATE_TIMEOUT_S)
    tiles = wait_tiles(sess, "the tiles' counts", lambda t: [x["counts"] for x in t] ==
                       [counts(0, 0, 0), counts(0, 1, 0), counts(2, 0, 0), counts(2, 0, 0)])
    print("tiles:", tiles)
    expect(tiles[0]["status"] == T["line_waiting"], "COM1's tile: %s" % tiles[0])
    expect(silent.probes() > 0, "the silent VMC was never probed")
    wait_tiles(sess, "the updated tiles' bars full",
               lambda t: t[2]["bar"] == 100 and t[3]["bar"] == 100)
    sess.shot("line-running")

    # One stop for all: the window closes once every record is written.
    before = time.monotonic()
    sess.key("Escape")
    pressed = time.monotonic() - before
    print("line: the key press took %.2f s" % pressed)
    wait_until("the window to close", lambda: not json.loads(sess.probe.ask("dialog"))["found"],
               LINE_STOP_BOUND_S)
    closed = time.monotonic() - before
    sess.wait_exit()
    took = time.monotonic() - before
    print("line: the window closed %.2f s after the stop, the program ended after %.2f s"
          % (closed, took))
    expect(took < LINE_STOP_BOUND_S, "the window closed %.1f s after the stop" % took)

    recs = sess.records()
    got = sorted((r["port"], r["outcome"], r["vmc"]) for r in recs if r["port"] != "COM2")
    want = sorted((com, 0, "05" + identity(com, n)[:116]) for com in ("COM3", "COM4")
                  for n in (1, 2))
    expect(got == want, "records %s, not %s" % (got, want))
    expect([(r["port"], r["outcome"]) for r in recs if r["port"] == "COM2"] == [("COM2", 8)],
           "the pulled VMC's records: %s" % recs)
    for com in ("COM3", "COM4"):
        for sim, flash in (first[com], second[com]):
            with open(flash, "rb") as f:
                expect(f.read() == image, "%s's flash differs from the image" % flash)
            erases = [l.split()[0] for l in sim.lines() if l].count("erase")
            expect(erases == 1, "%s: erased %d times" % (flash, erases))


def line_button(sess):
    com1 = sess.sim("COM1", "--silent")
    com2 = sess.sim("COM2")
    sess.start()
    controls = {c["id"]: c for c in json.loads(sess.probe.ask("controls"))}
    button = controls[1006]
    expect(button["text"] == T["line"], "line button %s" % button)
    sess.click(button)
    tiles = wait_tiles(sess, "the tiles", lambda t: len(t) == 2)
    sess.refresh_rect()
    expect([t["port"] for t in tiles] == ["COM1", "COM2"], "tiles %s" % tiles)
    _, by_id = line_tiles(sess)
    sess.click(by_id[LINE_TILES + LINE_IDS_PER_TILE + 1])
    wait_tiles(sess, "COM2 unticked", lambda t: not t[1]["ticked"])
    sess.click(by_id[LINE_START])
    wait_tiles(sess, "COM2's tile to say it takes no part",
               lambda t: t[1]["status"] == "Port poza linia")
    wait_until("a probe on COM1", lambda: com1.probes() > 0, STATE_TIMEOUT_S)
    sess.shot("line-button-running")
    before = time.monotonic()
    sess.click(by_id[LINE_STOP])
    sess.wait_exit()
    print("line-button: the program ended %.2f s after the stop" % (time.monotonic() - before))
    expect(com2.probes() == 0, "the unticked port was probed")
    expect(sess.records() == [], "records without a run: %s" % sess.records())


def wine_prefix(pid):
    """The WINEPREFIX of a Wine process below pid (wine-run.sh makes one per run)."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    todo = [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            try:
                with open("/proc/%d/environ" % child, "rb") as f:
                    for var in f.read().split(b"\0"):
                        if var.startswith(b"WINEPREFIX="):
                            return var[len(b"WINEPREFIX="):].decode()
            except OSError:
                pass
            todo.append(child)
    return None


REPLAY_IMAGE_BYTES = 2048
OLDER_RELEASE = ("Oprogramowanie starsze niz juz zainstalowane (wydanie 1, najnowsze 2) - VMC "
                 "nie zostal zmieniony")
SUCCESS = "Aktualizacja oprogramowania zakonczona sukcesem!"
REVOKED_KEY = ("Klucz podpisu oprogramowania zostal wycofany (lista kluczy w wersji 1) - VMC nie "
               "zostal zmieniony")


def keyed_replay(sess):
    """Two runs of the keyed updater in one Wine prefix: its floors file is
    the program's own, raised by the first run, held by the second."""
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
    publish = os.path.join(os.path.dirname(sess.args.catalogue), "publish")
    catalogue = os.path.join(sess.scratch, "catalogue")
    os.mkdir(catalogue)
    os.chmod(sess.scratch, 0o755)  # started by root, the server's workers are another user
    shutil.copy(os.path.join(root, "tests", "keys", "throwaway-test-public-key.pem"),
                os.path.join(catalogue, "public-key.pem"))
    images = {}
    for version, step in (("1.0", 3), ("2.0", 5)):
        images[version] = bytes((i * step + 1) & 0xFF for i in range(REPLAY_IMAGE_BYTES))
        source = os.path.join(sess.scratch, "fw-%s.bin" % version)
        with open(source, "wb") as f:
            f.write(images[version])
        subprocess.run([publish, catalogue, source, "--prefix", "*", "--type", "FW", "--version",
                        version, "--key",
                        os.path.join(root, "tests", "keys", "throwaway-test-signing-key.pem")],
                       check=True, stdout=subprocess.DEVNULL)
        if version == "1.0":
            # The catalogue as it was: what a replaying server sends.
            shutil.copytree(catalogue, catalogue + "-release1")
    flash = os.path.join(sess.scratch, "COM1.flash")
    com1 = sess.sim("COM1", "--flash-out", flash)

    sess.server = UpdateServer(sess.args.server, os.path.join(sess.scratch, "server"),
                               sess.args.server_port, catalogue)
    sess.start()
    sess.key("Return")
    s = sess.wait_state("the button to read Zamknij", lambda s: s["button"] == "Zamknij")
    expect(s["log"][-1:] == ["Aktualizacja oprogramowania zakonczona sukcesem!"],
           "release 2: log %s" % s["log"])
    with open(flash, "rb") as f:
        expect(f.read() == images["2.0"], "the VMC's flash is not release 2")
    sess.key("Return")
    sess.wait_exit()
    sess.server.close()

    sess.server = UpdateServer(sess.args.server, os.path.join(sess.scratch, "server-replay"),
                               sess.args.server_port, catalogue + "-release1")
    before = len(com1.lines())
    sess.launch_again()
    sess.key("Return")
    s = sess.wait_state("the button to read Zamknij", lambda s: s["button"] == "Zamknij")
    expect(s["log"][-1:] == [OLDER_RELEASE], "the replay: log %s" % s["log"])
    events = [l.split()[0] for l in com1.lines()[before:] if l]
    expect(set(events) <= {"probe", "identity"} and "identity" in events,
           "the VMC got more than the probe and the identity: %s" % events)
    with open(flash, "rb") as f:
        expect(f.read() == images["2.0"], "the refused run changed the VMC")
    sess.shot("keyed-replay-refused")
    recs = sess.records()
    expect([(r["outcome"], r.get("refused", "")) for r in recs] == [(0, ""), (5, "older-release")],
           "records %s" % recs)
    sess.key("Return")
    sess.wait_exit()
    sess.server.close()

    # The vendor replaces its key: a root-signed list names the next key
    # only. The window takes the new key's firmware, and then refuses the
    # old key's, replayed, for its key before anything else.
    keys = os.path.join(root, "tests", "keys")
    subprocess.run([publish, catalogue, "--root-key",
                    os.path.join(keys, "throwaway-root-signing-key.pem"), "--add-key",
                    os.path.join(keys, "throwaway-other-public-key.pem"), "--revoke-key",
                    os.path.join(keys, "throwaway-test-public-key.pem")],
                   check=True, stdout=subprocess.DEVNULL)
    images["3.0"] = bytes((i * 7 + 1) & 0xFF for i in range(REPLAY_IMAGE_BYTES))
    source = os.path.join(sess.scratch, "fw-3.0.bin")
    with open(source, "wb") as f:
        f.write(images["3.0"])
    subprocess.run([publish, catalogue, source, "--prefix", "*", "--type", "FW", "--version",
                    "3.0", "--key", os.path.join(keys, "throwaway-other-signing-key.pem")],
                   check=True, stdout=subprocess.DEVNULL)
    for state, served, last in (("server-keys", catalogue, SUCCESS),
                                ("server-revoked", catalogue + "-release1", REVOKED_KEY)):
        sess.server = UpdateServer(sess.args.server, os.path.join(sess.scratch, state),
                                   sess.args.server_port, served)
        before = len(com1.lines())
        sess.launch_again()
        sess.key("Return")
        s = sess.wait_state("the button to read Zamknij", lambda s: s["button"] == "Zamknij")
        expect(s["log"][-1:] == [last], "%s: log %s" % (state, s["log"]))
        with open(flash, "rb") as f:
            expect(f.read() == images["3.0"], "%s: the VMC's flash is not 3.0" % state)
        sess.key("Return")
        sess.wait_exit()
        sess.server.close()
        sess.server = None
    events = [l.split()[0] for l in com1.lines()[before:] if l]
    expect(set(events) <= {"probe", "identity"} and "identity" in events,
           "the revoked key's run: the VMC got %s" % events)
    recs = sess.records()
    expect([r.get("refused", "") for r in recs[2:]] == ["", "revoked-key"], "records %s" % recs)


def keyed_unsigned(sess):
    sess.update_server([HIGH_PORT_IMAGE_BYTES])
    com1 = sess.sim("COM1")
    sess.start()
    sess.key("Return")
    s = sess.wait_state("the button to read Zamknij", lambda s: s["button"] == "Zamknij")
    expect(s["log"][-1:] == ["Brak podpisu oprogramowania - VMC nie zostal zmieniony"],
           "log %s" % s["log"])
    events = [l.split()[0] for l in com1.lines() if l]
    expect(set(events) <= {"probe", "identity"} and "identity" in events,
           "the VMC got more than the probe and the identity: %s" % events)
    sess.shot("keyed-unsigned-done")
    prefix = wine_prefix(sess.probe.proc.pid)
    expect(prefix, "no Wine prefix found below the probe")
    sess.key("Return")
    sess.wait_exit()
    # The run's record, in %LOCALAPPDATA% of the prefix the probe still holds.
    found = glob.glob(os.path.join(prefix, "drive_c", "users", "*", "AppData", "Local",
                                   "vmc-updater", "runs.jsonl"))
    expect(len(found) == 1, "record files: %s" % found)
    with open(found[0]) as f:
        recs = [json.loads(line) for line in f]
    expect(len(recs) == 1 and (recs[0]["outcome"], recs[0]["blocks"]) == (5, 0),
           "records %s" % recs)


SCENARIOS = {"ports-and-run": ports_and_run, "one-run": one_run, "no-ports": no_ports,
             "high-port": high_port, "full-update": full_update, "keyed-unsigned": keyed_unsigned,
             "keyed-replay": keyed_replay, "line": line, "line-button": line_button,
             "line-one-port": line_one_port}
NEEDS_SERVER = ("high-port", "full-update", "keyed-unsigned", "keyed-replay", "line")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("scenario", choices=sorted(SCENARIOS))
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--updater", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--shots", required=True)
    ap.add_argument("--server", help="tools/update-server/serve.sh, for " + ", ".join(NEEDS_SERVER))
    ap.add_argument("--catalogue",
                    help="tools/update-server/make-catalogue.py, for " + ", ".join(NEEDS_SERVER))
    ap.add_argument("--server-port", type=int, help="the update server port the updater asks")
    ap.add_argument("--lang", choices=sorted(TEXTS), default="pl",
                    help="the Windows user's language, and so the window's")
    args = ap.parse_args()
    global T
    T = TEXTS[args.lang]
    if args.scenario in NEEDS_SERVER and not (args.server and args.catalogue and args.server_port):
        print("FAIL: %s needs --server, --catalogue and --server-port" % args.scenario)
        return 1
    for tool in ("Xvfb", "xdotool", "import"):
        if not shutil.which(tool):
            print("FAIL: %s is missing (scripts/install-deps.sh)" % tool)
            return 1
    if args.scenario != "no-ports" and not os.access(args.sim, os.X_OK):
        print("FAIL: no vmc-sim at %s (build the native preset, or set VMC_SIM_NATIVE)" % args.sim)
        return 1
    scratch = tempfile.mkdtemp(prefix="vmc-dialog-test.")
    sess = None
    try:
        sess = Session(args, scratch)
        SCENARIOS[args.scenario](sess)
        print("%s: ok" % args.scenario)
        return 0
    except Failure as e:
        print("FAIL: %s" % e)
        return 1
    finally:
        if sess:
            sess.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
