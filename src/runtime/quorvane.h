// quorvane.h - the chief header: the core records of the mail system, the
// types and internal codes that several subsystems share, the entry points
// that every module may call (the end of the process, delivery status
// reports, the text of a socket address), and the extern of every global
// that more than one file uses, grouped by subsystem.  A module's own header
// declares its functions and the types only it and its callers need; it
// declares no global.  Each global is defined in the file of the module
// that owns it.
//
// The records are plain structures; a new one is zero-filled.  Strings held
// in them are owned as the comment at each field says; configuration records
// live for the whole process.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

struct HeaderEntry;  // one header line of a message
struct MailStats;    // the statistics record
struct Map;          // a declared lookup map
struct MapClass;     // a family of maps
struct TimerEvent;   // a pending timed event

// --- Limits ---------------------------------------------------------------

constexpr int MAXLINE = 2048;      // longest line read from a file
constexpr int MAXNAME = 256;       // longest name (user, host, address part)
constexpr int MAXATOM = 200;       // tokens in one address
constexpr int MAXMAILERS = 25;     // mailers, numbers 0 to 24
constexpr int MAXRWSETS = 100;     // rulesets, numbers 0 to 99
constexpr int MAXPRIORITIES = 25;  // precedence entries
constexpr int MAXMACROS = 128;     // macro names (low seven bits)
constexpr int MAXUSERENVIRON = 100;  // inherited environment entries kept
constexpr int MAXDTABLESIZE = 256;   // largest descriptor table considered
constexpr int MSGBUFSIZE = 8192;     // size of MsgBuf
constexpr int DEBUGFLAGS = 100;      // debug flag numbers 0 to 99
constexpr int N_SysEx = 15;          // texts of SysExMsg, for statuses 64 to 78
constexpr int MAXALIASDBS = 12;      // alias databases of option A

// --- 128-bit sets ---------------------------------------------------------

// A set of 128 bits: bit n lives in word n / 32 at position n % 32.  Used
// for mailer flags, header conditions and class membership.
struct Bitmap {
    uint32_t bm_words[4];
};

inline void setbitn(int n, Bitmap &map) {
    map.bm_words[(n & 0x7f) / 32] |= 1u << ((n & 0x7f) % 32);
}
inline void clrbitn(int n, Bitmap &map) {
    map.bm_words[(n & 0x7f) / 32] &= ~(1u << ((n & 0x7f) % 32));
}
inline bool bitnset(int n, const Bitmap &map) {
    return (map.bm_words[(n & 0x7f) / 32] & (1u << ((n & 0x7f) % 32))) != 0;
}

// --- Internal token codes ------------------------------------------------

// Internal token codes shared by the macro expander, the tokenizer, the
// configuration reader and the rewriting engine.
constexpr unsigned char META_MACRO = 0x81;        // $x: macro reference
constexpr unsigned char META_DEFER = 0x82;        // $&x: expanded when applied
constexpr unsigned char META_LOOKUPBEGIN = 0x85;  // $(
constexpr unsigned char META_LOOKUPEND = 0x86;    // $)
constexpr unsigned char META_STAR = 0x90;         // $*
constexpr unsigned char META_PLUS = 0x91;         // $+
constexpr unsigned char META_MINUS = 0x92;        // $-
constexpr unsigned char META_CLASS = 0x93;        // $=x
constexpr unsigned char META_NCLASS = 0x94;       // $~x
constexpr unsigned char META_REPL = 0x95;         // $1 .. $9
constexpr unsigned char META_NET = 0x96;          // $#
constexpr unsigned char META_HOST = 0x97;         // $@
constexpr unsigned char META_USER = 0x98;         // $:
constexpr unsigned char META_CALL = 0x99;         // $>n
constexpr unsigned char META_IF = 0x9a;           // $?x
constexpr unsigned char META_ELSE = 0x9b;         // $|
constexpr unsigned char META_FI = 0x9c;           // $.
constexpr unsigned char META_HOSTBEGIN = 0x9d;    // $[
constexpr unsigned char META_HOSTEND = 0x9e;      // $]

// One pair of the punctuation macros: the character after "$" and its code.
struct MetaMacro {
    char mm_char;
    unsigned char mm_code;
};

// The punctuation macros in their fixed order, ended by a zero pair.
extern const MetaMacro MetaMacros[];

// --- Address record -------------------------------------------------------

struct MailerDef;

struct Address {
    char *ad_paddr;      // address text as given; defaults to ad_user
    char *ad_user;       // user part after rewriting, path or command
    char *ad_ruser;      // login name of the local user found, or null
    char *ad_host;       // host part; empty when none was given
    MailerDef *ad_mailer;  // mailer that delivers it
    uint16_t ad_flags;   // Q* flags below
    int ad_uid;          // controlling user id (valid with QHAVEUID)
    int ad_gid;          // controlling group id (valid with QHAVEUID)
    char *ad_home;       // home directory of the local user
    char *ad_fullname;   // full name of the local user
    Address *ad_next;    // next address in the same list
    Address *ad_alias;   // the address whose expansion produced this one
    char *ad_owner;      // owner of a mailing list
    Address *ad_sendlink;  // chain handed to one mailer invocation
    time_t ad_timeout;   // queue-return time-out of this recipient
};

constexpr uint16_t QDONTSEND = 0x0001;    // do not deliver to this address
constexpr uint16_t QFAILED = 0x0002;      // the address is bad
constexpr uint16_t QHAVEUID = 0x0004;     // ad_uid and ad_gid are valid
constexpr uint16_t QORIGINAL = 0x0008;    // given directly, not expanded
constexpr uint16_t QDEFERRED = 0x0010;    // retry delivery later
constexpr uint16_t QDELIVERED = 0x0020;   // delivered successfully
constexpr uint16_t QNOMAP = 0x0040;       // ruleset 5 is not applied
constexpr uint16_t QSELFMEMBER = 0x0080;  // occurs in its own expansion
constexpr uint16_t QCHECKED = 0x0100;     // found deliverable when verifying
constexpr uint16_t QNOTIFY = 0x0200;      // list in a returned-mail notice
constexpr uint16_t QBADSHELL = 0x0400;    // controlling user has no valid shell
constexpr uint16_t QRISKY = 0x0800;       // produced from an unsafe file

// --- Connection record ----------------------------------------------------

struct Mci {
    uint16_t mci_flags;    // MCF_* flags below
    int16_t mci_errno;     // errno of the last attempt or failure
    int16_t mci_herrno;    // resolver error of the last attempt
    int16_t mci_exitstat;  // exit status of the last attempt
    int16_t mci_state;     // MCI_* state below
    long mci_maxsize;      // SIZE announced by the server, 0 when none
    FILE *mci_in;          // replies from the peer
    FILE *mci_out;         // output to the peer
    pid_t mci_pid;         // child of a piped mailer; 0 for connections
    const char *mci_phase;   // current client phase text
    MailerDef *mci_mailer;   // mailer of the connection
    char *mci_host;        // host name (the symbol-table key)
    time_t mci_lastuse;    // time of the last reply read
};

constexpr uint16_t MCF_TEMP = 0x02;      // piped mailer record, never cached
constexpr uint16_t MCF_CACHED = 0x04;    // occupies a slot of the cache
constexpr uint16_t MCF_ESMTP = 0x08;     // greet with EHLO
constexpr uint16_t MCF_EXPN = 0x10;      // the server announced EXPN
constexpr uint16_t MCF_SIZE = 0x20;      // the server announced SIZE
constexpr uint16_t MCF_8BITMIME = 0x40;  // the server announced 8BITMIME
constexpr uint16_t MCF_7BIT = 0x80;      // output must be 7-bit

constexpr int16_t MCI_CLOSED = 0;    // no connection
constexpr int16_t MCI_OPENING = 1;   // connected, greeting not yet exchanged
constexpr int16_t MCI_OPEN = 2;      // greeted and idle
constexpr int16_t MCI_ACTIVE = 3;    // a transaction is in progress
constexpr int16_t MCI_SHUTDOWN = 5;  // the server answered 421
constexpr int16_t MCI_ERROR = 6;     // I/O error or time-out

// --- Envelope record ------------------------------------------------------

struct Envelope {
    HeaderEntry *e_headers;  // the message's headers, in order
    long e_priority;         // work priority; larger is served later
    time_t e_created;        // when the message was first accepted
    char *e_curaddr;         // recipient text being worked on
    char *e_receiptaddr;     // address of a return-receipt header, or null
    Address e_from;          // the sender
    char *e_senderaddr;      // the sender as it appears externally
    char **e_senderdomain;   // "@" and domain tokens of the sender
    Address *e_rcptlist;     // recipients
    Address *e_errlist;      // where error returns go besides the sender
    long e_size;             // body size; -1 when the data file is unreadable
    uint32_t e_flags;        // EV_* flags below
    int e_rcptcount;         // number of recipients
    int16_t e_msgclass;      // class from the Precedence header
    uint16_t e_hops;         // hop count
    uint16_t e_sentcount;    // deliveries made
    uint16_t e_deliverymode;  // delivery-mode letter
    uint16_t e_errormode;    // error-mode letter
    void (*e_headerwriter)(Mci *, Envelope *);              // writes headers
    void (*e_bodywriter)(Mci *, Envelope *, const char *);  // writes the body
    Envelope *e_parentenv;   // for an error return, the envelope it reports on
    Envelope *e_siblingenv;  // next envelope split from the same message
    char *e_bodykind;        // body type given by the submitter, or null
    char *e_datafile;        // "df" + queue id, or null
    FILE *e_datafp;          // the open data file, or null
    char *e_queueid;         // queue id, null until assigned
    FILE *e_transcript;      // the transcript file, or null
    FILE *e_lockstream;      // the open, locked control file, or null
    char *e_message;         // error text of the message
    char *e_statustext;      // extra status text from the last mailer reply
    char *e_boundary;        // MIME boundary of an error return
    char *e_firstrcpt;       // the recipient text when there was exactly one
    const char *e_macros[MAXMACROS];  // per-envelope macro values
};

constexpr uint32_t EV_SPACELISTS = 0x1;     // header lists separated by blanks
constexpr uint32_t EV_QUEUED = 0x2;         // a control file exists
constexpr uint32_t EV_DISCARD = 0x8;        // remove queue files when dropped
constexpr uint32_t EV_RECEIPT = 0x10;       // send a return receipt
constexpr uint32_t EV_FATALERRS = 0x20;     // errors are to be returned
constexpr uint32_t EV_KEEPQUEUE = 0x40;     // rewrite the control file when dropped
constexpr uint32_t EV_ERRORREPLY = 0x80;    // an error return or receipt
constexpr uint32_t EV_RESENT = 0x100;       // the message carries Resent- headers
constexpr uint32_t EV_VERIFYONLY = 0x200;   // only verify addresses
constexpr uint32_t EV_WARNED = 0x400;       // the delay warning has been sent
constexpr uint32_t EV_QUEUERUN = 0x800;     // processed by a queue run
constexpr uint32_t EV_GLOBALERRS = 0x1000;  // any 5xx error makes it fatal
constexpr uint32_t EV_PMNOTIFY = 0x2000;    // copy error returns to postmaster
constexpr uint32_t EV_METOO = 0x4000;       // keep the sender among recipients
constexpr uint32_t EV_LOGSENDER = 0x8000;   // the sender line is still to be logged
constexpr uint32_t EV_SPLIT = 0x10000;      // recipients of one list owner

// --- Mailer record --------------------------------------------------------

struct MailerDef {
    char *md_name;           // mailer name (looked up case-insensitively)
    char *md_path;           // program, or "[IPC]", "[TCP]", "[LPC]"
    Bitmap md_flags;         // bit c set for each flag letter c
    int16_t md_number;       // index in Mailer
    char **md_argv;          // argument vector, null-terminated
    int16_t md_hdrsender_rs;   // ruleset for header senders
    int16_t md_envsender_rs;   // ruleset for the envelope sender
    int16_t md_hdrrcpt_rs;     // ruleset for header recipients
    int16_t md_envrcpt_rs;     // ruleset for envelope recipients
    char *md_eol;            // line end written to the mailer
    long md_maxsize;         // largest message accepted, 0 = no limit
    int md_linelimit;        // longest output line, 0 = no limit
    char *md_execdir;        // directories to change into before running
};

// --- Rewriting rules and precedences -------------------------------------

// One compiled R line: token vectors with the internal codes of the rules.
struct RewriteRule {
    char **r_lhs;         // left-hand side, null-terminated
    char **r_rhs;         // right-hand side, null-terminated
    RewriteRule *r_next;  // next rule of the same ruleset
};

// One P line: a precedence name and its value.
struct PrecedenceEntry {
    char *p_name;
    int p_value;
};

extern RewriteRule *RewriteRules[MAXRWSETS];  // first rule of each ruleset
extern PrecedenceEntry Priorities[MAXPRIORITIES];
extern int NumPriorities;

// --- Header records ------------------------------------------------------

// One header line of an envelope.
struct HeaderEntry {
    const char *hd_name;    // field name as written (case kept)
    char *hd_value;         // value after the colon and one blank; null: suppressed
    HeaderEntry *hd_next;   // next header
    uint16_t hd_flags;      // HI_* flags below
    Bitmap hd_mailerflags;  // mailer flag letters of the H line's condition
};

constexpr uint16_t HI_BODYSTART = 0x0001;    // ends the header section; not stored
constexpr uint16_t HI_RCPTLIST = 0x0002;     // holds recipient addresses
constexpr uint16_t HI_CONFIGURED = 0x0004;   // configured default, macro-expanded when used
constexpr uint16_t HI_RESENTHDR = 0x0008;    // Resent- header
constexpr uint16_t HI_HASCOND = 0x0010;      // the H line carried a condition
constexpr uint16_t HI_CONDONLY = 0x0020;     // written only to mailers meeting the condition
constexpr uint16_t HI_KEEPDEFAULT = 0x0040;  // a configured default survives the message's own
constexpr uint16_t HI_TRACEHDR = 0x0080;     // trace header: counts as a hop
constexpr uint16_t HI_SENDERHDR = 0x0100;    // holds sender addresses
constexpr uint16_t HI_RECEIPTHDR = 0x0400;   // return-receipt address
constexpr uint16_t HI_ERRORSHDR = 0x0800;    // errors-to address

// One row of the table of known headers.
struct HeaderInfo {
    const char *hi_name;  // lower-case field name; null ends the table
    uint16_t hi_flags;    // HI_* flags of headers of that name
};

// --- Time-outs and privacy flags of the options ---------------------------

// Time-outs, in seconds.
struct TimeoutValues {
    time_t to_initial;     // waiting for the SMTP greeting
    time_t to_mail;        // reply to MAIL
    time_t to_rcpt;        // reply to RCPT
    time_t to_datainit;    // reply to DATA
    time_t to_datablock;   // each read while collecting a message
    time_t to_datafinal;   // reply after the final dot
    time_t to_command;     // waiting for the next SMTP command
    time_t to_rset;        // reply to RSET
    time_t to_helo;        // reply to HELO/EHLO
    time_t to_quit;        // reply to QUIT
    time_t to_misc;        // other replies
    time_t to_ident;       // identification query; 0 disables it
    time_t to_connect;     // one attempt to connect to a host's address; 0: none
    time_t to_q_return;    // age at which a queued message is returned
    time_t to_q_warning;   // age at which a delay warning is sent
};

// Privacy flags of option p.
constexpr int PRIV_PUBLIC = 0x000;
constexpr int PRIV_NEEDMAILHELO = 0x001;
constexpr int PRIV_NEEDEXPNHELO = 0x002;
constexpr int PRIV_NEEDVRFYHELO = 0x004;
constexpr int PRIV_NOEXPN = 0x008;
constexpr int PRIV_NOVRFY = 0x010;
constexpr int PRIV_AUTHWARNINGS = 0x020;
constexpr int PRIV_NORECEIPTS = 0x040;
constexpr int PRIV_GOAWAY = 0x1ff;
constexpr int PRIV_RESTRICTMAILQ = 0x200;
constexpr int PRIV_RESTRICTQRUN = 0x400;

// --- Socket addresses ----------------------------------------------------

// WorkItem - one control file of a queue run's work list.
struct WorkItem {
    char *wi_file;        // control file name, "qf" + id
    long wi_priority;     // from its "P" line; the largest long without one
    time_t wi_created;    // from its "T" line; 0 without one
    WorkItem *wi_next;    // next entry
};

// SockAddrAny - a socket address of any family the sockets interface knows.
union SockAddrAny {
    sockaddr sa;
    sockaddr_in sin;
    sockaddr_in6 sin6;
    sockaddr_un sunix;
    sockaddr_storage ss;
};

// --- Entry points every module may call ---------------------------------

// finis - end the process through its one orderly path; never returns
[[noreturn]] void finis();
// disconnect - detach from the terminal or the peer (level 0, 1 or 2)
void disconnect(int level, Envelope *e);
// auth_warning - add an X-Authentication-Warning header to e
void auth_warning(Envelope *e, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// giveresponse - report one delivery status
void giveresponse(int stat, MailerDef *m, Mci *mci, Address *ctladdr, Envelope *e);
// logdelivery - write the log lines of a delivery to e_curaddr
void logdelivery(MailerDef *m, Mci *mci, const char *stat, Address *ctladdr, Envelope *e);
// anynet_ntoa - text of a socket address (static storage)
const char *anynet_ntoa(const SockAddrAny *addr);

// --- Globals: program driver ---------------------------------------------

extern char OpMode;             // run mode letter
extern uid_t RealUid;           // real user id of the caller
extern gid_t RealGid;           // real group id of the caller
extern char RealUserName[MAXNAME];  // login name of the real user
extern char *CommandLineArgs;   // all arguments joined by single blanks
extern char **Argv;             // the argument area (process title)
extern char *LastArgv;          // end of the argument and environment area
extern char *UserEnviron[MAXUSERENVIRON + 2];  // the cleaned environment
extern int DtableSize;          // descriptor table size, at most 256
extern mode_t OldUmask;         // the file-creation mask at start
extern bool FromFlag;           // -f or -r named the sender
extern char *FullName;          // full name of the sender
extern bool GrabTo;             // take recipients from the headers
extern bool NoAlias;            // do not expand aliases
extern char *ConfFile;          // configuration file given with -C
extern FILE *TrafficLogFile;    // protocol traffic log, or null
extern time_t QueueIntvl;       // interval between queue runs
extern char *QueueLimitId;      // queue run limited to matching ids
extern char *QueueLimitRecipient;  // ... to matching recipients
extern char *QueueLimitSender;  // ... to matching senders
extern char *MyHostName;        // this host's canonical name
extern FILE *InChannel;         // input from the peer (standard input)
extern FILE *OutChannel;        // output to the peer (standard output)
extern bool DisConnected;       // the process has detached
extern const char Version[];    // the program's version text

// --- Globals: core records -----------------------------------------------

extern Envelope BlankEnvelope;  // template with defaults and default headers
extern Envelope MainEnvelope;   // envelope of the main process
extern Envelope QueueEnvelope;  // used by queue runs
extern WorkItem *WorkQ;         // the work list of a queue run, in order
extern Envelope *CurEnv;        // the envelope being worked on
extern Address NullAddress;     // the empty sender
extern MailerDef *Mailer[MAXMAILERS + 1];  // mailers by number
extern int NextMailer;          // next free mailer number
extern MailerDef *LocalMailer;  // the required mailers
extern MailerDef *ProgMailer;
extern MailerDef *FileMailer;
extern MailerDef *InclMailer;

// --- Globals: peer and input ----------------------------------------------

extern const char *CurHostName;  // peer host for messages
extern char *RealHostName;      // peer host as seen on the socket
extern SockAddrAny RealHostAddr;  // address of the peer of this process
extern const char *SmtpPhase;   // current SMTP phase text
extern char *FileName;          // file being read, prefix of messages
extern int LineNumber;          // lines read from the current file

// --- Globals: runtime services --------------------------------------------

extern char MsgBuf[MSGBUFSIZE];  // the last line built, code included
extern int ExitStat;             // exit status the process will end with
extern int Errors;               // error lines issued
extern bool HoldErrs;            // error lines go to the transcript only
extern bool SuprErrs;            // usrerr does nothing at all
extern bool QuickAbort;          // usrerr and syserr unwind to the recovery point
// Reply texts of the exit statuses, indexed by status - 64.  The first
// character is a marker: a blank means the text is used unchanged; ":" means
// the caller appends ": " and the text of the current error number.
extern const char *const SysExMsg[N_SysEx];
extern unsigned char tTdvect[DEBUGFLAGS];  // one debug level per flag
extern TimerEvent *EventQueue;   // pending events, earliest first
extern volatile sig_atomic_t StopPending;  // a signal that ends the process is pending
extern MailStats Stat;           // statistics of this process not yet posted
extern bool GotStats;            // Stat holds counts that were not posted
extern int CurrentLA;            // the last load average read

// --- Globals: configuration and options -----------------------------------

extern bool Verbose;            // show informational lines
extern int LogLevel;            // what is logged; default 9
extern bool SevenBit;           // strip the eighth bit of input
extern bool LogUsrErrs;         // also log user errors
extern char *QueueDir;          // the queue directory
extern TimeoutValues TimeOuts;
extern Bitmap StickyOpts;       // options given on the command line
extern int ConfigLevel;         // version level of the V line
extern int PrivacyFlags;        // PRIV_* bits
extern bool Warn_Q_option;      // Q was set by an unprivileged caller
extern bool MeToo;              // the sender also receives list mail
extern bool UseErrorsTo;        // honour Errors-To headers
extern char *TimeZoneSpec;      // option t: null unset, "" keep inherited
extern bool SaveFrom;           // keep an initial "From " line
extern bool IgnrDot;            // a lone dot does not end a message
extern bool NoConnect;          // do not connect to expensive mailers
extern bool SuperSafe;          // queue every message before delivery
extern bool MatchGecos;         // match local names against full names
extern bool AutoRebuild;        // rebuild out-of-date alias databases
extern bool CheckAliases;       // check alias right-hand sides
extern bool SendMIMEErrors;     // MIME-formatted error returns
extern bool DontPruneRoutes;    // keep source routes in error returns
extern bool ForkQueueRuns;      // one process per queued message
extern bool TryNullMXList;      // try the host itself without MX records
extern bool UseNameServer;      // option I was given
extern char SpaceSub;           // replacement for blanks in addresses
extern time_t SafeAlias;        // wait for a complete alias database
extern long MinBlocksFree;      // blocks kept free on the queue file system
extern long MaxMessageSize;     // largest message accepted, 0 = no limit
extern int CheckpointInterval;  // recipients between queue-file rewrites
extern int MaxHopCount;         // hop count at which mail is refused
extern int MaxMciCache;         // open connections kept
extern time_t MciCacheTimeout;  // idle time of a cached connection
extern mode_t FileMode;         // mode of queue files
extern uid_t DefUid;            // default user id
extern gid_t DefGid;            // default group id
extern char *DefUser;           // login name of DefUid
extern int QueueLA;             // queue instead of delivering at this load
extern int RefuseLA;            // refuse connections at this load
extern long QueueFactor;        // priority factor of load-based queueing
extern long WkRecipFact;        // priority weight per recipient
extern long WkClassFact;        // priority weight of the message class
extern long WkTimeFact;         // priority increase per queue run
extern char *ErrMsgFile;        // explanation put into error returns
extern char *HelpFile;          // SMTP help file
extern char *ForwardPath;       // forward-file paths
extern char *PostMasterCopy;    // copy of error returns
extern char *StatFile;          // statistics file
extern char *UdbSpec;           // user-database description
extern char *FallBackMX;        // relay host added to every MX list
extern char *DaemonOptions;     // daemon address options (option O)

// --- Globals: addresses and recipients ------------------------------------

extern int TokenClass[256];        // tokenizer class of every byte
extern Map *AliasDB[MAXALIASDBS];  // the alias maps, in the order declared
extern int NAliasDBs;              // entries used in AliasDB
extern int AliasLevel;             // nesting depth of alias, forward and include expansion
extern time_t IncludeOpenTimeout;  // seconds allowed to open an include or forward file
extern time_t IncludeReadTimeout;  // seconds allowed to read one, its expansion included

// --- Globals: messages ----------------------------------------------------

extern const HeaderInfo HdrInfo[];  // known headers, ended by a null name
extern bool NoReturn;                    // no error return is to be made
extern bool InChild;                     // this process is a transaction child
constexpr int EX_QUIT = 22;  // exit status of a transaction child whose client is gone
extern const char *CollectErrorMessage;  // error met while reading, or null
extern unsigned char CollectErrno;       // its error number; 0 for a user error
