#!/usr/bin/env bash
# compare.sh: kova side by side with an MQTT broker (mosquitto), a key-value
# store (redis) and raw loopback sockets, on this machine, in one command.
#
#   bench/compare.sh            full run: every workload three times (~5-10 min)
#   bench/compare.sh --quick    a tenth of the data, once (for development)
#   bench/compare.sh --runs N   N runs of each workload
#   bench/compare.sh --keep     keep the work directory (logs, raw results)
#
# It installs the comparison peers with apt-get if they are missing
# (mosquitto, libmosquitto-dev, redis-server, libhiredis-dev: used here and
# nowhere else), builds the release preset, then starts every server afresh
# for each run, on loopback, on free ports, with persistence off, and runs
# build/release/bench/kova-compare against it. It prints one table: each
# figure's median and min-max over the runs, and kova's ratio to each peer
# and to the loopback limit.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUNS=3
QUICK=0
KEEP=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --quick) QUICK=1; RUNS=1 ;;
    --runs) RUNS="$2"; shift ;;
    --keep) KEEP=1 ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "compare.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

# Workload sizes.
CONTAINERS=10000; W2_UPDATES=200000; W5_SECONDS=5
if [[ $QUICK == 1 ]]; then CONTAINERS=1000; W2_UPDATES=20000; W5_SECONDS=1; fi
ATTRIBUTES=100

say() { echo "compare.sh: $*" >&2; }

# --- comparison peers -------------------------------------------------------
PACKAGES=(mosquitto libmosquitto-dev redis-server libhiredis-dev)
missing=()
for p in "${PACKAGES[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [[ ${#missing[@]} -gt 0 ]]; then
  say "installing the comparison peers: ${missing[*]}"
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO=sudo
  $SUDO apt-get install -y "${missing[@]}" >/dev/null 2>&1 ||
    { $SUDO apt-get update >/dev/null && $SUDO apt-get install -y "${missing[@]}" >/dev/null; }
fi
MOSQUITTO=$(command -v mosquitto || echo /usr/sbin/mosquitto)
REDIS=$(command -v redis-server || echo /usr/bin/redis-server)

# --- build ------------------------------------------------------------------
say "building the release preset"
(cd "$ROOT" && cmake --preset release >/dev/null &&
  cmake --build --preset release -j "${KOVA_BUILD_JOBS:-4}" --target kovad kova-compare >/dev/null)
BIN="$ROOT/build/release"
COMPARE="$BIN/bench/kova-compare"

WORK=$(mktemp -d /tmp/kova-compare.XXXXXX)
RESULTS="$WORK/results"
: >"$RESULTS"
SERVER_PID=""
stop_server() {
  if [[ -n "$SERVER_PID" ]]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=""
  fi
}
cleanup() {
  stop_server
  if [[ $KEEP == 1 ]]; then say "work directory kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

free_port() {
  local port
  for _ in $(seq 1 100); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return; fi
  done
  say "no free loopback port"; exit 1
}

# Waits (10 s at most) until `test` succeeds while the server is alive.
wait_until() {
  local what="$1"; shift
  for _ in $(seq 1 1000); do
    if "$@" 2>/dev/null; then return 0; fi
    kill -0 "$SERVER_PID" 2>/dev/null || { say "$what exited during start-up (see $WORK)"; return 1; }
    sleep 0.01
  done
  say "$what did not start within 10 s"; return 1
}
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1"); }

# Starts one server for peer $1; sets SERVER_PID and CLIENT_ARGS.
start_server() {
  local peer="$1" dir="$WORK/$1.$2" port
  mkdir -p "$dir"
  case "$peer" in
    kova-unix|kova-tcp)
      mkdir -p "$dir/config" "$dir/run"
      port=$(free_port)
      if [[ $peer == kova-tcp ]]; then
        printf '[settings]\nip-port = %s\n' "$port" >"$dir/config/kovad.conf"
      else
        printf '[settings]\nip-enabled = false\n' >"$dir/config/kovad.conf"
      fi
      "$BIN/bin/kovad" --config-dir "$dir/config" --run-dir "$dir/run" >"$dir/log" 2>&1 &
      SERVER_PID=$!
      wait_until kovad test -S "$dir/run/net.kova.kova.sock"
      if [[ $peer == kova-tcp ]]; then
        wait_until kovad port_open "$port"
        CLIENT_ARGS=(--peer kova --host 127.0.0.1 --port "$port")
      else
        CLIENT_ARGS=(--peer kova --socket "$dir/run/net.kova.kova.sock")
      fi ;;
    mqtt)
      port=$(free_port)
      cat >"$dir/mosquitto.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous true
persistence false
user $(id -un)
# No limit on queued or in-flight messages and bytes, so a fast writer
# loses nothing: every retained update reaches every reader.
max_queued_messages 0
max_queued_bytes 0
max_inflight_messages 0
max_inflight_bytes 0
memory_limit 0
set_tcp_nodelay true
log_dest stderr
log_type error
log_type warning
CONF
      "$MOSQUITTO" -c "$dir/mosquitto.conf" >"$dir/log" 2>&1 &
      SERVER_PID=$!
      wait_until mosquitto port_open "$port"
      CLIENT_ARGS=(--peer mqtt --host 127.0.0.1 --port "$port") ;;
    redis)
      port=$(free_port)
      "$REDIS" --port "$port" --bind 127.0.0.1 --save "" --appendonly no --dir "$dir" \
        --notify-keyspace-events Kh --client-output-buffer-limit "pubsub 0 0 0" \
        --daemonize no --logfile "$dir/log" &
      SERVER_PID=$!
      wait_until redis port_open "$port"
      CLIENT_ARGS=(--peer redis --host 127.0.0.1 --port "$port") ;;
  esac
}

# Peers and the workloads each runs.
PEERS=(kova-unix kova-tcp mqtt redis raw-unix-bulk raw-unix-each raw-tcp-bulk raw-tcp-each)
SIZES=(--containers "$CONTAINERS" --attributes "$ATTRIBUTES" --w2-updates "$W2_UPDATES" --w5-seconds "$W5_SECONDS")

started=$(date +%s)
for run in $(seq 1 "$RUNS"); do
  for peer in "${PEERS[@]}"; do
    say "run $run/$RUNS: $peer"
    SERVER_PID=""
    case "$peer" in
      raw-*-bulk) args=(--peer raw --raw-mode bulk --workloads w1,w2) ;;
      raw-*-each) args=(--peer raw --raw-mode each --workloads w5,w1,w2) ;;
      *) start_server "$peer" "$run"; args=("${CLIENT_ARGS[@]}" --server-pid "$SERVER_PID") ;;
    esac
    [[ $peer == raw-tcp-* ]] && args+=(--raw-tcp)
    "$COMPARE" "${args[@]}" "${SIZES[@]}" 2>>"$WORK/client.log" | sed "s/^RESULT /$peer $run /" >>"$RESULTS" || true
    stop_server
  done
done
elapsed=$(( $(date +%s) - started ))

# --- the table --------------------------------------------------------------
echo
echo "kova side by side: $((CONTAINERS * ATTRIBUTES)) updates in W1/W3/W4, $W2_UPDATES x 10 readers in W2," \
  "20000 updates/s for $W5_SECONDS s in W5; $RUNS run(s) in ${elapsed} s on $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
echo "mqtt: mosquitto $($MOSQUITTO -h 2>/dev/null | sed -n 's/.*version \([0-9.]*\).*/\1/p' | head -1), retained QoS 0," \
  "queue and in-flight limits off (max_queued_messages 0, max_queued_bytes 0, max_inflight_* 0): it must lose nothing"
echo "redis: $($REDIS --version | cut -d' ' -f3 | tr -d v=), save \"\", appendonly no, pipelined HSET (1000 in flight);" \
  "readers count keyspace notifications (key and event only, no value fetched); W3 = SCAN + pipelined HGETALL"
echo "loopback: 32-byte records through a socket pair (unix) or a 127.0.0.1 connection (tcp), no server:" \
  "bulk = 64 KiB writes, each = one write() per record (and W5's one-hop latency)"
echo "ratio = kova / peer (rates: above 1 is kova faster; times, latency and memory: below 1 is kova better)"
echo
awk -v runs="$RUNS" '
  function median(list, n,   a, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    lo = a[1]; hi = a[n]
    return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function fmt(v) {
    if (v == "") return "-"
    if (v >= 1e6) return sprintf("%.2fM", v / 1e6)
    if (v >= 1e4) return sprintf("%.0fk", v / 1e3)
    if (v >= 100) return sprintf("%.0f", v)
    if (v >= 1) return sprintf("%.2f", v)
    return sprintf("%.3f", v)
  }
  $3 == "FAILED" { failed[$1 " " $2 " " $3] = 1; fail[$2 "|" $1] = fail[$2 "|" $1] " run" $2 ":"; for (i = 4; i <= NF; i++) fail[$2 "|" $1] = fail[$2 "|" $1] " " $i; next }
  { key = $3 " " $4 "|" $1; vals[key] = vals[key] " " $5 }
  END {
    split("w1 updates_per_s|w2 deliveries_per_s|w3 seconds|w4 bytes_per_attribute|w5 p50_us|w5 p99_us|w5 p999_us", metrics, "|")
    split("W1 updates/s|W2 deliveries/s|W3 full-state s|W4 RSS bytes/attribute|W5 latency p50 us|W5 latency p99 us|W5 latency p99.9 us", labels, "|")
    split("kova-unix kova-tcp mqtt redis raw-unix-bulk raw-unix-each raw-tcp-bulk raw-tcp-each", peers, " ")
    printf "%-24s %-14s %10s %-22s %9s %9s %9s\n", "figure", "peer", "median", "min-max", "vs mqtt", "vs redis", "vs loop"
    for (m = 1; m <= 7; m++) {
      split(metrics[m], mk, " ")
      for (p = 1; p <= 8; p++) {
        key = metrics[m] "|" peers[p]
        if (!(key in vals)) continue
        med[key] = median(vals[key]); range = fmt(lo) "-" fmt(hi)
        line = sprintf("%-24s %-14s %10s %-22s", labels[m], peers[p], fmt(med[key]), range)
        if (peers[p] ~ /^kova/) {
          transport = (peers[p] == "kova-unix") ? "unix" : "tcp"
          loop = "raw-" transport ((mk[1] == "w5") ? "-each" : "-bulk")
          r1 = (metrics[m] "|mqtt") in vals ? sprintf("%.2f", med[key] / median(vals[metrics[m] "|mqtt"])) : "-"
          r2 = (metrics[m] "|redis") in vals ? sprintf("%.2f", med[key] / median(vals[metrics[m] "|redis"])) : "-"
          r3 = (metrics[m] "|" loop) in vals ? sprintf("%.2f", med[key] / median(vals[metrics[m] "|" loop])) : "-"
          line = line sprintf(" %9s %9s %9s", r1, r2, r3)
        }
        print line
      }
    }
    for (k in fail) { if (!shown) print "\nfailures:"; shown = 1; split(k, f, "|"); print "  " f[2] ":" fail[k] }
  }' "$RESULTS"
