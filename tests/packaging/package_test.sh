#!/usr/bin/env bash
# Builds the .deb from a build tree, unpacks it into a scratch root and checks what an operator
# gets: files, modes, the unit, the dependencies, the binary's hardening, lintian's verdict, the
# manual page as man renders it, and the maintainer scripts run through install, upgrade,
# removal and purge.
# Also checks `cmake --install`.
# The package's architecture is the one the binary was compiled for (a cross build's emulator,
# if given, runs it).
# Usage: package_test.sh BUILD_DIR [EMULATOR...]
set -euo pipefail

build=$1
shift
emulator=("$@")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# shellcheck source=check.sh
. "$(dirname "$0")/check.sh"

mode_is() { [ "$(stat -c %a "$1")" = "$2" ]; }
has_line() { grep -qxF -- "$2" "$1"; }

# cmake --install: the unit names the binary under the chosen prefix.
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
check "installed binary runs" "${emulator[@]}" "$prefix/bin/tolvanic-client" --help 2>/dev/null
check "TLS module installed where the binary looks for it" \
  test -f "$prefix/lib/tolvanic-client/tls.so"
check "unit installed" test -f "$prefix/lib/systemd/system/tolvanic-client.service"
check "unit runs the installed binary" has_line "$prefix/lib/systemd/system/tolvanic-client.service" \
  "ExecStart=$prefix/bin/tolvanic-client --config /etc/tolvanic-client/config.json"
check "example config installed" test -f "$prefix/share/doc/tolvanic-client/config.example.json"
check "unit reads the environment file under the prefix" \
  has_line "$prefix/lib/systemd/system/tolvanic-client.service" \
  "EnvironmentFile=-$prefix/etc/default/tolvanic-client"
check "environment file under the prefix" test -f "$prefix/etc/default/tolvanic-client"

# The package.
if ! cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  exit 1
fi
# Debian's name for the machine the binary was compiled for, and where its libraries live.
case $(readelf -h "$prefix/bin/tolvanic-client" | sed -n 's/^ *Machine: *//p') in
  "Advanced Micro Devices X86-64") arch=amd64 triplet=x86_64-linux-gnu ;;
  AArch64) arch=arm64 triplet=aarch64-linux-gnu ;;
  *) echo "FAIL: binary for an unknown machine" >&2; exit 1 ;;
esac
deb=$(ls "$scratch"/out/tolvanic-client_*_"$arch".deb)
root=$scratch/root
dpkg -x "$deb" "$root"
dpkg-deb -e "$deb" "$root/DEBIAN"
check "package architecture is $arch" [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ]

unit=$root/usr/lib/systemd/system/tolvanic-client.service
check "binary in /usr/bin, 0755" mode_is "$root/usr/bin/tolvanic-client" 755
check "TLS module in /usr/lib/tolvanic-client, 0644" \
  mode_is "$root/usr/lib/tolvanic-client/tls.so" 644
check "unit 0644" mode_is "$unit" 644
# Readiness and reload, and the one directory /etc keeps writable: the state file's.
for line in "Type=notify" "WatchdogSec=30s" "ExecReload=/bin/sh -c \"kill -HUP \$MAINPID\"" "Restart=on-failure" \
  "After=network-online.target" "Wants=network-online.target" "WantedBy=multi-user.target" \
  "ExecStart=/usr/bin/tolvanic-client --config /etc/tolvanic-client/config.json" \
  "ProtectSystem=full" "ReadWritePaths=/etc/tolvanic-client" \
  "EnvironmentFile=-/etc/default/tolvanic-client"; do
  check "unit has $line" has_line "$unit" "$line"
done
check "unit waits before a restart" grep -qE '^RestartSec=[1-9][0-9]*$' "$unit"
# systemd ignores a directive it cannot parse with only a log line: a misspelt one would leave
# that part of the sandbox silently off.
check "systemd parses every line of the unit" \
  [ -z "$(systemd-analyze security --offline=true "$unit" 2>&1 >/dev/null)" ]
check "example config under share/doc" \
  grep -q '"platform_url"' "$root/usr/share/doc/tolvanic-client/config.example.json"
check "the sandbox notes under share/doc" \
  grep -q '^# The unit.s sandbox' "$root/usr/share/doc/tolvanic-client/HARDENING.md"
check "in /etc only the service's environment file (an existing config is never replaced)" \
  [ "$(cd "$root" && find etc -type f)" = etc/default/tolvanic-client ]
check "the environment file is the one conffile" \
  [ "$(cat "$root/DEBIAN/conffiles")" = /etc/default/tolvanic-client ]
for script in postinst prerm postrm; do
  check "$script executable" mode_is "$root/DEBIAN/$script" 755
done

# The hardening every Debian daemon has: the binary as shipped (stripped) is what is checked.
# A sanitizer build is never shipped and leaves the hardening flags out, so it checks the rest.
if grep -qE '^TOLVANIC_SANITIZE:STRING=.+' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "hardening: not checked in a sanitizer build"
else
  hardening=$(hardening-check "$root/usr/bin/tolvanic-client" 2>&1) || true
  failed_before=$failed
  for feature in "Position Independent Executable" "Stack protected" \
    "Fortify Source functions" "Read-only relocations" "Immediate binding"; do
    check "hardening: $feature" grep -qE "^ $feature: yes" <<<"$hardening"
  done
  if [ "$failed" -gt "$failed_before" ]; then echo "$hardening" >&2; fi
  # The TLS module is position independent as any shared object is.
  hardening=$(hardening-check "$root/usr/lib/tolvanic-client/tls.so" 2>&1) || true
  failed_before=$failed
  for feature in "Stack protected" "Fortify Source functions" "Read-only relocations" \
    "Immediate binding"; do
    check "TLS module hardening: $feature" grep -qE "^ $feature: yes" <<<"$hardening"
  done
  if [ "$failed" -gt "$failed_before" ]; then echo "$hardening" >&2; fi
fi

# Debian's package checker: no error and no warning (an overridden tag would show as O:).
lintian_status=0
lintian_out=$(lintian --fail-on error,warning --display-info "$deb" 2>&1) || lintian_status=$?
echo "lintian $(dpkg-deb -f "$deb" Version) $arch:"
echo "$lintian_out" | sed 's/^/  /'
check "lintian passes the package" [ "$lintian_status" -eq 0 ]
check "lintian reports no error or warning" \
  [ -z "$(grep -E '^[EW]: ' <<<"$lintian_out")" ]

# The manual page as man renders it, with groff's warnings on: every option the program's
# usage lists, every configuration key the README lists, and the signals.
man_page=$root/usr/share/man/man8/tolvanic-client.8.gz
man_status=0
man_text=$(MANWIDTH=100 man --warnings -E UTF-8 -l "$man_page" 2>"$scratch/man.err") ||
  man_status=$?
check "man renders the page without warnings" [ "$man_status" -eq 0 -a ! -s "$scratch/man.err" ]
cat "$scratch/man.err" >&2
documented() { grep -qF -- "$1" <<<"$man_text"; }
for option in $("${emulator[@]}" "$root/usr/bin/tolvanic-client" --help 2>&1 |
  sed -n 's/^  -\([a-z-]*\).*/\1/p'); do
  check "man page documents --$option" documented "--$option"
done
for key in $(sed -n '/^## Configuration/,/^## /s/^| `\([a-z_]*\)` |.*/\1/p' \
  "$root/usr/share/doc/tolvanic-client/README.md"); do
  check "man page documents the key $key" documented "$key"
done
for text in "tolvanic-client - host-monitoring agent" SIGTERM SIGINT SIGHUP \
  "systemctl reload tolvanic-client" NOTIFY_SOCKET /etc/tolvanic-client/state.json \
  /var/lib/tolvanic-client/spool/ "EXIT STATUS"; do
  check "man page has $text" documented "$text"
done

# Every shared library the binary and its TLS module need comes from a package named in Depends.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in $(readelf -d "$root/usr/bin/tolvanic-client" "$root/usr/lib/tolvanic-client/tls.so" |
  sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u); do
  # The multiarch directories hold every library of the architecture (ldconfig's cache lists
  # only the build machine's).
  path=
  for dir in "/lib/$triplet" "/usr/lib/$triplet"; do
    if [ -e "$dir/$lib" ]; then path=$dir/$lib && break; fi
  done
  # dpkg knows a library by the path it shipped, which may be either side of a /lib symlink.
  owner=$({ dpkg -S "$path" || dpkg -S "$(readlink -f "$path")"; } 2>/dev/null | head -1 | cut -d: -f1)
  check "Depends names ${owner:-the owner of $lib}" grep -qwF -- "${owner:-?}" <<<"$depends"
done
# The HTTP client is the agent's own on cpp-httplib: nothing pulls libcurl in any more.
check "Depends has no libcurl" bash -c '! grep -q libcurl <<<"$1"' _ "$depends"
# OpenSSL is the module's alone: the binary itself never maps it.
check "binary does not link OpenSSL" bash -c \
  '! readelf -d "$1" | grep -qE "\[lib(ssl|crypto)\.so"' _ "$root/usr/bin/tolvanic-client"
check "Depends names libssl3" grep -qw libssl3 <<<"$depends"
# The commands' packages (ss), and the CA certificates HTTPS needs on a minimal system.
check "Depends names iproute2" grep -qw iproute2 <<<"$depends"
check "Recommends ca-certificates" [ "$(dpkg-deb -f "$deb" Recommends)" = ca-certificates ]

# The maintainer scripts, run as dpkg runs them, in a private mount namespace (needs root)
# whose /var/lib, /etc and /run are the test's: a scratch /var/lib, an overlay over /etc,
# and an empty /run where /run/systemd/system says systemd runs; the package's unit is laid
# over /usr/lib/systemd/system as dpkg would have unpacked it. systemctl and
# deb-systemd-invoke are stubs first in PATH that note their arguments; deb-systemd-helper is
# the real one, whose enablement state lives in the scratch /var/lib.
if [ "$(id -u)" -eq 0 ] && unshare -m --propagation private true 2>/dev/null; then
  m=$scratch/maint
  mkdir -p "$m/varlib" "$m/etc-up/tolvanic-client" "$m/etc-work" "$m/stubs"
  cp -a "$root/usr/lib/systemd/system" "$m/units"
  for stub in systemctl deb-systemd-invoke; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$stub" "$m/calls" >"$m/stubs/$stub"
    chmod 755 "$m/stubs/$stub"
  done
  maint() {  # maint SYSTEMD(yes|no) SCRIPT ARGS...: runs DEBIAN/SCRIPT as dpkg does; false when it fails
    : >"$m/calls"
    unshare -m --propagation private sh -c '
      m=$1 systemd=$2 script=$3
      shift 3
      mount --bind "$m/varlib" /var/lib &&
        mount -t overlay overlay -o "lowerdir=/etc,upperdir=$m/etc-up,workdir=$m/etc-work" /etc &&
        mount -t overlay overlay \
          -o "lowerdir=$m/units:/usr/lib/systemd/system" /usr/lib/systemd/system &&
        mount -t tmpfs tmpfs /run || exit 9
      if [ "$systemd" = yes ]; then mkdir -p /run/systemd/system; fi
      PATH="$m/stubs:$PATH" DPKG_MAINTSCRIPT_PACKAGE=tolvanic-client \
        DPKG_MAINTSCRIPT_NAME=$(basename "$script") sh "$script" "$@"' sh "$m" "$1" "$root/DEBIAN/$2" "${@:3}"
  }
  calls_are() { [ "$(cat "$m/calls")" = "$1" ]; }
  state_dir=$m/varlib/tolvanic-client
  etc_dir=$m/etc-up/tolvanic-client
  wants=$m/etc-up/systemd/system/multi-user.target.wants/tolvanic-client.service
  mask=$m/etc-up/systemd/system/tolvanic-client.service

  check "first install: postinst configure" maint yes postinst configure
  check "first install: state directory 0700" mode_is "$state_dir" 700
  check "first install: systemd reloaded, nothing started" \
    calls_are "systemctl --system daemon-reload"
  check "first install: the unit is not enabled" test ! -e "$wants" -a ! -L "$wants"
  # The operator enables the unit, as systemctl enable does.
  mkdir -p "$(dirname "$wants")"
  ln -s /usr/lib/systemd/system/tolvanic-client.service "$wants"
  chmod 0755 "$state_dir"
  echo '{}' >"$etc_dir/config.json"
  echo '{}' >"$etc_dir/state.json"
  echo '{}' >"$etc_dir/.state-12.tmp"
  mkdir -p "$state_dir/spool"
  echo '{}' >"$state_dir/tasks-cache.json"

  check "upgrade: prerm upgrade" maint yes prerm upgrade 0.3.4
  check "upgrade: prerm leaves the agent running" calls_are ""
  check "upgrade: postinst configure" maint yes postinst configure 0.3.2
  check "upgrade: a running agent restarts, a stopped one stays stopped" calls_are \
    "systemctl --system daemon-reload
deb-systemd-invoke try-restart tolvanic-client.service"
  check "upgrade: state directory back to 0700" mode_is "$state_dir" 700
  check "upgrade: the operator's enablement is kept" test -L "$wants"
  check "without systemd: postinst configure" maint no postinst configure 0.3.2
  check "without systemd: no systemctl" calls_are ""

  check "removal: prerm remove" maint yes prerm remove
  check "removal: the agent is stopped" calls_are "deb-systemd-invoke stop tolvanic-client.service"
  check "removal: postrm remove" maint yes postrm remove
  # deb-systemd-helper reloads systemd itself once it has masked the unit.
  check "removal: systemd reloaded" calls_are "systemctl daemon-reload
systemctl --system daemon-reload"
  check "removal: state kept" test -f "$state_dir/tasks-cache.json" -a -f "$etc_dir/state.json"
  check "removal: the unit is masked" [ "$(readlink "$mask")" = /dev/null ]
  check "reinstall: postinst configure" maint yes postinst configure 0.3.3
  check "reinstall: the mask is gone, the enablement kept" test ! -L "$mask" -a -L "$wants"
  check "removal again" maint yes postrm remove

  check "purge: postrm purge" maint yes postrm purge
  check "purge: cache and spool removed" test ! -e "$state_dir"
  check "purge: state file and its temporaries removed" \
    test ! -e "$etc_dir/state.json" -a ! -e "$etc_dir/.state-12.tmp"
  check "purge: the operator's configuration stays" test -f "$etc_dir/config.json"
  check "purge: the enablement and the mask are removed" \
    test ! -L "$wants" -a ! -L "$mask"
  check "purge again (nothing left to remove)" maint yes postrm purge
else
  echo "skipped: maintainer scripts (need root and unshare)"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
