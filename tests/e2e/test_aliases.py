"""test_aliases - alias databases as seen from outside: newaliases builds
the database from the alias file (continuation lines, comments, owner
entries, every error line of the format, the summary line, the sentinel);
a second rebuild while the alias file is locked gives way; a database older
than its alias file is rebuilt automatically with option D and only warned
about without it.

The database is read back through the program itself: -bv on names, and
-bt with a K line that declares the same database as a dbm map.

Run by harness.py; every test gets a fresh test host (see harness.py)."""

import fcntl
import os
import re
import time

import aliasfiles

# The database read back as two dbm maps, by -bt with this file (-C): adb
# gives the value, adbm (-m) the key of an entry that is there.
LOOKUP_CF = """V5
Do.:%@!^/[]
Mlocal, P=/bin/true, F=lsm, A=local $u
OQ{queue}
Kadb dbm -o {aliases}
Kadbm dbm -o -m {aliases}
S9
R$+	$@ $(adb $1 $: none $)
S8
R$+	$@ $(adbm $1 $: none $)
"""

# Line numbers matter: the error lines name them.
ALIASES = (
    "# aliases of the test host\n"        # 1
    " stray: alice\n"                     # 2  continuation at the start
    "\tstray2\n"                          # 3  same run: no second report
    "Joe: alice, bob\n"                   # 4  key joe
    "list: alice,\n"                      # 5
    "\tbob,\n"                            # 6
    " carol\n"                            # 7  value "alice,\tbob, carol"
    "owner-list: alice\n"                 # 8
    "nocolon line\n"                      # 9  missing colon
    "  after the error\n"                 # 10 continuation after an error line
    "\n"                                  # 11
    "(nobody): alice\n"                   # 12 no name at all
    "bob@example.com: alice\n"            # 13 not local
    "joe: bob\n"                          # 14 duplicate, replaces line 4
)
# Stored: joe (line 4), list, owner-list, joe (line 14).
STORED = [("joe", "alice, bob"), ("list", "alice,\tbob, carol"), ("owner-list", "alice"),
          ("joe", "bob")]

DELIVERABLE = re.compile(r"^(.*)\.\.\. deliverable: mailer local, user (.*)$")


def setup(host, aliases=ALIASES):
    queue, afile = aliasfiles.setup(host, aliases)
    with open(os.path.join(host.tmp, "lookup.cf"), "w") as f:
        f.write(LOOKUP_CF.format(queue=queue, aliases=afile))
    host.add_user("carol", 1002)
    return afile


def newaliases(host, *args):
    return host.run([os.path.join(os.path.dirname(host.quorvane), "newaliases"), *args])


def users(r):
    """The users of the "deliverable" lines, in order."""
    return [m.group(2) for m in map(DELIVERABLE.match, r.stdout.split("\n")) if m]


def lookup(host, key, ruleset=9):
    """What ruleset 9 (the value) or 8 (the key) of the lookup
    configuration returns for key."""
    r = host.run([host.quorvane, "-C", os.path.join(host.tmp, "lookup.cf"), "-bt"],
                 stdin=f"{ruleset} {key}\n")
    got = re.findall(rf"^rewrite: ruleset +{ruleset} returns: (.*)$", r.stdout, re.M)
    assert len(got) == 1, r
    return got[0]


def at_line(r, afile, n, text):
    """The output has the error line for line n that ends with text."""
    want = re.compile(rf"{re.escape(afile)}: line {n}: (.*\.\.\. )?{re.escape(text)}")
    return any(want.fullmatch(line) for line in r.stdout.split("\n"))


def age(afile, seconds):
    """Make the database files older by seconds."""
    for ext in (".dir", ".pag"):
        st = os.stat(afile + ext)
        os.utime(afile + ext, (st.st_atime - seconds, st.st_mtime - seconds))


# newaliases reports every faulty line with file and line number, stores the
# rest and prints and logs the summary; the database is complete.
def test_newaliases_builds_database(host):
    afile = setup(host)
    r = newaliases(host)
    assert r.status == 0, r
    out = r.stdout.split("\n")

    # The error lines, each with file and line.
    nonc = [line for line in out if line.endswith("Non-continuation line starts with space")]
    assert nonc == [f"{afile}: line 2: Non-continuation line starts with space",
                    f"{afile}: line 10: Non-continuation line starts with space"], r
    assert f"{afile}: line 9: missing colon" in out, r
    assert at_line(r, afile, 12, "illegal alias name"), r
    assert f"{afile}: line 13: bob@example.com... cannot alias non-local names" in out, r
    assert at_line(r, afile, 14, "Warning: duplicate alias name joe"), r

    # The summary: aliases, the longest value, key and value bytes.
    longest = max(len(v) for _, v in STORED)
    total = sum(len(k) + len(v) for k, v in STORED)
    summary = f"{afile}: {len(STORED)} aliases, longest {longest} bytes, {total} bytes total"
    assert summary in out, r

    assert os.path.exists(afile + ".dir") and os.path.exists(afile + ".pag"), os.listdir(host.tmp)
    logged = [line.text for line in host.syslog()]
    assert any(t.endswith(f"alias database {afile} rebuilt by root") for t in logged), logged
    assert any(t.endswith(summary) for t in logged), logged

    # The database holds the values (the later joe replaced the earlier),
    # keys folded, and the sentinel.
    assert lookup(host, "@") == "@"
    assert lookup(host, "JOE") == "bob"
    assert lookup(host, "owner-list") == "alice"
    assert lookup(host, "stray") == "none"

    # The program reads it without waiting (the first pause would be 2 s)
    # and without a warning.
    start = time.monotonic()
    r = host.run([host.quorvane, "-bv", "-v", "joe", "list"])
    assert time.monotonic() - start < 2, f"waited for the database: {r}"
    assert "out of date" not in r.stdout, r
    assert sorted(users(r)) == ["alice", "bob", "carol"], r
    assert r.status == 0, r


# An entry longer than the buffer is cut and reported; with option n every
# address of a value is checked while the file is read.
def test_alias_too_long_and_checked(host):
    long_entry = "big: alice" + "".join(f",\n\tmember{i:03d}" for i in range(500))
    afile = setup(host, "check: alice, \x81bad\n" + long_entry + "\n#\n\nafter: bob\n")
    r = newaliases(host, "-onT")
    assert any(line.endswith("alias too long") for line in r.stdout.split("\n")), r
    assert at_line(r, afile, 1, "bad address"), r
    assert r.status == 0, r
    assert lookup(host, "after") == "bob"
    assert lookup(host, "big", ruleset=8) == "big"


# An alias file that cannot be opened is reported and nothing is built.
def test_alias_file_missing(host):
    setup(host)
    missing = os.path.join(host.tmp, "nosuchfile")
    host.etc["quorvane.cf"] = host.etc["quorvane.cf"].replace(
        f"OA{os.path.join(host.tmp, 'aliases')}", f"OA{missing}")
    r = newaliases(host)
    want = f"newaliases: cannot open {missing}: No such file or directory"
    assert any(line.endswith(want) for line in r.stdout.split("\n")), r
    assert not os.path.exists(missing + ".dir"), os.listdir(host.tmp)


# While another process holds the lock of the alias file, newaliases says
# so and does nothing; an automatic rebuild waits for the lock.
def test_rebuild_while_locked(host):
    afile = setup(host, "joe: bob\n")
    fd = os.open(afile, os.O_RDWR)
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX)
        r = newaliases(host)
        assert f"Alias file {afile} is already being rebuilt" in r.stdout.split("\n"), r
        assert r.status == 0, r
        assert not os.path.exists(afile + ".pag"), os.listdir(host.tmp)
        fcntl.lockf(fd, fcntl.LOCK_UN)

        r = newaliases(host)
        assert r.status == 0 and os.path.exists(afile + ".pag"), r
        age(afile, 3600)

        fcntl.lockf(fd, fcntl.LOCK_EX)
        p = host.spawn([host.quorvane, "-bv", "-v", "-oDT", "joe"])
        time.sleep(2)
        assert host.run(["sh", "-c", f"kill -0 {p.pid}"]).status == 0, "did not wait for the lock"
        fcntl.lockf(fd, fcntl.LOCK_UN)
        r = p.wait()
    finally:
        os.close(fd)
    assert any(line.endswith(f"Alias file {afile} is already being rebuilt")
               for line in r.stdout.split("\n")), r
    assert users(r) == ["bob"], r


# A database older than its alias file: without option D a warning naming
# the database file, and the old contents used; with it the database is
# rebuilt first and the new contents used.
def test_out_of_date(host):
    afile = setup(host, "joe: bob\n")
    db = f"{afile}.pag"
    cases = [
        # (row, flags, line shown, line logged, the user of joe)
        ("without D", [], f"Warning: alias database {db} out of date",
         f"alias database {db} out of date", "bob"),
        ("with D", ["-oD"], f"auto-rebuilding alias database {db}",
         f"alias database {afile} autorebuilt by root", "carol"),
    ]
    for row, flags, shown, logline, user in cases:
        with open(afile, "w") as f:
            f.write("joe: bob\n")
        assert newaliases(host).status == 0, row
        with open(afile, "w") as f:
            f.write("joe: carol\n")
        age(afile, 3600)
        before = len(host.syslog())
        r = host.run([host.quorvane, "-bv", "-v", *flags, "joe"])
        assert any(line.endswith(shown) for line in r.stdout.split("\n")), f"{row}: {r}"
        assert users(r) == [user], f"{row}: {r}"
        logged = [line.text for line in host.syslog()[before:]]
        assert any(t.endswith(logline) for t in logged), f"{row}: {logged}"
        assert lookup(host, "joe") == user, row


# A database without its "@" sentinel (a rebuild cut short) makes a reader
# with SafeAlias (5 s here) wait for it, sleeping 2 and then 4 seconds; with
# the limit passed the wait ends (no third pause) and the database counts as
# out of date: warned about, and its contents used; a name it does not hold
# is deferred at once, without waiting again.  The only test of the wait: it
# takes the 6 seconds of its two pauses.
def test_incomplete_database_waited_for(host):
    try:
        import dbm.gnu
    except ImportError:
        host.skip("python3-gdbm is not installed")
    afile = setup(host, "joe: bob\n")
    assert newaliases(host).status == 0
    with dbm.gnu.open(afile + ".pag", "w") as db:
        sentinels = [k for k in db.keys() if k.rstrip(b"\0") == b"@"]
        assert sentinels, db.keys()
        for k in sentinels:
            del db[k]

    start = time.monotonic()
    r = host.run([host.quorvane, "-bv", "-v", "-d27.2", "joe"])
    took = time.monotonic() - start
    out = r.stdout.split("\n")
    sleeps = [line for line in out if line.startswith("aliaswait: sleeping")]
    assert sleeps == ["aliaswait: sleeping for 2 seconds",
                      "aliaswait: sleeping for 4 seconds"], r
    assert took >= 6, f"took {took:.1f} s; {r}"
    assert any(line.endswith(f"Warning: alias database {afile}.pag out of date") for line in out), r
    assert users(r) == ["bob"], r
    assert f"bob... alias database {afile} is being rebuilt: message queued" in out, r
