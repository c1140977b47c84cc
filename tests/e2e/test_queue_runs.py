"""test_queue_runs - queue runs and the queue listing: `-q` delivers the
queued messages in priority order and removes their files, a deferred one
staying with its status text; the listing of `mailq` (empty queue, header,
the plain and the verbose line layout, the marks for a message being
delivered, one the load postpones and one warned, the cap of 1000 entries);
the selections -qR, -qS and -qI for runs and listings; a control file with
a bogus name set aside; the periodic runner of `-q` with an interval; two
runs at once delivering each message once; the load rule of option x;
background delivery (mode b) from the command line and from SMTP, aliases
verified at RCPT time included; and the removal of message files that a
crash left without their control file.

Messages are queued with -odq on a host with the bundled configuration and
delivered by the local mailer into /var/mail.

Run by harness.py; every test gets a fresh test host (see harness.py)."""

import re
import time

from bundledhost import QUEUE, delivery_lines, mailbox, queue_files, setup, submit
from smtppeers import ACCEPTED, GREETING, match_replies, queue_ids, reply_lines

EMPTY = "Mail queue is empty\n"
HEADER = "--Q-ID-- --Size-- -----Q-Time----- ------------Sender/Recipient------------\n"
VHEADER = "--Q-ID-- --Size-- -Priority- ---Q-Time--- -----------Sender/Recipient-----------\n"


def message(subject, extra=""):
    return f"Subject: {subject}\n{extra}\nbody of {subject}\n"


def queue(host, args, subject, extra="", user="alice"):
    """Queue a message with -odq; its queue id."""
    before = set(queue_ids(host))
    r = submit(host, args, stdin=message(subject, extra), user=user, mode="-odq")
    assert r.status == 0, r
    new = set(queue_ids(host)) - before
    assert len(new) == 1, (new, queue_files(host))
    return new.pop()


def quorvane(host, *args, user="root", timeout=60):
    return host.run([host.quorvane, *args], user=user, timeout=timeout)


def control(host, qid):
    """The lines of a control file, header continuations included."""
    return host.read(f"{QUEUE}/qf{qid}").decode("latin-1").split("\n")[:-1]


def subjects(host, user):
    """The subjects of a mailbox's messages, in mailbox order."""
    if not exists(host, f"/var/mail/{user}"):
        return []
    return re.findall(r"^Subject: (.*)$", mailbox(host, user), re.M)


def dropbox(host):
    """A directory of the test's own that the programs of aliases (run as
    daemon) may write to."""
    return f"{host.tmp}/drop"


def make_dropbox(host):
    host.mkdir(dropbox(host), mode=0o777)
    assert host.run(["chmod", "777", dropbox(host)]).status == 0


def exists(host, path):
    return host.run(["test", "-e", path]).status == 0


def wait_for(predicate, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def ctime(host, when):
    """The ctime text (without its line end) of a time on the test host."""
    r = host.run(["date", "-d", f"@{when}", "+%a %b %e %H:%M:%S %Y"], env={"LC_ALL": "C", "PATH": "/usr/bin:/bin"})
    assert r.status == 0, r
    return r.stdout.strip()


def expected_entry(host, qid, mark=" ", verbose=False):
    """The listing of one message as its control file says it should be."""
    fields, tail = {}, ""
    for line in control(host, qid):
        letter, rest = line[:1], line[1:]
        if letter in ("P", "T", "D", "B", "M", "S", "F"):
            fields.setdefault(letter, rest)
        elif letter == "C" and verbose:
            tail += f"\n\t\t\t\t      (---{rest[:34]}---)"
        elif letter == "R":
            tail += f"\n\t\t\t\t\t  {rest[:38]}" if verbose else f"\n\t\t\t\t   {rest[:45]}"
    size = len(host.read(f"{QUEUE}/{fields['D']}"))
    date = ctime(host, int(fields["T"]))
    if verbose:
        warned = "+" if "w" in fields.get("F", "") else " "
        text = (f"{qid:>8}{mark}{size:8d} {int(fields['P']):10d}{warned}{date[4:16]} "
                f"{fields['S'][:38]}")
    else:
        text = f"{qid:>8}{mark}{size:8d} {date[:16]} {fields['S'][:45]}"
    if "M" in fields or "B" in fields:
        text += f"\n    {fields.get('B', '')[:10]:>10}"
        if "M" in fields:
            text += f"   ({fields['M'][:60]})"
    return text + tail + "\n"


def listing(host, *args, user="root"):
    r = quorvane(host, "-bp", *args, user=user)
    assert r.status == 0, r
    return r.stdout


# --- Runs ---------------------------------------------------------------------------


def test_run_delivers_in_priority_order(host):
    """Messages queued bulk first, urgent last are delivered urgent first
    (the priority of the Precedence class, then of the recipient count);
    their files go.  The deferred one stays, its status text in the
    listing, which shows it as the control file has it."""
    setup(host, aliases='later: "|exit 75"\n')
    bulk = queue(host, ["bob"], "bulk", "Precedence: bulk\n")
    two = queue(host, ["bob", "carol"], "two recipients")
    plain = queue(host, ["bob"], "plain")
    urgent = queue(host, ["bob"], "urgent", "Precedence: special-delivery\n")
    deferred = queue(host, ["later"], "deferred", "Precedence: junk\n")
    pri = {qid: int(control(host, qid)[0][1:])
           for qid in (bulk, two, plain, urgent, deferred)}
    assert pri[urgent] < pri[plain] < pri[two] < pri[bulk] < pri[deferred], pri

    r = quorvane(host, "-q")
    assert r.status == 0, r
    assert subjects(host, "bob") == ["urgent", "plain", "two recipients", "bulk"]
    assert subjects(host, "carol") == ["two recipients"]
    # The log shows the run's order too.
    ran = [m.group(1) for l in delivery_lines(host)
           for m in [re.search(r": (\w+): to=.*, mailer=\w+, stat=", l)] if m]
    assert ran == [urgent, plain, two, two, bulk, deferred], (ran, delivery_lines(host))
    assert sorted(queue_files(host)) == [f"df{deferred}", f"qf{deferred}"]
    assert "MDeferred" in control(host, deferred), control(host, deferred)
    assert listing(host) == ("\t\tMail Queue (1 request)\n" + HEADER +
                             expected_entry(host, deferred))
    assert f"\n                 (Deferred)\n\t\t\t\t   \"|exit 75\"\n" in listing(host)
    # The verbose listing names the program's controlling user, the alias.
    verbose = listing(host, "-v")
    assert verbose == ("\t\tMail Queue (1 request)\n" + VHEADER +
                       expected_entry(host, deferred, verbose=True)), verbose
    assert "\n\t\t\t\t      (---:later---)\n\t\t\t\t\t  \"|exit 75\"" in verbose, verbose

    # Once the program succeeds, the next run delivers it and nothing is left.
    host.write(f"{QUEUE}/qf{deferred}", host.read(f"{QUEUE}/qf{deferred}").replace(
        b'R"|exit 75"', b"Rcarol"), mode=0o600)
    r = quorvane(host, "-q")
    assert r.status == 0, r
    assert subjects(host, "carol") == ["two recipients", "deferred"]
    assert queue_files(host) == []
    assert listing(host) == EMPTY


# --- The listing -----------------------------------------------------------------------

LONG_SENDER = "a-sender-whose-address-runs-past-every-column@far.example"
LONG_RCPT = "a.recipient.whose.address.runs.beyond.the.columns@far.example"


def test_listing_layout(host):
    """The empty queue; one request; two, in priority order, with the
    sender and recipient cut to their columns; the verbose layout with the
    priority and "+" for a warned message; "X" for
    messages the load would postpone.  Users list the queue as mailq."""
    setup(host)
    mailq = f"{host.tmp}/sbin/mailq"
    r = host.run([mailq], user="alice")
    assert r.status == 0 and r.stdout == EMPTY, r

    first = queue(host, ["bob", "carol"], "two recipients")
    assert listing(host) == "\t\tMail Queue (1 request)\n" + HEADER + expected_entry(host, first)
    second = queue(host, ["-f", LONG_SENDER, LONG_RCPT], "long addresses", user="root")
    assert [l[1:] for l in control(host, second) if l[:1] in "SR"] == [LONG_SENDER, LONG_RCPT]
    # One recipient weighs less than two: the second message comes first.
    expected = ("\t\tMail Queue (2 requests)\n" + HEADER +
                expected_entry(host, second) + expected_entry(host, first))
    assert f" {LONG_SENDER[:45]}\n\t\t\t\t   {LONG_RCPT[:45]}\n" in expected, expected
    r = host.run([mailq], user="alice")
    assert r.status == 0 and r.stdout == expected, (r.stdout, expected)

    # The verbose listing, one message marked warned in its control file.
    text = host.read(f"{QUEUE}/qf{first}").replace(b"\nD", b"\nFw\nD", 1)
    host.write(f"{QUEUE}/qf{first}", text, mode=0o600)
    expected = ("\t\tMail Queue (2 requests)\n" + VHEADER +
                expected_entry(host, second, verbose=True) +
                expected_entry(host, first, verbose=True))
    assert re.search(rf"^{first}  +\d+ +\d+\+", expected, re.M), expected
    assert listing(host, "-v") == expected

    # At a load that postpones every message the listing still shows them.
    expected = ("\t\tMail Queue (2 requests)\n" + HEADER +
                expected_entry(host, second, mark="X") + expected_entry(host, first, mark="X"))
    assert listing(host, "-ox0", "-oq1") == expected


def test_listing_marks_a_message_being_delivered(host):
    """While a run delivers a message (its program still running), the
    listing marks it "*"; the one that waits its turn is unmarked."""
    setup(host, aliases=f'slow: "|touch {dropbox(host)}/started; sleep 4"\n')
    make_dropbox(host)
    busy = queue(host, ["slow"], "busy")
    waiting = queue(host, ["bob"], "waiting", "Precedence: bulk\n")
    run = host.spawn([host.quorvane, "-q"])
    assert wait_for(lambda: exists(host, f"{dropbox(host)}/started")), run.wait(1)
    text = listing(host)
    assert text == ("\t\tMail Queue (2 requests)\n" + HEADER +
                    expected_entry(host, busy, mark="*") + expected_entry(host, waiting)), text
    r = run.wait()
    assert r.status == 0, r
    assert subjects(host, "bob") == ["waiting"] and queue_files(host) == []


def test_listing_prints_at_most_1000(host):
    """1200 queued messages: the listing counts them all and prints 1000; a
    run delivers 1000 of them and leaves 200."""
    setup(host)
    script = ('i=0; while [ $i -lt 1200 ]; do i=$((i+1)); '
              f'printf "Subject: m$i\\n\\nbody\\n" | {host.quorvane} -odq bob || exit 1; done')
    r = host.run(["sh", "-c", script], timeout=240)
    assert r.status == 0, r
    assert len(queue_ids(host)) == 1200
    text = listing(host)
    assert text.startswith("\t\tMail Queue (1200 requests, only 1000 printed)\n" + HEADER), text[:300]
    entries = re.findall(r"^\w{8}  +\d+ \w{3} \w{3} [ \d]\d \d\d:\d\d root$", text, re.M)
    assert len(entries) == 1000 and text.count("\n\t\t\t\t   bob\n") == 1000, len(entries)
    r = quorvane(host, "-q", timeout=240)
    assert r.status == 0, r
    assert len(queue_ids(host)) == 200
    assert len(subjects(host, "bob")) == 1000
    assert listing(host).startswith("\t\tMail Queue (200 requests)\n")


# --- Selections and bogus names ------------------------------------------------------


def test_selections_run_and_list_only_matching_messages(host):
    """-qR, -qS and -qI take case-blind parts of a recipient, the sender and
    the id; the listing with the same flag shows just what the run takes."""
    setup(host)
    to_bob = queue(host, ["bob"], "to bob")
    from_carol = queue(host, ["alice"], "from carol", user="carol")
    to_carol = queue(host, ["carol"], "to carol")
    cases = [("-qRBoB", to_bob, "bob", "to bob"),
             ("-qScAROL", from_carol, "alice", "from carol"),  # not carol's R line
             (f"-qI{to_carol[1:].lower()}", to_carol, "carol", "to carol")]
    left = {to_bob, from_carol, to_carol}
    for flag, qid, user, subject in cases:
        text = listing(host, flag)
        assert text == "\t\tMail Queue (1 request)\n" + HEADER + expected_entry(host, qid), (flag, text)
        r = quorvane(host, flag)
        assert r.status == 0, (flag, r)
        left.discard(qid)
        assert set(queue_ids(host)) == left, (flag, queue_ids(host))
        assert subjects(host, user) == [subject], flag
    assert listing(host, "-qRnobody") == EMPTY


def test_bogus_control_file_names_are_set_aside(host):
    """Control files whose names do not end in five digits after the
    optional letters are renamed to "Q..." and reported; a good one is
    listed."""
    setup(host)
    good = queue(host, ["bob"], "good")
    bogus = ["qfABC", "qfAA1234", "qfAA12345x", "qf"]
    for name in bogus:
        host.write(f"{QUEUE}/{name}", f"P1\nT1\nDdf{good}\nSalice\nRbob\n", mode=0o600)
    r = quorvane(host, "-bp", "-v")
    assert r.status == 0, r
    for name in bogus:
        assert f"orderq: bogus qf name {name}\n" in r.stdout, (name, r.stdout)
    assert "Mail Queue (1 request)" in r.stdout, r.stdout
    assert sorted(queue_files(host)) == sorted([f"df{good}", f"qf{good}"] +
                                               ["Q" + n[1:] for n in bogus])
    crit = [l.text for l in host.syslog() if l.priority == "crit"]
    for name in bogus:
        assert any(t.endswith(f": orderq: bogus qf name {name}") for t in crit), (name, crit)
    r = quorvane(host, "-q")
    assert r.status == 0, r
    assert subjects(host, "bob") == ["good"]
    assert sorted(queue_files(host)) == sorted("Q" + n[1:] for n in bogus)


# --- Periodic and concurrent runs --------------------------------------------------------


def runner_pids(host):
    """The detached periodic runners: children of the test host's first
    process with the runner's command line."""
    r = host.run(["ps", "-eo", "pid=,ppid=,args="])
    return [int(pid) for pid, ppid, args in
            (line.split(None, 2) for line in r.stdout.splitlines())
            if ppid == "1" and args == f"{host.quorvane} -q2s"]


def test_periodic_runner_runs_again_and_again(host):
    """-q2s detaches at once (the command ends with 0) and runs the queue
    now and every two seconds: a message queued before it starts and one
    queued after its first run are both delivered, without a further
    command."""
    setup(host)
    queue(host, ["bob"], "before")
    started = time.monotonic()
    r = quorvane(host, "-q2s")
    assert r.status == 0 and time.monotonic() - started < 5, r
    runners = runner_pids(host)
    assert len(runners) == 1, host.run(["ps", "-eo", "pid,ppid,args"]).stdout
    assert wait_for(lambda: subjects(host, "bob") == ["before"]), subjects(host, "bob")
    assert wait_for(lambda: queue_files(host) == [])
    queue(host, ["bob"], "after")
    assert wait_for(lambda: subjects(host, "bob") == ["before", "after"], 10)
    assert any(re.search(r"starting daemon \(.+\): queueing@00:00:02$", l.text)
               for l in host.syslog()), host.syslog()
    # Each message went in a run of its own (whose log line may follow the
    # mailbox by a moment).
    def sent_pids():
        return [re.match(r"quorvane\[(\d+)\]", l).group(1) for l in delivery_lines(host)
                if l.endswith("stat=Sent")]
    assert wait_for(lambda: len(sent_pids()) == 2, 5), delivery_lines(host)
    pids = sent_pids()
    assert pids[0] != pids[1], delivery_lines(host)
    assert host.run(["kill", str(runners[0])]).status == 0
    assert wait_for(lambda: runner_pids(host) == [], 5)


def test_two_runs_at_once_deliver_each_message_once(host):
    """Two runs started together over 30 messages: the lock on each control
    file gives every message to one of them.  The first message in the
    order takes a second, so that the other run works meanwhile: both
    deliver."""
    setup(host, aliases='slow: "|sleep 1", bob\n')
    queue(host, ["slow"], "message 0", "Precedence: special-delivery\n")
    for i in range(1, 30):
        queue(host, ["bob"], f"message {i}")
    runs = [host.spawn([host.quorvane, "-q"]) for _ in range(2)]
    for run in runs:
        r = run.wait(120)
        assert r.status == 0, r
    got = subjects(host, "bob")
    assert sorted(got) == sorted(f"message {i}" for i in range(30)), got
    assert queue_files(host) == []
    sent = [l for l in delivery_lines(host) if l.endswith("stat=Sent")]
    assert len(sent) == 31, sent
    assert len({re.match(r"quorvane\[(\d+)\]", l).group(1) for l in sent}) == 2, sent


# --- The load ------------------------------------------------------------------------------

# Options that make the current load (0 or more) postpone every message: a
# queueing threshold of 0 with a queue factor of 1 (any priority above 1 is
# postponed), and both thresholds at 0 (the load refuses everything).
LOADED = [("-ox0", "-oq1"), ("-ox0", "-oX0")]


def test_load_queues_instead_of_delivering(host):
    """At such a load -odi only queues, and a run delivers nothing (with
    both at 0 it says it skips); at the configured load the next run
    delivers."""
    setup(host)
    for options in LOADED:
        r = submit(host, [*options, "bob"], stdin=message(" ".join(options)), user="root",
                   mode="-odi")
        assert r.status == 0, (options, r)
        qid = queue_ids(host)[-1:]
        assert len(qid) == 1 and subjects(host, "bob") == [], (options, queue_files(host))
        # The delay may reach a second when the submission spans one.
        assert any(re.search(rf"{qid[0]}: to=bob, delay=00:00:0[01], stat=queued$", l)
                   for l in delivery_lines(host)), (options, delivery_lines(host))
        r = quorvane(host, *options, "-q", "-v")
        assert r.status == 0, (options, r)
        skipping = "Skipping queue run -- load average too high\n"
        assert r.stdout == (skipping if options[1] == "-oX0" else ""), (options, r)
        assert subjects(host, "bob") == [], options
        r = quorvane(host, "-q")
        assert r.status == 0, r
        assert subjects(host, "bob") == [" ".join(options)] and queue_files(host) == []
        host.run(["rm", "/var/mail/bob"])


# --- Background delivery ----------------------------------------------------------------------

HELO = b"HELO client.example\r\n"
SENDER = "alice@testhost.example.org"


def smtp_conversation(*recipients, subject="over smtp"):
    """HELO, one transaction to recipients and QUIT, in one write; the
    reply patterns."""
    text = HELO + f"MAIL FROM:<{SENDER}>\r\n".encode()
    replies = GREETING + [r"250 testhost\.example\.org Hello .+, pleased to meet you",
                          rf"250 <{re.escape(SENDER)}>\.\.\. Sender ok"]
    for rcpt in recipients:
        text += f"RCPT TO:<{rcpt}>\r\n".encode()
        replies.append(rf"250 <{re.escape(rcpt)}>\.\.\. Recipient ok")
    text += f"DATA\r\nSubject: {subject}\r\n\r\nbody\r\n.\r\nQUIT\r\n".encode()
    replies += [r'354 Enter mail, end with "\." on a line by itself', ACCEPTED.pattern,
                r"221 testhost\.example\.org closing connection"]
    return text, replies


def test_background_delivery_from_the_command_line(host):
    """-odb returns while a child still delivers: the slow program has not
    run yet when the command ends, and the message arrives after."""
    got = f"{dropbox(host)}/got"
    setup(host, aliases=f'slow: "|sleep 2; cat > {got}", bob\n')
    make_dropbox(host)
    started = time.monotonic()
    r = submit(host, ["slow"], stdin=message("in the background"), mode="-odb")
    assert r.status == 0 and time.monotonic() - started < 1.5, r
    assert not exists(host, got)
    assert wait_for(lambda: exists(host, got))
    assert wait_for(lambda: queue_files(host) == [])
    assert subjects(host, "bob") == ["in the background"]
    assert "body of in the background" in host.read(got).decode()


def test_background_delivery_over_smtp(host):
    """Over SMTP, -odb and the bundled configuration's own mode b: the
    message is accepted, then delivered; an alias, only verified at RCPT
    time, is expanded when the message is delivered from the queue."""
    setup(host, aliases="team: bob, carol\n")
    for options, rcpt, users in (((("-odb",), "bob", ("bob",))),
                                 ((), "team", ("bob", "carol"))):
        conversation, replies = smtp_conversation(rcpt, subject=f"to {rcpt}")
        r = host.run([host.quorvane, *options, "-bs"], stdin=conversation, timeout=60)
        assert r.status == 0, r
        match_replies(reply_lines(r.stdout), replies)
        qid = ACCEPTED.search(r.stdout).group(1)
        for user in users:
            assert wait_for(lambda: f"to {rcpt}" in subjects(host, user)), (options, user)
        assert wait_for(lambda: queue_files(host) == [])
        sent = sorted(m.group(1) for l in delivery_lines(host)
                      for m in [re.search(rf": {qid}: to=<?(\w+)>?, .*stat=Sent$", l)] if m)
        assert sent == list(users), (options, delivery_lines(host))
    assert subjects(host, "bob") == ["to bob", "to team"]
    assert subjects(host, "carol") == ["to team"]


# --- Leftovers of a crash -----------------------------------------------------------------------


def test_run_removes_files_left_without_control_file(host):
    """Data, temporary and transcript files two hours old whose control
    file is gone are removed by a run, and the log says so; one half an hour old
    stays (the data-block time-out is an hour), and so do the files of a
    control file set aside."""
    setup(host)
    old = "2 hours ago"
    cases = [("dfAA10001", old, True), ("tfAA10002", old, True), ("xfAA10003", old, True),
             ("dfAA10004", "30 minutes ago", False), ("dfAA10005", old, False)]
    host.write(f"{QUEUE}/QfAA10005", "Pbad\n", mode=0o600)
    for name, when, _ in cases:
        host.write(f"{QUEUE}/{name}", "left\n", mode=0o600)
        assert host.run(["touch", "-d", when, f"{QUEUE}/{name}"]).status == 0
    r = quorvane(host, "-q")
    assert r.status == 0, r
    names = queue_files(host)
    notices = [l.text for l in host.syslog() if l.priority == "notice"]
    for name, _, removed in cases:
        assert (name not in names) == removed, (name, names)
        logged = any(t.endswith(f": {name[2:]}: removed {name}, left without its control file")
                     for t in notices)
        assert logged == removed, (name, notices)
    assert sorted(names) == ["QfAA10005", "dfAA10004", "dfAA10005"]
