#!/usr/bin/python3
"""harness - run end-to-end tests of quorvane, each on a throwaway test host.

Usage: harness.py --binary PATH [--local PATH] [--keep] [-k NAME] tests/e2e/test_x.py

The harness imports the test file and calls every function whose name starts
with "test_", in the order of the file, with a `host` object.  It prints one
line per test ("ok NAME", "FAIL NAME: REASON", "skip NAME: REASON") and a
closing line "N passed, N failed" (", N skipped" follows when some were).
Exit status: 0 when all ran and passed, 1 when one failed, 77 when every
test was skipped (CTest's SKIP_RETURN_CODE).

The test host.  Each test gets a fresh one and a fresh temporary directory
(`host.tmp`).  The host starts when the test first uses it, so a test can
change the fixture files first.  It is a long-lived server process (this
file run with --serve) inside new mount, network, UTS and PID namespaces;
the test sends it requests as JSON lines over a pipe.  Inside:
  - mounts are private; /proc belongs to the new PID namespace;
  - /dev is a fresh tmpfs with bind mounts of the host's null, zero, random,
    urandom and tty, the fd, stdin, stdout and stderr links, a devpts
    instance of its own (/dev/pts and /dev/ptmx, so that a test can have
    terminals), and /dev/log, a datagram socket whose every message the
    server records;
  - /etc is the real /etc with the fixture directory `host.tmp/etc` laid
    over it (an overlay: fixture files replace or add to the real ones, and
    writes on the host land in that directory): passwd, group, shells,
    hosts, hostname, nsswitch.conf ("files" only) and resolv.conf (a name
    server on 127.0.0.1, so no query leaves the host);
  - the network has only the loopback interface, brought up;
  - the host name is "testhost.example.org";
  - the binary under test is bind-mounted at `host.quorvane`
    (host.tmp/sbin/quorvane, with the links mailq, newaliases and smtpd),
    reachable by every fixture user; with `host.setuid = True` set before
    the start it is a copy instead, owned by root, mode 04755;
  - with --local PATH, the local delivery agent is bind-mounted at
    /usr/libexec/quorvane/local (`host.local`; None without --local) in a
    private layer over /usr/libexec (made on the real machine if missing).
When the test ends the server exits; being the first process of its PID
namespace, it takes every process it started along, daemons included.

Fixture users: root, daemon, bin, nobody, alice (1000) and bob (1001), the
last two with home directories under host.tmp/home.  Before the host starts
a test may replace or extend any text of `host.etc` (file name under /etc to
content), call `host.add_user(...)` or `host.overlay(DIR)` for a further
private, writable layer over a directory, or `host.mail_spool()` for the
mail spool as Debian has it: a private, writable layer over /var/mail
(made on the real machine if missing) of owner root, group mail (8) and
mode 2775.

The host object (see class Host):
  host.run(argv, stdin=None, env=None, user=None, timeout=30, close_fds=(),
           cwd=None) -> Result with .status (exit status, or minus the
           signal number), .stdout/.stderr (text), .out/.err (bytes), .pid
           (the process id on the test host) and .timed_out;
  host.spawn(...) -> Process, a background process with .wait() and .kill();
  host.syslog() -> the captured system-log lines as SyslogLine(facility,
           priority, text), e.g. ("mail", "crit", "quorvane[12]: ...");
  host.write(path, data), host.read(path), host.mkdir(path): files as the
           test host sees them;
  host.skip(reason): skip the test.
`env`, when given, is the whole environment; without it a process gets PATH,
HOME, USER and LOGNAME of its user and the sanitizer options of the
harness's own environment (`host.sanitizer_env()`, to add to an `env` of
one's own).  LeakSanitizer cannot run in a set-user-id process, so on a
host with `host.setuid` those options get ":detect_leaks=0" appended to
ASAN_OPTIONS when the harness has ASAN_OPTIONS.  `user` names a fixture
user (or a uid) to run as; `close_fds` lists standard descriptors to leave
closed.

A test fails on a false assert, on any exception, and when a run on the host
wrote a sanitizer report to its standard error.  Tests are skipped, with the
reason, when the harness is not root or cannot create the namespaces.
"""

import argparse
import base64
import collections
import dataclasses
import importlib.util
import json
import os
import pwd
import re
import select
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback

SKIP_STATUS = 77
HOST_NAME = "testhost.example.org"
DEFAULT_TIMEOUT = 30.0
START_TIMEOUT = 30.0
REPLY_MARGIN = 15.0  # how much longer than a request's own time-out to wait
DEFAULT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
PASSED_ENV = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
SANITIZER_MARKS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer",
                   b"SUMMARY: UndefinedBehaviorSanitizer", b": runtime error: ")
DEV_NODES = ("null", "zero", "random", "urandom", "tty")
DEV_LINKS = (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
             ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2"))
INVOCATION_NAMES = ("mailq", "newaliases", "smtpd")
LOCAL_AGENT = "/usr/libexec/quorvane/local"  # where the local delivery agent is on the host
MAIL_SPOOL = "/var/mail"
MAIL_GID = 8  # group mail of the fixture /etc/group
SYSLOG_MAX = 1 << 16  # largest system-log datagram recorded whole

FACILITIES = {0: "kern", 1: "user", 2: "mail", 3: "daemon", 4: "auth",
              5: "syslog", 6: "lpr", 7: "news", 8: "uucp", 9: "cron",
              10: "authpriv", 11: "ftp", **{16 + n: f"local{n}" for n in range(8)}}
PRIORITIES = ("emerg", "alert", "crit", "err", "warning", "notice", "info", "debug")

SyslogLine = collections.namedtuple("SyslogLine", "facility priority text")


class Skip(Exception):
    """Raised to skip the running test; the message is the reason."""


class HostError(Exception):
    """The test host could not do what was asked."""


def b64(data):
    return base64.b64encode(data).decode("ascii")


def unb64(text):
    return base64.b64decode(text.encode("ascii"))


def parse_syslog(datagram):
    """Split one system-log datagram into a SyslogLine; the text is what
    follows the priority and the timestamp ("quorvane[12]: ...")."""
    text = datagram.rstrip(b"\0\n").decode("utf-8", "replace")
    m = re.match(r"<(\d{1,3})>(?:[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d )?(.*)\Z", text, re.S)
    if not m:
        return SyslogLine(None, None, text)
    pri = int(m.group(1))
    return SyslogLine(FACILITIES.get(pri >> 3, str(pri >> 3)), PRIORITIES[pri & 7], m.group(2))


@dataclasses.dataclass
class Result:
    """The outcome of one process on the test host."""
    status: int       # exit status, or minus the number of the killing signal
    out: bytes        # standard output
    err: bytes        # standard error
    pid: int          # process id on the test host
    timed_out: bool   # killed because it ran past its time-out

    @property
    def stdout(self):
        return self.out.decode("utf-8", "replace")

    @property
    def stderr(self):
        return self.err.decode("utf-8", "replace")

    def __str__(self):
        return (f"status {self.status}{' (timed out)' if self.timed_out else ''}, "
                f"stdout {self.stdout[-2000:]!r}, stderr {self.stderr[-2000:]!r}")


# ---------------------------------------------------------------------------
# The test's side: the host object.
# ---------------------------------------------------------------------------

class FixtureFiles(dict):
    """The texts of the /etc fixture files; frozen once the host runs."""

    def __init__(self, *args):
        super().__init__(*args)
        self.frozen = False

    def __setitem__(self, key, value):
        if self.frozen:
            raise HostError(f"/etc/{key}: fixture files are fixed once the host runs")
        if "/" in key or key in ("", ".", ".."):
            raise HostError(f"bad fixture file name {key!r}")
        super().__setitem__(key, value)


class Process:
    """A process started with Host.spawn."""

    def __init__(self, host, ident, pid):
        self.host = host
        self.ident = ident
        self.pid = pid

    def wait(self, timeout=DEFAULT_TIMEOUT):
        """Wait for the end (killing it after timeout seconds); a Result."""
        reply = self.host._request({"op": "wait", "id": self.ident, "timeout": timeout},
                                   timeout + REPLY_MARGIN)
        result = Result(reply["status"], unb64(reply["out"]), unb64(reply["err"]),
                        self.pid, reply["timed_out"])
        self.host._check_sanitizer(result)
        return result

    def kill(self, sig=signal.SIGTERM):
        """Send a signal to the process."""
        self.host._request({"op": "kill", "id": self.ident, "signal": int(sig)})


class Host:
    """A throwaway test host for one test; see the module docstring."""

    def __init__(self, tmp, binary, local=None):
        self.tmp = tmp
        self.binary = binary
        self.local_binary = local
        self.local = LOCAL_AGENT if local else None
        self.setuid = False
        self.hostname = HOST_NAME
        self.quorvane = os.path.join(tmp, "sbin", "quorvane")
        self.sanitizer_reports = []
        self._state = os.path.join(tmp, ".host")
        self._overlays = {}
        self._homes = []
        self._proc = None
        self._inbuf = b""
        self.etc = FixtureFiles(self._default_etc())
        self.overlay("/etc")

    def _default_etc(self):
        home = os.path.join(self.tmp, "home")
        self._homes = [(os.path.join(home, "root"), 0, 0),
                       (os.path.join(home, "alice"), 1000, 1000),
                       (os.path.join(home, "bob"), 1001, 1001)]
        return {
            "passwd": (f"root:x:0:0:root:{home}/root:/bin/sh\n"
                       "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                       "bin:x:2:2:bin:/bin:/usr/sbin/nologin\n"
                       "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
                       f"alice:x:1000:1000:Alice Example:{home}/alice:/bin/sh\n"
                       f"bob:x:1001:1001:Bob Example:{home}/bob:/bin/sh\n"),
            "group": ("root:x:0:\ndaemon:x:1:\nbin:x:2:\nmail:x:8:\n"
                      "users:x:100:alice,bob\nnogroup:x:65534:\n"
                      "alice:x:1000:\nbob:x:1001:\n"),
            "shells": "/bin/sh\n/bin/bash\n/usr/bin/sh\n/usr/bin/bash\n",
            "hosts": (f"127.0.0.1\tlocalhost\n127.0.1.1\t{HOST_NAME} {HOST_NAME.split('.')[0]}\n"
                      "::1\tlocalhost ip6-localhost ip6-loopback\n"),
            "hostname": HOST_NAME + "\n",
            "nsswitch.conf": ("passwd: files\ngroup: files\nshadow: files\nhosts: files\n"
                              "networks: files\nservices: files\nprotocols: files\n"),
            "resolv.conf": "nameserver 127.0.0.1\n",
        }

    # -- fixture, before the host starts --

    def add_user(self, name, uid, gid=None, gecos="", home=None, shell="/bin/sh", groups=()):
        """Add a fixture user with its own group (and home under tmp/home)."""
        gid = uid if gid is None else gid
        home = home or os.path.join(self.tmp, "home", name)
        self.etc["passwd"] = self.etc["passwd"] + f"{name}:x:{uid}:{gid}:{gecos}:{home}:{shell}\n"
        self.etc["group"] = self.etc["group"] + f"{name}:x:{gid}:\n"
        for group in groups:
            self.etc["group"] = re.sub(rf"^({re.escape(group)}:[^:]*:\d+:)(.*)$",
                                       lambda m: m.group(1) + ",".join(filter(None, [m.group(2), name])),
                                       self.etc["group"], flags=re.M)
        if home.startswith(self.tmp + "/"):
            self._homes.append((home, uid, gid))

    def overlay(self, target):
        """Lay a private writable layer over directory target on the host;
        returns the layer's directory under tmp (files put there before the
        start appear in target)."""
        if self._proc:
            raise HostError("overlays are fixed once the host runs")
        if target not in self._overlays:
            name = target.strip("/").replace("/", "_") or "root"
            if name in ("home", "sbin"):
                raise HostError(f"cannot lay a layer over {target}")
            upper = os.path.join(self.tmp, name)
            os.makedirs(upper, exist_ok=True)
            self._overlays[target] = upper
        return self._overlays[target]

    def mail_spool(self):
        """Give the host its own /var/mail (root, group mail, mode 2775);
        returns its path."""
        self.overlay(MAIL_SPOOL)
        return MAIL_SPOOL

    def sanitizer_env(self):
        """The sanitizer options of the harness's environment as a process
        on this host gets them (see the module docstring)."""
        return sanitizer_env(self.setuid)

    # -- life of the host --

    def start(self):
        """Build the host now (normally done by its first use)."""
        if self._proc:
            return
        if os.geteuid() != 0:
            raise Skip("not root: the test host needs namespaces and mounts")
        if not shutil.which("unshare"):
            raise Skip("unshare is not installed")
        self.etc.frozen = True
        cfg = self._lay_out()
        cfgpath = os.path.join(self._state, "host.json")
        with open(cfgpath, "w") as f:
            json.dump(cfg, f)
        log = open(os.path.join(self._state, "server.log"), "wb")
        argv = ["unshare", "--mount", "--net", "--uts", "--pid", "--fork", "--kill-child",
                "--mount-proc", sys.executable, os.path.abspath(__file__), "--serve", cfgpath]
        self._proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=log, close_fds=True)
        log.close()
        try:
            self._reply(START_TIMEOUT)
        except HostError as e:
            text = self._server_log()
            if "unshare failed" in text:
                raise Skip(f"cannot create the namespaces: {text.strip()[-300:]}")
            raise HostError(f"{e}; server log: {text.strip()[-1500:]}")

    def _lay_out(self):
        """Write the fixture files and directories; the server's configuration."""
        os.chmod(self.tmp, 0o755)
        os.makedirs(self._state, exist_ok=True)
        binds = []
        if self.local_binary:
            os.makedirs(os.path.dirname(LOCAL_AGENT), exist_ok=True)
            upper = self.overlay(os.path.dirname(os.path.dirname(LOCAL_AGENT)))
            os.makedirs(os.path.join(upper, "quorvane"), exist_ok=True)
            open(os.path.join(upper, "quorvane", "local"), "w").close()
            binds.append([self.local_binary, LOCAL_AGENT])
        if MAIL_SPOOL in self._overlays:
            if not os.path.isdir(MAIL_SPOOL):
                os.makedirs(MAIL_SPOOL)
                os.chown(MAIL_SPOOL, 0, MAIL_GID)
                os.chmod(MAIL_SPOOL, 0o2775)
            os.chown(self._overlays[MAIL_SPOOL], 0, MAIL_GID)
            os.chmod(self._overlays[MAIL_SPOOL], 0o2775)
        etc = self._overlays["/etc"]
        for name, text in self.etc.items():
            with open(os.path.join(etc, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(etc, name), 0o644)
        for home, uid, gid in self._homes:
            os.makedirs(home, exist_ok=True)
            os.chown(home, uid, gid)
            os.chmod(home, 0o755)
        sbin = os.path.dirname(self.quorvane)
        os.makedirs(sbin, exist_ok=True)
        if self.setuid:
            shutil.copyfile(self.binary, self.quorvane)
            os.chown(self.quorvane, 0, 0)
            os.chmod(self.quorvane, 0o4755)
        else:
            open(self.quorvane, "w").close()
            binds.insert(0, [self.binary, self.quorvane])
        for name in INVOCATION_NAMES:
            os.symlink("quorvane", os.path.join(sbin, name))
        overlays = []
        for target, upper in self._overlays.items():
            work = os.path.join(self._state, "work-" + os.path.basename(upper))
            os.makedirs(work)
            overlays.append([target, upper, work])
        return {"state": self._state, "hostname": self.hostname, "tmp": self.tmp,
                "overlays": overlays, "binds": binds, "setuid": self.setuid}

    def _server_log(self):
        try:
            with open(os.path.join(self._state, "server.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def close(self):
        """Tear the host down: the server exits and its namespaces go."""
        if not self._proc:
            return
        proc, self._proc = self._proc, None
        try:
            proc.stdin.close()
        except OSError:
            pass
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stdout.close()

    # -- requests --

    def _request(self, req, timeout=DEFAULT_TIMEOUT):
        self.start()
        try:
            self._proc.stdin.write(json.dumps(req).encode() + b"\n")
            self._proc.stdin.flush()
        except OSError as e:
            raise HostError(f"test host gone: {e}; {self._server_log().strip()[-1500:]}")
        return self._reply(timeout)

    def _reply(self, timeout):
        """Read the server's next reply line, within timeout seconds."""
        deadline = time.monotonic() + timeout
        fd = self._proc.stdout.fileno()
        while b"\n" not in self._inbuf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise HostError(f"test host gave no answer within {timeout:.0f}s")
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 1 << 16)
                if not chunk:
                    raise HostError("test host ended unexpectedly")
                self._inbuf += chunk
        line, self._inbuf = self._inbuf.split(b"\n", 1)
        reply = json.loads(line)
        if not reply.get("ok"):
            raise HostError(reply.get("error", "unknown failure"))
        return reply

    def _check_sanitizer(self, result):
        if any(mark in result.err for mark in SANITIZER_MARKS):
            self.sanitizer_reports.append(result.stderr)

    # -- running commands --

    def spawn(self, argv, stdin=None, env=None, user=None, close_fds=(), cwd=None):
        """Start argv on the host in the background; returns a Process."""
        if isinstance(stdin, str):
            stdin = stdin.encode()
        req = {"op": "spawn", "argv": [str(a) for a in argv],
               "stdin": None if stdin is None else b64(stdin),
               "env": None if env is None else {str(k): str(v) for k, v in env.items()},
               "user": user, "close_fds": sorted(set(close_fds)),
               "cwd": cwd or self.tmp}
        reply = self._request(req)
        return Process(self, reply["id"], reply["pid"])

    def run(self, argv, stdin=None, env=None, user=None, timeout=DEFAULT_TIMEOUT,
            close_fds=(), cwd=None):
        """Run argv on the host and wait for it; returns a Result."""
        return self.spawn(argv, stdin, env, user, close_fds, cwd).wait(timeout)

    def syslog(self):
        """Every system-log line received so far, as SyslogLine records."""
        reply = self._request({"op": "syslog"})
        return [parse_syslog(unb64(d)) for d in reply["lines"]]

    # -- files as the host sees them --

    def write(self, path, data, mode=0o644, owner=None):
        """Create or replace a file on the host; owner is a fixture user."""
        if isinstance(data, str):
            data = data.encode()
        self._request({"op": "write", "path": path, "data": b64(data), "mode": mode,
                       "owner": owner})

    def mkdir(self, path, mode=0o755, owner=None):
        """Create a directory (and its parents) on the host."""
        self._request({"op": "mkdir", "path": path, "mode": mode, "owner": owner})

    def read(self, path):
        """The contents of a file on the host, as bytes."""
        return unb64(self._request({"op": "read", "path": path})["data"])

    def skip(self, reason):
        """Skip the running test."""
        raise Skip(reason)


# ---------------------------------------------------------------------------
# The host's side: the server inside the namespaces.
# ---------------------------------------------------------------------------

def sh(argv):
    """Run a set-up command; a failure ends the set-up."""
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True)
    if r.returncode != 0:
        raise HostError(f"{' '.join(argv)}: {r.stderr.decode(errors='replace').strip()}")


def sanitizer_env(setuid):
    """The sanitizer options passed on from the harness's environment; on a
    set-user-id host without leak detection, which cannot run there."""
    env = {k: os.environ[k] for k in PASSED_ENV if k in os.environ}
    if setuid and "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return env


def lookup_user(user):
    """The fixture password entry of a user name or id (root by default)."""
    try:
        if user is None:
            return pwd.getpwuid(0)
        if isinstance(user, int):
            return pwd.getpwuid(user)
        return pwd.getpwnam(user)
    except KeyError:
        raise HostError(f"no user {user!r} on the test host")


class Child:
    """A process the server started, with its pipes."""

    def __init__(self, pid, stdin_data):
        self.pid = pid
        self.status = None
        self.out = bytearray()
        self.err = bytearray()
        self.pipes = {}       # read descriptor -> buffer
        self.stdin_fd = None
        self.stdin_data = stdin_data


class Server:
    """Builds the test host and answers the test's requests."""

    def __init__(self, cfg):
        self.cfg = cfg
        self.sel = selectors.DefaultSelector()
        self.children = {}    # id -> Child
        self.bypid = {}       # pid -> Child
        self.next_id = 1
        self.logged = []
        self.inbuf = b""
        self.pending = None   # (child id, deadline, timed_out) of a wait
        self.log = None

    # -- set-up --

    def setup(self):
        cfg = self.cfg
        sh(["mount", "--make-rprivate", "/"])
        self.setup_dev()
        for target, upper, work in cfg["overlays"]:
            sh(["mount", "-t", "overlay", "testhost", "-o",
                f"lowerdir={target},upperdir={upper},workdir={work}", target])
        for source, target in cfg["binds"]:
            sh(["mount", "--bind", source, target])
        sh(["ip", "link", "set", "lo", "up"])
        socket.sethostname(cfg["hostname"])
        self.log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.log.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.log.bind("/dev/log")
        os.chmod("/dev/log", 0o666)
        self.log.setblocking(False)
        self.sel.register(self.log, selectors.EVENT_READ, ("log", None))

    def setup_dev(self):
        """A fresh /dev, built aside and then moved into place."""
        stage = os.path.join(self.cfg["state"], "dev")
        os.mkdir(stage)
        sh(["mount", "-t", "tmpfs", "-o", "mode=0755,size=1m", "testhost-dev", stage])
        for name in DEV_NODES:
            if os.path.exists("/dev/" + name):
                open(os.path.join(stage, name), "w").close()
                sh(["mount", "--bind", "/dev/" + name, os.path.join(stage, name)])
        for name, target in DEV_LINKS:
            os.symlink(target, os.path.join(stage, name))
        os.mkdir(os.path.join(stage, "shm"))
        os.chmod(os.path.join(stage, "shm"), 0o1777)
        os.mkdir(os.path.join(stage, "pts"))
        sh(["mount", "-t", "devpts", "-o", "newinstance,ptmxmode=0666,mode=0620",
            "testhost-pts", os.path.join(stage, "pts")])
        os.symlink("pts/ptmx", os.path.join(stage, "ptmx"))
        sh(["mount", "--move", stage, "/dev"])

    # -- the loop --

    def serve(self):
        rfd, wfd = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        signal.signal(signal.SIGCHLD, lambda sig, frame: None)
        signal.set_wakeup_fd(wfd)
        self.sel.register(rfd, selectors.EVENT_READ, ("sigchld", None))
        os.set_blocking(0, False)
        self.sel.register(0, selectors.EVENT_READ, ("request", None))
        self.reply({"ok": True, "ready": True})
        while True:
            timeout = None
            if self.pending:
                timeout = max(0.0, self.pending[1] - time.monotonic())
            for key, events in self.sel.select(timeout):
                kind, child = key.data
                if kind == "request":
                    if not self.read_requests():
                        return
                elif kind == "log":
                    self.drain_log()
                elif kind == "sigchld":
                    while True:
                        try:
                            if not os.read(rfd, 512):
                                break
                        except BlockingIOError:
                            break
                    self.reap()
                elif kind == "out":
                    self.read_pipe(child, key.fd)
                elif kind == "in":
                    self.feed(child)
            self.check_pending()

    def reply(self, obj):
        data = json.dumps(obj).encode() + b"\n"
        while data:
            try:
                n = os.write(1, data)
                data = data[n:]
            except BlockingIOError:
                select.select([], [1], [])

    def read_requests(self):
        """Handle every complete request line; false at end of input."""
        try:
            chunk = os.read(0, 1 << 20)
        except BlockingIOError:
            return True
        if not chunk:
            return False
        self.inbuf += chunk
        while b"\n" in self.inbuf:
            line, self.inbuf = self.inbuf.split(b"\n", 1)
            req = json.loads(line)
            try:
                answer = getattr(self, "op_" + req["op"])(req)
            except (HostError, OSError, KeyError, ValueError) as e:
                answer = {"ok": False, "error": f"{req['op']}: {e}"}
            if answer is not None:
                self.reply(answer)
        return True

    def drain_log(self):
        while True:
            try:
                self.logged.append(self.log.recv(SYSLOG_MAX))
            except BlockingIOError:
                return

    def reap(self):
        """Collect every ended child, orphans of the namespace included."""
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            child = self.bypid.pop(pid, None)
            if child:
                child.status = os.waitstatus_to_exitcode(status)

    def read_pipe(self, child, fd):
        try:
            data = os.read(fd, 1 << 16)
        except BlockingIOError:
            return
        if data:
            child.pipes[fd].extend(data)
        else:
            self.close_pipe(child, fd)

    def close_pipe(self, child, fd):
        self.sel.unregister(fd)
        os.close(fd)
        del child.pipes[fd]

    def drain(self, child, fd):
        """Take what is left in a pipe now, then close it."""
        while fd in child.pipes:
            try:
                data = os.read(fd, 1 << 16)
            except BlockingIOError:
                data = b""
            if data:
                child.pipes[fd].extend(data)
            else:
                self.close_pipe(child, fd)

    def feed(self, child):
        try:
            n = os.write(child.stdin_fd, child.stdin_data[:1 << 16])
        except BlockingIOError:
            return
        except BrokenPipeError:
            n = len(child.stdin_data)
        child.stdin_data = child.stdin_data[n:]
        if not child.stdin_data:
            self.close_stdin(child)

    def close_stdin(self, child):
        if child.stdin_fd is not None:
            self.sel.unregister(child.stdin_fd)
            os.close(child.stdin_fd)
            child.stdin_fd = None

    def check_pending(self):
        """Answer the outstanding wait once its child ended; kill it at the
        deadline."""
        if not self.pending:
            return
        ident, deadline, timed_out = self.pending
        child = self.children[ident]
        if child.status is None:
            if not timed_out and time.monotonic() >= deadline:
                for kill in (os.killpg, os.kill):
                    try:
                        kill(child.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                self.pending = (ident, time.monotonic() + 3600, True)
            return
        self.pending = None
        self.reply(self.finish(ident, timed_out))

    def finish(self, ident, timed_out):
        """The Result of an ended child; what its descendants still write
        after its end is not waited for."""
        child = self.children.pop(ident)
        for fd in list(child.pipes):
            self.drain(child, fd)
        self.close_stdin(child)
        return {"ok": True, "status": child.status, "out": b64(bytes(child.out)),
                "err": b64(bytes(child.err)), "timed_out": timed_out}

    # -- requests --

    def op_spawn(self, req):
        pw = lookup_user(req["user"])
        env = req["env"]
        if env is None:
            env = {"PATH": DEFAULT_PATH, "HOME": pw.pw_dir, "USER": pw.pw_name,
                   "LOGNAME": pw.pw_name}
            env.update(sanitizer_env(self.cfg["setuid"]))
        groups = os.getgrouplist(pw.pw_name, pw.pw_gid)
        closed = set(req["close_fds"])
        stdin_data = None if req["stdin"] is None else unb64(req["stdin"])
        ends = {}   # standard descriptor -> (child's end, server's end)
        if 0 not in closed:
            if stdin_data is None:
                ends[0] = (os.open("/dev/null", os.O_RDONLY | os.O_CLOEXEC), None)
            else:
                r, w = os.pipe2(os.O_CLOEXEC)
                ends[0] = (r, w)
        for fd in (1, 2):
            if fd not in closed:
                r, w = os.pipe2(os.O_CLOEXEC)
                ends[fd] = (w, r)
        errr, errw = os.pipe2(os.O_CLOEXEC)
        pid = os.fork()
        if pid == 0:
            self.exec_child(req, env, pw, groups, closed, ends, errw)
        os.close(errw)
        for mine, _ in ends.values():
            os.close(mine)
        failure = b""
        while True:
            chunk = os.read(errr, 4096)
            if not chunk:
                break
            failure += chunk
        os.close(errr)
        child = Child(pid, stdin_data)
        if failure:
            os.waitpid(pid, 0)
            for _, theirs in ends.values():
                if theirs is not None:
                    os.close(theirs)
            raise HostError(failure.decode(errors="replace"))
        try:
            os.setpgid(pid, pid)
        except OSError:
            pass
        for fd, (_, theirs) in ends.items():
            if theirs is None:
                continue
            os.set_blocking(theirs, False)
            if fd == 0:
                child.stdin_fd = theirs
                self.sel.register(theirs, selectors.EVENT_WRITE, ("in", child))
            else:
                child.pipes[theirs] = child.out if fd == 1 else child.err
                self.sel.register(theirs, selectors.EVENT_READ, ("out", child))
        ident = self.next_id
        self.next_id += 1
        self.children[ident] = child
        self.bypid[pid] = child
        return {"ok": True, "id": ident, "pid": pid}

    @staticmethod
    def exec_child(req, env, pw, groups, closed, ends, errw):
        """In the forked child: descriptors, signals, identity, then exec.
        Never returns; a failure is told through errw."""
        try:
            os.setpgid(0, 0)
            for sig in signal.valid_signals():
                if sig not in (signal.SIGKILL, signal.SIGSTOP):
                    try:
                        signal.signal(sig, signal.SIG_DFL)
                    except (OSError, ValueError):
                        pass
            signal.pthread_sigmask(signal.SIG_SETMASK, [])
            for fd, (mine, _) in ends.items():
                os.dup2(mine, fd)
            os.closerange(3, errw)
            os.closerange(errw + 1, 1 << 20)
            for fd in closed:
                os.close(fd)
            if pw.pw_uid != 0:
                os.setgroups(groups)
                os.setresgid(pw.pw_gid, pw.pw_gid, pw.pw_gid)
                os.setresuid(pw.pw_uid, pw.pw_uid, pw.pw_uid)
            os.chdir(req["cwd"])
            os.umask(0o022)
            os.execvpe(req["argv"][0], req["argv"], env)
        except BaseException as e:
            os.write(errw, f"{req['argv'][0]}: {e}".encode())
        os._exit(127)

    def op_wait(self, req):
        if req["id"] not in self.children:
            raise HostError(f"no process {req['id']}")
        self.pending = (req["id"], time.monotonic() + float(req["timeout"]), False)
        self.check_pending()
        return None

    def op_kill(self, req):
        child = self.children.get(req["id"])
        if child and child.status is None:
            os.kill(child.pid, req["signal"])
        return {"ok": True}

    def op_syslog(self, req):
        self.drain_log()
        return {"ok": True, "lines": [b64(d) for d in self.logged]}

    def chown(self, path, owner):
        if owner is not None:
            pw = lookup_user(owner)
            os.chown(path, pw.pw_uid, pw.pw_gid)

    def op_write(self, req):
        path = req["path"]
        with open(path, "wb") as f:
            f.write(unb64(req["data"]))
        os.chmod(path, req["mode"])
        self.chown(path, req["owner"])
        return {"ok": True}

    def op_mkdir(self, req):
        os.makedirs(req["path"], exist_ok=True)
        os.chmod(req["path"], req["mode"])
        self.chown(req["path"], req["owner"])
        return {"ok": True}

    def op_read(self, req):
        with open(req["path"], "rb") as f:
            return {"ok": True, "data": b64(f.read())}


def serve(cfgpath):
    """Entry of the server inside the namespaces."""
    with open(cfgpath) as f:
        server = Server(json.load(f))
    try:
        server.setup()
    except (HostError, OSError) as e:
        server.reply({"ok": False, "error": f"test host set-up: {e}"})
        return 1
    server.serve()
    return 0


# ---------------------------------------------------------------------------
# The runner.
# ---------------------------------------------------------------------------

def one_line(text, limit=3000):
    text = " ".join(str(text).split("\n")).strip()
    return text if len(text) <= limit else text[:limit] + "..."


def sanitizer_summary(report):
    """The first report line of a sanitizer and the first frames outside it."""
    lines = report.splitlines()
    head = next((l for l in lines if any(m.decode() in l for m in SANITIZER_MARKS)), "")
    frames = [m.group(1) for m in (re.match(r"\s*#\d+ 0x[0-9a-f]+ in (.*)", l) for l in lines)
              if m and "libsanitizer" not in m.group(1)][:3]
    return one_line(" <- ".join([head.strip(), *frames]), 600)


def where(exc, path):
    """file:line of the innermost frame of the test file in a traceback."""
    frames = [f for f in traceback.extract_tb(exc.__traceback__) if f.filename == path]
    return f" ({os.path.basename(path)}:{frames[-1].lineno})" if frames else ""


def run_one(fn, binary, local, keep, path):
    """Run one test function on a fresh host; ("ok"|"FAIL"|"skip", reason).
    A sanitizer report fails the test whatever else happened."""
    tmp = tempfile.mkdtemp(prefix=f"quorvane-{fn.__name__}-")
    host = Host(tmp, binary, local)
    try:
        fn(host)
        verdict = ("ok", "")
    except Skip as e:
        verdict = ("skip", str(e))
    except AssertionError as e:
        verdict = ("FAIL", one_line(str(e) or "assertion failed") + where(e, path))
    except Exception as e:
        verdict = ("FAIL", one_line(f"{type(e).__name__}: {e}") + where(e, path))
    finally:
        host.close()
        if keep:
            print(f"    kept {tmp}", flush=True)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    if host.sanitizer_reports:
        return "FAIL", "sanitizer report: " + sanitizer_summary(host.sanitizer_reports[0])
    return verdict


def main(argv=None):
    ap = argparse.ArgumentParser(description="Run quorvane's end-to-end tests.")
    ap.add_argument("--binary", help="the quorvane executable under test")
    ap.add_argument("--local", help="the local delivery agent to install on the test host")
    ap.add_argument("--keep", action="store_true", help="keep each test's directory")
    ap.add_argument("-k", dest="select", help="run only tests whose name contains this")
    ap.add_argument("--serve", metavar="CONFIG", help=argparse.SUPPRESS)
    ap.add_argument("testfile", nargs="?")
    args = ap.parse_args(argv)
    if args.serve:
        return serve(args.serve)
    if not args.binary or not args.testfile:
        ap.error("--binary and a test file are required")
    binary = os.path.abspath(args.binary)
    if not os.access(binary, os.X_OK):
        print(f"harness: {binary}: not an executable", file=sys.stderr)
        return 1
    local = os.path.abspath(args.local) if args.local else None
    if local and not os.access(local, os.X_OK):
        print(f"harness: {local}: not an executable", file=sys.stderr)
        return 1
    # Test files that "import harness" get this very module; no bytecode
    # caches are left in the source tree.
    sys.dont_write_bytecode = True
    sys.modules.setdefault("harness", sys.modules[__name__])
    path = os.path.abspath(args.testfile)
    sys.path.insert(0, os.path.dirname(path))
    spec = importlib.util.spec_from_file_location(os.path.splitext(os.path.basename(path))[0], path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    tests = [(name, fn) for name, fn in vars(module).items()
             if name.startswith("test_") and callable(fn)
             and (not args.select or args.select in name)]
    if not tests:
        print(f"harness: no tests in {path}", file=sys.stderr)
        return 1
    counts = collections.Counter()
    for name, fn in tests:
        verdict, reason = run_one(fn, binary, local, args.keep, path)
        counts[verdict] += 1
        print(f"{verdict} {name}" + (f": {reason}" if reason else ""), flush=True)
    summary = f"{counts['ok']} passed, {counts['FAIL']} failed"
    if counts["skip"]:
        summary += f", {counts['skip']} skipped"
    print(summary, flush=True)
    if counts["FAIL"]:
        return 1
    return SKIP_STATUS if not counts["ok"] else 0


if __name__ == "__main__":
    sys.exit(main())
