# dependencies.cmake - what the build needs from the system, checked when
# CMake configures, so that a missing package stops the configure with the
# Debian package to install rather than a compile or link error later.
# Included from the top-level CMakeLists.txt before any target is defined.

include(CheckCXXSourceCompiles)
include(CheckCXXSymbolExists)
include(CMakePushCheckState)

# quorvane_require(VAR MESSAGE) - stop the configure with MESSAGE unless
# the check that set VAR passed.  A failed result is dropped from the cache,
# so that the next configure, after the package is installed, checks again.
function(quorvane_require var message)
  if(NOT ${var})
    unset(${var} CACHE)
    message(FATAL_ERROR "${message}")
  endif()
endfunction()

cmake_push_check_state(RESET)

# The ndbm interface of GNU dbm, for the alias database and the dbm maps:
# first the header alone (compiled, not linked), then the libraries.  The
# header declares no C linkage of its own.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
check_cxx_source_compiles([[
extern "C" {
#include <ndbm.h>
}
#include <fcntl.h>
DBM *openaliases() { return dbm_open("aliases", O_RDONLY, 0); }
]] QUORVANE_HAVE_NDBM_H)
quorvane_require(QUORVANE_HAVE_NDBM_H
  "The ndbm header ndbm.h with dbm_open is missing: install the Debian package libgdbm-compat-dev")
unset(CMAKE_TRY_COMPILE_TARGET_TYPE)

set(CMAKE_REQUIRED_LIBRARIES gdbm_compat gdbm)
check_cxx_source_compiles([[
extern "C" {
#include <ndbm.h>
}
#include <fcntl.h>
int main() {
    DBM *db = dbm_open("aliases", O_RDONLY, 0);
    if (db != nullptr)
        dbm_close(db);
    return 0;
}
]] QUORVANE_HAVE_GDBM_COMPAT)
quorvane_require(QUORVANE_HAVE_GDBM_COMPAT
  "A program calling dbm_open does not link with -lgdbm_compat -lgdbm: install the Debian package libgdbm-compat-dev (it brings libgdbm-dev)")

# The resolver library, for the MX and host lookups.
set(CMAKE_REQUIRED_LIBRARIES resolv)
check_cxx_source_compiles([[
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>
int main() {
    unsigned char answer[NS_PACKETSZ];
    char name[NS_MAXDNAME];
    int n = res_query("example.org", ns_c_in, ns_t_mx, answer, sizeof answer);
    if (n < 0)
        n = res_search("example", ns_c_in, ns_t_mx, answer, sizeof answer);
    if (n > NS_HFIXEDSZ)
        dn_expand(answer, answer + n, answer + NS_HFIXEDSZ, name, sizeof name);
    return 0;
}
]] QUORVANE_HAVE_RESOLV)
quorvane_require(QUORVANE_HAVE_RESOLV
  "res_query, res_search and dn_expand do not link with -lresolv: install the Debian package libc6-dev")

# What only the GNU C library offers: the system's own error texts without
# an "Unknown error" fallback (for errstring), and the read pointers of a
# stdio stream, which tell the line reader whether input is buffered.
unset(CMAKE_REQUIRED_LIBRARIES)
check_cxx_symbol_exists(strerrordesc_np "cstring" QUORVANE_HAVE_STRERRORDESC_NP)
quorvane_require(QUORVANE_HAVE_STRERRORDESC_NP
  "strerrordesc_np is missing: Quorvane needs the GNU C library, version 2.32 or later (Debian package libc6-dev)")

check_cxx_source_compiles([[
#include <cstdio>
int main() {
    FILE *fp = stdin;
    return fp->_IO_read_ptr < fp->_IO_read_end;
}
]] QUORVANE_HAVE_IO_READ_PTR)
quorvane_require(QUORVANE_HAVE_IO_READ_PTR
  "The FILE structure has no _IO_read_ptr and _IO_read_end: Quorvane needs the GNU C library (Debian package libc6-dev)")

cmake_pop_check_state()

# GoogleTest for the unit tests, when they are built.
if(BUILD_TESTING)
  find_package(GTest)
  if(NOT GTest_FOUND)
    message(FATAL_ERROR "GoogleTest is missing: install the Debian package libgtest-dev, "
                        "or configure with -DBUILD_TESTING=OFF to build without the tests")
  endif()
endif()
