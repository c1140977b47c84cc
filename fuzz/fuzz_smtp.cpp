// fuzz_smtp.cpp - fuzz target of the SMTP server's command loop: the input
// is a whole conversation, read by the server from a memory file through
// the same input channel as standard input is, and answered into
// /dev/null, on the bundled configuration read once at start-up.
//
// Every input is followed by "\r\n.\r\nQUIT\r\n", so that a message it
// leaves open is ended and the conversation closes; SMTP input that breaks
// off inside DATA ends the process by design.  Each input is spoken twice:
// once by this host itself (no peer address, as on a pipe) with the
// privacy flags cleared, so that VRFY, EXPN and MAIL without HELO get as
// far as they can, and once by a foreign client (198.51.100.7, which may
// not relay) with the bundled privacy flags.  ONEX holds from the start:
// every transaction runs in this process, as a transaction child would
// hide its coverage and end through exit.
//
// What the configuration would do outside the process is held back:
//   - delivery mode q (sticky, as -odq would give it): messages are
//     queued and no mailer runs.  VERB switches to interactive delivery;
//     the target turns that off again after every command, so VERB is
//     answered but changes nothing after it.
//   - the host map answers from a table of its own: names under
//     example.org and example.com are canonical as they are, others are
//     unknown, and the resolver is never asked (its answers would also be
//     cached in the symbol table for the life of the process).
//   - the queue, the alias file and its database, the statistics file and
//     the transcripts live in a private directory under TMPDIR (without
//     it /dev/shm, or /tmp),
//     which is the working directory while a conversation runs; what a
//     conversation leaves in the queue is removed after it.
// The queue ids of a process run out after 1,612 (two letters); this
// target's getpid gives every conversation a process id of its own, so
// that each starts its ids afresh in the emptied queue.  Within one
// conversation that is enough for any input under 19 KB (a MAIL line takes
// at least 12 bytes); the fuzz runs keep inputs to 4 KB.
//
// The envelope is dropped after each conversation as the end of the
// process would drop it, the records the target gave it are freed, and the
// state the server keeps between conversations is set back; the time-outs
// are 0, as memory never waits.  The server itself keeps the records of a
// transaction (sender, recipients, headers, the lists of VRFY and EXPN)
// until its process ends: with every transaction in one process these
// are left behind, so scripts/test runs this target
// without looking for leaks, and the process grows by what each
// conversation leaves.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <set>
#include <string>
#include <linux/memfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "address/map.h"
#include "config/macro.h"
#include "config/readcf.h"
#include "config/stab.h"
#include "fuzzsetup.h"
#include "message/envelope.h"
#include "runtime/conf.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/sysexits.h"
#include "runtime/util.h"
#include "smtp/srvrsmtp.h"

// The alias file of the run: local users of every system, a list, a
// nested list, a program, a file and an address on another host.
static const char Aliases[] =
    "postmaster: root\n"
    "abuse: root\n"
    "staff: root, daemon\n"
    "team: staff, nobody, \"Some One\" <someone@example.org>\n"
    "owner-team: root\n"
    "outside: friend@mail.example.com\n"
    "pipe: \"|/bin/cat\"\n"
    "sink: /dev/null\n"
    "loop: loop2\n"
    "loop2: loop\n";

static std::string WorkDir;   // the private directory
static std::string QueuePath;  // its queue directory
static int StartDir = -1;      // the directory the fuzzer was started in
static FILE *NullOut;          // the server's output channel
static int BundledPrivacy;     // the privacy flags of the bundled configuration
static pid_t RealPid;          // this process's own id
static pid_t PidShift;         // added to it by this target's getpid

static char LocalClient[] = "root@localhost";     // macro _ of this host
static char ForeignName[] = "[198.51.100.7]";      // the foreign client
static char ForeignClient[] = "[198.51.100.7]";

// getpid - this process's id plus the shift of the current conversation
extern "C" pid_t getpid() noexcept {
    return static_cast<pid_t>(syscall(SYS_getpid)) + PidShift;
}

// fuzzhost_lookup - the host map's lookup: a name under example.org or
// example.com is its own canonical name, any other name is unknown
static char *fuzzhost_lookup(Map *map, char *name, char **av, int *statp) {
    std::string lower(name);
    for (char &c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (const char *domain : {"example.org", "example.com"}) {
        const size_t n = strlen(domain);
        if (lower.size() >= n && lower.compare(lower.size() - n, n, domain) == 0 &&
            (lower.size() == n || lower[lower.size() - n - 1] == '.')) {
            *statp = EX_OK;
            return map_rewrite(map, lower.c_str(), lower.size(), av);
        }
    }
    *statp = EX_NOHOST;
    return nullptr;
}

static MapClass FuzzHostClass{.mc_name = "fuzzhost",
                              .mc_ext = nullptr,
                              .mc_flags = 0,
                              .mc_parse = nullptr,
                              .mc_lookup = fuzzhost_lookup,
                              .mc_store = null_map_store,
                              .mc_open = null_map_open,
                              .mc_close = null_map_close};

// emptyqueue - remove every file of the queue directory
static void emptyqueue() {
    DIR *d = opendir(QueuePath.c_str());
    if (d == nullptr)
        return;
    while (struct dirent *de = readdir(d)) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
            continue;
        std::string path = QueuePath + "/" + de->d_name;
        unlink(path.c_str());
    }
    closedir(d);
}

// removeworkdir - remove the private directory and its files
static void removeworkdir() {
    if (WorkDir.empty())
        return;
    emptyqueue();
    rmdir(QueuePath.c_str());
    for (const char *name : {"aliases", "aliases.pag", "aliases.dir", "aliases.db", "quorvane.st"})
        unlink((WorkDir + "/" + name).c_str());
    rmdir(WorkDir.c_str());
}

// writefile - a file of the private directory with the given text
static void writefile(const std::string &path, const char *text) {
    FILE *f = fopen(path.c_str(), "w");
    fuzzassert(f != nullptr);
    fuzzassert(fputs(text, f) >= 0);
    fuzzassert(fclose(f) == 0);
}

// mailer - the mailer of that name from the configuration
static MailerDef *mailer(const char *name) {
    StabEntry *s = stab(name, SYM_MAILER, SYM_FIND);
    if (s == nullptr)
        syserr("!fuzz_smtp: no %s mailer", name);
    return s->s_value.sv_mailer;
}

// LLVMFuzzerInitialize - the private directory, the bundled configuration
// with the sticky options that move its files there, the alias database
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    RealPid = static_cast<pid_t>(syscall(SYS_getpid));
    const char *tmpdir = getenv("TMPDIR");
    struct stat st;
    if (tmpdir == nullptr || *tmpdir == '\0')
        tmpdir = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    std::string path = std::string(tmpdir) + "/quorvane-fuzzsmtp-XXXXXX";
    fuzzassert(mkdtemp(path.data()) != nullptr);
    WorkDir = path;
    QueuePath = WorkDir + "/queue";
    fuzzassert(mkdir(QueuePath.c_str(), 0700) == 0);
    atexit(removeworkdir);
    writefile(WorkDir + "/aliases", Aliases);
    writefile(WorkDir + "/quorvane.st", "");
    StartDir = open(".", O_RDONLY | O_DIRECTORY);
    fuzzassert(StartDir >= 0);

    fuzzstartup();
    define('v', Version, CurEnv);
    setoption('d', "q", true, true, CurEnv);
    setoption('Q', QueuePath.c_str(), true, true, CurEnv);
    setoption('A', (WorkDir + "/aliases").c_str(), true, true, CurEnv);
    setoption('S', (WorkDir + "/quorvane.st").c_str(), true, true, CurEnv);
    setoption('H', QUORVANE_HELP_FILE, true, true, CurEnv);
    readcf(QUORVANE_BUNDLED_CF, true, CurEnv);
    if (ExitStat != 0)
        syserr("!fuzz_smtp: %s did not read cleanly", QUORVANE_BUNDLED_CF);
    BundledPrivacy = PrivacyFlags;
    MyHostName = newstr("testhost.example.org");
    setclass('w', MyHostName);
    LocalMailer = mailer("local");
    ProgMailer = mailer("prog");
    FileMailer = mailer("*file*");
    InclMailer = mailer("*include*");
    StabEntry *host = stab("host", SYM_MAP, SYM_FIND);
    fuzzassert(host != nullptr && host->s_value.sv_map != nullptr);
    host->s_value.sv_map->mp_class = &FuzzHostClass;
    TimeOuts.to_command = 0;  // memory never waits: no read needs a timer
    TimeOuts.to_datablock = 0;

    // The alias database is built as a rebuild of the aliases would build it.
    fuzzassert(chdir(QueuePath.c_str()) == 0);
    initmaps(true, CurEnv);
    fuzzassert(fchdir(StartDir) == 0);
    fuzzassert(ExitStat == 0);

    NullOut = fopen("/dev/null", "w");
    fuzzassert(NullOut != nullptr);
    OutChannel = NullOut;
    OpMode = 's';
    return 0;
}

// freeenvelope - free what the envelope of a finished conversation holds
// of its own: its copies of the default header records with the strings
// that are not the defaults', and its error texts
static void freeenvelope(Envelope *e) {
    std::set<const void *> shared;
    for (const HeaderEntry *h = BlankEnvelope.e_headers; h != nullptr; h = h->hd_next) {
        shared.insert(h->hd_name);
        shared.insert(h->hd_value);
    }
    HeaderEntry *next = nullptr;
    for (HeaderEntry *h = e->e_headers; h != nullptr; h = next) {
        next = h->hd_next;
        if (shared.count(h->hd_name) == 0)
            free(const_cast<char *>(h->hd_name));
        if (shared.count(h->hd_value) == 0)
            free(h->hd_value);
        free(h);
    }
    e->e_headers = nullptr;
    free(e->e_message);
    e->e_message = nullptr;
    free(e->e_statustext);
    e->e_statustext = nullptr;
}

// converse - one conversation of text from this host or from the foreign
// client
static void converse(const std::string &text, bool foreign) {
    int fd = static_cast<int>(syscall(SYS_memfd_create, "fuzz_smtp", MFD_CLOEXEC));
    fuzzassert(fd >= 0);
    fuzzassert(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
    fuzzassert(lseek(fd, 0, SEEK_SET) == 0);
    InChannel = openinchannel(fd);
    fuzzassert(InChannel != nullptr);
    OutChannel = NullOut;

    // THE STATE a new process of the server would start with.
    PidShift = PidShift == 0 ? 1 : 0;
    OneXact = true;
    InChild = false;
    Verbose = false;
    Errors = 0;
    ExitStat = 0;
    QuickAbort = false;
    HoldErrs = false;
    SuprErrs = false;
    LogUsrErrs = false;
    NoReturn = false;
    RealHostAddr = SockAddrAny{};
    if (foreign) {
        RealHostAddr.sin.sin_family = AF_INET;
        RealHostAddr.sin.sin_addr.s_addr = htonl(0xc6336407);  // 198.51.100.7
        RealHostName = ForeignName;
        define('_', ForeignClient, &BlankEnvelope);
        PrivacyFlags = BundledPrivacy;
    } else {
        RealHostName = nullptr;
        define('_', LocalClient, &BlankEnvelope);
        PrivacyFlags = PRIV_PUBLIC;
    }
    CurEnv = &BlankEnvelope;
    Envelope *e = newenvelope(&MainEnvelope, CurEnv);
    MainEnvelope.e_flags = BlankEnvelope.e_flags;
    CurEnv = e;

    // THE CONVERSATION, in the queue directory.
    fuzzassert(chdir(QueuePath.c_str()) == 0);
    smtpstart(e);
    for (;;) {
        const bool more = smtpcommand(e);
        Verbose = false;
        CurEnv->e_deliverymode = 'q';
        e->e_deliverymode = 'q';
        if (!more)
            break;
    }
    fuzzassert(CurEnv == e && !InChild);

    // THE END, as the end of the process would make it.
    e->e_curaddr = nullptr;
    dropenvelope(e);
    freeenvelope(e);
    fclose(InChannel);
    InChannel = nullptr;
    emptyqueue();
    fuzzassert(fchdir(StartDir) == 0);
    CurEnv = &BlankEnvelope;
}

// LLVMFuzzerTestOneInput - the input as a conversation, from both clients
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    text += "\r\n.\r\nQUIT\r\n";
    converse(text, false);
    converse(text, true);
    return 0;
}
