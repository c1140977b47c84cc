"""test_queue_files - the queue as seen from outside: a message queued with
-odq leaves its control file, with its lines in their order, and its data
file, the body byte for byte; delivery that defers some recipients writes
only those back, and the message's files go when nothing is left; an
unreadable queue file is set aside.

Run by harness.py; every test gets a fresh test host (see harness.py)."""

import re

from bundledhost import MESSAGE, QUEUE, delivery_lines, mailbox, queue_files, setup, submit

# Lines of a control file: letter, then the rest.
LINE = re.compile(r"^([PTBDMF$SCERH])(.*)$")


def control_file(host):
    """The one control file of the queue as (letter, rest) pairs, header
    continuation lines joined; and the queue id."""
    names = [n for n in queue_files(host) if n.startswith("qf")]
    assert len(names) == 1, queue_files(host)
    text = host.read(f"{QUEUE}/{names[0]}").decode("latin-1")
    assert text.endswith("\n"), text
    pairs = []
    for line in text[:-1].split("\n"):
        if line[:1] in (" ", "\t"):
            letter, rest = pairs[-1]
            pairs[-1] = (letter, rest + "\n" + line)
            continue
        m = LINE.match(line)
        assert m, f"bad control line {line!r} in {text!r}"
        pairs.append((m.group(1), m.group(2)))
    return pairs, names[0][2:]


def test_odq_leaves_control_and_data_file(host):
    setup(host)
    body = "Line one.\n\n.dot line\nFrom here\n" + "x" * 3000 + "\nlast line\n"
    r = submit(host, ["bob", "carol"], stdin="Subject: queued\nTo: bob\n\n" + body, mode="-odq")
    assert r.status == 0, r
    pairs, qid = control_file(host)
    letters = "".join(letter for letter, _ in pairs)
    # P, T, D first; $ lines for r, s and _; the sender; recipients; headers.
    assert re.fullmatch(r"PTD\$+SRRH+", letters), (letters, pairs)
    fields = dict(pairs[:3])
    assert fields["P"].isdigit() and fields["T"].isdigit(), pairs
    assert fields["D"] == f"df{qid}", pairs
    assert ("S", "alice") in pairs, pairs
    assert [rest for letter, rest in pairs if letter == "R"] == ["bob", "carol"], pairs
    headers = [rest for letter, rest in pairs if letter == "H"]
    assert "Subject: queued" in headers, headers
    assert any(re.match(r"\?P\?Return-Path: ", h) for h in headers), (headers, pairs)
    assert host.read(f"{QUEUE}/df{qid}") == body.encode(), host.read(f"{QUEUE}/df{qid}")[:80]
    assert host.run(["test", "-e", "/var/mail/bob"]).status != 0
    assert any(re.search(rf"{qid}: to=bob, delay=\d\d:\d\d:\d\d, stat=queued$", l)
               for l in delivery_lines(host)), delivery_lines(host)


def test_deferred_recipients_are_written_back(host):
    """bob is delivered, the program exiting 75 is deferred: the control file
    names only the deferred one; when nothing is deferred, the files go."""
    setup(host, aliases='later: "|exit 75"\n')
    r = submit(host, ["bob", "later"])
    assert r.status == 0, r
    assert "Hello there." in mailbox(host, "bob")
    pairs, qid = control_file(host)
    assert [rest for letter, rest in pairs if letter == "R"] == ['"|exit 75"'], pairs
    # The program's controlling user comes first: the alias "later".
    assert ("C", ":later") in pairs, pairs
    assert sorted(queue_files(host)) == [f"df{qid}", f"qf{qid}"]
    assert any(f"{qid}: to=\"|exit 75\"" in l and l.endswith("stat=Deferred")
               for l in delivery_lines(host)), delivery_lines(host)

    # Delivered at once, nothing stays.
    for name in queue_files(host):
        assert host.run(["rm", f"{QUEUE}/{name}"]).status == 0
    r = submit(host, ["bob"])
    assert r.status == 0, r
    assert queue_files(host) == []


def test_supersafe_queues_before_delivery(host):
    """With option s the message is in the queue before the first delivery:
    a program recipient that looks into the queue finds the control file
    naming it; afterwards the files go, the recipient delivered."""
    setup(host, aliases=f'look: "|ls {QUEUE} > /tmp/seen"\n')
    assert host.run(["chmod", "755", QUEUE]).status == 0  # the program runs as daemon
    r = submit(host, ["-os", "look"], mode="-odi")
    assert r.status == 0, r
    seen = host.read("/tmp/seen").decode().split()
    assert any(n.startswith("qf") for n in seen) and any(n.startswith("df") for n in seen), seen
    assert queue_files(host) == []


def test_delay_warning_and_return_by_age(host):
    """A message still deferred after the warning time-out sends the sender
    one warning (and is marked warned in its control file); one deferred
    past the return time-out is returned and removed.  The program sleeps
    past the short time-outs given with -oT, so nothing waits for hours.
    Only root may set them on the command line."""
    setup(host, aliases='slow: "|sleep 2; exit 75"\n')
    r = submit(host, ["-oem", "-oT1h/1s", "slow"], user="root")
    assert r.status == 0, r
    box = mailbox(host, "root")
    assert "Subject: Returned mail: warning: cannot send message for 1 second" in box, box
    assert "**      THIS IS A WARNING MESSAGE ONLY      **" in box, box
    assert '"|sleep 2; exit 75"  (transient failure)' in box, box
    pairs, _ = control_file(host)
    assert ("F", "w") in pairs, pairs
    for name in queue_files(host):
        assert host.run(["rm", f"{QUEUE}/{name}"]).status == 0

    r = submit(host, ["-oem", "-oT1s/1s", "slow"], user="root")
    box = mailbox(host, "root")
    assert "Subject: Returned mail: Cannot send message for 1 second" in box, box
    assert '"|sleep 2; exit 75"  (unrecoverable error)' in box, box
    assert "Message could not be delivered for 1 second" in box, box
    assert queue_files(host) == []
