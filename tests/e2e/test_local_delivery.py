"""test_local_delivery - mail delivered on one host, as users see it: a
message submitted with -odi by a user lands in the mailboxes of local
recipients through the local delivery agent and the bundled configuration,
whole and readable by a mail reader (s-nail, which also submits through the
program); programs and files reached through aliases and forward files run
and are written as the right user; a mailer's exit codes and signals give
their status texts and log lines; the statistics file counts deliveries; the
hop limit refuses a message; the agent's refusals reach the sender.

The program is installed set-user-id root on these hosts, as a mail system
is, with the bundled configuration as /etc/quorvane.cf.

Run by harness.py; every test gets a fresh test host (see harness.py)."""

import os
import re
import struct

from bundledhost import MAILERS, MESSAGE, delivery_lines, mailbox, queue_files, setup, submit


def test_message_reaches_two_mailboxes(host):
    setup(host)
    r = submit(host, ["bob", "carol"])
    assert r.status == 0, r
    for user, uid in (("bob", 1001), ("carol", 1002)):
        box = mailbox(host, user)
        st = host.run(["stat", "-c", "%u %a", f"/var/mail/{user}"]).stdout.split()
        assert st == [str(uid), "600"], st
        # One message: the "From " line first, the headers the configuration
        # adds, the body with its "From " line escaped, an empty line last.
        assert re.match(r"From alice@testhost\.example\.org +\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n",
                        box), box
        head, body = box.split("\n\n", 1)
        for header in ("Return-Path: <alice@testhost.example.org>", "Subject: greetings",
                       "From: Alice Example <alice@testhost.example.org>"):
            assert header in head.split("\n"), head
        assert re.search(r"^Date: ", head, re.M) and re.search(r"^Message-Id: <", head, re.M), head
        assert body == "Hello there.\n>From the start of a line.\nBye.\n\n", body
    assert queue_files(host) == []
    lines = delivery_lines(host)
    for user in ("bob", "carol"):
        assert any(re.search(rf": to={user}, ctladdr=alice \(1000/1000\), delay=\d\d:\d\d:\d\d, "
                             r"mailer=local, stat=Sent$", l) for l in lines), lines

    # A mail reader lists the message and prints its body.
    r = host.run(["s-nail", "-N", "-H", "-f", "/var/mail/bob"], user="bob")
    assert r.status == 0 and "greetings" in r.stdout and "Alice Example" in r.stdout, r
    r = host.run(["s-nail", "-N", "-R", "-f", "/var/mail/bob"], stdin="print 1\nquit\n",
                 user="bob", env={"HOME": "/tmp", "PATH": "/usr/bin:/bin", "TERM": "dumb"})
    assert "Hello there." in r.stdout and "Bye." in r.stdout, r


def test_mail_reader_submits_through_the_program(host):
    setup(host)
    r = host.run(["s-nail", "-S", f"mta={host.quorvane}", "-S", "mta-arguments=-odi", "-S",
                  "sendwait", "-s", "from s-nail",
                  "bob"], stdin="Sent by a mail reader.\n", user="alice",
                 env={"HOME": "/tmp", "PATH": "/usr/bin:/bin", "USER": "alice", "LOGNAME": "alice"})
    assert r.status == 0, r
    box = mailbox(host, "bob")
    assert "Subject: from s-nail" in box and "Sent by a mail reader.\n" in box, box


def test_program_recipients(host):
    """A program of an alias runs as the default user in /; one of a forward
    file as the file's owner in the owner's home; each gets the message on
    its standard input and the argument vector of the prog mailer."""
    out = os.path.join(host.tmp, "out")
    os.mkdir(out)
    os.chmod(out, 0o1777)
    record = os.path.join(host.tmp, "record")
    with open(record, "w") as f:
        f.write("#!/bin/sh\n"
                f"exec > {out}/$1\n"
                "id -u; pwd; echo \"$*\"; cat\n")
    os.chmod(record, 0o755)
    setup(host, aliases=f"runit: \"|{record} alias x y\"\n")
    host.write(os.path.join(host.tmp, "home", "bob", ".forward"), f"\"|{record} forward\"\n",
               owner="bob")
    r = submit(host, ["runit", "bob"])
    assert r.status == 0, r
    alias = open(os.path.join(out, "alias")).read().split("\n")
    assert alias[:3] == ["1", "/", "alias x y"], alias
    assert alias[3].startswith("From alice@testhost.example.org "), alias
    assert "Hello there." in alias, alias
    fwd = open(os.path.join(out, "forward")).read().split("\n")
    assert fwd[:3] == ["1001", os.path.join(host.tmp, "home", "bob"), "forward"], fwd


def test_file_recipients(host):
    """A new file is created with the file mode as the default user; an
    executable file is refused with 73; a set-user-id file is written as its
    owner and keeps its mode."""
    files = os.path.join(host.tmp, "files")
    os.mkdir(files)
    os.chmod(files, 0o1777)
    new, exe, suid = (os.path.join(files, n) for n in ("new", "exe", "suid"))
    with open(exe, "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(exe, 0o755)
    with open(suid, "w") as f:
        f.write("before\n")
    os.chown(suid, 1001, 1001)
    os.chmod(suid, 0o4600)
    setup(host, aliases=f"tonew: {new}\ntoexe: {exe}\ntosuid: {suid}\n")

    r = submit(host, ["tonew", "tosuid"])
    assert r.status == 0, r
    st = os.stat(new)
    assert (st.st_uid, st.st_mode & 0o7777) == (1, 0o600), st
    text = open(new).read()
    assert text.startswith("From alice@testhost.example.org ") and text.endswith("Bye.\n\n"), text
    st = os.stat(suid)
    assert (st.st_uid, st.st_mode & 0o7777) == (1001, 0o4600), st
    assert open(suid).read().startswith("before\nFrom alice@")

    r = submit(host, ["toexe"])
    assert r.status == 73, r
    assert "Can't create output" in r.stdout + r.stderr, r
    assert open(exe).read() == "#!/bin/sh\n"
    assert any(re.search(rf"to={re.escape(exe)}, .*mailer=\*file\*, stat=Can't create output", l)
               for l in delivery_lines(host)), delivery_lines(host)


def test_mailer_statuses(host):
    """Exit codes 67 and 69 fail the recipient, 75 and a signal defer it,
    each with its text, its log line and the program's exit status."""
    setup(host, aliases=("e67: \"|exit 67\"\ne69: \"|exit 69\"\ne75: \"|exit 75\"\n"
                         "sig: \"|kill -9 $$\"\n"))
    cases = [("e67", "|exit 67", 67, "User unknown"), ("e69", "|exit 69", 69, "Service unavailable"),
             ("e75", "|exit 75", None, "Deferred"), ("sig", "|kill -9 $$", None, "Deferred")]
    for name, prog, status, text in cases:
        r = submit(host, [name])
        if status is not None:  # a deferral is shown only in verbose mode
            assert f'"{prog}"... {text}' in r.stdout, (name, r)
            assert r.status == status, (name, r)
        line = f'to="{prog}", delay='
        assert any(line in l and l.endswith(f", mailer=prog, stat={text}")
                   for l in delivery_lines(host)), (name, delivery_lines(host))
    r = submit(host, ["sig"])
    assert "mailer prog died with signal 11" in r.stdout + r.stderr, r


def test_statistics_count_each_mailer(host):
    sinks = os.path.join(host.tmp, "sinks")
    os.mkdir(sinks)
    os.chmod(sinks, 0o1777)
    setup(host, aliases=f"sink: {sinks}/sink\n")
    assert submit(host, ["bob", "carol"]).status == 0
    assert submit(host, ["sink"], stdin="x" * 3000 + "\n").status == 0
    data = host.read("/etc/quorvane.st")
    assert len(data) == 408, len(data)
    fields = struct.unpack(f"=iHH{MAILERS}i{MAILERS}i{MAILERS}i{MAILERS}i", data)
    msgsto = fields[3 + 2 * MAILERS:3 + 3 * MAILERS]
    kbytesto = fields[3 + 3 * MAILERS:]
    msgsfrom = fields[3:3 + MAILERS]
    assert sorted(n for n in msgsto if n) == [1, 2], msgsto  # *file* once, local twice
    assert sum(msgsfrom) == 2, msgsfrom
    assert sum(kbytesto) >= 4, kbytesto


def test_hop_limit(host):
    """Our own Received header counts: 24 others make 25 hops, 25 are one
    too many: refused, returned to the sender (mailed back, -oem) with the
    554 text, and removed from the queue."""
    setup(host)
    received = "".join(f"Received: from relay{i}.example by x\n" for i in range(25))
    r = submit(host, ["-oem", "bob"], stdin=received + MESSAGE)
    assert any("too many hops 26 (25 max): from alice via localhost, to bob" in l.text
               for l in host.syslog()), host.syslog()
    assert host.run(["test", "-e", "/var/mail/bob"]).status != 0
    returned = mailbox(host, "alice")
    assert "Subject: Returned mail: too many hops 26 (25 max)" in returned, returned
    assert queue_files(host) == [], queue_files(host)
    r = submit(host, ["bob"], stdin="".join(received.splitlines(True)[:24]) + MESSAGE)
    assert r.status == 0, r
    assert "Hello there." in mailbox(host, "bob")


def test_agent_refusal_reaches_the_sender(host):
    """A mailbox that is a symbolic link is refused by the agent: the sender
    sees its reason and status 73, and the link's target is unchanged."""
    setup(host)
    host.write("/tmp/target", "precious\n", owner="bob", mode=0o600)
    assert host.run(["ln", "-s", "/tmp/target", "/var/mail/bob"]).status == 0
    r = submit(host, ["bob"])
    assert r.status == 73, r
    assert "symbolic link" in r.stdout + r.stderr, r
    assert host.read("/tmp/target") == b"precious\n"
    assert any("mailer=local, stat=Can't create output" in l for l in delivery_lines(host))


def test_full_spool_defers_and_keeps_the_mailbox(host):
    """With the mail spool full, the agent's write fails: the recipient is
    deferred (the log line says so), the mailbox is byte for byte what it
    was, and the message's data file stays in the queue."""
    setup(host)
    r = host.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=2775,gid=8", "spool", "/var/mail"])
    assert r.status == 0, r
    old = ("From someone Thu Jan  1 00:00:00 2026\nSubject: old\n\n" + "o" * 70 + "\n") * 300
    host.write("/var/mail/bob", old, owner="bob", mode=0o600)
    r = submit(host, ["bob"], stdin=MESSAGE + ("y" * 79 + "\n") * 2000)
    assert "No space left on device" in r.stdout + r.stderr, r
    assert host.read("/var/mail/bob") == old.encode()
    assert any("to=bob, " in l and "mailer=local, stat=Deferred" in l
               for l in delivery_lines(host)), delivery_lines(host)
    assert any(name.startswith("df") for name in queue_files(host)), queue_files(host)
