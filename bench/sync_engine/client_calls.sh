#!/usr/bin/env bash
# The outbound HTTP client alone: one report call after another on a kept-alive
# loopback connection to `sync-engine-bench serve`.
#   - instructions per call (callgrind; the difference of two runs of N1 and N2
#     calls, so start-up and the first connect drop out)
#   - waits for the network (the client's own count) and voluntary plus
#     involuntary context switches of the calling thread per call
#   - CPU per call with the backend answering at once and after DELAY_MS
# each for the client's direct path and, as the reference, libcurl's own
# transfer (what every request used before the direct path).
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
start_backend 0; API0=$API
start_backend "$DELAY_MS"; APID=$API
for via in direct libcurl; do
  flag=0; [ "$via" = libcurl ] && flag=1
  echo "-- $via"
  if command -v valgrind >/dev/null; then
    ir() {
      valgrind --tool=callgrind --callgrind-out-file="$WORK/cg.$1" "$TOOL" calls --api "$API0" --count "$1" --libcurl "$flag" >/dev/null 2>&1
      sed -n 's/^summary: //p' "$WORK/cg.$1"
    }
    a=$(ir "$N1"); b=$(ir "$N2")
    echo "instructions per call: $(( (b - a) / (N2 - N1) ))"
  fi
  for d in 0 "$DELAY_MS"; do
    api=$API0; n=$N2
    [ "$d" != 0 ] && { api=$APID; n=300; }
    out=$("$TOOL" calls --api "$api" --count "$n" --libcurl "$flag")
    echo "backend answering after $d ms: cpu $(echo "$out" | val cpu_us_per_call) us per call, $(echo "$out" | val waits_per_call) waits and $(echo "$out" | val switches_per_call) switches per call"
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
