"""nameserver - a name server on the test host's 127.0.0.1 port 53: dnsmasq
(Debian's dnsmasq-base) with a zone of the test's own, or, for answers
dnsmasq does not give (a server failure, silence, a malformed answer, an
answer too long for a datagram), a scripted responder built on Python's
dnslib (python3-dnslib).  Either serves every name under the test's
domains and nothing else: a name without records is answered "no such
domain".

Set-up, before the host starts:
    use_nameserver(host)       resolv.conf naming 127.0.0.1 with a search
                               list, and "hosts: files dns"
and once it runs:
    ns = dnsmasq(host, records)   or   ns = responder(host, records, ...)
    ns.stop(); ns.start()         the name server down and up again
    ns.questions()                the responder's questions so far

Records are (name, type, value) triples: ("d.example", "MX", "10
mx1.example"), ("mx1.example", "A", "192.0.2.11"), ("alias.example",
"CNAME", "mx1.example"); the responder also serves "TXT" records.
"""

import json
import time

PYTHON = "/usr/bin/python3"
DNSMASQ = "/usr/sbin/dnsmasq"
# The domains the name server answers for, the test host's own among them.
DOMAINS = ("example", "example.org", "test")


def use_nameserver(host, search=("example.org",)):
    """The host's resolver asks 127.0.0.1 (one attempt, one second) with the
    search list; host names are looked up in /etc/hosts, then by DNS."""
    host.etc["resolv.conf"] = (f"nameserver 127.0.0.1\nsearch {' '.join(search)}\n"
                               "options attempts:1 timeout:1\n")
    host.etc["nsswitch.conf"] = host.etc["nsswitch.conf"].replace("hosts: files\n",
                                                                  "hosts: files dns\n")


def answers(host, name, qtype="A"):
    """Whether the name server on the host answers a question now."""
    probe = ("import socket, sys\n"
             "from dnslib import DNSRecord\n"
             "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
             "s.settimeout(0.5)\n"
             f"s.sendto(DNSRecord.question({name!r}, {qtype!r}).pack(), ('127.0.0.1', 53))\n"
             "try:\n    s.recv(4096)\nexcept OSError:\n    sys.exit(1)\n")
    return host.run([PYTHON, "-c", probe]).status == 0


class NameServer:
    """A name server process on the test host."""

    def __init__(self, host, argv, probe):
        self.host = host
        self.argv = argv
        self.probe = probe
        self.proc = None
        self.start()

    def start(self):
        self.proc = self.host.spawn(self.argv)
        deadline = time.monotonic() + 10
        while not answers(self.host, self.probe):
            if time.monotonic() > deadline:
                raise AssertionError(f"no name server answers: {self.proc.wait(1)}")
            time.sleep(0.1)

    def stop(self):
        self.proc.kill()
        self.proc.wait(5)

    def questions(self):
        """The responder's questions so far, as (name, type) pairs."""
        text = self.host.read(self.log).decode()
        return [tuple(line.split()) for line in text.splitlines()]


def dnsmasq(host, records):
    """dnsmasq answering from records (MX through --mx-host, A through
    --host-record, CNAME through --cname), for DOMAINS only."""
    argv = [DNSMASQ, "--no-daemon", "--no-resolv", "--no-hosts", "--listen-address=127.0.0.1",
            "--bind-interfaces", "--user=root", "--group=root", "--log-facility=-"]
    argv += [f"--local=/{d}/" for d in DOMAINS]
    for name, qtype, value in records:
        if qtype == "MX":
            pref, target = value.split()
            argv.append(f"--mx-host={name},{target},{pref}")
        elif qtype == "A":
            argv.append(f"--host-record={name},{value}")
        elif qtype == "CNAME":
            argv.append(f"--cname={name},{value}")
        else:
            raise ValueError(qtype)
    return NameServer(host, argv, "probe.example")


# The scripted responder: argv[1] is its configuration as JSON: records (as
# above), rcodes {name: "SERVFAIL"...}, silent [names never answered],
# malformed [names answered with an answer record cut short], log (a file
# that gets a line "NAME TYPE" per question).  Datagram answers over 512
# bytes are truncated (the client then asks over TCP).
RESPONDER = r"""
import json, socket, struct, sys, threading
from dnslib import CNAME, DNSRecord, MX, QTYPE, RCODE, RR, TXT, A

cfg = json.loads(sys.argv[1])
records = [(n.lower().rstrip("."), t, v) for n, t, v in cfg["records"]]


def rdata(qtype, value):
    if qtype == "MX":
        pref, target = value.split()
        return MX(target, int(pref))
    if qtype == "CNAME":
        return CNAME(value)
    if qtype == "TXT":
        return TXT(value)
    return A(value)


def answer(data, tcp):
    request = DNSRecord.parse(data)
    name = str(request.q.qname).lower().rstrip(".")
    qtype = QTYPE[request.q.qtype]
    with open(cfg["log"], "a") as log:
        log.write(f"{name} {qtype}\n")
    if name in cfg["silent"]:
        return None
    reply = request.reply()
    if name in cfg["rcodes"]:
        reply.header.rcode = getattr(RCODE, cfg["rcodes"][name])
        return reply.pack()
    if name in cfg["malformed"]:
        packed = bytearray(reply.pack())
        packed[6:8] = struct.pack("!H", 1)  # one answer, of which only a piece follows
        return bytes(packed) + b"\xc0\x0c\x00\x0f\x00"
    mine = [r for r in records if r[0] == name]
    if not mine:
        reply.header.rcode = RCODE.NXDOMAIN
    for n, t, v in mine:
        if t == qtype or qtype == "ANY" or t == "CNAME":
            reply.add_answer(RR(n + ".", getattr(QTYPE, t), rdata=rdata(t, v), ttl=60))
    packed = reply.pack()
    if not tcp and len(packed) > 512:
        reply.rr = []
        reply.header.tc = 1
        packed = reply.pack()
    return packed


def serve_udp(sock):
    while True:
        data, peer = sock.recvfrom(4096)
        out = answer(data, False)
        if out is not None:
            sock.sendto(out, peer)


def serve_tcp(conn):
    with conn:
        size = conn.recv(2, socket.MSG_WAITALL)
        if len(size) < 2:
            return
        data = conn.recv(struct.unpack("!H", size)[0], socket.MSG_WAITALL)
        out = answer(data, True)
        if out is not None:
            conn.sendall(struct.pack("!H", len(out)) + out)


udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", 53))
tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
tcp.bind(("127.0.0.1", 53))
tcp.listen(16)
threading.Thread(target=serve_udp, args=(udp,), daemon=True).start()
while True:
    conn, _ = tcp.accept()
    threading.Thread(target=serve_tcp, args=(conn,), daemon=True).start()
"""


def responder(host, records, rcodes=None, silent=(), malformed=()):
    """The scripted responder answering from records, with the names of
    rcodes answered with that code only, those of silent never, and those
    of malformed with a broken answer."""
    cfg = {"records": [list(r) for r in records], "rcodes": rcodes or {},
           "silent": list(silent), "malformed": list(malformed),
           "log": f"{host.tmp}/questions.log"}
    ns = NameServer(host, [PYTHON, "-c", RESPONDER, json.dumps(cfg)], "probe.example")
    ns.log = cfg["log"]
    return ns
