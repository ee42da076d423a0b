#!/usr/bin/env bash
# HTTP load figures of the gateway on loopback, side by side with their bare limits, at 1, 8 and 64
# connections. Builds nothing: give it a build folder that holds image-gateway, bench/minimal_server
# and bench/job_read_bench; it needs wrk, curl and python3.
#
#   bench/http_bench.sh BUILD_DIR [SECONDS] [ROUNDS]
#
# Each figure is the median of ROUNDS (default 3) rounds of SECONDS (default 3) each. Rounds are
# interleaved, gateway and bare limit one after the other in alternating order, so that noise from
# other work on the machine hits both sides alike; trust the ratios more than the rates.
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
# Then the targets, each printed as met or MISSED, and the gateway's idle resident memory. Only
# loopback addresses are used; every process it starts is stopped at the end.
set -euo pipefail

build=$(cd "${1:?usage: http_bench.sh BUILD_DIR [SECONDS] [ROUNDS]}" && pwd)
seconds=${2:-3}
rounds=${3:-3}
for program in "$build/image-gateway" "$build/bench/minimal_server" "$build/bench/job_read_bench"; do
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

# Starts a gateway on a fresh state folder; sets gateway_pid, gateway_url, gateway_state, client_key.
start_gateway() {
  gateway_state=$(mktemp -d "$work/state.XXXXXX")
  local port
  port=$(free_port)
  "$build/image-gateway" init --state-dir "$gateway_state" >/dev/null
  "$build/image-gateway" serve --state-dir "$gateway_state" --port "$port" >>"$work/gateway.log" 2>&1 &
  gateway_pid=$!
  pids+=("$gateway_pid")
  gateway_url="http://127.0.0.1:$port"
  wait_for "$gateway_url/health"
  client_key=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["client_key"])' \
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

# Cancels the queued jobs of a state folder every 50 ms until killed.
sweep() {  # STATE_DIR
  exec python3 - "$1/jobs.sqlite3" <<'PY'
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
    time.sleep(0.05)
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

submit_run() {  # CONNECTIONS
  start_gateway
  sweep "$gateway_state" &
  local sweeper=$!
  pids+=("$sweeper")
  wrk_run submit "$1" gateway "$gateway_url/v1/image-jobs" -s "$work/submit.lua" \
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
  done
done

python3 - "$results" "$idle_rss_kib" "$cores" "$seconds" "$rounds" <<'PY'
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
    "read": ("GET /v1/image-jobs/{id}", [("gateway", "gateway"), ("bare", "bare SQLite read loop")]),
    "submit": ("POST /v1/image-jobs", [("gateway", "gateway"), ("bare", "bare SQLite insert loop")]),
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
submit_vs_read = fig("read", 1, "gateway")[0] / fig("submit", 1, "gateway")[0]
idle_mib = int(sys.argv[2]) / 1024
checks = [
    ("submission latency <= 1.3 x read latency, 1 conn", submit_vs_read, submit_vs_read <= 1.3),
    ("submission >= 0.6 x bare insert loop, 8 conns", ratio("submit", 8, "bare"), ratio("submit", 8, "bare") >= 0.6),
    ("submission p99 < 20 ms, 8 conns", fig("submit", 8, "gateway")[2], fig("submit", 8, "gateway")[2] < 20),
    ("/health >= 0.8 x minimal 1-thread, 8 conns", ratio("health", 8, "minimal"), ratio("health", 8, "minimal") >= 0.8),
    ("/health p99 < 1 ms, 8 conns", fig("health", 8, "gateway")[2], fig("health", 8, "gateway")[2] < 1),
    ("/health >= 0.6 x minimal per-core, 64 conns", ratio("health", 64, "minimal_per_core"),
     ratio("health", 64, "minimal_per_core") >= 0.6),
    ("read >= 0.9 x bare read loop, 1 conn", ratio("read", 1, "bare"), ratio("read", 1, "bare") >= 0.9),
    ("read >= 0.9 x bare read loop, 8 conns", ratio("read", 8, "bare"), ratio("read", 8, "bare") >= 0.9),
    ("idle resident memory < 20 MiB", idle_mib, idle_mib < 20),
]
print()
for name, value, met in checks:
    print("%-50s %8.3f  %s" % (name, value, "met" if met else "MISSED"))
PY
