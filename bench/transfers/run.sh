#!/usr/bin/env bash
# Whole-process figures of the upload endpoints next to reference tools, in
# one run on one machine, against the standalone fake platform:
#   browser  a 1 GiB browser upload to "/api/baidu/upload" (curl -F): the
#            daemon's peak resident memory (VmHWM), the time to receive the
#            body (until the transfer turns to the upload to the platform,
#            seen on "/ws") and the whole request, vs curl posting the same
#            multipart body to nginx, which discards it
#   batch    a folder of FILES small files through
#            "/api/baidu/upload-local-batch" vs the library's UploadFile for
#            the same files in one loop with the same concurrency
#            (transfers-bench loop); bytes written to "upload-queue.json";
#            "transferUpdate" envelopes per second reaching a "/ws" client;
#            the same batch again with a client that never reads "/ws" and
#            one that reads it very slowly
#
# Both sides of the batch go through the process-wide request limiter (25 at
# once, then 15 requests per second; a small file costs three requests), so
# FILES=10000 takes over half an hour per side; the default is smaller. The
# work per file without the pacing is measured in-process by
# `transfers-bench 10000 2`.
#
# usage: bench/transfers/run.sh [build-dir]
# SECTIONS="browser batch" (the default), SIZE_MIB (1024), SAMPLES (3),
# FILES (600), CONC (2), TOGETHER=1 (loop and daemon at once), SLOW_CLIENTS
# ("stall slow"; empty skips those runs).
set -euo pipefail
SECTIONS=${SECTIONS:-browser batch}
want() { [[ " $SECTIONS " == *" $1 "* ]]; }
BUILD=${1:-build}
SIZE_MIB=${SIZE_MIB:-1024}
SAMPLES=${SAMPLES:-3}
FILES=${FILES:-600}
CONC=${CONC:-2}
HERE=$(cd "$(dirname "$0")" && pwd)
DAEMON=$BUILD/ravik-daemon
FAKE=$BUILD/fake-netdisk
TOOL=$BUILD/bench/transfers/transfers-bench
for b in "$DAEMON" "$FAKE" "$TOOL"; do
  [ -x "$b" ] || { echo "missing $b (build ravik-daemon, fake-netdisk and transfers-bench)" >&2; exit 1; }
done
for t in curl nginx python3; do
  command -v "$t" >/dev/null || { echo "needs $t (scripts/bootstrap --bench)" >&2; exit 1; }
done

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
now() { date +%s.%N; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
hwm() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }  # KiB

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(free -g | awk '/Mem:/{print $2}') GiB"
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)  (the machine is shared: figures move with the load)"

# start_fake NAME [fake options...]: sets BASE
start_fake() {
  local name=$1; shift
  "$FAKE" --port 0 "$@" >"$WORK/$name.out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 200); do grep -q listening "$WORK/$name.out" 2>/dev/null && break; sleep 0.05; done
  BASE=$(sed -n 's/^listening on //p' "$WORK/$name.out")
  curl -fsS -X POST "$BASE/__fake/files?path=/%E5%90%8C%E6%AD%A5%E6%96%87%E4%BB%B6&dir=1" >/dev/null
}

# start_daemon NAME: a daemon bound to the fake at BASE; sets D, DPORT, DPID, DDATA
start_daemon() {
  local name=$1
  DPORT=$(freeport)
  DDATA=$WORK/$name-data
  mkdir -p "$WORK/$name-home" "$WORK/$name-run"
  chmod 700 "$WORK/$name-run"
  # A lock folder of its own: other daemons on the machine do not count.
  XDG_RUNTIME_DIR=$WORK/$name-run HOME=$WORK/$name-home VELMORA_BAIDU_API_BASE=$BASE VELMORA_BAIDU_PCS_BASE=$BASE VELMORA_BAIDU_OAUTH_BASE=$BASE \
    VELMORA_BAIDU_ACCESS_TOKEN=bench-token VELMORA_DISABLE_OAUTH_BROKER=1 \
    "$DAEMON" --port "$DPORT" --data "$DDATA" --open-login=false >"$WORK/$name.log" 2>&1 &
  DPID=$!
  PIDS+=("$DPID")
  D=http://127.0.0.1:$DPORT
  for _ in $(seq 200); do curl -fsS "$D/health" >/dev/null 2>&1 && break; sleep 0.05; done
  curl -fsS "$D/api/baidu/status" | grep -q '"bound":true' || { echo "daemon not bound:"; cat "$WORK/$name.log"; exit 1; }
}

stop_pid() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

if want browser; then
  echo
  echo "== browser upload of $SIZE_MIB MiB: daemon vs nginx discarding the same multipart body (median of $SAMPLES)"
  start_fake fake-browser --root "$WORK/fake-root"
  start_daemon browser
  python3 "$HERE/ws_watch.py" "$DPORT" watch "$WORK/browser.ws" &
  WATCH=$!
  PIDS+=("$WATCH")
  BIG=$WORK/big.bin
  truncate -s "${SIZE_MIB}M" "$BIG"
  SIZE=$((SIZE_MIB * 1048576))

  NPORT=$(freeport)
  mkdir -p "$WORK/nginx"
  cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_max_body_size 0;
  client_body_temp_path $WORK/nginx/body;
  server {
    listen 127.0.0.1:$NPORT;
    location / { return 200 "ok\n"; }
  }
}
EOF
  nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
  NGINX=$!
  PIDS+=("$NGINX")
  for _ in $(seq 100); do curl -fsS "http://127.0.0.1:$NPORT/" >/dev/null 2>&1 && break; sleep 0.05; done

  recv=(); total=(); ref=()
  for i in $(seq "$SAMPLES"); do
    # A few different bytes per sample, so no upload is a rapid one.
    printf 'sample %d' "$i" | dd of="$BIG" conv=notrunc status=none
    out=$(curl -sS -o /dev/null -w '%{http_code} %{size_upload} %{time_total}' -F "file=@$BIG" \
      "http://127.0.0.1:$NPORT/upload")
    read -r code sent secs <<<"$out"
    [ "$code" = 200 ] && [ "${sent%.*}" -gt "$SIZE" ] || { echo "nginx: $out"; exit 1; }
    ref+=("$secs")

    t0=$(now)
    out=$(curl -sS -o "$WORK/reply.json" -w '%{http_code}' -F "dest=/bench" -F "file=@$BIG;filename=big$i.bin" \
      "$D/api/baidu/upload?transferId=b$i&remotePath=/bench/big$i.bin")
    t1=$(now)
    [ "$out" = 200 ] || { echo "daemon answered $out: $(cat "$WORK/reply.json")"; exit 1; }
    # Receipt ends where the transfer starts counting the upload to the
    # platform: the first update whose total is the file's size.
    sleep 0.5
    t2=$(awk -v id="b$i" -v size="$SIZE" '$2 == id && $5 == size {print $1; exit}' "$WORK/browser.ws")
    [ -n "$t2" ] || { echo "no update marks the end of receipt of b$i"; exit 1; }
    recv+=("$(calc "$t2 - $t0")")
    total+=("$(calc "$t1 - $t0")")
  done
  peak=$(hwm "$DPID")
  r=$(median "${recv[@]}"); t=$(median "${total[@]}"); n=$(median "${ref[@]}")
  echo "receive: daemon ${r}s ($(calc "$SIZE_MIB / $r") MiB/s)  nginx ${n}s ($(calc "$SIZE_MIB / $n") MiB/s)  share of nginx's rate: $(calc "100 * $n / $r")%  (target >= 50%)"
  echo "whole request with the upload to the fake platform: ${t}s"
  echo "daemon peak resident memory (VmHWM): $(calc "$peak / 1024") MiB  (target <= 48 MiB)"
  echo "  samples receive: ${recv[*]}"
  echo "  samples total:   ${total[*]}"
  echo "  samples nginx:   ${ref[*]}"
  stop_pid "$NGINX"
  stop_pid "$WATCH"
  stop_pid "$DPID"
  rm -f "$BIG"
  rm -rf "$WORK/fake-root"
fi

# batch_run NAME SLOW: one folder upload through the daemon, with fresh file
# contents (nothing may be a rapid upload); sets SECS, BYTES, ENVELOPES, DONE
batch_run() {
  local name=$1 slow=$2
  write_files "$name"
  start_daemon "$name"
  local peer=""
  if [ "$slow" != none ]; then
    python3 "$HERE/ws_watch.py" "$DPORT" "$slow" &
    peer=$!
    PIDS+=("$peer")
  fi
  python3 "$HERE/ws_watch.py" "$DPORT" watch "$WORK/$name.ws" &
  local watch=$!
  PIDS+=("$watch")
  sleep 0.5
  python3 - "$WORK/src/Folder" "/$name" "$WORK/$name.json" <<'EOF'
import json, os, sys
src, dest, out = sys.argv[1:4]
names = sorted(os.listdir(src))
items = [{"localPath": os.path.join(src, n), "relativePath": "Folder/" + n, "transferId": "t%d" % i,
          "folderKey": dest + "/Folder", "folderTotalFiles": len(names),
          "folderTotalBytes": sum(os.path.getsize(os.path.join(src, m)) for m in names) if i == 0 else 0}
         for i, n in enumerate(names)]
json.dump({"dest": dest, "items": items}, open(out, "w"))
EOF
  local t0
  t0=$(now)
  curl -fsS -H 'Content-Type: application/json' --data-binary "@$WORK/$name.json" "$D/api/baidu/upload-local-batch" \
    >"$WORK/$name.reply"
  grep -q "\"accepted\":$FILES" "$WORK/$name.reply" || { echo "batch refused: $(cat "$WORK/$name.reply")"; exit 1; }
  DONE=0
  for _ in $(seq $((FILES * 10 + 600))); do
    DONE=$(awk '$3 == "success" {ok[$2] = 1} END {print length(ok)}' "$WORK/$name.ws")
    [ "$DONE" -ge "$FILES" ] && break
    sleep 0.2
  done
  SECS=$(calc "$(awk '$3 == "success" {t = $1} END {print t}' "$WORK/$name.ws") - $t0")
  stop_pid "$DPID"
  BYTES=$(sed -n 's/.*本次运行共写入上传队列文件 \([0-9]*\) 字节.*/\1/p' "$WORK/$name.log" | tail -1)
  BYTES=${BYTES:-0}
  ENVELOPES=$(wc -l <"$WORK/$name.ws")
  stop_pid "$watch"
  [ -n "$peer" ] && stop_pid "$peer"
  return 0
}

# write_files TAG [DIR]: FILES small files whose contents carry TAG
write_files() {
  local dir=${2:-$WORK/src/Folder}
  mkdir -p "$dir"
  for i in $(seq 0 $((FILES - 1))); do printf '%s: small file number %d\n' "$1" "$i" >"$dir/f$i.txt"; done
}

if want batch; then
  echo
  echo "== folder of $FILES small files, concurrency $CONC: upload-local-batch vs UploadFile in a loop"
  start_fake fake-batch
  write_files loop "$WORK/src-loop/Folder"
  if [ "${TOGETHER:-0}" = 1 ]; then
    # Both sides at once, each under its own process's limiter: half the wall
    # time for large FILES, at the price of sharing the machine.
    VELMORA_BAIDU_API_BASE=$BASE VELMORA_BAIDU_PCS_BASE=$BASE VELMORA_BAIDU_OAUTH_BASE=$BASE \
      "$TOOL" loop "$WORK/src-loop/Folder" /loop/Folder "$CONC" >"$WORK/loop.out" &
    LOOP_PID=$!
    PIDS+=("$LOOP_PID")
    batch_run batch none
    wait "$LOOP_PID"
    loop=$(cat "$WORK/loop.out")
  else
    loop=$(VELMORA_BAIDU_API_BASE=$BASE VELMORA_BAIDU_PCS_BASE=$BASE VELMORA_BAIDU_OAUTH_BASE=$BASE \
      "$TOOL" loop "$WORK/src-loop/Folder" /loop/Folder "$CONC")
    sleep 2  # the limiter of the next process starts full anyway; let the fake settle
    batch_run batch none
  fi
  [ "$DONE" -ge "$FILES" ] || { echo "only $DONE of $FILES files finished"; exit 1; }
  base=$SECS
  echo "library loop: ${loop}s  daemon: ${SECS}s  ratio: $(calc "$SECS / $loop")x  (target <= 1.5x)"
  echo "upload-queue.json written: $BYTES bytes in all ($(calc "$BYTES / $FILES") per file)"
  echo "transferUpdate envelopes reaching a client: $ENVELOPES ($(calc "$ENVELOPES / $SECS") per second)"
  for slow in ${SLOW_CLIENTS-stall slow}; do
    batch_run "batch-$slow" "$slow"
    [ "$DONE" -ge "$FILES" ] || { echo "with a $slow client only $DONE of $FILES files finished"; exit 1; }
    what="never reads"
    [ "$slow" = slow ] && what="reads 1 KiB/s"
    echo "with a /ws client that $what: ${SECS}s  ($(calc "$SECS / $base")x the run without it)"
  done
fi
echo
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
