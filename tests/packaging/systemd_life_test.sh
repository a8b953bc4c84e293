#!/usr/bin/env bash
# The package's whole life under a real systemd: boots a Debian 12 system with systemd as its
# init in a container (systemd-nspawn, sharing the host's network so the agent reaches a
# development platform on the host's loopback) and drives the built .deb as an operator
# would: install, --init, start, status, the journal's priorities, reload, a watchdog
# restart, an upgrade, removal and purge. Each step is asserted.
#
# The Debian root is made once by debootstrap and kept in TOLVANIC_TEST_CACHE (default
# /var/cache/tolvanic-client-tests), under a name that changes with the packages it holds;
# each run boots it with a throw-away overlay, so the cached root is never changed.
# Exits 77 (skipped) with the reason when the machine cannot run it.
# Usage: systemd_life_test.sh BUILD_DIR
set -euo pipefail

build=$1
skip() {
  echo "skipped: $*"
  exit 77
}

[ "$(id -u)" -eq 0 ] || skip "needs root (containers and package installs)"
for tool in systemd-nspawn debootstrap nsenter cpack dpkg-deb flock; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/setup installs it)"
done
unshare --mount --pid --fork true 2>/dev/null || skip "cannot make namespaces here"

scratch=$(mktemp -d)
nspawn_pid=
platform_pid=
cleanup() {
  # nspawn takes SIGTERM as a request to power the container off.
  if [ -n "$nspawn_pid" ] && kill -TERM "$nspawn_pid" 2>/dev/null; then
    for _ in $(seq 60); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.5; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
  fi
  if [ -n "$platform_pid" ]; then kill "$platform_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# shellcheck source=check.sh
. "$(dirname "$0")/check.sh"
fatal() {
  echo "FAIL: $*" >&2
  exit 1
}
# wait_for SECONDS COMMAND...: true once the command succeeds, false when time runs out.
wait_for() {
  local until=$((SECONDS + $1))
  shift
  while ! "$@"; do
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.5
  done
}

# The packages: the build's, and the same one with a newer version for the upgrade.
debs=$scratch/debs
if ! cpack --config "$build/CPackConfig.cmake" -B "$scratch/cpack" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fatal "cpack"
fi
mkdir -p "$debs"
deb=$(ls "$scratch"/cpack/tolvanic-client_*_amd64.deb 2>/dev/null) || skip "no amd64 package"
cp "$deb" "$debs/old.deb"
version=$(dpkg-deb -f "$deb" Version)
new_version=$version+1
dpkg-deb -R "$deb" "$scratch/repack"
sed -i "s/^Version: .*/Version: $new_version/" "$scratch/repack/DEBIAN/control"
dpkg-deb --root-owner-group -b "$scratch/repack" "$debs/new.deb" >/dev/null

# The cached root: systemd as init, the package's dependencies, and procps (every standard
# Debian system has it). Named after what it holds, so a new dependency makes a new root.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/ //g' | sort -u |
  paste -sd, -)
include=systemd,systemd-sysv,dbus,procps,$depends
cache=${TOLVANIC_TEST_CACHE:-/var/cache/tolvanic-client-tests}
image=$cache/bookworm-$(printf '1 %s' "$include" | sha256sum | cut -c1-12)
mkdir -p "$cache"
(
  flock 9
  if [ ! -e "$image/.complete" ]; then
    echo "making the Debian 12 root $image (once; a few minutes)"
    rm -rf "$image.partial"
    if ! debootstrap --variant=minbase --include="$include" bookworm "$image.partial" \
      http://deb.debian.org/debian >"$scratch/debootstrap.log" 2>&1; then
      tail -5 "$scratch/debootstrap.log" >&2
      rm -rf "$image.partial"
      exit 3
    fi
    touch "$image.partial/.complete"
    rm -rf "$image"
    mv "$image.partial" "$image"
  fi
) 9>"$cache/.lock" || skip "debootstrap could not make the Debian root (is a Debian mirror reachable?)"

# The development platform on the host's loopback; the container shares the network.
token=life-token-$$
"$build/tools/devplatform/tolvanic-devplatform" --token "$token" --port 0 \
  >"$scratch/platform.log" 2>&1 &
platform_pid=$!
wait_for 30 grep -q 'listening on' "$scratch/platform.log" || fatal "the development platform did not start"
platform_url=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$scratch/platform.log" | head -1)

# Boot. --volatile=overlay: the cached root read-only under a tmpfs the container writes to.
systemd-nspawn --register=no --keep-unit --boot --volatile=overlay -D "$image" \
  --machine="tolvanic-life-$$" --bind-ro="$debs:/debs" >"$scratch/console.log" 2>&1 &
nspawn_pid=$!
leader=
find_leader() {
  leader=$(ps -o pid= --ppid "$nspawn_pid" | tr -d ' ' | head -1)
  [ -n "$leader" ] && [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ]
}
wait_for 60 find_leader || { tail -20 "$scratch/console.log" >&2; fatal "the container did not boot"; }
# Runs a command inside the container, with none of this process's environment.
ct() { nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
booted() { [[ "$(ct systemctl is-system-running 2>/dev/null)" =~ ^(running|degraded)$ ]]; }
wait_for 120 booted || { tail -20 "$scratch/console.log" >&2; fatal "systemd did not reach multi-user"; }

unit=tolvanic-client.service
prop() { ct systemctl show -p "$1" --value "$unit"; }
journal() { ct journalctl -u "$unit" --no-pager -o cat "$@"; }
journal_has() { journal "${@:2}" | grep -qF -- "$1"; }
# Where the maintainer scripts track the operator's enablement with Debian's helper
# (deb-systemd-helper), purge also removes it.
dpkg-deb -e "$deb" "$scratch/control"
helper=no
if grep -q deb-systemd-helper "$scratch/control/postinst"; then helper=yes; fi
enablement=/etc/systemd/system/multi-user.target.wants/$unit

# Install: the unit is there, neither enabled nor started (there is no configuration yet);
# enabling it is the operator's step.
check "install" ct dpkg -i /debs/old.deb
check "install: unit known" [ "$(prop LoadState)" = loaded ]
check "install: not started without a configuration" [ "$(prop ActiveState)" = inactive ]
check "install: not enabled by the package" [ "$(ct systemctl is-enabled "$unit" || true)" = disabled ]
check "the operator enables it" ct systemctl enable --quiet "$unit"

# --init, then a configuration with short intervals and one key the agent does not know,
# whose warning the journal should file as such.
check "--init writes the configuration" \
  ct tolvanic-client --init --platform-url "$platform_url" --token "$token"
check "--init: configuration mode 0600" [ "$(ct stat -c %a /etc/tolvanic-client/config.json)" = 600 ]
ct sh -c "umask 077 && cat >/etc/tolvanic-client/config.json" <<EOF
{"platform_url": "$platform_url", "token": "$token", "heartbeat_interval_seconds": 2,
 "report_interval_seconds": 3, "colour": "blue"}
EOF

# Start: systemctl returns once the agent said READY=1.
started=$SECONDS
check "start" ct systemctl start "$unit"
check "start: active" [ "$(ct systemctl is-active "$unit")" = active ]
check "start: ready (the manager saw READY=1)" [ "$(prop SubState)" = running ]
check "start: watchdog set" [ "$(prop WatchdogUSec)" = 30s ]
pid=$(prop MainPID)
echo "started in $((SECONDS - started)) s, main pid $pid"

# Status: the line the agent sends after each cycle and heartbeat.
status_sent() { [[ "$(prop StatusText)" =~ ^cycle\ [0-9]+:\ [0-9]+\ results\ sent ]]; }
check "status: a cycle's results sent" wait_for 30 status_sent
status_shown() {
  ct systemctl status --no-pager "$unit" | grep -q 'Status: "cycle [0-9]*: .* heartbeat .* kept · last error'
}
check "status: shown by systemctl status" status_shown
echo "status: $(prop StatusText)"

# The journal's priorities: the warning at warning, progress lines below it.
check "journal: the warning found by -p warning" \
  journal_has 'WARNING: config: unknown key "colour" ignored' -p warning
check "journal: progress lines are not warnings" bash -c '! grep -q "evidence sent OK" <<<"$1"' _ \
  "$(journal -p warning)"
check "journal: progress lines logged as info" journal_has "evidence sent OK" -p info

# Reload: a task fetch at once, no restart; the configuration changed on disk is named.
ct sh -c 'printf "\n" >>/etc/tolvanic-client/config.json'
updates() { journal | grep -c "monitors updated:" || true; }
before=$(updates)
check "reload" ct systemctl reload "$unit"
fetched() { [ "$(updates)" -gt "$before" ]; }
check "reload: tasks fetched at once" wait_for 20 fetched
check "reload: no restart" [ "$(prop MainPID)" = "$pid" ]
check "reload: the changed configuration named, as a warning" \
  journal_has "configuration changed on disk; restart to apply it" -p warning

# Watchdog: a stopped agent sends no pings; systemd kills and restarts it.
restarts=$(prop NRestarts)
ct kill -STOP "$pid"
restarted() { [ "$(prop NRestarts)" -gt "$restarts" ] && [ "$(prop ActiveState)" = active ]; }
check "watchdog: a stopped agent is restarted" wait_for 90 restarted
check "watchdog: the timeout is in the journal" journal_has "Watchdog timeout"
check "watchdog: the agent said which loops made no progress" \
  journal_has "ERROR: watchdog: ended by the service manager"
check "watchdog: a new process" [ "$(prop MainPID)" != "$pid" ]
check "watchdog: the new process has the identity" journal_has "already registered: server_id="
pid=$(prop MainPID)
echo "--- the watchdog restart as the journal tells it"
ct journalctl -u "$unit" --no-pager -o short-monotonic |
  grep -E "Watchdog|watchdog|ABRT|dumped|Scheduled restart|already registered" | tail -8

# Upgrade: a running agent is restarted on the newly installed binary.
check "upgrade" ct dpkg -i /debs/new.deb
check "upgrade: new version installed" \
  [ "$(ct dpkg-query -W -f '${Version}' tolvanic-client)" = "$new_version" ]
check "upgrade: still active" [ "$(ct systemctl is-active "$unit")" = active ]
check "upgrade: restarted" [ "$(prop MainPID)" != "$pid" ]
new_pid=$(prop MainPID)
check "upgrade: runs the installed binary, not the replaced one" \
  [ "$(ct readlink "/proc/$new_pid/exe")" = /usr/bin/tolvanic-client ]
check "upgrade: still enabled" [ "$(ct systemctl is-enabled "$unit")" = enabled ]

# Remove: stopped, the configuration and the state kept.
check "remove" ct dpkg -r tolvanic-client
check "remove: stopped" [ "$(ct systemctl is-active "$unit" || true)" = inactive ]
no_agent() { ! ct pgrep -x tolvanic-client >/dev/null; }
check "remove: no agent process left" no_agent
check "remove: configuration kept" ct test -f /etc/tolvanic-client/config.json
check "remove: identity kept" ct test -f /etc/tolvanic-client/state.json

# Purge: identity, tasks cache and spool gone; the operator's configuration stays.
check "purge" ct dpkg -P tolvanic-client
check "purge: identity gone" ct test ! -e /etc/tolvanic-client/state.json
check "purge: tasks cache and spool gone" ct test ! -e /var/lib/tolvanic-client
check "purge: the operator's configuration kept" ct test -f /etc/tolvanic-client/config.json
if [ "$helper" = yes ]; then
  check "purge: enablement gone" ct test ! -e "$enablement" -a ! -L "$enablement"
fi

if [ "$failed" -gt 0 ]; then
  echo "--- the agent's journal" >&2
  journal >&2 || true
fi
echo "$passed passed, $failed failed, in $SECONDS s"
[ "$failed" -eq 0 ]
