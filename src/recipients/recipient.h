// recipient.h - recipient expansion: entering parsed addresses into an
// envelope's recipient list and finding the user on whose behalf files and
// programs of an address are handled.
#pragma once

#include <pwd.h>
#include <sys/types.h>

struct Address;
struct Envelope;

// getctladdr - the controlling address of a: the nearest record, walking
// ad_alias from a itself, that has QHAVEUID; null when there is none
Address *getctladdr(Address *a);

constexpr int MAXALIASLEVEL = 10;  // nesting of alias, forward and include expansion

// Flags of safefile.
constexpr int SAFE_OWNED = 0x1;       // owned by the user or by root
constexpr int SAFE_NOLINK = 0x2;      // examined with lstat, not a symbolic link
constexpr int SAFE_ROOTISUSER = 0x4;  // user id 0 is checked like any user

// sendtolist - parse a list and enter each address as a recipient; returns
// the number entered
int sendtolist(char *list, Address *ctladdr, Address **sendq, Envelope *e);
// recipient - enter one parsed address into sendq and expand it; returns the
// record that stands for it in the list
Address *recipient(Address *a, Address **sendq, Envelope *e);
// sendtoargv - sendtolist for each word of a null-terminated vector
void sendtoargv(char **argv, Envelope *e);
// finduser - password entry of a local user name, or null; *fuzzyflag set
// when it was found by full name
struct passwd *finduser(char *name, bool *fuzzyflag);
// writable - true when path may be written for delivery to a file
bool writable(const char *path, Address *ctladdr, int flags);
// dropcutaddress - end a list that was cut after its last complete address
void dropcutaddress(char *list);
// include - read an include or forward file and enter its addresses;
// returns 0 or an error number
int include(const char *path, bool forwarding, Address *ctladdr, Address **sendq, Envelope *e);
// safefile - 0 when path may be accessed with mode by that user, else an error number
int safefile(const char *path, uid_t uid, gid_t gid, const char *user, int flags, mode_t mode);
// usershellok - true when shell is a valid login shell
bool usershellok(const char *shell);
