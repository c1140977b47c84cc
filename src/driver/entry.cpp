// entry.cpp - the process entry point.  Everything else, the start-up
// sequence included, lives in the library so that tests can link it.
#include "driver/main.h"

int main(int argc, char **argv, char **envp) {
    return quorvane_main(argc, argv, envp);
}
