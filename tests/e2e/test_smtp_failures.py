"""test_smtp_failures - a transaction of the SMTP server (quorvane -bs)
that fails after the client's final dot, while the client has sent its next
commands ahead: when the control file cannot be written the client is told
to try again, no part of the message stays in the queue, and the next
command gets its own reply; when the transaction's process dies, the server
tells the client and closes the connection rather than guess where the
input stands.  strace injects the failure at the first flush of the queue
(syncfs) of the transaction's process, which is to force the data file and
the control file to disk before the control file is marked finished.

Run by harness.py; every test gets a fresh test host (see harness.py)."""

import os
import re

from bundledhost import QUEUE, queue_files, setup

STRACE = "/usr/bin/strace"

CONVERSATION = ("HELO client.example\r\n"
                "MAIL FROM:<alice@testhost.example.org>\r\n"
                "RCPT TO:<bob>\r\n"
                "DATA\r\n"
                "Subject: doomed\r\n"
                "\r\n"
                "body\r\n"
                ".\r\n"
                "NOOP\r\n"
                "QUIT\r\n")

CASES = [
    # (name, strace injection, replies after the 354, files left in the queue)
    ("control file not written", "syncfs:error=EIO:when=1",
     [r"451 Local error in processing; message not accepted, try again later",
      r"250 OK",
      r"221 testhost\.example\.org closing connection"],
     []),
    ("transaction process killed", "syncfs:signal=SIGKILL:when=1",
     [r"554 SMTP-MAIL: died on signal 9",
      r"421 testhost\.example\.org Transaction aborted, closing connection"],
     None),
]


def test_failure_after_the_final_dot(host):
    if not os.path.exists(STRACE):
        host.skip("strace is not installed")
    setup(host)
    for name, inject, replies, left in CASES:
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/"}
        env.update(host.sanitizer_env())
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        r = host.run([STRACE, "-f", "-o", "/dev/null", "-e", "trace=syncfs", "-e",
                      "inject=" + inject, host.quorvane, "-odq", "-bs"],
                     stdin=CONVERSATION, env=env)
        lines = r.stdout.replace("\r\n", "\n").splitlines()
        assert any(l.startswith("354 ") for l in lines), (name, r)
        after = lines[[i for i, l in enumerate(lines) if l.startswith("354 ")][0] + 1:]
        assert len(after) == len(replies), (name, after)
        for line, pattern in zip(after, replies):
            assert re.fullmatch(pattern, line), (name, line, pattern)
        files = queue_files(host)
        if left is not None:
            assert files == left, (name, files)
        else:
            # A crash leaves nothing a queue run would deliver: a control
            # file empty or still marked unfinished, which the queue run
            # removes with its data file.
            for f in files:
                if f.startswith("qf"):
                    assert host.read(os.path.join(QUEUE, f))[:1] in (b"", b"U"), (name, f)
            r = host.run([host.quorvane, "-q"])
            assert r.status == 0, (name, r)
            assert not [f for f in queue_files(host) if f[:2] in ("qf", "df")], (name, queue_files(host))
            host.run(["sh", "-c", f"rm -f {QUEUE}/*"])
