// cfreset.h - for tests that read configurations of their own: release
// what a configuration declared (rules, precedences, mailers), so that the
// next case starts from nothing, and find a mailer by name.
#pragma once

#include <cstdlib>

#include "config/readcf.h"
#include "config/stab.h"
#include "runtime/quorvane.h"

// freevector - release a token or argument vector and its strings
inline void freevector(char **vp) {
    if (vp == nullptr)
        return;
    for (char **p = vp; *p != nullptr; p++)
        free(*p);
    free(vp);
}

// clearrules - release every compiled rule
inline void clearrules() {
    for (RewriteRule *&head : RewriteRules) {
        while (head != nullptr) {
            RewriteRule *next = head->r_next;
            freevector(head->r_lhs);
            freevector(head->r_rhs);
            free(head);
            head = next;
        }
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
        free(m->md_name);
        free(m->md_path);
        freevector(m->md_argv);
        free(m->md_eol);
        free(m->md_execdir);
        free(m);
        m = nullptr;
    }
    NextMailer = 0;
}

// findmailer - the mailer declared under name, or null
inline MailerDef *findmailer(const char *name) {
    StabEntry *s = stab(name, SYM_MAILER, SYM_FIND);
    return s == nullptr ? nullptr : s->s_value.sv_mailer;
}
