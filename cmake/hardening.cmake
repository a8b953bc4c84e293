# The hardening every Debian daemon is built with (dpkg-buildflags' hardening=+all), set here so
# that any build of the agent has it, not only one made with Debian's flags: the agent runs as
# root and parses what comes over the network. A packager's own flags come first on the command
# line and are kept: a _FORTIFY_SOURCE level they chose is not redefined.
# TOLVANIC_HARDEN_OPTIONS holds the compile options for the shipped code (src/, added by the top
# CMakeLists.txt); test and tool programs do without them, as fortified headers would make a
# test's deliberately ignored read() a warning. The link options hold for every program.
# The sanitizer builds leave it all out: AddressSanitizer replaces the checked libc calls itself.
option(TOLVANIC_HARDEN "build with stack protector, _FORTIFY_SOURCE, PIE and full RELRO" ON)
set(TOLVANIC_HARDEN_OPTIONS "")
if(NOT TOLVANIC_HARDEN OR NOT TOLVANIC_SANITIZE STREQUAL "")
  return()
endif()

include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

list(APPEND TOLVANIC_HARDEN_OPTIONS -fstack-protector-strong -fstack-clash-protection -Wformat
     -Werror=format-security)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  list(APPEND TOLVANIC_HARDEN_OPTIONS -fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  list(APPEND TOLVANIC_HARDEN_OPTIONS -mbranch-protection=standard)
endif()
# _FORTIFY_SOURCE checks only optimised code (glibc warns at -O0): not in a Debug build.
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
if(NOT "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}}" MATCHES "_FORTIFY_SOURCE"
   AND NOT build_type STREQUAL "DEBUG")
  list(APPEND TOLVANIC_HARDEN_OPTIONS -D_FORTIFY_SOURCE=2)
endif()
# Full RELRO: relocations resolved at start, then the tables made read-only.
add_link_options(-Wl,-z,relro -Wl,-z,now)
