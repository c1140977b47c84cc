// daemon.h - the network side of the program: this host's identity and the
// identification of the peer on a descriptor.
// getauthinfo returns static storage valid until its next call.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

// SockAddrAny - a socket address of any family the sockets interface knows.
union SockAddrAny {
    sockaddr sa;
    sockaddr_in sin;
    sockaddr_in6 sin6;
    sockaddr_un sunix;
    sockaddr_storage ss;
};

extern SockAddrAny RealHostAddr;  // address of the peer of this process

// myhostname - fill buf with this host's canonical name; returns its aliases
char **myhostname(char *buf, int size);
// getauthinfo - identification of the peer on fd, or null
const char *getauthinfo(int fd);
// anynet_ntoa - text of a socket address (static storage)
const char *anynet_ntoa(const SockAddrAny *addr);
