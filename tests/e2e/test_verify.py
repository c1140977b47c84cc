"""test_verify - the verify mode (-bv) as seen from outside: local names
resolved and expanded through aliases, owner lists, forward files along the
forward path and include files; full-name matching; duplicates and loops;
the safety rules for programs and files reached through forward files; one
"deliverable" line per deliverable recipient, and nothing queued.

The alias file is read as text here (no database is built: the implicit
class falls back to the symbol table); test_aliases.py covers the database.

Run by harness.py; every test gets a fresh test host (see harness.py)."""

import os
import re

CF = """V5
Do.:%@!^/[]
Mlocal, P=/bin/true, F=lsm, A=local $u
Msmtp, P=[IPC], F=mDFMuX, A=IPC $h
OQ{queue}
OA{aliases}
OJ$z/.forward:{tmp}/fwd/$u
OG
Oa5s
S3
S0
R$+ @ $+	$#smtp $@ $2 $: $1 @ $2
R$+	$#local $: $1
"""

DELIVERABLE = re.compile(r"^(.*)\.\.\. deliverable: (.*)$")


def setup(host, aliases=""):
    """Configuration, queue directory, alias file and forward directory;
    fixture users carol (valid shell), dave (no valid shell) and solo (the
    full name "Loner", without a blank)."""
    queue = os.path.join(host.tmp, "queue")
    os.mkdir(queue)
    os.mkdir(os.path.join(host.tmp, "fwd"))
    afile = os.path.join(host.tmp, "aliases")
    with open(afile, "w") as f:
        f.write(aliases)
    host.add_user("carol", 1002, gecos="Carol Example")
    host.add_user("dave", 1003, gecos="Dave Example", shell="/bin/false")
    host.add_user("solo", 1004, gecos="Loner")
    host.etc["quorvane.cf"] = CF.format(queue=queue, aliases=afile, tmp=host.tmp)
    return queue


def home(host, user):
    return os.path.join(host.tmp, "home", user)


def forwardfile(host, user, text, mode=0o644, owner=None):
    """Write ~user/.forward; returns its path."""
    path = os.path.join(home(host, user), ".forward")
    host.write(path, text, mode=mode, owner=owner or user)
    return path


def inline(path, n, text):
    """A line reported while file path is read, at its line n."""
    return f"{path}: line {n}: {text}"


def verify(host, *args, user=None):
    return host.run([host.quorvane, "-bv", *args], user=user)


def deliverable(r):
    """The (address, rest) pairs of the "deliverable" lines, in order."""
    return [m.groups() for m in map(DELIVERABLE.match, r.stdout.split("\n")) if m]


def local(paddr, user=None):
    return (paddr, f"mailer local, user {user or paddr}")


def said(r, text):
    """A line of the output is text, or text after an address prefix."""
    return any(line == text or line.endswith("... " + text) for line in r.stdout.split("\n"))


def queued(queue):
    return [n for n in os.listdir(queue) if n[:2] in ("qf", "df", "tf", "xf")]


# One line per deliverable recipient, duplicates suppressed, unknown users
# failed; nothing lands in the queue directory.
def test_deliverable_lines(host):
    queue = setup(host)
    r = verify(host, "alice")
    assert deliverable(r) == [local("alice")], r
    assert r.status == 0, r
    assert queued(queue) == [], os.listdir(queue)

    # The addresses of one argument are entered last first.
    r = verify(host, "alice, bob, carol")
    assert deliverable(r) == [local("carol"), local("bob"), local("alice")], r

    r = verify(host, "alice", "bob@example.com", "alice", "nosuch", "bob")
    assert deliverable(r) == [local("alice"),
                              ("bob@example.com",
                               "mailer smtp, host example.com, user bob@example.com"),
                              local("bob")], r
    assert "nosuch... User unknown" in r.stdout.split("\n"), r
    assert r.status == 67, r
    assert queued(queue) == [], os.listdir(queue)


# Programs, files and include files named directly are refused.
def test_direct_program_file_include_refused(host):
    setup(host)
    cases = [
        ("|/bin/cat", "Cannot mail directly to programs"),
        (f"{host.tmp}/mbox", "Cannot mail directly to files"),
        (f":include:{host.tmp}/list", "Cannot mail directly to :include:s"),
    ]
    for addr, text in cases:
        r = verify(host, addr)
        assert f"{addr}... {text}" in r.stdout.split("\n"), f"{addr}: {r}"
        assert deliverable(r) == [], f"{addr}: {r}"
        assert r.status == 64, f"{addr}: {r}"


# Aliases are expanded (the members of one list in reverse order); an alias
# that lists itself stays deliverable; a duplicate reached through a list
# is announced, one named first on the command line is not.
def test_aliases_expanded(host):
    queue = setup(host, "staff: alice, bob\n"
                        "carol: carol, dave\n"
                        "# a comment between entries\n"
                        "team: staff,\n\tsolo\n")
    r = verify(host, "staff")
    assert deliverable(r) == [local("bob"), local("alice")], r
    assert r.status == 0, r

    r = verify(host, "carol")
    assert sorted(deliverable(r)) == [local("carol"), local("dave")], r

    r = verify(host, "team")
    assert deliverable(r) == [local("solo"), local("bob"), local("alice")], r

    r = verify(host, "-v", "staff", "alice")
    assert "aliased to alice, bob" in [line.split("... ", 1)[-1] for line in r.stdout.split("\n")], r
    assert said(r, "duplicate suppressed"), r
    assert deliverable(r) == [local("bob"), local("alice")], r

    r = verify(host, "-v", "alice", "staff")
    assert not said(r, "duplicate suppressed"), r
    assert deliverable(r) == [local("alice"), local("bob")], r
    assert queued(queue) == [], os.listdir(queue)


# Members of a list with an owner go into an envelope of their own, which is
# handled first; nothing is queued for it.
def test_owner_list_split(host):
    queue = setup(host, "staff: alice, bob\nowner-staff: carol\n")
    r = verify(host, "dave", "staff")
    assert deliverable(r) == [local("bob"), local("alice"), local("dave")], r
    assert queued(queue) == [], os.listdir(queue)

    # Without the owner the list order stands.
    with open(os.path.join(host.tmp, "aliases"), "w") as f:
        f.write("staff: alice, bob\n")
    r = verify(host, "dave", "staff")
    assert deliverable(r) == [local("dave"), local("bob"), local("alice")], r

    # A list with an owner as the only recipient: the owner becomes the
    # sender of the message itself (under the sanitizer build the sender it
    # replaces is checked to be no leak but shared storage).
    with open(os.path.join(host.tmp, "aliases"), "w") as f:
        f.write("staff: alice, bob\nowner-staff: carol\n")
    r = verify(host, "staff")
    assert deliverable(r) == [local("bob"), local("alice")], r


# Expansion loops: a ring of aliases fails the original address; more than
# ten levels of nesting are refused.
def test_loops(host):
    chain = lambda p, n: "".join(f"{p}{i}: {p}{i + 1}\n" for i in range(1, n)) + f"{p}{n}: alice\n"
    setup(host, "ringa: ringb\nringb: ringa\n" + chain("d", 10) + chain("e", 11))
    r = verify(host, "ringa")
    assert said(r, "aliasing/forwarding loop broken"), r
    assert deliverable(r) == [], r
    assert r.status != 0, r

    r = verify(host, "d1")
    assert deliverable(r) == [local("alice")], r

    r = verify(host, "e1")
    assert said(r, "aliasing/forwarding loop broken"), r
    assert deliverable(r) == [], r


# A forward file replaces the user; \user skips it; the forward path is
# tried in order and the second entry is used only when the first file
# cannot be opened.
def test_forward_files(host):
    setup(host)
    fwd = forwardfile(host, "alice", "# forwarded\n\nbob, carol\n")
    r = verify(host, "alice")
    assert sorted(deliverable(r)) == [local("bob"), local("carol")], r

    r = verify(host, "-v", "alice")
    assert inline(fwd, 3, "forwarding to bob, carol") in r.stdout.split("\n"), r

    r = verify(host, "\\alice")
    got = deliverable(r)
    assert len(got) == 1 and got[0][0] == "\\alice", r
    assert re.fullmatch(r"mailer local, user \\?alice", got[0][1]), r

    # bob has no ~/.forward: the second entry of the path.
    host.write(os.path.join(host.tmp, "fwd", "bob"), "solo\n", owner="bob")
    r = verify(host, "bob")
    assert deliverable(r) == [local("solo")], r

    # carol has both: only the first is read.
    forwardfile(host, "carol", "dave\n")
    host.write(os.path.join(host.tmp, "fwd", "carol"), "solo\n", owner="carol")
    r = verify(host, "carol")
    assert deliverable(r) == [local("dave")], r


# Without a J option the forward path is $z/.forward.
def test_default_forward_path(host):
    setup(host)
    host.etc["quorvane.cf"] = re.sub(r"^OJ.*\n", "", host.etc["quorvane.cf"], flags=re.M)
    forwardfile(host, "alice", "bob\n")
    r = verify(host, "alice")
    assert deliverable(r) == [local("bob")], r


# -t takes the recipients from the message's To, Cc and Bcc headers, not
# from a configured default; of a resent message only from its Resent-
# headers; recipients of the command line stay.
def test_recipients_from_headers(host):
    setup(host)
    host.etc["quorvane.cf"] += "HCc: carol\n"
    message = "To: alice, bob\nBcc: solo\nSubject: dave\n\nbody\n"
    r = host.run([host.quorvane, "-bv", "-t"], stdin=message)
    assert sorted(deliverable(r)) == [local("alice"), local("bob"), local("solo")], r
    assert r.status == 0, r

    r = host.run([host.quorvane, "-bv", "-t", "carol"], stdin=message)
    assert sorted(deliverable(r)) == [local(u) for u in ("alice", "bob", "carol", "solo")], r

    resent = "To: alice\nResent-To: bob\nResent-Cc: solo\n\nbody\n"
    r = host.run([host.quorvane, "-bv", "-t"], stdin=resent)
    assert sorted(deliverable(r)) == [local("bob"), local("solo")], r

    # Without -t the headers give nothing.
    r = host.run([host.quorvane, "-bv"], stdin=message)
    assert deliverable(r) == [], r


# A forward file owned by another user is not read: the user gets the mail.
def test_forward_file_of_another_owner_skipped(host):
    setup(host)
    forwardfile(host, "alice", "bob\n", owner="bob")
    r = verify(host, "alice")
    assert deliverable(r) == [local("alice")], r


# Programs and files from forward files: refused for a user without a valid
# shell and from a world-writable file; a file must be in a directory that
# the user may write.
def test_forward_safety(host):
    queue = setup(host)
    spool = os.path.join(host.tmp, "spool")
    dfwd = forwardfile(host, "dave", "|/bin/cat\n")
    cfwd = forwardfile(host, "carol", f"|/bin/cat\n{spool}/carol\n", mode=0o666)
    r = verify(host, "dave")
    assert inline(dfwd, 1, "|/bin/cat... User dave@testhost.example.org doesn't have a valid "
                  "shell for mailing to programs") in r.stdout.split("\n"), r
    assert deliverable(r) == [], r

    r = verify(host, "carol")
    out = r.stdout.split("\n")
    assert inline(cfwd, 1, "|/bin/cat... Address carol is unsafe for mailing to programs") in out, r
    assert inline(cfwd, 2, f"{spool}/carol... Address carol is unsafe for mailing to files") in out, r
    assert deliverable(r) == [], r

    # alice has a valid shell and a safe file: the program is deliverable;
    # of the files, the one in a directory she may not write is refused.
    host.mkdir(os.path.join(host.tmp, "rootdir"), mode=0o755)
    host.mkdir(os.path.join(host.tmp, "alicedir"), mode=0o755, owner="alice")
    ok = os.path.join(host.tmp, "alicedir", "mbox")
    refused = os.path.join(host.tmp, "rootdir", "mbox")
    afwd = forwardfile(host, "alice", f"|/bin/cat\n{ok}\n{refused}\n")
    # The program is not set-user-id here: alice's run needs a queue
    # directory she may write (every run creates its transcript there).
    os.chmod(queue, 0o1777)
    r = verify(host, "alice", user="alice")
    got = dict(deliverable(r))
    assert re.fullmatch(r"mailer prog, user \|?/bin/cat", got.get("|/bin/cat", "")), r
    assert got.get(ok) == f"mailer *file*, user {ok}", r
    assert refused not in got, r
    assert inline(afwd, 3, f"{refused}... Can't create output: Permission denied") \
        in r.stdout.split("\n"), r


# The any-shell entry of /etc/shells makes every shell valid.
def test_any_shell_entry(host):
    setup(host)
    host.etc["shells"] = "# shells\n/bin/sh\n/QUORVANE/ANY/SHELL/\n"
    forwardfile(host, "dave", "|/bin/cat\n")
    r = verify(host, "dave")
    got = deliverable(r)
    assert len(got) == 1 and got[0][0] == "|/bin/cat", r
    assert re.fullmatch(r"mailer prog, user \|?/bin/cat", got[0][1]), r


# Include files named in an alias: comments and empty lines skipped.
def test_include_file(host):
    lst = os.path.join(host.tmp, "list.txt")
    setup(host, f"list: :include:{lst}\n")
    host.write(lst, "# members\nalice\n\nbob, carol\n")
    r = verify(host, "list")
    assert sorted(deliverable(r)) == [local("alice"), local("bob"), local("carol")], r
    assert r.status == 0, r

    r = verify(host, "-v", "list")
    assert f"including file {lst}" in [line.split("... ", 1)[-1] for line in r.stdout.split("\n")], r
    assert inline(lst, 2, "sending to alice") in r.stdout.split("\n"), r


# Full names match login names with option G: blanks written as "_"; a full
# name without a blank never matches; -oGF switches it off.
def test_full_name_matching(host):
    setup(host)
    r = verify(host, "-v", "Alice_Example")
    assert deliverable(r) == [local("Alice_Example", "alice")], r
    assert said(r, "sending to login name alice"), r

    r = verify(host, "Loner")
    assert "Loner... User unknown" in r.stdout.split("\n"), r

    r = verify(host, "-oGF", "Alice_Example")
    assert "Alice_Example... User unknown" in r.stdout.split("\n"), r
    assert deliverable(r) == [], r
