#!/usr/bin/env bash
# Installs what is missing, builds the debug preset (AddressSanitizer and
# UndefinedBehaviorSanitizer), runs the fuzz targets for a short bounded time
# (clang, libFuzzer, lock annotations checked), the whole test suite, and
# then the IPC, daemon, end-to-end and tracing tests again under ThreadSanitizer (the
# `tsan` preset, a build directory of its own).
#
#   KOVA_FUZZ_SECONDS=N   seconds per fuzz target (default 10)
#   KOVA_SKIP_TSAN=1      leave out the ThreadSanitizer run
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup-deps
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$(nproc)"
fuzz/run-all.sh "${KOVA_FUZZ_SECONDS:-10}"
ctest --preset debug -j "$(nproc)" --timeout 600 "$@"
if [ "${KOVA_SKIP_TSAN:-0}" != 1 ]; then
  echo "== ThreadSanitizer: IPC, daemon, end-to-end, hostile-client and tracing tests"
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$(nproc)"
  # Left out: a test that times a reading viewer against a non-reading one,
  # which the slower ThreadSanitizer build cannot keep up with.
  ctest --preset tsan -L '^(ipc_server|ipc_client|daemon|e2e|hostile|trace)$' \
    -E 'ViewerThatStopsReadingIsCutOffWhileAnotherKeepsReceiving' -j "$(nproc)" --timeout 900 "$@"
fi
