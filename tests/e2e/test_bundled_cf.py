"""test_bundled_cf - the regression table of the bundled configuration
cf/quorvane.cf: what rulesets 3 and 0 make of each address (mailer, host,
user), the sender forms of rulesets 3, 1 and 4 and the recipient forms of
3, 2 and 4, and the smart host given on the command line.

The answers are read from the address test mode (-bt): the last
"rewrite: ruleset  0 returns:" line of an address holds
"$# mailer $@ host $: user".  The test host's name is testhost.example.org.

Run by harness.py; every test gets a fresh test host (see harness.py)."""

import os
import shutil
import re

CF = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                  "cf", "quorvane.cf")

# Characters that are tokens of their own under the configuration's $o, and
# the fixed ones: a blank goes back only between two other tokens.
OPERATORS = set('.:%@[]()<>,;"')
TOKEN = re.compile(r'"(?:[^"\\]|\\.)*"|\S+')


def join(tokens):
    """The tokens as one text, the way resolution joins a user part."""
    text = ""
    for i, tok in enumerate(tokens):
        if i > 0 and tok[0] not in OPERATORS and tokens[i - 1][0] not in OPERATORS:
            text += " "
        text += tok
    return text


def run_bt(host, lines, *flags):
    """Feed lines to -bt; a list of (line, output block) pairs."""
    r = host.run([host.quorvane, "-C", CF, *flags, "-bt"],
                 stdin="".join(line + "\n" for line in lines))
    assert r.status == 0, r
    blocks = []
    for out in r.stdout.split("\n"):
        if out.startswith("> "):
            blocks.append((out[2:], []))
        elif blocks:
            blocks[-1][1].append(out)
    assert [line for line, _ in blocks] == list(lines), r
    return blocks


def returned(block, ruleset):
    """Tokens of the last result of ruleset in one block."""
    head = f"rewrite: ruleset {ruleset:2d} returns:"
    results = [out[len(head):] for out in block if out.startswith(head)]
    assert results, f"no result of ruleset {ruleset}: {block}"
    return TOKEN.findall(results[-1])


def resolution(block):
    """(mailer, host, user) of a ruleset 0 result; host "" when absent."""
    tokens = returned(block, 0)
    assert tokens[:1] == ["$#"] and "$:" in tokens, f"not a resolution: {tokens}"
    colon = tokens.index("$:")
    mailer = tokens[1]
    hostpart = tokens[3:colon] if tokens[2:3] == ["$@"] else []
    return mailer, "".join(hostpart), join(tokens[colon + 1:])


def check_resolutions(host, table, *flags):
    blocks = run_bt(host, [f"3,0 {address}" for address, *_ in table], *flags)
    wrong = []
    for (address, *want), (_, block) in zip(table, blocks):
        got = resolution(block)
        if got != tuple(want):
            wrong.append(f"{address}: got {got}, want {tuple(want)}")
    assert not wrong, "\n".join(wrong)


# The configuration reads without a word and leaves the status at 0, also
# for an unprivileged user trying it out with -C.
def test_reads_cleanly(host):
    # A copy the fixture users can read, wherever the repository lies.
    cf = os.path.join(host.tmp, "quorvane.cf")
    shutil.copyfile(CF, cf)
    os.chmod(cf, 0o644)
    for user in ("root", "alice"):
        r = host.run([host.quorvane, "-C", cf, "-bt"], user=user)
        assert r.out == b"" and r.status == 0, f"as {user}: {r}"
    logged = [line for line in host.syslog() if "SYSERR" in line.text]
    assert not logged, logged


LOCAL = [
    ("joe", "local", "", "joe"),
    ("joe@testhost.example.org", "local", "", "joe"),
    ("Joe@TESTHOST.Example.org.", "local", "", "Joe"),
    ("joe@testhost", "local", "", "joe"),
    ("joe@testhost.", "local", "", "joe"),
    ("joe@localhost", "local", "", "joe"),
    ("joe@localhost.", "local", "", "joe"),
    ("joe@[127.0.0.1]", "local", "", "joe"),
    ("joe@[127.0.0.1].", "local", "", "joe"),
    ("joe@[127.0.1.1]", "local", "", "joe"),
    ("Joe Smith <joe@localhost>", "local", "", "joe"),
    ("joe%localhost@testhost", "local", "", "joe"),
    # Programs, files and include lists are the local mailer's; resolving
    # the address turns them into the prog, file and include mailers.
    ('"|/usr/bin/vacation joe"', "local", "", '"|/usr/bin/vacation joe"'),
    ("/var/tmp/file", "local", "", "/var/tmp/file"),
    (":include:/etc/mail/list", "local", "", ":include:/etc/mail/list"),
    # The null sender resolves, so that it is a valid sender.
    ("<>", "local", "", "<>"),
]


# Local users, with any name of this host, and the special local forms.
def test_local_addresses(host):
    check_resolutions(host, LOCAL)


# Further names of this host come from /etc/quorvane.cw when it exists.
def test_local_names_file(host):
    host.etc["quorvane.cw"] = "virtual.example\nother.example\n"
    check_resolutions(host, [
        ("joe@virtual.example", "local", "", "joe"),
        ("joe@other.example.", "local", "", "joe"),
        ("joe@example.org", "smtp", "example.org", "joe<@example.org>"),
    ])


REMOTE = [
    ("joe@example.org", "smtp", "example.org", "joe<@example.org>"),
    ("joe@example.org.", "smtp", "example.org", "joe<@example.org>"),
    ("Joe Smith <joe@example.org>", "smtp", "example.org", "joe<@example.org>"),
    ("joe@example.org (Joe)", "smtp", "example.org", "joe<@example.org>"),
    ('"joe q"@example.org', "smtp", "example.org", '"joe q"<@example.org>'),
    ("joe@[192.0.2.7]", "smtp", "[192.0.2.7]", "joe<@[192.0.2.7]>"),
    # A source route goes to its first host and keeps the whole route;
    # hops that name this host are dropped first.
    ("<@a.example,@b.example:joe@c.example>", "smtp", "a.example",
     "<@a.example>,@b.example:joe@c.example"),
    ("<@a.example:joe@c.example>", "smtp", "a.example", "<@a.example>:joe@c.example"),
    ("<@testhost.example.org:joe@c.example>", "smtp", "c.example", "joe<@c.example>"),
    ("<@localhost,@b.example:joe@c.example>", "smtp", "b.example",
     "<@b.example>:joe@c.example"),
    # user%domain@thishost: the last percent sign becomes the at sign.
    ("joe%c.example@testhost.example.org", "smtp", "c.example", "joe<@c.example>"),
    ("joe%c.example%d.example@localhost", "smtp", "d.example", "joe%c.example<@d.example>"),
    ("joe%c.example@example.org", "smtp", "example.org", "joe%c.example<@example.org>"),
]


# Other domains, domain literals and routes go out by SMTP.
def test_remote_addresses(host):
    check_resolutions(host, REMOTE)


BAD = [
    ("@", "error", "usage", "553 User name missing before the at sign"),
    ("@example.org", "error", "usage", "553 User name missing before the at sign"),
    ("%c.example@testhost", "error", "usage", "553 User name missing before the at sign"),
    ("joe@", "error", "usage", "553 Host name missing after the at sign"),
    ("joe@@x", "error", "usage", "553 More than one at sign in the address"),
    ("joe@a@b", "error", "usage", "553 More than one at sign in the address"),
    ("joe@.example.org", "error", "usage", "553 Invalid host name"),
    ("joe@a..example", "error", "usage", "553 Invalid host name"),
    ("<<joe>>", "error", "usage", "553 Unbalanced angle brackets"),
]


# Plainly bad addresses go to the error mailer with a 553 text.
def test_bad_addresses(host):
    check_resolutions(host, BAD)

    # An unclosed "<" is reported by the tokenizer, which closes it; the
    # rules then see <joe>.
    [(_, block)] = run_bt(host, ["3,0 <joe"])
    assert "<joe... Unbalanced '<'" in block, block
    assert resolution(block) == ("local", "", "joe"), block


# With the relay macro S set on the command line, mail for other hosts goes
# to the relay; local mail stays local.
def test_smart_host(host):
    relay = "smarthost.example"
    check_resolutions(host, [
        ("joe@example.org", "smtp", relay, "joe<@example.org>"),
        ("joe@[192.0.2.7]", "smtp", relay, "joe<@[192.0.2.7]>"),
        ("<@a.example,@b.example:joe@c.example>", "smtp", relay,
         "<@a.example>,@b.example:joe@c.example"),
        ("joe@testhost.example.org", "local", "", "joe"),
        ("joe", "local", "", "joe"),
    ], "-oMS" + relay)


# Sender and recipient forms: rulesets 3, 1 (every sender) and 4; 3, 1, 10
# (the local mailer's) and 4; 3, 2 (every recipient) and 4; 3, 2, 21 (the
# smtp mailer's recipients) and 4.
def test_sender_and_recipient_forms(host):
    table = [
        ("3,1,4", "<>", "<>"),
        ("3,1,4", "joe", "joe@testhost.example.org"),
        ("3,1,4", "joe@localhost", "joe@testhost.example.org"),
        ("3,1,4", "Joe Smith <joe@example.org>", "joe@example.org"),
        ("3,1,4", "<@a.example:joe@c.example>", "@a.example:joe@c.example"),
        ("3,1,10,4", "<>", ""),
        ("3,1,10,4", "joe", "joe@testhost.example.org"),
        ("3,2,4", "Joe Smith <joe@example.org>", "joe@example.org"),
        ("3,2,4", "bob", "bob"),
        ("3,2,21,4", "bob", "bob@testhost.example.org"),
        ("3,2,21,4", "bob@testhost", "bob@testhost.example.org"),
        ("3,2,21,4", "joe@example.org", "joe@example.org"),
    ]
    blocks = run_bt(host, [f"{rulesets} {address}" for rulesets, address, _ in table])
    wrong = []
    for (rulesets, address, want), (_, block) in zip(table, blocks):
        got = join(returned(block, 4))
        if got != want:
            wrong.append(f"{rulesets} {address}: got {got!r}, want {want!r}")
    assert not wrong, "\n".join(wrong)
