"""test_queue_crash - the queue directory after the program is killed at any
point while it queues a message (-odq).  strace kills the process with
SIGKILL on entry to a chosen system call: the call numbered k of its name,
so that every position of a reference trace of the same submission is one
kill point.  After each kill every non-empty control file in the queue must
be whole: its lines well formed, the data file it names there and holding
the body byte for byte, and its text the same as that of an undisturbed
submission.  An empty control file (an id reserved) or one whose first
byte still marks it unfinished, both of which a reader removes, and stray
"tf", "df" and "xf" files are allowed: no queue run delivers them.

A SIGKILL leaves what the process wrote in the page cache, so it shows the
order of the writes and renames, not whether they reached the disk; that
the program forces the message to disk before it marks it finished, and
that mark before it reports success, is read off the reference trace: a
flush of the queue's file system (syncfs, which the processes writing the
queue share) after the last write of the data and control files and before
the first byte of the control file is made its "P", and another between
that write and the exit.

The number of kill points per message comes from QUORVANE_CRASH_POINTS
(default 250; "all" tries every system call); QUORVANE_CRASH=long adds
larger messages, tries every system call and kills more submissions in the
sequence test; QUORVANE_CRASH_SEED changes the sample.  The program cannot
list or run the queue yet, so the control files are read by the parser
here.  LeakSanitizer cannot run under ptrace, so traced runs go without
leak detection; one untraced submission per test keeps it.

Run by harness.py; every test gets a fresh test host (see harness.py)."""

import collections
import os
import random
import re

from bundledhost import FLUSH_STATE
from queuecf import CF

STRACE = "/usr/bin/strace"

LONG = os.environ.get("QUORVANE_CRASH", "") == "long"
POINTS = os.environ.get("QUORVANE_CRASH_POINTS", "all" if LONG else "250")
SEED = int(os.environ.get("QUORVANE_CRASH_SEED", "1"))
SEQUENCE_KILLS = 200 if LONG else 30

CONTROL_LETTERS = "PTBDMF$SCERH"
UNFINISHED = b"U"  # the first byte of a control file not yet finished
QUEUE_PREFIXES = ("qf", "df", "tf", "xf")

# System calls that may change the queue directory or a file in it, or end
# the process: each of these is always a kill point, whatever the sample.
CHANGING = {"open", "openat", "creat", "write", "writev", "pwrite64", "fsync", "fdatasync",
            "syncfs",
            "rename", "renameat", "renameat2", "unlink", "unlinkat", "link", "linkat",
            "ftruncate", "truncate", "fchmod", "chmod", "fchown", "fcntl", "close",
            "exit_group"}

FIXTURE_USERS = 40  # u01 ... u40, recipients of the wide message

Message = collections.namedtuple("Message", "name recipients text")


def folded(name, words, width=60):
    """A header whose value is folded over many continuation lines."""
    lines, line = [], name + ":"
    for w in words:
        if len(line) + len(w) + 1 > width:
            lines.append(line)
            line = "\t"
        line += " " + w if line != "\t" else w
    lines.append(line)
    return "\n".join(lines) + "\n"


def body_lines(n, seed):
    """n numbered lines of 0 to 200 random characters."""
    rng = random.Random(seed)
    return "".join("line %d %s\n" % (i, "".join(rng.choices("abcdefgh xyz-=", k=rng.randrange(200))))
                   for i in range(n))


def messages():
    """The submissions killed: one recipient and a few lines; a body of
    100 KB, written to the data file in many calls; forty recipients and a
    header folded over 6 KB, so the control file takes several writes.  The
    long run adds a body of 2 MB and one of 1.2 MB in lines of 2,005
    characters (a line is read whole up to 2,047)."""
    users = ["u%02d" % i for i in range(1, FIXTURE_USERS + 1)]
    found = [
        Message("short", ["bob"], "Subject: short\nTo: bob\n\nHello.\nA second line.\n"),
        Message("body", ["bob", "alice"],
                "Subject: body\nTo: bob, alice\n\n" + body_lines(1000, 1)),
        Message("wide", users,
                "Subject: wide\n" + folded("To", users)
                + folded("X-Filler", ["word%04d" % i for i in range(600)]) + "\nA body.\n"),
    ]
    if LONG:
        found += [
            Message("big", ["alice"], "Subject: big\n\n" + body_lines(20000, 2)),
            Message("longlines", ["bob"],
                    "Subject: longlines\n\n" + "".join("%04d %s\n" % (i, "x" * 2000) for i in range(600))),
        ]
    return found


def setup(host):
    """Configuration, queue directory and the users of the wide message;
    returns the queue directory."""
    if not os.path.exists(STRACE):
        host.skip("strace is not installed")
    queue = os.path.join(host.tmp, "queue")
    os.mkdir(queue, 0o700)
    for i in range(1, FIXTURE_USERS + 1):
        host.add_user("u%02d" % i, 2000 + i)
    host.etc["quorvane.cf"] = CF.format(queue=queue)
    return queue


def traced_env(host):
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/", "USER": "root",
           "LOGNAME": "root"}
    env.update(host.sanitizer_env())
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return env


def submit(host, msg, strace=None):
    """Queue msg with -odq, its text on standard input from a regular file
    (read in the same calls every time); strace, when given, is the list of
    strace options to run the program under."""
    path = os.path.join(host.tmp, "message-" + msg.name)
    if not os.path.exists(path):
        with open(path, "w") as f:
            f.write(msg.text)
    argv = [host.quorvane, "-odq"] + msg.recipients
    if strace is None:
        return host.run(["/bin/sh", "-c", 'exec "$@" <"$0"', path] + argv)
    return host.run(["/bin/sh", "-c", 'exec "$@" <"$0"', path, STRACE, "-f"] + strace + argv,
                    env=traced_env(host))


def expected_body(msg):
    return msg.text.split("\n\n", 1)[1].encode()


def trace_calls(path):
    """(pid, name, line) of each system call in an strace -f output file."""
    calls = []
    with open(path) as f:
        for line in f:
            m = re.match(r"(\d+) +(\w+)\(", line)
            if m:
                calls.append((int(m.group(1)), m.group(2), line.rstrip("\n")))
    return calls


def reference(host, queue, msg):
    """Trace one undisturbed submission of msg; returns its system calls
    and its control file with the id and time made neutral."""
    trace = os.path.join(host.tmp, "trace-" + msg.name)
    r = submit(host, msg, ["-o", trace])
    assert r.status == 0, r
    calls = trace_calls(trace)
    assert len({pid for pid, _, _ in calls}) == 1, "the submission forked: kill points are per process"
    found = inspect(queue, {})
    assert len(found) == 1, found
    (name, (control, body)), = found.items()
    assert body == expected_body(msg), (msg.name, body[:200])
    clear(queue)
    return calls, neutral(name, control)


def neutral(name, control):
    """A control file with its queue id and creation time replaced."""
    text = control.replace(name[2:].encode(), b"<id>")
    return re.sub(rb"^T\d+$", b"T<time>", text, count=1, flags=re.M)


def clear(queue):
    """Empty the queue but for the flush state, which is made once: every
    traced submission then makes the same calls."""
    for n in os.listdir(queue):
        if n != FLUSH_STATE:
            os.unlink(os.path.join(queue, n))


def parse_control(name, data):
    """The lines of a control file by letter; asserts that it is whole and
    well formed."""
    assert data.endswith(b"\n"), f"{name}: last line without newline: {data[-80:]!r}"
    logical = []
    for n, line in enumerate(data.decode("latin-1").split("\n")[:-1], 1):
        if line[:1] in (" ", "\t"):
            assert logical, f"{name}: line 1 is a continuation"
            logical[-1] += "\n" + line
        else:
            assert line[:1] != "" and line[0] in CONTROL_LETTERS, f"{name}: line {n}: bad line {line!r}"
            logical.append(line)
    letters = "".join(l[0] for l in logical)
    assert letters.startswith("PT"), f"{name}: begins {letters[:2]!r}, not P and T"
    assert re.fullmatch(r"[^H]*H*", letters), f"{name}: header lines are not last: {letters}"
    fields = collections.defaultdict(list)
    for l in logical:
        fields[l[0]].append(l[1:])
    for letter in "PTDS":
        assert len(fields[letter]) == 1, f"{name}: {len(fields[letter])} {letter} lines"
    assert fields["R"], f"{name}: no recipient"
    assert re.fullmatch(r"-?\d+", fields["P"][0]) and re.fullmatch(r"\d+", fields["T"][0]), fields
    return fields


def inspect(queue, whole):
    """Check every file of the queue directory: names, and each non-empty
    control file whole with its data file.  whole maps the control files
    that must be there (submissions that exited 0) to their text.  Returns
    the non-empty control files found as name -> (text, body)."""
    found = {}
    names = sorted(n for n in os.listdir(queue) if n != FLUSH_STATE)
    for n in names:
        assert n[:2] in QUEUE_PREFIXES, f"unexpected file {n} in the queue: {names}"
    for n in names:
        if not n.startswith("qf"):
            continue
        with open(os.path.join(queue, n), "rb") as f:
            control = f.read()
        if not control or control[:1] == UNFINISHED:
            continue
        fields = parse_control(n, control)
        df = fields["D"][0]
        assert df == "df" + n[2:], f"{n} names the data file {df!r}"
        assert df in names, f"{n} names {df}, which is not there: {names}"
        with open(os.path.join(queue, df), "rb") as f:
            found[n] = (control, f.read())
    for n, (control, body) in whole.items():
        assert n in found, f"{n}, queued before, is gone or empty: {names}"
        assert found[n] == (control, body), f"{n} changed"
    return found


def allpoints(calls):
    """Every kill point of a trace as (index, name, k): the call is the k-th
    of its name.  The execve that starts the program is not one: strace
    starts injecting after it."""
    seen = collections.Counter()
    points = []
    for i, (_, name, _) in enumerate(calls):
        seen[name] += 1
        if i > 0 or name != "execve":
            points.append((i, name, seen[name]))
    return points


def queuepoints(calls):
    """The kill points that may change the queue: each call of CHANGING
    from the creation of the first queue file on."""
    start = next(i for i, (_, name, line) in enumerate(calls)
                 if (name in ("open", "openat") and re.search(r'"qf\w+", O_WRONLY\|O_CREAT\|O_EXCL', line))
                 or (name == "linkat" and re.search(r'"qf\w+"', line)))
    return [p for p in allpoints(calls) if p[0] >= start and p[1] in CHANGING]


def killpoints(calls, budget, rng):
    """The kill points to try: every one when budget is "all" or covers
    them; otherwise every one of queuepoints and a sample of the others to
    make up the budget."""
    points = allpoints(calls)
    if budget == "all" or int(budget) >= len(points):
        return points
    must = queuepoints(calls)
    rest = sorted(set(points) - set(must))
    extra = rng.sample(rest, max(0, min(len(rest), int(budget) - len(must))))
    return sorted(must + extra)


def kill_at(host, msg, point):
    _, name, k = point
    return submit(host, msg, ["-o", "/dev/null", "-e", f"inject={name}:signal=KILL:when={k}"])


def check_killed(queue, r, point, ref, msg, whole):
    """After a submission of msg meant to die at point: the queue is
    consistent, and a control file of this submission, if any, is the
    reference one.  Returns the name of that control file or None."""
    where = f"{msg.name}: killed at {point[1]} #{point[2]} (call {point[0] + 1})"
    assert r.status == -9, f"{where}: not killed: {r}"
    try:
        found = inspect(queue, whole)
    except AssertionError as e:
        raise AssertionError(f"{where}: {e}") from None
    new = [n for n in found if n not in whole]
    assert len(new) <= 1, f"{where}: {new}"
    for n in new:
        control, body = found[n]
        assert neutral(n, control) == ref, f"{where}: {n} differs from the reference:\n{control!r}"
        assert body == expected_body(msg), f"{where}: data file of {n} differs"
    return new[0] if new else None


def test_kill_at_every_point(host):
    """Each message killed at each kill point, in a fresh queue each time."""
    queue = setup(host)
    rng = random.Random(SEED)
    summary = []
    for msg in messages():
        r = submit(host, msg)  # untraced: the sanitizers look for leaks here
        assert r.status == 0, r
        clear(queue)
        calls, ref = reference(host, queue, msg)
        points = killpoints(calls, POINTS, rng)
        complete = 0
        for point in points:
            r = kill_at(host, msg, point)
            if check_killed(queue, r, point, ref, msg, {}):
                complete += 1
            clear(queue)
        names = collections.Counter(name for _, name, _ in points)
        summary.append(f"{msg.name}: {len(points)} of {len(calls)} calls "
                       f"({names['syncfs']} syncfs, {names['pwrite64']} pwrite), "
                       f"{complete} left the message queued")
    print("kill points: " + "; ".join(summary))


def test_earlier_submissions_survive_a_killed_one(host):
    """Submissions alternate with killed ones in one queue directory: each
    that exited 0 stays whole while the later ones die around it (at a
    point where they change the queue), and a submission into the littered
    directory at the end still works."""
    queue = setup(host)
    rng = random.Random(SEED + 1)
    msgs = messages()
    assert submit(host, msgs[0]).status == 0  # untraced: the sanitizers look for leaks here
    clear(queue)
    refs = {}
    for msg in msgs:
        refs[msg.name] = reference(host, queue, msg)
    whole = {}
    for step in range(SEQUENCE_KILLS):
        ok, victim = rng.choice(msgs), rng.choice(msgs)
        before = set(os.listdir(queue))
        r = submit(host, ok)
        assert r.status == 0, r
        new = [n for n in set(os.listdir(queue)) - before if n.startswith("qf")]
        assert len(new) == 1, new
        with open(os.path.join(queue, new[0]), "rb") as f:
            whole[new[0]] = (f.read(), expected_body(ok))
        calls, ref = refs[victim.name]
        point = rng.choice(queuepoints(calls))
        r = kill_at(host, victim, point)
        left = check_killed(queue, r, point, ref, victim, whole)
        if left is not None:  # killed after the message was queued whole
            with open(os.path.join(queue, left), "rb") as f:
                whole[left] = (f.read(), expected_body(victim))
    r = submit(host, msgs[0])
    assert r.status == 0, r
    assert len(inspect(queue, whole)) >= len(whole) + 1
    print(f"sequence: {SEQUENCE_KILLS} killed submissions among {len(whole) + 1} whole ones")


def queue_events(calls):
    """The steps of a trace that touch the queue directory, in order, as
    (call, name): call is write, pwrite (name and offset, "qfX 0"), fsync,
    fdatasync, close, rename (name "a b"), syncfs (name "") or exit (name the
    status); a name is relative to the queue directory, which is "."."""
    fds = {}  # descriptor -> name of a queue file, while open
    events = []
    for _, call, line in calls:
        m = re.match(r'\d+ +open(?:at)?\((?:AT_FDCWD, )?"([^"/]+)".* = (\d+)$', line)
        if m:
            fds[m.group(2)] = m.group(1)
            continue
        # A file made without a name gets it by a link of its descriptor.
        m = re.match(r'\d+ +linkat\((\d+), "", AT_FDCWD, "([^"/]+)", AT_EMPTY_PATH\) += 0$', line)
        if m:
            fds[m.group(1)] = m.group(2)
            continue
        m = re.match(r"\d+ +pwrite64\((\d+), .*, (\d+)\) += \d+$", line)
        if m and m.group(1) in fds:
            events.append(("pwrite", fds[m.group(1)] + " " + m.group(2)))
            continue
        m = re.match(r"\d+ +(write|fsync|fdatasync|close)\((\d+)", line)
        if m and m.group(2) in fds:
            events.append((m.group(1), fds[m.group(2)]))
            if m.group(1) == "close":
                del fds[m.group(2)]
            continue
        m = re.match(r'\d+ +rename\("([^"]+)", "([^"]+)"\) = 0', line)
        if m:
            events.append(("rename", m.group(1) + " " + m.group(2)))
        elif call == "syncfs" and line.endswith(" = 0"):
            events.append(("syncfs", ""))
        elif call == "exit_group":
            events.append(("exit", re.search(r"\((\d+)\)", line).group(1)))
    return events


def test_files_reach_the_disk_before_they_count(host):
    """In the trace of each submission: the data file and the control file
    are written, and the queue's file system flushed, before the control
    file's first byte is written again (the mark of a finished file); the
    file system is flushed again after that and before the program exits 0;
    and no temporary control file is made for a new message."""
    queue = setup(host)
    for msg in messages():
        calls, _ = reference(host, queue, msg)
        events = queue_events(calls)

        def at(call, name, last=False):
            hits = [i for i, ev in enumerate(events) if ev == (call, name)]
            assert hits, f"{msg.name}: no {call} of {name}: {events}"
            return hits[-1] if last else hits[0]

        df = next(name for call, name in events if name.startswith("df"))
        qid = df[2:]
        finish = at("pwrite", f"qf{qid} 0")
        flushes = [i for i, ev in enumerate(events) if ev == ("syncfs", "")]
        for name in (df, "qf" + qid):
            written = at("write", name, last=True)
            assert any(written < i < finish for i in flushes), \
                f"{msg.name}: {name} is not written, then flushed, before it is finished: {events}"
        assert any(finish < i < at("exit", "0") for i in flushes), \
            f"{msg.name}: the queue is not flushed between the finish and the exit: {events}"
        assert not [ev for ev in events if ev[1].startswith("tf")], events
