// recipient.cpp - recipient expansion.  So far this file holds the search
// for the controlling address of a recipient, the record whose user and
// group ids stand for it when its files and programs are handled.
//
// Error policy: nothing here can fail or report.  No function returns static
// storage.
#include "recipients/recipient.h"

#include "runtime/quorvane.h"

// getctladdr - the controlling address of a: the nearest record, walking
// ad_alias from a itself, that has QHAVEUID; null when there is none
Address *getctladdr(Address *a) {
    while (a != nullptr && (a->ad_flags & QHAVEUID) == 0)
        a = a->ad_alias;
    return a;
}
