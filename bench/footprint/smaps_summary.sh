#!/usr/bin/env bash
# Where a process's resident memory lies, by kind of mapping, from copies of /proc/PID/smaps:
# each file mapped (split into code, read-only data and written data), the main heap, malloc's
# other arenas, thread stacks, a library's zero-filled data (.bss, the anonymous mapping right
# after the library's own) and the rest. With two files, their figures side by side and the
# difference. All figures in kB.
#
#   bench/footprint/smaps_summary.sh AGENT.smaps [FLOOR.smaps]
#
# An arena is an anonymous mapping starting on a 64 MiB boundary (malloc reserves each one so)
# with an inaccessible reservation after it; a thread stack is a writable anonymous mapping
# right above an inaccessible guard page.
set -euo pipefail
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: smaps_summary.sh A.smaps [B.smaps]" >&2; exit 2; }

summarize() {  # prints "KIND RSS PRIVATE_DIRTY ANONYMOUS" per kind
  awk '
    # Addresses stay hexadecimal text (awk numbers cannot hold them): mappings touch when one
    # ends where the next starts, and 64 MiB alignment is 6 zero digits after a multiple of 4.
    function aligned64m(start,    d) {
      d = substr(start, length(start) - 6, 1)
      return substr(start, length(start) - 5) == "000000" && index("048c", d) > 0
    }
    function kind(start, perms, path,    base) {
      if (path == "[heap]") return "heap"
      if (path ~ /^\[/) return path
      if (path != "") {
        base = path; sub(/.*\//, "", base)
        if (perms ~ /x/) return base " code"
        if (perms ~ /w/) return base " data"
        return base " rodata"
      }
      if (perms ~ /^---/) return "reserved (inaccessible)"
      if (prev_perms ~ /^---/ && prev_path == "" && prev_end == start) return "thread stacks"
      if (aligned64m(start)) return "arenas"
      if (prev_path != "" && prev_path !~ /^\[/ && prev_end == start) {
        base = prev_path; sub(/.*\//, "", base)
        return base " bss"
      }
      return "other anonymous"
    }
    /^[0-9a-f]+-[0-9a-f]+ / {
      split($1, range, "-")
      path = (NF >= 6) ? $6 : ""
      current = kind(range[1], $2, path)
      prev_perms = $2; prev_path = path; prev_end = range[2]
      next
    }
    $1 == "Rss:" { rss[current] += $2 }
    $1 == "Private_Dirty:" { dirty[current] += $2 }
    $1 == "Anonymous:" { anon[current] += $2 }
    END { for (k in rss) if (rss[k] > 0) printf "%s\t%d\t%d\t%d\n", k, rss[k], dirty[k], anon[k] }
  ' "$1"
}

if [ $# -eq 1 ]; then
  printf '%-40s %8s %8s %8s\n' kind Rss Dirty Anon
  summarize "$1" | sort -t$'\t' -k2,2nr | awk -F'\t' '
    { printf "%-40s %8d %8d %8d\n", $1, $2, $3, $4; r += $2; d += $3; a += $4 }
    END { printf "%-40s %8d %8d %8d\n", "total", r, d, a }'
  exit 0
fi

join -t$'\t' -a1 -a2 -e0 -o 0,1.2,1.3,2.2,2.3 \
  <(summarize "$1" | sort -t$'\t' -k1,1) <(summarize "$2" | sort -t$'\t' -k1,1) |
  awk -F'\t' '{ printf "%s\t%d\t%d\t%d\t%d\t%d\n", $1, $2, $3, $4, $5, $2 - $4 }' |
  sort -t$'\t' -k6,6nr | awk -F'\t' '
    BEGIN {
      printf "%-40s %9s %9s %9s %9s %8s\n", "kind", "A Rss", "A Dirty", "B Rss", "B Dirty", "A-B"
    }
    { printf "%-40s %9d %9d %9d %9d %8d\n", $1, $2, $3, $4, $5, $6; a += $2; b += $4 }
    END { printf "%-40s %9d %9s %9d %9s %8d\n", "total", a, "", b, "", a - b }'
