"""test_daemon - the SMTP daemon (`quorvane -bd`) on a port of the test
host: real clients over TCP (swaks, Python's smtplib, msmtp) whose mail
arrives in local mailboxes, the pid file's two lines and the start line of
the log; 50 clients at once, every connection child reaped; the bound on
connection children (Children=5 against 20 clients: never more than 5,
each client served or told 421, the daemon answering afterwards); the
daemon options (port, address, family, listen queue) and their 554
errors, and a socket that cannot be bound; SIGTERM ends it and a new one
binds the same port at once, while a conversation of the old one goes on
(its child holds no listening socket, the daemon's descriptors are
close-on-exec and a mailer inherits no socket); SIGHUP and SIGINT, ignored
once detached and ending a daemon kept in the foreground; the load
refusal (socket closed, title "rejecting connections: load average: N");
and the identification query against a responder on port 113 (a USERID
answer, an ERROR answer, one that never answers within the ident
time-out), with the resulting $_ in the Received header and the log, and
no query at all with the bundled configuration.

Run by harness.py; every test gets a fresh test host (see harness.py)."""

import json
import re
import signal
import time

from bundledhost import QUEUE, mailbox, setup
from smtppeers import PYTHON, inetd, queue_ids, syserr_lines

PORT = 2525
INETD_PORT = 2526  # the inetd-style launcher of -bs
SENDER = "alice@testhost.example.org"
ALICE_ENV = {"PATH": "/usr/bin:/bin", "HOME": "/tmp", "USER": "alice", "LOGNAME": "alice"}

# Wait until port argv[1] of 127.0.0.1 greets, then quit; exit 1 after
# ten seconds without a greeting.
WAIT = r"""
import socket, sys, time
end = time.time() + 10
while time.time() < end:
    try:
        s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
        if s.recv(1000).startswith(b"220"):
            s.sendall(b"QUIT\r\n"); s.recv(1000); s.close(); sys.exit(0)
        s.close()
    except OSError:
        pass
    time.sleep(0.05)
sys.exit(1)
"""

# Clients at once.  Standard input: a JSON object with the port, the
# number of clients, how long each waits after the greeting, and the pid
# whose children are sampled meanwhile.  Each client sends one message to
# bob with smtplib; standard output: a JSON object with each client's
# outcome (["sent", queue id] or ["refused", code, text]) and the most
# children of the pid seen at once.
CLIENTS = r"""
import email, json, os, smtplib, sys, threading, time
job = json.load(sys.stdin)
results = [None] * job["clients"]
most = 0
done = False

def children():
    n = 0
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == job["pid"]:
                n += 1
    return n

def sample():
    global most
    while not done:
        most = max(most, children())
        time.sleep(0.01)

def client(i):
    try:
        s = smtplib.SMTP("127.0.0.1", job["port"], local_hostname="client.example", timeout=60)
    except smtplib.SMTPConnectError as e:
        results[i] = ["refused", e.smtp_code, e.smtp_error.decode()]
        return
    time.sleep(job["hold"])
    msg = email.message_from_string(f"Subject: client {i}\nTo: bob\n\nFrom client {i}.\n")
    s.send_message(msg, "alice@testhost.example.org", ["bob"])
    code, text = s.docmd("NOOP")
    s.quit()
    results[i] = ["sent", i]

sampler = threading.Thread(target=sample)
sampler.start()
threads = [threading.Thread(target=client, args=(i,)) for i in range(job["clients"])]
for t in threads:
    t.start()
for t in threads:
    t.join()
done = True
sampler.join()
print(json.dumps({"results": results, "most": most}))
"""

# An identification server on port 113: writes the file argv[1] once
# listening, answers its connections in turn as argv[2:] say ("userid",
# "error", or "silent": never), and appends each query to the file
# argv[1] + ".queries".
IDENTD = r"""
import socket, sys
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("0.0.0.0", 113))
listener.listen(8)
open(sys.argv[1], "w").close()
held = []
for mode in sys.argv[2:] + ["silent"] * 100:
    conn, _ = listener.accept()
    query = b""
    while not query.endswith(b"\n"):
        chunk = conn.recv(100)
        if not chunk:
            break
        query += chunk
    with open(sys.argv[1] + ".queries", "ab") as f:
        f.write(query)
    ports = query.decode().strip()
    if mode == "userid":
        conn.sendall(f"{ports} : USERID : UNIX : someone\r\n".encode())
    elif mode == "error":
        conn.sendall(f"{ports} : ERROR : NO-USER\r\n".encode())
    else:
        held.append(conn)
        continue
    conn.close()
"""

# One smtplib client: the greeting's delay, the local port, the reply to
# the message.  argv: port, subject.
TIMED_CLIENT = r"""
import json, smtplib, socket, sys, time
start = time.monotonic()
s = smtplib.SMTP(local_hostname="client.example", timeout=60)
code, greeting = s.connect("127.0.0.1", int(sys.argv[1]))
delay = time.monotonic() - start
port = s.sock.getsockname()[1]
s.ehlo()
s.mail("alice@testhost.example.org")
s.rcpt("bob")
code, reply = s.data(f"Subject: {sys.argv[2]}\nTo: bob\n\nHello.\n".encode())
s.quit()
print(json.dumps({"delay": delay, "port": port, "reply": reply.decode()}))
"""


def start(host, *options, port=PORT, daemon="", wait=True):
    """Start the daemon on 127.0.0.1:port with options and further daemon
    options; returns the Result of the invoking process once the daemon
    greets (wait)."""
    r = host.run([host.quorvane, "-bd", f"-oOPort={port},Address=127.0.0.1{daemon}", *options])
    assert r.status == 0, r
    if wait:
        w = host.run([PYTHON, "-c", WAIT, str(port)])
        assert w.status == 0, ("the daemon does not answer", r, host.syslog())
    return r


def daemon_pid(host):
    return int(host.read("/etc/quorvane.pid").decode().split("\n")[0])


def alive(host, pid):
    """True while pid runs (a zombie counts as gone)."""
    r = host.run(["ps", "-o", "stat=", "-p", str(pid)])
    return r.status == 0 and not r.stdout.startswith("Z")


def waituntil(done, seconds, failure):
    """Poll done() until it is true; after seconds fail with failure()."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if done():
            return
        time.sleep(0.05)
    raise AssertionError(failure())


def wait_gone(host, pid, seconds=10):
    waituntil(lambda: not alive(host, pid), seconds, lambda: f"process {pid} still runs")


def processes(host):
    """(pid, ppid, stat, args) of every process of the test host."""
    r = host.run(["ps", "-eo", "pid=,ppid=,stat=,args="])
    rows = []
    for line in r.stdout.splitlines():
        pid, ppid, stat, args = line.split(None, 3)
        rows.append((int(pid), int(ppid), stat, args))
    return rows


def children_of(host, pid):
    return [p for p in processes(host) if p[1] == pid]


def wait_no_children(host, pid, seconds=15):
    waituntil(lambda: not children_of(host, pid), seconds,
              lambda: f"children of {pid} left: {children_of(host, pid)}")


def run_clients(host, clients, hold=0.0):
    job = {"port": PORT, "clients": clients, "hold": hold, "pid": daemon_pid(host)}
    r = host.run([PYTHON, "-c", CLIENTS], stdin=json.dumps(job), timeout=120)
    assert r.status == 0, r
    return json.loads(r.stdout)


def messages_in(box):
    return sorted(int(n) for n in re.findall(r"^Subject: client (\d+)$", box, re.M))


def test_real_clients_over_tcp(host):
    setup(host)
    start(host, "-odi")
    pid = daemon_pid(host)
    # The pid file: the daemon's pid and the command line.
    assert host.read("/etc/quorvane.pid").decode() == (
        f"{pid}\n{host.quorvane} -bd -oOPort={PORT},Address=127.0.0.1 -odi\n")
    assert [p[3] for p in processes(host) if p[0] == pid] == ["quorvane: accepting connections"]
    assert [l.text for l in host.syslog() if "starting daemon" in l.text] == [
        f"quorvane[{pid}]: starting daemon (0.1.0): SMTP"]

    r = host.run(["swaks", "--server", f"127.0.0.1:{PORT}", "--from", SENDER, "--to", "bob",
                  "--helo", "client.example", "--header", "Subject: by swaks",
                  "--body", "Sent by swaks.\n"], user="alice", env=ALICE_ENV)
    assert r.status == 0 and re.search(r"^<-  250 \S+ Message accepted for delivery", r.stdout,
                                       re.M), r
    smtplib = ("import email, smtplib; s = smtplib.SMTP('127.0.0.1', 2525, local_hostname='client.example');"
               "s.send_message(email.message_from_string("
               "'Subject: by smtplib\\nTo: carol\\n\\nSent by smtplib.\\n'),"
               " 'alice@testhost.example.org', ['carol']); s.quit()")
    r = host.run([PYTHON, "-c", smtplib], user="alice", env=ALICE_ENV)
    assert r.status == 0, r
    r = host.run(["msmtp", "--host=127.0.0.1", f"--port={PORT}", "--domain=client.example",
                  f"--from={SENDER}", "bob"],
                 stdin="Subject: by msmtp\nTo: bob\n\nSent by msmtp.\n", user="alice",
                 env=ALICE_ENV)
    assert r.status == 0, r

    bob = mailbox(host, "bob")
    for tool in ("swaks", "msmtp"):
        assert bob.count(f"\nSubject: by {tool}\n") == 1 and f"\n\nSent by {tool}.\n" in bob, bob
    assert re.search(r"^Received: from client\.example \(localhost \[127\.0\.0\.1\]\)$", bob,
                     re.M), bob
    carol = mailbox(host, "carol")
    assert "\nSubject: by smtplib\n" in carol and "\n\nSent by smtplib.\n" in carol, carol
    assert queue_ids(host) == []
    assert syserr_lines(host) == []


def test_fifty_clients_at_once(host):
    setup(host)
    start(host, "-odi")
    pid = daemon_pid(host)
    out = run_clients(host, 50)
    assert out["results"] == [["sent", i] for i in range(50)], out
    assert messages_in(mailbox(host, "bob")) == list(range(50))
    # Every connection child is reaped: none left, no zombie anywhere.
    wait_no_children(host, pid)
    assert [p for p in processes(host) if p[2].startswith("Z")] == []
    assert alive(host, pid)
    assert syserr_lines(host) == []


def test_bound_on_connection_children(host):
    setup(host)
    start(host, "-odi", daemon=",Children=5")
    pid = daemon_pid(host)
    # Each client waits a second after the greeting, so that the
    # connections overlap.
    out = run_clients(host, 20, hold=1.0)
    assert 0 < out["most"] <= 5, out
    sent = [i for i, r in enumerate(out["results"]) if r[0] == "sent"]
    refused = [r for r in out["results"] if r[0] == "refused"]
    assert len(sent) + len(refused) == 20 and sent and refused, out
    for r in refused:
        assert r[1:] == [421, "testhost.example.org Too many connections, try again later"], r
    assert messages_in(mailbox(host, "bob")) == sent

    # Once they are gone the daemon serves again, up to the bound.
    wait_no_children(host, pid)
    out = run_clients(host, 5)
    assert out["results"] == [["sent", i] for i in range(5)], out
    assert [l for l in host.syslog() if "Too many" in l.text or "rejecting connection" in l.text]
    assert syserr_lines(host) == []


def ss_listening(host, port):
    """Lines of `ss -ltnp` about listening sockets on port."""
    r = host.run(["ss", "-Hltnp", f"sport = :{port}"])
    assert r.status == 0, r
    return [l for l in r.stdout.splitlines() if l.strip()]


def stop(host):
    pid = daemon_pid(host)
    host.run(["kill", "-TERM", str(pid)])
    wait_gone(host, pid)


def test_daemon_options(host):
    setup(host)
    # Keys count by their first letter; the address and the listen queue
    # (ss shows a listening socket's backlog as its Send-Q).
    r = host.run([host.quorvane, "-bd", "-oOFam=inet, Po=2526, Addr=127.0.0.2, Listen=3"])
    assert r.status == 0 and r.stdout == "", r
    assert host.run([PYTHON, "-c", WAIT.replace("127.0.0.1", "127.0.0.2"), "2526"]).status == 0
    (line,) = ss_listening(host, 2526)
    assert re.match(r"LISTEN\s+0\s+3\s+127\.0\.0\.2:2526\s", line), line
    stop(host)

    # A service name for the port.
    r = host.run([host.quorvane, "-bd", "-oOPort=submission,Address=127.0.0.1"])
    assert r.status == 0, r
    assert host.run([PYTHON, "-c", WAIT, "587"]).status == 0
    stop(host)

    # Errors leave the setting as it was; the daemon starts all the same.
    cases = [("Family=bogus,Port=2527", "2527",
              "554 Unknown address family bogus in Family=option"),
             ("Port=nosuchservice,Port=2528", "2528", '554 service "nosuchservice" unknown'),
             ("Address=nosuchnet,Port=2529", "2529", '554 network "nosuchnet" unknown')]
    for options, port, error in cases:
        r = host.run([host.quorvane, "-bd", f"-oO{options}"])
        assert r.status == 0 and r.stdout == error + "\r\n", (options, r)
        assert host.run([PYTHON, "-c", WAIT, port]).status == 0, options
        stop(host)

    # A family other than Internet takes neither port nor address, and a
    # socket of it that cannot be bound ends the daemon.
    r = host.run([host.quorvane, "-bd", "-oOFamily=1,Port=2530,Address=127.0.0.1"])
    assert r.status == 0 and r.stdout == ("554 Port= option unsupported for family 1\r\n"
                                          "554 Address= option unsupported for family 1\r\n"), r
    end = time.monotonic() + 10
    while not [l for l in host.syslog() if "problem creating SMTP socket" in l.text]:
        assert time.monotonic() < end, host.syslog()
        time.sleep(0.1)
    log = host.syslog()
    assert [l.priority for l in log if "problem creating SMTP socket" in l.text] == ["alert"]
    assert [l for l in syserr_lines(host) if "getrequests: cannot bind" in l], log
    wait_gone(host, daemon_pid(host))


def fd_flags(host, pid):
    """{descriptor: (flags, link target)} of a process."""
    r = host.run([PYTHON, "-c",
                  "import os, sys, json; d = f'/proc/{sys.argv[1]}';"
                  "print(json.dumps({fd: [int(open(f'{d}/fdinfo/{fd}').read().split('flags:')[1]"
                  ".split()[0], 8), os.readlink(f'{d}/fd/{fd}')] for fd in os.listdir(d + '/fd')}))",
                  str(pid)])
    assert r.status == 0, r
    return {int(k): tuple(v) for k, v in json.loads(r.stdout).items()}


O_CLOEXEC = 0o2000000

# A client that connects, reads the greeting, waits until the file
# argv[2] exists, then greets, quits and prints the replies.
HELD_CLIENT = r"""
import os, socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=60)
replies = s.recv(1000)
while not os.path.exists(sys.argv[2]):
    time.sleep(0.05)
s.sendall(b"HELO client.example\r\nQUIT\r\n")
while True:
    chunk = s.recv(1000)
    if not chunk:
        break
    replies += chunk
sys.stdout.write(replies.decode())
"""


def test_sigterm_and_restart_on_the_same_port(host):
    fds = "/tmp/quorvane-test-daemon-fds"
    setup(host, aliases=f'fds: "|readlink /proc/self/fd/* > {fds}"\n')
    host.run(["rm", "-f", fds])
    start(host, "-odi")
    first = daemon_pid(host)
    # Every descriptor the daemon holds beyond 0, 1 and 2 is close-on-exec.
    flags = fd_flags(host, first)
    assert any(t.startswith("socket:") for _, t in flags.values()), flags
    assert {fd: f for fd, f in flags.items() if fd > 2 and not f[0] & O_CLOEXEC} == {}, flags

    # A conversation in progress: its child does not hold the listening socket.
    go = f"{host.tmp}/go"
    held = host.spawn([PYTHON, "-c", HELD_CLIENT, str(PORT), go])
    end = time.monotonic() + 10
    while not children_of(host, first):
        assert time.monotonic() < end
        time.sleep(0.05)
    (child,) = [p[0] for p in children_of(host, first)]
    (line,) = ss_listening(host, PORT)
    assert f"pid={first}," in line and f"pid={child}," not in line, line

    host.run(["kill", "-TERM", str(first)])
    wait_gone(host, first)
    assert alive(host, child)
    start(host, "-odi")
    second = daemon_pid(host)
    assert second != first
    # The new daemon delivers; a mailer inherits no socket of it.
    smtp = ("import email, smtplib; s = smtplib.SMTP('127.0.0.1', 2525, local_hostname='client.example');"
            "s.send_message(email.message_from_string('Subject: after the restart\\n\\nHello.\\n'),"
            " 'alice@testhost.example.org', ['fds', 'bob']); s.quit()")
    assert host.run([PYTHON, "-c", smtp]).status == 0
    assert "\nSubject: after the restart\n" in mailbox(host, "bob")
    links = host.read(fds).decode()
    host.run(["rm", "-f", fds])
    assert "pipe:" in links and "socket:" not in links, links

    # The old conversation goes on to its end.
    host.write(go, "")
    r = held.wait(timeout=20)
    assert r.status == 0 and r.stdout.endswith(
        "250 testhost.example.org Hello localhost [127.0.0.1], pleased to meet you\r\n"
        "221 testhost.example.org closing connection\r\n"), r
    wait_gone(host, child)
    assert alive(host, second)
    assert syserr_lines(host) == []


def test_hangup_and_interrupt(host):
    setup(host)
    start(host)
    pid = daemon_pid(host)
    # Detached, the daemon ignores both; SIGTERM ends it.
    for sig in ("HUP", "INT"):
        host.run(["kill", f"-{sig}", str(pid)])
    time.sleep(1)
    assert alive(host, pid)
    assert host.run([PYTHON, "-c", WAIT, str(PORT)]).status == 0
    stop(host)

    # Kept in the foreground (debug flag 0.1), an interrupt ends it with 0.
    fg = host.spawn([host.quorvane, "-d0.1", "-bd", "-oOPort=2525,Address=127.0.0.1"])
    assert host.run([PYTHON, "-c", WAIT, str(PORT)]).status == 0
    assert daemon_pid(host) == fg.pid
    fg.kill(signal.SIGINT)
    r = fg.wait(timeout=10)
    assert r.status == 0 and not r.timed_out, r
    assert [l.text for l in host.syslog() if "starting daemon" in l.text][-1] == (
        f"quorvane[{fg.pid}]: starting daemon (0.1.0): SMTP+debugging")


def test_load_refusal(host):
    setup(host)
    # Option X at 0: any load refuses; the socket is closed.
    start(host, "-oX0", wait=False)
    end = time.monotonic() + 10
    while True:
        titles = [p[3] for p in processes(host) if p[3].startswith("quorvane: ")]
        if titles and titles[0].startswith("quorvane: rejecting"):
            break
        assert time.monotonic() < end, titles
        time.sleep(0.05)
    assert re.fullmatch(r"quorvane: rejecting connections: load average: \d+", titles[0]), titles
    connect = ("import socket, sys\ntry:\n socket.create_connection(('127.0.0.1', 2525), timeout=5)\n"
               "except ConnectionRefusedError:\n sys.exit(3)\n")
    assert host.run([PYTHON, "-c", connect]).status == 3
    assert ss_listening(host, PORT) == []
    assert alive(host, daemon_pid(host))


def identd(host, *modes):
    ready = f"{host.tmp}/identd"
    proc = host.spawn([PYTHON, "-c", IDENTD, ready, *modes])
    for _ in range(200):
        if host.run(["test", "-e", ready]).status == 0:
            return ready + ".queries"
    raise AssertionError(f"the responder does not listen: {proc.wait(1)}")


def timed_client(host, subject):
    r = host.run([PYTHON, "-c", TIMED_CLIENT, str(PORT), subject])
    assert r.status == 0, r
    return json.loads(r.stdout)


def sender_lines(host, qid):
    return [l.text for l in host.syslog() if f" {qid}: from=<{SENDER}>," in l.text]


def test_identification_query(host):
    setup(host)
    # The first answer is for the connection of start()'s wait.
    queries = identd(host, "error", "userid", "error", "silent")
    start(host, "-odq", "-orident=2s")
    outcomes = {subject: timed_client(host, subject) for subject in ("userid", "error", "silent")}
    # Each query names the client's port, then the daemon's.
    lines = host.read(queries).decode().split("\r\n")
    assert lines[1:] == [f"{o['port']},{PORT}" for o in outcomes.values()] + [""], (lines, outcomes)
    assert outcomes["userid"]["delay"] < 1 and outcomes["error"]["delay"] < 1, outcomes
    # The silent one costs the ident time-out and no more.
    assert 0.9 < outcomes["silent"]["delay"] < 4, outcomes

    client = {"userid": "someone@localhost [127.0.0.1]", "error": "localhost [127.0.0.1]",
              "silent": "localhost [127.0.0.1]"}
    for qid in queue_ids(host):
        qf = host.read(f"{QUEUE}/qf{qid}").decode()
        subject = re.search(r"^HSubject: (\S+)$", qf, re.M).group(1)
        assert f"HReceived: from client.example ({client.pop(subject)})\n" in qf, qf
        (line,) = sender_lines(host, qid)
        assert line.endswith(f"relay={client_of(qf)}"), (line, qf)
    assert client == {}
    assert syserr_lines(host) == []


def client_of(qf):
    return re.search(r"^HReceived: from client\.example \((.*)\)$", qf, re.M).group(1)


def test_bundled_configuration_asks_no_identification(host):
    setup(host)
    queries = identd(host, "silent")
    start(host, "-odq")
    out = timed_client(host, "quick")
    assert out["delay"] < 1, out
    assert host.run(["test", "-e", queries]).status != 0
    (qid,) = queue_ids(host)
    assert "HReceived: from client.example (localhost [127.0.0.1])\n" in host.read(
        f"{QUEUE}/qf{qid}").decode()


def test_inetd_launch_asks_no_identification(host):
    """quorvane -bs on a TCP connection (an inetd-style launch) identifies
    its client after reading the configuration: the bundled one asks no
    identification, so a responder that never answers delays nothing."""
    setup(host)
    queries = identd(host, "silent")
    launcher = inetd(host, INETD_PORT)
    r = host.run([PYTHON, "-c", TIMED_CLIENT, str(INETD_PORT), "inetd"])
    assert r.status == 0, r
    out = json.loads(r.stdout)
    assert out["delay"] < 1, out
    assert host.run(["test", "-e", queries]).status != 0
    launcher.kill()
