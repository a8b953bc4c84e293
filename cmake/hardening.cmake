# The hardening every Debian daemon is built with (dpkg-buildflags' hardening=+all), set here so
# that any build of the agent has it, not only one made with Debian's flags: the agent runs as
# root and parses what comes over the network. A packager's own flags come first on the command
# line and are kept: a _FORTIFY_SOURCE level they chose is not redefined.
# The sanitizer builds leave it out: AddressSanitizer replaces the checked libc calls itself.
option(TOLVANIC_HARDEN "build with stack protector, _FORTIFY_SOURCE, PIE and full RELRO" ON)
if(NOT TOLVANIC_HARDEN OR NOT TOLVANIC_SANITIZE STREQUAL "")
  return()
endif()

include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong -fstack-clash-protection -Wformat
                    -Werror=format-security)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  add_compile_options(-fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  add_compile_options(-mbranch-protection=standard)
endif()
# _FORTIFY_SOURCE checks only optimised code (glibc warns at -O0): not in a Debug build.
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
if(NOT "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}}" MATCHES "_FORTIFY_SOURCE"
   AND NOT build_type STREQUAL "DEBUG")
  add_compile_definitions(_FORTIFY_SOURCE=2)
endif()
# Full RELRO: relocations resolved at start, then the tables made read-only.
add_link_options(-Wl,-z,relro -Wl,-z,now)
