"""test_smtp_clients - real SMTP clients talking to `quorvane -bs`: swaks
on a pipe, whose message is queued (-odq) or delivered to the mailbox
(-odi); Python's smtplib on a socket pair, with a 10 MB message that
arrives whole and a message to 500 recipients (aliases of three users),
whose control file lists all 500 and whose delivery gives each user one
copy; and a server started by a program that ignores the child signal, as
swaks does, which must still wait for its transaction children.

Run by harness.py; every test gets a fresh test host (see harness.py)."""

import hashlib
import json
import re

from bundledhost import QUEUE, mailbox, setup
from smtppeers import PYTHON, assert_queue_whole, control_recipients, queue_ids, syserr_lines

SENDER = "alice@testhost.example.org"
ALICE_ENV = {"PATH": "/usr/bin:/bin", "HOME": "/tmp", "USER": "alice", "LOGNAME": "alice"}


def swaks(host, mode, *args):
    r = host.run(["swaks", "--pipe", f"{host.quorvane} {mode} -bs", "--from", SENDER,
                  "--to", "bob", "--header", "Subject: by swaks",
                  "--body", "Sent by swaks.\n.a leading dot\nlast line\n", *args],
                 user="alice", env={**ALICE_ENV, **host.sanitizer_env()})
    assert r.status == 0, r
    # Every reply positive: "<**" marks an error reply in swaks' transcript.
    assert not [l for l in r.stdout.split("\n") if l.startswith("<**")], r.stdout
    assert re.search(r"^<-  221 testhost\.example\.org closing connection", r.stdout, re.M), r.stdout
    return r


def test_swaks_on_a_pipe(host):
    setup(host)
    swaks(host, "-odq")
    (qid,) = queue_ids(host)
    assert control_recipients(host, qid) == ["<bob>"]
    qf = host.read(f"{QUEUE}/qf{qid}").decode()
    assert f"S<{SENDER}>\n" in qf and "HSubject: by swaks\n" in qf, qf
    assert "with ESMTP id" in qf, qf
    # swaks ends the body with two empty lines of its own.
    assert host.read(f"{QUEUE}/df{qid}") == b"Sent by swaks.\n.a leading dot\nlast line\n\n\n"
    assert_queue_whole(host)

    swaks(host, "-odi")
    box = mailbox(host, "bob")
    assert box.count("\nSubject: by swaks\n") == 1, box
    assert "\n\nSent by swaks.\n.a leading dot\nlast line\n" in box, box
    assert queue_ids(host) == [qid]
    assert syserr_lines(host) == []


# Started with the child signal ignored (inherited through exec, as from
# swaks), the server must still learn how its transaction children ended.
IGNORE_CHLD = ("import os, signal, sys; signal.signal(signal.SIGCHLD, signal.SIG_IGN); "
               "os.execv(sys.argv[1], sys.argv[1:])")


def test_server_started_with_the_child_signal_ignored(host):
    setup(host)
    head = b"HELO client.example\r\nMAIL FROM:<alice>\r\nRCPT TO:<bob>\r\n"
    # A whole transaction, then QUIT; and QUIT inside a transaction, which
    # ends the conversation from the child.
    for tail, last in ((b"DATA\r\n.\r\nQUIT\r\n", "250 \\S+ Message accepted for delivery"),
                       (b"QUIT\r\n", "250 <bob>\\.\\.\\. Recipient ok")):
        r = host.run([PYTHON, "-c", IGNORE_CHLD, host.quorvane, "-odq", "-bs"], stdin=head + tail)
        lines = r.stdout.split("\r\n")
        assert re.fullmatch(last, lines[-3]) and lines[-2:] == [
            "221 testhost.example.org closing connection", ""], r.stdout
        assert r.status == 0, r
    assert syserr_lines(host) == []


# smtplib on one end of a socket pair, `quorvane -bs` on the other.  Standard
# input: a JSON object with the server's argv, the sender, the recipients,
# and the message text or {"lines": N} for a generated body of N lines.
# Standard output: a JSON object with the replies and the server's status.
SMTPLIB = r"""
import json, smtplib, socket, subprocess, sys
job = json.load(sys.stdin)
ours, theirs = socket.socketpair()
server = subprocess.Popen(job["argv"], stdin=theirs, stdout=theirs)
theirs.close()
message = job["message"]
if isinstance(message, dict):
    message = "Subject: big\nTo: bob\n\n" + "".join(
        (".dot " if i % 1000 == 0 else "") + f"{i:07d} " + "0123456789abcdef" * 4 + "\n"
        for i in range(message["lines"]))
s = smtplib.SMTP(local_hostname="client.example")
s.sock = ours
greeting = s.getreply()
ehlo = s.ehlo()
size = s.esmtp_features.get("size")
# The transaction step by step, so that the text goes out as it is: MAIL
# with the size, every RCPT, and DATA unless all were refused.
s.mail(job["from"], [f"size={len(message)}"] if size is not None else [])
refused = {}
for rcpt in job["to"]:
    code, text = s.rcpt(rcpt)
    if code not in (250, 251):
        refused[rcpt] = [code, text.decode()]
if len(refused) < len(job["to"]):
    code, text = s.data(message)
    assert code == 250, (code, text)
quit = s.quit()
print(json.dumps({"greeting": greeting[1].decode(), "ehlo": [ehlo[0], ehlo[1].decode()],
                  "size": size, "refused": refused,
                  "quit": [quit[0], quit[1].decode()], "status": server.wait()}))
"""


def smtplib_send(host, mode, to, message):
    job = {"argv": [host.quorvane, mode, "-bs"], "from": SENDER, "to": to, "message": message}
    r = host.run([PYTHON, "-c", SMTPLIB], stdin=json.dumps(job), timeout=240)
    assert r.status == 0, r
    out = json.loads(r.stdout)
    assert out["refused"] == {} and out["status"] == 0, out
    assert out["quit"] == [221, "testhost.example.org closing connection"], out
    return out


def big_body(lines):
    """The body the SMTPLIB script generates for {"lines": lines}."""
    return "".join((".dot " if i % 1000 == 0 else "") + f"{i:07d} " + "0123456789abcdef" * 4
                   + "\n" for i in range(lines))


def digest(data):
    return hashlib.sha256(data).hexdigest()


def test_smtplib_on_a_socket_pair(host):
    setup(host)
    out = smtplib_send(host, "-odq", ["bob"], "Subject: by smtplib\nTo: bob\n\nSmall one.\n")
    assert "ESMTP spoken here" in out["greeting"], out
    assert out["ehlo"][0] == 250 and out["size"] == "10485760", out
    (qid,) = queue_ids(host)
    assert control_recipients(host, qid) == ["<bob>"]
    assert host.read(f"{QUEUE}/df{qid}") == b"Small one.\n"

    # About 10 MB (under the configured limit of 10485760), delivered at once.
    lines = 136000
    body = big_body(lines).encode()
    assert 9_900_000 < len(body) < 10_000_000
    smtplib_send(host, "-odi", ["bob"], {"lines": lines})
    box = host.read("/var/mail/bob")
    head, got = box.split(b"\n\n", 1)
    assert b"\nSubject: big\n" in head, head[:2000]
    # The mailbox ends the message with an empty line.
    assert len(got) == len(body) + 1 and digest(got) == digest(body + b"\n"), (len(got), len(body))
    assert queue_ids(host) == [qid]
    assert_queue_whole(host)
    assert syserr_lines(host) == []


def test_smtplib_to_500_recipients(host):
    names = [f"member{n:03d}" for n in range(1, 501)]
    users = ("alice", "bob", "carol")
    setup(host, aliases="".join(f"{name}: {users[n % 3]}\n" for n, name in enumerate(names)))
    message = "Subject: to many\nTo: members:;\n\nOne for all.\n"

    # Queued: the control file names every recipient as given, in order.
    smtplib_send(host, "-odq", names, message)
    (qid,) = queue_ids(host)
    assert control_recipients(host, qid) == [f"<{name}>" for name in names]
    assert_queue_whole(host)

    # Delivered at once: the aliases expand at RCPT, and each user gets
    # the message once.
    smtplib_send(host, "-odi", names, message)
    for user in users:
        box = mailbox(host, user)
        assert box.count("\nSubject: to many\n") == 1 and "\n\nOne for all.\n" in box, (user, box)
    assert queue_ids(host) == [qid]
    assert syserr_lines(host) == []
