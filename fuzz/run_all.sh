#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for the given seconds, a few targets at a time,
# and prints each target's executions. Exits non-zero when any target found a crash or a
# broken property; the input is then in fuzz/crashes/<target>/ for the ordinary suite to replay.
# Usage: fuzz/run_all.sh <fuzz build dir> <seconds> <targets at once>
set -uo pipefail
build=$1 seconds=$2 jobs=$3

runTarget() {
  local target=$1 name log status
  name=$(basename "$target")
  log=$build/$name.log
  mkdir -p "$build/corpus/$name" "fuzz/crashes/$name"
  "$target" -max_total_time="$seconds" -max_len=8192 -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="fuzz/crashes/$name/" \
    "$build/corpus/$name" "fuzz/corpus/$name" 2>"$log"
  status=$?
  local execs time
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  time=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
  if [ $status -ne 0 ]; then
    echo "== $name FAILED (exit $status) after ${execs:-?} executions; the input is in fuzz/crashes/$name/"
    tail -60 "$log"
    return 1
  fi
  printf '== %-22s %4ss %12s executions\n' "$name" "${time:-$seconds}" "$execs"
}
export -f runTarget
export build seconds

targets=("$build"/fuzz/*_fuzzer)
[ -x "${targets[0]}" ] || { echo "no fuzz targets in $build/fuzz"; exit 1; }
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'runTarget "$1"' _ {}
