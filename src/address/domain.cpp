// domain.cpp - host names and mail exchangers through the platform resolver.
// getmxrr turns a destination into the exchangers to try (preference order,
// a per-process order among equal preferences, this host and everything
// behind it cut off, the fallback relay appended); getcanonname turns a
// possibly abbreviated name into a full one through the resolver's search
// list, CNAME records and the HOSTALIASES file.
//
// Answers come from the name server: every length in them is checked
// before it is used, and an answer is read whole (up to the largest message
// the resolver returns, over TCP or with EDNS), so that a long list of
// exchangers is not cut short by the buffer.  At most 19 exchangers are
// taken from one answer.
//
// Error policy: lookups report their failure as a status (getmxrr) or in
// h_errno (getcanonname); a name server that cannot be reached is a
// temporary failure, never a missing host.
#include "address/domain.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sysexits.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "config/readcf.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"

namespace {

constexpr int DNSANSWERSIZE = 65536;  // the largest DNS message
constexpr int MAXALIASDEPTH = 10;     // CNAME records and host aliases followed, after the first
constexpr int HOSTALIASSIZE = 256;    // an alias from the HOSTALIASES file

// One answer being read: the message, and the answer records still unread.
struct AnswerReader {
    const unsigned char *base;
    const unsigned char *end;
    const unsigned char *p;
    int left;
};

// openanswer - start reading the answer records of the first len bytes of
// answer, past its questions; false when the message is malformed
bool openanswer(const unsigned char *answer, int len, AnswerReader &r) {
    if (len < HFIXEDSZ)
        return false;
    r.base = answer;
    r.end = answer + len;
    int questions = ns_get16(answer + 4);
    r.left = ns_get16(answer + 6);
    r.p = answer + HFIXEDSZ;
    while (questions-- > 0) {
        const int n = dn_skipname(r.p, r.end);
        if (n < 0 || r.end - r.p < n + QFIXEDSZ)
            return false;
        r.p += n + QFIXEDSZ;
    }
    return true;
}

// nextrecord - the type and data of the next answer record; false at the
// end, and at a record whose name or size cannot be read
bool nextrecord(AnswerReader &r, int &type, const unsigned char *&data, int &datalen) {
    if (r.left <= 0 || r.p >= r.end)
        return false;
    r.left--;
    char name[MAXDNAME];
    const int n = dn_expand(r.base, r.end, r.p, name, sizeof name);
    if (n < 0 || r.end - r.p < n + RRFIXEDSZ)
        return false;
    r.p += n;
    type = ns_get16(r.p);
    datalen = ns_get16(r.p + 8);
    r.p += RRFIXEDSZ;
    if (r.end - r.p < datalen)
        return false;
    data = r.p;
    r.p += datalen;
    return true;
}

// recordname - the domain name at the start of a record's data into buf;
// false when it does not lie within the data
bool recordname(const AnswerReader &r, const unsigned char *data, int datalen, char *buf,
                int bufsize) {
    const int n = dn_expand(r.base, r.end, data, buf, bufsize);
    return n >= 0 && n <= datalen;
}

// answerlength - the part of an answer of reported length len that the
// buffer holds (a truncated answer reports its full length)
int answerlength(int len) {
    return len < DNSANSWERSIZE ? len : DNSANSWERSIZE;
}

// querytypename - the name of a query type in the traces
const char *querytypename(int type) {
    switch (type) {
    case ns_t_any: return "ANY";
    case ns_t_a: return "A";
    case ns_t_mx: return "MX";
    default: return "???";
    }
}

// One exchanger of an answer.
struct Exchanger {
    char *name;
    int pref;
    int weight;
};

}  // namespace

// --- Exchangers -------------------------------------------------------------------

int mxrand(const char *host) {
    static int seed;
    if (seed == 0) {
        seed = static_cast<int>(time(nullptr) & 0xffff);
        if (seed == 0)
            seed = 1;
    }
    if (tTd(17, 9))
        printf("mxrand(%s)", host);
    int h = seed;
    for (const char *p = host; *p != '\0'; p++) {
        int c = static_cast<unsigned char>(*p);
        if (isascii(c) && isupper(c))
            c = tolower(c);
        h = ((h << 1) ^ c) % 2003;
    }
    h &= 0xff;
    if (tTd(17, 9))
        printf(" = %d\n", h);
    return h;
}

// fallbackrelay - the fallback relay of option V for this call: queried
// once per process (and given up for good when it has no address), and
// left out when it is this host and local names are dropped
static const char *fallbackrelay(bool droplocalhost) {
    static bool queried;
    if (FallBackMX != nullptr && !queried) {
        queried = true;
        static unsigned char answer[DNSANSWERSIZE];
        if (res_query(FallBackMX, ns_c_in, ns_t_a, answer, sizeof answer) < 0)
            FallBackMX = nullptr;
    }
    if (FallBackMX == nullptr || (droplocalhost && wordinclass(FallBackMX, 'w')))
        return nullptr;
    return FallBackMX;
}

// readexchangers - the exchangers of an MX answer, names stored with a
// trailing dot from bp on; those that are this host's names are dropped
// (with droplocalhost), the lowest of their preferences into *localpref
static std::vector<Exchanger> readexchangers(const unsigned char *answer, int len,
                                             bool droplocalhost, char *bp, const char *bufend,
                                             int *localpref) {
    std::vector<Exchanger> found;
    AnswerReader r;
    if (!openanswer(answer, len, r))
        return found;
    int type, datalen;
    const unsigned char *data;
    while (static_cast<int>(found.size()) < MAXMXFROMANSWER && nextrecord(r, type, data, datalen)) {
        if (type != ns_t_mx) {
            if (tTd(8, 8) || (_res.options & RES_DEBUG) != 0)
                printf("unexpected answer type %d, size %d\n", type, datalen);
            continue;
        }
        char name[MAXDNAME];
        if (datalen < 2 || !recordname(r, data + 2, datalen - 2, name, sizeof name))
            break;
        const int pref = ns_get16(data);
        if (droplocalhost && wordinclass(name, 'w')) {
            if (tTd(8, 3))
                printf("found localhost (%s) in MX list, pref=%d\n", name, pref);
            if (*localpref < 0 || pref < *localpref)
                *localpref = pref;
            continue;
        }
        const size_t n = strlen(name);
        const bool dot = n > 0 && name[n - 1] == '.';
        if (bp + n + (dot ? 1 : 2) > bufend)
            break;
        memcpy(bp, name, n);
        if (!dot)
            bp[n] = '.';
        bp[n + (dot ? 0 : 1)] = '\0';
        found.push_back({bp, pref, mxrand(name)});
        bp += n + (dot ? 1 : 2);
    }
    return found;
}

bool hasmxrecords(const char *host) {
    static unsigned char answer[DNSANSWERSIZE];
    static char names[MXHOSTBUFSIZE];
    if ((_res.options & RES_INIT) == 0 && res_init() < 0)
        return false;
    const int len = res_query(host, ns_c_in, ns_t_mx, answer, sizeof answer);
    int localpref = -1;
    return len >= 0 &&
           !readexchangers(answer, answerlength(len), false, names, names + sizeof names, &localpref)
                .empty();
}

int getmxrr(char *host, char **mxhosts, bool droplocalhost, int *rcode) {
    static char hostbuf[MXHOSTBUFSIZE];
    static unsigned char answer[DNSANSWERSIZE];

    if (tTd(8, 2))
        printf("getmxrr(%s, droplocalhost=%d)\n", orstr(host, "<NULL>"), droplocalhost ? 1 : 0);
    const char *fallback = fallbackrelay(droplocalhost);

    std::vector<Exchanger> mx;
    int localpref = -1;
    bool trycanon = false;
    if (host[0] != '[') {
        errno = 0;
        const int len = res_search(host, ns_c_in, ns_t_mx, answer, sizeof answer);
        if (len < 0) {
            if (tTd(8, 1))
                printf("getmxrr: res_search(%s) failed (errno=%d, h_errno=%d)\n",
                       orstr(host, "<NULL>"), errno, h_errno);
            switch (h_errno) {
            case NO_DATA:
                trycanon = true;
                break;
            case NO_RECOVERY:
                break;
            case HOST_NOT_FOUND:
                *rcode = EX_NOHOST;
                if (UseNameServer)
                    return -1;
                break;
            case TRY_AGAIN:
                if (!UseNameServer && errno == ECONNREFUSED) {
                    h_errno = 0;  // no name server: the host is used as it is
                    break;
                }
                *rcode = EX_TEMPFAIL;
                return -1;
            default:
                syserr("getmxrr: res_search (%s) failed with impossible h_errno (%d)\n", host,
                       h_errno);
                *rcode = EX_OSERR;
                return -1;
            }
        } else {
            mx = readexchangers(answer, answerlength(len), droplocalhost, hostbuf,
                                hostbuf + sizeof hostbuf, &localpref);
        }
    }

    // ORDER: preference, then weight; cut at the first exchanger that is
    // no better than this host.
    for (size_t i = 0; i < mx.size(); i++) {
        size_t best = i;
        for (size_t j = i + 1; j < mx.size(); j++) {
            if (mx[j].pref < mx[best].pref ||
                (mx[j].pref == mx[best].pref && mx[j].weight < mx[best].weight))
                best = j;
        }
        std::swap(mx[i], mx[best]);
    }
    int nmx = 0;
    for (const Exchanger &x : mx) {
        if (localpref >= 0 && x.pref >= localpref)
            break;
        mxhosts[nmx++] = x.name;
    }

    // NO EXCHANGER: the host itself, unless this host was the best one.
    if (nmx == 0) {
        if (localpref >= 0 && (!TryNullMXList || gethostbyname(host) == nullptr)) {
            *rcode = EX_CONFIG;
            syserr("MX list for %s points back to %s", host, orstr(MyHostName, "NULL"));
            return -1;
        }
        snprintf(hostbuf, sizeof hostbuf, "%s", host);
        if (hostbuf[0] == '[') {
            char *close = strchr(hostbuf, ']');
            struct in_addr literal {};
            if (close != nullptr) {
                *close = '\0';
                if (inet_aton(hostbuf + 1, &literal) == 0) {
                    memmove(hostbuf, hostbuf + 1, strlen(hostbuf + 1) + 1);
                    trycanon = true;
                } else {
                    *close = ']';
                }
            }
        }
        mxhosts[nmx++] = hostbuf;
        if (trycanon && getcanonname(hostbuf, sizeof hostbuf - 2, false)) {
            const size_t n = strlen(hostbuf);
            if (n > 0 && hostbuf[n - 1] != '.') {
                hostbuf[n] = '.';
                hostbuf[n + 1] = '\0';
            }
        }
    }

    if (fallback != nullptr && localpref < 0 && nmx < MAXMXHOSTS)
        mxhosts[nmx++] = const_cast<char *>(fallback);
    return nmx;
}

// --- Canonical names --------------------------------------------------------------

const char *gethostalias(const char *host) {
    // Set-user-id runs take no file name from their caller's environment.
    const char *fname = secure_getenv("HOSTALIASES");
    if (fname == nullptr)
        return nullptr;
    FILE *fp = fopen(fname, "re");
    if (fp == nullptr)
        return nullptr;
    static char alias[HOSTALIASSIZE];
    const char *result = nullptr;
    char line[MAXLINE];
    while (result == nullptr && fgets(line, sizeof line, fp) != nullptr) {
        char *p = line;
        while (*p != '\0' && !isspace(static_cast<unsigned char>(*p)))
            p++;
        if (*p == '\0')
            continue;
        *p++ = '\0';
        if (strcasecmp(line, host) != 0)
            continue;
        while (*p != '\0' && isspace(static_cast<unsigned char>(*p)))
            p++;
        const size_t n = strcspn(p, " \t\r\n");
        if (n == 0)
            continue;
        snprintf(alias, sizeof alias, "%.*s", static_cast<int>(n), p);
        result = alias;
    }
    fclose(fp);
    return result;
}

// setname - host := text, cut to hbsize - 1 characters
static void setname(char *host, int hbsize, const char *text) {
    snprintf(host, static_cast<size_t>(hbsize), "%s", text);
}

// searchdomains - the domains to try host in, in order ("" is the name
// itself); a trailing dot of host is removed when it is tried only as it is
static std::vector<const char *> searchdomains(char *host, int dots) {
    std::vector<const char *> domains;
    if (dots > 0)
        domains.push_back("");
    const size_t len = strlen(host);
    const bool enddot = len > 0 && host[len - 1] == '.';
    if (!enddot && (_res.options & RES_DNSRCH) != 0) {
        for (int i = 0; i < MAXDNSRCH && _res.dnsrch[i] != nullptr; i++)
            domains.push_back(_res.dnsrch[i]);
    } else if (dots == 0 && (_res.options & RES_DEFNAMES) != 0) {
        domains.push_back(_res.defdname);
    } else if (enddot) {
        host[len - 1] = '\0';
    }
    return domains;
}

bool getcanonname(char *host, int hbsize, bool mxok) {
    static unsigned char answer[DNSANSWERSIZE];

    if (tTd(8, 2))
        printf("getcanonname(%s)\n", host);
    if ((_res.options & RES_INIT) == 0 && res_init() < 0)
        return false;

    int followed = 0;
restart:
    int dots = 0;
    for (const char *p = host; *p != '\0'; p++)
        dots += *p == '.';
    if (dots == 0) {
        if (const char *alias = gethostalias(host)) {
            if (followed++ <= MAXALIASDEPTH) {
                setname(host, hbsize, alias);
                goto restart;
            }
            errno = 0;
            syserr("loop in ${HOSTALIASES} file");
        }
    }

    const std::vector<const char *> domains = searchdomains(host, dots);
    if (domains.empty())
        return false;

    const char *match = nullptr;
    for (size_t d = 0; d < domains.size() && match == nullptr;) {
        const char *domain = domains[d];
        bool gotmx = false;
        bool amatch = false;
        for (int qtype = ns_t_any; qtype != 0 && !amatch;) {
            if (tTd(8, 5))
                printf("getcanonname: trying %s.%s (%s)\n", host, domain, querytypename(qtype));
            errno = 0;
            const int len = res_querydomain(host, domain, ns_c_in, qtype, answer, sizeof answer);
            int nexttype = 0;
            if (len <= 0) {
                if (tTd(8, 7))
                    printf("\tNO: errno=%d, h_errno=%d\n", errno, h_errno);
                if (errno == ECONNREFUSED || h_errno == TRY_AGAIN) {
                    h_errno = TRY_AGAIN;
                    return false;
                }
                if (h_errno == HOST_NOT_FOUND)
                    break;
            } else {
                if (tTd(8, 7))
                    printf("\tYES\n");
                AnswerReader r;
                if (!openanswer(answer, answerlength(len), r)) {
                    if (tTd(8, 20))
                        printf("qdcount failure (%d)\n", ns_get16(answer + 4));
                    return false;
                }
                int type, datalen;
                const unsigned char *data;
                while (!amatch && nextrecord(r, type, data, datalen)) {
                    if (type == ns_t_cname) {
                        char target[MAXDNAME];
                        if (!recordname(r, data, datalen, target, sizeof target))
                            break;
                        if (followed++ > MAXALIASDEPTH) {
                            message("DNS failure: CNAME loop for %s", host);
                            if (CurEnv != nullptr && CurEnv->e_message == nullptr) {
                                char text[MAXLINE];
                                snprintf(text, sizeof text, "Deferred: DNS failure: CNAME loop for %s",
                                         host);
                                CurEnv->e_message = newstr(text);
                            }
                            h_errno = NO_RECOVERY;
                            return false;
                        }
                        setname(host, hbsize, target);
                        goto restart;
                    }
                    if (type == ns_t_mx) {
                        gotmx = true;
                        if (domain[0] == '\0')
                            amatch = true;
                        else if (mxok && match == nullptr)
                            match = domain;
                    } else if (type == ns_t_a) {
                        amatch = true;
                    }
                }
                if (amatch) {
                    match = domain;
                    break;
                }
            }
            if (qtype == ns_t_any)
                nexttype = ns_t_a;
            else if (qtype == ns_t_a && !gotmx && mxok)
                nexttype = ns_t_mx;
            qtype = nexttype;
        }
        if (match == nullptr)
            d++;
    }
    if (match == nullptr)
        return false;

    char result[2 * MAXNAME + 2];
    snprintf(result, sizeof result, "%.*s%s%.*s", MAXNAME, host, match[0] != '\0' ? "." : "",
             MAXNAME, match);
    setname(host, hbsize, result);
    return true;
}
