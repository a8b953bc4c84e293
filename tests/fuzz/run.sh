#!/usr/bin/env bash
# Runs fuzz targets of a fuzz build one after the other, FUZZ_SECONDS each (default 20), each
# starting from its seed corpus in the repository. Inputs found go to BUILD/fuzz-corpus/NAME
# (the repository keeps only the small seeds); a crash stops that target and leaves its
# reproducer in BUILD/fuzz-crashes/NAME/. Prints one line per target: wall and CPU seconds,
# executions, corpus size and the outcome; exits 1 when any target crashed.
# Usage: run.sh BUILD_DIR [NAME...]   (all targets when no name is given)
set -uo pipefail

build=${1:?usage: run.sh BUILD_DIR [NAME...]}
shift
here=$(cd "$(dirname "$0")" && pwd)
seconds=${FUZZ_SECONDS:-20}
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for dir in "$here"/corpus/*/; do names+=("$(basename "$dir")"); done
fi

dict_for() {
  case $1 in
    config) cat "$here/dict/json.dict" "$here/dict/yaml.dict" > "$build/fuzz-config.dict"
            echo "$build/fuzz-config.dict" ;;
    http_reply) echo "$here/dict/http.dict" ;;
    json | json_writer | platform_reply | local_files) echo "$here/dict/json.dict" ;;
  esac
}

failed=0
for name in "${names[@]}"; do
  bin=$build/tests/fuzz/fuzz_$name
  if [ ! -x "$bin" ]; then
    echo "fuzz $name: no program at $bin" >&2
    failed=1
    continue
  fi
  corpus=$build/fuzz-corpus/$name
  crashes=$build/fuzz-crashes/$name
  log=$build/fuzz-logs/$name.log
  mkdir -p "$corpus" "$crashes" "$(dirname "$log")"
  # -timeout is wall time: generous, as a run at nice 19 on a busy machine waits long for CPU.
  args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=300
        -artifact_prefix="$crashes/")
  dict=$(dict_for "$name")
  [ -n "$dict" ] && args+=(-dict="$dict")
  TIMEFORMAT='%R %U %S'
  times=$({ time "$bin" "${args[@]}" "$corpus" "$here/corpus/$name" >"$log" 2>&1; } 2>&1)
  status=$?
  read -r wall user sys <<<"$times"
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$')
  outcome=ok
  if [ $status -ne 0 ]; then
    outcome="CRASH (status $status; see $log and $crashes/)"
    failed=1
  fi
  printf 'fuzz %-15s wall %6.0f s  cpu %6.0f s  execs %10s  corpus %5d  %s\n' "$name" "$wall" \
    "$(awk "BEGIN{print $user + $sys}")" "${execs:-?}" "$(ls "$corpus" | wc -l)" "$outcome"
done
exit $failed
