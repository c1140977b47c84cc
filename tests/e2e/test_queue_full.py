"""test_queue_full - queueing a message (-odq) into a queue directory that
is full: a small tmpfs mounted over it on the test host, filled to an exact
number of free pages or inodes.  Whatever runs out (room for the body, for
the control file, an inode for one of the files), the program reports it
and exits non-zero, and leaves no non-empty control file that a queue run
would deliver.  Once there is room again the next message is queued whole.

Run by harness.py; every test gets a fresh test host (see harness.py)."""

import collections
import os
import re

from queuecf import CF

PAGE = os.sysconf("SC_PAGE_SIZE")
PAGES = 16  # size of the queue file system

ENOSPC = "No space left on device"

# name, free pages, free inodes (None: plenty), body, a header of so many
# bytes, exit status, what the program says
Case = collections.namedtuple("Case", "name pages inodes body header status said")
CASES = [
    Case("body does not fit", PAGES, None, "y" * 69 + "\n" + ("z" * 79 + "\n") * 2000, 0, 71,
         rf"^Out of disk space for temp file: {ENOSPC}$"),
    Case("no room for the control file", 1, None, ("b" * 59 + "\n") * 30, 0, 71,
         rf"^Error writing control file qf\w+: {ENOSPC}$"),
    Case("control file cut off", 3, None, "A body.\n", 3 * PAGE, 71,
         rf"^Error writing control file qf\w+: {ENOSPC}$"),
    Case("no inode for the control file", PAGES, 0, "A body.\n", 0, 69,
         rf'^queuename: Cannot create "qf\w+" in "{{queue}}" \(euid=0\): {ENOSPC}$'),
    # The id's control file takes the first inode; a new message's control
    # file is written into it and the transcript into memory, so the data
    # file is the only other file a submission makes.
    Case("no inode for the data file", PAGES, 1, "A body.\n", 0, 71,
         rf"^Cannot create df\w+: {ENOSPC}$"),
]


def setup(host):
    queue = os.path.join(host.tmp, "queue")
    os.mkdir(queue, 0o700)
    host.etc["quorvane.cf"] = CF.format(queue=queue)
    return queue


def sh(host, script):
    r = host.run(["/bin/sh", "-ec", script])
    assert r.status == 0, r
    return r.stdout


def mount_full(host, queue, pages, inodes):
    """A tmpfs of PAGES pages over the queue, filled until pages pages and
    inodes inodes (None: as many as there are) are free."""
    opts = f"size={PAGES * PAGE},mode=0700"
    if inodes is not None:
        opts += f",nr_inodes={inodes + 2}"  # the root and the filler
    sh(host, f"mount -t tmpfs -o {opts} queuefs {queue}")
    if pages < PAGES:
        sh(host, f"dd if=/dev/zero of={queue}/filler bs={PAGE} count={PAGES - pages} 2>/dev/null")
    else:
        sh(host, f": >{queue}/filler")
    free = sh(host, f"stat -f -c '%a %d' {queue}").split()
    assert int(free[0]) == pages, free
    if inodes is not None:
        assert int(free[1]) == inodes, free


def listing(host, queue):
    """The files of the queue as name -> size."""
    out = sh(host, f"find {queue} -maxdepth 1 -type f -printf '%f %s\\n'")
    return {n: int(s) for n, s in (l.split() for l in out.splitlines())}


def message(case):
    text = "Subject: full\n"
    if case.header:
        words = ["w%05d" % i for i in range(case.header // 7)]
        text += "X-Filler: " + "\n\t".join(" ".join(words[i:i + 8]) for i in range(0, len(words), 8)) + "\n"
    return text + "\n" + case.body


def test_full_queue(host):
    queue = setup(host)
    for case in CASES:
        mount_full(host, queue, case.pages, case.inodes)
        r = host.run([host.quorvane, "-odq", "bob"], stdin=message(case))
        said = case.said.format(queue=queue)
        assert r.status == case.status and any(re.search(said, l) for l in r.stdout.splitlines()), \
            (case.name, r)
        files = listing(host, queue)
        kept = [n for n, size in files.items() if n.startswith("qf") and size > 0]
        assert not kept, (case.name, files)
        # A message whose control file could not be written is not
        # accepted: its data file and its reserved id go with it.
        if "control file" in case.said and "temp" not in case.said:
            assert not [n for n in files if n[:2] in ("df", "qf", "tf")], (case.name, files)

        # Room again: the leftovers are in no message's way.
        sh(host, f"rm -f {queue}/filler; mount -o remount,size={4 * PAGES * PAGE},nr_inodes=1000 {queue}")
        r = host.run([host.quorvane, "-odq", "bob"], stdin="Subject: later\n\nRoom again.\n")
        assert r.status == 0, (case.name, r)
        files = listing(host, queue)
        kept = [n for n, size in files.items() if n.startswith("qf") and size > 0]
        assert len(kept) == 1, (case.name, files)
        control = host.read(os.path.join(queue, kept[0])).decode()
        assert "HSubject: later\n" in control and f"\nDd{kept[0][1:]}\n" in control, control
        assert host.read(os.path.join(queue, "d" + kept[0][1:])) == b"Room again.\n"
        sh(host, f"umount {queue}")
