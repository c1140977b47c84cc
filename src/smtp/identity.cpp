// daemon.cpp - the network plumbing of the program: this host's canonical
// name and aliases at start-up, the identification of the peer on a
// descriptor, and socket addresses as text.
// A host name that cannot be looked up ends the process (panic syserr).
// getauthinfo and anynet_ntoa return static storage valid until the next call.
#include "smtp/daemon.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "config/readcf.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"

SockAddrAny RealHostAddr;

constexpr int MAXIDENTTEXT = 512;  // identification text of getauthinfo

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

// hostnamebyanyaddr - the name of a peer address, or its bracketed literal
static const char *hostnamebyanyaddr(const SockAddrAny *addr, socklen_t len) {
    static char host[NI_MAXHOST + 2];
    if (getnameinfo(&addr->sa, len, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0)
        return host;
    snprintf(host, sizeof host, "[%s]", anynet_ntoa(addr));
    return host;
}

// getauthinfo - "user@localhost" for a local caller, else the peer's name
// with its address; the identification query itself is made by the daemon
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
        RealHostName = newstr(hostnamebyanyaddr(&RealHostAddr, len));
    snprintf(text, sizeof text, "%s", RealHostName);
    if (RealHostName[0] != '[') {
        size_t used = strlen(text);
        snprintf(text + used, sizeof text - used, " [%s]", anynet_ntoa(&RealHostAddr));
    }
    if (tTd(9, 1))
        printf("getauthinfo: %s\n", text);
    return text;
}
