#!/usr/bin/env python3
"""The man pages in both languages cover the same ground: for each program,
the Polish page (docs/man/pl) has the English page's sections, in the same
order, names every option (--something) that the English page names and no
other, and names the same exit statuses and the same files under the state
and configuration folders. groff, when there, finds nothing to warn about in
either.

    man_pages_test.py DOCS/MAN
"""
import glob
import os
import re
import shutil
import subprocess
import sys

# Each English section and its Polish name.
SECTIONS = {
    "NAME": "NAZWA",
    "SYNOPSIS": "SKLADNIA",
    "DESCRIPTION": "OPIS",
    "OPTIONS": "OPCJE",
    "FILES": "PLIKI",
    "ENVIRONMENT": "SRODOWISKO",
    "NOTES": "UWAGI",
    "EXIT STATUS": "KOD WYJSCIA",
    "SEE ALSO": "ZOBACZ TAKZE",
}
EXIT_SECTION = {"en": "EXIT STATUS", "pl": "KOD WYJSCIA"}


def read(path):
    with open(path, encoding="ascii") as f:
        return f.read()


def sections(page):
    """The section names, in order, and each one's text."""
    names, texts = [], {}
    current = None
    for line in page.splitlines():
        m = re.match(r'^\.SH\s+"?([^"]*?)"?\s*$', line)
        if m:
            current = m.group(1)
            names.append(current)
            texts[current] = []
        elif current is not None:
            texts[current].append(line)
    return names, {k: "\n".join(v) for k, v in texts.items()}


def plain(page):
    """The page with troff's escaped hyphens as hyphens and its comments out."""
    lines = [l for l in page.splitlines() if not l.startswith('.\\"')]
    return "\n".join(lines).replace("\\-", "-")


def options(page):
    return set(re.findall(r"(?<![\w-])--[a-z][a-z0-9-]*[a-z0-9]", plain(page)))


def exit_statuses(text):
    """The numbers that stand alone in the exit status section, but for
    spans of time (within 2 seconds)."""
    return set(re.findall(r"(?<![\w.])(\d{1,3})(?![\w.])(?!\s+(?:s\b|seconds?\b|sekund))",
                          plain(text)))


def state_files(page):
    return set(re.findall(r"\$\{XDG_[A-Z_]+:-~/[^\s,)}]*\}[^\s,)]*", plain(page)))


def main():
    top = sys.argv[1]
    failures = []
    pages = sorted(glob.glob(os.path.join(top, "*.1")))
    if not pages:
        failures.append("no man pages in %s" % top)
    for english_path in pages:
        name = os.path.basename(english_path)
        polish_path = os.path.join(top, "pl", name)
        if not os.path.exists(polish_path):
            failures.append("%s: no Polish page %s" % (name, polish_path))
            continue
        en, pl = read(english_path), read(polish_path)
        en_names, en_texts = sections(en)
        pl_names, pl_texts = sections(pl)
        want = [SECTIONS.get(s, "?" + s) for s in en_names]
        if pl_names != want:
            failures.append("%s: Polish sections %s, want %s" % (name, pl_names, want))
        only_en = options(en) - options(pl)
        only_pl = options(pl) - options(en)
        if only_en:
            failures.append("%s: options only in the English page: %s" % (name, sorted(only_en)))
        if only_pl:
            failures.append("%s: options only in the Polish page: %s" % (name, sorted(only_pl)))
        en_exit = exit_statuses(en_texts.get(EXIT_SECTION["en"], ""))
        pl_exit = exit_statuses(pl_texts.get(EXIT_SECTION["pl"], ""))
        if not en_exit or en_exit != pl_exit:
            failures.append("%s: exit statuses %s in English, %s in Polish"
                            % (name, sorted(en_exit, key=int), sorted(pl_exit, key=int)))
        if state_files(en) != state_files(pl):
            failures.append("%s: files %s in English, %s in Polish"
                            % (name, sorted(state_files(en)), sorted(state_files(pl))))
        if shutil.which("groff"):
            for path in (english_path, polish_path):
                for extra in ([], ["-rHY=0", "-P-cbou"]):
                    said = subprocess.run(["groff", "-man", "-Tutf8", *extra, "-ww", "-z", path],
                                          capture_output=True, text=True)
                    if said.stdout or said.stderr:
                        failures.append("%s: groff %s: %s" % (path, " ".join(extra),
                                                               said.stdout + said.stderr))
    for f in failures:
        print("FAILED:", f, file=sys.stderr)
    if failures:
        return 1
    print("man_pages_test: %d pages in both languages: OK" % len(pages))
    return 0


if __name__ == "__main__":
    sys.exit(main())
