"""test_smtp_server - whole SMTP conversations with `quorvane -bs` on a host
with the bundled configuration, each sent in one write and checked reply by
reply: the greeting, HELO and EHLO with the extensions the size and privacy
options announce; the 503 replies of commands out of sequence, with and
without needmailhelo (and the warning header a MAIL without HELO leaves);
the 501, 552, 553 and 452 replies of bad MAIL and RCPT arguments, none of
which opens a transaction; recipients refused, accepted and deferred; DATA with its
dot-stuffing and the control file and Received header of the message it
queues, and a message over the size limit; RSET; VRFY and EXPN under
every privacy word that guards them; HELP with and without a help file; the
unrecognised commands that close the conversation, the debugging commands
logged on the way; the end of input and the command time-out; a transaction
child killed by a signal; a conversation on a TCP connection, which names
its peer; ONEX, which keeps every transaction in the server process; VERB,
NOOP and QUIT.

Run by harness.py; every test gets a fresh test host (see harness.py)."""

import os
import re
import time

from bundledhost import QUEUE, queue_files, setup
from smtppeers import queue_ids

HOST = "testhost.example.org"
CLIENT = "root@localhost"  # -bs on a pipe, run by root

# Placeholders of expected reply lines; everything else is literal text.
FIELDS = {
    "{host}": re.escape(HOST),
    "{client}": re.escape(CLIENT),
    "{id}": r"[A-Z]{3}\d{5}",
    "{any}": r".*",
}

GREETING = [
    "220-{host} Quorvane {any} ready at {any}",
    "220 ESMTP spoken here",
]


def pattern(line):
    parts = re.split(r"(\{\w+\})", line)
    return re.compile("".join(FIELDS.get(p, re.escape(p)) for p in parts))


# An inetd of one connection: it listens on 127.0.0.1, runs the command
# of its arguments with the accepted connection as standard input and
# output, and as the client sends its standard input over the connection,
# closes its sending side and copies the replies to standard output.
INETD = r"""
import os, socket, sys
text = sys.stdin.buffer.read()
ls = socket.socket()
ls.bind(("127.0.0.1", 0))
ls.listen(1)
pid = os.fork()
if pid == 0:
    conn, _ = ls.accept()
    os.dup2(conn.fileno(), 0)
    os.dup2(conn.fileno(), 1)
    os.execv(sys.argv[1], sys.argv[1:])
c = socket.create_connection(ls.getsockname())
c.sendall(text)
c.shutdown(socket.SHUT_WR)
while True:
    chunk = c.recv(65536)
    if not chunk:
        break
    sys.stdout.buffer.write(chunk)
sys.stdout.flush()
_, st = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(st))
"""


def converse(host, table, args=(), user="root", greeting=True, tcp=False):
    """Send the client lines of table in one write, CRLF after each, to
    `quorvane -bs` with args, and check the replies in order.  table holds
    (client line, replies) pairs: replies is one expected line, a list of
    them, or [] for none; None as the client line stands for the greeting.
    With tcp the conversation runs over a TCP connection on the loopback
    address, as from inetd; otherwise on pipes.  Returns the Result."""
    text = "".join(line + "\r\n" for line, _ in table if line is not None)
    expected = list(GREETING) if greeting else []
    for _, replies in table:
        expected += [replies] if isinstance(replies, str) else list(replies)
    argv = [host.quorvane, *args, "-bs"]
    if tcp:
        host.write("/tmp/inetd.py", INETD)
        argv = ["/usr/bin/python3", "/tmp/inetd.py", *argv]
    r = host.run(argv, stdin=text, user=user)
    check_replies(r, expected)
    return r


def check_replies(r, expected):
    assert r.out.endswith(b"\r\n") or not r.out, r
    got = r.out.decode("latin-1").split("\r\n")[:-1]
    assert all("\n" not in line for line in got), f"bare newline in replies: {r.out!r}"
    for i, want in enumerate(expected):
        assert i < len(got), f"reply {i + 1} missing, wanted {want!r}; replies {got}"
        assert pattern(want).fullmatch(got[i]), f"reply {i + 1} is {got[i]!r}, wanted {want!r}; replies {got}"
    assert len(got) == len(expected), f"extra replies {got[len(expected):]}"


def control_file(host, qid):
    """The control file of qid as a list of lines, header continuations
    joined to their line."""
    lines = []
    for line in host.read(f"{QUEUE}/qf{qid}").decode("latin-1").split("\n")[:-1]:
        if line[:1] in (" ", "\t"):
            lines[-1] += "\n" + line
        else:
            lines.append(line)
    return lines


def logged(host, priority=None):
    return [l.text for l in host.syslog() if priority is None or l.priority == priority]


QUIT = ("QUIT", "221 {host} closing connection")
HELO = ("HELO client.example", "250 {host} Hello {client}, pleased to meet you")

# --- Greeting, HELO and EHLO --------------------------------------------------

# The bundled configuration announces its 10 MB limit and, having noexpn,
# no EXPN; with a size limit of 0 SIZE comes without a number.
EHLO_CASES = [
    ([], ["250-SIZE 10485760"]),
    (["-oppublic", "-ob100/0"], ["250-EXPN", "250-SIZE"]),
    (["-opnovrfy", "-ob100/5000"], ["250-EXPN", "250-SIZE 5000"]),
    (["-opnoexpn", "-ob100/0"], ["250-SIZE"]),
]


def test_greeting_helo_and_ehlo(host):
    setup(host)
    for args, middle in EHLO_CASES:
        converse(host, [
            ("EHLO client.example", ["250-{host} Hello {client}, pleased to meet you",
                                     *middle, "250 HELP"]),
            # HELO may follow, be repeated and have no argument.
            HELO,
            ("HELO", "250 {host} Hello {client}, pleased to meet you"),
            ("  helo   other.example", "250 {host} Hello {client}, pleased to meet you"),
            QUIT,
            ("NOOP", []),
        ], args=args)
    # The client's name is the user running -bs.
    r = host.run([host.quorvane, "-bs"], stdin="HELO x\r\nQUIT\r\n", user="alice")
    assert "250 testhost.example.org Hello alice@localhost, pleased to meet you\r\n" in r.stdout, r
    # A greeting of several lines: one 220- line each.
    converse(host, [(None, ["220-Welcome.", "220-Second line.", "220 ESMTP spoken here"]), QUIT],
             args=["-oMeWelcome.\nSecond line."], greeting=False)


# --- Commands out of sequence ----------------------------------------------------


def test_sequence_errors(host):
    setup(host)
    converse(host, [
        ("RCPT TO:<bob>", "503 Need MAIL before RCPT"),
        ("DATA", "503 Need MAIL command"),
        # The bundled configuration has needmailhelo.
        ("MAIL FROM:<alice>", "503 Polite people say HELO first"),
        ("RCPT TO:<bob>", "503 Need MAIL before RCPT"),
        HELO,
        # A second MAIL ends the transaction.
        ("MAIL FROM:<alice>", "250 <alice>... Sender ok"),
        ("MAIL FROM:<bob>", "503 Sender already specified"),
        ("RCPT TO:<bob>", "503 Need MAIL before RCPT"),
        # DATA without a recipient leaves the transaction open.
        ("MAIL FROM:<alice>", "250 <alice>... Sender ok"),
        ("DATA", "503 Need RCPT (recipient)"),
        ("RCPT TO:<nosuch>", "550 <nosuch>... User unknown"),
        ("DATA", "503 Need RCPT (recipient)"),
        ("RCPT TO:<bob>", "250 <bob>... Recipient ok"),
        # HELO and EHLO do not end it.
        ("EHLO again.example", ["250-{host} Hello {client}, pleased to meet you",
                                "250-SIZE 10485760", "250 HELP"]),
        ("MAIL FROM:<bob>", "503 Sender already specified"),
        ("RCPT TO:<bob>", "503 Need MAIL before RCPT"),
        ("RSET", "250 Reset state"),
        ("DATA", "503 Need MAIL command"),
        QUIT,
    ])
    assert queue_ids(host) == []


def one_message(subject):
    return [
        ("DATA", '354 Enter mail, end with "." on a line by itself'),
        (f"Subject: {subject}", []),
        ("", []),
        ("body", []),
        (".", "250 {id} Message accepted for delivery"),
    ]


def test_authentication_warnings(host):
    """Without needmailhelo a MAIL before HELO is taken; the queued message
    carries the warning, the protocol is plain SMTP and the sending host the
    client's host.  A user other than root who gives a sender of another
    host is named in a warning too."""
    setup(host)
    converse(host, [
        ("mail from:<alice>", "250 <alice>... Sender ok"),
        ("RCPT TO:<bob>", "250 <bob>... Recipient ok"),
        *one_message("no hello"),
        QUIT,
    ], args=["-odq", "-opauthwarnings"])
    [qid] = queue_ids(host)
    lines = control_file(host, qid)
    warnings = [l for l in lines if l.startswith("HX-Authentication-Warning:")]
    assert warnings == [f"HX-Authentication-Warning: {HOST}: Host localhost didn't use HELO protocol"], lines
    assert "$rSMTP" in lines and "$slocalhost" in lines, lines

    # alice, as the sender of another host; as herself she gets no warning.
    for sender, warned in (("bob@example.com", True), ("alice", False)):
        r = converse(host, [
            ("HELO client.example", "250 {host} Hello alice@localhost, pleased to meet you"),
            (f"MAIL FROM:<{sender}>", f"250 <{sender}>... Sender ok"),
            ("RCPT TO:<carol>", "250 <carol>... Recipient ok"),
            *one_message(sender),
            QUIT,
        ], args=["-odq"], user="alice")
        qid = re.search(r"^250 (\S+) Message accepted", r.stdout, re.M).group(1)
        lines = control_file(host, qid)
        warnings = [l for l in lines if l.startswith("HX-Authentication-Warning:")]
        assert warnings == ([f"HX-Authentication-Warning: {HOST}: alice owned process doing -bs"]
                            if warned else []), lines


# --- Bad arguments -----------------------------------------------------------------

# A MAIL refused for its argument opens no transaction: the RCPT after it
# gets 503.
BAD_MAIL = [
    ("MAIL FROM alice", '501 Syntax error in parameters scanning "FROM alice"'),
    ("MAIL", '501 Syntax error in parameters scanning ""'),
    ("MAIL TO:<alice>", '501 Syntax error in parameters scanning "TO:<alice>"'),
    ("MAIL FROM:", '501 Syntax error in parameters scanning "FROM:"'),
    ("MAIL FROM:   ", '501 Syntax error in parameters scanning "FROM:   "'),
    ("MAIL FROMAGE:<alice>", '501 Syntax error in parameters scanning "FROMAGE:<alice>"'),
    # Senders that are no address, or that name a program or a file.
    ("MAIL FROM:<@foo>", "553 <@foo>... User name missing before the at sign"),
    ('MAIL FROM:<"|/bin/true">', '553 <"|/bin/true">... Invalid sender address'),
    ("MAIL FROM:</tmp/x>", "553 </tmp/x>... Invalid sender address"),
    # Replies about the parameters name the sender, as "Sender ok" does.
    ("MAIL FROM:<alice> SIZE", "501 <alice>... SIZE requires a value"),
    ("MAIL FROM:<alice> SIZE=100 BODY", "501 <alice>... BODY requires a value"),
    ("MAIL FROM:<alice> FOO=bar", "501 <alice>... FOO parameter unrecognized"),
    ("MAIL FROM:<alice> BODY=7BIT X-Y", "501 <alice>... X-Y parameter unrecognized"),
    ("MAIL FROM:<alice> SIZE=10485761",
     "552 <alice>... Message size exceeds fixed maximum message size (10485760)"),
    # The comparison is unsigned: a "negative" size is a huge one.
    ("MAIL FROM:<alice> SIZE=-1",
     "552 <alice>... Message size exceeds fixed maximum message size (10485760)"),
]


def test_bad_mail_arguments(host):
    setup(host)
    table = [("EHLO client.example", ["250-{host} Hello {client}, pleased to meet you",
                                      "250-SIZE 10485760", "250 HELP"])]
    for line, reply in BAD_MAIL:
        table += [(line, reply), ("RCPT TO:<bob>", "503 Need MAIL before RCPT")]
    table += [
        # Blanks around the colon, parameters in any case, the size at the
        # limit.
        ("MaIl  from :  <alice> size=10485760 Body=8BITMIME", "250 <alice>... Sender ok"),
        # A bad RCPT ends only itself.
        ("RCPT bob", '501 Syntax error in parameters scanning "bob"'),
        ("RCPT FROM:<bob>", '501 Syntax error in parameters scanning "FROM:<bob>"'),
        ("RCPT TO:", '501 Syntax error in parameters scanning "TO:"'),
        ("rcpt to : bob", "250 bob... Recipient ok"),
        ("RSET", "250 Reset state"),
        # The null sender of error returns.
        ("MAIL FROM:<>", "250 <>... Sender ok"),
        ("RCPT TO:<bob>", "250 <bob>... Recipient ok"),
        ("RSET", "250 Reset state"),
        QUIT,
    ]
    converse(host, table)
    # Without a size limit any size is taken.
    converse(host, [
        HELO,
        ("MAIL FROM:<alice> SIZE=99999999999", "250 <alice>... Sender ok"),
        QUIT,
    ], args=["-ob100/0"])
    # More blocks to keep free than the queue's file system has.
    converse(host, [
        HELO,
        ("MAIL FROM:<alice>", "452 <alice>... Insufficient disk space; try again later"),
        ("RCPT TO:<bob>", "503 Need MAIL before RCPT"),
        QUIT,
    ], args=["-ob999999999999/0"])


# --- Recipients ----------------------------------------------------------------------


def test_recipient_replies(host):
    setup(host, aliases="staff: bob, carol\n")
    converse(host, [
        HELO,
        ("MAIL FROM:<alice>", "250 <alice>... Sender ok"),
        ("RCPT TO:<nosuch>", "550 <nosuch>... User unknown"),
        # The refused address is known now, and refused without a new lookup.
        ("RCPT TO:<nosuch>", "550 <nosuch>... Addressee unknown"),
        ("RCPT TO:<staff>", "250 <staff>... Recipient ok"),
        ("RCPT TO:<carol@testhost.example.org>", "250 <carol@testhost.example.org>... Recipient ok"),
        ("RCPT TO:Bob Example <bob>", "250 Bob Example <bob>... Recipient ok"),
        ("RSET", "250 Reset state"),
        QUIT,
    ])


def test_recipient_deferred_while_aliases_rebuilt(host):
    """An alias database without its sentinel, as in the middle of a
    rebuild, cannot tell that a name is no alias: the recipient is taken to
    be queued, and is in the queued message; a name it holds is taken as
    usual."""
    try:
        import dbm.gnu
    except ImportError:
        host.skip("python3-gdbm is not installed")
    setup(host, aliases="staff: bob, carol\n")
    with dbm.gnu.open(os.path.join(host.tmp, "etc", "aliases.pag"), "w") as db:
        for k in [k for k in db.keys() if k.rstrip(b"\0") == b"@"]:
            del db[k]
    converse(host, [
        HELO,
        ("MAIL FROM:<alice>", "250 <alice>... Sender ok"),
        ("RCPT TO:<nosuch>", "250 <nosuch>... Recipient ok (will queue)"),
        ("RCPT TO:<staff>", "250 <staff>... Recipient ok"),
        ("RSET", "250 Reset state"),
        ("MAIL FROM:<alice>", "250 <alice>... Sender ok"),
        ("RCPT TO:<nosuch>", "250 <nosuch>... Recipient ok (will queue)"),
        *one_message("deferred"),
        QUIT,
    ], args=["-oa1s", "-odq"])
    [qid] = queue_ids(host)
    assert [l for l in control_file(host, qid) if l.startswith("R")] == ["R<nosuch>"]
    assert any(t.endswith("alias database /etc/aliases is being rebuilt: <nosuch> deferred")
               for t in logged(host)), logged(host)


# --- DATA and the queued message ---------------------------------------------------------

def message_lines(subject):
    return [
        ("DATA", '354 Enter mail, end with "." on a line by itself'),
        (f"Subject: {subject}", []),
        ("", []),
        ("..x", []),
        ("...", []),
        ("..", []),
        ("plain .", []),
        (".", "250 {id} Message accepted for delivery"),
    ]


def test_data_queues_the_message(host):
    """Two messages, after EHLO and after HELO: the body is unstuffed, and
    each control file records protocol, sending host and client, the
    recipients taken (not the refused one), and the Received header of the
    bundled configuration."""
    setup(host)
    converse(host, [
        ("EHLO client.example", ["250-{host} Hello {client}, pleased to meet you",
                                 "250-SIZE 10485760", "250 HELP"]),
        ("MAIL FROM:<alice>", "250 <alice>... Sender ok"),
        ("RCPT TO:<bob>", "250 <bob>... Recipient ok"),
        *message_lines("first"),
        ("HELO other.example", "250 {host} Hello {client}, pleased to meet you"),
        ("MAIL FROM:<alice>", "250 <alice>... Sender ok"),
        ("RCPT TO:<bob>", "250 <bob>... Recipient ok"),
        ("RCPT TO:<nosuch>", "550 <nosuch>... User unknown"),
        ("RCPT TO:<carol>", "250 <carol>... Recipient ok"),
        *message_lines("second"),
        QUIT,
    ], args=["-odq"])
    ids = queue_ids(host)
    assert len(ids) == 2, queue_files(host)
    seen = {}
    for qid in ids:
        lines = control_file(host, qid)
        body = host.read(f"{QUEUE}/df{qid}")
        assert body == b".x\n..\n.\nplain .\n", (qid, body)
        subject = next(l for l in lines if l.startswith("HSubject: "))[len("HSubject: "):]
        seen[subject] = qid
        macros = [l for l in lines if l.startswith("$")]
        received = [l for l in lines if l.startswith("HReceived: ")]
        # "for" names the recipient of a message that has only one.
        if subject == "first":
            assert macros == ["$rESMTP", "$sclient.example", f"$_{CLIENT}"], lines
            proto, peer, rcpt = "ESMTP", "client.example", r"\n\tfor <bob>"
        else:
            assert macros == ["$rSMTP", "$sother.example", f"$_{CLIENT}"], lines
            proto, peer, rcpt = "SMTP", "other.example", ""
        assert len(received) == 1, lines
        assert re.fullmatch(rf"HReceived: from {peer} \({CLIENT}\)\n"
                            rf"\tby {HOST} \(Quorvane \S+/1\.0\) with {proto} id {qid}"
                            rf"{rcpt}; \w{{3}}, [ \d]\d \w{{3}} \d{{4}} \d\d:\d\d:\d\d \S+",
                            received[0]), received[0]
    assert sorted(seen) == ["first", "second"], seen
    lines = control_file(host, seen["second"])
    assert [l[1:] for l in lines if l.startswith("R")] == ["<bob>", "<carol>"], lines


def test_data_over_the_size_limit(host):
    """A message larger than the limit is refused once it has been read,
    without SIZE announced; nothing of it stays, and the conversation goes
    on."""
    setup(host)
    converse(host, [
        HELO,
        ("MAIL FROM:<alice>", "250 <alice>... Sender ok"),
        ("RCPT TO:<bob>", "250 <bob>... Recipient ok"),
        ("DATA", '354 Enter mail, end with "." on a line by itself'),
        ("Subject: big", []),
        ("", []),
        ("x" * 100, []),
        (".", "552 Message exceeds maximum fixed size (50)"),
        ("NOOP", "250 OK"),
        ("MAIL FROM:<alice>", "250 <alice>... Sender ok"),
        ("RCPT TO:<bob>", "250 <bob>... Recipient ok"),
        *one_message("small"),
        QUIT,
    ], args=["-odq", "-ob100/50"])
    [qid] = queue_ids(host)
    assert host.read(f"{QUEUE}/df{qid}") == b"body\n"
    assert sorted(queue_files(host)) == [f"df{qid}", f"qf{qid}"]


def test_rset(host):
    setup(host)
    converse(host, [
        ("RSET", "250 Reset state"),
        HELO,
        ("MAIL FROM:<alice>", "250 <alice>... Sender ok"),
        ("RCPT TO:<bob>", "250 <bob>... Recipient ok"),
        ("RSET", "250 Reset state"),
        ("DATA", "503 Need MAIL command"),
        ("RCPT TO:<bob>", "503 Need MAIL before RCPT"),
        # HELO survives the transaction; a new one starts afresh.
        ("MAIL FROM:<bob>", "250 <bob>... Sender ok"),
        ("DATA", "503 Need RCPT (recipient)"),
        ("RSET", "250 Reset state"),
        QUIT,
    ], args=["-odq"])
    assert queue_files(host) == []


# --- VRFY and EXPN ------------------------------------------------------------------------

ALIASES = "staff: bob, carol\nsolo: alice\nfar: other@example.net\n"
DEMAND = "503 I demand that you introduce yourself first"
REFUSED_VRFY = "252 Who's to say?"
REFUSED_EXPN = "502 Sorry, we do not allow this operation"

# What VRFY and EXPN answer when they are allowed.
VRFY_STAFF = "250 <staff@{host}>"  # verified, not expanded
VRFY_BOB = "250 Bob Example <bob@{host}>"
# The members of one list are entered, and so answered, last first.
EXPN_STAFF = ["250-Carol Example <carol@{host}>", "250 Bob Example <bob@{host}>"]
EXPN_SOLO = "250 Alice Example <alice@{host}>"

# Privacy words, and the replies before and after HELO to
# VRFY staff, VRFY bob, EXPN staff, EXPN solo.
PRIVACY_CASES = [
    ("public", [VRFY_STAFF, VRFY_BOB, EXPN_STAFF, EXPN_SOLO],
     [VRFY_STAFF, VRFY_BOB, EXPN_STAFF, EXPN_SOLO]),
    ("novrfy", [REFUSED_VRFY, REFUSED_VRFY, EXPN_STAFF, EXPN_SOLO],
     [REFUSED_VRFY, REFUSED_VRFY, EXPN_STAFF, EXPN_SOLO]),
    ("noexpn", [VRFY_STAFF, VRFY_BOB, REFUSED_EXPN, REFUSED_EXPN],
     [VRFY_STAFF, VRFY_BOB, REFUSED_EXPN, REFUSED_EXPN]),
    ("needmailhelo", [VRFY_STAFF, VRFY_BOB, EXPN_STAFF, EXPN_SOLO],
     [VRFY_STAFF, VRFY_BOB, EXPN_STAFF, EXPN_SOLO]),
    ("needvrfyhelo", [DEMAND, DEMAND, EXPN_STAFF, EXPN_SOLO],
     [VRFY_STAFF, VRFY_BOB, EXPN_STAFF, EXPN_SOLO]),
    ("needexpnhelo", [VRFY_STAFF, VRFY_BOB, DEMAND, DEMAND],
     [VRFY_STAFF, VRFY_BOB, EXPN_STAFF, EXPN_SOLO]),
    # Refusal comes before the demand for HELO.
    ("novrfy,noexpn,needvrfyhelo,needexpnhelo",
     [REFUSED_VRFY, REFUSED_VRFY, REFUSED_EXPN, REFUSED_EXPN],
     [REFUSED_VRFY, REFUSED_VRFY, REFUSED_EXPN, REFUSED_EXPN]),
    ("goaway", [REFUSED_VRFY, REFUSED_VRFY, REFUSED_EXPN, REFUSED_EXPN],
     [REFUSED_VRFY, REFUSED_VRFY, REFUSED_EXPN, REFUSED_EXPN]),
]

PROBES = ["VRFY staff", "VRFY bob", "EXPN staff", "EXPN solo"]


def test_vrfy_and_expn_by_privacy(host):
    setup(host, aliases=ALIASES)
    for words, before, after in PRIVACY_CASES:
        table = list(zip(PROBES, before)) + [HELO] + list(zip(PROBES, after)) + [QUIT]
        converse(host, table, args=[f"-op{words}"])
    rejected = [t for t in logged(host, "info") if t.endswith("[rejected]")]
    # novrfy: 4, noexpn: 4, the last two cases 8 each.
    assert len(rejected) == 24, rejected
    assert any(re.fullmatch(rf"quorvane\[\d+\]: {CLIENT}: VRFY staff \[rejected\]", t)
               for t in rejected), rejected
    assert any(re.fullmatch(rf"quorvane\[\d+\]: {CLIENT}: EXPN solo \[rejected\]", t)
               for t in rejected), rejected
    # Those answered are logged as asked, those refused for want of HELO not.
    answered = [t for t in logged(host, "info") if re.search(rf": {CLIENT}: (VRFY|EXPN) \w+$", t)]
    assert len(answered) == sum(1 for _, before, after in PRIVACY_CASES for reply in before + after
                                if reply not in (DEMAND, REFUSED_VRFY, REFUSED_EXPN)), answered


def test_vrfy_and_expn_replies(host):
    setup(host, aliases=ALIASES)
    converse(host, [
        ("VRFY", "501 Argument required"),
        ("EXPN   ", "501 Argument required"),
        ("VRFY nosuch", "550 nosuch... User unknown"),
        ("EXPN <nosuch>", "550 <nosuch>... User unknown"),
        ("VRFY bob, carol", EXPN_STAFF),
        (f"EXPN <bob@{HOST}>", "250 Bob Example <bob@{host}>"),
        ("VRFY ,", "554 Nothing to VRFY"),
        # Addresses of other hosts are shown as they are.
        ("EXPN far", "250 <other@example.net>"),
        ("VRFY someone@example.com", "250 <someone@example.com>"),
        # A VRFY does not touch a transaction open around it.
        HELO,
        ("MAIL FROM:<alice>", "250 <alice>... Sender ok"),
        ("VRFY bob", "250 Bob Example <bob@{host}>"),
        ("RCPT TO:<bob>", "250 <bob>... Recipient ok"),
        ("RSET", "250 Reset state"),
        QUIT,
    ], args=["-oppublic"])
    # The bundled configuration refuses both.
    converse(host, [
        ("VRFY bob", REFUSED_VRFY),
        ("EXPN staff", REFUSED_EXPN),
        QUIT,
    ])


# --- HELP ----------------------------------------------------------------------------------

HELP_SMTP = [
    "214-Commands:",
    "214-    HELO    EHLO    MAIL    RCPT    DATA",
    "214-    RSET    NOOP    QUIT    HELP    VRFY",
    "214-    EXPN    VERB    ONEX",
    '214-For more information use "HELP <topic>".',
    "214-To report a problem with this server, write to postmaster of this host.",
    "214 End of HELP info",
]

HELP_RSET = ["214-RSET", "214-    Throw the current mail transaction away.", "214 End of HELP info"]


def test_help(host):
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "cf", "quorvane.hf")) as f:
        host.etc["quorvane.hf"] = f.read()
    setup(host)
    converse(host, [
        ("HELP", HELP_SMTP),
        ("HELP smtp", HELP_SMTP),
        ("HELP RSET", HELP_RSET),
        ("help Rset", HELP_RSET),
        ("HELP foo", "504 HELP topic unknown"),
        # A topic is the start of a line's first word.
        ("HELP e", ["214-EHLO <hostname>", "214-    Introduce yourself, and ask for the extensions this server",
                    "214-    supports: EXPN, SIZE and HELP.", "214-EXPN <recipient>",
                    "214-    Show the addresses a recipient, such as a mailing list, expands to.",
                    "214 End of HELP info"]),
        QUIT,
    ])


def test_help_without_file(host):
    setup(host)
    converse(host, [
        ("HELP", "502 HELP not implemented"),
        ("HELP RSET", "502 HELP not implemented"),
        QUIT,
    ])
    converse(host, [("HELP", "502 HELP not implemented"), QUIT], args=["-oH"])
    # A line without a tab is answered whole.
    host.write("/etc/quorvane.hf", "smtp\tOne.\nsmtp-notab\nquit\tQuit.\n")
    converse(host, [("HELP", ["214-One.", "214-smtp-notab", "214 End of HELP info"]), QUIT])


# --- Unrecognised and debugging commands --------------------------------------------------


def test_too_many_bad_commands(host):
    """The debugging commands are logged and count as unrecognised; the
    25th bad command is still answered with 500, the 26th closes the
    conversation, and nothing after it is answered."""
    setup(host)
    bad = ["wiz", "showq", "debug", "", "   ", "MAILFROM:<alice>", "HELLO x"] + ["XYZZY"] * 18
    table = [(line, "500 Command unrecognized") for line in bad]
    table.insert(3, ("NOOP", "250 OK"))  # good commands do not reset the count
    table += [
        ("XYZZY", "421 {host} Too many bad commands; closing connection"),
        ("NOOP", []),
        ("QUIT", []),
    ]
    r = converse(host, table)
    assert r.status == 0, r
    crit = logged(host, "crit")
    assert crit == [f'quorvane[{r.pid}]: "{word}" command from localhost (0)'
                    for word in ("wiz", "showq", "debug")], crit

    # Closed inside a transaction, the conversation ends as well.
    r = converse(host, [
        HELO,
        ("MAIL FROM:<alice>", "250 <alice>... Sender ok"),
        ("RCPT TO:<bob>", "250 <bob>... Recipient ok"),
        *[("XYZZY", "500 Command unrecognized")] * 25,
        ("XYZZY", "421 {host} Too many bad commands; closing connection"),
        ("NOOP", []),
        ("DATA", []),
    ], args=["-odq"])
    assert r.status == 0, r
    assert queue_files(host) == []


# --- End of input and time-out -----------------------------------------------------------


def test_end_of_input(host):
    setup(host)
    lost = "421 {host} Lost input channel from {client}"
    # Between transactions: logged only at level 20.
    for args, logs in (([], 0), (["-oL20"], 1)):
        r = converse(host, [HELO, (None, lost)], args=args)
        assert r.status == 0, r
        lines = [t for t in logged(host, "notice") if "lost input channel" in t]
        assert len(lines) == logs, lines
    # In an open transaction: logged at notice level; nothing queued.
    r = converse(host, [
        HELO,
        ("MAIL FROM:<alice>", "250 <alice>... Sender ok"),
        ("RCPT TO:<bob>", "250 <bob>... Recipient ok"),
        (None, lost),
    ], args=["-odq"])
    assert r.status == 0, r
    lines = [t for t in logged(host, "notice") if "lost input channel" in t]
    assert len(lines) == 2 and re.fullmatch(
        rf"quorvane\[\d+\]: lost input channel from {CLIENT}", lines[-1]), lines
    assert queue_files(host) == []


def test_command_timeout(host):
    """A client that keeps the connection open and sends nothing is given
    up after the command time-out, between transactions and in one; the
    server process ends with the transaction's, and nothing is queued."""
    setup(host)
    for lines, replies, lost in (
            (["HELO client.example"], ["250 {host} Hello {client}, pleased to meet you"], 0),
            (["HELO client.example", "MAIL FROM:<alice>", "RCPT TO:<bob>"],
             ["250 {host} Hello {client}, pleased to meet you", "250 <alice>... Sender ok",
              "250 <bob>... Recipient ok"], 1)):
        sent = "".join(l + "\\r\\n" for l in lines)
        script = (f"{{ printf '{sent}'; sleep 8; }} | "
                  f"{{ s=$(date +%s%N); {host.quorvane} -odq -orcommand=2s -bs; "
                  f"echo status $? >&2; echo elapsed $(( ($(date +%s%N) - s) / 1000000 )) >&2; }}")
        before = len(logged(host, "notice"))
        r = host.run(["sh", "-c", script], user="root", timeout=30)
        check_replies(r, GREETING + replies + [
            "451 timeout waiting for input during server cmd read",
            "421 {host} Lost input channel from {client}",
        ])
        m = re.search(r"status (\d+)\nelapsed (\d+)", r.stderr)
        assert m and m.group(1) == "0", r
        assert 1900 <= int(m.group(2)) < 7000, r
        notices = [t.split(": ", 1)[1] for t in logged(host, "notice")[before:]]
        assert notices == ["timeout waiting for input from localhost during server cmd read"] + \
            [f"lost input channel from {CLIENT}"] * lost, notices
    assert queue_files(host) == []


def test_transaction_child_killed(host):
    """A transaction child that dies on a signal is reported, and the
    server closes the connection: where the child stopped reading is not
    known, and what follows could be the rest of a message, not commands.
    The NOOP sent afterwards gets no reply."""
    setup(host)
    script = ("{ printf 'HELO client.example\\r\\nMAIL FROM:<alice>\\r\\n'; sleep 5; "
              f"printf 'NOOP\\r\\nQUIT\\r\\n'; }} | {host.quorvane} -bs")
    shell = host.spawn(["sh", "-c", script], user="root")
    child = None
    for _ in range(50):
        server = host.run(["pgrep", "-P", str(shell.pid), "-x", "quorvane"]).stdout.split()
        children = host.run(["pgrep", "-P", server[0]]).stdout.split() if server else []
        if children:
            child = children[0]
            break
        time.sleep(0.05)
    assert child, "no transaction child"
    time.sleep(0.5)  # the child is past its MAIL, reading the next command
    assert host.run(["kill", "-KILL", child]).status == 0
    r = shell.wait()
    check_replies(r, GREETING + [
        "250 {host} Hello {client}, pleased to meet you",
        "250 <alice>... Sender ok",
        "554 SMTP-MAIL: died on signal 9",
        "421 {host} Transaction aborted, closing connection",
    ])


# --- A client on a socket ------------------------------------------------------------------


def test_client_on_a_socket(host):
    """Launched on a TCP connection, the server names the client by the
    name and address of its peer: in the replies, the log lines and the
    queued message."""
    setup(host)
    peer = "localhost [127.0.0.1]"
    r = converse(host, [
        ("HELO client.example", f"250 {{host}} Hello {peer}, pleased to meet you"),
        ("wiz", "500 Command unrecognized"),
        ("MAIL FROM:<alice>", "250 <alice>... Sender ok"),
        ("RCPT TO:<bob>", "250 <bob>... Recipient ok"),
        *one_message("by socket"),
        (None, f"421 {{host}} Lost input channel from {peer}"),
    ], args=["-odq"], tcp=True)
    assert r.status == 0, r
    assert any(re.fullmatch(r'quorvane\[\d+\]: "wiz" command from localhost \(127\.0\.0\.1\)', t)
               for t in logged(host, "crit")), logged(host)
    assert any(re.search(rf": from=<alice>, .*, relay={re.escape(peer)}$", t)
               for t in logged(host, "info")), logged(host)
    [qid] = queue_ids(host)
    lines = control_file(host, qid)
    assert f"$_{peer}" in lines, lines
    assert any(l.startswith(f"HReceived: from client.example ({peer})\n") for l in lines), lines


# --- ONEX, VERB, NOOP, QUIT ----------------------------------------------------------------

def two_messages():
    table = []
    for subject in ("one", "two"):
        table += [
            ("MAIL FROM:<alice>", "250 <alice>... Sender ok"),
            ("RCPT TO:<bob>", "250 <bob>... Recipient ok"),
            *one_message(subject),
        ]
    return table


def from_pids(host):
    return [int(m.group(1)) for t in logged(host, "info")
            for m in [re.match(r"quorvane\[(\d+)\]: [A-Z]{3}\d{5}: from=<alice>", t)] if m]


def test_onex_keeps_transactions_in_the_server(host):
    setup(host)
    r = converse(host, [HELO, *two_messages(), QUIT], args=["-odq"])
    pids = from_pids(host)
    assert len(pids) == 2 and r.pid not in pids and pids[0] != pids[1], (r.pid, pids)

    r = converse(host, [HELO, ("ONEX", "250 Only one transaction"), *two_messages(), QUIT],
                 args=["-odq"])
    pids = from_pids(host)[2:]
    assert pids == [r.pid, r.pid], (r.pid, pids)
    assert len(queue_ids(host)) == 4, queue_files(host)

    # Without a child to end, a failed MAIL leaves the server reading
    # commands, and a second MAIL leaves the transaction open.
    r = converse(host, [
        HELO,
        ("ONEX", "250 Only one transaction"),
        ("MAIL FROM:<alice> SIZE", "501 <alice>... SIZE requires a value"),
        ("RCPT TO:<bob>", "503 Need MAIL before RCPT"),
        ("MAIL FROM:<alice>", "250 <alice>... Sender ok"),
        ("MAIL FROM:<bob>", "503 Sender already specified"),
        ("RCPT TO:<bob>", "250 <bob>... Recipient ok"),
        *one_message("three"),
        ("MAIL FROM:<alice>", "250 <alice>... Sender ok"),
        ("RCPT TO:<bob>", "250 <bob>... Recipient ok"),
        ("RSET", "250 Reset state"),
        ("DATA", "503 Need MAIL command"),
        QUIT,
    ], args=["-odq"])
    # The sender lines of the message and of the transaction reset.
    assert len(queue_ids(host)) == 5, queue_files(host)
    assert from_pids(host)[4:] == [r.pid, r.pid], from_pids(host)


def test_verb_noop_quit(host):
    setup(host, aliases="staff: bob, carol\n")
    converse(host, [
        ("NOOP", "250 OK"),
        ("noop anything", "250 OK"),
        ("VERB", "502 Verbose unavailable"),  # the bundled noexpn
        QUIT,
        ("NOOP", []),
    ])
    # Verbose mode delivers at once and tells how it goes.
    converse(host, [
        HELO,
        ("VERB", "250 Verbose mode"),
        ("MAIL FROM:<alice>", "250 <alice>... Sender ok"),
        ("RCPT TO:<staff>", ["050 <staff>... aliased to bob, carol", "250 <staff>... Recipient ok"]),
        *one_message("verbose")[:-1],
        (".", ["050 carol... Sent", "050 bob... Sent", "250 {id} Message accepted for delivery"]),
        QUIT,
    ], args=["-oppublic", "-odq"])
    assert queue_files(host) == []
    for user in ("bob", "carol"):
        assert "Subject: verbose" in host.read(f"/var/mail/{user}").decode(), user
    # QUIT inside a transaction ends the server too.
    r = converse(host, [
        HELO,
        ("MAIL FROM:<alice>", "250 <alice>... Sender ok"),
        ("RCPT TO:<bob>", "250 <bob>... Recipient ok"),
        QUIT,
        ("NOOP", []),
    ], args=["-odq"])
    assert r.status == 0, r
    assert queue_files(host) == []
