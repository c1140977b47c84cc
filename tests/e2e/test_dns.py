"""test_dns - mail exchangers and host names through a name server on the
test host: a domain's exchangers are tried in preference order (the one
that refuses passes the message to the next); a message waits in the
queue while the name server is down and goes once it is back; a domain
that does not exist is returned to the sender; two domains with the same
exchangers share one transaction; $[ $] and a single-label host name
are completed through the resolver; and the exchanger lists of the edge
cases (ties, this host in the list, no MX records, address literals, the
fallback relay, 25 exchangers over TCP, failing, silent and malformed
answers), and canonical names (the search list, a trailing dot, CNAME
chains and loops, HOSTALIASES), read from the program's traces.

The test host has the bundled configuration with option I and a name
server of nameserver.py: dnsmasq, or the scripted responder where an
answer must fail or be long; SMTP peers of peerhosts.py listen on
192.0.2.11 ... 192.0.2.14.

Run by harness.py; every test gets a fresh test host (see harness.py)."""

import re

import nameserver
import peerhosts
from bundledhost import delivery_lines, queue_files
from peerhosts import PEERS, listing, mail_of, queue, run_queue, smtp_peer, wait_for
from smtppeers import queue_ids

MX1, MX2 = PEERS["peer1.example"], PEERS["peer2.example"]
ZONE = [("d.example", "MX", "10 mx1.example"), ("d.example", "MX", "20 mx2.example"),
        ("mx1.example", "A", MX1), ("mx2.example", "A", MX2),
        ("a.example", "MX", "10 mx2.example"), ("b.example", "MX", "10 mx2.example"),
        ("foo.example.org", "A", MX1), ("alias.example", "CNAME", "mx1.example"),
        ("testhost.example.org", "A", "127.0.1.1")]


def setup(host, search=("example.org",)):
    nameserver.use_nameserver(host, search)
    peerhosts.setup(host, nameserver=True)


def test_second_exchanger_takes_the_message(host):
    """d.example's best exchanger refuses connections: the message goes to
    the second, once."""
    setup(host)
    nameserver.dnsmasq(host, ZONE)
    peer = smtp_peer(host, MX2, name="mx2.example")
    queue(host, ["u@d.example"], "Subject: exchangers\n\nTo the second.\n")
    run_queue(host)
    [msg] = peer.messages()
    assert msg["rcpt_tos"] == ["u@d.example"], peer.transcript()
    assert [l for l in delivery_lines(host) if "to=u@d.example," in l and "relay=mx2.example." in l
            and "stat=Sent" in l], delivery_lines(host)
    assert queue_files(host) == [], listing(host)


def test_name_server_down_then_back(host):
    """With the name server stopped the message waits in the queue with a
    temporary status; once it answers again the next run delivers it."""
    setup(host)
    ns = nameserver.dnsmasq(host, ZONE)
    peer = smtp_peer(host, MX1, name="mx1.example")
    ns.stop()
    qid = queue(host, ["u@d.example"], "Subject: patience\n\nWhen the name server is back.\n")
    run_queue(host, status=None)
    assert qid in queue_ids(host), listing(host)
    assert "(d.example: Name server timeout)" in listing(host), listing(host)
    assert peer.messages() == []
    ns.start()
    run_queue(host)
    [msg] = peer.messages()
    assert msg["rcpt_tos"] == ["u@d.example"], peer.transcript()
    assert queue_files(host) == [], listing(host)


def test_domain_that_does_not_exist(host):
    """A message to a domain the name server does not know goes back to the
    sender with the text of status 68."""
    setup(host)
    nameserver.dnsmasq(host, ZONE)
    queue(host, ["u@nowhere.example"], "Subject: lost\n\nNobody there.\n")
    run_queue(host, status=None)
    assert wait_for(lambda: queue_ids(host) == [] and "Host unknown" in mail_of(host, "alice")), \
        (listing(host), delivery_lines(host))
    assert "u@nowhere.example" in mail_of(host, "alice")


def test_shared_exchangers_share_a_transaction(host):
    """Recipients at two domains with the same exchanger: one connection and
    one transaction with both of them."""
    setup(host)
    nameserver.dnsmasq(host, ZONE)
    peer = smtp_peer(host, MX2, name="mx2.example")
    queue(host, ["u@a.example", "v@b.example"], "Subject: together\n\nOne trip.\n")
    run_queue(host)
    [conn] = peer.connections()
    [msg] = conn["messages"]
    assert sorted(msg["rcpt_tos"]) == ["u@a.example", "v@b.example"], peer.transcript()


def rewrite(host, address, *options, env=None, status=0):
    """Ruleset 3 of address in address test mode: the output, traces and
    all; the exit status is checked."""
    r = host.run([host.quorvane, *options, "-bt"], stdin=f"3 {address}\n", env=env)
    assert r.status == status, r
    return r.stdout


def test_canonical_names_in_rules(host):
    """$[ $] of the bundled rules completes a name through the search list
    and follows a CNAME record."""
    setup(host)
    nameserver.dnsmasq(host, ZONE)
    out = rewrite(host, "u@foo")
    assert re.search(r"ruleset  3 returns: u < @ foo \. example \. org >", out), out
    out = rewrite(host, "u@alias.example")
    assert re.search(r"ruleset  3 returns: u < @ mx1 \. example >", out), out


def test_single_label_host_name(host):
    """A host named "testhost" in /etc/hosts finds its domain through the
    resolver's search list: $j is testhost.example.org."""
    host.hostname = "testhost"
    host.etc["hosts"] = "127.0.0.1\tlocalhost\n127.0.1.1\ttesthost\n"
    setup(host)
    nameserver.dnsmasq(host, ZONE)
    r = host.run([host.quorvane, "-d0.1", "-bt"], stdin="")
    assert re.search(r"\$j = testhost\.example\.org\b", r.stdout), r.stdout


# The scripted responder's zone for the edge cases; testhost.example.org is
# this host.
EDGE = [("tie.example", "MX", "10 a.example"), ("tie.example", "MX", "5 b.example"),
        ("tie.example", "MX", "10 c.example"),
        ("cut.example", "MX", "5 x.example"), ("cut.example", "MX", "10 testhost.example.org"),
        ("cut.example", "MX", "20 y.example"),
        ("back.example", "MX", "5 testhost.example.org"), ("back.example", "MX", "10 x.example"),
        ("back.example", "A", "192.0.2.13"),
        ("plain.example", "A", "192.0.2.13"), ("gateway.example.org", "A", "192.0.2.13"),
        ("d.example", "MX", "10 mx1.example"), ("d.example", "MX", "20 mx2.example"),
        ("relay.example", "A", "192.0.2.14"),
        ("testhost.example.org", "A", "127.0.1.1")]
EDGE += [("many.example", "MX", f"{100 - n} exchanger-{n:02d}-with-a-rather-long-name.mail.example")
         for n in range(25)]
MANY = [f"exchanger-{n:02d}-with-a-rather-long-name.mail.example." for n in range(18, -1, -1)]


def signature(host, domain, *options):
    """The host signature of a delivery to u@domain (its trace, -d17.1),
    and the run's output; error returns are not sent (-oeq) and what stays
    queued is removed."""
    r = host.run([host.quorvane, "-d17.1", "-oeq", "-odi", "-oi", *options, f"u@{domain}"],
                 stdin="Subject: where to\n\nx\n")
    host.run(["sh", "-c", "rm -f /var/spool/mqueue/[dqxt]f*"])
    m = re.search(rf"hostsignature\({re.escape(domain)}\) = (\S*)", r.stdout)
    assert m, (domain, options, r)
    return m.group(1).split(":"), r.stdout + r.stderr


def test_exchanger_lists(host):
    """The signatures of the edge cases: preference first and a stable order
    among equals; this host and all behind it cut off, and a list it heads
    refused unless -ow finds the domain an address; a domain without MX
    records (canonical, with a dot); address literals; the fallback relay;
    25 exchangers (an answer over TCP) give 19, 20 with the relay; a
    malformed answer (no exchangers); and a failing and a silent name
    server, which keep the message queued."""
    setup(host)
    nameserver.responder(host, EDGE, rcodes={"broken.example": "SERVFAIL"},
                         silent=["mute.example"], malformed=["bad.example"])
    sig, _ = signature(host, "tie.example")
    assert sig[0] == "b.example." and sorted(sig[1:]) == ["a.example.", "c.example."], sig
    assert signature(host, "cut.example")[0] == ["x.example."]
    def pointsback():
        return len([l for l in host.syslog()
                    if "MX list for back.example points back to testhost.example.org" in l.text])
    sig, out = signature(host, "back.example")
    assert sig == ["back.example"] and pointsback() == 1, (sig, out)
    # With -ow the domain's own address is tried instead.
    assert signature(host, "back.example", "-ow")[0] == ["back.example"]
    assert pointsback() == 1
    assert signature(host, "plain.example")[0] == ["plain.example."]
    assert signature(host, "[192.0.2.13]")[0] == ["[192.0.2.13]"]
    assert signature(host, "[gateway]")[0] == ["gateway.example.org."]
    assert signature(host, "d.example", "-oVrelay.example")[0] == \
        ["mx1.example.", "mx2.example.", "relay.example"]
    # Not behind this host, and never this host itself.
    assert signature(host, "cut.example", "-oVrelay.example")[0] == ["x.example."]
    assert signature(host, "d.example", "-oVtesthost.example.org")[0] == \
        ["mx1.example.", "mx2.example."]
    assert signature(host, "many.example")[0] == MANY
    assert signature(host, "many.example", "-oVrelay.example")[0] == MANY + ["relay.example"]
    assert signature(host, "bad.example")[0] == ["bad.example"]
    # A failing or silent name server: the message waits, the reason given.
    for domain in ("broken.example", "mute.example"):
        qid = queue(host, [f"u@{domain}"], "Subject: later\n\nx\n")
        run_queue(host, status=None)
        assert qid in queue_ids(host), (domain, listing(host))
        assert f"({domain}: Name server timeout)" in listing(host), (domain, listing(host))


CANON = [("foo.one.example", "TXT", "neither an address nor an exchanger"),
         ("foo.two.example", "A", "192.0.2.13"), ("withmx.one.example", "MX", "10 foo.two.example"),
         ("alias.example", "CNAME", "hop.example"), ("hop.example", "CNAME", "foo.two.example"),
         ("loop1.example", "CNAME", "loop2.example"), ("loop2.example", "CNAME", "loop1.example")]


def test_canonical_names(host):
    """getcanonname through the search list one.example, two.example: the
    questions in order (ANY, A, then MX for the rules' lookups) and the
    name with the domain that matched; a name ending in a dot asked as it
    is; a CNAME chain followed; a CNAME loop refused with its deferred
    text; HOSTALIASES followed, and its loop reported."""
    setup(host, search=("one.example", "two.example"))
    nameserver.responder(host, CANON)
    out = rewrite(host, "u@foo", "-d8.5")
    tried = re.findall(r"getcanonname: trying (\S+) \((\w+)\)", out)
    assert tried == [("foo.one.example", "ANY"), ("foo.one.example", "A"), ("foo.one.example", "MX"),
                     ("foo.two.example", "ANY")], out
    assert "ruleset  3 returns: u < @ foo . two . example >" in out, out
    # An MX record stands for the host in the rules' lookups.
    assert "ruleset  3 returns: u < @ withmx . one . example >" in rewrite(host, "u@withmx")
    out = rewrite(host, "u@foo.two.example.", "-d8.5")
    assert re.findall(r"getcanonname: trying (\S+) \((\w+)\)", out) == \
        [("foo.two.example.", "ANY")], out
    assert "ruleset  3 returns: u < @ alias . example >" not in rewrite(host, "u@alias.example")
    assert "ruleset  3 returns: u < @ foo . two . example >" in rewrite(host, "u@alias.example")

    out = rewrite(host, "u@loop1.example", "-v")
    assert "DNS failure: CNAME loop for loop" in out, out
    qid = queue(host, ["u@loop1.example"], "Subject: loop\n\nx\n")
    assert "Deferred: DNS failure: CNAME loop for loop" in listing(host), listing(host)
    host.run(["sh", "-c", f"rm -f /var/spool/mqueue/[dqxt]f{qid}"])

    host.write("/tmp/hostaliases", b"short foo.two.example\nping pong\npong ping\n")
    env = {"HOSTALIASES": "/tmp/hostaliases", "PATH": "/usr/bin:/bin"}
    assert "ruleset  3 returns: u < @ foo . two . example >" in rewrite(host, "u@short", env=env)
    out = rewrite(host, "u@ping", env=env, status=70)  # the report is a system error
    assert "loop in ${HOSTALIASES} file" in out, out


def test_signatures_are_kept_per_process(host):
    """One queue run asks for d.example's exchangers once for its two
    messages (sent over one connection); the next run, a new process, asks
    again."""
    setup(host)
    ns = nameserver.responder(host, ZONE)
    peer = smtp_peer(host, MX1, name="mx1.example")
    queue(host, ["u@d.example"], "Subject: one\n\nx\n")
    queue(host, ["v@d.example"], "Subject: two\n\nx\n")
    run_queue(host)
    assert ns.questions().count(("d.example", "MX")) == 1, ns.questions()
    assert len(peer.connections()) == 1 and len(peer.messages()) == 2, peer.transcript()
    queue(host, ["w@d.example"], "Subject: three\n\nx\n")
    run_queue(host)
    assert ns.questions().count(("d.example", "MX")) == 2, ns.questions()
