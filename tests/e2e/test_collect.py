"""test_collect - a message read from standard input lands in the queue
directory: its body in the data file, byte for byte; a full disk leaves the
notice in the data file.

The command line names no recipient, so the program reports that, reads
the message all the same and ends; the message stays in the queue.

Run by harness.py; every test gets a fresh test host (see harness.py)."""

import os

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
    r = host.run([host.quorvane, "-i"], stdin=message)
    assert "Recipient names must be specified" in r.stdout.split("\n"), r

    data = files(queue, "df")
    assert len(data) == 1, os.listdir(queue)
    got = open(os.path.join(queue, data[0]), "rb").read()
    assert got == (body + "\n").encode(), got
    # The control file of the id is there too: the message is kept.
    assert files(queue, "qf") == ["qf" + data[0][2:]], os.listdir(queue)


def test_full_disk(host):
    queue = setup(host)
    r = host.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", queue])
    assert r.status == 0, r
    body = ("x" * 99 + "\n") * 2000  # 200 kilobytes
    r = host.run([host.quorvane], stdin="Subject: big\n\n" + body)
    # The answer "452 Out of disk space for temp file" is given only when no
    # error was reported before; here the missing recipients were.
    assert "Recipient names must be specified" in r.stdout.split("\n"), r

    # The small file system is mounted on the test host only: look there.
    listing = host.run(["ls", queue]).stdout.split()
    data = [n for n in listing if n.startswith("df")]
    assert len(data) == 1, listing
    got = host.read(os.path.join(queue, data[0])).decode()
    assert got.startswith("\n*** Mail of at least "), got
    assert " bytes could not be accepted\n*** at testhost.example.org due to lack of disk " \
           "space for temp file.\n" in got, got
