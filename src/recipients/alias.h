// alias.h - aliases, owner lists, alias databases and forward files.
#pragma once

#include <cstdio>

struct Address;
struct Envelope;
struct Map;

// setalias - declare alias databases from the value of option A
void setalias(char *value);
// aliaslookup - the value of name in the first open alias database that has it
char *aliaslookup(char *name, Envelope *e);
// alias - expand a local address through the alias databases
void alias(Address *a, Address **sendq, Envelope *e);
// aliaswait - wait for a complete database, rebuild it when out of date
bool aliaswait(Map *map, const char *ext, bool opened);
// rebuildaliases - rebuild the database of map from its alias file
void rebuildaliases(Map *map, bool automatic);
// readaliases - read an alias file into map through its store operation
void readaliases(Map *map, FILE *af, bool automatic);
// forward - search the forward files of a local user
void forward(Address *user, Address **sendq, Envelope *e);
