"""test_lifecycle - how a running process reacts to the operator's signals:
SIGUSR1 writes the state dump to the system log and the process goes on;
SIGTERM leaves the message it holds in the queue, unlocked, and exits 0.

Run by harness.py; every test gets a fresh test host (see harness.py)."""

import fcntl
import os
import signal
import time

# A configuration with the state-dump hook: ruleset 89 returns two tokens.
CF = """V5
Do.:%@!^/[]
Mlocal, P=/bin/true, F=lsm, A=local $u
OQ/tmp
S89
R$*\t$@ hello state
"""


def wait_for(what, check, timeout=10):
    """Poll check() until it is true; fail after timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def spawn_reading(host, args, fifo, line):
    """Start quorvane with args reading from fifo, which first gets line."""
    writer = host.spawn(["/bin/sh", "-c", f"exec 1>'{fifo}'; printf '%s\\n' '{line}'; exec sleep 30"])
    proc = host.spawn(["/bin/sh", "-c", f"exec '{host.quorvane}' " + " ".join(args) + f" <'{fifo}'"])
    return writer, proc


def test_usr1_dumps_state(host):
    host.etc["quorvane.cf"] = CF
    fifo = os.path.join(host.tmp, "input")
    os.mkfifo(fifo)
    traffic = os.path.join(host.tmp, "traffic")
    writer, proc = spawn_reading(host, ["-bt", "-X", traffic], fifo, "3,0 joe")

    # Once the first line is in the traffic log, the process is waiting for
    # the next one with its handlers installed.
    wait_for("the first line read",
             lambda: os.path.exists(traffic) and "<<< 3,0 joe" in open(traffic).read())
    proc.kill(signal.SIGUSR1)

    def dumped():
        return any(line.text.endswith("--- end of state dump ---") for line in host.syslog())
    wait_for("the state dump", dumped)

    texts = [line.text.split(": ", 1)[1] for line in host.syslog()
             if line.facility == "mail" and line.priority == "debug"]
    assert texts[0] == "--- dumping state on user signal: $j = testhost.example.org ---", texts
    for want in ("--- open file descriptors: ---", "--- connection cache: ---",
                 "--- ruleset 89 returns stat 0, pv: ---", "hello", "state"):
        assert want in texts, f"{want!r} not in {texts}"
    assert "*** $j not in $=w ***" not in texts, texts
    assert any(t.startswith("  0: ") for t in texts), texts

    # The process goes on: the end of its input ends it normally.
    writer.kill()
    r = proc.wait()
    assert r.status == 0, r
    assert r.stdout.startswith("> 3,0 joe\n"), r


def test_term_unlocks_the_queue_entry(host):
    host.etc["quorvane.cf"] = CF.replace("OQ/tmp", "OQ" + os.path.join(host.tmp, "queue"))
    queue = os.path.join(host.tmp, "queue")
    os.mkdir(queue)
    fifo = os.path.join(host.tmp, "input")
    os.mkfifo(fifo)
    writer, proc = spawn_reading(host, [], fifo, "Subject: held")

    # Collecting the message: its control file exists and is locked.
    wait_for("the control file", lambda: any(n.startswith("qf") for n in os.listdir(queue)))
    qf = os.path.join(queue, next(n for n in os.listdir(queue) if n.startswith("qf")))
    with open(qf, "r+") as f:
        try:
            fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            raise AssertionError("the control file is not locked while the message is read")
        except OSError:
            pass

    proc.kill(signal.SIGTERM)
    r = proc.wait()
    writer.kill()
    assert r.status == 0, r
    assert os.path.exists(qf), f"the queue entry is gone: {os.listdir(queue)}"
    with open(qf, "r+") as f:
        fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)  # raises if still locked
    assert not any(n.startswith("xf") for n in os.listdir(queue)), os.listdir(queue)
