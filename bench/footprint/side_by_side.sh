#!/usr/bin/env bash
# Three agents side by side on one workload, each against a local platform of its own: over
# plain HTTP, over HTTPS trusting a certificate directory (SSL_CERT_DIR) and over HTTPS
# trusting one bundle file (SSL_CERT_FILE); as root a fourth, over HTTPS with neither variable
# set, trusting OpenSSL's default directory and bundle (both replaced, in a mount namespace of
# its own, by the ones the others use). The trust stores hold the system's CA certificates plus
# the local platform's self-signed one, as on a real host.
#
#   bench/footprint/side_by_side.sh [CYCLES]     (default 10 measured cycles, about 2 minutes)
#   BUILD=build-release bench/footprint/side_by_side.sh
#   BASE=/work/main/build bench/footprint/side_by_side.sh   (that build's agents run in
#   the same window beside this build's, for figures to compare as ratios on a busy machine;
#   BASE="DIR1 DIR2" runs two more builds' agents, tagged base and base2)
#   AGENT_PATH=/var/empty bench/footprint/side_by_side.sh   (the inventory starts no program)
#   FULL_SPOOL=1 bench/footprint/side_by_side.sh  (as root: each agent starts with an evidence
#   spool of nearly 16 MiB, as after a long outage, and drains ten of it per cycle throughout)
#   SMAPS=DIR bench/footprint/side_by_side.sh  (keeps each agent's /proc/PID/smaps at 60 s, and
#   this build's floors', in DIR as MODE.agent.smaps and MODE.floor.smaps, for
#   bench/footprint/smaps_summary.sh)
#
# Workload, on a 10 s heartbeat and report cycle: the built-in CPU load, memory and root file
# system checks, a TCP port (the platform's), a process pattern (the platform's program) and a
# log pattern (window 100 on a 200-line file). Prints, per agent, VmRSS, Pss, threads and
# descriptors 60 s after start and the CPU per cycle of the agent and every process it starts,
# from a cpuacct (cgroup v1) or cpu (cgroup v2) group made for it when that is possible, else
# from the agent's own and its reaped children's times. The window starts 15 s after start, so
# registration and the first inventory stay out of it and it holds two inventories per ten
# cycles, as a long run does. At 60 s, for each HTTPS trust form, the build's footprint_floor
# (the agent's libraries, one verified exchange with the same platform and trust, then its own
# VmRSS) gives the floor each HTTPS agent is compared with.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build}
cycles=${1:-10}
server_bin=$build/bench/footprint/footprint_server
trusts=(https-dir https-bundle)
# As root, a fourth agent trusts what OpenSSL trusts by default, neither variable set: the same
# store mounted, in a mount namespace of its own, over the system's default directory.
[ "$(id -u)" -eq 0 ] && trusts+=(https-default)
# An agent is "BUILD-TAG MODE": this build's ("new") and, with BASE, each of those builds'
# ("base", "base2", ...).
declare -A build_of=([new]=$build)
tags=(new)
for base_build in ${BASE:-}; do
  tag=base
  [ ${#tags[@]} -gt 1 ] && tag=base${#tags[@]}
  build_of[$tag]=$base_build
  tags+=("$tag")
done
modes=()
for tag in "${tags[@]}"; do
  for program in "${build_of[$tag]}/src/agent/tolvanic-client" "$server_bin" \
    "$build/bench/footprint/footprint_floor"; do
    [ -x "$program" ] || { echo "side_by_side: $program missing (build first)" >&2; exit 1; }
  done
  for m in http "${trusts[@]}"; do modes+=("$tag-$m"); done
done

work=$(mktemp -d)
declare -A server agent group
cleanup() {
  for m in "${modes[@]}"; do
    [ -n "${agent[$m]:-}" ] && kill -TERM "${agent[$m]}" 2>/dev/null || true
    [ -n "${server[$m]:-}" ] && kill "${server[$m]}" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  for m in "${modes[@]}"; do
    [ -n "${group[$m]:-}" ] && rmdir "${group[$m]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
mkdir "$work/certs"
cp -L /etc/ssl/certs/*.pem "$work/certs/" 2>/dev/null || true
cp "$work/cert.pem" "$work/certs/footprint-platform.pem"
openssl rehash "$work/certs" 2>/dev/null
cat /etc/ssl/certs/ca-certificates.crt "$work/cert.pem" >"$work/bundle.pem" 2>/dev/null ||
  cp "$work/cert.pem" "$work/bundle.pem"
openssl_dir=$(openssl version -d | sed 's/^OPENSSLDIR: "\(.*\)"$/\1/')
default_dir=$(readlink -f "$openssl_dir/certs")
default_file=$(readlink -f "$openssl_dir/cert.pem")
mkdir "$work/default-certs"
cp -a "$work/certs/." "$work/default-certs/"
# Debian's layout: the bundle lies in the directory, which one mount then covers.
if [[ "$default_file" == "$default_dir/"* ]]; then
  cp "$work/bundle.pem" "$work/default-certs/${default_file#"$default_dir/"}"
fi
for _ in $(seq 200); do echo "2024-05-01 info request served"; done >"$work/app.log"

# A spool as a long outage leaves it: messages of about 1.5 KiB, just under the 16 MiB bound.
full_spool=${FULL_SPOOL:-0}
spool_copy=""  # what each agent's spool starts as, when not empty
if [ "$full_spool" = 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "side_by_side: FULL_SPOOL needs root" >&2; exit 1; }
  mkdir -m 700 "$work/spool"
  pad=$(head -c 1400 /dev/zero | tr '\0' x)
  now=$(date +%s)
  for i in $(seq 10900); do
    printf '{"server_id":"srv-bench","timestamp":%s,"monitors":[],"alerts":[],"pad":"%s"}' \
      "$now" "$pad" >"$work/spool/$(printf '%020d' "$i").json"
  done
  chmod 600 "$work"/spool/*.json
  spool_copy=$work/spool
fi

# A CPU group for each agent, so the processes it starts are counted with it.
cgroup_dir=""
if [ -d /sys/fs/cgroup/cpuacct ] && [ -w /sys/fs/cgroup/cpuacct ]; then
  cgroup_dir=/sys/fs/cgroup/cpuacct
elif [ -f /sys/fs/cgroup/cgroup.controllers ] && [ -w /sys/fs/cgroup ]; then
  cgroup_dir=/sys/fs/cgroup
fi
cpu_ns() {  # CPU nanoseconds of the mode's group, or of the agent and its reaped children
  local m=$1
  if [ -n "${group[$m]:-}" ]; then
    if [ -f "${group[$m]}/cpuacct.usage" ]; then
      cat "${group[$m]}/cpuacct.usage"
    else
      awk '$1 == "usage_usec" {print $2 * 1000}' "${group[$m]}/cpu.stat"
    fi
  else
    awk -v t="$(getconf CLK_TCK)" '{printf "%.0f\n", ($14 + $15 + $16 + $17) * 1e9 / t}' \
      "/proc/${agent[$m]}/stat"
  fi
}

for m in "${modes[@]}"; do
  mkdir "$work/$m"
  if [ "${m#*-}" = http ]; then
    "$server_bin" "$work/$m/stats" "$work/$m/tasks.json" >"$work/$m/port" &
  else
    "$server_bin" "$work/$m/stats" "$work/$m/tasks.json" "$work/cert.pem" "$work/key.pem" \
      >"$work/$m/port" &
  fi
  server[$m]=$!
done
for m in "${modes[@]}"; do
  for _ in $(seq 100); do [ -s "$work/$m/port" ] && break; sleep 0.1; done
  port=$(cat "$work/$m/port")
  scheme=https
  [ "${m#*-}" = http ] && scheme=http
  printf '{"role":"bench","monitors":{"port":{"type":"port","port":%s},"process":{"type":"process","name":"footprint_server"},"log":{"type":"log","path":"%s","pattern":"error|timeout","window_lines":100}},"maintenance_active":false}' \
    "$port" "$work/app.log" >"$work/$m/tasks.json"
  printf '{"platform_url":"%s://127.0.0.1:%s","token":"bench","heartbeat_interval_seconds":10,"report_interval_seconds":10}' \
    "$scheme" "$port" >"$work/$m/config.json"
  chmod 600 "$work/$m/config.json"
done

trust_env() {  # sets env to the command prefix giving the mode's trust store
  env=(env -u SSL_CERT_FILE -u SSL_CERT_DIR)
  case ${1#*-} in
    https-dir) env+=(SSL_CERT_DIR="$work/certs") ;;
    https-bundle) env+=(SSL_CERT_FILE="$work/bundle.pem") ;;
    https-default)
      env+=(unshare -m --propagation private sh -c 'mount --bind "$1" "$2" &&
        case "$4" in "$2"/*) ;; *) mount --bind "$3" "$4" ;; esac && shift 4 && exec "$@"' sh
        "$work/default-certs" "$default_dir" "$work/bundle.pem" "$default_file") ;;
  esac
}

start_agent() {
  local m=$1 g=""
  if [ -n "$cgroup_dir" ]; then
    g=$cgroup_dir/tolvanic-footprint-$$-$m
    if mkdir "$g" 2>/dev/null; then group[$m]=$g; else g=""; fi
  fi
  local -a env
  trust_env "$m"
  # The shell joins the group and then becomes the agent, so every process it starts is in it.
  local -a run=(sh -c '[ -z "$1" ] || echo $$ >"$1/cgroup.procs"; shift; exec "$@"' sh "$g")
  if [ "$(id -u)" -eq 0 ]; then
    # Its own mount namespace with a tmpfs over /var/lib: the tasks cache never touches the host.
    run+=(unshare -m --propagation private sh -c 'mount -t tmpfs tmpfs /var/lib &&
      if [ -n "$1" ]; then mkdir -m 700 /var/lib/tolvanic-client && cp -a "$1" /var/lib/tolvanic-client/spool; fi &&
      shift && exec "$@"' sh "$spool_copy")
  fi
  # AGENT_PATH replaces the agent's own search path: an empty directory leaves the inventory's
  # programs out, so the figures are the agent's own.
  [ -z "${AGENT_PATH:-}" ] || run+=(env PATH="$AGENT_PATH")
  "${env[@]}" "${run[@]}" "${build_of[${m%%-*}]}/src/agent/tolvanic-client" \
    --config "$work/$m/config.json" >"$work/$m/agent.out" 2>&1 &
  agent[$m]=$!
}
for m in "${modes[@]}"; do start_agent "$m"; done
t0=$(date +%s.%N)
# shellcheck source=bench/at.sh
. "$root/bench/at.sh"

declare -A cpu0 rss pss threads fds floor
at 15
for m in "${modes[@]}"; do cpu0[$m]=$(cpu_ns "$m"); done
at 60
for m in "${modes[@]}"; do
  p=${agent[$m]}
  rss[$m]=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status")
  threads[$m]=$(awk '/^Threads:/ {print $2}' "/proc/$p/status")
  pss[$m]=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup")
  fds[$m]=$(ls "/proc/$p/fd" | wc -l)
  [ -z "${SMAPS:-}" ] || cat "/proc/$p/smaps" >"$SMAPS/$m.agent.smaps"
done
for m in "${modes[@]}"; do
  # A base build's own floor, where it has one built.
  floor_bin=${build_of[${m%%-*}]}/bench/footprint/footprint_floor
  [ "${m#*-}" = http ] || [ ! -x "$floor_bin" ] && continue
  floor_args=("https://127.0.0.1:$(cat "$work/$m/port")/floor")
  [ -z "${SMAPS:-}" ] || [ "${m%%-*}" != new ] || floor_args+=("$SMAPS/$m.floor.smaps")
  floor[$m]=$(trust_env "$m" && "${env[@]}" "$floor_bin" "${floor_args[@]}" |
    awk '/^VmRSS:/ {print $2}')
done
at $((15 + 10 * cycles))
declare -A cpu
for m in "${modes[@]}"; do
  cpu[$m]=$(awk -v a="${cpu0[$m]}" -v b="$(cpu_ns "$m")" -v n="$cycles" \
    'BEGIN {printf "%.2f", (b - a) / n / 1e6}')
done

if [ -n "${group[http]:-}" ]; then
  echo "CPU from a CPU group per agent ($cgroup_dir): the agent and every process it starts"
else
  echo "CPU from /proc/PID/stat: the agent's threads and its reaped children"
fi
echo "memory 60 s after start; CPU over $cycles cycles of 10 s from 15 s after start"
[ "$full_spool" = 1 ] &&
  echo "each agent started with $(ls "$work/spool" | wc -l) kept messages ($(du -sk "$work/spool" | cut -f1) kB on disk)"
[ -n "${BASE:-}" ] &&
  for tag in "${tags[@]}"; do echo "$tag: ${build_of[$tag]}"; done && echo "(the same window)"
echo "floor: the build's footprint_floor (where built), one verified exchange with the same" \
  "trust, at 60 s"
printf '%-18s %9s %9s %9s %8s %5s %13s %9s %9s\n' agent "VmRSS kB" "floor kB" "Pss kB" \
  threads fds "CPU ms/cycle" requests "TLS conns"
for m in "${modes[@]}"; do
  requests=$(awk '$1 != "connections" {n += $2} END {print n + 0}' "$work/$m/stats")
  conns=$(awk '$1 == "connections" {print $2}' "$work/$m/stats")
  [ "${m#*-}" = http ] && conns="-"
  printf '%-18s %9s %9s %9s %8s %5s %13s %9s %9s\n' "$m" "${rss[$m]}" "${floor[$m]:--}" \
    "${pss[$m]}" "${threads[$m]}" "${fds[$m]}" "${cpu[$m]}" "$requests" "$conns"
done
echo "goals: CPU <= 5 ms per cycle; VmRSS <= 7680 kB and Pss <= 4096 kB over HTTP;" \
  "VmRSS <= 11264 kB over HTTPS (either trust) and within 512 kB of its floor;" \
  "HTTPS CPU <= 1.5 x HTTP"
for tag in "${tags[@]}"; do
  for t in "${trusts[@]}"; do
    m=$tag-$t
    awk -v m="$m" -v r="${rss[$m]}" -v f="${floor[$m]:-0}" 'BEGIN {
      if (f > 0) printf "%s: %d kB above its floor\n", m, r - f }'
  done
  awk -v tag="$tag" -v h="${cpu[$tag-http]}" -v d="${cpu[$tag-https-dir]}" \
    -v b="${cpu[$tag-https-bundle]}" 'BEGIN {
    if (h > 0) printf "%s: HTTPS CPU against HTTP: directory %.2fx, bundle %.2fx\n", tag, d / h, b / h }'
done
