"""smtppeers - the other ends of SMTP conversations with `quorvane -bs`,
as small Python programs run on the test host: a socket pair whose one end
is the server's standard input and output, an inetd-style launcher that
accepts TCP connections and runs the server on each, and a client that
sends a whole conversation at once from a chosen source address; and
readers of the replies and of the queue they leave."""

import re

from bundledhost import QUEUE, queue_files

PYTHON = "/usr/bin/python3"

# The conversation on standard input goes to the server through one end of
# a socket pair in a single sendall; the other end is the server's standard
# input and output.  Standard output gets the replies; with "close" as the
# first argument the client end is closed as soon as everything was sent,
# before any reply is read; otherwise only its sending half is shut down
# then, so that the server sees the end of its input after the
# conversation.  The server's exit status is the last line of standard
# error ("status N").
SOCKETPAIR = r"""
import socket, subprocess, sys, threading
close = sys.argv[1] == "close"
ours, theirs = socket.socketpair()
server = subprocess.Popen(sys.argv[2:], stdin=theirs, stdout=theirs)
theirs.close()
data = sys.stdin.buffer.read()
if close:
    ours.sendall(data)
    ours.close()
else:
    def send():
        ours.sendall(data)
        ours.shutdown(socket.SHUT_WR)
    sender = threading.Thread(target=send)
    sender.start()
    replies = bytearray()
    while True:
        chunk = ours.recv(65536)
        if not chunk:
            break
        replies += chunk
    sender.join()
    sys.stdout.buffer.write(replies)
print("status", server.wait(), file=sys.stderr)
"""

# inetd: listen on the TCP port argv[2] of every address of family argv[1]
# ("4" or "6", IPv6 only), write the file argv[3] once listening, and run
# the command argv[4:] on each connection with the connection as its
# standard input and output.
INETD = r"""
import os, socket, sys
six = sys.argv[1] == "6"
listener = socket.socket(socket.AF_INET6 if six else socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
if six:
    listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
listener.bind(("::" if six else "0.0.0.0", int(sys.argv[2])))
listener.listen(16)
open(sys.argv[3], "w").close()
while True:
    conn, _ = listener.accept()
    pid = os.fork()
    if pid == 0:
        listener.close()
        os.dup2(conn.fileno(), 0)
        os.dup2(conn.fileno(), 1)
        conn.close()
        os.execv(sys.argv[4], sys.argv[4:])
    conn.close()
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass
"""

# client: connect from source address argv[1] to port argv[3] of address
# argv[2], send standard input in one sendall, and print every reply until
# the server closes the connection.
CLIENT = r"""
import socket, sys
s = socket.create_connection((sys.argv[2], int(sys.argv[3])), timeout=30,
                             source_address=(sys.argv[1], 0))
s.sendall(sys.stdin.buffer.read())
replies = bytearray()
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    replies += chunk
sys.stdout.buffer.write(replies)
"""

GREETING = [r"220-testhost\.example\.org Quorvane \S+ ready at .+", r"220 ESMTP spoken here"]
ACCEPTED = re.compile(r"250 (\S+) Message accepted for delivery")


def socketpair(host, conversation, options=("-odq",), close=False, user=None):
    """Run `quorvane -bs` on a socket pair fed conversation; the Result
    (stdout: the replies) and the server's exit status."""
    r = host.run([PYTHON, "-c", SOCKETPAIR, "close" if close else "read", host.quorvane,
                  *options, "-bs"], stdin=conversation, user=user, timeout=120)
    m = re.search(r"status (-?\d+)\s*\Z", r.stderr)
    assert r.status == 0 and m, r
    return r, int(m.group(1))


def inetd(host, port, family=4, options=("-odq",)):
    """Start the inetd-style launcher on port for an address family (4 or
    6); returns when it listens."""
    ready = f"{host.tmp}/inetd{family}.ready"
    proc = host.spawn([PYTHON, "-c", INETD, str(family), str(port), ready, host.quorvane,
                       *options, "-bs"])
    for _ in range(200):
        if host.run(["test", "-e", ready]).status == 0:
            return proc
    raise AssertionError(f"the launcher does not listen: {proc.wait(1)}")


def reply_lines(text):
    """The reply lines of a transcript, line ends removed."""
    return text.replace("\r\n", "\n").split("\n")[:-1] if text else []


def match_replies(lines, patterns):
    """Assert that the reply lines are exactly the patterns, in order."""
    assert len(lines) == len(patterns), (len(lines), len(patterns), lines)
    for line, pattern in zip(lines, patterns):
        assert re.fullmatch(pattern, line), (line, pattern, lines)


def queue_ids(host):
    """The ids of the messages in the queue (those with a control file)."""
    return sorted(n[2:] for n in queue_files(host) if n.startswith("qf"))


def assert_queue_whole(host):
    """No half-written entry: no temporary files, and every data file has
    its control file."""
    names = queue_files(host)
    assert not [n for n in names if n.startswith("tf") or n.startswith("xf")], names
    for n in names:
        if n.startswith("df"):
            assert "qf" + n[2:] in names, names


def syserr_lines(host):
    return [l.text for l in host.syslog() if "SYSERR" in l.text]


def control_recipients(host, qid):
    """The R lines of a control file."""
    text = host.read(f"{QUEUE}/qf{qid}").decode("latin-1")
    return [line[1:] for line in text.split("\n") if line.startswith("R")]
