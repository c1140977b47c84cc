"""test_alias_rebuild - looking up aliases while their database is being
rebuilt: a database without its "@" sentinel cannot tell that a name is no
alias, so such a name is deferred (the message stays queued), never taken
for a local user that does not exist; with option a the lookup waits for
the rebuild instead.

Run by harness.py; every test gets a fresh test host (see harness.py)."""

import os
import re

import aliasfiles

CF = """V5
Do.:%@!^/[]
Mlocal, P=/bin/true, F=lsm, A=local $u
OQ{queue}
OA{aliases}
S3
S0
R$+	$#local $: $1
"""

DELIVERABLE = re.compile(r"^(.*)\.\.\. deliverable: mailer local, user (.*)$", re.M)


def setup(host, aliases):
    return aliasfiles.setup(host, aliases, CF)[1]


def newaliases(host):
    return os.path.join(os.path.dirname(host.quorvane), "newaliases")


# A database whose sentinel is missing, as in the middle of a rebuild: a
# name it holds is used; a name it does not hold is deferred with the
# reason, whether or not a local user has that name; with option a the
# reader first waits (here 1 s) and then defers.
def test_lookup_in_an_incomplete_database(host):
    try:
        import dbm.gnu
    except ImportError:
        host.skip("python3-gdbm is not installed")
    afile = setup(host, "joe: bob\n")
    assert host.run([newaliases(host)]).status == 0
    with dbm.gnu.open(afile + ".pag", "w") as db:
        for k in [k for k in db.keys() if k.rstrip(b"\0") == b"@"]:
            del db[k]

    r = host.run([host.quorvane, "-bv", "joe"])
    assert DELIVERABLE.findall(r.stdout) == [("bob", "bob")], r
    for args in ([], ["-oa1s"]):
        for name in ("alice", "nosuchuser"):
            r = host.run([host.quorvane, "-bv", "-v", *args, name])
            assert "User unknown" not in r.stdout and r.status != 67, (args, r)
            assert f"{name}... alias database {afile} is being rebuilt: message queued" \
                in r.stdout.split("\n"), (args, r)
    logged = [line.text for line in host.syslog()]
    assert any(t.endswith(f"alias database {afile} is being rebuilt: nosuchuser deferred")
               for t in logged), logged


# A real rebuild of a large alias file: lookups made while it runs never
# answer "User unknown" for a name the file holds; with option a a lookup
# waits for the rebuild and resolves the name.
def test_lookups_during_a_rebuild(host):
    entries = "".join(f"user{i}: alice\n" for i in range(100000)) + "last: bob\n"
    setup(host, entries)
    assert host.run([newaliases(host)]).status == 0
    rebuild = host.spawn([newaliases(host)])
    waited = host.run([host.quorvane, "-bv", "-oa30s", "last"])
    plain = host.run([host.quorvane, "-bv", "user5"])
    assert rebuild.wait().status == 0
    assert DELIVERABLE.findall(waited.stdout) == [("bob", "bob")], waited
    assert "User unknown" not in plain.stdout and plain.status != 67, plain
