"""peerhosts - the far ends of the SMTP client's connections: the peer hosts
peer1.example ... peer4.example (192.0.2.11 ... 192.0.2.14) and
three.example (three addresses, 192.0.2.12, 192.0.2.13 and 192.0.2.14 in
that order) as addresses on the test host's loopback interface, named in
its /etc/hosts; an SMTP peer with scripted replies on one of them; a raw
socket peer that says exactly what it is told to, for malformed or late
replies; readers of what the peers recorded; and the client's side: queueing a
message, running the queue, and waiting for what a run leaves behind.

Set-up, in this order:
    peerhosts.setup(host, ...)        names, the bundled set-up, addresses
or, for a host without the bundled configuration,
    name_peers(host)                  before the host starts
    ...                               the test's own set-up
    add_addresses(host)               once it runs

Both peers record into a JSON file on the test host, rewritten whole after
each event (Peer.record() reads it):
    {"address": ..., "port": 25,
     "connections": [{"peer": [address, port] of the client,
                      "commands": [every command line, line end removed],
                      "transcript": [">>> command" and "<<< reply" lines],
                      "messages": [{"mail_from": ..., "rcpt_tos": [...],
                                    "data": the data as received, dot-
                                            unstuffed, CR LF kept (latin-1),
                                    "reply": the reply to the final dot}],
                      "closed": true once the client's connection ended}]}
The raw peer records no envelope ("mail_from" and "rcpt_tos" are taken
from the command lines of the transaction, refused or not).
"""

import json
import re
import time

import bundledhost
from bundledhost import mailbox, queue_files, submit
from smtppeers import queue_ids

PYTHON = "/usr/bin/python3"

# Peer host name -> its address on the test host's loopback interface.
PEERS = {"peer1.example": "192.0.2.11", "peer2.example": "192.0.2.12",
         "peer3.example": "192.0.2.13", "peer4.example": "192.0.2.14"}
# A name with three addresses, returned in this order.
THREE = "three.example"
THREE_ADDRESSES = ("192.0.2.12", "192.0.2.13", "192.0.2.14")


def name_peers(host):
    """Name the peer hosts in the host's /etc/hosts (before it starts);
    host.conf's "multi on" has every address of three.example returned."""
    lines = [f"{address}\t{name}\n" for name, address in PEERS.items()]
    lines += [f"{address}\t{THREE}\n" for address in THREE_ADDRESSES]
    host.etc["hosts"] = host.etc["hosts"] + "".join(lines)
    host.etc["host.conf"] = "multi on\n"


def add_addresses(host):
    """Put the peer addresses on the running host's loopback interface."""
    for address in sorted(set(PEERS.values()) | set(THREE_ADDRESSES)):
        r = host.run(["ip", "addr", "add", f"{address}/32", "dev", "lo"])
        assert r.status == 0, r


def setup(host, **bundled):
    """Peer names, the bundled set-up of bundledhost.setup (its keyword
    arguments are passed on), and the peer addresses."""
    name_peers(host)
    bundledhost.setup(host, **bundled)
    add_addresses(host)


# The SMTP peer.  argv[1] is its configuration as JSON: address, port, name
# (the host name it greets with and answers HELO and EHLO with), record (the
# file), and the scripted replies:
#   greeting  the whole greeting, lines separated by CR LF (smtp_peer
#             also takes a list of lines);
#   verbs     {VERB: reply}: a command with this verb is not handled but
#             answered with the reply ("close": the connection is closed
#             instead), e.g. {"EHLO": "502 not here"} or {"DATA": "554 no"};
#   mail      the reply to MAIL (the sender is taken only with a 2xx);
#   rcpt      {recipient (any case): reply}, "*" for any other recipient,
#             which gets "250 OK" without it (only 2xx ones are taken);
#   data      the reply to the final dot.
SMTP_PEER = r"""
import asyncio, json, os, sys
from aiosmtpd.smtp import SMTP

cfg = json.loads(sys.argv[1])
verbs = {k.upper(): v for k, v in (cfg.get("verbs") or {}).items()}
rcpt = {k.lower(): v for k, v in (cfg.get("rcpt") or {}).items()}
record = {"address": cfg["address"], "port": cfg["port"], "connections": []}


def save():
    tmp = cfg["record"] + ".tmp"
    with open(tmp, "w") as f:
        json.dump(record, f, indent=1)
    os.replace(tmp, cfg["record"])


class Handler:
    async def handle_MAIL(self, server, session, envelope, address, options):
        reply = cfg.get("mail") or "250 OK"
        if reply.startswith("2"):
            envelope.mail_from = address
            envelope.mail_options.extend(options)
        return reply

    async def handle_RCPT(self, server, session, envelope, address, options):
        reply = rcpt.get(address.lower(), rcpt.get("*", "250 OK"))
        if reply.startswith("2"):
            envelope.rcpt_tos.append(address)
        return reply

    async def handle_DATA(self, server, session, envelope):
        reply = cfg.get("data") or "250 OK message taken"
        server.conn["transcript"].append(
            f">>> ({len(envelope.original_content)} bytes of data and the dot)")
        server.conn["messages"].append({
            "mail_from": "" if envelope.mail_from == "<>" else envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "data": envelope.original_content.decode("latin-1"),
            "reply": reply})
        save()
        return reply


class Recorder:
    # The connection's reader: records every command line (commands are
    # read up to a newline, the data up to CR LF) and answers the verbs
    # of the script itself.
    def __init__(self, reader, server):
        self.reader = reader
        self.server = server

    async def readuntil(self, separator=b"\n"):
        while True:
            line = await self.reader.readuntil(separator)
            if separator != b"\n":
                return line
            text = line.rstrip(b"\r\n").decode("latin-1")
            self.server.conn["commands"].append(text)
            self.server.conn["transcript"].append(">>> " + text)
            save()
            reply = verbs.get(text.split(" ", 1)[0].upper())
            if reply is None:
                return line
            if reply == "close":
                self.server.transport.close()
            else:
                await self.server.push(reply)

    def __getattr__(self, name):
        return getattr(self.reader, name)


class Peer(SMTP):
    def connection_made(self, transport):
        self.conn = {"peer": list(transport.get_extra_info("peername")[:2]),
                     "commands": [], "transcript": [], "messages": [], "closed": False}
        self.greeted = False
        record["connections"].append(self.conn)
        save()
        super().connection_made(transport)

    def connection_lost(self, error):
        self.conn["closed"] = True
        save()
        super().connection_lost(error)

    def _client_connected_cb(self, reader, writer):
        super()._client_connected_cb(Recorder(reader, self), writer)

    def _getaddr(self, arg):
        # The null return path, which the library refuses.
        if arg and arg.lstrip().startswith("<>"):
            return "<>", arg.lstrip()[2:].strip()
        return super()._getaddr(arg)

    async def push(self, status):
        if not self.greeted:
            self.greeted = True
            status = cfg.get("greeting") or status
        text = status if isinstance(status, str) else status.decode("latin-1")
        self.conn["transcript"].extend("<<< " + l for l in text.split("\r\n"))
        save()
        await super().push(status)


loop = asyncio.new_event_loop()
asyncio.set_event_loop(loop)
loop.run_until_complete(loop.create_server(
    lambda: Peer(Handler(), hostname=cfg["name"], ident="test peer", loop=loop),
    host=cfg["address"], port=cfg["port"], reuse_address=True))
save()
loop.run_forever()
"""

# The raw peer.  argv[1] is its configuration as JSON: address, port,
# record, and scripts, a list of scripts, one per connection in order
# (the last one serves every further connection).  A script is a list of
# steps; the first is the greeting, sent at once, and every later one
# answers the next command line read:
#   "text"                  the text and CR LF;
#   {"raw": "text"}         exactly the text (latin-1), no line end added;
#   {"after": s, ...}       the same, s seconds late ("reply" or "raw");
#   {"reply": "354 ...", "slow": s}
#                           the answer to DATA, and the data read slowly:
#                           s seconds' pause before each line;
#   {"reply": "354 ...", "hangup": true}
#                           the answer to DATA, then the connection closed
#                           without reading the data;
#   "close"                 close the connection instead of answering;
#   "silent"                never answer; go on reading (and recording)
#                           until the client closes.
# A reply beginning with 354 to a DATA command has the data read up to the
# lone dot and recorded; the next step answers the dot.  After the last step the
# connection is closed.  With rcvbuf, the connections' receive buffer has that
# size (so that a slow reader soon makes the client wait).
RAW_PEER = r"""
import json, os, re, socket, sys, threading, time

cfg = json.loads(sys.argv[1])
record = {"address": cfg["address"], "port": cfg["port"], "connections": []}
lock = threading.Lock()


def save():
    with lock:
        tmp = cfg["record"] + ".tmp"
        with open(tmp, "w") as f:
            json.dump(record, f, indent=1)
        os.replace(tmp, cfg["record"])


def serve(conn, conv, script):
    reader = conn.makefile("rb")
    envelope = {"mail_from": None, "rcpt_tos": []}

    def read_command():
        line = reader.readline()
        if not line:
            return None
        text = line.rstrip(b"\r\n").decode("latin-1")
        conv["commands"].append(text)
        conv["transcript"].append(">>> " + text)
        m = re.match(r"(?i)(MAIL FROM|RCPT TO):\s*<(.*?)>", text)
        if m and m.group(1).upper() == "MAIL FROM":
            envelope["mail_from"], envelope["rcpt_tos"] = m.group(2), []
        elif m:
            envelope["rcpt_tos"].append(m.group(2))
        save()
        return text

    def read_data(pause):
        data = bytearray()
        while True:
            time.sleep(pause)
            line = reader.readline()
            if not line or line.rstrip(b"\r\n") == b".":
                return bytes(data), bool(line)
            data += line[1:] if line.startswith(b".") else line

    try:
        command, pending = "", True   # the greeting answers no command
        for step in script:
            if not pending:
                command = read_command()
                if command is None:
                    return
            pending = False
            if step == "close":
                return
            if step == "silent":
                while read_command() is not None:
                    pass
                return
            if isinstance(step, dict):
                time.sleep(step.get("after", 0))
                out = step["raw"] if "raw" in step else step["reply"] + "\r\n"
            else:
                out = step + "\r\n"
            conv["transcript"].extend("<<< " + l for l in out.rstrip("\r\n").split("\r\n"))
            save()
            conn.sendall(out.encode("latin-1"))
            if command.upper() == "DATA" and out.startswith("354"):
                if isinstance(step, dict) and step.get("hangup"):
                    return
                data, whole = read_data(step.get("slow", 0) if isinstance(step, dict) else 0)
                command, pending = ".", True   # the next step answers the dot
                conv["transcript"].append(f">>> ({len(data)} bytes of data and the dot)")
                conv["messages"].append({"mail_from": envelope["mail_from"],
                                         "rcpt_tos": envelope["rcpt_tos"],
                                         "data": data.decode("latin-1"),
                                         "whole": whole})
                save()
    except OSError:
        pass
    finally:
        conn.close()
        conv["closed"] = True
        save()


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
if cfg.get("rcvbuf"):
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, cfg["rcvbuf"])
listener.bind((cfg["address"], cfg["port"]))
listener.listen(64)
save()
scripts = cfg["scripts"]
count = 0
while True:
    conn, peer = listener.accept()
    conv = {"peer": list(peer), "commands": [], "transcript": [], "messages": [],
            "closed": False}
    with lock:
        record["connections"].append(conv)
    save()
    script = scripts[min(count, len(scripts) - 1)]
    count += 1
    threading.Thread(target=serve, args=(conn, conv, script), daemon=True).start()
"""


class Peer:
    """A peer running on the test host, and what it recorded."""

    def __init__(self, host, proc, address, record):
        self.host = host
        self.proc = proc
        self.address = address
        self.path = record

    def record(self):
        return json.loads(self.host.read(self.path))

    def connections(self):
        return self.record()["connections"]

    def messages(self):
        """Every message received, over all connections, in order."""
        return [m for c in self.connections() for m in c["messages"]]

    def data(self, message):
        """A message's data as bytes (CR LF line ends, dots unstuffed)."""
        return message["data"].encode("latin-1")

    def transcript(self):
        """The whole dialogue, for assertion messages."""
        return "\n".join(f"-- connection {n}\n" + "\n".join(c["transcript"])
                         for n, c in enumerate(self.connections()))

    def wait_closed(self, seconds=10):
        """Wait until every connection has ended; true if they have."""
        deadline = time.monotonic() + seconds
        while True:
            if all(c["closed"] for c in self.connections()):
                return True
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.1)

    def stop(self):
        self.proc.kill()
        self.proc.wait(5)


def _start(host, program, cfg, address, port):
    record = f"{host.tmp}/peer-{address}-{port}.json"
    cfg = {**cfg, "address": address, "port": port, "record": record}
    proc = host.spawn([PYTHON, "-c", program, json.dumps(cfg)])
    for _ in range(300):
        if host.run(["test", "-e", record]).status == 0:
            return Peer(host, proc, address, record)
    raise AssertionError(f"the peer on {address} does not listen: {proc.wait(1)}")


def smtp_peer(host, address, name=None, port=25, greeting=None, verbs=None, mail=None,
              rcpt=None, data=None):
    """Start the SMTP peer on address and port; returns when it listens.
    name defaults to the peer host name of the address; greeting, verbs,
    mail, rcpt and data script its replies (see SMTP_PEER)."""
    if name is None:
        name = next((n for n, a in PEERS.items() if a == address), address)
    if isinstance(greeting, (list, tuple)):
        greeting = "\r\n".join(greeting)
    cfg = {"name": name, "greeting": greeting, "verbs": verbs, "mail": mail, "rcpt": rcpt,
           "data": data}
    return _start(host, SMTP_PEER, cfg, address, port)


def raw_peer(host, address, *scripts, port=25, rcvbuf=None):
    """Start the raw peer on address and port with one script per
    connection (the last repeats; see RAW_PEER); returns when it listens."""
    assert scripts, "a raw peer needs a script"
    return _start(host, RAW_PEER, {"scripts": [list(s) for s in scripts], "rcvbuf": rcvbuf},
                  address, port)


# --- The client's side: messages queued by alice and sent by a queue run ---


def queue(host, rcpts, message, user="alice"):
    """Queue a message with -odq (a lone dot is a line of it: -oi); its
    queue id."""
    before = set(queue_ids(host))
    r = submit(host, ["-oi", *rcpts], user=user, stdin=message, mode="-odq")
    assert r.status == 0, r
    new = set(queue_ids(host)) - before
    assert len(new) == 1, (new, queue_files(host))
    return new.pop()


def run_queue(host, *options, status=0):
    """A queue run in the foreground; its exit status, that of the last
    message, is checked unless status is None."""
    r = host.run([host.quorvane, *options, "-q"], timeout=120)
    assert status is None or r.status == status, r
    return r


def wait_for(predicate, seconds=20):
    """Wait until predicate() is true (what a background child finishes),
    at most seconds; whether it became true."""
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.1)
    return True


def listing(host):
    r = host.run([host.quorvane, "-bp"])
    assert r.status == 0, r
    return r.stdout


def rcpt_commands(*peers):
    """The addresses of every RCPT command the peers received."""
    return sorted(m.group(1) for p in peers for c in p.connections() for line in c["commands"]
                  for m in [re.match(r"(?i)RCPT TO:\s*<(.*)>", line)] if m)


def split_message(data):
    """Headers and body of data as received (CR LF line ends)."""
    assert b"\r\n\r\n" in data, data
    head, body = data.split(b"\r\n\r\n", 1)
    return head, body


def mail_of(host, user):
    """The user's mailbox, empty when there is none."""
    return mailbox(host, user) if host.run(["test", "-e", f"/var/mail/{user}"]).status == 0 else ""


def has_mail(host, user, text):
    return text in mail_of(host, user)
