#!/usr/bin/env bash
# compare.sh: kova side by side with an MQTT broker (mosquitto), a key-value
# store (redis) and raw loopback sockets, on this machine, in one command.
#
#   bench/compare.sh            full run: every workload three times (~5-10 min)
#   bench/compare.sh --quick    a tenth of the data, once (for development)
#   bench/compare.sh --runs N   N runs of each workload
#   bench/compare.sh --keep     keep the work directory (logs, raw results)
#   bench/compare.sh --peers "kova-unix mqtt"   only these (see PEERS below)
#   bench/compare.sh --busy-poll US   kova's I/O threads poll US microseconds
#                               before they sleep (kiv.conf [ipc]
#                               busy-poll-microseconds; default 0, off, as
#                               installed)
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
ONLY=""
BUSY_POLL=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --quick) QUICK=1; RUNS=1 ;;
    --runs) RUNS="$2"; shift ;;
    --keep) KEEP=1 ;;
    --peers) ONLY="$2"; shift ;;
    --busy-poll) BUSY_POLL="$2"; shift ;;
    -h|--help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "compare.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
[[ $BUSY_POLL =~ ^[0-9]+$ ]] || { echo "compare.sh: --busy-poll takes microseconds, not '$BUSY_POLL'" >&2; exit 2; }

# Workload sizes.
# W2 and W6 stop reading after MAX_SECONDS (a slow peer is measured over
# what arrived by then), so the whole comparison stays within minutes.
CONTAINERS=10000; W2_UPDATES=200000; W5_SECONDS=5; MAX_SECONDS=10
if [[ $QUICK == 1 ]]; then CONTAINERS=1000; W2_UPDATES=20000; W5_SECONDS=1; MAX_SECONDS=5; fi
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
  cmake --build --preset release -j "${KOVA_BUILD_JOBS:-4}" --target kovad kova kova-compare >/dev/null)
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
  stop_chain
  if [[ $KEEP == 1 ]]; then say "work directory kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

free_port() {
  local port
  for _ in $(seq 1 100); do
    port=$((20000 + RANDOM % 12000))  # below the ephemeral range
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
      printf '[ipc]\nbusy-poll-microseconds = %s\n' "$BUSY_POLL" >"$dir/config/kiv.conf"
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

# --- W6: a chain of three servers ------------------------------------------
# kova: leaf --uplink--> middle --uplink--> root over loopback TCP, each
# link logging in with a password made for this run (hashed on the
# upstream side with `kova passwd`); the writer is a source on the leaf's
# Unix socket, the reader a viewer on the root's, where the leaf's data
# lies under @leaf. MQTT: three brokers, each bridging every topic to the
# next. CHAIN_PIDS holds root, middle, leaf.
CHAIN_PIDS=()
stop_chain() {
  local pid
  for pid in "${CHAIN_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${CHAIN_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  CHAIN_PIDS=()
}
secret() { od -An -tx1 -N16 /dev/urandom | tr -d ' \n'; }
hash_secret() { printf '%s\n' "$1" | "$BIN/bin/kova" passwd; }

# Starts the kova daemon of chain node $1 (root, middle or leaf) in $2.
start_kova_node() {
  local node="$1" dir="$2"
  "$BIN/bin/kovad" --config-dir "$dir/$node/config" --run-dir "$dir/$node/run" >"$dir/$node/log" 2>&1 &
  SERVER_PID=$!
  wait_until "kovad ($node)" test -S "$dir/$node/run/net.kova.kova.sock"
}

start_kova_chain() {
  local dir="$WORK/chain.$1" root_port middle_port middle_secret leaf_secret node
  root_port=$(free_port); middle_port=$(free_port)
  middle_secret=$(secret); leaf_secret=$(secret)
  for node in root middle leaf; do mkdir -p "$dir/$node/config" "$dir/$node/run"; done
  umask 077
  printf '[settings]\nip-port = %s\n[downlinks.middle]\npassword = "%s"\n' \
    "$root_port" "$(hash_secret "$middle_secret")" >"$dir/root/config/kovad.conf"
  printf '[settings]\nip-port = %s\n[uplinks.root]\nhostname = "127.0.0.1"\nport = %s\nident = "middle"\npassword = "%s"\n[downlinks.leaf]\npassword = "%s"\n' \
    "$middle_port" "$root_port" "$middle_secret" "$(hash_secret "$leaf_secret")" >"$dir/middle/config/kovad.conf"
  printf '[settings]\nip-enabled = false\n[uplinks.middle]\nhostname = "127.0.0.1"\nport = %s\nident = "leaf"\npassword = "%s"\n' \
    "$middle_port" "$leaf_secret" >"$dir/leaf/config/kovad.conf"
  umask 022
  CHAIN_PIDS=()
  for node in root middle leaf; do
    start_kova_node "$node" "$dir"; CHAIN_PIDS+=("$SERVER_PID")
  done
  SERVER_PID=""
  CHAIN_DIR="$dir"
  CLIENT_ARGS=(--peer kova --socket "$dir/leaf/run/net.kova.kova.sock"
    --reader-socket "$dir/root/run/net.kova.kova.sock" --reader-prefix "@leaf.")
}

# Restarts the middle daemon of the kova chain (its links drop and come back).
restart_kova_middle() {
  kill "${CHAIN_PIDS[1]}"; wait "${CHAIN_PIDS[1]}" 2>/dev/null || true
  start_kova_node middle "$CHAIN_DIR"; CHAIN_PIDS[1]=$SERVER_PID; SERVER_PID=""
}

start_mqtt_chain() {
  local dir="$WORK/mqtt-chain.$1" node port next_port="" ports=()
  for node in root middle leaf; do
    mkdir -p "$dir/$node"; port=$(free_port); ports+=("$port")
    {
      echo "listener $port 127.0.0.1"
      echo "allow_anonymous true"
      echo "persistence false"
      echo "user $(id -un)"
      echo "max_queued_messages 0"
      echo "max_queued_bytes 0"
      echo "max_inflight_messages 0"
      echo "max_inflight_bytes 0"
      echo "memory_limit 0"
      echo "set_tcp_nodelay true"
      echo "log_dest stderr"
      echo "log_type error"
      echo "log_type warning"
      if [[ -n "$next_port" ]]; then
        echo "connection to-next"
        echo "address 127.0.0.1:$next_port"
        echo "topic # out 0"
        echo "cleansession true"
      fi
    } >"$dir/$node/mosquitto.conf"
    "$MOSQUITTO" -c "$dir/$node/mosquitto.conf" >"$dir/$node/log" 2>&1 &
    SERVER_PID=$!; CHAIN_PIDS+=("$SERVER_PID")
    wait_until "mosquitto ($node)" port_open "$port"
    next_port=$port
  done
  SERVER_PID=""
  CLIENT_ARGS=(--peer mqtt --host 127.0.0.1 --port "${ports[2]}" --reader-host 127.0.0.1 --reader-port "${ports[0]}")
}

# W6 for kova: the flood through the chain, then the resynchronisation of
# the root after the middle daemon restarted.
measure_kova_chain() {
  start_kova_chain "$run"
  measure "${CLIENT_ARGS[@]}" --workloads w6
  coproc RESYNC { "$COMPARE" "${CLIENT_ARGS[@]}" "${SIZES[@]}" --workloads w6r 2>>"$WORK/client.log"; }
  local line from pid=$RESYNC_PID
  exec {from}<&"${RESYNC[0]}"  # bash drops RESYNC when the reader exits
  while read -r line <&"$from"; do
    if [[ $line == READY ]]; then restart_kova_middle; continue; fi
    echo "$line" | sed "s/^RESULT /$peer $run /" >>"$RESULTS"
  done
  exec {from}<&-
  wait "$pid" 2>/dev/null || true
  stop_chain
}

# Peers and the workloads each runs. Every server is started twice per
# run: once for W5 and W2, once for W1, W4 and W3, so that no workload
# meets another's data (a kova viewer's replay would carry it).
PEERS=(kova-unix kova-tcp kova-unix-wire kova-tcp-wire mqtt redis raw-unix-bulk raw-unix-each raw-tcp-bulk raw-tcp-each
  kova-chain mqtt-chain)
[[ -n "$ONLY" ]] && read -r -a PEERS <<<"$ONLY"
SIZES=(--containers "$CONTAINERS" --attributes "$ATTRIBUTES" --w2-updates "$W2_UPDATES" --w5-seconds "$W5_SECONDS"
  --max-seconds "$MAX_SECONDS")

# Runs kova-compare with "$@" and files its RESULT lines under $peer $run.
measure() {
  "$COMPARE" "$@" "${SIZES[@]}" 2>>"$WORK/client.log" | sed -u "s/^RESULT /$peer $run /" >>"$RESULTS" || true
}

started=$(date +%s)
for run in $(seq 1 "$RUNS"); do
  for peer in "${PEERS[@]}"; do
    say "run $run/$RUNS: $peer"
    case "$peer" in
      kova-chain) measure_kova_chain ;;
      mqtt-chain) start_mqtt_chain "$run"; measure "${CLIENT_ARGS[@]}" --workloads w6; stop_chain ;;
      kova-*-wire)
        # W5 only: the same daemon spoken to over a bare socket.
        start_server "${peer%-wire}" "$run.w5-wire"
        measure "${CLIENT_ARGS[@]/#kova/kova-wire}" --workloads w5
        stop_server ;;
      raw-*)
        mode=${peer##*-}; args=(--peer raw --raw-mode "$mode")
        [[ $peer == raw-tcp-* ]] && args+=(--raw-tcp)
        if [[ $mode == each ]]; then measure "${args[@]}" --workloads w5,w1,w2; else measure "${args[@]}" --workloads w1,w2; fi ;;
      *)
        for workloads in w5,w2 w1,w4,w3; do
          start_server "$peer" "$run.${workloads%%,*}"
          measure "${CLIENT_ARGS[@]}" --server-pid "$SERVER_PID" --workloads "$workloads"
          stop_server
        done ;;
    esac
  done
done
elapsed=$(( $(date +%s) - started ))

# --- the table --------------------------------------------------------------
echo
echo "kova side by side: $((CONTAINERS * ATTRIBUTES)) updates in W1/W3/W4/W6, $W2_UPDATES x 10 readers in W2," \
  "20000 updates/s for $W5_SECONDS s in W5; $RUNS run(s) in ${elapsed} s on $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
echo "kova: release build; servers on loopback, restarted for W5+W2 and for W1+W4+W3 (no workload sees another's data);" \
  "busy-poll $([[ $BUSY_POLL == 0 ]] && echo "off (the default)" || echo "$BUSY_POLL us on the kova-unix/tcp(-wire) servers");" \
  "W6 = leaf -> middle -> root over TCP, resync = the middle restarted, the leaf's cache arriving at the root again"
echo "mqtt: mosquitto $($MOSQUITTO -h 2>/dev/null | sed -n 's/.*version \([0-9.]*\).*/\1/p' | head -1), retained QoS 0," \
  "queue and in-flight limits off (max_queued_messages 0, max_queued_bytes 0, max_inflight_* 0): it must lose nothing;" \
  "libmosquitto's own loop on the client side; W6 = three brokers, each bridging every topic to the next"
echo "redis: $($REDIS --version | cut -d' ' -f3 | tr -d v=), save \"\", appendonly no, pipelined HSET (1000 in flight);" \
  "readers count keyspace notifications (key and event only, no value fetched); W3 = SCAN + pipelined HGETALL"
echo "kova-*-wire: W5 against the same daemon with writer and reader on bare sockets (each write() and read() made by" \
  "the caller's own thread, as over the raw loopback), so the figure is the daemon's own; kova-unix/tcp use the client library"
echo "loopback: 32-byte records through a socket pair (unix) or a 127.0.0.1 connection (tcp), no server:" \
  "bulk = 64 KiB writes, each = one write() per record (and W5's one-hop latency)"
echo "ratio = kova / peer (rates: above 1 is kova faster; times, latency and memory: below 1 is kova better)"
echo
awk '
  function sortvals(list, a,   n, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n
  }
  function median(list,   a, n) { n = sortvals(list, a); return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
  function lowest(list,   a, n) { n = sortvals(list, a); return a[1] }
  function highest(list,   a, n) { n = sortvals(list, a); return a[n] }
  function fmt(v) {
    if (v == "") return "-"
    if (v >= 1e6) return sprintf("%.2fM", v / 1e6)
    if (v >= 1e4) return sprintf("%.0fk", v / 1e3)
    if (v >= 100) return sprintf("%.0f", v)
    if (v >= 1) return sprintf("%.2f", v)
    return sprintf("%.3f", v)
  }
  function ratio(key, other) { return (other in vals) ? sprintf("%.2f", median(vals[key]) / median(vals[other])) : "-" }
  $3 == "FAILED" { reason = $4; for (i = 5; i <= NF; i++) reason = reason " " $i; failures = failures "\n  " $1 " run " $2 ": " reason; next }
  $4 ~ /^capped_at/ { capped = capped "\n  " $1 " run " $2 " " toupper($3) ": " $5 " " substr($4, 11) " in the time cap"; next }
  { vals[$3 " " $4 "|" $1] = vals[$3 " " $4 "|" $1] " " $5 }
  END {
    n = split("w1 updates_per_s|w2 deliveries_per_s|w3 seconds|w4 bytes_per_attribute|w5 p50_us|w5 p99_us|w5 p999_us|w6 updates_per_s|w6 resync_s|w6 resync_after_restart_s", metrics, "|")
    split("W1 updates/s|W2 deliveries/s|W3 full state, s|W4 RSS bytes/attribute|W5 latency p50, us|W5 latency p99, us|W5 latency p99.9, us|W6 chain updates/s|W6 root resync, s|W6 resync+restart, s", labels, "|")
    np = split("kova-unix kova-tcp kova-unix-wire kova-tcp-wire kova-chain mqtt mqtt-chain redis raw-unix-bulk raw-unix-each raw-tcp-bulk raw-tcp-each", peers, " ")
    printf "%-24s %-14s %10s %-20s %8s %8s %8s\n", "figure", "peer", "median", "min-max", "vs mqtt", "vs redis", "vs loop"
    for (m = 1; m <= n; m++) {
      split(metrics[m], mk, " ")
      for (p = 1; p <= np; p++) {
        key = metrics[m] "|" peers[p]
        if (!(key in vals)) continue
        line = sprintf("%-24s %-14s %10s %-20s", labels[m], peers[p], fmt(median(vals[key])),
                       fmt(lowest(vals[key])) "-" fmt(highest(vals[key])))
        if (peers[p] ~ /^kova/) {
          if (peers[p] == "kova-chain") {
            line = line sprintf(" %8s %8s %8s", ratio(key, metrics[m] "|mqtt-chain"), "-", "-")
          } else {
            transport = substr(peers[p], 6)
            sub(/-wire$/, "", transport)
            loop = "raw-" transport ((mk[1] == "w5") ? "-each" : "-bulk")
            line = line sprintf(" %8s %8s %8s", ratio(key, metrics[m] "|mqtt"), ratio(key, metrics[m] "|redis"),
                                ratio(key, metrics[m] "|" loop))
          }
        }
        print line
      }
    }
    if (capped != "") print "\nmeasured over the first " cap " s only (the rate is what arrived by then):" capped
    if (failures != "") print "\nfailures:" failures
  }' cap="$MAX_SECONDS" "$RESULTS"
