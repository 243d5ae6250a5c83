#!/usr/bin/env bash
# The outbound HTTP client alone: one report call after another on a kept-alive
# loopback connection to `sync-engine-bench serve`.
#   - instructions per call (callgrind; the difference of two runs of N1 and N2
#     calls, so start-up and the first connect drop out)
#   - voluntary plus involuntary context switches of the calling thread per call
#   - CPU per call with the backend answering at once and after DELAY_MS
# usage: [N1=200] [N2=1200] [DELAY_MS=20] bench/sync_engine/client_calls.sh [build-dir]
set -euo pipefail
BUILD=${1:-build}
N1=${N1:-200}
N2=${N2:-1200}
DELAY_MS=${DELAY_MS:-20}
TOOL=$(realpath "$BUILD/bench/sync_engine/sync-engine-bench")
WORK=$(mktemp -d)
PIDS=()
trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$WORK"' EXIT
val() { sed -n "s/^$1=//p"; }

start_backend() {  # delay-ms -> sets API
  "$TOOL" serve --delay-ms "$1" >"$WORK/serve-$1.out" &
  PIDS+=("$!")
  for _ in $(seq 100); do grep -q listening "$WORK/serve-$1.out" && break; sleep 0.1; done
  API=$(sed -n 's/^listening on //p' "$WORK/serve-$1.out")
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
start_backend 0
if command -v valgrind >/dev/null; then
  ir() {
    valgrind --tool=callgrind --callgrind-out-file="$WORK/cg.$1" "$TOOL" calls --api "$API" --count "$1" >/dev/null 2>&1
    sed -n 's/^summary: //p' "$WORK/cg.$1"
  }
  a=$(ir "$N1"); b=$(ir "$N2")
  echo "instructions per call: $(( (b - a) / (N2 - N1) ))"
fi
out=$("$TOOL" calls --api "$API" --count "$N2")
echo "at once: cpu $(echo "$out" | val cpu_us_per_call) us per call, $(echo "$out" | val switches_per_call) switches per call"
start_backend "$DELAY_MS"
out=$("$TOOL" calls --api "$API" --count 300)
echo "after $DELAY_MS ms: cpu $(echo "$out" | val cpu_us_per_call) us per call, $(echo "$out" | val switches_per_call) switches per call"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
