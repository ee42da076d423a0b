#!/usr/bin/env bash
# HTTP figures of the gateway on loopback, side by side with their bare limits. Builds nothing: give
# it a build folder that holds image-gateway, bench/minimal_server, bench/job_read_bench and
# bench/paced_client; it needs wrk, curl and python3.
#
#   bench/http_bench.sh BUILD_DIR [SECONDS] [ROUNDS]           saturation (default 3 s, 3 rounds)
#   bench/http_bench.sh --paced BUILD_DIR [SECONDS] [ROUNDS]   fixed rates and idle (10 s, 3 rounds)
#   bench/http_bench.sh --all BUILD_DIR                         both, with their defaults
#
# Each figure is the median of ROUNDS rounds. Rounds are interleaved, gateway and bare limit one
# after the other in alternating order, so that noise from other work on the machine hits both
# sides alike; trust the ratios more than the rates. Pin everything to some cores with taskset
# (taskset -c 0,1 bench/http_bench.sh ...): every program it starts inherits the mask.
#
# Saturation (wrk, as fast as it goes, at 1, 8 and 64 connections):
#   GET /health: the gateway against bench/minimal_server with one thread (and at 64 connections
#     also with one thread per core);
#   GET /v1/image-jobs/{id}: against the store's transaction pattern written directly against
#     SQLite on as many threads as connections (bench/job_read_bench, BM_BareJobRead);
#   POST /v1/image-jobs: against the same bare pattern of a submission (BM_BareJobSubmission).
#     Every request carries its own Idempotency-Key, so each one inserts a job. The store refuses
#     new jobs once 1000 are live, so a sweeper cancels the queued jobs in the database every
#     50 ms, as the bare loop's sweeper does; every submission still runs the whole path (expiry
#     pass, key lookup, live count, insert, read-back). Each run starts a gateway on a fresh state
#     folder, as each bare run starts on a fresh database. Any answer but 202 stops the script.
#   With BASELINE=OTHER_BUILD_DIR in the environment, that build's image-gateway (an earlier
#   version, say) is run beside this one for reads and submissions at 8 connections, and the
#   targets compare against it.
#
# Fixed rates (bench/paced_client: 4 keep-alive connections sharing 20 and then 200 requests a
# second on a fixed schedule): /health, a job read, a submission (a sweeper cancels queued jobs
# every 500 ms) and a worker heartbeat with a small body. For each: the gateway's CPU per request,
# p50 and p99; bench/minimal_server (one thread) answering the same requests at the same rate; and
# the store's own operation in-process at the same rate (job_read_bench --paced). CPU is the sum of
# the process's threads' run time from /proc/PID/task/*/schedstat (nanoseconds: the clock ticks of
# /proc/PID/stat are too coarse for 20 requests a second). Then the gateway left idle for 10 s:
# its CPU, its context switches (all threads, voluntary and not) and its thread count.
#
# Then the targets, each printed as met or MISSED. Only loopback addresses are used; every process
# it starts is stopped at the end.
set -euo pipefail

mode=saturation
case ${1:-} in
  --paced) mode=paced; shift ;;
  --all)
    shift
    "$0" "${1:?usage: http_bench.sh --all BUILD_DIR}"
    echo
    exec "$0" --paced "$1"
    ;;
esac
build=$(cd "${1:?usage: http_bench.sh [--paced|--all] BUILD_DIR [SECONDS] [ROUNDS]}" && pwd)
if [[ $mode == paced ]]; then seconds=${2:-10}; else seconds=${2:-3}; fi
rounds=${3:-3}
baseline=${BASELINE:+$(cd "$BASELINE" && pwd)}
for program in "$build/image-gateway" "$build/bench/minimal_server" "$build/bench/job_read_bench" \
  "$build/bench/paced_client" ${baseline:+"$baseline/image-gateway"}; do
  [[ -x $program ]] || { echo "missing $program (build it first)" >&2; exit 1; }
done
for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
cores=$(nproc)

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

wait_for() {  # URL
  for _ in $(seq 1 100); do
    curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "no answer from $1" >&2
  exit 1
}

stop() {  # PID
  kill -INT "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Starts a gateway on a fresh state folder; sets gateway_pid, gateway_port, gateway_url, gateway_state,
# client_key and worker_key.
start_gateway() {  # [BUILD_DIR]
  local from=${1:-$build}
  gateway_state=$(mktemp -d "$work/state.XXXXXX")
  gateway_port=$(free_port)
  "$from/image-gateway" init --state-dir "$gateway_state" >/dev/null
  "$from/image-gateway" serve --state-dir "$gateway_state" --port "$gateway_port" >>"$work/gateway.log" 2>&1 &
  gateway_pid=$!
  pids+=("$gateway_pid")
  gateway_url="http://127.0.0.1:$gateway_port"
  wait_for "$gateway_url/health"
  client_key=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["client_key"])' \
    "$gateway_state/credentials.json")
  worker_key=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["worker_key"])' \
    "$gateway_state/credentials.json")
}

JOB_BODY='{"prompt":"a red boat on a calm lake","provider":"gemini","scene_id":"scene-1","timeout_seconds":1800}'

# One Idempotency-Key per request, unique within the run's fresh state folder: wrk's thread and a
# counter.
cat >"$work/submit.lua" <<LUA
wrk.method = "POST"
wrk.body = '$JOB_BODY'
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("tid", threads)
end
function init(args)
  prefix = "bench-" .. tid .. "-"
  counter = 0
end
function request()
  counter = counter + 1
  wrk.headers["Idempotency-Key"] = prefix .. counter
  return wrk.format()
end
LUA

# Cancels the queued jobs of a state folder every PAUSE seconds (default 0.05) until killed.
sweep() {  # STATE_DIR [PAUSE]
  exec python3 - "$1/jobs.sqlite3" "${2:-0.05}" <<'PY'
import sqlite3, sys, time
# The gateway's writers hand the write lock from one to the next in turn, so a waiter that sleeps
# in SQLite's busy handler seldom finds it free; the sweeper retries at once instead, on the same
# connection, and slips in between two turns. (The gateway holds an idle connection of its own, so
# the sweeper's never decides when the log is checkpointed or removed.)
while True:
    db = sqlite3.connect(sys.argv[1], timeout=0, isolation_level=None)
    while True:
        try:
            db.execute("PRAGMA synchronous=NORMAL")
            db.execute("BEGIN IMMEDIATE")
            break
        except sqlite3.OperationalError:
            time.sleep(0)
    db.execute("UPDATE jobs SET status = 'cancelled' WHERE status = 'queued'")
    db.execute("COMMIT")
    db.close()
    time.sleep(float(sys.argv[2]))
PY
}

results="$work/results.txt"
: >"$results"

# Runs wrk and appends "CASE CONNECTIONS SIDE rate p50_ms p99_ms" to the results.
wrk_run() {  # CASE CONNECTIONS SIDE URL [wrk options...]
  local name=$1 connections=$2 side=$3 url=$4
  shift 4
  local threads=$((connections < 4 ? connections : 4))
  wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$@" "$url" >"$work/wrk.txt"
  python3 - "$work/wrk.txt" "$name" "$connections" "$side" >>"$results" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
if errors:
    sys.exit("%s at %s connections, %s: wrk saw %s error answers" % (sys.argv[2], sys.argv[3], sys.argv[4], errors.group(1)))
def percentile(name):
    value, unit = re.search(r"\s%s%%\s+([\d.]+)(us|ms|s)" % name, text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
print(sys.argv[2], sys.argv[3], sys.argv[4], "%.1f %.3f %.3f" % (rps, percentile("50"), percentile("99")))
PY
}

# Runs one bare loop of bench/job_read_bench and appends its figures like wrk_run.
bare_run() {  # CASE CONNECTIONS BENCHMARK
  local name=$1 connections=$2 benchmark=$3
  "$build/bench/job_read_bench" --benchmark_filter="^$benchmark/.*threads:$connections\$" \
    --benchmark_min_time="$seconds" --benchmark_format=json >"$work/bare.json" 2>/dev/null
  python3 - "$work/bare.json" "$name" "$connections" >>"$results" <<'PY'
import json, sys
run = json.load(open(sys.argv[1]))["benchmarks"][0]
print(sys.argv[2], sys.argv[3], "bare", "%.1f %.3f %.3f" % (run["ops"], run["p50_ms"], run["p99_ms"]))
PY
}

submit_run() {  # CONNECTIONS [SIDE BUILD_DIR]
  start_gateway "${3:-$build}"
  sweep "$gateway_state" &
  local sweeper=$!
  pids+=("$sweeper")
  wrk_run submit "$1" "${2:-gateway}" "$gateway_url/v1/image-jobs" -s "$work/submit.lua" \
    -H "Authorization: Bearer $client_key" -H "Content-Type: application/json"
  kill "$sweeper" 2>/dev/null || true
  wait "$sweeper" 2>/dev/null || true
  stop "$gateway_pid"
}

# Both sides of one comparison, the gateway first in odd rounds and last in even ones.
pair() {  # ROUND GATEWAY_COMMAND... -- BARE_COMMAND...
  local round=$1
  shift
  local gateway_side=() bare_side=()
  while [[ $1 != -- ]]; do gateway_side+=("$1"); shift; done
  shift
  bare_side=("$@")
  if ((round % 2 == 1)); then
    "${gateway_side[@]}"; "${bare_side[@]}"
  else
    "${bare_side[@]}"; "${gateway_side[@]}"
  fi
}

if [[ $mode == saturation ]]; then
# The long-lived gateway for /health and reads, with one job to read.
start_gateway
main_gateway_pid=$gateway_pid
main_url=$gateway_url
main_key=$client_key
sleep 1
idle_rss_kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$main_gateway_pid/status")
job_id=$(curl -fsS -X POST "$main_url/v1/image-jobs" \
  -H "Authorization: Bearer $main_key" -H "Idempotency-Key: bench-job" -H "Content-Type: application/json" \
  -d "$JOB_BODY" | python3 -c 'import json, sys; print(json.load(sys.stdin)["job_id"])')

if [[ -n $baseline ]]; then
  start_gateway "$baseline"
  baseline_url=$gateway_url
  baseline_job=$(curl -fsS -X POST "$baseline_url/v1/image-jobs" \
    -H "Authorization: Bearer $client_key" -H "Idempotency-Key: bench-job" -H "Content-Type: application/json" \
    -d "$JOB_BODY" | python3 -c 'import json, sys; print(json.load(sys.stdin)["job_id"])')
  baseline_key=$client_key
fi

minimal_port=$(free_port)
"$build/bench/minimal_server" "$minimal_port" 1 &
pids+=("$!")
wide_port=$(free_port)
"$build/bench/minimal_server" "$wide_port" "$cores" &
pids+=("$!")
wait_for "http://127.0.0.1:$minimal_port/health"
wait_for "http://127.0.0.1:$wide_port/health"

for round in $(seq 1 "$rounds"); do
  echo "round $round of $rounds ..." >&2
  for connections in 1 8 64; do
    pair "$round" wrk_run health "$connections" gateway "$main_url/health" -- \
      wrk_run health "$connections" minimal "http://127.0.0.1:$minimal_port/health"
    if ((connections == 64)); then
      wrk_run health "$connections" minimal_per_core "http://127.0.0.1:$wide_port/health"
    fi
    pair "$round" wrk_run read "$connections" gateway "$main_url/v1/image-jobs/$job_id" \
      -H "Authorization: Bearer $main_key" -- bare_run read "$connections" BM_BareJobRead
    pair "$round" submit_run "$connections" -- bare_run submit "$connections" BM_BareJobSubmission
    if [[ -n $baseline ]] && ((connections == 8)); then
      wrk_run read "$connections" baseline "$baseline_url/v1/image-jobs/$baseline_job" \
        -H "Authorization: Bearer $baseline_key"
      submit_run "$connections" baseline "$baseline"
    fi
  done
done

python3 - "$results" "$idle_rss_kib" "$cores" "$seconds" "$rounds" "${baseline:-}" <<'PY'
import statistics, sys
from collections import defaultdict
samples = defaultdict(list)
for line in open(sys.argv[1]):
    name, connections, side, rate, p50, p99 = line.split()
    samples[(name, int(connections), side)].append((float(rate), float(p50), float(p99)))
def fig(name, connections, side):
    runs = samples[(name, connections, side)]
    return tuple(statistics.median(run[i] for run in runs) for i in range(3))

cores, seconds, rounds = sys.argv[3], sys.argv[4], sys.argv[5]
labels = {
    "health": ("GET /health", [("gateway", "gateway"), ("minimal", "minimal server, 1 thread"),
                               ("minimal_per_core", "minimal server, %s threads" % cores)]),
    "read": ("GET /v1/image-jobs/{id}", [("gateway", "gateway"), ("bare", "bare SQLite read loop"),
                                         ("baseline", "baseline gateway")]),
    "submit": ("POST /v1/image-jobs", [("gateway", "gateway"), ("bare", "bare SQLite insert loop"),
                                       ("baseline", "baseline gateway")]),
}
print("medians of %s rounds of %s s; ratio = gateway rate / this limit's rate" % (rounds, seconds))
print("%-24s %5s  %-28s %10s %9s %9s %7s" % ("case", "conns", "side", "per second", "p50 ms", "p99 ms", "ratio"))
for name, (title, sides) in labels.items():
    for connections in (1, 8, 64):
        gateway_rate = fig(name, connections, "gateway")[0]
        for side, label in sides:
            if not samples[(name, connections, side)]:
                continue
            rate, p50, p99 = fig(name, connections, side)
            ratio = "" if side == "gateway" else "%.2fx" % (gateway_rate / rate)
            print("%-24s %5d  %-28s %10.0f %9.3f %9.3f %7s" % (title, connections, label, rate, p50, p99, ratio))

def ratio(name, connections, side):
    return fig(name, connections, "gateway")[0] / fig(name, connections, side)[0]
idle_mib = int(sys.argv[2]) / 1024
checks = [
    ("/health >= 0.8 x minimal 1-thread, 8 conns", ratio("health", 8, "minimal"), ratio("health", 8, "minimal") >= 0.8),
    ("read p99 < 20 ms, 8 conns", fig("read", 8, "gateway")[2], fig("read", 8, "gateway")[2] < 20),
    ("submission p99 < 20 ms, 8 conns", fig("submit", 8, "gateway")[2], fig("submit", 8, "gateway")[2] < 20),
    ("idle resident memory < 20 MiB", idle_mib, idle_mib < 20),
]
if sys.argv[6]:
    for name in ("read", "submit"):
        checks.append(("%s >= 0.8 x baseline gateway, 8 conns" % name, ratio(name, 8, "baseline"),
                       ratio(name, 8, "baseline") >= 0.8))
print()
for name, value, met in checks:
    print("%-50s %8.3f  %s" % (name, value, "met" if met else "MISSED"))
PY
exit 0
fi

# Run time of all of a process's threads so far, in nanoseconds.
cpu_ns() {  # PID
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{sum += $1} END {printf "%.0f\n", sum}'
}

context_switches() {  # PID
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {sum += $2} END {printf "%.0f\n", sum}'
}

# Runs bench/paced_client against one server and appends "CASE RATE SIDE cpu_us p50_ms p99_ms".
paced_run() {  # CASE RATE SIDE PID PORT METHOD TARGET [client options...]
  local name=$1 rate=$2 side=$3 pid=$4 port=$5
  shift 5
  local before after line
  before=$(cpu_ns "$pid")
  line=$("$build/bench/paced_client" "$port" "$rate" "$seconds" 4 "$@")
  after=$(cpu_ns "$pid")
  read -r requests p50 p99 failures <<<"$line"
  if ((failures > 0)); then
    echo "$name at $rate/s, $side: $failures failed requests" >&2
    exit 1
  fi
  python3 -c 'import sys; n, b, a = map(int, sys.argv[1:4]); print(*sys.argv[4:7], "%.1f" % ((a - b) / 1000 / n), *sys.argv[7:])' \
    "$requests" "$before" "$after" "$name" "$rate" "$side" "$p50" "$p99" >>"$results"
}

store_run() {  # CASE RATE KIND
  local line
  line=$("$build/bench/job_read_bench" --paced "$3" "$2" "$seconds" 4)
  read -r operations cpu p50 p99 <<<"$line"
  echo "$1 $2 store $cpu $p50 $p99" >>"$results"
}

HEARTBEAT_BODY='{"readiness":"ready","phase":"idle","auth_state":"authenticated"}'

paced_case() {  # CASE RATE SIDE PID PORT
  local name=$1 rate=$2 side=$3 pid=$4 port=$5
  case $name in
    health) paced_run "$@" GET /health ;;
    read) paced_run "$@" GET "/v1/image-jobs/$job_id" -H "Authorization: Bearer $main_key" ;;
    submit)
      local sweeper=""
      if [[ $side == gateway ]]; then
        sweep "$main_state" 0.5 &
        sweeper=$!
        pids+=("$sweeper")
      fi
      paced_run "$@" POST /v1/image-jobs -H "Authorization: Bearer $main_key" \
        -H "Content-Type: application/json" -d "$JOB_BODY" --unique-key
      if [[ -n $sweeper ]]; then
        kill "$sweeper" 2>/dev/null || true
        wait "$sweeper" 2>/dev/null || true
      fi
      ;;
    heartbeat)
      paced_run "$@" POST "/v1/workers/$worker_id/heartbeat" -H "Authorization: Bearer $main_worker_key" \
        -H "X-Worker-Token: $worker_token" -H "Content-Type: application/json" -d "$HEARTBEAT_BODY"
      ;;
  esac
}

start_gateway
main_pid=$gateway_pid
main_port=$gateway_port
main_url=$gateway_url
main_key=$client_key
main_worker_key=$worker_key
main_state=$gateway_state
job_id=$(curl -fsS -X POST "$main_url/v1/image-jobs" \
  -H "Authorization: Bearer $main_key" -H "Idempotency-Key: bench-job" -H "Content-Type: application/json" \
  -d "$JOB_BODY" | python3 -c 'import json, sys; print(json.load(sys.stdin)["job_id"])')
read -r worker_id worker_token < <(curl -fsS -X POST "$main_url/v1/workers/register" \
  -H "Authorization: Bearer $main_worker_key" -H "Content-Type: application/json" \
  -d '{"provider":"gemini","label":"paced bench"}' |
  python3 -c 'import json, sys; w = json.load(sys.stdin); print(w["worker_id"], w["worker_token"])')

minimal_port=$(free_port)
"$build/bench/minimal_server" "$minimal_port" 1 &
minimal_pid=$!
pids+=("$minimal_pid")
wait_for "http://127.0.0.1:$minimal_port/health"

# Idle first, before any load has been seen, then again after it.
idle_run() {  # WHEN
  sleep 2
  local cpu0 switches0 cpu1 switches1
  cpu0=$(cpu_ns "$main_pid")
  switches0=$(context_switches "$main_pid")
  sleep 10
  cpu1=$(cpu_ns "$main_pid")
  switches1=$(context_switches "$main_pid")
  echo "idle $1 $(( (cpu1 - cpu0) / 1000 )) $((switches1 - switches0)) $(awk '/^Threads:/ {print $2}' /proc/"$main_pid"/status)" \
    >>"$results"
}
idle_run fresh

for round in $(seq 1 "$rounds"); do
  echo "round $round of $rounds ..." >&2
  for rate in 20 200; do
    for name in health read submit heartbeat; do
      if ((round % 2 == 1)); then
        paced_case "$name" "$rate" gateway "$main_pid" "$main_port"
        paced_case "$name" "$rate" minimal "$minimal_pid" "$minimal_port"
      else
        paced_case "$name" "$rate" minimal "$minimal_pid" "$minimal_port"
        paced_case "$name" "$rate" gateway "$main_pid" "$main_port"
      fi
      [[ $name == health ]] || store_run "$name" "$rate" "$name"
    done
  done
done
idle_run after_load

python3 - "$results" "$seconds" "$rounds" "$(nproc)" "$(taskset -pc $$ | sed 's/.*: //')" <<'PY'
import statistics, sys
from collections import defaultdict
samples = defaultdict(list)
idle = []
for line in open(sys.argv[1]):
    words = line.split()
    if words[0] == "idle":
        idle.append(words[1:])
        continue
    name, rate, side, cpu, p50, p99 = words
    samples[(name, int(rate), side)].append((float(cpu), float(p50), float(p99)))
def fig(name, rate, side):
    runs = samples[(name, rate, side)]
    if not runs:
        return (0.0, 0.0, 0.0)
    return tuple(statistics.median(run[i] for run in runs) for i in range(3))

seconds, rounds, cores, mask = sys.argv[2:6]
titles = {"health": "GET /health", "read": "GET /v1/image-jobs/{id}", "submit": "POST /v1/image-jobs",
          "heartbeat": "POST .../heartbeat"}
print("fixed rates over 4 connections: medians of %s rounds of %s s; %s cores, CPUs %s" % (rounds, seconds, cores, mask))
print("CPU = microseconds of CPU per request (store: per operation, in-process); limit = minimal + store")
print("%-24s %5s  %9s %7s %7s  %9s %7s  %9s %7s  %7s" % ("case", "req/s", "gw CPU", "p50 ms", "p99 ms",
      "minimal", "p99 ms", "store op", "p99 ms", "ratio"))
checks = []
for rate in (20, 200):
    for name, title in titles.items():
        gw = fig(name, rate, "gateway")
        minimal = fig(name, rate, "minimal")
        store = fig(name, rate, "store")
        limit = minimal[0] + (store[0] if name != "health" else 0)
        ratio = gw[0] / limit if limit else 0
        print("%-24s %5d  %9.1f %7.3f %7.3f  %9.1f %7.3f  %9s %7s  %6.2fx" % (
            title, rate, gw[0], gw[1], gw[2], minimal[0], minimal[2],
            "%.1f" % store[0] if name != "health" else "-", "%.3f" % store[2] if name != "health" else "-", ratio))
        if rate == 200:
            bound = 1.2 if name == "health" else 1.5
            if name in ("health", "read", "submit"):
                checks.append(("%s CPU <= %.1f x limit, 200/s" % (title, bound), ratio, ratio <= bound))
            checks.append(("%s p99 < 5 ms, 200/s" % title, gw[2], gw[2] < 5))
print()
print("idle gateway over 10 s: %-12s %12s %18s %8s" % ("", "CPU ms", "context switches", "threads"))
for when, cpu_us, switches, threads in idle:
    print("%-36s %12.1f %18s %8s" % (when, int(cpu_us) / 1000, switches, threads))
print()
for name, value, met in checks:
    print("%-50s %8.3f  %s" % (name, value, "met" if met else "MISSED"))
PY
