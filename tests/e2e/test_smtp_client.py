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
given up after the connect time-out; -X logs the conversation; an ESMTP
peer's SIZE puts the message's size on MAIL; a connection idle longer than
option K is closed with QUIT; the probe of a cached connection finds a
peer that has gone or gone silent, and a new connection takes the
message; flag a sends EHLO to any peer, and 8BITMIME lifts flag 7; and
a mailer program speaking SMTP gets the same conversation on pipes.

The test host has the bundled configuration, whose smtp mailer takes mail
for other domains, and the peer hosts of peerhosts.py on its loopback
interface; messages are queued with -odq by alice and sent with -q.

Run by harness.py; every test gets a fresh test host (see harness.py)."""

import json
import re
import time

import bundledhost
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


# Replies to RCPT, and whether the recipient is then delivered, kept
# queued or returned to the sender (with the status logged).
RCPT_REPLIES = {"ok@peer1.example": (None, "delivered"),
                "later@peer1.example": ("450 4.2.1 mailbox busy", "queued"),
                "gone@peer1.example": ("550 5.1.1 no such user here", "User unknown"),
                "moved@peer1.example": ("551 5.1.6 user has moved", "User unknown"),
                "full@peer1.example": ("552 5.2.2 mailbox full", "Service unavailable"),
                "bad@peer1.example": ("553 5.1.3 bad mailbox name", "User unknown"),
                "denied@peer1.example": ("554 5.7.1 relaying denied", "Service unavailable")}


def test_mixed_rcpt_replies(host):
    """250, 450, 550, 551, 552, 553 and 554 to the RCPTs of one
    transaction: the accepted recipient gets the message, the deferred one
    stays queued (listed by mailq; the 450 reply logged as the reason),
    the refused ones are returned to the sender with the replies."""
    peerhosts.setup(host)
    peer = smtp_peer(host, PEERS["peer1.example"],
                     rcpt={r: reply for r, (reply, _) in RCPT_REPLIES.items() if reply})
    qid = queue(host, list(RCPT_REPLIES), "Subject: mixed\n\nTo seven.\n")
    run_queue(host, status=None)

    assert rcpt_commands(peer) == sorted(RCPT_REPLIES), peer.transcript()
    [msg] = peer.messages()
    assert msg["rcpt_tos"] == ["ok@peer1.example"], (msg, peer.transcript())
    # The return to the sender is delivered by a background child: wait.
    wait_for(lambda: queue_ids(host) == [qid])
    assert queue_ids(host) == [qid], (listing(host), delivery_lines(host))
    text = listing(host)
    for rcpt, (reply, outcome) in RCPT_REPLIES.items():
        assert (rcpt in text) == (outcome == "queued"), (rcpt, text)
    # The 450 reply is the reason the delivery of that recipient was put off.
    assert [l for l in delivery_lines(host)
            if "later@peer1.example" in l and "stat=Deferred: 450 4.2.1 mailbox busy" in l], \
        delivery_lines(host)
    assert wait_for(lambda: has_mail(host, "alice", "denied@peer1.example")), queue_files(host)
    returned = mailbox(host, "alice")
    for rcpt, (reply, outcome) in RCPT_REPLIES.items():
        if outcome not in ("delivered", "queued"):
            assert reply in returned, (reply, returned)
            assert [l for l in delivery_lines(host) if f"to={rcpt}," in l and f"stat={outcome}" in l], \
                (rcpt, delivery_lines(host))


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
    # Each transaction after the first follows the RSET that probed the
    # connection.
    verbs = [c.split()[0].upper() for c in peer.connections()[0]["commands"]]
    mails = [n for n, v in enumerate(verbs) if v == "MAIL"]
    assert len(mails) == 20 and all(verbs[n - 1] == "RSET" for n in mails[1:]), verbs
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


GREETING = "220 raw.example"
HELO = "250 raw.example"
TRANSACTION = ["250 ok", "250 ok", "354 go", "250 taken"]


def sizes(n):
    """Message n of a run's test: bodies of growing size, so that the queue
    run (smallest first) takes them in order."""
    return f"Subject: message {n}\n\n" + "x" * (200 * 4 ** n) + "\n"


def test_idle_connection_closed_after_the_cache_timeout(host):
    """With K one second, the connection to peer1 waits idle while peer2
    takes three seconds over its message: it is closed with QUIT, and the
    run's next message for peer1 has a new connection."""
    peerhosts.setup(host)
    one = smtp_peer(host, PEERS["peer1.example"])
    two = peerhosts.raw_peer(host, PEERS["peer2.example"],
                             [GREETING, HELO, "250 ok", "250 ok", "354 go",
                              {"after": 3, "reply": "250 taken"}, "221 bye"])
    for n, rcpt in enumerate(["a@peer1.example", "b@peer2.example", "c@peer1.example"]):
        queue(host, [rcpt], sizes(n))
    run_queue(host, "-oK1s")
    first, second = one.connections()
    assert [m["rcpt_tos"] for m in first["messages"]] == [["a@peer1.example"]], one.transcript()
    assert first["commands"][-1].upper() == "QUIT" and first["closed"], one.transcript()
    assert [m["rcpt_tos"] for m in second["messages"]] == [["c@peer1.example"]], one.transcript()
    assert [m["rcpt_tos"] for m in two.messages()] == [["b@peer2.example"]], two.transcript()
    assert queue_files(host) == [], listing(host)


def test_probe_replaces_a_dead_connection(host):
    """A cached connection the peer closed after its message, and one whose
    peer no longer answers (the probe's misc time-out, 2 s here): the probe
    of the next message finds each dead, a new connection takes the
    message, and every message arrives once."""
    peerhosts.setup(host)
    peer = peerhosts.raw_peer(host, PEERS["peer1.example"],
                              [GREETING, HELO, *TRANSACTION],
                              [GREETING, HELO, *TRANSACTION, "silent"],
                              [GREETING, HELO, *TRANSACTION, "221 bye"])
    rcpts = ["a@peer1.example", "b@peer1.example", "c@peer1.example"]
    for n, rcpt in enumerate(rcpts):
        queue(host, [rcpt], sizes(n))
    run_queue(host, "-ormisc=2s")
    conns = peer.connections()
    assert [[m["rcpt_tos"] for m in c["messages"]] for c in conns] == [[[r]] for r in rcpts], \
        peer.transcript()
    assert conns[1]["commands"][-1].upper() == "RSET", peer.transcript()
    assert len([l for l in delivery_lines(host) if "stat=Sent" in l]) == 3, delivery_lines(host)
    assert queue_files(host) == [], listing(host)


def mailer_flags(extra):
    """The bundled configuration with more flags for its smtp mailer."""
    text = bundledhost.bundled()
    assert "Msmtp,	P=[IPC], F=mDFMuXCL," in text
    return text.replace("Msmtp,	P=[IPC], F=mDFMuXCL,", f"Msmtp,	P=[IPC], F=mDFMuXCL{extra},")


def test_ehlo_with_flag_a(host):
    """With flag a the client sends EHLO whatever the greeting says; a 500
    to it has HELO follow, and the message goes out."""
    peerhosts.setup(host, cf=mailer_flags("a"))
    peer = peerhosts.raw_peer(host, PEERS["peer1.example"],
                              [GREETING, "500 5.5.1 what is EHLO", HELO, *TRANSACTION, "221 bye"])
    queue(host, ["u@peer1.example"], "Subject: extended\n\nHello.\n")
    run_queue(host)
    [conn] = peer.connections()
    assert [c.split()[0] for c in conn["commands"][:3]] == ["EHLO", "HELO", "MAIL"], peer.transcript()
    assert len(conn["messages"]) == 1
    assert queue_files(host) == [], listing(host)


def test_8bitmime_clears_the_seven_bit_flag(host):
    """A mailer with flag 7 strips the eighth bit of what it sends, except
    over a connection whose EHLO reply lists 8BITMIME."""
    peerhosts.setup(host, cf=mailer_flags("7"))
    esmtp = peerhosts.raw_peer(host, PEERS["peer1.example"],
                               [{"raw": "220-raw.example\r\n220 ESMTP here\r\n"},
                                {"raw": "250-raw.example\r\n250 8BITMIME\r\n"},
                                *TRANSACTION, "221 bye"])
    plain = smtp_peer(host, PEERS["peer2.example"])
    body = "Caf\xe9 cr\xe8me.\n"
    queue(host, ["u@peer1.example", "v@peer2.example"],
          ("Subject: eight bits\n\n" + body).encode("latin-1"))
    run_queue(host)
    [eight], [seven] = esmtp.messages(), plain.messages()
    assert split_message(esmtp.data(eight))[1] == body.replace("\n", "\r\n").encode("latin-1")
    assert split_message(plain.data(seven))[1] == b"Cafi crhme.\r\n", plain.data(seven)


# A mailer program that speaks SMTP on its standard input and output: it
# greets, takes one transaction (refusing every recipient in mode "refuse";
# ending at once, without a word, in mode "mute"), records the commands, the
# data and its arguments as JSON in the file its second argument names, and
# ends after QUIT.
PIPE_PEER = r"""
import json, sys
mode, record = sys.argv[1], sys.argv[2]
inp, out = sys.stdin.buffer, sys.stdout.buffer
log = {"argv": sys.argv[3:], "commands": [], "data": None}


def save():
    with open(record, "w") as f:
        json.dump(log, f)


def say(text):
    out.write(text.encode() + b"\r\n")
    out.flush()


save()
if mode == "mute":
    sys.exit(0)
say("220 pipe.example ready")
while True:
    line = inp.readline()
    if not line:
        break
    command = line.rstrip(b"\r\n").decode("latin-1")
    log["commands"].append(command)
    save()
    verb = command.split(" ", 1)[0].upper()
    if verb in ("EHLO", "HELO"):
        say("250 pipe.example")
    elif verb == "RCPT" and mode == "refuse":
        say("550 5.1.1 no such user")
    elif verb == "DATA":
        say("354 go")
        data = b""
        while True:
            line = inp.readline()
            if not line or line == b".\r\n":
                break
            data += line[1:] if line.startswith(b".") else line
        log["data"] = data.decode("latin-1")
        save()
        say("250 taken")
    elif verb == "QUIT":
        say("221 bye")
        break
    else:
        say("250 ok")
save()
"""


def test_program_speaking_smtp_on_pipes(host):
    """A mailer whose template has no $u gets the message by SMTP on a pair
    of pipes: every recipient of the batch in one transaction, the body as
    given, QUIT at the end; a program that refuses the recipients has them
    returned, and one that ends without a greeting keeps the message
    queued."""
    record = "/tmp/pipe-peer.json"
    text = bundledhost.bundled()
    smtp = "Msmtp,\tP=[IPC], F=mDFMuXCL, R=21, E=\\r\\n,\n\tA=IPC $h\n"
    assert smtp in text
    piped = (f"Msmtp,\tP=/usr/bin/python3, F=mDFMuXCL, R=21, E=\\r\\n,\n"
             f"\tA=python3 /tmp/pipe-peer.py MODE {record} $h\n")
    peerhosts.setup(host, cf=text.replace(smtp, piped))
    host.write("/tmp/pipe-peer.py", PIPE_PEER)

    def peer_record():
        return json.loads(host.read(record))

    # Each case: the mode the program runs in, then what became of the message.
    mode = "MODE"
    for next_mode, outcome in (("deliver", "delivered"), ("refuse", "returned"), ("mute", "queued")):
        r = host.run(["sed", "-i", f"s|pipe-peer.py {mode} |pipe-peer.py {next_mode} |",
                      "/etc/quorvane.cf"])
        assert r.status == 0, r
        mode = next_mode
        host.run(["rm", "-f", record])
        qid = queue(host, ["ann@peer1.example", "ben@peer1.example"], f"Subject: {mode}\n\n" + BODY)
        run_queue(host, status=None)
        log = peer_record()
        assert log["argv"] == ["peer1.example"], log
        if outcome == "delivered":
            verbs = [c.split()[0].upper() for c in log["commands"]]
            assert verbs == ["HELO", "MAIL", "RCPT", "RCPT", "DATA", "QUIT"], log
            assert split_message(log["data"].encode("latin-1"))[1] == \
                BODY.replace("\n", "\r\n").encode(), log
            assert qid not in queue_ids(host), listing(host)
        elif outcome == "returned":
            assert not [c for c in log["commands"] if c.upper() == "DATA"], log
            assert wait_for(lambda: qid not in queue_ids(host) and has_mail(host, "alice", "refuse")), \
                listing(host)
            assert "550 5.1.1 no such user" in mailbox(host, "alice")
        else:
            assert log["commands"] == [], log
            assert qid in queue_ids(host), listing(host)
            lines = [l for l in delivery_lines(host) if "to=ann@peer1.example" in l and "stat=Deferred" in l]
            assert lines, delivery_lines(host)
