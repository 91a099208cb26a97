"""A strict reader of the Prometheus text exposition format (version 0.0.4), as
the server's /metrics must write it: every line is read, or the text is
refused with the line and the rule it breaks.

The rules applied: lines end with a line feed; "# HELP name text" and
"# TYPE name type" at most once per name, the TYPE before the family's first
sample; a family's samples together, not spread among others'; metric
names [a-zA-Z_:][a-zA-Z0-9_:]*, label names [a-zA-Z_][a-zA-Z0-9_]* (none
beginning "__"), no label twice; label values in double quotes with \\\\, \\"
and \\n the only escapes; values as Go's ParseFloat takes them (+Inf, -Inf,
NaN included), an optional integer timestamp; no series twice. A counter's
samples are not negative; a histogram has, for each label set, buckets with
an "le" (+Inf among them) whose counts do not fall as le rises, the +Inf
bucket equal to _count, and a _sum and a _count.
"""

import math
import re

METRIC_NAME = re.compile(r"[a-zA-Z_:][a-zA-Z0-9_:]*")
LABEL_NAME = re.compile(r"[a-zA-Z_][a-zA-Z0-9_]*")
# Go's strconv.ParseFloat, as the format's readers use it (no hexadecimal here).
FLOAT = re.compile(r"[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?|[+-]?Inf|NaN")
TYPES = ("counter", "gauge", "histogram", "summary", "untyped")
# The sample names a family of each type owns.
SUFFIXES = {"histogram": ("_bucket", "_sum", "_count"), "summary": ("", "_sum", "_count")}


class FormatError(Exception):
    pass


def value_of(text, where):
    if not FLOAT.fullmatch(text):
        raise FormatError("%s: %r is not a value" % (where, text))
    return float(text.replace("Inf", "inf").replace("NaN", "nan"))


def read_labels(text, i, where):
    """The labels from text[i] (just after '{'): (labels, index after '}')."""
    labels = {}
    while True:
        if text[i:i + 1] == "}":
            return labels, i + 1
        m = LABEL_NAME.match(text, i)
        if not m:
            raise FormatError("%s: a label name expected at %r" % (where, text[i:]))
        name = m.group(0)
        if name.startswith("__"):
            raise FormatError("%s: label %s is reserved" % (where, name))
        if name in labels:
            raise FormatError("%s: label %s twice" % (where, name))
        i = m.end()
        if text[i:i + 2] != '="':
            raise FormatError("%s: =\" expected after %s" % (where, name))
        i += 2
        value = []
        while True:
            if i >= len(text):
                raise FormatError("%s: label %s's value not closed" % (where, name))
            c = text[i]
            if c == "\\":
                escape = text[i + 1:i + 2]
                if escape not in ("\\", '"', "n"):
                    raise FormatError("%s: \\%s is no escape" % (where, escape))
                value.append("\n" if escape == "n" else escape)
                i += 2
            elif c == '"':
                i += 1
                break
            elif c == "\n":
                raise FormatError("%s: a line feed in a label value" % where)
            else:
                value.append(c)
                i += 1
        labels[name] = "".join(value)
        if text[i:i + 1] == ",":
            i += 1
            if text[i:i + 1] == "}":
                raise FormatError("%s: a comma before }" % where)
        elif text[i:i + 1] != "}":
            raise FormatError("%s: , or } expected after label %s" % (where, name))


def family_of(name, types):
    """The family a sample's name belongs to: its own, or a histogram's or a
    summary's that it is a part of."""
    for family, kind in types.items():
        for suffix in SUFFIXES.get(kind, ("",)):
            if name == family + suffix:
                return family
    return name


def parse(text):
    """{family: {"type", "help", "samples": [(name, labels, value)]}}; FormatError
    when a rule is broken."""
    if text and not text.endswith("\n"):
        raise FormatError("the last line has no line feed")
    families, types, seen, series = {}, {}, [], set()
    for number, line in enumerate(text.split("\n")[:-1], 1):
        where = "line %d" % number
        if line.startswith("#"):
            parts = line.split(" ", 3)
            if len(parts) >= 3 and parts[1] in ("HELP", "TYPE"):
                name = parts[2]
                if not METRIC_NAME.fullmatch(name):
                    raise FormatError("%s: %r is not a metric name" % (where, name))
                family = families.setdefault(name, {"type": None, "help": None, "samples": []})
                if family["samples"]:
                    raise FormatError("%s: %s of %s after its samples" % (where, parts[1], name))
                key = parts[1].lower()
                if family[key] is not None:
                    raise FormatError("%s: a second %s for %s" % (where, parts[1], name))
                rest = parts[3] if len(parts) == 4 else ""
                if parts[1] == "TYPE":
                    if rest not in TYPES:
                        raise FormatError("%s: no type %r" % (where, rest))
                    types[name] = rest
                elif re.search(r"\\[^\\n]", rest) or rest.endswith("\\") and \
                        not rest.endswith("\\\\"):
                    raise FormatError("%s: a HELP text with an escape other than \\\\ and \\n"
                                      % where)
                family[key] = rest
            continue  # any other comment
        if line.strip() == "":
            continue
        m = METRIC_NAME.match(line)
        if not m:
            raise FormatError("%s: no metric name at its start" % where)
        name, i = m.group(0), m.end()
        labels = {}
        if line[i:i + 1] == "{":
            labels, i = read_labels(line, i + 1, where)
        fields = line[i:].split(" ")
        if fields[0] != "" or len(fields) not in (2, 3):
            raise FormatError("%s: one space, the value and an optional timestamp expected"
                              % where)
        value = value_of(fields[1], where)
        if len(fields) == 3 and not re.fullmatch(r"-?\d+", fields[2]):
            raise FormatError("%s: %r is no timestamp" % (where, fields[2]))
        family = family_of(name, types)
        if family not in types:
            raise FormatError("%s: sample %s before (or without) its family's TYPE"
                              % (where, name))
        if seen and seen[-1] != family:
            if family in seen:
                raise FormatError("%s: %s's samples are not together" % (where, family))
        if not seen or seen[-1] != family:
            seen.append(family)
        key = (name, tuple(sorted(labels.items())))
        if key in series:
            raise FormatError("%s: series %s%s twice" % (where, name, labels))
        series.add(key)
        kind = types[family]
        if kind == "histogram" and name == family + "_bucket" and "le" not in labels:
            raise FormatError("%s: a bucket without le" % where)
        if kind in ("counter", "histogram") and not value >= 0:
            raise FormatError("%s: %s is a %s and cannot be %s" % (where, name, kind, fields[1]))
        families[family]["samples"].append((name, labels, value))
    for name, family in families.items():
        if family["type"] == "histogram":
            check_histogram(name, family["samples"])
    return families


def check_histogram(name, samples):
    groups = {}
    for sample, labels, value in samples:
        rest = tuple(sorted((k, v) for k, v in labels.items() if k != "le"))
        group = groups.setdefault(rest, {"buckets": [], "sum": None, "count": None})
        if sample == name + "_bucket":
            group["buckets"].append((value_of(labels["le"], "%s le" % name), value))
        elif sample == name + "_sum":
            group["sum"] = value
        else:
            if "le" in labels:
                raise FormatError("%s: le on %s" % (name, sample))
            group["count"] = value
    for rest, group in groups.items():
        where = "%s%s" % (name, dict(rest))
        if group["sum"] is None or group["count"] is None:
            raise FormatError("%s: _sum or _count missing" % where)
        buckets = sorted(group["buckets"])
        if not buckets or buckets[-1][0] != math.inf:
            raise FormatError("%s: no +Inf bucket" % where)
        if len({le for le, _ in buckets}) != len(buckets):
            raise FormatError("%s: a bucket twice" % where)
        counts = [n for _, n in buckets]
        if counts != sorted(counts):
            raise FormatError("%s: buckets not cumulative" % where)
        if counts[-1] != group["count"]:
            raise FormatError("%s: the +Inf bucket is not _count" % where)


def value(families, name, **labels):
    """A sample's value (0 when there is none yet: a counter not yet moved)."""
    family = families.get(family_of(name, {f: v["type"] for f, v in families.items()}))
    for sample, got, v in (family or {"samples": []})["samples"]:
        if sample == name and got == labels:
            return v
    return 0
