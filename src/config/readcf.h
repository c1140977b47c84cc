// readcf.h - the configuration: the reader of the configuration file, the
// mailer definitions, the option setter with its precedence and safety
// rules, the time-out record and the option globals.
#pragma once

#include <ctime>
#include <sys/types.h>

#include "runtime/quorvane.h"

struct Envelope;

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

// setoption - apply one option letter with its value
void setoption(int opt, const char *val, bool safe, bool sticky, Envelope *e);
// settimeouts - null sets the time-out defaults, else parses option r
void settimeouts(const char *text);
// setdefuser - DefUser from the password entry of DefUid, or "nobody"
void setdefuser();

// readcf - read the configuration file path; safe allows the options
// reserved to trusted files; the D lines define macros in e
void readcf(const char *path, bool safe, Envelope *e);
// setclass - add word to class c
void setclass(int c, const char *word);
// fileclass - add every word of the file path to class c; format is traced
// only; optional: a missing file is no error
void fileclass(int c, const char *path, const char *format, bool safe, bool optional);
// makemapentry - declare a map from the text of a K line without its "K"
void makemapentry(char *line);
// toomany - report more than max lines of kind c
void toomany(int c, int max);
// munchstring - the value that starts at text, in static storage valid
// until the next call; *end (when end is not null) gets where it stopped
char *munchstring(const char *text, const char **end);
// setvendor - true when word names the vendor of this configuration language
bool setvendor(const char *word);
// printrules - debug print of rulesets 0 to 9
void printrules();
// freerules - release a chain of compiled rules and their token vectors
void freerules(RewriteRule *r);

// makemailer - declare a mailer from the text of an M line without its "M"
void makemailer(char *line);
// setupmailers - declare the built-in mailers prog, *file* and *include*
void setupmailers();
// makeargv - a new vector of copies of the first 40 words of text
char **makeargv(const char *text);
// printmailer - the debug line of one mailer
void printmailer(MailerDef *m);
