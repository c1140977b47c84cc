"""test_smtp_input - what `quorvane -bs` makes of its input: commands sent
ahead of the replies (a whole conversation in one write, on a pipe and on a
socket pair, 2 and 50 transactions, with and without ONEX) are each
answered once and in order and leave one queued message per transaction;
relaying is refused to a TCP client (IPv4 or IPv6) that is neither this
host nor in the relay class, whose words cover whole octets or groups of a
client's address, while it may still send to local users; and bad input — an
over-long command line, NUL bytes and bare CRs, an address of too many
tokens, a client that leaves in the middle of DATA or right after its final
dot — neither kills the server nor leaves a half-written queue entry.

The host has the bundled configuration; messages are queued (-odq), so that
the queue shows what was accepted.

Run by harness.py; every test gets a fresh test host (see harness.py)."""

import re

from bundledhost import QUEUE, bundled, queue_files, setup
from smtppeers import (ACCEPTED, CLIENT, GREETING, PYTHON, assert_queue_whole,
                       control_recipients, inetd, match_replies, queue_ids, reply_lines,
                       socketpair, syserr_lines)

SENDER = "alice@testhost.example.org"
HELLO = (b"HELO client.example\r\n", [r"250 testhost\.example\.org Hello .+, pleased to meet you"])
SENDER_OK = rf"250 <{re.escape(SENDER)}>\.\.\. Sender ok"
DATA_GO = r'354 Enter mail, end with "\." on a line by itself'


def recipient_ok(addr):
    return rf"250 <{re.escape(addr)}>\.\.\. Recipient ok"


def talk(steps):
    """The conversation of steps (bytes sent, reply patterns) and the
    replies expected for it, the greeting first."""
    return b"".join(s for s, _ in steps), GREETING + [p for _, ps in steps for p in ps]


def transaction(i, to="bob"):
    """Steps of transaction i: its body holds lines that read like commands,
    one of them dot-stuffed, which must be taken as text."""
    message = (f"Subject: message {i}\r\n\r\nbody of {i}\r\n"
               f"RCPT TO:<carol>\r\n..MAIL FROM:<{SENDER}>\r\nQUIT\r\n.\r\n").encode()
    return [(f"MAIL FROM:<{SENDER}>\r\n".encode(), [SENDER_OK]),
            (f"RCPT TO:<{to}>\r\n".encode(), [recipient_ok(to)]),
            (b"RCPT TO:<nosuch>\r\n", [r"550 <nosuch>\.\.\. .+"]),
            (b"DATA\r\n", [DATA_GO]),
            (message, [ACCEPTED.pattern])]


def sent_ahead(n, onex):
    """n transactions in one write, an abandoned one (RSET) after the
    first; with ONEX first."""
    steps = [(b"ONEX\r\n", ["250 Only one transaction"])] if onex else []
    steps.append(HELLO)
    for i in range(n):
        steps += transaction(i, ("bob", "carol", "alice")[i % 3])
        if i == 0:
            steps += [(f"MAIL FROM:<{SENDER}>\r\n".encode(), [SENDER_OK]),
                      (b"RCPT TO:<bob>\r\n", [recipient_ok("bob")]),
                      (b"RSET\r\n", ["250 Reset state"]),
                      (b"NOOP\r\n", ["250 OK"])]
    steps.append((b"QUIT\r\n", [r"221 testhost\.example\.org closing connection"]))
    return talk(steps)


def check_sent_ahead(host, run):
    """run(conversation) -> reply text; each combination of count and ONEX
    answers every command once, in order, and queues one message per
    transaction, with that transaction's recipient, body and no other."""
    for n in (2, 50):
        for onex in (False, True):
            conversation, expected = sent_ahead(n, onex)
            lines = reply_lines(run(conversation))
            match_replies(lines, expected)
            ids = [ACCEPTED.fullmatch(l).group(1) for l in lines if ACCEPTED.fullmatch(l)]
            assert len(ids) == n and len(set(ids)) == n, ids
            assert queue_ids(host) == sorted(ids), (ids, queue_files(host))
            for i, qid in enumerate(ids):
                to = ("bob", "carol", "alice")[i % 3]
                assert control_recipients(host, qid) == [f"<{to}>"], (i, qid)
                assert f"HSubject: message {i}\n" in host.read(f"{QUEUE}/qf{qid}").decode()
                body = f"body of {i}\nRCPT TO:<carol>\n.MAIL FROM:<{SENDER}>\nQUIT\n"
                assert host.read(f"{QUEUE}/df{qid}") == body.encode(), (i, qid)
            # One process per transaction, or the server itself for all.
            pids = {re.match(r"quorvane\[(\d+)\]", l.text).group(1)
                    for l in host.syslog() if any(f"{qid}: from=" in l.text for qid in ids)}
            assert len(pids) == (1 if onex else n), (onex, pids)
            assert_queue_whole(host)
            for name in queue_files(host):
                assert host.run(["rm", f"{QUEUE}/{name}"]).status == 0
    assert syserr_lines(host) == []


def test_commands_sent_ahead_on_a_pipe(host):
    setup(host)

    def run(conversation):
        r = host.run([host.quorvane, "-odq", "-bs"], stdin=conversation, timeout=120)
        assert r.status == 0, r
        return r.stdout

    check_sent_ahead(host, run)


def test_commands_sent_ahead_on_a_socket_pair(host):
    setup(host)

    def run(conversation):
        r, status = socketpair(host, conversation)
        assert status == 0, r
        return r.stdout

    check_sent_ahead(host, run)


# --- Relaying ------------------------------------------------------------------

PORT = 2525
REMOTE = "someone@example.com"


def client(host, source, steps):
    """Send steps from source address to the launcher at once (IPv6 ones to
    port PORT + 1 of ::1); assert the replies; the reply lines."""
    conversation, expected = talk(steps)
    target = ("::1", PORT + 1) if ":" in source else ("127.0.0.1", PORT)
    r = host.run([PYTHON, "-c", CLIENT, source, target[0], str(target[1])], stdin=conversation)
    assert r.status == 0, r
    lines = reply_lines(r.stdout)
    match_replies(lines, expected)
    return lines


def to_each(recipients):
    """Steps of one transaction for recipients, (address, accepted) pairs."""
    steps = [HELLO, (f"MAIL FROM:<{SENDER}>\r\n".encode(), [SENDER_OK])]
    for addr, accepted in recipients:
        steps.append((f"RCPT TO:<{addr}>\r\n".encode(),
                      [recipient_ok(addr) if accepted
                       else rf"550 <{re.escape(addr)}>\.\.\. Relaying denied"]))
    steps += [(b"DATA\r\n", [DATA_GO]), (b"Subject: relay\r\n\r\nhello\r\n.\r\n", [ACCEPTED.pattern]),
              (b"QUIT\r\n", [r"221 testhost\.example\.org closing connection"])]
    return steps


def add_addresses(host, *addresses):
    for addr in addresses:
        r = host.run(["ip", "addr", "add", addr, "dev", "lo"] + (["nodad"] if ":" in addr else []))
        assert r.status == 0, r


def relay_refusals(host):
    return [l for l in host.syslog() if "relaying denied" in l.text]


def test_relaying_refused_to_a_foreign_client(host):
    setup(host)
    add_addresses(host, "192.0.2.1/32")
    inetd(host, PORT)

    # From this host's loopback address the remote recipient is taken.
    lines = client(host, "127.0.0.1", to_each([(REMOTE, True)]))
    qid = ACCEPTED.fullmatch(lines[-2]).group(1)
    assert control_recipients(host, qid) == [f"<{REMOTE}>"]
    assert relay_refusals(host) == []

    # From another address it is refused, the local one is taken, and the
    # message goes to the local one only.
    lines = client(host, "192.0.2.1", to_each([(REMOTE, False), ("bob", True)]))
    qid2 = ACCEPTED.fullmatch(lines[-2]).group(1)
    assert queue_ids(host) == sorted([qid, qid2])
    assert control_recipients(host, qid2) == ["<bob>"]
    refusals = relay_refusals(host)
    assert len(refusals) == 1 and refusals[0].priority == "notice", refusals
    assert re.search(rf": (NOQUEUE|{qid2}): relaying denied: client \[192\.0\.2\.1\], "
                     rf"recipient <{re.escape(REMOTE)}>$", refusals[0].text), refusals
    assert_queue_whole(host)
    assert syserr_lines(host) == []


def test_relay_class_admits_clients(host):
    """A network in the relay file, one client in a C line of the
    configuration: they relay, and addresses that only share leading
    characters with them (not whole octets) do not."""
    host.etc["quorvane.relay"] = "192.0.2\n"
    setup(host, cf=bundled() + "CR 198.51.100.7\n")
    clients = {"192.0.2.1": True, "192.0.2.200": True, "198.51.100.7": True,
               "192.0.20.1": False, "198.51.100.70": False, "198.51.100.8": False}
    add_addresses(host, *(f"{a}/32" for a in clients))
    inetd(host, PORT)
    for source, allowed in clients.items():
        client(host, source, to_each([(REMOTE, allowed), ("bob", True)]))
    refused = [re.search(r"relaying denied: client \[([\d.]+)\], ", l.text).group(1)
               for l in relay_refusals(host)]
    assert refused == [a for a, ok in clients.items() if not ok], relay_refusals(host)
    ids = queue_ids(host)
    assert len(ids) == len(clients), ids
    remote = [qid for qid in ids if f"<{REMOTE}>" in control_recipients(host, qid)]
    assert len(remote) == 3, [control_recipients(host, qid) for qid in ids]
    assert_queue_whole(host)


def test_relay_class_admits_ipv6_clients(host):
    """IPv6: the loopback address relays; prefixes of whole groups in the
    relay class admit the clients under them, a group that only begins
    like one does not."""
    host.etc["quorvane.relay"] = "2001:db8:0:1\n"
    setup(host)
    clients = {"::1": True, "2001:db8:0:1::5": True, "2001:db8:0:1:ffff::9": True,
               "2001:db8:0:10::5": False, "2001:db8::1:0:0:5": False}
    add_addresses(host, *(f"{a}/128" for a in clients if a != "::1"))
    inetd(host, PORT + 1, family=6)
    for source, allowed in clients.items():
        client(host, source, to_each([(REMOTE, allowed), ("bob", True)]))
    # The client's replies show which were refused; the log names an IPv6
    # client by its address family and raw bytes.
    refusals = relay_refusals(host)
    assert len(refusals) == 2 and all(l.priority == "notice" for l in refusals), refusals
    assert len(queue_ids(host)) == len(clients)


def test_relay_class_ipv6_prefix_with_zero_groups(host):
    """A prefix of whole groups that ends in a zero group covers the
    addresses under it, whose written form compresses those zeros:
    2001:db8:aa:0 covers 2001:db8:aa::7 (2001:db8:aa:0:0:0:0:7)."""
    host.etc["quorvane.relay"] = "2001:db8:aa:0\n"
    setup(host)
    add_addresses(host, "2001:db8:aa:0:1::7/128", "2001:db8:aa::7/128")
    inetd(host, PORT + 1, family=6)
    client(host, "2001:db8:aa:0:1::7", to_each([(REMOTE, True)]))
    client(host, "2001:db8:aa::7", to_each([(REMOTE, True)]))
    assert relay_refusals(host) == []


# --- Bad input -------------------------------------------------------------------

OPEN = [HELLO, (f"MAIL FROM:<{SENDER}>\r\n".encode(), [SENDER_OK])]
CLOSE = [(b"DATA\r\n", [DATA_GO]), (b"Subject: t\r\n\r\nbody\r\n.\r\n", [ACCEPTED.pattern]),
         (b"QUIT\r\n", [r"221 testhost\.example\.org closing connection"])]
TOO_LONG = "500 Command line too long"


def run_pipe(host, steps):
    """Run the conversation of steps on a pipe; assert its replies, that the
    server exited 0 and left the queue whole; the reply lines."""
    conversation, expected = talk(steps)
    r = host.run([host.quorvane, "-odq", "-bs"], stdin=conversation)
    assert r.status == 0, r
    lines = reply_lines(r.stdout)
    match_replies(lines, expected)
    assert_queue_whole(host)
    return lines


def only_message(host):
    """The id of the one message in the queue, its recipients and body."""
    ids = queue_ids(host)
    assert len(ids) == 1, queue_files(host)
    return ids[0], control_recipients(host, ids[0]), host.read(f"{QUEUE}/df{ids[0]}")


def test_overlong_command_lines(host):
    setup(host)
    # A line fits when it has at most 2047 bytes, line end included; the
    # rest of a longer one is dropped, however it reads: here a RCPT from
    # byte 2047 on, so DATA finds no recipient.
    noop = lambda size, end=b"\r\n": b"NOOP " + b"x" * (size - 5 - len(end)) + end
    tail = b"RCPT TO:<bob>\r\n"
    long_rcpt = b"NOOP " + b"y" * (2047 - 5) + b"RCPT TO:<carol> " + b"z" * (3000 - 2047 - 16 - 2) + b"\r\n"
    assert len(long_rcpt) == 3000 and long_rcpt[2047:].startswith(b"RCPT TO:<carol>")
    steps = OPEN + [(noop(2047), ["250 OK"]), (noop(2047, b"\n"), ["250 OK"]),
                    (noop(2048), [TOO_LONG]), (noop(2048, b"\n"), [TOO_LONG]),
                    (noop(5000), [TOO_LONG]),
                    (long_rcpt, [TOO_LONG]), (b"DATA\r\n", ["503 Need RCPT \\(recipient\\)"])]
    run_pipe(host, steps + [(b"QUIT\r\n", [r"221 .+"])])
    assert queue_files(host) == []

    # In a transaction that goes on: the long line costs nothing else.
    run_pipe(host, OPEN + [(long_rcpt, [TOO_LONG]), (tail, [recipient_ok("bob")])] + CLOSE)
    assert only_message(host)[1] == ["<bob>"]

    # Over-long lines count as bad commands: the 26th bad one closes.
    steps = [(b"BOGUS\r\n", ["500 Command unrecognized"])] * 20 + [(noop(3000), [TOO_LONG])] * 5
    run_pipe(host, steps + [(noop(3000), [r"421 testhost\.example\.org Too many bad commands; "
                                          "closing connection"]), (b"NOOP\r\n", [])])
    assert syserr_lines(host) == []


def test_nul_bytes_and_bare_cr(host):
    """NUL bytes are dropped from commands and from the message; a bare CR
    is an ordinary character: it joins what follows into one (unknown)
    command word, and stays in the message's text."""
    setup(host)
    steps = OPEN + [(b"RC\0PT TO:<b\0ob>\r\n", [recipient_ok("bob")]),
                    (b"NOOP\rRCPT TO:<carol>\r\n", ["500 Command unrecognized"]),
                    (b"\0NOOP\0\r\n", ["250 OK"]),
                    (b"DATA\r\n", [DATA_GO]),
                    (b"Subject: n\0ul\r\n\r\nbody\0 nul\r\nbare\rcr\r\n\0\r\n"
                     b"cr at end\r\r\n.\0\r\n", [ACCEPTED.pattern]),
                    (b"QUIT\r\n", [r"221 .+"])]
    run_pipe(host, steps)
    qid, rcpts, body = only_message(host)
    assert rcpts == ["<bob>"]
    # The line ".\0" is a lone dot once its NUL is gone: the message ends.
    assert body == b"body nul\nbare\rcr\n\ncr at end\r\n", body
    assert "HSubject: nul\n" in host.read(f"{QUEUE}/qf{qid}").decode("latin-1")
    assert syserr_lines(host) == []


def test_address_of_too_many_tokens(host):
    """An address of more than 200 tokens is refused in RCPT, which ends
    only that command, and in MAIL, which opens no transaction; one of 200
    tokens is read, but too long to rewrite."""
    setup(host)
    long_addr = "a." * 150 + "a"   # 301 tokens
    refused = "553 prescan: too many tokens"
    steps = OPEN + [(f"RCPT TO:<{long_addr}>\r\n".encode(), [refused]),
                    (f"RCPT TO:<bob@{long_addr}>\r\n".encode(), [refused]),
                    (f"RCPT TO:<bob@{'a.' * 98}>\r\n".encode(), ["554 rewrite: expansion too long"]),
                    (b"RCPT TO:<bob>\r\n", [recipient_ok("bob")])] + CLOSE
    run_pipe(host, steps)
    assert only_message(host)[1] == ["<bob>"]
    for name in queue_files(host):
        host.run(["rm", f"{QUEUE}/{name}"])
    steps = [HELLO, (f"MAIL FROM:<{long_addr}>\r\n".encode(), [refused]),
             (b"RCPT TO:<bob>\r\n", ["503 Need MAIL before RCPT"])] + OPEN[1:] + [
             (b"RCPT TO:<carol>\r\n", [recipient_ok("carol")])] + CLOSE
    run_pipe(host, steps)
    assert only_message(host)[1] == ["<carol>"]
    # Both are reported as system errors, once per address.
    assert [re.sub(r".*SYSERR\(root\): ", "", l) for l in syserr_lines(host)] == [
        "prescan: too many tokens"] * 2 + ["rewrite: expansion too long",
                                           "prescan: too many tokens"], syserr_lines(host)


def test_client_leaves_in_the_middle_of_data(host):
    """At each point of an unfinished message — before its first line, in
    the headers, in the body, within a line — the client's leaving throws
    the message away: 451 and a log line, nothing in the queue."""
    setup(host)
    start = OPEN + [(b"RCPT TO:<bob>\r\n", [recipient_ok("bob")]), (b"DATA\r\n", [DATA_GO])]
    lost = (rf"451 collect: unexpected close on connection from (\S+), "
            rf"from=<{re.escape(SENDER)}>")
    for part in (b"", b"Subject: cut\r\n", b"Subject: cut\r\nTo: bob,\r\n carol\r\n",
                 b"Subject: cut\r\n\r\nbody line\r\n", b"Subject: cut\r\n\r\nhalf a li",
                 b"Subject: cut\r\n\r\n.. \r\n.x\r\n"):
        for channel in ("pipe", "socket pair"):
            conversation, expected = talk(start)
            if channel == "pipe":
                r = host.run([host.quorvane, "-odq", "-bs"], stdin=conversation + part)
                status = r.status
            else:
                r, status = socketpair(host, conversation + part)
            assert status == 0, (part, channel, r)
            match_replies(reply_lines(r.stdout), expected + [lost])
            assert queue_files(host) == [], (part, channel, queue_files(host))
    notes = [l for l in host.syslog() if "collect: unexpected close" in l.text]
    assert len(notes) == 12 and all(l.priority == "notice" for l in notes), notes
    assert all(re.search(rf"collect: unexpected close on connection from \S+, "
                         rf"sender=<{re.escape(SENDER)}>: ", l.text) for l in notes), notes
    assert syserr_lines(host) == []


def test_client_leaves_right_after_the_final_dot(host):
    """The message was accepted with its final dot: it stays queued whole
    when the input ends there, and when the client has gone so far that
    not even the replies can be written."""
    setup(host)
    steps = OPEN + [(b"RCPT TO:<bob>\r\n", [recipient_ok("bob")]), (b"DATA\r\n", [DATA_GO]),
                    (b"Subject: kept\r\n\r\nkept body\r\n.\r\n", [ACCEPTED.pattern])]
    conversation, expected = talk(steps)
    r = host.run([host.quorvane, "-odq", "-bs"], stdin=conversation)
    assert r.status == 0, r
    match_replies(reply_lines(r.stdout),
                  expected + [r"421 testhost\.example\.org Lost input channel from .+"])
    lines = reply_lines(r.stdout)
    qid, rcpts, body = only_message(host)
    assert ACCEPTED.fullmatch(lines[-2]).group(1) == qid
    assert (rcpts, body) == (["<bob>"], b"kept body\n")
    assert_queue_whole(host)
    assert syserr_lines(host) == []
    for name in queue_files(host):
        host.run(["rm", f"{QUEUE}/{name}"])

    # The socket closed before the greeting could be read.
    r, status = socketpair(host, conversation, close=True)
    assert status == 0, r
    qid, rcpts, body = only_message(host)
    assert (rcpts, body) == (["<bob>"], b"kept body\n")
    assert_queue_whole(host)
    # The replies that could not be written are reported, nothing else.
    assert syserr_lines(host), host.syslog()
    assert all("error on output channel" in l for l in syserr_lines(host)), syserr_lines(host)
