// identity.cpp - who is at either end: this host's canonical name and
// aliases at start-up, the identification of the peer on a descriptor (its
// name, and the user an identification server on its host names), and
// socket addresses as text.
// A host name that cannot be looked up ends the process (panic syserr); a
// failed identification query only leaves the user name out.  The query
// waits with a poll deadline, so signals and events keep running meanwhile.
// getauthinfo, anynet_ntoa and hostnamebyanyaddr return static storage
// valid until their next call.
#include "smtp/daemon.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "address/domain.h"
#include "config/readcf.h"
#include "runtime/clock.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"

SockAddrAny RealHostAddr;

constexpr int MAXIDENTTEXT = 520;    // identification text of getauthinfo
constexpr int MAXIDENTANSWER = 256;  // bytes of an identification answer read
constexpr int IDENTPORT = 113;       // when there is no "auth" service
constexpr int HOSTADDRRETRY = 3;     // resolver retries of an address lookup

// myhostname - this host's official name into buf, its addresses into
// class w; returns a private copy of its alias list
char **myhostname(char *buf, int size) {
    char name[MAXNAME];
    if (gethostname(name, sizeof name) < 0)
        snprintf(name, sizeof name, "localhost");
    name[sizeof name - 1] = '\0';

    struct hostent *hp = gethostbyname(name);
    if (hp == nullptr) {
        syserr("!My host name (%s) does not seem to exist!", name);
        return nullptr;
    }
    snprintf(buf, size, "%s", hp->h_name);

    // A name without a domain gets it from the resolver (which leaves hp
    // alone); with the name server in use, a host whose name it does not
    // know cannot run.
    if (strchr(buf, '.') == nullptr && !getcanonname(buf, size, true) && UseNameServer) {
        bool named = false;
        if (h_errno == TRY_AGAIN) {
            sleep(30);
            named = getcanonname(buf, size, true);
        }
        if (!named) {
            errno = ERR_DNSBASE + h_errno;
            syserr("!My host name (%s) not known to DNS", buf);
        }
    }

    if (hp->h_addrtype == AF_INET && hp->h_length == 4) {
        for (char **ap = hp->h_addr_list; *ap != nullptr; ap++) {
            char literal[INET_ADDRSTRLEN + 2];
            struct in_addr in;
            memcpy(&in, *ap, sizeof in);
            snprintf(literal, sizeof literal, "[%s]", inet_ntoa(in));
            setclass('w', literal);
        }
    }
    return copyplist(hp->h_aliases, true);
}

// anynet_ntoa - "NULLADDR", "0", the dotted form, or the family and bytes
const char *anynet_ntoa(const SockAddrAny *addr) {
    static char buf[100];
    if (addr == nullptr)
        return "NULLADDR";
    if (addr->sa.sa_family == 0)
        return "0";
    if (addr->sa.sa_family == AF_INET)
        return inet_ntoa(addr->sin.sin_addr);

    size_t n = appendf(buf, sizeof buf, 0, "Family %d: ", addr->sa.sa_family);
    const unsigned char *data = reinterpret_cast<const unsigned char *>(addr->sa.sa_data);
    for (size_t i = 0; i < sizeof addr->sa.sa_data; i++)
        n = appendf(buf, sizeof buf, n, i + 1 < sizeof addr->sa.sa_data ? "%02x:" : "%02x",
                    data[i]);
    return buf;
}

// addrlength - the length of a socket address of addr's family
static socklen_t addrlength(const SockAddrAny *addr) {
    switch (addr->sa.sa_family) {
    case AF_INET: return sizeof addr->sin;
    case AF_INET6: return sizeof addr->sin6;
    default: return sizeof addr->sa;
    }
}

// hostnamebyanyaddr - the name of an address, or its bracketed literal;
// the resolver retries less for this one lookup
const char *hostnamebyanyaddr(const SockAddrAny *addr) {
    static char host[NI_MAXHOST + 2];
    if ((_res.options & RES_INIT) == 0)
        res_init();
    int saveretry = _res.retry;
    _res.retry = HOSTADDRRETRY;
    int r = getnameinfo(&addr->sa, addrlength(addr), host, sizeof host, nullptr, 0, NI_NAMEREQD);
    _res.retry = saveretry;
    if (r == 0)
        return host;
    snprintf(host, sizeof host, "[%s]", anynet_ntoa(addr));
    return host;
}

// identwait - wait for s until the deadline; true when it is ready
static bool identwait(int s, short events, time_t deadline) {
    return waitfd(s, events, deadline) == 1;
}

// identtalk - connect s from local to peer, send the query and read the
// answer (at most MAXIDENTANSWER - 1 bytes, null-terminated) until end of
// file; false on any failure or when the deadline passes
static bool identtalk(int s, const SockAddrAny &local, const SockAddrAny &peer, const char *query,
                      char *answer, time_t deadline) {
    answer[0] = '\0';
    SockAddrAny from = local;
    from.sin.sin_port = 0;
    if (bind(s, &from.sa, sizeof from.sin) < 0)
        return false;
    if (connect(s, &peer.sa, sizeof peer.sin) < 0) {
        if (errno != EINPROGRESS && errno != EINTR)
            return false;
        if (!identwait(s, POLLOUT, deadline))
            return false;
        int err = 0;
        socklen_t errlen = sizeof err;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &errlen) < 0 || err != 0)
            return false;
    }
    if (tTd(9, 10))
        printf("getauthinfo: sent %s", query);
    const ssize_t querylen = static_cast<ssize_t>(strlen(query));
    if (send(s, query, static_cast<size_t>(querylen), MSG_NOSIGNAL) != querylen)
        return false;

    size_t got = 0;
    while (got < MAXIDENTANSWER - 1) {
        ssize_t n = read(s, answer + got, MAXIDENTANSWER - 1 - got);
        if (n == 0)
            break;
        if (n > 0) {
            got += static_cast<size_t>(n);
            answer[got] = '\0';
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN || !identwait(s, POLLIN, deadline))
            return false;
    }
    return true;
}

// identexchange - identtalk over a socket of its own, closed afterwards
static bool identexchange(const SockAddrAny &local, const SockAddrAny &peer, const char *query,
                          char *answer, time_t deadline) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0)
        return false;
    bool ok = identtalk(s, local, peer, query, answer, deadline);
    close(s);
    return ok;
}

// identuser - the user name of an identification answer
// ("ports : USERID : system : user"), or null
static char *identuser(char *answer) {
    char *p = strchr(answer, ':');
    if (p == nullptr)
        return nullptr;
    p++;
    while (*p == ' ' || *p == '\t')
        p++;
    if (strncasecmp(p, "userid", 6) != 0)
        return nullptr;
    p += 6;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p++ != ':')
        return nullptr;
    p = strchr(p, ':');  // past the operating-system field
    if (p == nullptr)
        return nullptr;
    p++;
    while (*p == ' ' || *p == '\t')
        p++;
    return *p == '\0' ? nullptr : p;
}

// identquery - ask the identification server on the peer's host who has
// the connection fd; the user name into user, or false
static bool identquery(int fd, char *user, int usersize) {
    SockAddrAny local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, &local.sa, &len) < 0 || local.sa.sa_family != AF_INET ||
        RealHostAddr.sa.sa_family != AF_INET)
        return false;

    char query[32];
    snprintf(query, sizeof query, "%d,%d\r\n", ntohs(RealHostAddr.sin.sin_port),
             ntohs(local.sin.sin_port));
    struct servent *sp = getservbyname("auth", "tcp");
    RealHostAddr.sin.sin_port = sp != nullptr ? static_cast<in_port_t>(sp->s_port)
                                              : htons(IDENTPORT);

    char answer[MAXIDENTANSWER];
    time_t deadline = time(nullptr) + TimeOuts.to_ident;
    int saveerrno = errno;
    bool ok = identexchange(local, RealHostAddr, query, answer, deadline);
    errno = saveerrno;
    if (!ok)
        return false;

    size_t n = strlen(answer);
    if (n > 0 && answer[n - 1] == '\n') {
        answer[--n] = '\0';
        if (n > 0 && answer[n - 1] == '\r')
            answer[--n] = '\0';
    }
    if (tTd(9, 3))
        printf("getauthinfo:  got %s\n", answer);
    const char *name = identuser(answer);
    if (name == nullptr)
        return false;
    cleanstrcpy(user, name, usersize);
    return true;
}

// getauthinfo - "user@localhost" for a local caller; else the user the
// peer's identification server names (when the query is on), "@", and the
// peer's name, with its address unless the name is an address literal
const char *getauthinfo(int fd) {
    static char text[MAXIDENTTEXT];
    socklen_t len = sizeof RealHostAddr;

    RealHostAddr = SockAddrAny{};
    if (getpeername(fd, &RealHostAddr.sa, &len) < 0 || len == 0 ||
        RealHostAddr.sa.sa_family == 0) {
        snprintf(text, sizeof text, "%s@localhost", RealUserName);
        return text;
    }
    if (RealHostName == nullptr)
        RealHostName = newstr(hostnamebyanyaddr(&RealHostAddr));

    char user[MAXNAME];
    if (TimeOuts.to_ident > 0 && identquery(fd, user, sizeof user)) {
        snprintf(text, sizeof text, "%s@%s", user,
                 RealHostName != nullptr ? RealHostName : "localhost");
    } else if (RealHostName == nullptr) {
        if (tTd(9, 1))
            printf("getauthinfo: NULL\n");
        return nullptr;
    } else {
        snprintf(text, sizeof text, "%s", RealHostName);
    }
    if (RealHostName != nullptr && RealHostName[0] != '[') {
        size_t used = strlen(text);
        snprintf(text + used, sizeof text - used, " [%s]", anynet_ntoa(&RealHostAddr));
    }
    if (tTd(9, 1))
        printf("getauthinfo: %s\n", text);
    return text;
}
