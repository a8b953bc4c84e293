# Sourced by the bench scripts: `at S` sleeps until S seconds after the time in $t0 (seconds
# since the epoch, with fractions), and returns at once when that time has passed.
at() {
  local left
  left=$(awk -v t0="$t0" -v s="$1" -v now="$(date +%s.%N)" 'BEGIN {print t0 + s - now}')
  awk -v l="$left" 'BEGIN {exit !(l > 0)}' && sleep "$left"
  return 0
}
