// connect.cpp - outgoing connections for the SMTP client: a host name or an
// address literal, every address of the host tried in turn.
// Returns sysexits statuses: 68 for a host that does not exist or a bad
// literal (reported through usrerr), 75 to try later, 69 for a connection
// that failed for good (its error text reported through message).  A
// connect attempt lasts as long as the system lets it.
#include "smtp/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/clock.h"
#include "runtime/conf.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"

SockAddrAny CurHostAddr;

constexpr int SMTPPORT = 25;  // when there is no "smtp" service

// hostlookup - gethostbyname of name, and once more without a trailing dot
static struct hostent *hostlookup(const std::string &name) {
    struct hostent *hp = gethostbyname(name.c_str());
    if (hp == nullptr && !name.empty() && name.back() == '.')
        hp = gethostbyname(name.substr(0, name.size() - 1).c_str());
    return hp;
}

// connectsocket - connect s to addr within the connect time-out of option r
// (none when it is 0); 0, or -1 with errno (ETIMEDOUT when the time ran out)
static int connectsocket(int s, const SockAddrAny &addr) {
    const int flags = fcntl(s, F_GETFL);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    int rc = connect(s, &addr.sa, sizeof addr.sin);
    if (rc < 0 && (errno == EINPROGRESS || errno == EINTR)) {
        const time_t deadline = TimeOuts.to_connect > 0 ? curtime() + TimeOuts.to_connect : 0;
        int ready;
        while ((ready = waitfd(s, POLLOUT, deadline)) == 0 && (deadline == 0 || curtime() < deadline))
            continue;
        int err = 0;
        socklen_t errlen = sizeof err;
        if (ready < 0)
            err = errno;
        else if (ready == 0)
            err = ETIMEDOUT;
        else if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &errlen) < 0)
            err = errno;
        rc = err == 0 ? 0 : -1;
        errno = err;
    }
    const int saveerrno = errno;
    (void)fcntl(s, F_SETFL, flags);
    errno = saveerrno;
    return rc;
}

// opensocket - a stream socket for an outgoing connection, bound to a
// reserved port when asked; close-on-exec; -1 with errno on failure
static int opensocket(bool usesecureport) {
    if (!usesecureport)
        return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int lport = IPPORT_RESERVED - 1;
    int s = rresvport(&lport);
    if (s >= 0)
        (void)fcntl(s, F_SETFD, FD_CLOEXEC);
    return s;
}

// openchannels - the connected socket s as mci_out and a duplicate as
// mci_in; false (s closed) when a stream cannot be made
static bool openchannels(int s, Mci *mci) {
    // What is written goes out whole through the stream's buffer, a command
    // or a block of the message at a time; the short block that ends a
    // message must not wait for the peer to acknowledge the one before.
    const int on = 1;
    (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    mci->mci_out = fdopen(s, "w");
    int d = mci->mci_out != nullptr ? fcntl(s, F_DUPFD_CLOEXEC, 0) : -1;
    mci->mci_in = d >= 0 ? fdopen(d, "r") : nullptr;
    if (mci->mci_in != nullptr)
        return true;
    if (d >= 0)
        close(d);
    if (mci->mci_out != nullptr)
        fclose(mci->mci_out);
    else
        close(s);
    mci->mci_out = nullptr;
    return false;
}

// makeconnection - connect to port of host (0: the smtp service), trying
// every address of the host in turn; a sysexits status
int makeconnection(const char *host, int port, Mci *mci, bool usesecureport) {
    errno = 0;
    h_errno = 0;
    CurHostAddr = SockAddrAny{};
    mci->mci_phase = SmtpPhase = "initial connection";
    CurHostName = host;

    // ADDRESSES: a bracketed dotted address is used as it is; any other
    // literal or name is looked up (address records only).
    struct in_addr literal {};
    char *literallist[2] = {reinterpret_cast<char *>(&literal), nullptr};
    char **addrs = nullptr;
    struct hostent *hp = nullptr;
    if (host[0] == '[') {
        const char *close = strchr(host, ']');
        if (close == nullptr) {
            usrerr("553 Invalid numeric domain spec \"%s\"", host);
            return EX_NOHOST;
        }
        std::string inside(host + 1, close);
        if (inet_aton(inside.c_str(), &literal) != 0)
            addrs = literallist;
        else
            hp = hostlookup(inside);
    } else {
        hp = hostlookup(host);
    }
    if (addrs == nullptr) {
        if (hp == nullptr) {
            if (errno == ETIMEDOUT || h_errno == TRY_AGAIN ||
                (errno == ECONNREFUSED && UseNameServer))
                return EX_TEMPFAIL;
            return EX_NOHOST;
        }
        if (hp->h_addrtype != AF_INET) {
            syserr("Can't connect to address family %d", hp->h_addrtype);
            return EX_NOHOST;
        }
        addrs = hp->h_addr_list;
    }

    if (port == 0) {
        struct servent *sp = getservbyname("smtp", "tcp");
        if (sp == nullptr) {
            errno = 0;
            syserr("554 makeconnection: service \"smtp\" unknown");
            port = SMTPPORT;
        } else {
            port = ntohs(static_cast<uint16_t>(sp->s_port));
        }
    }

    // CONNECT: each address in turn until one answers.
    int lasterrno = 0;
    for (char **ap = addrs; *ap != nullptr; ap++) {
        CurHostAddr = SockAddrAny{};
        CurHostAddr.sin.sin_family = AF_INET;
        CurHostAddr.sin.sin_port = htons(static_cast<uint16_t>(port));
        memcpy(&CurHostAddr.sin.sin_addr, *ap, sizeof CurHostAddr.sin.sin_addr);
        if (tTd(16, 1))
            printf("makeconnection (%s [%s])\n", host, anynet_ntoa(&CurHostAddr));

        int s = opensocket(usesecureport);
        if (s < 0) {
            lasterrno = errno;
            syserr("makeconnection: no socket");
            break;
        }
        if (TcpSndBufferSize > 0 &&
            setsockopt(s, SOL_SOCKET, SO_SNDBUF, &TcpSndBufferSize, sizeof TcpSndBufferSize) < 0)
            syserr("makeconnection: setsockopt(SO_SNDBUF)");
        if (tTd(16, 1))
            printf("makeconnection: fd=%d\n", s);
        if (tTd(16, 101)) {
            int on = 1;
            (void)setsockopt(s, SOL_SOCKET, SO_DEBUG, &on, sizeof on);
        }
        if (CurEnv->e_transcript != nullptr)
            fflush(CurEnv->e_transcript);

        if (connectsocket(s, CurHostAddr) == 0) {
            if (!openchannels(s, mci)) {
                syserr("cannot open SMTP client channel, fd=%d", s);
                return EX_TEMPFAIL;
            }
            return EX_OK;
        }
        lasterrno = errno;
        close(s);
        if (ap[1] != nullptr && tTd(16, 1))
            printf("Connect failed (%s); trying new address....\n", errstring(lasterrno));
    }

    // FAILED: every address refused or could not be reached.
    errno = lasterrno;
    if (transienterror(lasterrno))
        return EX_TEMPFAIL;
    message("%s", errstring(lasterrno));
    return EX_UNAVAILABLE;
}
