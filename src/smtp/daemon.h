// daemon.h - the network side of the program: this host's identity and the
// identification of the peer on a descriptor.
// getauthinfo returns static storage valid until its next call.
#pragma once

// myhostname - fill buf with this host's canonical name; returns its aliases
char **myhostname(char *buf, int size);
// getauthinfo - identification of the peer on fd, or null
const char *getauthinfo(int fd);
// clrdaemon - close the daemon's listening socket, if open
void clrdaemon();
