"""test_hostile_files - files that are not what an alias, forward, include
or map file should be: devices, a FIFO and a directory are refused on
sight, with "FILE: not a regular file", and the address is handled as for
a file that cannot be read; an alias file or a stab map file of that kind
is refused at once.  A huge alias file keeps the process busy, and a
SIGTERM still ends it at once with status 0.  An alias entry or a forward
line longer than the reader's limit never yields the piece of the address
in which it was cut.

Run by harness.py; every test gets a fresh test host (see harness.py)."""

import os
import re
import signal
import time

from aliasfiles import CF, setup

# How long a refusal may take; the FIFO used to block the open for 60 s.
QUICK = 5


def home(host, user):
    return os.path.join(host.tmp, "home", user)


def special_files(host):
    """(name, path) of each kind of file that is not regular, made on the
    test host's side where a path of its own is needed."""
    fifo = os.path.join(host.tmp, "fifo")
    os.mkfifo(fifo, 0o644)
    directory = os.path.join(host.tmp, "dir")
    os.mkdir(directory, 0o755)
    return [("zero", "/dev/zero"), ("urandom", "/dev/urandom"), ("fifo", fifo),
            ("directory", directory)]


def timed(host, argv, **kw):
    start = time.monotonic()
    r = host.run(argv, **kw)
    return r, time.monotonic() - start


def lines(r):
    return r.stdout.split("\n")


# As ~/.forward each special file is refused with the message (shown in
# verbose mode) and alice is delivered to directly, as when her forward
# file cannot be read.
def test_forward_file_not_regular(host):
    setup(host)
    files = special_files(host)
    host.start()
    fwd = os.path.join(home(host, "alice"), ".forward")
    for name, path in files:
        if os.path.lexists(fwd):
            os.unlink(fwd)
        os.symlink(path, fwd)
        r, took = timed(host, [host.quorvane, "-bv", "-v", "alice"])
        assert f"alice... {fwd}: not a regular file" in lines(r), f"{name}: {r}"
        assert "alice... deliverable: mailer local, user alice" in lines(r), f"{name}: {r}"
        assert r.status == 0, f"{name}: {r}"
        assert took < QUICK, f"{name}: {took:.1f} s"


# As an :include: file of an alias each special file is refused with the
# message and the list fails as with a file that cannot be read.
def test_include_file_not_regular(host):
    aliases = "".join(f"{name}: :include:{path}\n"
                      for name, path in [("zero", "/dev/zero"), ("urandom", "/dev/urandom"),
                                         ("fifo", os.path.join(host.tmp, "fifo")),
                                         ("directory", os.path.join(host.tmp, "dir"))])
    setup(host, aliases)
    for name, path in special_files(host):
        r, took = timed(host, [host.quorvane, "-bv", name])
        assert f":include:{path}... Cannot open {path}: not a regular file" in lines(r), \
            f"{name}: {r}"
        assert "deliverable" not in r.stdout, f"{name}: {r}"
        assert took < QUICK, f"{name}: {took:.1f} s"


# An alias file that is a device is refused by newaliases at once.
def test_alias_file_not_regular(host):
    setup(host)
    r, took = timed(host, [host.quorvane, "-oA/dev/zero", "-bi"], timeout=QUICK * 2)
    assert not r.timed_out, r
    assert "/dev/zero: not a regular file" in r.stdout, r
    assert took < QUICK, f"{took:.1f} s"


# A stab map whose file is a device is refused at start-up; the address
# test mode then runs.
def test_stab_map_file_not_regular(host):
    queue, _ = setup(host)
    cf = os.path.join(host.tmp, "stab.cf")
    with open(cf, "w") as f:
        f.write(CF.format(queue=queue, aliases=os.path.join(host.tmp, "aliases")) +
                "Ks stab /dev/zero\n")
    r, took = timed(host, [host.quorvane, "-C", cf, "-bt"], stdin="3 joe\n",
                    timeout=QUICK * 2)
    assert not r.timed_out, r
    assert "/dev/zero: not a regular file" in r.stdout, r
    assert re.search(r"^rewrite: ruleset +3 returns: joe$", r.stdout, re.M), r
    assert took < QUICK, f"{took:.1f} s"


# A huge alias file read as text at start-up keeps the process busy; SIGTERM
# ends it at once, with status 0, through the reader's own check: the stop
# timer, the safety net, would take half a second.  (The leak check of a
# sanitizer build, which scans the large heap at exit, is left out here.)
def test_sigterm_ends_a_long_alias_file(host):
    _, afile = setup(host)
    with open(afile, "w") as f:
        for i in range(3000000):
            f.write(f"user{i}: alice, bob\n")
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root",
           "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0",
           "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", "")}
    proc = host.spawn([host.quorvane, "-bv", "alice"], env=env)
    time.sleep(2)  # well inside the file by now
    start = time.monotonic()
    proc.kill(signal.SIGTERM)
    r = proc.wait(timeout=10)
    took = time.monotonic() - start
    assert not r.timed_out, r
    assert r.status == 0, r
    assert "deliverable" not in r.stdout, r  # it had not finished the file
    assert took < 0.4, f"{took:.2f} s"


# An alias entry cut at the reader's limit keeps the addresses before the
# cut: the stored value ends with a whole "alice", not with "a", the piece
# of one that fits (the summary line gives the length of the value).
def test_cut_alias_entry(host):
    members = ", ".join(["alice"] * 1000)
    _, afile = setup(host, f"list: {members}\nbob: alice\n")
    r = host.run([os.path.join(os.path.dirname(host.quorvane), "newaliases")])
    assert f"{afile}: line 1: alias too long" in lines(r), r
    # 4095 characters fit; "list: " takes 6, each ", alice" 7: 584 whole
    # members before the cut, the first without its ", ".
    kept = 584 * 7 - 2
    assert f"{afile}: 2 aliases, longest {kept} bytes, {kept + 4 + 3 + 5} bytes total" \
        in lines(r), r


# A forward line cut at the reader's limit (2047 characters) is reported;
# the addresses before the cut are delivered to, never "bo", the piece of
# the "bob" in which the cut fell, although a user of that name exists.
def test_cut_forward_line(host):
    setup(host)
    host.add_user("carol", 1002)
    host.add_user("bo", 1003)
    line = ", ".join(["bob"] * 600)  # 2047 = 409 * 5 + 2: the cut leaves "bo"
    fwd = os.path.join(home(host, "alice"), ".forward")
    host.write(fwd, line + "\ncarol\n", owner="alice")
    r = host.run([host.quorvane, "-bv", "alice"])
    assert f"{fwd}: line 1: line too long" in lines(r), r
    assert [ln for ln in lines(r) if "deliverable" in ln] == [
        "bob... deliverable: mailer local, user bob",
        "carol... deliverable: mailer local, user carol"], r
