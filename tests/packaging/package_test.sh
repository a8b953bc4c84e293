#!/usr/bin/env bash
# Builds the .deb from a build tree, unpacks it into a scratch root and checks what an operator
# gets: files, modes, the unit, the dependencies and the postinst. Also checks `cmake --install`.
# The package's architecture is the one the binary was compiled for (a cross build's emulator,
# if given, runs it).
# Usage: package_test.sh BUILD_DIR [EMULATOR...]
set -euo pipefail

build=$1
shift
emulator=("$@")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
passed=0
failed=0

check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $what" >&2
  fi
}

mode_is() { [ "$(stat -c %a "$1")" = "$2" ]; }
has_line() { grep -qxF -- "$2" "$1"; }

# cmake --install: the unit names the binary under the chosen prefix.
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
check "installed binary runs" "${emulator[@]}" "$prefix/bin/tolvanic-client" --help 2>/dev/null
check "unit installed" test -f "$prefix/lib/systemd/system/tolvanic-client.service"
check "unit runs the installed binary" has_line "$prefix/lib/systemd/system/tolvanic-client.service" \
  "ExecStart=$prefix/bin/tolvanic-client --config /etc/tolvanic-client/config.json"
check "example config installed" test -f "$prefix/share/doc/tolvanic-client/config.example.json"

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
check "unit 0644" mode_is "$unit" 644
# Readiness and reload, and the one directory /etc keeps writable: the state file's.
for line in "Type=notify" "ExecReload=/bin/kill -HUP \$MAINPID" "Restart=on-failure" \
  "After=network-online.target" "Wants=network-online.target" "WantedBy=multi-user.target" \
  "ExecStart=/usr/bin/tolvanic-client --config /etc/tolvanic-client/config.json" \
  "ProtectSystem=full" "ReadWritePaths=/etc/tolvanic-client"; do
  check "unit has $line" has_line "$unit" "$line"
done
check "unit waits before a restart" grep -qE '^RestartSec=[1-9][0-9]*$' "$unit"
# systemd ignores a directive it cannot parse with only a log line: a misspelt one would leave
# that part of the sandbox silently off.
check "systemd parses every line of the unit" \
  [ -z "$(systemd-analyze security --offline=true "$unit" 2>&1 >/dev/null)" ]
check "example config under share/doc" \
  grep -q '"platform_url"' "$root/usr/share/doc/tolvanic-client/config.example.json"
check "nothing shipped in /etc (an existing config is never replaced)" test ! -e "$root/etc"
check "no conffiles" test ! -e "$root/DEBIAN/conffiles"
check "postinst executable" mode_is "$root/DEBIAN/postinst" 755

# Every shared library the binary needs comes from a package named in Depends.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in $(readelf -d "$root/usr/bin/tolvanic-client" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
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

# postinst, run against a scratch /var/lib in a private mount namespace (needs root).
if [ "$(id -u)" -eq 0 ] && unshare -m --propagation private true 2>/dev/null; then
  mkdir -p "$scratch/varlib/tolvanic-client"
  chmod 0755 "$scratch/varlib/tolvanic-client"
  mkdir -p "$scratch/varlib2"
  for dir in "$scratch/varlib2" "$scratch/varlib"; do
    mode=$(unshare -m --propagation private sh -c \
      'mount --bind "$1" /var/lib && sh "$2" configure && stat -c %a /var/lib/tolvanic-client' \
      sh "$dir" "$root/DEBIAN/postinst")
    check "postinst leaves /var/lib/tolvanic-client 0700 (from $(basename "$dir"))" [ "$mode" = 700 ]
  done
else
  echo "skipped: postinst run (needs root and unshare)"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
