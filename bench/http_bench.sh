#!/usr/bin/env bash
# HTTP load figures of the gateway on loopback, beside their bare limits. Builds nothing: give it a
# build folder that holds image-gateway, bench/minimal_server and bench/job_read_bench.
#
#   bench/http_bench.sh BUILD_DIR [SECONDS]
#
# Measures with wrk (8 connections, keep-alive, SECONDS each, default 10):
#   1. GET /health on the gateway, and the same bytes from bench/minimal_server (the bare HTTP limit);
#   2. GET /v1/image-jobs/{id} for an existing job with the client key, and the store's transaction
#      pattern in-process on 8 threads (bench/job_read_bench, BM_BareJobRead/threads:8);
#   3. the gateway's resident memory when idle, after start-up.
# Targets: /health >= 0.6 x minimal server; job read >= 0.9 x bare loop; p99 < 2 ms (/health) and
# < 20 ms (job read); idle resident memory < 20 MiB. Only loopback addresses are used; every
# process it starts is stopped at the end.
set -euo pipefail

build=$(cd "${1:?usage: http_bench.sh BUILD_DIR [SECONDS]}" && pwd)
seconds=${2:-10}
for program in "$build/image-gateway" "$build/bench/minimal_server" "$build/bench/job_read_bench"; do
  [[ -x $program ]] || { echo "missing $program (build it first)" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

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

# Runs wrk and prints "requests_per_second p99_ms".
load() {  # URL [wrk options...]
  local url=$1
  shift
  wrk -t4 -c8 -d"${seconds}s" --latency "$@" "$url" >"$work/wrk.txt"
  python3 - "$work/wrk.txt" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
value, unit = re.search(r"\s99%\s+([\d.]+)(us|ms|s)", text).groups()
p99 = float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
if errors:
    sys.exit("wrk saw %s error answers" % errors.group(1))
print("%.0f %.3f" % (rps, p99))
PY
}

# The gateway on a fresh state folder.
gateway_port=$(free_port)
"$build/image-gateway" init --state-dir "$work/state" >/dev/null
"$build/image-gateway" serve --state-dir "$work/state" --port "$gateway_port" >"$work/gateway.log" 2>&1 &
gateway_pid=$!
pids+=("$gateway_pid")
wait_for "http://127.0.0.1:$gateway_port/health"
sleep 1
idle_rss_kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$gateway_pid/status")

client_key=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["client_key"])' "$work/state/credentials.json")
job_id=$(curl -fsS -X POST "http://127.0.0.1:$gateway_port/v1/image-jobs" \
  -H "Authorization: Bearer $client_key" -H "Idempotency-Key: bench-job" -H "Content-Type: application/json" \
  -d '{"prompt":"a red boat on a calm lake","provider":"gemini","scene_id":"scene-1","timeout_seconds":1800}' |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["job_id"])')

read -r health_rps health_p99 < <(load "http://127.0.0.1:$gateway_port/health")
read -r job_rps job_p99 < <(load "http://127.0.0.1:$gateway_port/v1/image-jobs/$job_id" -H "Authorization: Bearer $client_key")

# The bare HTTP limit.
minimal_port=$(free_port)
"$build/bench/minimal_server" "$minimal_port" &
pids+=("$!")
wait_for "http://127.0.0.1:$minimal_port/health"
read -r minimal_rps minimal_p99 < <(load "http://127.0.0.1:$minimal_port/health")

# The bare store loop, 8 threads, in-process.
"$build/bench/job_read_bench" --benchmark_filter='BM_BareJobRead/.*threads:8' --benchmark_min_time="$seconds" \
  --benchmark_format=json >"$work/bare.json" 2>/dev/null
read -r bare_ops bare_p99 < <(python3 - "$work/bare.json" <<'PY'
import json, sys
run = json.load(open(sys.argv[1]))["benchmarks"][0]
print("%.0f %.3f" % (run["ops"], run["p99_ms"]))
PY
)

python3 - <<PY
rows = [
    ("GET /health, gateway", $health_rps, $health_p99),
    ("GET /health, minimal Beast server", $minimal_rps, $minimal_p99),
    ("GET /v1/image-jobs/{id}, gateway", $job_rps, $job_p99),
    ("job read, bare SQLite loop (8 threads)", $bare_ops, $bare_p99),
]
print("%-42s %12s %10s" % ("case", "per second", "p99 ms"))
for name, rate, p99 in rows:
    print("%-42s %12.0f %10.3f" % (name, rate, p99))
idle_mib = $idle_rss_kib / 1024
checks = [
    ("/health >= 0.6 x minimal server", $health_rps / $minimal_rps, $health_rps >= 0.6 * $minimal_rps),
    ("job read >= 0.9 x bare loop", $job_rps / $bare_ops, $job_rps >= 0.9 * $bare_ops),
    ("/health p99 < 2 ms", $health_p99, $health_p99 < 2),
    ("job read p99 < 20 ms", $job_p99, $job_p99 < 20),
    ("idle resident memory < 20 MiB", idle_mib, idle_mib < 20),
]
for name, value, met in checks:
    print("%-36s %10.3f  %s" % (name, value, "met" if met else "MISSED"))
PY
