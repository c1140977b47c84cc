"""test_korean - Korean mail at the SMTP edges: a message written in EUC-KR
(the form inside the host) and sent to an SMTP peer arrives with its
headers in EUC-KR encoded words and its body in ISO-2022-KR, a line
beginning with the designator, the EUC-KR label turned ISO-2022-KR and
7bit; Python's codecs read it back as the text it was.  The same message
arriving over SMTP in those forms is stored in the queue, and delivered
to a local mailbox, in EUC-KR.  Plain ASCII, MIME-labelled UTF-8 and
unlabelled 8-bit text that is not EUC-KR pass both ways byte for byte.

The test host has the bundled configuration and the SMTP peer of
peerhosts.py on 192.0.2.11; messages are queued by alice with -odq and
sent with -q, or spoken to the program on standard input (-bs).

Run by harness.py; every test gets a fresh test host (see harness.py)."""

import base64
import email.header
import re

import peerhosts
from bundledhost import QUEUE, mailbox, queue_files, submit
from peerhosts import PEERS, listing, queue, run_queue, smtp_peer, split_message
from smtppeers import queue_ids

SUBJECT = "안녕하세요 한국어 메일"
BODY = ["Hello, this line is plain.", "한국어 테스트입니다.", "mixed 한글 and ASCII", "",
        "끝"]


def euckr(text):
    return text.encode("euc_kr")


def korean_message():
    """The message as written inside the host: EUC-KR, labelled so."""
    return (b"Subject: " + euckr(SUBJECT) + b"\nMIME-Version: 1.0\n"
            b"Content-Type: text/plain; charset=euc-kr\nContent-Transfer-Encoding: 8bit\n\n" +
            b"".join(euckr(line) + b"\n" for line in BODY))


def header(head, name):
    m = re.search(rb"(?m)^" + name.encode() + rb": (.*)\r$", head)
    assert m, (name, head)
    return m.group(1)


def test_sent_in_the_korean_forms(host):
    """The EUC-KR message reaches the peer with encoded words, the ISO-2022-KR
    label and body, and the lines before the first Korean one unchanged;
    Python's codecs decode it to the text that was written."""
    peerhosts.setup(host)
    peer = smtp_peer(host, PEERS["peer1.example"])
    queue(host, ["u@peer1.example"], korean_message())
    run_queue(host)
    # Delivered at once, before any queue run wrote its headers out.
    r = submit(host, ["-oi", "v@peer1.example"], stdin=korean_message(), mode="-odi")
    assert r.status == 0, r
    first, second = peer.messages()
    assert peer.data(first).split(b"\r\n\r\n", 1)[1] == peer.data(second).split(b"\r\n\r\n", 1)[1]
    check_korean_forms(peer.data(second))
    check_korean_forms(peer.data(first))


def check_korean_forms(data):
    head, body = split_message(data)
    assert all(b < 0x80 for b in data), data

    subject = header(head, "Subject")
    assert subject.startswith(b"=?EUC-KR?B?") and subject.endswith(b"?="), subject
    decoded = "".join(part.decode(charset) if charset else part.decode()
                      for part, charset in email.header.decode_header(subject.decode()))
    assert decoded == SUBJECT, decoded
    assert header(head, "Content-Type") == b"text/plain; charset=iso-2022-kr", head
    assert header(head, "Content-Transfer-Encoding") == b"7bit", head

    lines = body.split(b"\r\n")
    assert lines[0] == BODY[0].encode(), lines
    assert lines[1].startswith(b"\x1b$)C\x0e"), lines
    assert body.decode("iso2022_kr") == "".join(line + "\r\n" for line in BODY), body


def smtp_conversation(message):
    """An SMTP conversation from alice to bob that sends message (lines
    ending in newlines) as its data."""
    data = b"".join(line.rstrip(b"\r") + b"\r\n" for line in message.split(b"\n")[:-1])
    return (b"HELO client.example\r\nMAIL FROM:<alice@testhost.example.org>\r\n"
            b"RCPT TO:<bob>\r\nDATA\r\n" + data + b".\r\nQUIT\r\n")


def external_message():
    """The Korean message in the forms of SMTP, as another program sends it
    (the encoded word in the upper case that is converted)."""
    words = "=?EUC-KR?B?" + base64.b64encode(euckr(SUBJECT)).decode() + "?="
    body = [BODY[0].encode()]
    first = True
    for line in BODY[1:]:
        shifted = line.encode("iso2022_kr").replace(b"\x1b$)C", b"")
        if first and shifted != line.encode():
            shifted, first = b"\x1b$)C" + shifted, False
        body.append(shifted)
    return (b"Subject: " + words.encode() + b"\nMIME-Version: 1.0\n"
            b"Content-Type: text/plain; charset=ISO-2022-KR\nContent-Transfer-Encoding: 7bit\n\n" +
            b"".join(line + b"\n" for line in body))


def test_received_in_the_korean_forms(host):
    """The message in the SMTP forms is stored in the queue in EUC-KR, its
    label EUC-KR and 8bit, and delivered to bob's mailbox so."""
    peerhosts.setup(host)
    r = host.run([host.quorvane, "-bs", "-odq"], stdin=smtp_conversation(external_message()),
                 user="alice")
    assert r.status == 0 and "250 " in r.stdout, r
    [qid] = queue_ids(host)
    control = host.read(f"{QUEUE}/qf{qid}")
    assert b"HSubject: " + euckr(SUBJECT) + b"\n" in control, control
    assert b"HContent-Type: text/plain; charset=euc-kr\n" in control, control
    assert b"HContent-Transfer-Encoding: 8bit\n" in control, control
    data = host.read(f"{QUEUE}/df{qid}")
    assert data == b"".join(euckr(line) + b"\n" for line in BODY), data

    run_queue(host)
    box = mailbox(host, "bob").encode("latin-1")
    assert b"\nSubject: " + euckr(SUBJECT) + b"\n" in box, box
    assert b"".join(euckr(line) + b"\n" for line in BODY) in box, box
    assert queue_files(host) == [], listing(host)


# Messages that are not EUC-KR text: each goes out, and comes in, as it is.
UNTOUCHED = {
    "ascii": b"Subject: plain\n\nJust ASCII.\n.dotted\n",
    "utf-8": ("Subject: 한국어 café\nMIME-Version: 1.0\n"
              "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n"
              "UTF-8 본문 and café.\n").encode(),
    "unlabelled 8-bit": "Subject: 한국어\n\nNo label, and not EUC-KR: 한글.\n".encode(),
}


def test_other_text_untouched(host):
    """ASCII, MIME-labelled UTF-8 and unlabelled UTF-8 reach the peer as they
    were written, and bob's mailbox as they were sent over SMTP."""
    peerhosts.setup(host)
    peer = smtp_peer(host, PEERS["peer1.example"])
    for n, (name, message) in enumerate(UNTOUCHED.items()):
        queue(host, ["u@peer1.example"], message)
        run_queue(host)
        msg = peer.messages()[n]
        head, body = split_message(peer.data(msg))
        written_head, written_body = message.split(b"\n\n", 1)
        assert body == written_body.replace(b"\n", b"\r\n"), (name, body)
        for line in written_head.split(b"\n"):
            assert line + b"\r\n" in head + b"\r\n", (name, line, head)

        r = host.run([host.quorvane, "-bs", "-odi"], stdin=smtp_conversation(message),
                     user="alice")
        assert r.status == 0, r
        box = mailbox(host, "bob").encode("latin-1")
        assert written_body in box and written_head.split(b"\n")[0] in box, (name, box)
        host.run(["rm", "-f", "/var/mail/bob"])
