"""bundledhost - what the end-to-end tests of delivery and the queue share:
a test host with the bundled configuration as /etc/quorvane.cf (load-based
queueing switched off), its queue directory /var/spool/mqueue, an alias
file with its database, the statistics file, the mail spool /var/mail as on
Debian with the real local delivery agent, fixture user carol, and the
program installed set-user-id root; and small readers of what it leaves."""

import os

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUNDLED = os.path.join(REPO, "cf", "quorvane.cf")
QUEUE = "/var/spool/mqueue"
MAILERS = 25  # the statistics file's counters per direction

MESSAGE = ("Subject: greetings\n"
           "To: bob, carol\n"
           "\n"
           "Hello there.\n"
           "From the start of a line.\n"
           "Bye.\n")


def bundled():
    """The text of the bundled configuration."""
    with open(BUNDLED) as f:
        return f.read()


def setup(host, aliases="", postmaster="root", usrtmp=None, cf=None, nameserver=False):
    """The bundled configuration (without load-based queueing), its queue
    directory, an alias file with database (postmaster aliased to
    postmaster, then aliases), the mail spool, the statistics file and
    fixture user carol, on a host where the program is set-user-id root;
    with usrtmp, a directory /usr/tmp of that mode on a layer of the host's
    own; cf replaces the bundled configuration's text.  Without nameserver
    the configuration's option I goes: the test host has no name server,
    and host names come from its /etc/hosts."""
    text = cf if cf is not None else bundled()
    if not nameserver:
        assert "\nOI\n" in text
        text = text.replace("\nOI\n", "\n")
    # The test host shares the machine's load average, which a parallel
    # test run drives above the configured queueing threshold.
    text += "Ox1000\nOX2000\n"
    host.etc["quorvane.cf"] = text
    host.etc["aliases"] = f"postmaster: {postmaster}\n" + aliases
    host.etc["quorvane.st"] = ""
    host.add_user("carol", 1002, gecos="Carol Example")
    if usrtmp is not None:
        upper = host.overlay("/usr")
        os.mkdir(os.path.join(upper, "tmp"))
        os.chmod(os.path.join(upper, "tmp"), usrtmp)
    spool = host.overlay("/var/spool")
    os.makedirs(os.path.join(spool, "mqueue"), mode=0o700, exist_ok=True)
    host.mail_spool()
    host.setuid = True
    r = host.run([host.quorvane, "-bi"])
    assert r.status == 0, r


def submit(host, args, user="alice", stdin=MESSAGE, mode="-odi"):
    """Submit stdin to the recipients of args, as user, in delivery mode."""
    return host.run([host.quorvane, mode] + list(args), stdin=stdin, user=user)


def mailbox(host, user):
    return host.read(f"/var/mail/{user}").decode("latin-1")


# The queue's own file, the state of the flushes its writers share.
FLUSH_STATE = ".qflush"


def queue_files(host):
    """The message files of the queue directory (all but the flush state)."""
    r = host.run(["ls", "-A", QUEUE])
    return [n for n in r.stdout.split() if n != FLUSH_STATE]


def delivery_lines(host):
    return [l.text for l in host.syslog() if "to=" in l.text and "stat=" in l.text]
