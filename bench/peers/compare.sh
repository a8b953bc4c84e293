#!/usr/bin/env bash
# The agent's CPU per cycle against two peer agents from Debian, in one run and for the same
# wall time, on one workload: a 10 s cycle checking the root disk's usage, a TCP port (a local
# listener this script starts), a process pattern (that listener's program) and a log pattern
# (a file this script appends a line to every 2 s). Each agent reports every cycle to a local
# platform of its own (footprint_server) over HTTP.
#
#   bench/peers/compare.sh [WINDOWS [CYCLES]]   (default 5 windows of 5 cycles: about 4.5 min)
#   BUILD=build-release bench/peers/compare.sh
#   KEEP_PEERS=1 bench/peers/compare.sh         (leave installed the peers this run installs)
#   BASE=/work/main/build bench/peers/compare.sh   (that build's agent runs too, as "base")
#
# Needs root: it installs the peers with apt-get when they are missing (their services kept
# from starting) and purges at the end what it installed, makes a CPU cgroup for each agent so
# that every process an agent starts is counted with it, and runs our agent in a mount
# namespace of its own with a tmpfs over /var/lib. The agent's inventory programs (ss, df,
# systemctl) are links to /bin/true, so its figure is its own work. Every agent runs in the
# foreground under this script. After a 25 s warm-up, CPU is read at the edge of each window
# of CYCLES cycles, midway between two cycles, (5 by default, so that each holds one of our agent's inventories); memory
# (VmRSS, Pss of the main process) and the requests each platform received at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-$root/build}
windows=${1:-5}
cycles=${2:-5}
server_bin=$build/bench/footprint/footprint_server
declare -A agent_bin=([ours]=$build/src/agent/tolvanic-client)
[ -z "${BASE:-}" ] || agent_bin[base]=$BASE/src/agent/tolvanic-client
own_agents=(ours)
[ -z "${BASE:-}" ] || own_agents+=(base)
agents=("${own_agents[@]}" monit collectd)
pattern=footprint_server
# Every agent's cycle falls on a whole ten seconds after start (the second peer's on a
# multiple of ten of the clock, on which the agents start), so windows that end at half past
# hold whole cycles.
warmup=25

[ "$(id -u)" -eq 0 ] || { echo "compare: run as root (apt-get, cgroups, mounts)" >&2; exit 1; }
for program in "${agent_bin[@]}" "$server_bin"; do
  [ -x "$program" ] || { echo "compare: $program missing (build first)" >&2; exit 1; }
done

# One run at a time: two would race over installing and purging the peers.
exec 9<"$0"
flock -n 9 || { echo "compare: another run is under way" >&2; exit 1; }

work=$(mktemp -d /tmp/tolvanic-peers.XXXXXX)
declare -A pid group
installed=""
policy_made=0
appender=""
cleanup() {
  set +e
  for a in "${agents[@]}"; do [ -n "${pid[$a]:-}" ] && kill -TERM "${pid[$a]}" 2>/dev/null; done
  [ -n "$appender" ] && kill "$appender" 2>/dev/null
  for s in "$work"/*/server.pid; do [ -f "$s" ] && kill "$(cat "$s")" 2>/dev/null; done
  wait 2>/dev/null
  for a in "${agents[@]}"; do [ -n "${group[$a]:-}" ] && rmdir "${group[$a]}" 2>/dev/null; done
  if [ -n "$installed" ] && [ "${KEEP_PEERS:-0}" != 1 ]; then
    # shellcheck disable=SC2086  # one word a package
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q $installed >"$work/purge.log" 2>&1 ||
      { echo "compare: apt-get purge $installed failed:" >&2; tail -5 "$work/purge.log" >&2; }
  fi
  [ "$policy_made" = 1 ] && rm -f /usr/sbin/policy-rc.d
  rm -rf "$work"
}
trap cleanup EXIT

# The peers, with the JSON library the HTTP writer of the second one loads. Only what this
# run adds to the system is purged afterwards.
peer_packages=(monit collectd-core libyajl2)
missing=()
for p in "${peer_packages[@]}"; do
  dpkg-query -W -f '${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  dpkg-query -W -f '${Package}\n' | sort >"$work/before"
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    # Installing must not start the peers' own services: they run under this script only.
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    policy_made=1
  fi
  echo "compare: installing ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" \
    >"$work/install.log" 2>&1 || { tail -20 "$work/install.log" >&2; exit 1; }
  installed=$(dpkg-query -W -f '${Package}\n' | sort | comm -13 "$work/before" - | tr '\n' ' ')
fi

for _ in $(seq 200); do echo "2024-05-01 info request served"; done >"$work/app.log"
(while sleep 2; do echo "2024-05-01 info request served" >>"$work/app.log"; done) &
appender=$!

start_server() {  # NAME: a footprint_server in $work/NAME, its port in $work/NAME/port
  mkdir -p "$work/$1"
  echo '{}' >"$work/$1/tasks.json"
  "$server_bin" "$work/$1/stats" "$work/$1/tasks.json" >"$work/$1/port" &
  echo $! >"$work/$1/server.pid"
}
start_server listener
for a in "${agents[@]}"; do start_server "$a"; done
for s in listener "${agents[@]}"; do
  for _ in $(seq 100); do [ -s "$work/$s/port" ] && break; sleep 0.1; done
  [ -s "$work/$s/port" ] || { echo "compare: the $s server did not start" >&2; exit 1; }
done
listener_port=$(cat "$work/listener/port")

# Our agent: the root disk is a built-in check (beside the load and memory ones, which it
# always runs); the platform serves the other three monitors.
for a in "${own_agents[@]}"; do
  printf '{"role":"bench","monitors":{"port":{"type":"port","port":%s},"process":{"type":"process","name":"%s"},"log":{"type":"log","path":"%s","pattern":"error|timeout","window_lines":100}},"maintenance_active":false}' \
    "$listener_port" "$pattern" "$work/app.log" >"$work/$a/tasks.json"
  printf '{"platform_url":"http://127.0.0.1:%s","token":"bench","heartbeat_interval_seconds":10,"report_interval_seconds":10}' \
    "$(cat "$work/$a/port")" >"$work/$a/config.json"
  chmod 600 "$work/$a/config.json"
done
mkdir "$work/bin"
for tool in ss df systemctl; do ln -s /bin/true "$work/bin/$tool"; done

fill() {  # TEMPLATE AGENT: the template with this run's values
  sed -e "s|@WORK@|$work|g" -e "s|@LISTENER_PORT@|$listener_port|g" \
    -e "s|@PATTERN@|$pattern|g" -e "s|@LOG@|$work/app.log|g" \
    -e "s|@PLATFORM_PORT@|$(cat "$work/$2/port")|g" "$here/$1"
}
fill monitrc.in monit >"$work/monit/monitrc"
chmod 600 "$work/monit/monitrc"  # the peer refuses a control file others can read
fill collectd.conf.in collectd >"$work/collectd/collectd.conf"

cgroup_dir=""
if [ -d /sys/fs/cgroup/cpuacct ] && [ -f /sys/fs/cgroup/cpuacct/cpuacct.usage ]; then
  cgroup_dir=/sys/fs/cgroup/cpuacct
elif [ -f /sys/fs/cgroup/cgroup.controllers ]; then
  cgroup_dir=/sys/fs/cgroup
else
  echo "compare: no cpuacct (v1) or cgroup v2 hierarchy at /sys/fs/cgroup" >&2
  exit 1
fi
cpu_ns() {  # the CPU nanoseconds of the agent's group
  if [ -f "${group[$1]}/cpuacct.usage" ]; then
    cat "${group[$1]}/cpuacct.usage"
  else
    awk '$1 == "usage_usec" {print $2 * 1000}' "${group[$1]}/cpu.stat"
  fi
}

start() {  # AGENT COMMAND...: runs the command in a new CPU group of its own
  local a=$1 g=$cgroup_dir/tolvanic-peers-$$-$1
  shift
  mkdir "$g"
  group[$a]=$g
  # The shell joins the group and then becomes the agent, so all it starts is counted there.
  sh -c 'echo $$ >"$1/cgroup.procs"; shift; exec "$@"' sh "$g" "$@" >"$work/$a/out" 2>&1 &
  pid[$a]=$!
}
sleep "$(awk -v now="$(date +%s.%N)" 'BEGIN {print 10 - now % 10}')"
for a in "${own_agents[@]}"; do
  start "$a" unshare -m --propagation private sh -c 'mount -t tmpfs tmpfs /var/lib && exec "$@"' \
    sh env PATH="$work/bin" "${agent_bin[$a]}" --config "$work/$a/config.json"
done
start monit monit -I -c "$work/monit/monitrc"
start collectd collectd -f -C "$work/collectd/collectd.conf"
t0=$(date +%s.%N)
# shellcheck source=bench/at.sh
. "$root/bench/at.sh"

declare -A last per_cycle
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
for w in $(seq 0 "$windows"); do
  at $((warmup + w * cycles * 10))
  for a in "${agents[@]}"; do
    kill -0 "${pid[$a]}" 2>/dev/null ||
      { echo "compare: $a ended early:" >&2; tail -5 "$work/$a/out" >&2; exit 1; }
    now=$(cpu_ns "$a")
    if [ "$w" -gt 0 ]; then
      per_cycle[$a]+=$(awk -v a="${last[$a]}" -v b="$now" -v n="$cycles" \
        'BEGIN {printf "%.2f ", (b - a) / n / 1e6}')
    fi
    last[$a]=$now
  done
done

stats() {  # VALUES...: "median min max"
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.2f %.2f %.2f\n", m, v[1], v[NR] }'
}
echo "CPU of each agent and every process it starts, from a CPU group each ($cgroup_dir);"
echo "$windows windows of $cycles cycles of 10 s after a ${warmup} s warm-up, all agents in the same" \
  "windows; load average at start $load_start, at end $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-9s %-24s %9s %9s %8s %13s %12s %9s\n' agent version "VmRSS kB" "Pss kB" threads \
  "CPU ms/cycle" "min-max" requests
for a in "${agents[@]}"; do
  p=${pid[$a]}
  case $a in
    ours) version="tolvanic-client $(git -C "$root" rev-parse --short HEAD)" ;;
    base) version="tolvanic-client $(git -C "$BASE/.." rev-parse --short HEAD 2>/dev/null)" ;;
    monit) version=$(monit -V | awk 'NR == 1 {print "monit " $NF}') ;;
    collectd) version=$(collectd -h | awk '/^collectd / {sub(",", "", $2); print "collectd " $2; exit}') ;;
  esac
  # shellcheck disable=SC2086  # the values are words
  read -r med lo hi < <(stats ${per_cycle[$a]})
  printf '%-9s %-24s %9s %9s %8s %13s %12s %9s\n' "$a" "$version" \
    "$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status")" \
    "$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup")" \
    "$(awk '/^Threads:/ {print $2}' "/proc/$p/status")" "$med" "$lo-$hi" \
    "$(awk '$1 != "connections" {n += $2} END {print n + 0}' "$work/$a/stats")"
done
for a in "${agents[@]}"; do
  [ "$a" = ours ] && continue
  # shellcheck disable=SC2086
  read -r -a ours_w <<<"${per_cycle[ours]}"
  read -r -a peer_w <<<"${per_cycle[$a]}"
  ratios=()
  for i in "${!ours_w[@]}"; do
    ratios+=("$(awk -v o="${ours_w[$i]}" -v p="${peer_w[$i]}" 'BEGIN {printf "%.3f", o / p}')")
  done
  read -r med lo hi < <(stats "${ratios[@]}")
  echo "ours against $a: ${med}x per cycle (windows $lo-$hi)"
done
echo "per window (ms/cycle): $(for a in "${agents[@]}"; do printf '%s: %s; ' "$a" "${per_cycle[$a]}"; done)"
