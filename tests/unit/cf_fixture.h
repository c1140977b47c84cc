// cf_fixture.h - the fixture of the tests that read configuration files of
// their own, and the resets they share.
//
// CfTest: the reader's globals at their start state, an envelope of its own
// as the current one with the built-in macros, no rules, precedences or
// mailers but the built-in ones, a temporary directory, and two memory
// streams: the output channel (what a terminal would see, output()) and the
// envelope's transcript (every failure line with its code, transcript()).
// readconfig() writes and reads a configuration; whatever it defined is
// released at the end, and the globals it touched are put back.
//
// ConfigTest: a CfTest whose configuration (config()) is read without a
// report before the case and stands in for the process's during it, with
// the mailer globals pointing at its mailers and a fake map class whose
// lookups fail for the time being ("pafake").
//
// The operator set is fixed by the global environment of prescan_test.cpp
// (".:%@!^/[]" among others); the fixture defines the same $o before the
// first rule, which changes nothing.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include "address/map.h"
#include "config/macro.h"
#include "config/readcf.h"
#include "config/stab.h"
#include "message/headers.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/trace.h"
#include "runtime/util.h"

#include "savedglobals.h"

// clearrules - release every compiled rule
inline void clearrules() {
    for (RewriteRule *&head : RewriteRules) {
        freerules(head);
        head = nullptr;
    }
}

// clearpriorities - release every precedence entry
inline void clearpriorities() {
    for (int i = 0; i < NumPriorities; i++)
        free(Priorities[i].p_name);
    NumPriorities = 0;
}

// clearmailers - release every mailer and unhook its symbol-table entry
inline void clearmailers() {
    for (MailerDef *&m : Mailer) {
        if (m == nullptr)
            continue;
        StabEntry *s = stab(m->md_name, SYM_MAILER, SYM_FIND);
        if (s != nullptr && s->s_value.sv_mailer == m)
            s->s_value.sv_mailer = nullptr;
        freemailer(m);
        m = nullptr;
    }
    NextMailer = 0;
}

// findmailer - the mailer declared under name, or null
inline MailerDef *findmailer(const char *name) {
    StabEntry *s = stab(name, SYM_MAILER, SYM_FIND);
    return s == nullptr ? nullptr : s->s_value.sv_mailer;
}

namespace cftest {

class CfTest : public ::testing::Test {
protected:
    Envelope env{};
    std::string dir;
    const char *initialmacros[MAXMACROS] = {};
    FILE *out = nullptr;
    char *outdata = nullptr;
    size_t outsize = 0;
    size_t outseen = 0;
    char *tsdata = nullptr;
    size_t tssize = 0;
    size_t tsseen = 0;
    SavedGlobals savedcf{CurEnv,  OutChannel,   OpMode,     LogLevel,     MaxHopCount,
                         tTdvect, RewriteRules, Priorities, NumPriorities};

    void SetUp() override {
        char tmpl[] = "/tmp/cf_testXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;

        CurEnv = &env;
        initmacros(&env);
        define('o', ".:%@!^/[]", &env);  // before the first rule of the process
        memcpy(initialmacros, env.e_macros, sizeof initialmacros);
        out = open_memstream(&outdata, &outsize);
        OutChannel = out;
        env.e_transcript = open_memstream(&tsdata, &tssize);

        OpMode = 'm';
        LogLevel = 0;
        Verbose = HoldErrs = QuickAbort = SuprErrs = false;
        ExitStat = EX_OK;
        Errors = 0;
        ConfigLevel = 0;
        FileName = nullptr;
        tTdvect[0] = tTdvect[37] = 0;
        errno = 0;

        // What other cases declared is put aside; the built-in maps and
        // mailers are declared afresh.
        memset(RewriteRules, 0, sizeof RewriteRules);
        NumPriorities = 0;
        clearmailers();
        setupmaps();
        setupmailers();
    }

    void TearDown() override {
        for (int i = 0; i < MAXMACROS; i++)
            if (env.e_macros[i] != initialmacros[i])
                free(const_cast<char *>(env.e_macros[i]));
        free(env.e_message);
        while (env.e_headers != nullptr) {
            HeaderEntry *next = env.e_headers->hd_next;
            free(const_cast<char *>(env.e_headers->hd_name));
            free(env.e_headers->hd_value);
            free(env.e_headers);
            env.e_headers = next;
        }
        clearrules();
        clearpriorities();
        clearmailers();
        setupmailers();
        savedcf.restore();
        if (out != nullptr)
            fclose(out);
        free(outdata);
        if (env.e_transcript != nullptr)
            fclose(env.e_transcript);
        free(tsdata);
        ConfigLevel = 0;
        ExitStat = EX_OK;
        Errors = 0;
        std::filesystem::remove_all(dir);
    }

    std::string path(const char *name) const { return dir + "/" + name; }

    // writefile - a file of this case with the given text and mode
    void writefile(const std::string &p, const std::string &text, mode_t mode = 0644) {
        FILE *fp = fopen(p.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        fputs(text.c_str(), fp);
        fclose(fp);
        chmod(p.c_str(), mode);
    }

    // readconfig - write text as the configuration file, read it, and
    // return what was reported on the output channel
    std::string readconfig(const std::string &text, bool safe = true) {
        std::string cf = path("cf");
        writefile(cf, text);
        readcf(cf.c_str(), safe, &env);
        return output();
    }

    // report - the expected report of line n of the configuration file
    std::string report(int n, const std::string &text) const {
        return path("cf") + ": line " + std::to_string(n) + ": " + text + "\n";
    }

    // output - what the output channel got since the last call
    std::string output() {
        fflush(out);
        std::string s(outdata + outseen, outsize - outseen);
        outseen = outsize;
        return s;
    }

    // transcript - the failure lines reported since the last call
    std::string transcript() {
        fflush(env.e_transcript);
        std::string s(tsdata + tsseen, tssize - tsseen);
        tsseen = tssize;
        return s;
    }
};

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

class ConfigTest : public CfTest {
protected:
    const char *cfmacros[MAXMACROS] = {};
    StabEntry *fakeentry = nullptr;
    Map *savedfakemap = nullptr;
    SavedGlobals savedresolution{SpaceSub, LocalMailer, ProgMailer, FileMailer, InclMailer};

    // config - the text of the configuration file of the fixture
    virtual std::string config() const = 0;

    void SetUp() override {
        CfTest::SetUp();
        if (HasFatalFailure())
            return;
        SpaceSub = ' ';
        fakeentry = stab("pafake", SYM_MAP, SYM_ENTER);
        savedfakemap = fakeentry->s_value.sv_map;
        fakeentry->s_value.sv_map = &TempFailMap;

        // The configuration, read without a report.
        std::string reported = readconfig(config());
        memcpy(cfmacros, env.e_macros, sizeof cfmacros);
        ASSERT_EQ(reported, "");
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
        // The macros a case defined are its own: only those of the
        // configuration are released.
        memcpy(env.e_macros, cfmacros, sizeof cfmacros);
        if (fakeentry != nullptr)
            fakeentry->s_value.sv_map = savedfakemap;
        CfTest::TearDown();
    }
};

}  // namespace cftest
