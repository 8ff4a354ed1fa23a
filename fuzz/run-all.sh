#!/bin/sh
# Builds the libFuzzer targets with the `fuzz` preset and runs each one on a
# copy of its seed corpus. Fails on any crash, leak or sanitizer report; the
# input that broke a target is kept in build/fuzz/run/TARGET-crashes/.
#
#   fuzz/run-all.sh [SECONDS]   each target for SECONDS (default 10; ./test.sh)
#   fuzz/run-all.sh --long      each target for 10 million executions (at
#                               most 2 hours each), the targets side by side;
#                               the client target (a whole conversation over
#                               an in-memory stream per input: about 9,000
#                               inputs/s at first, 5,500/s on average as its
#                               inputs grow) took 30 minutes on a busy 15-core
#                               machine
#   KOVA_FUZZ_RUNS=N            with --long: N executions instead of 10 million
#   fuzz/run-all.sh --help      this text
set -eu

long=0
seconds=10
case ${1:-} in
  -h|--help) sed -n '2,/^set -eu/{/^set -eu/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
  --long) long=1 ;;
  '') ;;
  *[!0-9]*) echo "usage: $0 [SECONDS | --long | --help]" >&2; exit 2 ;;
  *) seconds=$1 ;;
esac
runs=${KOVA_FUZZ_RUNS:-10000000}

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

cmake --preset fuzz >/dev/null
# Only the fuzz targets: the rest of the tree is not needed to fuzz.
cmake --build --preset fuzz --target kova_fuzz

bin=$root/build/fuzz/bin
work=$root/build/fuzz/run
rm -rf "$work"
mkdir -p "$work"

targets="fuzz_frame fuzz_values fuzz_alert fuzz_client"

# run TARGET: fuzzes one target; its log is $work/TARGET.log.
run() {
  target=$1
  corpus=$work/$target
  mkdir -p "$corpus" "$work/$target-crashes"
  cp "$root/fuzz/corpus/$target"/* "$corpus"/
  if [ $long -eq 1 ]; then
    limit="-runs=$runs -max_total_time=7200"
  else
    limit="-max_total_time=$seconds"
  fi
  # The frame target feeds its input in pieces of 1 to 16 bytes, so its
  # cost grows with the input; a few frames fit in 512 bytes.
  [ "$target" = fuzz_frame ] && limit="$limit -max_len=512"
  # The client target's cost grows with its input too (every read is a pass
  # through the connection's handlers); a whole conversation fits in 1 KiB.
  [ "$target" = fuzz_client ] && limit="$limit -max_len=1024"
  # shellcheck disable=SC2086
  "$bin/$target" $limit -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$work/$target-crashes/" -print_final_stats=1 "$corpus" \
      >"$work/$target.log" 2>&1
}

# report TARGET STATUS: prints the outcome of one run; false when it failed.
report() {
  target=$1
  if [ "$2" -ne 0 ]; then
    echo "FAILED: $target (log: $work/$target.log, inputs: $work/$target-crashes/)" >&2
    tail -n 40 "$work/$target.log" >&2
    return 1
  fi
  echo "== $target: $(grep -E '^stat::number_of_executed_units' "$work/$target.log" | awk '{print $2}') executions," \
       "$(grep -E '^stat::average_exec_per_sec' "$work/$target.log" | awk '{print $2}')/s," \
       "$(grep -E '^stat::new_units_added' "$work/$target.log" | awk '{print $2}') new inputs"
}

status=0
if [ $long -eq 1 ]; then
  echo "== each target for $runs executions (logs in $work/)"
  pids=""
  for target in $targets; do
    run "$target" &
    pids="$pids $!"
  done
  set -- $pids
  for target in $targets; do
    rc=0
    wait "$1" || rc=$?
    shift
    report "$target" $rc || status=1
  done
else
  for target in $targets; do
    echo "== $target: ${seconds}s"
    rc=0
    run "$target" || rc=$?
    report "$target" $rc || status=1
  done
fi
[ $status -eq 0 ] && echo "All fuzz targets ran clean."
exit $status
