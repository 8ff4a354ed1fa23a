#!/bin/sh
# Builds the libFuzzer targets with the `fuzz` preset and runs each one for
# a bounded time on a copy of its seed corpus. Fails on any crash, leak or
# sanitizer report; the input that broke a target is kept in build/fuzz/.
#
#   fuzz/run-all.sh [SECONDS]     (default 10 seconds per target)
set -eu

seconds=${1:-10}
case $seconds in
  ''|*[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

cmake --preset fuzz >/dev/null
# Only the fuzz targets: the rest of the tree is not needed to fuzz.
cmake --build --preset fuzz --target kova_fuzz

bin=$root/build/fuzz/bin
work=$root/build/fuzz/run
rm -rf "$work"
mkdir -p "$work"

status=0
for target in fuzz_frame fuzz_values fuzz_alert fuzz_client; do
  corpus=$work/$target
  mkdir -p "$corpus" "$work/$target-crashes"
  cp "$root/fuzz/corpus/$target"/* "$corpus"/
  echo "== $target: ${seconds}s"
  if ! "$bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$work/$target-crashes/" -print_final_stats=1 "$corpus" \
      >"$work/$target.log" 2>&1; then
    echo "FAILED: $target (log: $work/$target.log, inputs: $work/$target-crashes/)" >&2
    tail -n 40 "$work/$target.log" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$work/$target.log" || true
  fi
done
[ $status -eq 0 ] && echo "All fuzz targets ran clean."
exit $status
