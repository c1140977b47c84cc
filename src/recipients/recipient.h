// recipient.h - recipient expansion: entering parsed addresses into an
// envelope's recipient list and finding the user on whose behalf files and
// programs of an address are handled.
#pragma once

struct Address;

// getctladdr - the controlling address of a: the nearest record, walking
// ad_alias from a itself, that has QHAVEUID; null when there is none
Address *getctladdr(Address *a);
