"""test_collect - a message read from standard input lands in the queue
directory: its body in the data file, byte for byte; a full disk leaves the
notice in the data file, which the sender's dead.letter gets; floods of
headers are read in bounded time and memory, and a stop signal ends a
process deep in one.

The message goes to a local recipient for the queue only (-odq), so that
it stays in the queue to be looked at.

Run by harness.py; every test gets a fresh test host (see harness.py)."""

import fcntl
import json
import os
import time

CF = """V5
Do.:%@!^/[]
Mlocal, P=/bin/true, F=lsm, A=local $u
OQ{queue}
S0
R$+	$#local $: $1
"""


def setup(host):
    queue = os.path.join(host.tmp, "queue")
    os.mkdir(queue)
    host.etc["quorvane.cf"] = CF.format(queue=queue)
    return queue


def files(queue, prefix):
    return [n for n in os.listdir(queue) if n.startswith(prefix)]


def test_body_into_the_data_file(host):
    queue = setup(host)
    # With -i a lone dot does not end the message, and outside SMTP no dot
    # is taken away.
    body = "first line\n\n.\n..two dots stay\nlast line without newline"
    message = "From: alice@testhost.example.org\nSubject: test\n  continued\n\n" + body
    r = host.run([host.quorvane, "-i", "-odq", "bob"], stdin=message)
    assert not r.timed_out, r

    data = files(queue, "df")
    assert len(data) == 1, os.listdir(queue)
    got = open(os.path.join(queue, data[0]), "rb").read()
    assert got == (body + "\n").encode(), got
    # The control file of the id is there too: the message is kept.
    assert files(queue, "qf") == ["qf" + data[0][2:]], os.listdir(queue)


def test_full_disk(host):
    queue = setup(host)
    r = host.run(["mount", "-t", "tmpfs", "-o", "size=16k,uid=1000", "tmpfs", queue])
    assert r.status == 0, r
    body = ("x" * 99 + "\n") * 2000  # 200 kilobytes
    # No recipient: the message is an error, which is printed and saved in
    # the dead.letter of its sender, alice (error mode p).
    r = host.run([host.quorvane], stdin="Subject: big\n\n" + body, user="alice")
    # The answer "452 Out of disk space for temp file" is given only when no
    # error was reported before; here the missing recipients were.
    assert "Recipient names must be specified" in r.stdout.split("\n"), r

    # The body is the notice that replaced what did not fit.
    got = open(os.path.join(host.tmp, "home", "alice", "dead.letter")).read()
    head, saved = got.split("\n\n", 1)
    assert "Subject: big" in head.split("\n"), got
    assert saved.startswith("\n*** Mail of at least "), saved
    assert " bytes could not be accepted\n*** at testhost.example.org due to lack of disk " \
           "space for temp file.\n" in saved, saved


# A runner on the test host: it feeds quorvane a generated message on a pipe
# (without passing it through the harness) and reports the exit status, the
# peak memory of the process, the seconds it took and its output.  With
# "flood" the headers never end: the runner sends SIGTERM after a second and
# counts the seconds from the signal on.
RUNNER = r"""
import json, os, signal, subprocess, sys, threading, time

kind, argv = sys.argv[1], sys.argv[2:]

def headers(n):
    yield b"Subject: many\n"
    for i in range(0, n, 1000):
        yield b"".join(b"X-H%d: value %d\n" % (j, j) for j in range(i, i + 1000))
    yield b"\nbody\n"

def fold(n):
    yield b"Subject: x\nX-Fold: start\n"
    chunk = (b" " + b"y" * 98 + b"\n") * 1000
    for _ in range(n // 1000):
        yield chunk
    yield b"\nbody\n"

def flood():
    yield b"Subject: flood\n"
    i = 0
    while True:
        yield b"".join(b"X-F%d: value %d\n" % (j, j) for j in range(i, i + 1000))
        i += 1000

gen = {"headers": lambda: headers(100000), "fold": lambda: fold(1000000),
       "flood": flood}[kind]()
p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                     stderr=subprocess.STDOUT)

def feed():
    try:
        for piece in gen:
            p.stdin.write(piece)
        p.stdin.close()
    except (BrokenPipeError, ValueError):
        pass

threading.Thread(target=feed, daemon=True).start()
out = []
reader = threading.Thread(target=lambda: out.append(p.stdout.read()), daemon=True)
reader.start()
start = time.monotonic()
if kind == "flood":
    time.sleep(1)
    p.send_signal(signal.SIGTERM)
    start = time.monotonic()
_, status, usage = os.wait4(p.pid, 0)
seconds = time.monotonic() - start
reader.join(5)
print(json.dumps({"status": os.waitstatus_to_exitcode(status), "maxrss_kb": usage.ru_maxrss,
                  "seconds": seconds, "output": out[0].decode("latin-1") if out else ""}))
"""


def runfed(host, kind, *options):
    runner = os.path.join(host.tmp, "runner.py")
    with open(runner, "w") as f:
        f.write(RUNNER)
    r = host.run(["python3", runner, kind, host.quorvane] + list(options), timeout=120)
    assert r.status == 0, r
    return json.loads(r.stdout)


def test_header_floods(host):
    queue = setup(host)
    # Each row: what is fed, the options, a line expected in the output, the
    # data file expected, and bounds of seconds and peak memory (kilobytes,
    # or None: the headers kept take memory, and much more of it in a
    # sanitizer build).
    cases = [
        ("100,000 headers", "headers", [], None, b"body\n", 10, None),
        # The size limit is kept while reading: the folded header of 100 MB
        # is read and dropped, not assembled, and nothing is kept of it.
        ("a folded header of 100 MB over a limit of 10 MB", "fold", ["-ob0/10000000"],
         "Message exceeds maximum fixed size (10000000)", b"", 60, 64 * 1024),
    ]
    for name, kind, options, line, data, seconds, maxrss in cases:
        for n in os.listdir(queue):
            os.unlink(os.path.join(queue, n))
        got = runfed(host, kind, *options, "-odq", "bob")
        assert line is None or line in got["output"].split("\n"), (name, got)
        assert got["seconds"] < seconds, (name, got)
        assert maxrss is None or got["maxrss_kb"] < maxrss, (name, got)
        # The message's own data file has the first id; a message over the
        # limit also queues its error return.
        df = sorted(files(queue, "df"))
        assert len(df) == (2 if line is not None else 1), (name, os.listdir(queue))
        assert open(os.path.join(queue, df[0]), "rb").read() == data, name


def test_stop_signal_in_a_header_flood(host):
    queue = setup(host)
    got = runfed(host, "flood")
    # intsig ran (it removes the transcript and ends with status 0) within a
    # second, rather than the stop timer's last resort, which leaves it.
    assert got["status"] == 0, got
    assert got["seconds"] < 1, got
    assert files(queue, "xf") == [], os.listdir(queue)
    qf = files(queue, "qf")
    assert len(qf) == 1, os.listdir(queue)
    fd = os.open(os.path.join(queue, qf[0]), os.O_RDWR)
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)  # no one holds it
    finally:
        os.close(fd)
