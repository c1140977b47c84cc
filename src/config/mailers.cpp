// mailers.cpp - mailer definitions: the fields of an M line, the built-in
// mailers prog, *file* and *include*, argument vectors and the debug line of
// a mailer.
//
// Error policy: a malformed M line is reported with syserr and the mailer is
// not declared.

#include "config/readcf.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/cfparse.h"
#include "config/stab.h"
#include "runtime/err.h"
#include "runtime/quorvane.h"
#include "runtime/util.h"

// --- Mailer definitions ----------------------------------------------------------

constexpr int MAXARGVWORDS = 40;         // words of a mailer's argument vector
constexpr int DEFAULT_LINELIMIT = 990;   // line limit implied by flag L

// The built-in mailers, in the order that gives them the numbers 0 to 2;
// "$" is a macro reference as in the configuration file.
static const char *const BuiltinMailers[] = {
    "prog, P=/bin/sh, F=lsD, A=sh -c $u",
    "*file*, P=/dev/null, F=lsDFMPEu, A=FILE",
    "*include*, P=/dev/null, F=su, A=INCLUDE",
};

// freemailer - release a mailer record and everything it owns
void freemailer(MailerDef *m) {
    free(m->md_name);
    free(m->md_path);
    freevector(m->md_argv);
    free(m->md_eol);
    free(m->md_execdir);
    free(m);
}

// setrulesets - "n" or "n/m" into the envelope and header rulesets; false
// (reported) for a number outside 0 to 99
static bool setrulesets(const char *value, int16_t *envrs, int16_t *hdrrs) {
    const char *p = value;
    int first = cfnumber(&p);
    int second = first;
    if (*p == '/') {
        p++;
        second = cfnumber(&p);
    }
    if (first < 0 || first >= MAXRWSETS || second < 0 || second >= MAXRWSETS) {
        errno = 0;
        syserr("invalid rewrite set, %d max", MAXRWSETS);
        return false;
    }
    *envrs = static_cast<int16_t>(first);
    *hdrrs = static_cast<int16_t>(second);
    return true;
}

// replacestr - free *field and set it to a copy of value
static void replacestr(char **field, const char *value) {
    free(*field);
    *field = newstr(value);
}

// setmailerfield - store one field of an M line; false when the line is
// to be abandoned (reported)
static bool setmailerfield(MailerDef *m, int field, const char *value) {
    switch (field) {
    case 'P':
        replacestr(&m->md_path, value);
        break;
    case 'A':
        freevector(m->md_argv);
        m->md_argv = makeargv(value);
        break;
    case 'F':
        for (const char *p = value; *p != '\0'; p++) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (c < 0x80 && !isspace(c))  // the set holds 7-bit letters only
                setbitn(c, m->md_flags);
        }
        break;
    case 'S':
        return setrulesets(value, &m->md_envsender_rs, &m->md_hdrsender_rs);
    case 'R':
        return setrulesets(value, &m->md_envrcpt_rs, &m->md_hdrrcpt_rs);
    case 'E':
        replacestr(&m->md_eol, value);
        break;
    case 'M': {
        const char *p = value;
        m->md_maxsize = cflong(&p);
        break;
    }
    case 'L': {
        const char *p = value;
        m->md_linelimit = cfnumber(&p);
        break;
    }
    case 'D':
        replacestr(&m->md_execdir, value);
        break;
    default:
        break;  // other letters are accepted and ignored
    }
    return true;
}

// makemailer - declare a mailer from the text of an M line without its
// "M"; a faulty line is reported and declares nothing
void makemailer(char *line) {
    auto *m = xnew<MailerDef>();
    m->md_eol = newstr("\n");

    // NAME: up to the first comma or white space.
    char *p = line;
    while (*p != '\0' && *p != ',' && !isspacechar(*p))
        p++;
    if (*p != '\0')
        *p++ = '\0';
    m->md_name = newstr(line);

    // FIELDS: letter, further letters, "=", the value.
    const char *fp = p;
    for (;;) {
        while (*fp == ',' || isspacechar(*fp))
            fp++;
        if (*fp == '\0')
            break;
        int field = static_cast<unsigned char>(*fp);
        while (*fp != '\0' && *fp != '=' && *fp != ',')
            fp++;
        if (*fp != '=') {
            errno = 0;
            syserr("mailer %s: `=' expected", m->md_name);
            freemailer(m);
            return;
        }
        fp++;
        while (isspacechar(*fp))
            fp++;
        const char *value = munchstring(fp, &fp);
        if (!setmailerfield(m, field, value)) {
            freemailer(m);
            return;
        }
    }

    // DEFAULTS AND REQUIRED FIELDS.
    if (bitnset('L', m->md_flags)) {
        if (m->md_linelimit == 0)
            m->md_linelimit = DEFAULT_LINELIMIT;
        if (ConfigLevel < 2)
            setbitn('7', m->md_flags);
    }
    if (m->md_argv == nullptr) {
        errno = 0;
        syserr("M%s: A= argument required", m->md_name);
        freemailer(m);
        return;
    }
    if (m->md_path == nullptr) {
        errno = 0;
        syserr("M%s: P= argument required", m->md_name);
        freemailer(m);
        return;
    }
    if (NextMailer >= MAXMAILERS) {
        errno = 0;
        syserr("too many mailers defined (%d max)", MAXMAILERS);
        freemailer(m);
        return;
    }

    // ENTRY: a redefinition takes over the number of the mailer it replaces.
    StabEntry *s = stab(m->md_name, SYM_MAILER, SYM_ENTER);
    if (MailerDef *old = s->s_value.sv_mailer; old != nullptr) {
        m->md_number = old->md_number;
        freemailer(old);
    } else {
        m->md_number = static_cast<int16_t>(NextMailer++);
    }
    Mailer[m->md_number] = m;
    s->s_value.sv_mailer = m;
}

// setupmailers - declare the built-in mailers prog, *file* and *include*
void setupmailers() {
    for (const char *def : BuiltinMailers) {
        char buf[MAXLINE];
        size_t n = 0;
        for (const char *p = def; *p != '\0' && n + 1 < sizeof buf; p++)
            buf[n++] = *p == '$' ? static_cast<char>(META_MACRO) : *p;
        buf[n] = '\0';
        makemailer(buf);
    }
}

// makeargv - a new vector of copies of the first 40 words of text, ending
// with null; further words are ignored
char **makeargv(const char *text) {
    char *words[MAXARGVWORDS + 1];
    int n = 0;
    const char *p = text;
    while (n < MAXARGVWORDS) {
        while (isspacechar(*p))
            p++;
        if (*p == '\0')
            break;
        const char *start = p;
        while (*p != '\0' && !isspacechar(*p))
            p++;
        size_t len = static_cast<size_t>(p - start);
        words[n] = static_cast<char *>(xalloc(static_cast<long>(len + 1)));
        memcpy(words[n], start, len);
        words[n][len] = '\0';
        n++;
    }
    words[n] = nullptr;
    auto **av = static_cast<char **>(xalloc(static_cast<long>((n + 1) * sizeof(char *))));
    memcpy(av, words, (static_cast<size_t>(n) + 1) * sizeof(char *));
    return av;
}

// printmailer - the debug line of one mailer
void printmailer(MailerDef *m) {
    printf("mailer %d (%s): P=%s S=%d/%d R=%d/%d M=%ld F=", m->md_number, m->md_name,
           m->md_path, m->md_envsender_rs, m->md_hdrsender_rs, m->md_envrcpt_rs,
           m->md_hdrrcpt_rs, m->md_maxsize);
    for (int c = 0; c < 128; c++)
        if (bitnset(c, m->md_flags))
            putchar(c);
    printf(" E=");
    xputs(m->md_eol);
    if (m->md_argv != nullptr) {
        printf(" A=");
        for (char **av = m->md_argv; *av != nullptr; av++) {
            if (av != m->md_argv)
                printf(" ");
            xputs(*av);
        }
    }
    printf("\n");
}
