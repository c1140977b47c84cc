"""test_address_test_mode - the address test dialogue (-bt) against golden
files: each bt/NAME.in is fed to `quorvane -C CF -bt` and its standard
output must equal bt/NAME.out byte for byte.  The configurations are
bt/basic.cf and bt/bad.cf (lines the reader refuses); the runs take place
in bt/, so that error lines name the file as "bad.cf".

Run by harness.py; every test gets a fresh test host (see harness.py)."""

import os
import re

BT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bt")


def golden(name):
    with open(os.path.join(BT, name), "rb") as f:
        return f.read()


def bt(host, cf, stdin, *flags):
    return host.run([host.quorvane, "-C", cf, *flags, "-bt"], stdin=stdin, cwd=BT)


def check(name, got, want):
    assert got == want, (f"{name}: output differs from bt/{name}.out\n"
                         f"--- want\n{want.decode('latin-1')}"
                         f"--- got\n{got.decode('latin-1')}")


# Scripted dialogues: (case, configuration, extra flags, exit status).  The
# status is what the run accumulated: 70 after a system error (an illegal
# ruleset, a missing map, an endless rule, a faulty configuration line), 64
# after an address with internal codes; tokenizer errors alone leave 0.
CASES = [
    ("resolve", "basic.cf", (), 0),
    ("dialogue", "basic.cf", (), 0),
    ("rulesets", "basic.cf", (), 70),
    ("tokens", "basic.cf", (), 0),
    ("control", "basic.cf", (), 64),
    ("verbose", "basic.cf", ("-v",), 0),
    ("badcf", "bad.cf", (), 70),
]


def test_golden_dialogues(host):
    failures = []
    for name, cf, flags, status in CASES:
        r = bt(host, cf, golden(name + ".in"), *flags)
        try:
            check(name, r.out, golden(name + ".out"))
            assert r.status == status, f"{name}: exit status {r.status}, want {status}"
        except AssertionError as e:
            failures.append(str(e))
    assert not failures, "\n".join(failures)


# -d0.1 prints the host identity after the configuration; -d0.15 adds the
# rulesets 0 to 9 and the mailers.  Only the version line comes before it
# at 0.1; at 0.15 the host-name traces of level 4 come first, and the golden
# file starts at the identity block.
def test_debug_dumps(host):
    r = bt(host, "basic.cf", None, "-d0.1")
    first, _, rest = r.out.partition(b"\n")
    assert re.fullmatch(rb"Version \S+", first), r
    check("identity", rest, golden("identity.out"))
    assert r.status == 0, r

    r = bt(host, "basic.cf", None, "-d0.15")
    assert r.out.startswith(b"Version "), r
    at = r.out.find(b"SYSTEM IDENTITY")
    assert at >= 0, r
    check("dump", r.out[at:], golden("dump.out"))
    assert r.status == 0, r
