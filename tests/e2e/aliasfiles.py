"""aliasfiles - what the end-to-end tests of alias, forward and include
files share: the configuration with one alias file, and the set-up of a
test host with that configuration, its queue directory and alias file."""

import os

# Local names to the local mailer, "user@host" to smtp; forward files in
# the home directories; a reader waits up to 5 s for a database being
# rebuilt.
CF = """V5
Do.:%@!^/[]
Mlocal, P=/bin/true, F=lsm, A=local $u
Msmtp, P=[IPC], F=mDFMuX, A=IPC $h
OQ{queue}
OA{aliases}
OJ$z/.forward
Oa5s
S3
S0
R$+ @ $+	$#smtp $@ $2 $: $1 @ $2
R$+	$#local $: $1
"""


def setup(host, aliases="", cf=CF):
    """The configuration cf (with {queue} and {aliases}), the queue
    directory and the alias file on host; returns (queue, alias file)."""
    queue = os.path.join(host.tmp, "queue")
    os.mkdir(queue)
    afile = os.path.join(host.tmp, "aliases")
    with open(afile, "wb") as f:
        f.write(aliases.encode("latin-1"))
    host.etc["quorvane.cf"] = cf.format(queue=queue, aliases=afile)
    return queue, afile
