// fakedns.h - a name server for the unit tests: it answers on 127.0.0.1
// port 53 (UDP, and TCP for answers too long for a datagram) of a network
// of the test child's own (upnetwork), from a table of records, and notes
// every question.  A question for a name without any record is answered
// "no such domain", one for a name with records of other types only "no
// data"; a CNAME record of the name is part of every answer for it.
#pragma once

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// One record: an A value is a dotted address, an MX value "PREF HOST", a
// CNAME value the target name.
struct FakeRecord {
    std::string name;
    int type;
    std::string value;
};

// One question asked.
struct FakeQuestion {
    std::string name;
    int type;
    bool tcp;
    bool operator==(const FakeQuestion &o) const {
        return name == o.name && type == o.type && tcp == o.tcp;
    }
};

class FakeNameServer {
public:
    std::vector<FakeRecord> records;
    std::map<std::string, int> rcodes;  // a name answered with this response code only
    std::vector<std::string> silent;    // names never answered

    bool start() {
        udp_ = bound(SOCK_DGRAM);
        tcp_ = bound(SOCK_STREAM);
        if (udp_ < 0 || tcp_ < 0 || listen(tcp_, 8) != 0)
            return false;
        thread_ = std::thread([this] { serve(); });
        return true;
    }

    void finish() {
        stop_ = true;
        thread_.join();
        close(udp_);
        close(tcp_);
    }

    std::vector<FakeQuestion> asked() {
        std::lock_guard<std::mutex> hold(lock_);
        return asked_;
    }

    // The names asked, in order.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const FakeQuestion &q : asked())
            out.push_back(q.name);
        return out;
    }

private:
    int udp_ = -1;
    int tcp_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<FakeQuestion> asked_;

    static int bound(int type) {
        const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        const int on = 1;
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(53);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
            if (fd >= 0)
                close(fd);
            return -1;
        }
        return fd;
    }

    static std::string lower(std::string s) {
        for (char &c : s)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return s;
    }

    static void putname(std::vector<unsigned char> &out, const std::string &name) {
        std::stringstream labels(name);
        std::string label;
        while (std::getline(labels, label, '.')) {
            if (label.empty())
                continue;
            out.push_back(static_cast<unsigned char>(label.size()));
            out.insert(out.end(), label.begin(), label.end());
        }
        out.push_back(0);
    }

    static void put16(std::vector<unsigned char> &out, int v) {
        out.push_back(static_cast<unsigned char>(v >> 8));
        out.push_back(static_cast<unsigned char>(v));
    }

    static void putrecord(std::vector<unsigned char> &out, const FakeRecord &r) {
        putname(out, r.name);
        put16(out, r.type);
        put16(out, ns_c_in);
        put16(out, 0);
        put16(out, 60);  // time to live
        std::vector<unsigned char> data;
        if (r.type == ns_t_a) {
            in_addr a{};
            inet_aton(r.value.c_str(), &a);
            const auto *b = reinterpret_cast<const unsigned char *>(&a);
            data.assign(b, b + 4);
        } else if (r.type == ns_t_mx) {
            std::istringstream in(r.value);
            int pref = 0;
            std::string host;
            in >> pref >> host;
            put16(data, pref);
            putname(data, host);
        } else {
            putname(data, r.value);
        }
        put16(out, static_cast<int>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
    }

    // answer - the response to query q of n bytes; empty when it is not
    // to be answered
    std::vector<unsigned char> answer(const unsigned char *q, size_t n, bool tcp) {
        std::string name;
        size_t at = 12;
        while (at < n && q[at] != 0 && at + 1 + q[at] <= n) {
            if (!name.empty())
                name += '.';
            name.append(reinterpret_cast<const char *>(q + at + 1), q[at]);
            at += q[at] + 1u;
        }
        if (n < 12 || at + 5 > n)
            return {};
        name = lower(name);
        const int qtype = (q[at + 1] << 8) | q[at + 2];
        {
            std::lock_guard<std::mutex> hold(lock_);
            asked_.push_back({name, qtype, tcp});
        }
        if (std::find(silent.begin(), silent.end(), name) != silent.end())
            return {};

        std::vector<unsigned char> r(q, q + at + 5);
        r[2] = 0x84 | (q[2] & 0x01);  // a response, authoritative, RD copied
        r[3] = 0x80;                  // recursion available
        r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
        int count = 0;
        bool known = false;
        auto forced = rcodes.find(name);
        if (forced != rcodes.end()) {
            r[3] |= static_cast<unsigned char>(forced->second);
        } else {
            for (const FakeRecord &rec : records) {
                if (lower(rec.name) != name)
                    continue;
                known = true;
                if (rec.type == qtype || qtype == ns_t_any || rec.type == ns_t_cname) {
                    putrecord(r, rec);
                    count++;
                }
            }
            if (!known)
                r[3] |= ns_r_nxdomain;
        }
        r[6] = static_cast<unsigned char>(count >> 8);
        r[7] = static_cast<unsigned char>(count);
        if (!tcp && r.size() > PACKETSZ) {  // too long for a datagram: truncated
            r.resize(at + 5);
            r[2] |= 0x02;
            r[6] = r[7] = 0;
        }
        return r;
    }

    void servetcp(int conn) {
        unsigned char len[2];
        if (recv(conn, len, 2, MSG_WAITALL) != 2)
            return;
        std::vector<unsigned char> q((len[0] << 8) | len[1]);
        if (recv(conn, q.data(), q.size(), MSG_WAITALL) != static_cast<ssize_t>(q.size()))
            return;
        std::vector<unsigned char> r = answer(q.data(), q.size(), true);
        if (r.empty())
            return;
        std::vector<unsigned char> out;
        put16(out, static_cast<int>(r.size()));
        out.insert(out.end(), r.begin(), r.end());
        (void)send(conn, out.data(), out.size(), MSG_NOSIGNAL);
    }

    void serve() {
        unsigned char q[PACKETSZ];
        while (!stop_) {
            pollfd p[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0)
                continue;
            if ((p[1].revents & POLLIN) != 0) {
                const int conn = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn >= 0) {
                    servetcp(conn);
                    close(conn);
                }
            }
            if ((p[0].revents & POLLIN) == 0)
                continue;
            sockaddr_in from{};
            socklen_t fromlen = sizeof from;
            const ssize_t n =
                recvfrom(udp_, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&from), &fromlen);
            if (n <= 0)
                continue;
            std::vector<unsigned char> r = answer(q, static_cast<size_t>(n), false);
            if (!r.empty())
                sendto(udp_, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&from), fromlen);
        }
    }
};

// upnetwork - a network of this process's own with the loopback up and the
// resolver configuration resolvconf in place of /etc/resolv.conf; false
// when that cannot be had (not root)
inline bool upnetwork(const std::string &resolvconf) {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(resolvconf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        return false;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    const bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
    if (s >= 0)
        close(s);
    _res.options &= ~RES_INIT;  // read the new configuration
    return up && res_init() == 0;
}
