"""test_engine_limits - the bounds of the rewriting engine seen from outside:
faulty rules (a self-calling rule, calls repeated at every level, a pattern
whose backtracking explodes) end at once with their report through -bt and
-bv; the bundled configuration stays far from the bounds; the error mailer's
code decides the exit status of -bv only within the sysexits range; and a
process busy in the engine ends on SIGTERM through the orderly path.

Run by harness.py; every test gets a fresh test host (see harness.py)."""

import os
import signal
import time

CF_BUNDLED = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "cf", "quorvane.cf")

# Ruleset 21 calls itself; 22 holds the exploding pattern; 30 to 69 each
# call the next, repeating up to the attempt limit (100 to the power 40
# applications within the nesting limit); 15 is a heavy but legal pattern.
# Ruleset 0 sends "... loop", "... explode" and "... chain" to them, a
# trailing number to the error mailer as its code, the rest to local.
CF = "\n".join([
    "V5",
    "Do.:@[]",
    "OQ{queue}",
    "S0",
    "R$* loop\t$: $>21 $1",
    "R$* explode\t$: $>22 $1",
    "R$* chain\t$: $>30 $1",
    "R$+ . $-\t$#error $@ $2 $: 550 refused $1",
    "R$+\t$#local $: $1",
    "S21",
    "R$*\t$>21 $1",
    "S22",
    "R$*$*$*$*$*$*$*$*$* x\tfound",
    "S15",
    "R$*$*$*$*$* x\tfound",
] + [f"S{rs}\nR$*\t$>{rs + 1} $1" for rs in range(30, 70)] + [
    "Mlocal, P=/bin/cat, F=lsm, A=cat $u",
    "",
])

EXPLODING = "a." * 95  # 190 tokens, no "x"


def setup(host):
    queue = os.path.join(host.tmp, "queue")
    os.mkdir(queue)
    host.etc["quorvane.cf"] = CF.format(queue=queue)


def timed(host, argv, stdin=None):
    """Run argv; the Result and the seconds it took."""
    start = time.monotonic()
    r = host.run(argv, stdin=stdin, timeout=30)
    return r, time.monotonic() - start


# Each faulty case through -bt (the ruleset named directly) and -bv (an
# address that ruleset 0 sends there): an end within seconds, the report,
# and exit status 70 from the system error; -bv shows no verdict on the
# address beyond the report.
def test_faulty_rules_end_with_their_report(host):
    setup(host)
    cases = [
        ("self-calling rule", "21 a", "joe loop",
         "rewrite: infinite recursion, ruleset 21"),
        ("calls repeated at every level", "30 a", "joe chain",
         "rewrite: too many steps, ruleset 70"),
        ("exploding matcher", "22 " + EXPLODING, EXPLODING + "explode",
         "rewrite: pattern too complex, ruleset 22, rule 1"),
    ]
    failures = []
    for name, btline, address, report in cases:
        for mode, argv, stdin in (("-bt", [host.quorvane, "-bt"], btline + "\n"),
                                  ("-bv", [host.quorvane, "-bv", address], None)):
            r, took = timed(host, argv, stdin)
            lines = r.stdout.split("\n")
            if r.timed_out or took > 5 or report not in lines or r.status != 70:
                failures.append(f"{name} {mode}: {took:.1f} s, {r}")
            elif mode == "-bv" and any("deliverable" in line for line in lines):
                failures.append(f"{name} {mode}: the address was accepted: {r}")
    assert not failures, "\n".join(failures)


# Long and odd addresses through the bundled configuration: none reaches a
# bound of the engine.
def test_bundled_configuration_stays_within_the_bounds(host):
    addresses = [
        "Alice Example <alice@mail.example.com>",
        "<@relay1.example.com,@relay2.example.org:user@dest.example.net>",
        "a%b%c@gateway.example.org",
        "gw.example.com!host!user",
        "%".join(f"u{i}" for i in range(30)) + "@x.example",
        "!".join(f"h{i}" for i in range(40)) + "!user",
        "user@" + ".".join(["x"] * 90),
        "@".join(["a"] * 90),
        ".".join(["a"] * 95),
    ]
    lines = [f"{rs} {a}" for a in addresses for rs in ("3,0", "3,1,4", "3,2,4")]
    r = host.run([host.quorvane, "-C", CF_BUNDLED, "-bt"],
                 stdin="".join(line + "\n" for line in lines))
    assert not r.timed_out, r
    for bound in ("too many steps", "pattern too complex", "infinite recursion",
                  "Infinite loop"):
        assert bound not in r.stdout, (bound, r)
    assert r.stdout.count("rewrite: ruleset  3 returns:") == len(lines), r


# The code of "$#error $@ code" decides the exit status of -bv only within
# the sysexits range; any other number is an unknown name (69).
def test_error_mailer_code_and_exit_status(host):
    setup(host)
    cases = [("67", 67), ("78", 78), ("256", 69), ("99999999999", 69), ("0", 69), ("79", 69)]
    got = []
    for code, _ in cases:
        r = host.run([host.quorvane, "-bv", f"joe.{code}"])
        assert f"joe.{code}... refused joe" in r.stdout, r
        got.append((code, r.status))
    assert got == [(code, status) for code, status in cases], got


# No rewrite within the bounds is long enough to signal (a spent budget
# takes some tens of milliseconds), so the busy process is a long legal
# run: 400 addresses, each through a pattern that fails after three
# fifths of the matching budget.  SIGTERM ends it within a second with
# status 0 from the engine's own check: the output ends with the input line
# of the ruleset in progress, which only the orderly exit writes out (the
# dialogue flushes its output before each read, the stop timer's exit
# does not flush).
def test_sigterm_ends_a_busy_engine(host):
    setup(host)
    line = "15 " + " ".join(["a"] * 45)
    proc = host.spawn([host.quorvane, "-bt"], stdin="".join(line + "\n" for _ in range(400)))
    time.sleep(1)
    start = time.monotonic()
    proc.kill(signal.SIGTERM)
    r = proc.wait(timeout=10)
    took = time.monotonic() - start
    assert not r.timed_out and took < 1, f"{took:.2f} s, {r}"
    assert r.status == 0, r
    lines = r.stdout.rstrip("\n").split("\n")
    assert 0 < lines.count("> " + line) < 400, r
    assert lines[-1] == "rewrite: ruleset 15   input: " + " ".join(["a"] * 45), r
