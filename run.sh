#!/usr/bin/env bash
# Installs what is missing, builds the release preset and starts kovad in the
# foreground with a local configuration under var/. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup-deps
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

# Modules in group-writable folders are refused: keep the build tree private.
umask 022
top=$(pwd)
mkdir -p var/etc var/run
chmod 0700 var/etc var/run
bin=build/release/bin
if [ -x "$bin/kova" ]; then
  echo "kovad is starting; watch the live cache with:  $bin/kova --socket var/run watch" >&2
fi
exec "$bin/kovad" --config-dir "$top/var/etc" --run-dir "$top/var/run" "$@"
