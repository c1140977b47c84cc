// Tests of recipient expansion: the file safety rules on real files with
// real owners and modes (the tests run as root), the shells list in a
// private mount namespace, full-name matching against the password file,
// and lists entered into a recipient list under a small configuration.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "message/headers.h"
#include "recipients/recipient.h"
#include "runtime/util.h"

#include "cf_fixture.h"
#include "inchild.h"
#include "savedglobals.h"

namespace {

constexpr uid_t NOBODY = 65534;  // the unprivileged user of the tests
constexpr uid_t DAEMONUID = 1;   // a user whose shell is not a login shell

// A scratch directory that every user may search.
class ScratchDir {
public:
    std::string dir;

    ScratchDir() {
        char tmpl[] = "/tmp/recipient_testXXXXXX";
        if (mkdtemp(tmpl) != nullptr) {
            dir = tmpl;
            chmod(tmpl, 0755);
        }
    }
    ~ScratchDir() {
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }

    // file - create name with text, owner and mode; its path
    std::string file(const char *name, uid_t owner, gid_t group, mode_t mode,
                     const char *text = "") {
        std::string path = dir + "/" + name;
        FILE *fp = fopen(path.c_str(), "w");
        if (fp != nullptr) {
            fputs(text, fp);
            fclose(fp);
        }
        if (chown(path.c_str(), owner, group) != 0 || chmod(path.c_str(), mode) != 0)
            ADD_FAILURE() << "cannot set up " << path;
        return path;
    }

    // subdir - create a directory with owner and mode; its path
    std::string subdir(const char *name, uid_t owner, mode_t mode) {
        std::string path = dir + "/" + name;
        if (mkdir(path.c_str(), 0700) != 0 || chown(path.c_str(), owner, owner) != 0 ||
            chmod(path.c_str(), mode) != 0)
            ADD_FAILURE() << "cannot set up " << path;
        return path;
    }
};

// --- safefile --------------------------------------------------------------

TEST(SafefileTest, OwnersModesAndLinks) {
    ASSERT_EQ(geteuid(), 0u) << "the file safety tests run as root";
    ScratchDir s;
    std::string rootonly = s.file("rootonly", 0, 0, 0600);
    std::string rootothers = s.file("rootothers", 0, 0, 0604);
    std::string mine = s.file("mine", NOBODY, NOBODY, 0600);
    std::string rootgroup = s.file("rootgroup", 0, 0, 0640);
    std::string rootpublic = s.file("rootpublic", 0, 0, 0644);
    std::string daemons = s.file("daemons", DAEMONUID, DAEMONUID, 0644);
    std::string groupw = s.file("groupw", 0, NOBODY, 0620);
    std::string closed = s.subdir("closed", 0, 0700);
    std::string hidden = closed + "/inside";
    {
        FILE *fp = fopen(hidden.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        fclose(fp);
        chmod(hidden.c_str(), 0644);
    }
    std::string link = s.dir + "/link";
    ASSERT_EQ(symlink(mine.c_str(), link.c_str()), 0);

    struct Case {
        const std::string &path;
        uid_t uid;
        gid_t gid;
        int flags;
        mode_t mode;
        int expect;
    };
    const Case cases[] = {
        // Root without SAFE_ROOTISUSER goes by the bits for others.
        {rootonly, 0, 0, 0, 0400, EACCES},
        {rootothers, 0, 0, 0, 0400, 0},
        {rootonly, 0, 0, SAFE_ROOTISUSER, 0400, 0},
        // Owner, group and others bits of an ordinary user.
        {mine, NOBODY, NOBODY, 0, 0400, 0},
        {mine, NOBODY, NOBODY, 0, 0200, 0},
        {rootgroup, NOBODY, NOBODY, 0, 0400, EACCES},
        {rootgroup, NOBODY, 0, 0, 0400, 0},
        {rootpublic, NOBODY, NOBODY, 0, 0400, 0},
        {rootpublic, NOBODY, NOBODY, 0, 0200, EACCES},
        {groupw, NOBODY, NOBODY, 0, 0200, 0},
        // SAFE_OWNED: the user's own file or root's, never a third user's.
        {daemons, NOBODY, NOBODY, 0, 0400, 0},
        {daemons, NOBODY, NOBODY, SAFE_OWNED, 0400, EACCES},
        {rootpublic, NOBODY, NOBODY, SAFE_OWNED, 0400, 0},
        // A directory on the way that the user cannot search.
        {hidden, NOBODY, NOBODY, 0, 0400, EACCES},
        {hidden, 0, 0, SAFE_ROOTISUSER, 0400, 0},
        // Symbolic links are followed unless SAFE_NOLINK.
        {link, NOBODY, NOBODY, 0, 0400, 0},
        {link, NOBODY, NOBODY, SAFE_NOLINK, 0400, EPERM},
        // A missing file gives the error of stat.
        {s.dir + "/missing", NOBODY, NOBODY, 0, 0400, ENOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path + " uid " + std::to_string(c.uid) + " flags " +
                     std::to_string(c.flags) + " mode " + std::to_string(c.mode));
        EXPECT_EQ(safefile(c.path.c_str(), c.uid, c.gid, "nobody", c.flags, c.mode), c.expect);
    }
}

// --- writable --------------------------------------------------------------

class WritableTest : public ::testing::Test {
protected:
    SavedGlobals saved{DefUid, DefGid, DefUser, RealUid, RealGid, RealUserName};
    char nobodyname[7] = "nobody";

    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "the file safety tests run as root";
        DefUid = NOBODY;
        DefGid = NOBODY;
        DefUser = nobodyname;
        RealUid = 0;
        RealGid = 0;
        snprintf(RealUserName, sizeof RealUserName, "root");
    }
};

TEST_F(WritableTest, ExistingFiles) {
    ScratchDir s;
    std::string script = s.file("script", NOBODY, NOBODY, 0700);
    std::string mine = s.file("mine", NOBODY, NOBODY, 0600);
    std::string rootfile = s.file("rootfile", 0, 0, 0644);
    std::string setuid = s.file("setuid", DAEMONUID, 0, 04606);

    errno = 0;
    EXPECT_FALSE(writable(script.c_str(), nullptr, 0));
    EXPECT_EQ(errno, EPERM);

    Address owner{};
    owner.ad_uid = static_cast<int>(NOBODY);
    owner.ad_gid = static_cast<int>(NOBODY);
    owner.ad_user = nobodyname;
    EXPECT_TRUE(writable(mine.c_str(), &owner, 0));
    EXPECT_FALSE(writable(rootfile.c_str(), &owner, 0));
    EXPECT_EQ(errno, EACCES);

    // The real user root is checked as the default user.
    EXPECT_TRUE(writable(mine.c_str(), nullptr, 0));
    EXPECT_FALSE(writable(rootfile.c_str(), nullptr, 0));

    // A set-user-id file is checked for its owner, who may write it.
    EXPECT_TRUE(writable(setuid.c_str(), &owner, 0));
}

TEST_F(WritableTest, NewFilesNeedAWritableDirectory) {
    ScratchDir s;
    std::string open = s.subdir("open", 0, 0757);
    std::string shut = s.subdir("shut", 0, 0755);
    std::string others = s.subdir("others", DAEMONUID, 0757);

    EXPECT_TRUE(writable((open + "/new").c_str(), nullptr, 0));
    EXPECT_FALSE(writable((shut + "/new").c_str(), nullptr, 0));
    EXPECT_EQ(errno, EACCES);
    // The directory must be the real user's or root's.
    EXPECT_FALSE(writable((others + "/new").c_str(), nullptr, 0));
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(writable("nodirectory", nullptr, 0));
    EXPECT_EQ(errno, ENOTDIR);
}

// --- usershellok -------------------------------------------------------------

// shellsays - usershellok(shell) in a child whose /etc/shells is text (null:
// no /etc/shells at all), in a mount namespace of its own
int shellsays(const char *text, const char *shell) {
    ScratchDir s;
    std::string list;
    if (text != nullptr)
        list = s.file("shells", 0, 0, 0644, text);
    return runinchild([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE,
                                               nullptr) != 0)
            return 2;
        if (text != nullptr) {
            if (mount(list.c_str(), "/etc/shells", nullptr, MS_BIND, nullptr) != 0)
                return 2;
        } else if (mount("none", "/etc", "tmpfs", 0, nullptr) != 0) {
            return 2;
        }
        return usershellok(shell) ? 1 : 0;
    });
}

TEST(UsershellokTest, ShellsList) {
    ASSERT_EQ(geteuid(), 0u) << "the shells tests run as root";
    const char list[] =
        "# login shells\n"
        "\n"
        "/bin/sh\n"
        "   /usr/local/bin/zsh   # with a comment\n"
        "#/bin/ksh\n"
        "notashell\n"
        "/bin/tcsh#tail\n";
    struct Case {
        const char *text;
        const char *shell;
        int expect;  // 1 valid, 0 not
    };
    const Case cases[] = {
        {list, "/bin/sh", 1},
        {list, "/usr/local/bin/zsh", 1},
        {list, "/bin/tcsh", 1},
        {list, "/bin/ksh", 0},
        {list, "notashell", 0},
        {list, "/bin/bash", 0},
        {list, "", 1},
        {"/bin/sh\n/QUORVANE/ANY/SHELL/\n", "/usr/sbin/nologin", 1},
        {nullptr, "/bin/csh", 1},
        {nullptr, "/usr/bin/sh", 1},
        {nullptr, "/bin/bash", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text != nullptr ? "list" : "no list") + ", " + c.shell);
        EXPECT_EQ(shellsays(c.text, c.shell), c.expect);
    }
    EXPECT_TRUE(usershellok(nullptr));
}

// --- finduser ----------------------------------------------------------------

TEST(FinduserTest, LoginAndFullNames) {
    SavedGlobals saved{MatchGecos, SpaceSub};
    SpaceSub = '.';
    bool fuzzy = true;

    char numeric[] = "0";
    EXPECT_EQ(finduser(numeric, &fuzzy), nullptr);
    EXPECT_FALSE(fuzzy);
    char empty[] = "";
    EXPECT_EQ(finduser(empty, &fuzzy), nullptr);

    char root[] = "root";
    struct passwd *pw = finduser(root, &fuzzy);
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(pw->pw_uid, 0u);
    EXPECT_FALSE(fuzzy);

    // The system's list entry has the full name "Mailing List Manager".
    MatchGecos = false;
    char off[] = "Mailing_List_Manager";
    EXPECT_EQ(finduser(off, &fuzzy), nullptr);
    MatchGecos = true;
    const struct {
        const char *name;
        const char *rewritten;
    } names[] = {
        {"Mailing_List_Manager", "Mailing List Manager"},
        {"mailing.list.manager", "mailing list manager"},
    };
    for (const auto &n : names) {
        SCOPED_TRACE(n.name);
        std::string buf = n.name;
        pw = finduser(buf.data(), &fuzzy);
        ASSERT_NE(pw, nullptr);
        EXPECT_STREQ(pw->pw_name, "list");
        EXPECT_TRUE(fuzzy);
        EXPECT_STREQ(buf.c_str(), n.rewritten);
    }
    // A full name without a blank never matches ("ircd" of the irc entry).
    char ircd[] = "ircd";
    EXPECT_EQ(finduser(ircd, &fuzzy), nullptr);
    EXPECT_FALSE(fuzzy);
}

// --- Recipient lists -----------------------------------------------------------

const char RecipientConfig[] =
    "V2\n"
    "Do.:%@!^/[]\n"
    "S3\n"
    "R$* < $* > $*\t$2\n"
    "R$+ @ $+\t$: $1 < @ $2 >\n"
    "S0\n"
    "R$* < @ $+ >\t$#smtp $@ $2 $: $1\n"
    "R: include : $+\t$#*include* $@ here $: $1\n"
    "R/ $*\t$#*file* $: / $1\n"
    "R| $*\t$#prog $: | $1\n"
    "R$+\t$#local $: $1\n"
    "S5\n"
    "Rmoved\t$#smtp $@ elsewhere $: moved\n"
    "Mlocal, P=/bin/mail, F=lsmu, A=mail -d $u\n"
    "Msmtp, P=[IPC], F=mDFMX, A=IPC $h\n";

// Lists entered under the configuration above; the messages shown to the
// user are kept, and every record of the list is freed at the end.
class RecipientTest : public cftest::ConfigTest {
protected:
    SavedGlobals saved{Verbose, MyHostName, DefUid, DefGid, DefUser};
    char hostname[10] = "here.test";
    char nobodyname[7] = "nobody";
    Address parent{};  // a local user on whose behalf include files are read
    std::string parentname = "nobody";
    char emptyhost[1] = "";
    ScratchDir scratch;

    std::string config() const override { return RecipientConfig; }

    void SetUp() override {
        ConfigTest::SetUp();
        Verbose = true;
        MyHostName = hostname;
        DefUid = NOBODY;
        DefGid = NOBODY;
        DefUser = nobodyname;
        AliasLevel = 0;
        parent.ad_paddr = parentname.data();
        parent.ad_user = parentname.data();
        parent.ad_host = emptyhost;
        parent.ad_mailer = LocalMailer;
        parent.ad_flags = QHAVEUID;
        parent.ad_uid = static_cast<int>(NOBODY);
        parent.ad_gid = static_cast<int>(NOBODY);
    }

    // freelist - release the records of an address list and empty it
    static void freelist(Address *&list) {
        for (Address *a = list; a != nullptr;) {
            Address *next = a->ad_next;
            free(a->ad_host);
            if (a->ad_user != a->ad_paddr)
                free(a->ad_user);
            free(a->ad_paddr);
            free(a->ad_fullname);
            free(a->ad_ruser);
            free(a->ad_home);
            free(a);
            a = next;
        }
        list = nullptr;
    }

    void TearDown() override {
        freelist(env.e_rcptlist);
        free(parent.ad_ruser);
        AliasLevel = 0;
        ConfigTest::TearDown();
    }

    // send - sendtolist of text with ctladdr into the envelope's list
    int send(const std::string &text, Address *ctladdr = nullptr) {
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        return sendtolist(buf.data(), ctladdr, &env.e_rcptlist, &env);
    }

    // list - the list as "paddr/flags" words, in order
    std::string list() const {
        std::string s;
        for (Address *a = env.e_rcptlist; a != nullptr; a = a->ad_next) {
            char flags[16];
            snprintf(flags, sizeof flags, "%x", a->ad_flags);
            s += std::string(s.empty() ? "" : " ") + a->ad_paddr + "/" + flags;
        }
        return s;
    }
};

TEST_F(RecipientTest, OneArgumentIsEnteredInReverseOrder) {
    EXPECT_EQ(send("a@x, b@x, c@x"), 3);
    EXPECT_EQ(list(), "c@x/8 b@x/8 a@x/8");
    EXPECT_EQ(env.e_rcptcount, 3);
    EXPECT_STREQ(env.e_firstrcpt, "");
}

TEST_F(RecipientTest, SeparateArgumentsKeepTheirOrderAndDuplicatesGo) {
    char a[] = "a@x", b[] = "b@x", again[] = "a@x";
    char *argv[] = {a, b, again, nullptr};
    sendtoargv(argv, &env);
    EXPECT_EQ(list(), "a@x/8 b@x/8");
    EXPECT_EQ(env.e_rcptcount, 2);
    // The first one was given directly: no word about the second.
    EXPECT_EQ(output().find("duplicate suppressed"), std::string::npos);
    EXPECT_EQ(transcript(), "");
}

TEST_F(RecipientTest, OneAddressIsTheFirstRecipient) {
    EXPECT_EQ(send("solo@x"), 1);
    ASSERT_NE(env.e_firstrcpt, nullptr);
    EXPECT_STREQ(env.e_firstrcpt, "solo@x");
}

TEST_F(RecipientTest, ExpandedDuplicatesAreSuppressed) {
    EXPECT_EQ(send("d@x, d@x", &parent), 2);
    EXPECT_EQ(list(), "d@x/0");
    EXPECT_EQ(env.e_rcptcount, 1);
    EXPECT_NE(output().find("d@x... duplicate suppressed"), std::string::npos);
}

TEST_F(RecipientTest, ParentsMemberOfItsOwnList) {
    EXPECT_EQ(send("nobody, e@x", &parent), 2);
    EXPECT_NE(parent.ad_flags & QSELFMEMBER, 0);
}

TEST_F(RecipientTest, ProgramsFilesAndIncludesNeedAParent) {
    const struct {
        const char *addr;
        const char *line;
    } cases[] = {
        {"|/bin/prog", "550 |/bin/prog... Cannot mail directly to programs\n"},
        {"/tmp/file", "550 /tmp/file... Cannot mail directly to files\n"},
        {":include:/tmp/list", "550 :include:/tmp/list... Cannot mail directly to :include:s\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.addr);
        EXPECT_EQ(send(c.addr), 1);
        EXPECT_EQ(transcript(), c.line);
    }
    for (Address *a = env.e_rcptlist; a != nullptr; a = a->ad_next)
        EXPECT_NE(a->ad_flags & QFAILED, 0) << a->ad_paddr;
    // Only the file address reached the expansion before it failed.
    EXPECT_EQ(env.e_rcptcount, 1);
}

// Ruleset 5 sends a local user elsewhere: the new record follows it.
TEST_F(RecipientTest, RulesetFiveHandsOverToANewRecord) {
    ASSERT_EQ(ConfigLevel, 2);
    EXPECT_EQ(send("moved"), 1);
    EXPECT_EQ(list(), "moved/9 moved/0");
    ASSERT_NE(env.e_rcptlist->ad_next, nullptr);
    Address *moved = env.e_rcptlist->ad_next;
    EXPECT_STREQ(moved->ad_host, "elsewhere");
    EXPECT_EQ(moved->ad_alias, env.e_rcptlist);
    EXPECT_EQ(env.e_rcptcount, 1);
    EXPECT_EQ(transcript(), "");
}

// An address given directly whose expansion left nothing to deliver.
TEST_F(RecipientTest, AListThatCameToNothingIsALoop) {
    auto *a = static_cast<Address *>(xalloc(sizeof(Address)));
    *a = Address{};
    a->ad_paddr = newstr("gone@x");
    a->ad_user = newstr("gone");
    a->ad_host = newstr("x");
    a->ad_mailer = findmailer("smtp");
    a->ad_flags = QDONTSEND;
    EXPECT_EQ(recipient(a, &env.e_rcptlist, &env), a);
    EXPECT_EQ(a->ad_flags, QDONTSEND | QFAILED);
    EXPECT_EQ(transcript(), "554 gone@x... aliasing/forwarding loop broken\n");
    EXPECT_EQ(env.e_rcptcount, 0);
}

TEST_F(RecipientTest, LoopsAreBrokenBeyondTheLevel) {
    AliasLevel = MAXALIASLEVEL + 1;
    EXPECT_EQ(send("deep@x", &parent), 0);
    EXPECT_EQ(env.e_rcptlist, nullptr);
    EXPECT_EQ(transcript(), "554 deep@x... aliasing/forwarding loop broken\n");
}

TEST_F(RecipientTest, IncludeFileEntersItsLines) {
    std::string path = scratch.file("list", NOBODY, NOBODY, 0600,
                                    "# members\n\nm1@x\nm2@x, m3@x\n");
    EXPECT_EQ(send(":include:" + path, &parent), 1);
    std::string inc = ":include:" + path;
    EXPECT_EQ(list(), inc + "/1 m1@x/0 m3@x/0 m2@x/0");
    EXPECT_EQ(env.e_rcptcount, 3);
    std::string out = output();
    EXPECT_NE(out.find("including file " + path), std::string::npos);
    EXPECT_NE(out.find("sending to m2@x, m3@x"), std::string::npos);
    EXPECT_EQ(transcript(), "");
    EXPECT_EQ(FileName, nullptr);
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(getegid(), 0u);
}

TEST_F(RecipientTest, IncludeFileUnreadableForTheUser) {
    std::string path = scratch.file("private", 0, 0, 0600, "m@x\n");
    std::string inc = ":include:" + path;
    EXPECT_EQ(send(inc, &parent), 1);
    EXPECT_EQ(list(), inc + "/3");
    EXPECT_EQ(transcript(), "550 " + inc + "... Cannot open " + path + ": Permission denied\n");
    EXPECT_EQ(geteuid(), 0u);
}

// A file of another owner makes that owner the real user of the parent: the
// name it had is freed (the sanitizer build looks for the leak).
TEST_F(RecipientTest, IncludeFileOfAnotherOwnerReplacesTheRealUser) {
    parent.ad_ruser = newstr("nobody");
    std::string path = scratch.file("roots", 0, 0, 0644, "r@x\n");
    EXPECT_EQ(include(path.c_str(), true, &parent, &env.e_rcptlist, &env), 0);
    EXPECT_STREQ(parent.ad_ruser, "root");
    EXPECT_EQ(list(), "r@x/0");
}

TEST_F(RecipientTest, UnsafeIncludeFilesRefuseProgramsAndFiles) {
    // World-writable: its programs and files are unsafe.
    std::string risky = scratch.file("risky", NOBODY, NOBODY, 0666, "|/bin/prog\n/tmp/out\n");
    std::string inc = ":include:" + risky;
    EXPECT_EQ(send(inc, &parent), 1);
    // Parse errors and refusals name the file and line they come from.
    EXPECT_EQ(transcript(), "550 " + risky + ": line 1: |/bin/prog... Address " + inc +
                                " is unsafe for mailing to programs\n"
                                "550 " + risky + ": line 2: /tmp/out... Address " + inc +
                                " is unsafe for mailing to files\n");

    // Owned by a user without a login shell.
    std::string theirs = scratch.file("theirs", DAEMONUID, DAEMONUID, 0644, "|/bin/other\n");
    EXPECT_EQ(send(":include:" + theirs, &parent), 1);
    EXPECT_EQ(transcript(), "550 " + theirs +
                                ": line 1: |/bin/other... User daemon@here.test doesn't have "
                                "a valid shell for mailing to programs\n");
}

// An include file must be a regular file: a FIFO without a writer (whose
// open used to wait for the time-out), a device or a directory is refused
// at once, as a file that cannot be read, with the ids back to root.
TEST_F(RecipientTest, IncludeFileThatIsNotRegular) {
    EXPECT_EQ(IncludeOpenTimeout, 60);
    std::string fifo = scratch.dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(chown(fifo.c_str(), NOBODY, NOBODY), 0);
    std::string dir = scratch.subdir("dir", NOBODY, 0755);
    for (const std::string &path : {fifo, dir, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        freelist(env.e_rcptlist);
        std::string inc = ":include:" + path;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(send(inc, &parent), 1);
        double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(took, 1.0);
        EXPECT_EQ(transcript(),
                  "550 " + inc + "... Cannot open " + path + ": not a regular file\n");
        EXPECT_EQ(list(), inc + "/3");  // failed, not sent
        EXPECT_EQ(geteuid(), 0u);
        EXPECT_EQ(getegid(), 0u);
    }
}

// A line longer than the reader's buffer is reported, and only the
// addresses that ended before the cut are entered: never "m" of the "m2@x"
// in which the cut fell.
TEST_F(RecipientTest, IncludeLineCutAfterItsLastCompleteAddress) {
    std::string line;
    while (line.size() < MAXLINE - 1 - 6)
        line += "m1@x, ";
    line.resize(MAXLINE - 1 - 2);  // ends in "m1@x, m" at the cut
    line += "2@x, last@x";
    std::string text = line + "\nnext@x\n# " + std::string(3000, 'c') + "\n";
    std::string path = scratch.file("long", NOBODY, NOBODY, 0600, text.c_str());
    std::string inc = ":include:" + path;
    EXPECT_EQ(send(inc, &parent), 1);
    EXPECT_EQ(transcript(), "554 " + path + ": line 1: line too long\n");  // not the comment
    EXPECT_EQ(list(), inc + "/1 m1@x/0 next@x/0");
}

// Reading is bounded in time: past the deadline (a second here) the rest
// of the file is left, and the address is kept for later.
TEST_F(RecipientTest, IncludeFileReadPastItsDeadline) {
    EXPECT_EQ(IncludeReadTimeout, 600);
    SavedGlobals timeout{IncludeReadTimeout};
    IncludeReadTimeout = 1;
    std::string path = scratch.file("huge", NOBODY, NOBODY, 0600);
    {
        FILE *fp = fopen(path.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        for (int i = 0; i < 5000000; i++)  // far more than a second's work
            fputs("d@x\n", fp);
        fclose(fp);
    }
    std::string inc = ":include:" + path;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(send(inc, &parent), 1);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 5.0);  // the deadline counts whole seconds
    EXPECT_EQ(transcript(), "451 " + inc + "... read timeout on " + path + "\n");
    EXPECT_EQ(list(), inc + "/10 d@x/0");  // deferred
}

TEST_F(RecipientTest, VerifyingAnIncludeFileOnlyChecksIt) {
    std::string path = scratch.file("vlist", NOBODY, NOBODY, 0600, "v@x\n");
    env.e_flags |= EV_VERIFYONLY;
    EXPECT_EQ(send(":include:" + path, &parent), 1);
    ASSERT_NE(env.e_rcptlist, nullptr);
    EXPECT_EQ(env.e_rcptlist->ad_next, nullptr);
    EXPECT_NE(env.e_rcptlist->ad_flags & QCHECKED, 0);
    EXPECT_EQ(env.e_rcptcount, 1);
}

TEST_F(RecipientTest, FilesMustBeWritable) {
    std::string out = scratch.file("out", NOBODY, NOBODY, 0600);
    std::string x = scratch.file("x", NOBODY, NOBODY, 0700);
    EXPECT_EQ(send(out + ", " + x, &parent), 2);
    // Only the one with an execute bit fails.
    ASSERT_NE(env.e_rcptlist, nullptr);
    ASSERT_NE(env.e_rcptlist->ad_next, nullptr);
    EXPECT_EQ(env.e_rcptlist->ad_flags & QFAILED, QFAILED);
    EXPECT_EQ(env.e_rcptlist->ad_next->ad_flags & QFAILED, 0);
    EXPECT_EQ(env.e_rcptcount, 2);
}

// Recipients from the message's headers (-t) and Errors-To addresses
// (option l): only the message's own recipient headers count, not the
// configured ones, and of a resent message only its Resent- headers.
TEST_F(RecipientTest, EatheaderTakesRecipientsFromTheHeaders) {
    struct Case {
        const char *name;
        std::vector<const char *> headers;  // a leading "=" marks a configured one
        bool grabto;
        bool useerrorsto;
        const char *rcpts;   // the recipient list, as list() shows it
        const char *errors;  // the error list's addresses
    };
    const Case cases[] = {
        {"to cc and bcc", {"=Cc: conf@x", "To: a@x, b@x", "=To: gone@x", "Bcc: d@x", "Subject: s@x"},
         true, false, "b@x/8 a@x/8 d@x/8", ""},
        {"without -t", {"To: a@x", "Errors-To: e@x"}, false, false, "", ""},
        {"resent", {"To: a@x", "Resent-To: r@x", "Resent-Bcc: s@x"}, true, false,
         "r@x/8 s@x/8", ""},
        {"errors-to", {"To: a@x", "Errors-To: e@x, f@x"}, false, true, "", "f@x e@x"},
    };
    SavedGlobals saved{GrabTo, UseErrorsTo};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        env.e_flags = 0;
        GrabTo = c.grabto;
        UseErrorsTo = c.useerrorsto;
        for (const char *h : c.headers) {
            std::string line = h[0] == '=' ? h + 1 : h;
            chompheader(line.data(), h[0] == '=', &env);
        }
        // eatheader replaces the values of configured headers by their
        // expansion: both are freed at the end.
        std::set<char *> values;
        for (HeaderEntry *h = env.e_headers; h != nullptr; h = h->hd_next)
            values.insert(h->hd_value);
        // The macros eatheader defines refer to the envelope's own texts.
        SavedGlobals macros{env.e_macros};
        eatheader(&env, false);
        EXPECT_EQ(list(), c.rcpts);
        std::string errors;
        for (Address *a = env.e_errlist; a != nullptr; a = a->ad_next)
            errors += std::string(errors.empty() ? "" : " ") + a->ad_paddr;
        EXPECT_EQ(errors, c.errors);
        freelist(env.e_rcptlist);
        freelist(env.e_errlist);
        for (HeaderEntry *h = env.e_headers; h != nullptr;) {
            HeaderEntry *next = h->hd_next;
            values.insert(h->hd_value);
            free(const_cast<char *>(h->hd_name));
            free(h);
            h = next;
        }
        for (char *v : values)
            free(v);
        env.e_headers = nullptr;
        env.e_rcptcount = 0;
    }
}

}  // namespace
