"""test_startup - the start-up sequence of the driver as seen from outside:
the version line, debug flags, the command line's errors, the cleaned
environment and descriptors, and system errors reaching the system log.

Run by harness.py; every test gets a fresh test host (see harness.py)."""

import re

from harness import SyslogLine


# The smallest configuration a run gets past start-up with: the local
# mailer (the other required ones are built in) and a queue directory.
MINIMAL_CF = """V5
Do.:%@!^/[]
Mlocal, P=/bin/true, F=lsm, A=local $u
OQ/tmp
"""


def lines(text):
    return text.split("\n")


def minimal(host):
    host.etc["quorvane.cf"] = MINIMAL_CF
    return host


# -d alone prints the version as the very first line.
def test_version_line_first(host):
    minimal(host)
    r = host.run([host.quorvane, "-d"])
    first = lines(r.stdout)[0]
    assert re.fullmatch(r"Version \S.*", first), f"first line {first!r}; {r}"


# A bare -d stands for every flag at level 1; the end-of-process trace
# (flag 2.1) shows whether flag 2 is on.  The runs verify (-bv), so that
# only the command line decides their status.
def test_bare_d_sets_every_flag(host):
    minimal(host)
    cases = [
        (["-bv", "-d", "-y"], True),
        (["-bv", "-d21.1", "-y"], False),
    ]
    for args, traced in cases:
        r = host.run([host.quorvane, *args])
        assert r.status == 64, f"{args}: {r}"
        assert r.stdout.startswith("Version "), f"{args}: {r}"
        assert ("====finis: stat 64" in r.stdout) == traced, f"{args}: {r}"

    # A word after a bare -d is not its value: it is the first recipient
    # (the trace of recipients shows it), so the -y after it is no flag at all.
    r = host.run([host.quorvane, "-bv", "-d", "2.1", "-y"])
    assert r.stdout.startswith("Version "), r
    assert re.search(r"^recipient: \w+=2\.1:$", r.stdout, re.M), r
    assert re.search(r"^recipient: \w+=-y:$", r.stdout, re.M), r
    assert r.status == 70, r


# Errors on the command line end the process with status 64, with their
# text on standard output where they have one: letters outside the option
# string and -I, the daemon started by anyone but the superuser, and the
# faults of the flags' values.
def test_command_line_errors(host):
    minimal(host)
    cases = [
        # (arguments, user, text)
        (["-y"], None, None),
        (["-I"], None, None),
        (["-bd"], "alice", "Permission denied"),
        (["-bz"], None, "Frozen configurations unsupported"),
        (["-bk"], None, "Invalid operation mode k"),
        (["-h", "3x"], None, "Bad hop count (3x)"),
        (["-f", "one@example.org", "-f", "two@example.org"], None, 'More than one "from" person'),
    ]
    for args, user, text in cases:
        row = " ".join(args) + (f" as {user}" if user else "")
        r = host.run([host.quorvane, *args], user=user)
        if text is not None:
            assert text in lines(r.stdout), f"{row}: {r}"
        assert r.status == 64, f"{row}: {r}"


# Of the inherited environment the first 100 entries that do not begin with
# "IFS=" or "LD_" are kept, in order; the dropped ones do not count.
def test_environment_cleaned(host):
    minimal(host)
    env = {}
    for i in range(150):
        if i == 5:
            env["IFS"] = "x"
        if i == 40:
            env["LD_FOO"] = "1"
        env[f"V{i:03d}"] = f"value {i}"
    r = host.run([host.quorvane, "-d0.20", "-bz"], env=env)
    got = [line[len("environment: "):] for line in lines(r.stdout)
           if line.startswith("environment: ")]
    want = [f"V{i:03d}=value {i}" for i in range(100)]
    assert got == want, f"kept {got[:3]}...{got[-3:]} ({len(got)} entries); {r}"
    assert r.status == 64, r

    # Names that only begin like the dropped ones stay.
    env = {"IFS": "x", "IFSX": "1", "LD_LIBRARY_PATH": "/nowhere", "LDAP": "2", "LD": "3"}
    r = host.run([host.quorvane, "-d0.20", "-bz"], env=env)
    got = [line for line in lines(r.stdout) if line.startswith("environment: ")]
    assert got == ["environment: IFSX=1", "environment: LDAP=2", "environment: LD=3"], r


# Standard descriptors that are closed at the start are opened on /dev/null.
def test_closed_descriptors_reopened(host):
    minimal(host)
    r = host.run([host.quorvane, "-d2.9", "-y"], close_fds=[0, 2])
    for fd in (0, 2):
        line = re.compile(rf"^{fd:3d}: fl=0x[0-9a-f]+, mode=[0-7]+: CHR: dev=1/3, ino=\d+, "
                          r"nlink=\d+, u/gid=\d+/\d+, size=\d+$", re.M)
        assert line.search(r.stdout), f"descriptor {fd} not on /dev/null: {r}"
    assert r.status == 64, r


# A system error is logged at mail.crit with the queue id and the real user.
def test_syserr_logged(host):
    minimal(host)
    for user, name in ((None, "root"), ("alice", "alice")):
        r = host.run([host.quorvane, "-X", "/nonexistent/dir/log"], user=user)
        want = SyslogLine("mail", "crit",
                          f"quorvane[{r.pid}]: NOQUEUE: SYSERR({name}): cannot open "
                          "/nonexistent/dir/log: No such file or directory")
        logged = host.syslog()
        assert want in logged, f"as {name}: log {logged}; {r}"


# Values given again replace the earlier ones and release them: a macro of
# two D lines, a string option of two O lines, -p twice, a full name with a
# newline (cleaned into a new copy); the sanitizer build fails the test on
# a leak.  The last value counts.
def test_values_given_again(host):
    host.etc["quorvane.cf"] = (MINIMAL_CF + "DXone\nDXtwo\nOJa\nOJb\nS0\nR$+\t$#local $: $1\n"
                               "S9\nR$*\t$@ $X\n")
    r = host.run([host.quorvane, "-bt", "-pA:b", "-pC:d", "-FJoe\nUser"], stdin="9 x\n")
    assert re.search(r"^rewrite: ruleset +9 returns: two$", r.stdout, re.M), r
    r = host.run([host.quorvane, "-bv", "-pA:b", "-pC:d", "-FJoe\nUser", "alice"],
                 stdin="Subject: x\n\nbody\n")
    assert "deliverable: mailer local, user alice" in r.stdout, r


# A configuration file that is a FIFO is refused at once: the open does not
# wait for a writer.
def test_configuration_fifo_refused(host):
    import os
    import time
    fifo = os.path.join(host.tmp, "fifo.cf")
    os.mkfifo(fifo)
    start = time.monotonic()
    r = host.run([host.quorvane, "-C", fifo, "-bt"], stdin="")
    assert time.monotonic() - start < 5, r
    assert r.status == 72 and f"{fifo}: line 0: not a plain file" in r.stdout, r
