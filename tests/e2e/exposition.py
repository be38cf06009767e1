"""A strict reader of the Prometheus text exposition format, version 0.0.4: what a scrape of
/metrics must be. It refuses what Prometheus itself would refuse or misread, and a little
more that the format's conventions ask for (every family has HELP and TYPE before its
samples, counters end in _total and never go below 0)."""
import math
import re

NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL = r"[a-zA-Z_][a-zA-Z0-9_]*"
# A label value: any character but a backslash, a double quote or a line feed, which are
# escaped as \\, \" and \n.
LABEL_VALUE = r'(?:[^"\\\n]|\\[\\"n])*'
SAMPLE_RE = re.compile(r"(%s)(?:\{((?:%s=\"%s\")(?:,%s=\"%s\")*,?)?\})? (\S+)(?: (-?\d+))?$"
                       % (NAME, LABEL, LABEL_VALUE, LABEL, LABEL_VALUE))
LABEL_RE = re.compile(r'(%s)="(%s)"' % (LABEL, LABEL_VALUE))
HELP_RE = re.compile(r"# HELP (%s) ((?:[^\\\n]|\\[\\n])*)$" % NAME)
TYPE_RE = re.compile(r"# TYPE (%s) (counter|gauge|histogram|summary|untyped)$" % NAME)
FLOAT_RE = re.compile(r"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$")


class ExpositionError(ValueError):
    pass


def unescape(value):
    return re.sub(r"\\(.)", lambda m: {"n": "\n"}.get(m.group(1), m.group(1)), value)


def number(text, line):
    if text in ("NaN", "+Inf", "-Inf"):
        return float(text.replace("Inf", "inf").replace("NaN", "nan"))
    if not FLOAT_RE.match(text):
        raise ExpositionError("not a number: %r in %r" % (text, line))
    return float(text)


def parse(text):
    """Returns {family: {"type", "help", "samples": {labels (sorted tuple): value}}}; raises
    ExpositionError at the first fault."""
    if not text.endswith("\n"):
        raise ExpositionError("the text does not end with a line feed")
    families = {}
    current = None  # the family whose lines are being read
    done = set()    # families whose lines have ended
    for line in text[:-1].split("\n"):
        if line.startswith("#"):
            m = HELP_RE.match(line) or TYPE_RE.match(line)
            if not m:
                raise ExpositionError("malformed comment line: %r" % line)
            name, what = m.group(1), "help" if line.startswith("# HELP") else "type"
            if name != current:
                if name in done or name in families:
                    raise ExpositionError("family %s is not in one piece" % name)
                if current is not None:
                    done.add(current)
                current = name
                families[name] = {"samples": {}}
            family = families[name]
            if what in family:
                raise ExpositionError("second %s line for %s" % (what.upper(), name))
            if family["samples"]:
                raise ExpositionError("%s line after the samples of %s" % (what.upper(), name))
            family[what] = unescape(m.group(2))
            continue
        m = SAMPLE_RE.match(line)
        if not m:
            raise ExpositionError("malformed sample line: %r" % line)
        name, labels_text, value_text = m.group(1), m.group(2) or "", m.group(3)
        if name != current:
            raise ExpositionError("sample of %s outside its family (HELP and TYPE first): %r"
                                  % (name, line))
        family = families[name]
        if "help" not in family or "type" not in family:
            raise ExpositionError("family %s has no HELP or no TYPE line" % name)
        labels = [(k, unescape(v)) for k, v in LABEL_RE.findall(labels_text)]
        if len({k for k, _ in labels}) != len(labels):
            raise ExpositionError("a label given twice: %r" % line)
        if any(k.startswith("__") for k, _ in labels):
            raise ExpositionError("reserved label name: %r" % line)
        key = tuple(sorted(labels))
        if key in family["samples"]:
            raise ExpositionError("series given twice: %r" % line)
        value = number(value_text, line)
        if family["type"] == "counter":
            if not name.endswith("_total"):
                raise ExpositionError("counter %s does not end in _total" % name)
            if math.isnan(value) or value < 0:
                raise ExpositionError("counter below 0: %r" % line)
        family["samples"][key] = value
    for name, family in families.items():
        if not family["samples"]:
            raise ExpositionError("family %s has no samples" % name)
    return families


def value(families, name, **labels):
    return families[name]["samples"][tuple(sorted(labels.items()))]
