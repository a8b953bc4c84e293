#!/usr/bin/env bash
# The agent's whole-process footprint over a run of 1 s heartbeats and reports to a local
# HTTPS platform (self-signed certificate trusted through SSL_CERT_FILE), beside the floor of
# a minimal program linking the same libraries that made one verified HTTPS exchange.
#
#   bench/footprint/footprint.sh [SECONDS]      (default 90; 1800 for the recorded run)
#   BUILD=build-release bench/footprint/footprint.sh
#
# Prints RSS, threads and descriptors every 10 s, then CPU per reporter cycle and the TLS
# handshakes (connections) per request. As root the agent runs in its own mount namespace
# with a tmpfs over /var/lib, so its tasks cache never touches the host.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build}
seconds=${1:-90}
bin=$build/src/agent/tolvanic-client
for program in "$bin" "$build/bench/footprint/footprint_server" "$build/bench/footprint/footprint_floor"; do
  [ -x "$program" ] || { echo "footprint: $program missing (build first)" >&2; exit 1; }
done

work=$(mktemp -d)
server=""
agent=""
cleanup() {
  [ -n "$agent" ] && kill -TERM "$agent" 2>/dev/null && wait "$agent" 2>/dev/null || true
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
echo '{"role":"bench","monitors":{},"maintenance_active":false}' >"$work/tasks.json"
"$build/bench/footprint/footprint_server" "$work/stats" "$work/tasks.json" "$work/cert.pem" \
  "$work/key.pem" >"$work/port" &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
url="https://127.0.0.1:$(cat "$work/port")"
export SSL_CERT_FILE=$work/cert.pem

floor_kb=$("$build/bench/footprint/footprint_floor" "$url/daemon/v1/tasks" | awk '{print $2}')

printf '{"platform_url":"%s","token":"bench","heartbeat_interval_seconds":1,"report_interval_seconds":1}' \
  "$url" >"$work/config.json"
chmod 600 "$work/config.json"
if [ "$(id -u)" -eq 0 ]; then
  unshare -m --propagation private sh -c 'mount -t tmpfs tmpfs /var/lib && exec "$@"' sh \
    "$bin" --config "$work/config.json" >"$work/agent.out" 2>&1 &
else
  "$bin" --config "$work/config.json" >"$work/agent.out" 2>&1 &
fi
agent=$!

sample() {
  local rss threads fds
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$agent/status")
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$agent/status")
  fds=$(ls "/proc/$agent/fd" | wc -l)
  printf '%6ss  rss %6s kB  threads %2s  fds %2s\n' "$1" "$rss" "$threads" "$fds"
}

echo "floor (same libraries, one verified HTTPS exchange): VmRSS $floor_kb kB"
start=$(date +%s)
while :; do
  elapsed=$(($(date +%s) - start))
  [ "$elapsed" -ge "$seconds" ] && break
  sleep $((10 - elapsed % 10))
  sample $(($(date +%s) - start))
done

read -r utime stime < <(awk '{print $14, $15}' "/proc/$agent/stat")
ticks=$(getconf CLK_TCK)
rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$agent/status")
evidence=$(awk '$1 == "/daemon/v1/evidence" {print $2}' "$work/stats")
heartbeats=$(awk '$1 == "/daemon/v1/heartbeat" {print $2}' "$work/stats")
connections=$(awk '$1 == "connections" {print $2}' "$work/stats")
requests=$(awk '$1 != "connections" {n += $2} END {print n}' "$work/stats")
echo "agent after ${seconds}s: VmRSS $rss kB, above the floor $((rss - floor_kb)) kB"
awk -v u="$utime" -v s="$stime" -v t="$ticks" -v e="$evidence" -v h="$heartbeats" 'BEGIN {
  cpu = (u + s) / t
  printf "agent CPU %.2f s for %d reporter cycles and %d heartbeats: %.2f ms per cycle (all work, TLS included)\n",
    cpu, e, h, cpu * 1000 / e }'
echo "requests $requests on $connections TLS connections (handshakes)"
