#!/usr/bin/env bash
# Whole-process figures of Netdisk downloads next to curl, in one run on one
# machine, against the standalone fake platform (every figure is the median of
# SAMPLES runs, the two sides taking turns):
#   local   one file of SIZE_MB saved by "/api/baidu/download-local" vs
#           `curl -o` of the same file from the fake; the daemon's peak
#           resident memory (VmHWM) afterwards
#   stream  the same file streamed to a client through "/api/baidu/download"
#           vs curl reading it straight from the fake
#   folder  a folder of FILES small files (FILE_KB each) saved as a download
#           task vs one curl fetching the same files one after another over
#           one connection (the task's own concurrency: one file at a time);
#           besides the wall time, the CPU time of each side (robust to a
#           loaded machine) and the platform calls the task made: every one
#           passes the request limiter (a burst of 25, then 15 a second), which
#           puts a floor under the task's time whatever the machine
#
# usage: bench/downloads/run.sh [build-dir]
#   SECTIONS="local stream folder" SIZE_MB=1024 FILES=5000 FILE_KB=4 SAMPLES=3
set -euo pipefail
BUILD=${1:-build}
SECTIONS=${SECTIONS:-local stream folder}
want() { [[ " $SECTIONS " == *" $1 "* ]]; }
SIZE_MB=${SIZE_MB:-1024}
FILES=${FILES:-5000}
FILE_KB=${FILE_KB:-4}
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
# CPU seconds (user + system) a running process has used so far.
cpuof() { awk -v t="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$1/stat"; }
now() { date +%s.%N; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Waits until the file exists (a download's final name appears only when it is
# complete). One process polling without forking, so the wait costs the
# measured daemon next to nothing.
waitfile() {
  python3 -c 'import os, sys, time
while not os.path.exists(sys.argv[1]): time.sleep(0.01)' "$1"
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(free -g | awk '/Mem:/{print $2}') GiB"
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg) (a shared machine: medians of $SAMPLES samples)"

mkdir -p "$WORK/root" "$WORK/home" "$WORK/out"
head -c "$((SIZE_MB * 1048576))" /dev/urandom >"$WORK/root/big.bin"
"$FAKE" --port 0 --root "$WORK/root" >"$WORK/fake.out" 2>&1 &
FAKE_PID=$!
for _ in $(seq 600); do grep -q listening "$WORK/fake.out" 2>/dev/null && break; sleep 0.05; done
BASE=$(sed -n 's/^listening on //p' "$WORK/fake.out")

PORT=$(freeport)
mkdir -m 700 "$WORK/run"
HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run XDG_CONFIG_HOME=$WORK/home/.config VELMORA_BAIDU_API_BASE=$BASE VELMORA_BAIDU_PCS_BASE=$BASE VELMORA_BAIDU_OAUTH_BASE=$BASE \
  VELMORA_BAIDU_ACCESS_TOKEN=bench-token VELMORA_DISABLE_OAUTH_BROKER=1 \
  "$DAEMON" --port "$PORT" --data "$WORK/data" --open-login=false >"$WORK/daemon.out" 2>&1 &
DAEMON_PID=$!
D=http://127.0.0.1:$PORT
for _ in $(seq 200); do curl -fsS "$D/health" >/dev/null 2>&1 && break; sleep 0.05; done
curl -fsS "$D/api/baidu/status" | grep -q '"bound":true' || { echo "daemon not bound:"; cat "$WORK/daemon.out"; exit 1; }

ID=$(curl -fsS "$BASE/__fake/tree" | python3 -c 'import json,sys; print([e["fsId"] for e in json.load(sys.stdin) if e["path"]=="/big.bin"][0])')
LINK="$BASE/file/$ID?fid=$ID&access_token=bench-token"

if want local; then
  echo
  echo "== ${SIZE_MB} MiB saved by /api/baidu/download-local vs curl -o from the fake (median of $SAMPLES)"
  ours=(); ref=()
  for i in $(seq "$SAMPLES"); do
    t0=$(now); curl -fsS -A pan.baidu.com "$LINK" -o "$WORK/out/curl.bin"; t1=$(now)
    ref+=("$(calc "$t1 - $t0")")
    rm -f "$WORK/out/curl.bin"
    t0=$(now)
    curl -fsS -X POST "$D/api/baidu/download-local" -H 'Content-Type: application/json' \
      -d "{\"fsId\":\"$ID\",\"name\":\"big.bin\",\"transferId\":\"bench-$i\",\"targetDir\":\"$WORK/out\"}" >/dev/null
    waitfile "$WORK/out/big.bin"; t1=$(now)
    ours+=("$(calc "$t1 - $t0")")
    [ "$(stat -c %s "$WORK/out/big.bin")" = "$((SIZE_MB * 1048576))" ] || { echo "wrong size"; exit 1; }
    rm -f "$WORK/out/big.bin"
  done
  o=$(median "${ours[@]}"); r=$(median "${ref[@]}")
  echo "samples daemon: ${ours[*]}  curl: ${ref[*]}"
  echo "median daemon: ${o}s ($(calc "$SIZE_MB / $o") MiB/s)  curl: ${r}s ($(calc "$SIZE_MB / $r") MiB/s)"
  echo "throughput relative to curl: $(calc "$r / $o")  (target >= 0.85)"
  echo "daemon peak resident after the local downloads: $(awk '/VmHWM/{print $2, $3}' /proc/$DAEMON_PID/status)  (target <= 32768 kB)"
fi

if want stream; then
  echo
  echo "== ${SIZE_MB} MiB streamed through /api/baidu/download vs curl from the fake (median of $SAMPLES)"
  ours=(); ref=()
  for i in $(seq "$SAMPLES"); do
    t0=$(now); curl -fsS -A pan.baidu.com "$LINK" -o /dev/null; t1=$(now)
    ref+=("$(calc "$t1 - $t0")")
    t0=$(now); curl -fsS "$D/api/baidu/download?fsId=$ID" -o /dev/null; t1=$(now)
    ours+=("$(calc "$t1 - $t0")")
  done
  o=$(median "${ours[@]}"); r=$(median "${ref[@]}")
  echo "samples daemon: ${ours[*]}  curl: ${ref[*]}"
  echo "median daemon: ${o}s ($(calc "$SIZE_MB / $o") MiB/s)  curl: ${r}s ($(calc "$SIZE_MB / $r") MiB/s)"
  echo "throughput relative to curl: $(calc "$r / $o")  (target >= 0.70)"
  echo "daemon peak resident: $(awk '/VmHWM/{print $2, $3}' /proc/$DAEMON_PID/status)"
fi

if want folder; then
  echo
  echo "== a folder of $FILES files of $FILE_KB KiB as a download task vs one curl over the same links, one at a time (median of $SAMPLES)"
  curl -fsS -X POST "$BASE/__fake/bulk?dir=/many&count=$FILES&size=$((FILE_KB * 1024))" >/dev/null
  curl -fsS "$BASE/__fake/tree" | python3 -c '
import json, sys
base, out = sys.argv[1], sys.argv[2]
with open(out + "/curl.cfg", "w") as cfg:
    for e in json.load(sys.stdin):
        if e["path"].startswith("/many/") and not e["dir"]:
            cfg.write("url = \"%s/file/%d?fid=%d&access_token=bench-token\"\n" % (base, e["fsId"], e["fsId"]))
            cfg.write("output = \"%s/curl/%s\"\n" % (out, e["path"][6:]))
' "$BASE" "$WORK"
  # Listing pages and link batches received by the fake so far.
  calls() {
    local n=0 a
    for a in listall filemetas; do
      n=$((n + $(curl -fsS "$BASE/__fake/requests?api=$a" | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))')))
    done
    echo "$n"
  }
  pages() { curl -fsS "$BASE/__fake/requests?api=listall" | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))'; }
  ours=(); ref=(); ourcpu=(); refcpu=()
  for i in $(seq "$SAMPLES"); do
    mkdir -p "$WORK/curl"
    TIMEFORMAT='%3U %3S'
    t0=$(now); ct=$( { time curl -fsS -A pan.baidu.com -K "$WORK/curl.cfg" 2>&3; } 3>&2 2>&1 ); t1=$(now)
    ref+=("$(calc "$t1 - $t0")")
    refcpu+=("$(calc "${ct% *} + ${ct#* }")")
    [ "$(find "$WORK/curl" -type f | wc -l)" = "$FILES" ] || { echo "curl fetched too few"; exit 1; }
    rm -rf "$WORK/curl"
    mkdir -p "$WORK/task$i"
    k0=$(calls); p0=$(pages)
    c0=$(cpuof "$DAEMON_PID")
    t0=$(now)
    curl -fsS -X POST "$D/api/baidu/download-folder" -H 'Content-Type: application/json' \
      -d "{\"path\":\"/many\",\"targetDir\":\"$WORK/task$i\"}" >/dev/null
    # The files come in listing order: the last one ends the task.
    waitfile "$WORK/task$i/many/$(printf 'f%07d.txt' $((FILES - 1)))"; t1=$(now)
    ours+=("$(calc "$t1 - $t0")")
    ourcpu+=("$(calc "$(cpuof "$DAEMON_PID") - $c0")")
    k=$(($(calls) - k0)); kp=$(($(pages) - p0))
    [ "$(find "$WORK/task$i/many" -type f ! -name '*.part' | wc -l)" = "$FILES" ] || { echo "the task saved too few"; exit 1; }
    rm -rf "$WORK/task$i"
  done
  o=$(median "${ours[@]}"); r=$(median "${ref[@]}")
  echo "samples task: ${ours[*]}  curl: ${ref[*]}"
  echo "median task: ${o}s ($(calc "$FILES / $o") files/s)  curl: ${r}s ($(calc "$FILES / $r") files/s)"
  echo "time relative to curl: $(calc "$o / $r")  (target <= 1.5)"
  echo "median CPU seconds task: $(median "${ourcpu[@]}")  curl: $(median "${refcpu[@]}")"
  echo "platform calls of the last task: $k (listing pages and link batches); the limiter alone needs $(calc "($k > 25 ? $k - 25 : 0) / 15")s for them"
  # The recursive listing waits 400 ms before every page from the third on,
  # and the task saves its first file only once the whole folder is listed:
  # those waits plus the files at curl's own pace are a floor no task reaches.
  pause=$(calc "($kp > 2 ? $kp - 2 : 0) * 0.4")
  echo "listing pages of the last task: $kp, pausing ${pause}s in all; floor = pauses + curl's time = $(calc "$pause + $r")s = $(calc "($pause + $r) / $r") x curl"
fi
