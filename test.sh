#!/usr/bin/env bash
# Installs what is missing, builds the debug preset (AddressSanitizer and
# UndefinedBehaviorSanitizer), runs the fuzz targets for a short bounded time
# (clang, libFuzzer) and then the whole test suite.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup-deps
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$(nproc)"
fuzz/run-all.sh "${KOVA_FUZZ_SECONDS:-10}"
ctest --preset debug -j "$(nproc)" --timeout 600 "$@"
