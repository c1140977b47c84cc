"""test_error_returns - the errors of a message as its sender and the
postmaster see them: a returned message in the sender's mailbox in the
returned-mail layout (readable by a mail reader, and as MIME parts with
option j), a return about the null sender at the postmaster's, each error
mode (q: nothing; e: mailed back and status 0; m: mailed back; p: saved in
the sender's dead.letter; w: on the sender's terminal and in dead.letter,
or mailed back without a terminal), the last-resort file
/usr/tmp/dead.letter when the postmaster cannot be mailed, and, when even
that cannot be written, a report with the message kept in the queue.

The program is installed set-user-id root with the bundled configuration
(error mode p) as /etc/quorvane.cf; messages are submitted with -odi, and
the returns they cause are delivered in the same mode (-odi is sticky over
the configuration's Odb).

Run by harness.py; every test gets a fresh test host (see harness.py)."""

import email
import email.policy
import os
import re
import shutil

from bundledhost import bundled, queue_files, setup
from bundledhost import submit as submitto

MESSAGE = "Subject: greetings\n\nHello there.\nBye.\n"


def submit(host, args, user="alice"):
    return submitto(host, args, user=user, stdin=MESSAGE)


def read(host, path):
    """A file as the test host sees it, or None when it is not there."""
    if host.run(["test", "-e", path]).status != 0:
        return None
    return host.read(path).decode("latin-1")


def deadletter(host, user="alice"):
    return read(host, os.path.join(host.tmp, "home", user, "dead.letter"))


def split(text):
    """The one message of a mailbox: its headers as a list and its body."""
    assert text.count("\nFrom ") == 0 and text.startswith("From "), text
    head, body = text.split("\n\n", 1)
    return head.split("\n"), body


def lines_in_order(body, expected):
    """True when the lines of expected occur in body in that order."""
    at = 0
    lines = body.split("\n")
    for want in expected:
        while at < len(lines) and lines[at] != want:
            at += 1
        if at == len(lines):
            return False
        at += 1
    return True


def test_failed_recipients_are_returned(host):
    """An unknown user and a program that fails with 67, each listed with
    where it came from, the transcript and the whole message; the delivered
    recipient gets the message, the queue is empty, the log tells of the
    return, and a mail reader shows the return from the mail system."""
    setup(host, "fails: \"|exit 67\"\n")
    r = submit(host, ["-oem", "nosuch", "fails", "bob"])
    assert r.status == 67, r
    assert "Hello there." in read(host, "/var/mail/bob")

    head, body = split(read(host, "/var/mail/alice"))
    assert "From: Mail Delivery Subsystem <MAILER-DAEMON@testhost.example.org>" in head, head
    assert "To: alice" in head and "Subject: Returned mail: User unknown" in head, head
    assert re.match(r"The original message was received at \w{3}, [ \d]\d \w{3} \d{4} "
                    r"\d\d:\d\d:\d\d \S+\nfrom alice@localhost\n\n", body), body
    assert lines_in_order(body, [
        "   ----- The following addresses had delivery problems -----",
        "nosuch  (unrecoverable error)",
        "   ----- Transcript of session follows -----",
        "550 nosuch... User unknown",
        "   ----- Original message follows -----",
        "From: Alice Example <alice@testhost.example.org>",
        "Subject: greetings",
        "",
        "Hello there.",
        "Bye.",
    ]), body
    assert lines_in_order(body, ['"|exit 67"  (unrecoverable error)',
                                 "    (expanded from: fails)"]), body
    assert "THIS IS A WARNING MESSAGE ONLY" not in body, body
    assert queue_files(host) == [], queue_files(host)
    assert any(re.search(r": \w+: \w+: return to sender: User unknown$", l.text)
               for l in host.syslog()), host.syslog()

    reader = {"HOME": "/tmp", "PATH": "/usr/bin:/bin", "TERM": "dumb"}
    r = host.run(["s-nail", "-N", "-H", "-f", "/var/mail/alice"], user="alice", env=reader)
    assert r.status == 0 and "Mail Delivery Subs" in r.stdout and "Returned mail" in r.stdout, r
    r = host.run(["s-nail", "-N", "-R", "-f", "/var/mail/alice"], stdin="print 1\nquit\n",
                 user="alice", env=reader)
    assert "nosuch  (unrecoverable error)" in r.stdout and "Hello there." in r.stdout, r


def test_message_too_large_returns_only_its_headers(host):
    """A message over the local mailer's size limit is refused for its
    recipient, and the return carries the original's headers only."""
    cf = bundled().replace("Mlocal,\tP=/usr/libexec/quorvane/local,",
                           "Mlocal,\tP=/usr/libexec/quorvane/local, M=400,")
    assert "M=400" in cf
    setup(host, cf=cf)
    r = submitto(host, ["-oem", "bob"], stdin="Subject: big\n\n" + ("x" * 70 + "\n") * 20 +
                 "secret body line\n")
    assert r.status == 69, r
    assert read(host, "/var/mail/bob") is None
    head, body = split(read(host, "/var/mail/alice"))
    assert "Subject: Returned mail: Service unavailable" in head, head
    assert lines_in_order(body, ["552 bob... Message is too large; 400 bytes max",
                                 "   ----- Message header follows -----", "Subject: big",
                                 "   ----- Message body suppressed -----"]), body
    assert "secret body line" not in body, body


def test_mime_return(host):
    """With option j the return is a multipart message: the report as the
    first part, the original message as a message/rfc822 part."""
    setup(host)
    r = submit(host, ["-oem", "-oj", "nosuch"])
    assert r.status == 67, r
    text = read(host, "/var/mail/alice")
    msg = email.message_from_string(text.split("\n", 1)[1], policy=email.policy.default)
    assert msg["MIME-Version"] == "1.0", text
    assert msg.get_content_type() == "multipart/mixed", text
    boundary = msg.get_boundary()
    assert re.fullmatch(r"\w+\.\d+/testhost\.example\.org", boundary), boundary
    parts = list(msg.iter_parts())
    assert [p.get_content_type() for p in parts] == ["text/plain", "message/rfc822"], text
    assert "nosuch  (unrecoverable error)" in parts[0].get_content(), text
    original = parts[1].get_content()
    assert original["Subject"] == "greetings", text
    assert original.get_content() == "Hello there.\nBye.\n", text


def test_return_about_the_null_sender_goes_to_the_postmaster(host):
    """A message from <> cannot go back: its errors reach the postmaster
    (an alias of root)."""
    setup(host)
    r = submit(host, ["-oem", "-f", "<>", "nosuch"])
    assert r.status == 67, r
    head, body = split(read(host, "/var/mail/root"))
    assert "To: postmaster" in head and "Subject: Returned mail: User unknown" in head, head
    assert "nosuch  (unrecoverable error)" in body, body
    assert read(host, "/var/mail/alice") is None


def test_error_modes(host):
    """Per error mode: whether the sender gets a return, a dead.letter, the
    errors on its output, and the exit status."""
    setup(host)
    saving = f"Saving message in {host.tmp}/home/alice/dead.letter"
    cases = [
        # option, returned, dead.letter, lines of the output, status
        ("-oeq", False, False, [], 67),
        ("-oee", True, False, [], 0),
        ("-oem", True, False, [], 67),
        ("-oep", False, True, ["nosuch... User unknown", saving], 67),
        ("-oew", True, False, [], 67),  # no terminal: mailed back
    ]
    for option, returned, saved, output, status in cases:
        host.run(["rm", "-f", "/var/mail/alice", f"{host.tmp}/home/alice/dead.letter"])
        r = submit(host, [option, "nosuch"])
        assert r.status == status, (option, r)
        assert r.stdout.splitlines() == output, (option, r)
        box = read(host, "/var/mail/alice")
        assert (box is not None) == returned, (option, box)
        if returned:
            assert "Subject: Returned mail: User unknown" in split(box)[0], (option, box)
        letter = deadletter(host)
        assert (letter is not None) == saved, (option, letter)
        if saved:
            head, body = split(letter)
            assert "Subject: greetings" in head and body.startswith("Hello there.\nBye.\n"), letter
        assert queue_files(host) == [], (option, queue_files(host))


def test_terminal_mode_with_a_terminal(host):
    """Mode w on a terminal others may write, of a user with a login: the
    errors and the transcript on the terminal, the message in dead.letter."""
    if not shutil.which("script") or not shutil.which("setpriv"):
        host.skip("script or setpriv is not installed")
    setup(host)
    host.write(f"{host.tmp}/message", MESSAGE)
    command = f"chmod o+w $(tty) && {host.quorvane} -odi -oew nosuch < {host.tmp}/message"
    # The login of the terminal's user is the login id of the process.
    r = host.run(["sh", "-c", "echo 1000 > /proc/self/loginuid || exit 99; "
                  "exec setpriv --reuid=1000 --regid=1000 --init-groups "
                  f"script -eqc '{command}' /dev/null"])
    if r.status == 99:
        host.skip("the login id of a process cannot be set here")
    assert r.status == 67, r
    screen = r.stdout.replace("\r", "")
    assert lines_in_order(screen, [
        "Message from MAILER-DAEMON...",
        "Errors occurred while sending mail.",
        "Transcript follows:",
        "550 nosuch... User unknown",
        "Original message will be saved in dead.letter.",
        f"Saving message in {host.tmp}/home/alice/dead.letter",
    ]), screen
    head, body = split(deadletter(host))
    assert "Subject: greetings" in head and body.startswith("Hello there.\n"), body
    assert read(host, "/var/mail/alice") is None


def test_last_resort_file(host):
    """A return from <> whose postmaster cannot be mailed goes to
    /usr/tmp/dead.letter."""
    setup(host, postmaster="nobody-here", usrtmp=0o1777)
    r = submit(host, ["-oep", "-f", "<>", "nosuch"])
    assert "cannot parse postmaster!" in r.stdout.splitlines(), r
    head, body = split(read(host, "/usr/tmp/dead.letter"))
    assert "Subject: greetings" in head and body.startswith("Hello there.\nBye.\n"), body
    assert queue_files(host) == [], queue_files(host)


def test_nowhere_keeps_the_message(host):
    """When /usr/tmp cannot be written either, the errors are nowhere: that
    is reported and logged, the process ends normally, and the message stays
    in the queue for a later run."""
    setup(host, postmaster="nobody-here", usrtmp=0o755)
    r = submit(host, ["-oep", "-f", "<>", "nosuch"])
    assert r.status == 70, r
    assert "savemail: cannot save rejected email anywhere: Permission denied" in \
        r.stdout.splitlines(), r
    assert read(host, "/usr/tmp/dead.letter") is None
    files = queue_files(host)
    assert len([f for f in files if f.startswith("df")]) == 1, files
    assert len([f for f in files if f.startswith("qf")]) == 1, files
    assert any(l.priority == "crit" and l.text.endswith(
        "SYSERR(alice): savemail: cannot save rejected email anywhere: Permission denied")
        for l in host.syslog()), host.syslog()
