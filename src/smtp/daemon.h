// daemon.h - the network side of the program: the SMTP listener and its
// connection children, outgoing connections, this host's identity and the
// identification of the peer on a descriptor.
// getauthinfo, anynet_ntoa and hostnamebyanyaddr return static storage
// valid until their next call.
#pragma once

#include "runtime/quorvane.h"  // SockAddrAny, Mci

// The listener's settings (option O) and state.
extern SockAddrAny DaemonAddr;   // the address the daemon binds
extern int DaemonSocket;         // the listening socket, -1 when closed
extern int ListenQueueSize;      // listen backlog
extern int TcpRcvBufferSize;     // receive buffer of the listening socket; 0 or less: default
extern int TcpSndBufferSize;     // send buffer of outgoing sockets; 0 or less: default
extern int MaxConnectionChildren;  // connection children at once; 0 or less: no bound
extern const char *PidFile;      // where the daemon writes its pid (option W)
constexpr char DEFAULTPIDFILE[] = "/etc/quorvane.pid";
extern SockAddrAny CurHostAddr;  // address of the current outgoing connection

// getrequests - the daemon: never returns in the listener; returns in the
// child made for each accepted connection, with InChannel and OutChannel
// on the connection
void getrequests();
// opendaemonsocket - create and bind the listening socket when there is
// none (or when firsttime), and listen unless firsttime; the address length
int opendaemonsocket(bool firsttime);
// clrdaemon - close the listening socket if open
void clrdaemon();
// setdaemonoptions - parse the daemon option text (key=value, ...)
void setdaemonoptions(const char *text);
// makeconnection - connect to port of host (0: the smtp service), trying
// every address in turn; a sysexits status, mci_in/mci_out set on success
int makeconnection(const char *host, int port, Mci *mci, bool usesecureport);

// myhostname - fill buf with this host's canonical name; returns its aliases
char **myhostname(char *buf, int size);
// getauthinfo - identification of the peer on fd, or null
const char *getauthinfo(int fd);
// hostnamebyanyaddr - the name of an address, or its bracketed literal
const char *hostnamebyanyaddr(const SockAddrAny *addr);
