#!/usr/bin/python3
"""logcatch - receive system-log datagrams on a socket and append each as a
line to a file, until killed.  Used by scripts/run and scripts/bench-delivery,
which point /dev/log at the socket in a private mount namespace.

Usage: logcatch.py SOCKET LOGFILE"""

import os
import socket
import sys


def main():
    path, logfile = sys.argv[1], sys.argv[2]
    if os.path.exists(path):
        os.unlink(path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    os.chmod(path, 0o666)
    with open(logfile, "ab", buffering=0) as out:
        while True:
            data = sock.recv(65536)
            out.write(data.rstrip(b"\0\n") + b"\n")


if __name__ == "__main__":
    main()
