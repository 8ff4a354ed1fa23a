#!/usr/bin/env bash
# Installs what is missing, builds what it runs (kovad, the kova tool and the
# plug-in modules, release preset) and starts kovad in the foreground with a
# local configuration under var/. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup-deps
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target kovad kova kova_plugins kova_data

# Modules in group-writable folders are refused: keep the build tree private.
umask 022
top=$(pwd)
mkdir -p var/etc var/run var/log
chmod 0700 var/etc var/run

# A first start gets a configuration that shows what the daemon does: the
# machine's status under sys, every alert in var/log/alerts.jsonl, and a few
# threshold rules on the machine's status. Edit it freely: it is never
# overwritten (delete it to get this one back).
conf=var/etc/kovad.conf
if [ ! -e "$conf" ]; then
  cat > "$conf" <<CONF
# kovad's configuration (see doc/configuration.md and doc/plugins.md).
[settings]

# The machine-status agent: publishes this machine's status under "sys".
[agents.sysinfo]
interval-seconds = 5
container = "sys"

# Every alert, one JSON line each.
[targets.alertlog]
type = "alertlog"
file = "$top/var/log/alerts.jsonl"

# Alerts when the machine's status crosses a limit, and when it recovers.
[monitors.limits]
type = "threshold"

[monitors.limits.cpu-busy]
path = "sys.cpu"
attribute = "busy"
comparison = ">"
limit = 90
hysteresis = 10
severity = "warning"
text = "CPU busy {value}% (limit {limit}%)"

[monitors.limits.disk-full]
path = "sys.fs.*"
attribute = "used-percent"
comparison = ">="
limit = 90
hysteresis = 2
severity = "error"
text = "{path} is {value}% full"
CONF
  chmod 0600 "$conf"
fi

bin=build/release/bin
echo "kovad is starting; see the machine's status with:  $bin/kova --socket var/run dump sys" >&2
echo "                    and watch it change with:      $bin/kova --socket var/run watch sys" >&2
echo "                    alerts are appended to:        var/log/alerts.jsonl" >&2
exec "$bin/kovad" --config-dir "$top/var/etc" --run-dir "$top/var/run" "$@"
