"""test_local_agent - the local delivery agent /usr/libexec/quorvane/local run
as root on a test host with Debian's /var/mail: new and existing mailboxes,
the From line framing, the mailboxes it refuses, the lock waits, a full
spool, a large message, several users and a run without root.

Run by harness.py with --local; every test gets a fresh test host."""

import re
import signal
import time

SPOOL = "/var/mail"

# A message as the MTA hands it over: its From line first, body lines
# beginning "From " already escaped, and one it missed; no final newline.
MESSAGE = ("From bob@example.org Thu Jan  1 00:00:00 2026\n"
           "Subject: hello\n\n"
           ">From the MTA\n"
           "From here\n"
           "end")
FRAMED = ("From bob@example.org Thu Jan  1 00:00:00 2026\n"
          "Subject: hello\n\n"
          ">From the MTA\n"
          ">From here\n"
          "end\n\n")
OLD = "From carol@example.org Wed Dec 31 00:00:00 2025\nSubject: old\n\nold body\n\n"


def spool(host):
    """The host with the agent and a mail spool, or the test skipped."""
    if not host.local:
        host.skip("no local delivery agent given (--local)")
    host.mail_spool()
    return host


def deliver(host, users, stdin=MESSAGE, options=(), user=None, timeout=30):
    """Run the agent as the MTA does, with only AGENT and TZ (and the
    sanitizer options) in its environment."""
    env = {"AGENT": "quorvane", "TZ": "UTC", **host.sanitizer_env()}
    return host.run([host.local, *options, "-d", *users], stdin=stdin, env=env, user=user,
                    timeout=timeout)


def status_of(host, path):
    """(uid, gid, mode, links) of a file on the host."""
    r = host.run(["stat", "-c", "%u %g %a %h", path])
    assert r.status == 0, r
    uid, gid, mode, links = r.stdout.split()
    return int(uid), int(gid), mode, int(links)


def listing(host, directory=SPOOL):
    r = host.run(["ls", "-A", directory])
    assert r.status == 0, r
    return sorted(r.stdout.split())


def mailbox(host, name, text, owner, mode=0o600):
    host.write(f"{SPOOL}/{name}", text, mode=mode, owner=owner)


# A new mailbox belongs to its user, mode 0600, and holds the message
# framed: the From line the MTA wrote, or one made from -f, ">From "
# escapes, a final newline and one empty line.  No lock file stays.
def test_new_mailbox(host):
    spool(host)
    r = deliver(host, ["alice"])
    assert r.status == 0 and r.stderr == "", r
    assert status_of(host, f"{SPOOL}/alice") == (1000, 1000, "600", 1)
    assert host.read(f"{SPOOL}/alice") == FRAMED.encode()

    r = deliver(host, ["bob"], stdin="Subject: x\n\nFrom me\n", options=["-f", "carol@example.org"])
    assert r.status == 0 and r.stderr == "", r
    text = host.read(f"{SPOOL}/bob").decode()
    assert re.fullmatch(r"From carol@example\.org [A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d "
                        r"\d\d:\d\d:\d\d \d{4}\nSubject: x\n\n>From me\n\n", text), text
    assert listing(host) == ["alice", "bob"]


# An existing mailbox, here in Debian's way (group mail, mode 0660), gets
# the message after what it had; its owner, group and mode stay.
def test_append_to_existing(host):
    spool(host)
    mailbox(host, "alice", OLD, "alice", 0o660)
    assert host.run(["chgrp", "mail", f"{SPOOL}/alice"]).status == 0
    r = deliver(host, ["alice"])
    assert r.status == 0 and r.stderr == "", r
    assert host.read(f"{SPOOL}/alice") == (OLD + FRAMED).encode()
    assert status_of(host, f"{SPOOL}/alice") == (1000, 8, "660", 1)


# Mailboxes that are links or another user's, and names that are no
# user or would choose a path, are refused; nothing is written anywhere
# and no lock file is left.
def test_refusals(host):
    host.add_user("carol", 1002)
    spool(host)
    mailbox(host, "keep", OLD, "carol")
    host.run(["ln", f"{SPOOL}/keep", f"{SPOOL}/carol"])
    host.run(["ln", "-s", "/etc/passwd", f"{SPOOL}/alice"])
    mailbox(host, "bob", OLD, "alice")
    passwd = host.read("/etc/passwd")
    before = listing(host)
    cases = [
        # (user, status, text on standard error)
        ("alice", 73, f"local: alice: mailbox {SPOOL}/alice is a symbolic link; not delivered"),
        ("bob", 73, f"local: bob: mailbox {SPOOL}/bob is owned by uid 1000, not by the user "
                    "(uid 1001); not delivered"),
        ("carol", 73, f"local: carol: mailbox {SPOOL}/carol has 2 links; not delivered"),
        ("nosuch", 67, "local: nosuch: unknown user"),
        ("../etc/passwd", 67, "local: ../etc/passwd: user name contains '/'"),
        ("alice/x", 67, "local: alice/x: user name contains '/'"),
        (".alice", 67, "local: .alice: user name begins with '.'"),
        ("", 67, 'local: "": empty user name'),
    ]
    for user, status, text in cases:
        r = deliver(host, [user])
        assert r.status == status, f"{user!r}: {r}"
        assert r.stderr == text + "\n", f"{user!r}: {r}"
        assert listing(host) == before, f"{user!r}: {listing(host)}"
    assert host.read("/etc/passwd") == passwd
    assert host.read(f"{SPOOL}/bob") == OLD.encode()
    assert host.read(f"{SPOOL}/keep") == OLD.encode()


# As root the agent opens and writes an existing mailbox with the user's
# ids: a mailbox its owner made read-only is not written.
def test_opened_as_the_user(host):
    spool(host)
    mailbox(host, "alice", OLD, "alice", 0o400)
    r = deliver(host, ["alice"])
    assert r.status == 75, r
    assert r.stderr == f"local: alice: cannot open mailbox {SPOOL}/alice: Permission denied\n", r
    assert host.read(f"{SPOOL}/alice") == OLD.encode()
    assert listing(host) == ["alice"]


# A dot-lock held by another process past -w 2 is a temporary failure; the
# mailbox and the other's lock stay as they were.
def test_dot_lock_held(host):
    spool(host)
    mailbox(host, "alice", OLD, "alice")
    host.write(f"{SPOOL}/alice.lock", "4242\n")
    start = time.monotonic()
    r = deliver(host, ["alice"], options=["-w", "2"])
    took = time.monotonic() - start
    assert r.status == 75, r
    assert r.stderr == (f"local: alice: mailbox is locked: lock file {SPOOL}/alice.lock is held "
                        "by another process; gave up after 2 seconds\n"), r
    assert 2 <= took < 10, took
    assert host.read(f"{SPOOL}/alice") == OLD.encode()
    assert host.read(f"{SPOOL}/alice.lock") == b"4242\n"
    assert listing(host) == ["alice", "alice.lock"]


# A stop signal ends the wait at once, the mailbox as it was.
def test_stop_signal_in_lock_wait(host):
    spool(host)
    mailbox(host, "alice", OLD, "alice")
    host.write(f"{SPOOL}/alice.lock", "4242\n")
    env = {"AGENT": "quorvane", "TZ": "UTC", **host.sanitizer_env()}
    proc = host.spawn([host.local, "-w", "60", "-d", "alice"], stdin=MESSAGE, env=env)
    time.sleep(1)
    start = time.monotonic()
    proc.kill(signal.SIGTERM)
    r = proc.wait(timeout=10)
    assert time.monotonic() - start < 3, r
    assert r.status == 75, r
    assert "interrupted by a signal" in r.stderr, r
    assert host.read(f"{SPOOL}/alice") == OLD.encode()
    assert listing(host) == ["alice", "alice.lock"]


# An fcntl lock that a mail reader holds on the mailbox is waited for, then
# given up; once it is gone the message is delivered.
def test_fcntl_lock_held(host):
    spool(host)
    mailbox(host, "alice", OLD, "alice")
    holder = host.spawn(["/usr/bin/python3", "-c",
                         "import fcntl, os, time\n"
                         f"f = open('{SPOOL}/alice', 'a')\n"
                         "fcntl.lockf(f, fcntl.LOCK_EX)\n"
                         f"open('{host.tmp}/locked', 'w').close()\n"
                         "time.sleep(60)\n"])
    marker = f"{host.tmp}/locked"
    for _ in range(100):
        if host.run(["test", "-e", marker]).status == 0:
            break
        time.sleep(0.1)
    else:
        raise AssertionError("the lock holder did not start")
    try:
        start = time.monotonic()
        r = deliver(host, ["alice"], options=["-w", "2"])
        took = time.monotonic() - start
        assert r.status == 75, r
        assert r.stderr == (f"local: alice: mailbox {SPOOL}/alice is locked by another "
                            "process; gave up after 2 seconds\n"), r
        assert 2 <= took < 10, took
        assert host.read(f"{SPOOL}/alice") == OLD.encode()
        assert listing(host) == ["alice"]
    finally:
        holder.kill(signal.SIGKILL)
        holder.wait()
    r = deliver(host, ["alice"], options=["-w", "2"])
    assert r.status == 0, r
    assert host.read(f"{SPOOL}/alice") == (OLD + FRAMED).encode()


# A dot-lock older than five minutes is stale: it is removed and the
# message delivered.
def test_stale_dot_lock(host):
    spool(host)
    mailbox(host, "alice", OLD, "alice")
    host.write(f"{SPOOL}/alice.lock", "4242\n")
    assert host.run(["touch", "-d", "6 minutes ago", f"{SPOOL}/alice.lock"]).status == 0
    r = deliver(host, ["alice"], options=["-w", "0"])
    assert r.status == 0 and r.stderr == "", r
    assert host.read(f"{SPOOL}/alice") == (OLD + FRAMED).encode()
    assert listing(host) == ["alice"]


# A message larger than the free space of the spool is a temporary
# failure, and the mailbox is byte for byte what it was.
def test_full_spool(host):
    spool(host)
    r = host.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=2775,gid=8", "spool", SPOOL])
    assert r.status == 0, r
    old = OLD * 40
    mailbox(host, "alice", old, "alice")
    big = MESSAGE + "\n" + "x" * 79 + "\n" + ("y" * 79 + "\n") * 2000
    r = deliver(host, ["alice"], stdin=big)
    assert r.status == 75, r
    assert r.stderr == (f"local: alice: write error on mailbox {SPOOL}/alice: No space left on "
                        "device; the mailbox is left as it was\n"), r
    assert host.read(f"{SPOOL}/alice") == old.encode()
    assert listing(host) == ["alice"]
    # What fits is still delivered.
    r = deliver(host, ["alice"])
    assert r.status == 0, r
    assert host.read(f"{SPOOL}/alice") == (old + FRAMED).encode()


# A message of 10 MB arrives whole.
def test_large_message(host):
    spool(host)
    body = "".join(f"line {n:07d} " + "z" * 50 + "\n" for n in range(170000))
    assert len(body) > 10 * 1024 * 1024
    head = "From bob@example.org Thu Jan  1 00:00:00 2026\nSubject: big\n\n"
    r = deliver(host, ["alice"], stdin=head + body + "From the end\n", timeout=120)
    assert r.status == 0 and r.stderr == "", r
    assert host.read(f"{SPOOL}/alice") == (head + body + ">From the end\n\n").encode()


# Each user after -d is delivered independently; the status is that of the
# first failure.
def test_several_users(host):
    spool(host)
    mailbox(host, "bob", OLD, "alice")
    r = deliver(host, ["alice", "nosuch", "bob", "root"])
    assert r.status == 67, r
    assert r.stderr == ("local: nosuch: unknown user\n"
                        f"local: bob: mailbox {SPOOL}/bob is owned by uid 1000, not by the user "
                        "(uid 1001); not delivered\n"), r
    assert host.read(f"{SPOOL}/alice") == FRAMED.encode()
    assert host.read(f"{SPOOL}/root") == FRAMED.encode()
    assert host.read(f"{SPOOL}/bob") == OLD.encode()


# Without root only the invoking user's own mailbox is delivered.
def test_not_root(host):
    spool(host)
    r = deliver(host, ["bob"], user="alice")
    assert r.status == 77, r
    assert r.stderr == ("local: bob: not running as root: only the invoking user's own "
                        "mailbox may be delivered\n"), r
    assert listing(host) == []
    home = f"{host.tmp}/home/alice"
    host.mkdir(f"{home}/mail", mode=0o700, owner="alice")
    r = deliver(host, ["alice"], options=["-s", f"{home}/mail"], user="alice")
    assert r.status == 0 and r.stderr == "", r
    assert status_of(host, f"{home}/mail/alice") == (1000, 1000, "600", 1)
    assert host.read(f"{home}/mail/alice") == FRAMED.encode()
    assert listing(host, f"{home}/mail") == ["alice"]


# Bad usage is status 64 with the reason and the usage line.
def test_usage_errors(host):
    spool(host)
    usage = "local: usage: local [-f sender] [-s spooldir] [-w seconds] -d user...\n"
    cases = [
        ([], usage),
        (["alice"], usage),
        (["-x", "-d", "alice"], "local: unknown option -x\n" + usage),
        (["-d"], "local: option -d needs a value\n" + usage),
        (["-w", "soon", "-d", "alice"], "local: -w: not a number of seconds from 0 to 3600: soon\n"),
        (["-w", "3601", "-d", "alice"], "local: -w: not a number of seconds from 0 to 3600: 3601\n"),
        (["-w", "-1", "-d", "alice"], "local: -w: not a number of seconds from 0 to 3600: -1\n"),
        (["-f", "x" * 257, "-d", "alice"], "local: -f: sender longer than 256 characters\n"),
    ]
    env = {"AGENT": "quorvane", "TZ": "UTC", **host.sanitizer_env()}
    for args, text in cases:
        r = host.run([host.local, *args], stdin=MESSAGE, env=env)
        assert r.status == 64, f"{args}: {r}"
        assert r.stderr == text, f"{args}: {r}"
    assert listing(host) == []
    # -w 3600 and a sender of 256 characters are within the limits.
    r = deliver(host, ["alice"], options=["-w", "3600", "-f", "x" * 256])
    assert r.status == 0, r
