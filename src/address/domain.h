// domain.h - host names and mail exchangers through the platform resolver:
// the ordered exchanger list of a destination (getmxrr), the canonical
// form of a host name (getcanonname) and the user's host-alias file.
#pragma once

constexpr int MAXMXHOSTS = 20;        // entries of an exchanger list, the fallback relay included
constexpr int MAXMXFROMANSWER = 19;   // exchangers taken from one answer
constexpr int MXHOSTBUFSIZE = 10240;  // the names of the last exchanger list

// getmxrr - the hosts to try for mail to host into mxhosts (room for
// MAXMXHOSTS), best first; their number, or -1 with *rcode set to an exit
// status.  droplocalhost cuts the list at this host's own names.  The names
// live in a static buffer that the next call overwrites.
int getmxrr(char *host, char **mxhosts, bool droplocalhost, int *rcode);

// hasmxrecords - true when the resolver finds MX records for host
bool hasmxrecords(const char *host);

// mxrand - the ordering weight (0 to 255) of host among exchangers of equal
// preference: the same within a process, different between processes
int mxrand(const char *host);

// getcanonname - rewrite host in place (at most hbsize - 1 characters) into
// its canonical form through the resolver's search list, CNAME records and
// the host-alias file; false with h_errno set when it has none.  mxok lets
// an MX record stand for the host.
bool getcanonname(char *host, int hbsize, bool mxok);

// gethostalias - the alias of host in the file that HOSTALIASES names, or
// null; valid until the next call
const char *gethostalias(const char *host);
