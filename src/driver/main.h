// main.h - the program driver: command line, start-up, run modes and the
// orderly end of a process.
#pragma once

// quorvane_main - the whole start-up sequence; returns only its exit status
int quorvane_main(int argc, char **argv, char **envp);
// argfixup - supply the missing values of -C, -q and -d before parsing
void argfixup(int argc, char **argv);
// intsig - handler for SIGINT, SIGHUP and SIGTERM
void intsig(int sig);
// sigusr1 - handler for SIGUSR1: the state dump
void sigusr1(int sig);
// dumpstate - write the process's state to the system log
void dumpstate(const char *when);
