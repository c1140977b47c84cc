// daemon.cpp - the SMTP listener: the daemon's address options, its pid
// file, the accept loop that refuses service while the load is too high
// and turns clients away beyond the bound on connection children, and the
// set-up of the child that serves each connection.
// Errors go through syserr; a listening socket that cannot be made after
// its retries ends the daemon (finis), a damaged $j aborts it.  The loop
// waits at the program's wait points (waitfd, sleep), where the deferred
// signals run: reapchild for the child signal, intsig for the stop signals.
// Every descriptor the listener opens is close-on-exec.
#include "smtp/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sysexits.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "config/macro.h"
#include "config/readcf.h"
#include "config/stab.h"
#include "driver/main.h"
#include "runtime/clock.h"
#include "runtime/conf.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"

SockAddrAny DaemonAddr;
int DaemonSocket = -1;
int ListenQueueSize = 10;
int TcpRcvBufferSize = 0;
int TcpSndBufferSize = 0;
int MaxConnectionChildren = 100;
const char *PidFile = DEFAULTPIDFILE;

constexpr int SMTPPORT = 25;            // when there is no "smtp" service
constexpr int MAXSOCKETTRIES = 11;      // attempts to make the listening socket
constexpr unsigned SOCKETRETRYSLEEP = 5;  // seconds between them
constexpr unsigned REFUSESLEEP = 15;    // seconds between load checks while refusing
constexpr unsigned ACCEPTSLEEP = 5;     // after a failed accept
constexpr unsigned FORKSLEEP = 10;      // after a failed fork
constexpr int JBUFSIZE = MAXNAME;       // the daemon's copy of $j, a whole name
constexpr socklen_t INETADDRLEN = 16;   // bind length of an Internet address
constexpr socklen_t OTHERADDRLEN = 112;  // ... of any other family

// --- Options ----------------------------------------------------------------

// setdaemonfamily - the Family= value: a number or "inet"
static void setdaemonfamily(const char *v) {
    if (isdigit(static_cast<unsigned char>(*v)))
        DaemonAddr.sa.sa_family = static_cast<sa_family_t>(atoi(v));
    else if (strcasecmp(v, "inet") == 0)
        DaemonAddr.sa.sa_family = AF_INET;
    else
        syserr("554 Unknown address family %s in Family=option", v);
}

// setdaemonaddress - the Address= value: dotted digits or a network name
static void setdaemonaddress(const char *v) {
    if (DaemonAddr.sa.sa_family != AF_INET) {
        syserr("554 Address= option unsupported for family %d", DaemonAddr.sa.sa_family);
        return;
    }
    if (isdigit(static_cast<unsigned char>(*v))) {
        DaemonAddr.sin.sin_addr.s_addr = htonl(inet_network(v));
        return;
    }
    struct netent *np = getnetbyname(v);
    if (np == nullptr) {
        errno = 0;
        syserr("554 network \"%s\" unknown", v);
        return;
    }
    DaemonAddr.sin.sin_addr.s_addr = htonl(np->n_net);
}

// setdaemonport - the Port= value: a number or a service name
static void setdaemonport(const char *v) {
    if (DaemonAddr.sa.sa_family != AF_INET) {
        syserr("554 Port= option unsupported for family %d", DaemonAddr.sa.sa_family);
        return;
    }
    if (isdigit(static_cast<unsigned char>(*v))) {
        DaemonAddr.sin.sin_port = htons(static_cast<uint16_t>(atoi(v)));
        return;
    }
    struct servent *sp = getservbyname(v, "tcp");
    if (sp == nullptr) {
        errno = 0;
        syserr("554 service \"%s\" unknown", v);
        return;
    }
    DaemonAddr.sin.sin_port = static_cast<in_port_t>(sp->s_port);
}

// setdaemonoptions - parse "Key=value, ..." into the listener's settings;
// a key counts by its first letter, a pair without "=" is ignored
void setdaemonoptions(const char *text) {
    if (DaemonAddr.sa.sa_family == AF_UNSPEC)
        DaemonAddr.sa.sa_family = AF_INET;
    if (text == nullptr)
        return;

    std::string copy(text);
    char *p = copy.data();
    while (p != nullptr && *p != '\0') {
        while (isspace(static_cast<unsigned char>(*p)))
            p++;
        char *f = p;
        p = strchr(p, ',');
        if (p != nullptr)
            *p++ = '\0';
        char *v = strchr(f, '=');
        if (v == nullptr)
            continue;
        *v++ = '\0';
        while (isspace(static_cast<unsigned char>(*v)))
            v++;

        switch (*f) {
        case 'A': setdaemonaddress(v); break;
        case 'C': MaxConnectionChildren = atoi(v); break;
        case 'F': setdaemonfamily(v); break;
        case 'L': ListenQueueSize = atoi(v); break;
        case 'P': setdaemonport(v); break;
        case 'R': TcpRcvBufferSize = atoi(v); break;
        case 'S': TcpSndBufferSize = atoi(v); break;
        default: break;
        }
    }
}

// --- The listening socket ---------------------------------------------------

// clrdaemon - close the listening socket if open
void clrdaemon() {
    if (DaemonSocket >= 0)
        close(DaemonSocket);
    DaemonSocket = -1;
}

// makedaemonsocket - a new listening socket bound to DaemonAddr; the text
// of the failure, or null
static const char *makedaemonsocket(socklen_t socksize) {
    DaemonSocket = socket(DaemonAddr.sa.sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (DaemonSocket < 0)
        return "opendaemonsocket: can't create server SMTP socket";
    int on = 1;
    if (tTd(15, 101))
        (void)setsockopt(DaemonSocket, SOL_SOCKET, SO_DEBUG, &on, sizeof on);
    (void)setsockopt(DaemonSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    (void)setsockopt(DaemonSocket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    if (TcpRcvBufferSize > 0 && setsockopt(DaemonSocket, SOL_SOCKET, SO_RCVBUF,
                                           &TcpRcvBufferSize, sizeof TcpRcvBufferSize) < 0)
        syserr("getrequests: setsockopt(SO_RCVBUF)");
    if (bind(DaemonSocket, &DaemonAddr.sa, socksize) < 0)
        return "getrequests: cannot bind";
    return nullptr;
}

// opendaemonsocket - make and bind the socket when there is none (or on
// the first call), and listen unless firsttime; the address length.  Ends
// the program when the socket cannot be had.
int opendaemonsocket(bool firsttime) {
    const socklen_t socksize = DaemonAddr.sa.sa_family == AF_INET ? INETADDRLEN : OTHERADDRLEN;
    if (tTd(15, 2))
        printf("opendaemonsocket()\n");
    for (int ntries = 1;; ntries++) {
        const char *failure = nullptr;
        if (firsttime || DaemonSocket < 0)
            failure = makedaemonsocket(socksize);
        if (failure == nullptr && !firsttime && listen(DaemonSocket, ListenQueueSize) < 0)
            failure = "getrequests: cannot listen";
        if (failure == nullptr)
            return static_cast<int>(socksize);

        int saveerrno = errno;
        syserr("%s", failure);
        clrdaemon();
        if (LogLevel > 0)
            syslog(LOG_ALERT, "problem creating SMTP socket");
        if (ntries >= MAXSOCKETTRIES || !transienterror(saveerrno))
            finis();
        sleep(SOCKETRETRYSLEEP);
    }
}

// --- The accept loop ----------------------------------------------------------

// writepidfile - the daemon's pid and command line; skipped silently when
// the file cannot be opened
static void writepidfile() {
    FILE *pidf = fopen(PidFile, "we");
    if (pidf == nullptr)
        return;
    fprintf(pidf, "%d\n", static_cast<int>(getpid()));
    fprintf(pidf, "%s\n", CommandLineArgs != nullptr ? CommandLineArgs : "");
    fclose(pidf);
}

// checkjmacro - $j is still a name of this host and kept its dot; else
// the state is damaged and the daemon aborts
static void checkjmacro(bool hadDot) {
    char jbuf[JBUFSIZE];
    expand("\x81" "j", jbuf, sizeof jbuf, CurEnv);
    if (!wordinclass(jbuf, 'w')) {
        dumpstate("daemon lost $j");
        syslog(LOG_ALERT, "daemon process doesn't have $j in $=w; see syslog");
        abort();
    }
    if (hadDot && strchr(jbuf, '.') == nullptr) {
        dumpstate("daemon $j lost dot");
        syslog(LOG_ALERT, "daemon process $j lost dot; see syslog");
        abort();
    }
}

// acceptconnection - wait for a client and accept it into RealHostAddr;
// the connection (close-on-exec), or -1 when there was none after all or
// the accept failed (reported, after a pause)
static int acceptconnection() {
    for (;;) {
        if (waitfd(DaemonSocket, POLLIN, 0) < 0 && errno != EINTR) {
            syserr("getrequests: accept");
            sleep(ACCEPTSLEEP);
            return -1;
        }
        socklen_t len = sizeof RealHostAddr;
        int t = accept4(DaemonSocket, &RealHostAddr.sa, &len, SOCK_CLOEXEC);
        if (t >= 0)
            return t;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
            continue;
        syserr("getrequests: accept");
        sleep(ACCEPTSLEEP);
        return -1;
    }
}

// toomanychildren - turn the client on t away when the connection
// children are at their bound; true when it was
static bool toomanychildren(int t, const char *jname) {
    runsignals();  // children that ended meanwhile are counted out
    if (MaxConnectionChildren <= 0 || trackedchildren() < MaxConnectionChildren)
        return false;
    char reply[JBUFSIZE + 64];
    int n = snprintf(reply, sizeof reply, "421 %s Too many connections, try again later\r\n",
                     jname);
    if (n > 0)
        (void)send(t, reply, static_cast<size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (LogLevel > 5)
        syslog(LOG_NOTICE, "rejecting connection from %s: %d connection children",
               anynet_ntoa(&RealHostAddr), trackedchildren());
    shutdown(t, SHUT_WR);
    close(t);
    return true;
}

// startchild - in the child made for the connection t: the connection as
// InChannel and OutChannel, the client's name, nothing of the listener
static void startchild(int t) {
    setsignal(SIGCHLD, SIG_DFL);
    DisConnected = false;
    HoldErrs = false;
    std::string addrtext = anynet_ntoa(&RealHostAddr);
    setproctitle("startup with %s", addrtext.c_str());
    RealHostName = newstr(hostnamebyanyaddr(&RealHostAddr));
    setproctitle("startup with %s", RealHostName);
    if (LogLevel > 11)
        syslog(LOG_INFO, "connect from %s (%s)", RealHostName, addrtext.c_str());

    clrdaemon();
    int out = fcntl(t, F_DUPFD_CLOEXEC, 0);
    InChannel = openinchannel(t);
    OutChannel = out >= 0 ? fdopen(out, "w") : nullptr;
    if (InChannel == nullptr || OutChannel == nullptr) {
        syserr("cannot open SMTP server channel, fd=%d", t);
        exit(EX_OK);
    }
    if (tTd(15, 2))
        printf("getreq: returning\n");
}

// getrequests - the daemon: listen, refuse while the load is too high,
// and fork a child for every connection; returns only in such a child
void getrequests() {
    // Defaults: the Internet family and the smtp service's port.
    if (DaemonAddr.sa.sa_family == AF_UNSPEC)
        DaemonAddr.sa.sa_family = AF_INET;
    if (DaemonAddr.sa.sa_family == AF_INET && DaemonAddr.sin.sin_port == 0) {
        struct servent *sp = getservbyname("smtp", "tcp");
        if (sp == nullptr) {
            errno = 0;
            syserr("554 service \"smtp\" unknown");
            DaemonAddr.sin.sin_port = htons(SMTPPORT);
        } else {
            DaemonAddr.sin.sin_port = static_cast<in_port_t>(sp->s_port);
        }
    }
    if (tTd(15, 1))
        printf("getrequests: port 0x%x\n", DaemonAddr.sin.sin_port);

    (void)opendaemonsocket(true);
    catchsignal(SIGCHLD, reapchild);
    writepidfile();

    char jbuf[JBUFSIZE];
    expand("\x81" "j", jbuf, sizeof jbuf, CurEnv);
    const bool jHasDot = strchr(jbuf, '.') != nullptr;
    if (tTd(15, 1))
        printf("getrequests: %d\n", DaemonSocket);

    bool refusing = true;
    for (;;) {
        // LOAD: while it is too high the socket is closed, so that the
        // system refuses new clients.
        CurrentLA = getla();
        if (refuseconnections()) {
            clrdaemon();
            setproctitle("rejecting connections: load average: %d", CurrentLA);
            sleep(REFUSESLEEP);
            refusing = true;
            continue;
        }
        if (refusing) {
            (void)opendaemonsocket(false);
            setproctitle("accepting connections");
            refusing = false;
        }
        checkjmacro(jHasDot);

        // ACCEPT, and turn the client away beyond the bound on children.
        int t = acceptconnection();
        if (t < 0)
            continue;
        if (toomanychildren(t, jbuf))
            continue;

        // FORK: the parent only counts the child and goes on listening.
        if (tTd(15, 2))
            printf("getrequests: forking (fd = %d)\n", t);
        fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0) {
            syserr("daemon: cannot fork");
            sleep(FORKSLEEP);
            close(t);
            continue;
        }
        if (pid > 0) {
            trackchild(pid);
            close(t);
            continue;
        }
        startchild(t);
        return;
    }
}

