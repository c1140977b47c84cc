"""test_smtp_replies - what the SMTP client makes of each answer, loss and
silence of the peer: refusals and temporary failures of the greeting,
HELO, MAIL, RCPT, DATA and the final dot; a greeting that claims to be
this host (the loop-back check); a peer that closes the connection at
each step, and during the message; a peer that stops answering, given up after each time-out of
option r; and a peer that reads the message slowly but takes it whole.

The peer is the raw peer of peerhosts.py, one script per connection; the
test host has the bundled configuration, messages are queued with -odq by
alice and sent with -q.  What becomes of the recipient is "queued" (a
temporary failure: the message waits for a later run with the recipient
deferred), "returned" (a permanent one: an error message goes back to
alice) or "delivered".

Run by harness.py; every test gets a fresh test host (see harness.py)."""

import time

import peerhosts
from bundledhost import delivery_lines, queue_files
from peerhosts import PEERS, listing, mail_of, queue, run_queue, split_message, wait_for
from smtppeers import queue_ids

GREETING = "220 raw.example"
HELO = "250 raw.example"
OK = "250 ok"
ESMTP_GREETING = {"raw": "220-raw.example hello\r\n220 ESMTP here\r\n"}
DELIVERED = ["354 go", "250 taken", "221 bye"]

# name, the peer's script after the connection is made, options of the
# queue run, what becomes of the recipient.
CASES = [
    ("greeting 421", ["421 raw.example closing down", "221 bye"], (), "queued"),
    ("greeting 554", ["554 raw.example no mail here", "221 bye"], (), "returned"),
    ("HELO 550", [GREETING, "550 not you", "221 bye"], (), "returned"),
    ("EHLO 500 after an ESMTP greeting",
     [ESMTP_GREETING, "500 what", HELO, OK, OK, *DELIVERED], (), "delivered"),
    ("loops back", ["220 testhost.example.org", "250 testhost.example.org hello", "221 bye"],
     (), "returned"),
    ("MAIL 452", [GREETING, HELO, "452 4.3.1 try later"], (), "queued"),
    ("MAIL 552", [GREETING, HELO, "552 5.3.4 too big"], (), "returned"),
    ("MAIL 553", [GREETING, HELO, "553 5.1.8 odd"], (), "returned"),  # a protocol error
    ("RCPT 421", [GREETING, HELO, OK, "421 4.3.2 going down", "221 bye"], (), "queued"),
    ("RCPT 551", [GREETING, HELO, OK, "551 5.1.6 moved"], (), "returned"),
    ("RCPT 554", [GREETING, HELO, OK, "554 5.7.1 no"], (), "returned"),
    ("DATA 451", [GREETING, HELO, OK, OK, "451 4.3.0 local trouble"], (), "queued"),
    ("DATA 554", [GREETING, HELO, OK, OK, "554 5.7.1 not from you"], (), "returned"),
    ("final 452", [GREETING, HELO, OK, OK, "354 go", "452 4.3.1 full"], (), "queued"),
    ("final 554", [GREETING, HELO, OK, OK, "354 go", "554 5.6.0 rejected"], (), "returned"),
    ("closed at once", ["close"], (), "queued"),
    ("closed at HELO", [GREETING, "close"], (), "queued"),
    ("closed at MAIL", [GREETING, HELO, "close"], (), "queued"),
    ("closed at RCPT", [GREETING, HELO, OK, "close"], (), "queued"),
    ("closed at DATA", [GREETING, HELO, OK, OK, "close"], (), "queued"),
    ("closed at the dot", [GREETING, HELO, OK, OK, "354 go", "close"], (), "queued"),
    ("no greeting", ["silent"], ("-orinitial=2s",), "queued"),
    ("no reply to HELO", [GREETING, "silent"], ("-orhelo=2s",), "queued"),
    ("no reply to MAIL", [GREETING, HELO, "silent"], ("-ormail=2s",), "queued"),
    ("no reply to RCPT", [GREETING, HELO, OK, "silent"], ("-orrcpt=2s",), "queued"),
    ("no reply to DATA", [GREETING, HELO, OK, OK, "silent"], ("-ordatainit=2s",), "queued"),
    ("no reply to the dot", [GREETING, HELO, OK, OK, "354 go", "silent"],
     ("-ordatafinal=2s",), "queued"),
    ("no reply to RSET", [GREETING, HELO, OK, OK, "554 5.7.1 no", "silent"], ("-orrset=2s",),
     "returned"),
    ("no reply to QUIT", [GREETING, HELO, OK, OK, "354 go", "250 taken", "silent"],
     ("-orquit=2s",), "delivered"),
]


def test_each_reply_loss_and_silence(host):
    """Every case of the table, one connection each: the recipient is
    queued, returned or delivered as the case says; a run the peer stops
    answering ends after the time-out that was set short."""
    peerhosts.setup(host)
    peer = peerhosts.raw_peer(host, PEERS["peer1.example"], *[steps for _, steps, _, _ in CASES])
    for n, (name, steps, options, outcome) in enumerate(CASES):
        rcpt = f"u{n}@peer1.example"
        before = mail_of(host, "alice")
        qid = queue(host, [rcpt], f"Subject: {name}\n\nCase {n}.\n")
        start = time.monotonic()
        run_queue(host, *options, status=None)
        took = time.monotonic() - start
        assert len(peer.connections()) == n + 1, (name, peer.transcript())
        lines = [l for l in delivery_lines(host) if f"to={rcpt}," in l and "stat=queued" not in l]
        assert lines, (name, delivery_lines(host))
        if options:
            assert took < 30, (name, took)
        if outcome == "queued":
            assert "stat=Deferred" in lines[-1], (name, lines)
            assert qid in queue_ids(host), (name, listing(host))
            host.run(["sh", "-c", "rm -f /var/spool/mqueue/[dqx]f*"])
        elif outcome == "returned":
            assert "stat=Deferred" not in lines[-1], (name, lines)
            wait_for(lambda: not queue_ids(host) and mail_of(host, "alice") != before)
            assert queue_ids(host) == [], (name, listing(host))
            assert f"Subject: {name}" in mail_of(host, "alice")[len(before):], name
        else:
            assert "stat=Sent" in lines[-1], (name, lines)
            assert qid not in queue_ids(host), (name, listing(host))
            assert [m for m in peer.connections()[n]["messages"] if m["rcpt_tos"] == [rcpt]], name

    names = [name for name, _, _, _ in CASES]
    conns = dict(zip(names, peer.connections()))
    # A 421 ends the conversation with QUIT, at once.
    assert conns["greeting 421"]["commands"] == ["QUIT"], conns["greeting 421"]
    assert conns["RCPT 421"]["commands"][-2:] == [f"RCPT To:<u{names.index('RCPT 421')}@peer1.example>", "QUIT"], \
        conns["RCPT 421"]
    # A plain greeting gets HELO; an ESMTP one gets EHLO, and HELO after a 5xx.
    assert conns["HELO 550"]["commands"][0].startswith("HELO "), conns["HELO 550"]
    assert [c.split()[0] for c in conns["EHLO 500 after an ESMTP greeting"]["commands"][:2]] == \
        ["EHLO", "HELO"], conns["EHLO 500 after an ESMTP greeting"]
    # The loop-back check refuses before MAIL, and says why.
    assert not [c for c in conns["loops back"]["commands"] if c.upper().startswith("MAIL")]
    assert "553 testhost.example.org config error: mail loops back to myself" in \
        mail_of(host, "alice"), mail_of(host, "alice")
    # The reason of a deferral names what went wrong, and when.
    for name, reason in (("closed at RCPT", "Connection reset by peer during client RCPT"),
                         ("no reply to DATA", "Connection timed out during client DATA 354"),
                         ("no reply to the dot", "Connection timed out during client DATA 250")):
        rcpt = f"u{names.index(name)}@peer1.example"
        assert [l for l in delivery_lines(host)
                if f"to={rcpt}," in l and f"stat=Deferred: {reason} with peer1.example" in l], \
            (name, [l for l in delivery_lines(host) if f"to={rcpt}," in l])


def test_slow_reader(host):
    """A peer with a small receive buffer that reads the message a line at
    a time, slowly, keeps the client waiting on its writes but gets the
    whole message, once."""
    peerhosts.setup(host)
    body = "".join(f"{n:05d} " + "z" * 64 + "\n" for n in range(3000))
    peer = peerhosts.raw_peer(host, PEERS["peer1.example"],
                              [GREETING, HELO, OK, OK, {"reply": "354 go", "slow": 0.001},
                               "250 taken", "221 bye"], rcvbuf=4096)
    queue(host, ["slow@peer1.example"], "Subject: slowly\n\n" + body)
    run_queue(host)
    [msg] = peer.messages()
    assert msg["whole"], peer.transcript()
    _, received = split_message(peer.data(msg))
    assert received == body.replace("\n", "\r\n").encode(), len(received)
    assert queue_files(host) == [], listing(host)


def test_peer_hangs_up_during_the_message(host):
    """A peer that closes the connection after its 354, while the client
    writes a message larger than what the connection buffers: the write
    fails, the recipient stays queued, and the next run delivers it."""
    peerhosts.setup(host)
    body = "".join(f"{n:06d} " + "w" * 64 + "\n" for n in range(30000))
    peer = peerhosts.raw_peer(host, PEERS["peer1.example"],
                              [GREETING, HELO, OK, OK, {"reply": "354 go", "hangup": True}],
                              [GREETING, HELO, OK, OK, "354 go", "250 taken", "221 bye"],
                              rcvbuf=4096)
    qid = queue(host, ["big@peer1.example"], "Subject: large\n\n" + body)
    run_queue(host, status=None)
    lines = [l for l in delivery_lines(host) if "to=big@peer1.example," in l and "stat=queued" not in l]
    assert lines and "stat=I/O error" in lines[-1], delivery_lines(host)
    assert qid in queue_ids(host), listing(host)
    assert peer.messages() == [], peer.transcript()
    run_queue(host)
    [msg] = peer.messages()
    assert split_message(peer.data(msg))[1] == body.replace("\n", "\r\n").encode()
    assert queue_files(host) == [], listing(host)
