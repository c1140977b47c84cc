"""test_smtp_client - delivery to other hosts by SMTP: a queue run sends a
message for two hosts over two connections, each recipient once, the
body byte for byte (lines starting with a dot included) after a Received
header; mixed RCPT replies in one transaction deliver, keep queued and
return to the sender recipient by recipient; one cached connection
carries twenty messages of a run, and twenty connections are made with
the cache switched off (-ok0); a host whose every address refuses keeps
the message queued with the connection error as its status until a later
run delivers it once; and of a name with three addresses, the third is
used when the first two refuse, and a first address that never answers is
given up after the connect time-out; -X logs the conversation; and each
refusal or loss of the peer after the greeting (and a peer that never
greets) keeps the message queued or returns it as its kind says; an ESMTP
peer's SIZE puts the message's size on MAIL.

The test host has the bundled configuration, whose smtp mailer takes mail
for other domains, and the peer hosts of peerhosts.py on its loopback
interface; messages are queued with -odq by alice and sent with -q.

Run by harness.py; every test gets a fresh test host (see harness.py)."""

import re
import time

import peerhosts
from bundledhost import delivery_lines, mailbox, queue_files
from peerhosts import (PEERS, THREE_ADDRESSES, has_mail, listing, queue, rcpt_commands, run_queue,
                       smtp_peer, split_message, wait_for)
from smtppeers import queue_ids

SENDER = "alice@testhost.example.org"


# Lines the client must stuff or leave alone: a lone dot, dots at the
# start, a line starting with "From ", blanks at both ends, empty lines.
BODY = ("First line.\n"
        ".\n"
        ".A line that starts with a dot\n"
        "..two dots\n"
        "From the start of a line.\n"
        "   indented, blanks after   \n"
        "\n"
        "\n"
        "Last line.\n")


def test_message_for_two_hosts(host):
    """Two recipients at one host and one at another: one connection to
    each, one transaction each, every recipient given once, the sender
    qualified, the body as sent after a Received header; nothing left
    in the queue, and each connection ended with QUIT."""
    peerhosts.setup(host)
    one = smtp_peer(host, PEERS["peer1.example"])
    two = smtp_peer(host, PEERS["peer2.example"])
    message = ("Subject: to two peers\n"
               "To: ann@peer1.example, ben@peer1.example, cy@peer2.example\n"
               "\n" + BODY)
    queue(host, ["ann@peer1.example", "ben@peer1.example", "cy@peer2.example"], message)
    run_queue(host)

    assert len(one.connections()) == 1, one.transcript()
    assert len(two.connections()) == 1, two.transcript()
    assert rcpt_commands(one, two) == ["ann@peer1.example", "ben@peer1.example",
                                       "cy@peer2.example"], (one.transcript(), two.transcript())
    [first], [second] = one.messages(), two.messages()
    assert sorted(first["rcpt_tos"]) == ["ann@peer1.example", "ben@peer1.example"], first
    assert second["rcpt_tos"] == ["cy@peer2.example"], second
    for peer, msg in ((one, first), (two, second)):
        assert msg["mail_from"] == SENDER, msg
        head, body = split_message(peer.data(msg))
        assert body == BODY.replace("\n", "\r\n").encode(), (body, peer.transcript())
        assert head.startswith(b"Received: "), head
        assert re.search(rb"(?m)^Subject: to two peers\r?$", head), head
        assert b"\n" not in head.replace(b"\r\n", b""), head
    assert queue_files(host) == [], (queue_files(host), listing(host))
    for peer in (one, two):
        assert peer.wait_closed(), peer.transcript()
        assert peer.connections()[0]["commands"][-1].upper() == "QUIT", peer.transcript()


def test_mixed_rcpt_replies(host):
    """250, 450 and 550 to the RCPTs of one transaction: the accepted
    recipient gets the message, the deferred one stays queued (listed by
    mailq; the 450 reply logged as the reason), the refused one is
    returned to the sender with the reply."""
    peerhosts.setup(host)
    peer = smtp_peer(host, PEERS["peer1.example"],
                     rcpt={"later@peer1.example": "450 4.2.1 mailbox busy",
                           "gone@peer1.example": "550 5.1.1 no such user here"})
    qid = queue(host, ["ok@peer1.example", "later@peer1.example", "gone@peer1.example"],
                "Subject: mixed\n\nTo three.\n")
    run_queue(host, status=None)

    assert rcpt_commands(peer) == ["gone@peer1.example", "later@peer1.example",
                                   "ok@peer1.example"], peer.transcript()
    [msg] = peer.messages()
    assert msg["rcpt_tos"] == ["ok@peer1.example"], (msg, peer.transcript())
    # The return to the sender is delivered by a background child: wait.
    wait_for(lambda: queue_ids(host) == [qid])
    assert queue_ids(host) == [qid], (listing(host), delivery_lines(host))
    text = listing(host)
    assert "later@peer1.example" in text, text
    assert "ok@peer1.example" not in text and "gone@peer1.example" not in text, text
    # The 450 reply is the reason the delivery of that recipient was put off.
    assert [l for l in delivery_lines(host)
            if "later@peer1.example" in l and "stat=Deferred: 450 4.2.1 mailbox busy" in l], \
        delivery_lines(host)
    assert wait_for(lambda: has_mail(host, "alice", "gone@peer1.example")), queue_files(host)
    returned = mailbox(host, "alice")
    assert "no such user here" in returned, returned


def test_connection_reuse(host):
    """Twenty queued messages for one host go over one connection in
    twenty transactions; with the cache switched off (-ok0) the next
    twenty take twenty connections, each with one transaction."""
    peerhosts.setup(host)
    peer = smtp_peer(host, PEERS["peer1.example"])
    first = [f"r{n:02d}@peer1.example" for n in range(20)]
    for rcpt in first:
        queue(host, [rcpt], f"Subject: for {rcpt}\n\nOne of twenty.\n")
    run_queue(host)
    assert len(peer.connections()) == 1, peer.transcript()
    assert sorted(r for m in peer.messages() for r in m["rcpt_tos"]) == first, peer.transcript()
    assert len(peer.messages()) == 20
    assert queue_files(host) == []

    second = [f"s{n:02d}@peer1.example" for n in range(20)]
    for rcpt in second:
        queue(host, [rcpt], f"Subject: for {rcpt}\n\nOne of twenty more.\n")
    run_queue(host, "-ok0")
    conns = peer.connections()
    assert len(conns) == 21, peer.transcript()
    assert [len(c["messages"]) for c in conns[1:]] == [1] * 20, peer.transcript()
    assert sorted(m["rcpt_tos"][0] for c in conns[1:] for m in c["messages"]) == second
    assert queue_files(host) == []
    assert peer.wait_closed(), peer.transcript()


def test_unreachable_host_then_delivered(host):
    """Every address of the host refuses: the message stays queued with
    the connection error as its status; once a peer listens, the next run
    delivers it, once."""
    peerhosts.setup(host)
    qid = queue(host, ["wait@three.example"], "Subject: patience\n\nLater.\n")
    run_queue(host, status=None)
    # The return to the sender is delivered by a background child: wait.
    wait_for(lambda: queue_ids(host) == [qid])
    assert queue_ids(host) == [qid], (listing(host), delivery_lines(host))
    text = listing(host)
    assert re.search(r"Connection refused", text), text
    assert "wait@three.example" in text, text

    peer = smtp_peer(host, THREE_ADDRESSES[0], name="three.example")
    run_queue(host)
    [msg] = peer.messages()
    assert msg["rcpt_tos"] == ["wait@three.example"], peer.transcript()
    assert len(peer.connections()) == 1, peer.transcript()
    assert queue_files(host) == [], listing(host)
    run_queue(host)
    assert len(peer.messages()) == 1, peer.transcript()


def test_third_address(host):
    """Of three.example's three addresses the first two refuse: the
    message goes through the third."""
    peerhosts.setup(host)
    peer = smtp_peer(host, THREE_ADDRESSES[2], name="three.example")
    queue(host, ["u@three.example"], "Subject: third time\n\nLucky.\n")
    run_queue(host)
    [msg] = peer.messages()
    assert msg["rcpt_tos"] == ["u@three.example"], peer.transcript()
    assert queue_files(host) == [], listing(host)


# An address whose packets vanish: routed into one end of a pair of virtual
# interfaces, to a link-layer address nobody has, so that the connection
# attempt is never answered (neither accepted nor refused).
SILENT = "192.0.2.15"


def test_silent_first_address(host):
    """slow.example's first address never answers: that attempt is given up
    after the connect time-out of option r (2 s here) and the message goes
    through the second address."""
    host.etc["hosts"] = host.etc["hosts"] + f"{SILENT}\tslow.example\n{PEERS['peer1.example']}\tslow.example\n"
    peerhosts.setup(host)
    for argv in (["ip", "link", "add", "silent0", "type", "veth", "peer", "name", "silent1"],
                 ["ip", "link", "set", "silent0", "up"], ["ip", "link", "set", "silent1", "up"],
                 ["ip", "route", "add", f"{SILENT}/32", "dev", "silent0"],
                 ["ip", "neigh", "add", SILENT, "lladdr", "02:00:00:00:00:01", "dev", "silent0"]):
        r = host.run(argv)
        if r.status != 0:
            host.skip(f"no virtual interfaces on this host: {r.stderr.strip()}")
    peer = smtp_peer(host, PEERS["peer1.example"], name="slow.example")
    queue(host, ["u@slow.example"], "Subject: patience\n\nAt last.\n")
    start = time.monotonic()
    run_queue(host, "-orconnect=2s")
    took = time.monotonic() - start
    [msg] = peer.messages()
    assert msg["rcpt_tos"] == ["u@slow.example"], peer.transcript()
    assert 2 <= took < 20, took
    assert queue_files(host) == [], listing(host)


def test_traffic_log(host):
    """-X writes the conversation: the connection, each command sent
    (">>>") and each reply line read ("<<<"), every line with the process
    id, the message's final dot as ">>> ."."""
    peerhosts.setup(host)
    peer = smtp_peer(host, PEERS["peer1.example"])
    queue(host, ["ann@peer1.example"], "Subject: logged\n\nWatch me.\n")
    run_queue(host, "-X", "/tmp/traffic")
    assert len(peer.messages()) == 1, peer.transcript()
    lines = host.read("/tmp/traffic").decode().splitlines()
    assert all(re.match(r"\d{5} ", l) for l in lines), lines
    talk = [l[6:] for l in lines]
    assert "== CONNECT peer1.example" in talk, talk
    for expected in (r"<<< 220 peer1\.example", r">>> (EHLO|HELO) testhost\.example\.org",
                     r">>> MAIL From:<alice@testhost\.example\.org>", r">>> RCPT To:<ann@peer1\.example>",
                     r">>> DATA", r"<<< 354 ", r">>> \.$", r">>> QUIT", r"<<< 221 "):
        assert [t for t in talk if re.match(expected, t)], (expected, talk)
    order = [next(i for i, t in enumerate(talk) if re.match(p, t))
             for p in (r"== CONNECT", r">>> MAIL", r">>> RCPT", r">>> DATA", r">>> \.$", r">>> QUIT")]
    assert order == sorted(order), talk


def test_size_from_the_ehlo_reply(host):
    """A peer that greets as ESMTP gets EHLO; the SIZE of its reply makes
    MAIL carry the message's size, and its 552 to a message over the limit
    returns that message without its data being sent."""
    peerhosts.setup(host)
    greeting = {"raw": "220-raw.example hello\r\n220 ESMTP here\r\n"}
    ehlo = {"raw": "250-raw.example\r\n250-8BITMIME\r\n250 SIZE 1000\r\n"}
    peer = peerhosts.raw_peer(host, PEERS["peer1.example"],
                              [greeting, ehlo, "552 5.3.4 message size exceeds fixed limit"],
                              [greeting, ehlo, "250 ok", "250 ok", "354 go", "250 taken", "221 bye"])
    queue(host, ["big@peer1.example"], "Subject: big\n\n" + ("y" * 70 + "\n") * 30)
    run_queue(host, status=None)
    queue(host, ["small@peer1.example"], "Subject: small\n\nShort.\n")
    run_queue(host)
    first, second = peer.connections()
    assert first["commands"][0].startswith("EHLO "), peer.transcript()
    mail = [c for c in first["commands"] if c.upper().startswith("MAIL")]
    assert mail and re.search(r" SIZE=(\d+)$", mail[0]) and int(mail[0].rsplit("=", 1)[1]) > 1000, mail
    assert not [c for c in first["commands"] if c.upper() == "DATA"], peer.transcript()
    assert any(re.match(r"MAIL From:<alice@testhost\.example\.org> SIZE=\d+$", c)
               for c in second["commands"]), peer.transcript()
    assert len(peer.messages()) == 1, peer.transcript()
    assert [l for l in delivery_lines(host) if "to=big@peer1.example," in l and "stat=queued" not in l
            and "Deferred" not in l], delivery_lines(host)
