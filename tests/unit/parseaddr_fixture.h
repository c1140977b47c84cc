// parseaddr_fixture.h - the fixture shared by the tests of address resolution
// and of rewriting for a mailer: a small configuration written to a temporary
// file and read with readcf, whose rules and mailers stand in for the
// process's during one case; a transcript that keeps every failure line with
// its code; a fake map class whose lookups fail for the time being.
//
// The operator set is fixed by the global environment of prescan_test.cpp
// (".:%@!^/[]" among others); a configuration here defines the same $o
// before its first rule, which changes nothing.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sysexits.h>
#include <unistd.h>

#include "address/map.h"
#include "address/parseaddr.h"
#include "config/macro.h"
#include "config/readcf.h"
#include "config/stab.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"

#include "cfreset.h"

namespace paddrtest {

// tempfaillookup - the lookup of the fake class: never found, try again later
inline char *tempfaillookup(Map *, char *, char **, int *status) {
    *status = EX_TEMPFAIL;
    return nullptr;
}
inline MapClass TempFailClass{"pafake", nullptr, 0, nullptr, tempfaillookup,
                              nullptr, nullptr,  nullptr};
inline char TempFailName[] = "pafake";
inline Map TempFailMap{&TempFailClass, TempFailName, MAP_DEFINED | MAP_OPEN, nullptr, nullptr,
                       nullptr,        nullptr,      0};

// The configuration of the case in force for its duration, with an envelope
// of its own as the current one.
class ConfigTest : public ::testing::Test {
protected:
    Envelope env{};
    const char *initialmacros[MAXMACROS] = {};
    const char *cfmacros[MAXMACROS] = {};
    RewriteRule *savedrules[MAXRWSETS] = {};
    Envelope *savedcurenv = nullptr;
    char savedopmode = 0;
    int savedloglevel = 0;
    unsigned char savedtrace[DEBUGFLAGS] = {};
    StabEntry *fakeentry = nullptr;
    Map *savedfakemap = nullptr;
    std::string dir;
    char *tsdata = nullptr;
    size_t tssize = 0;
    size_t tsseen = 0;

    // config - the text of the configuration file of the fixture
    virtual std::string config() const = 0;

    void SetUp() override {
        char tmpl[] = "/tmp/parseaddr_testXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;

        // The process's state the case replaces.
        savedcurenv = CurEnv;
        CurEnv = &env;
        initmacros(&env);
        memcpy(initialmacros, env.e_macros, sizeof initialmacros);
        memcpy(savedrules, RewriteRules, sizeof savedrules);
        memset(RewriteRules, 0, sizeof RewriteRules);
        savedopmode = OpMode;
        savedloglevel = LogLevel;
        memcpy(savedtrace, tTdvect, sizeof savedtrace);
        OpMode = 'm';
        LogLevel = 0;
        OutChannel = nullptr;
        Verbose = HoldErrs = QuickAbort = SuprErrs = false;
        ExitStat = EX_OK;
        Errors = 0;
        ConfigLevel = 0;
        FileName = nullptr;
        SpaceSub = ' ';
        fakeentry = stab("pafake", SYM_MAP, SYM_ENTER);
        savedfakemap = fakeentry->s_value.sv_map;
        fakeentry->s_value.sv_map = &TempFailMap;
        clearmailers();
        setupmaps();
        setupmailers();

        // The configuration, read without a report.
        std::string cf = dir + "/cf";
        FILE *fp = fopen(cf.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        fputs(config().c_str(), fp);
        fclose(fp);
        env.e_transcript = open_memstream(&tsdata, &tssize);
        readcf(cf.c_str(), true, &env);
        memcpy(cfmacros, env.e_macros, sizeof cfmacros);
        ASSERT_EQ(transcript(), "");
        ASSERT_EQ(ExitStat, EX_OK);
        LocalMailer = findmailer("local");
        ProgMailer = findmailer("prog");
        FileMailer = findmailer("*file*");
        InclMailer = findmailer("*include*");
        Errors = 0;
        MsgBuf[0] = '\0';
        errno = 0;
    }

    void TearDown() override {
        for (RewriteRule *head : RewriteRules) {
            while (head != nullptr) {
                RewriteRule *next = head->r_next;
                freevector(head->r_lhs);
                freevector(head->r_rhs);
                free(head);
                head = next;
            }
        }
        memcpy(RewriteRules, savedrules, sizeof savedrules);
        clearmailers();
        setupmailers();
        LocalMailer = ProgMailer = FileMailer = InclMailer = nullptr;
        if (fakeentry != nullptr)
            fakeentry->s_value.sv_map = savedfakemap;
        for (int i = 0; i < MAXMACROS; i++)
            if (cfmacros[i] != initialmacros[i])
                free(const_cast<char *>(cfmacros[i]));
        if (env.e_transcript != nullptr)
            fclose(env.e_transcript);
        free(tsdata);
        free(env.e_message);
        CurEnv = savedcurenv;
        OpMode = savedopmode;
        LogLevel = savedloglevel;
        ExitStat = EX_OK;
        Errors = 0;
        memcpy(tTdvect, savedtrace, sizeof savedtrace);
        std::filesystem::remove_all(dir);
    }

    // transcript - the failure lines reported since the last call
    std::string transcript() {
        fflush(env.e_transcript);
        std::string s(tsdata + tsseen, tssize - tsseen);
        tsseen = tssize;
        return s;
    }
};

}  // namespace paddrtest
