#!/usr/bin/env bash
# Whole-process figures of Netdisk downloads next to curl, in one run on one
# machine, against the standalone fake platform:
#   - one file of SIZE_MB streamed to a client through "/api/baidu/download"
#     vs curl reading the same file straight from the fake; median of SAMPLES
#
# usage: bench/downloads/run.sh [build-dir]     (SIZE_MB=1024 SAMPLES=3 by default)
set -euo pipefail
BUILD=${1:-build}
SIZE_MB=${SIZE_MB:-1024}
SAMPLES=${SAMPLES:-3}
DAEMON=$BUILD/ravik-daemon
FAKE=$BUILD/fake-netdisk
for b in "$DAEMON" "$FAKE"; do
  [ -x "$b" ] || { echo "missing $b (build the targets ravik-daemon and fake-netdisk)" >&2; exit 1; }
done
for t in curl python3; do command -v "$t" >/dev/null || { echo "needs $t" >&2; exit 1; }; done

WORK=$(mktemp -d)
FAKE_PID=
DAEMON_PID=
cleanup() {
  for p in "$DAEMON_PID" "$FAKE_PID"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
now() { date +%s.%N; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(free -g | awk '/Mem:/{print $2}') GiB"
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"

mkdir -p "$WORK/root" "$WORK/home"
head -c "$((SIZE_MB * 1048576))" /dev/urandom >"$WORK/root/big.bin"
"$FAKE" --port 0 --root "$WORK/root" >"$WORK/fake.out" 2>&1 &
FAKE_PID=$!
for _ in $(seq 200); do grep -q listening "$WORK/fake.out" 2>/dev/null && break; sleep 0.05; done
BASE=$(sed -n 's/^listening on //p' "$WORK/fake.out")

PORT=$(freeport)
HOME=$WORK/home VELMORA_BAIDU_API_BASE=$BASE VELMORA_BAIDU_PCS_BASE=$BASE VELMORA_BAIDU_OAUTH_BASE=$BASE \
  VELMORA_BAIDU_ACCESS_TOKEN=bench-token VELMORA_DISABLE_OAUTH_BROKER=1 \
  "$DAEMON" --port "$PORT" --data "$WORK/data" --open-login=false >"$WORK/daemon.out" 2>&1 &
DAEMON_PID=$!
D=http://127.0.0.1:$PORT
for _ in $(seq 200); do curl -fsS "$D/health" >/dev/null 2>&1 && break; sleep 0.05; done

ID=$(curl -fsS "$BASE/rest/2.0/xpan/file?method=list&access_token=bench-token&dir=%2F" |
  python3 -c 'import json,sys; print([e["fs_id"] for e in json.load(sys.stdin)["list"] if e["path"]=="/big.bin"][0])')

echo
echo "== ${SIZE_MB} MiB streamed through /api/baidu/download vs curl from the fake (median of $SAMPLES)"
ours=(); ref=()
for i in $(seq "$SAMPLES"); do
  t0=$(now); curl -fsS -A pan.baidu.com "$BASE/file/$ID?fid=$ID&access_token=bench-token" -o /dev/null; t1=$(now)
  ref+=("$(calc "$t1 - $t0")")
  t0=$(now); curl -fsS "$D/api/baidu/download?fsId=$ID" -o /dev/null; t1=$(now)
  ours+=("$(calc "$t1 - $t0")")
done
o=$(median "${ours[@]}"); r=$(median "${ref[@]}")
echo "median daemon: ${o}s ($(calc "$SIZE_MB / $o") MiB/s)  curl: ${r}s ($(calc "$SIZE_MB / $r") MiB/s)"
echo "throughput relative to curl: $(calc "$r / $o")  (target >= 0.70)"
echo "daemon peak resident: $(awk '/VmHWM/{print $2, $3}' /proc/$DAEMON_PID/status)"
