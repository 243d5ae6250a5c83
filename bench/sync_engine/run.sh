#!/usr/bin/env bash
# Whole-process figures of the sync engine next to reference tools, in one run
# on one machine:
#   - a full pass with no changes over FILES files in DIRS folders (snapshot
#     complete, backend answering at once) vs find -printf '%s %T@\n'; peak RSS
#   - SHA-256 of 1,000 files of 1 MiB vs openssl dgst -sha256 over the same files
#   - the chunked upload of one 1 GiB file to the loopback backend vs curl -T of
#     the same file to the same server
#   - the real daemon with that session started: resident memory once idle, and
#     CPU time over IDLE seconds (the 30 s rescans and interval passes included)
#   - Netdisk sessions against the standalone fake-netdisk: the first pass over
#     1 GiB in 1,000 files vs the library's UploadFile of the same files in one
#     loop (throughput, peak RSS); a no-change pass over the FILES tree vs find;
#     a pass after the 1,000 files were touched (time changed, content not) vs
#     openssl dgst -sha256 over them, with the platform calls it made
#
# usage: bench/sync_engine/run.sh [build-dir] [files] [dirs] [idle-seconds]
# SECTIONS="pass hash upload daemon netdisk" (the default) picks the parts to run.
set -euo pipefail
SECTIONS=${SECTIONS:-pass hash upload daemon netdisk}
want() { [[ " $SECTIONS " == *" $1 "* ]]; }

BUILD=${1:-build}
FILES=${2:-100000}
DIRS=${3:-2000}
IDLE=${4:-300}
TOOL=$BUILD/bench/sync_engine/sync-engine-bench
DAEMON=$BUILD/ravik-daemon
for b in "$TOOL" "$DAEMON"; do
  [ -x "$b" ] || { echo "missing $b (build the targets sync-engine-bench and ravik-daemon)" >&2; exit 1; }
done
command -v curl >/dev/null && command -v openssl >/dev/null || { echo "needs curl and openssl" >&2; exit 1; }

WORK=$(mktemp -d)
SERVE_PID=
DAEMON_PID=
FAKE_PID=
cleanup() {
  [ -n "$DAEMON_PID" ] && kill "$DAEMON_PID" 2>/dev/null || true
  [ -n "$FAKE_PID" ] && kill "$FAKE_PID" 2>/dev/null || true
  [ -n "$SERVE_PID" ] && kill "$SERVE_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

val() { sed -n "s/^$1=//p"; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
now() { date +%s.%N; }
med() { printf '%s\n' "$@" | sort -g | sed -n 2p; }

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(free -g | awk '/Mem:/{print $2}') GiB"

"$TOOL" serve >"$WORK/serve.out" &
SERVE_PID=$!
for _ in $(seq 100); do grep -q listening "$WORK/serve.out" 2>/dev/null && break; sleep 0.05; done
API=$(sed -n 's/^listening on //p' "$WORK/serve.out")
echo "backend: $API"

"$TOOL" tree --dir "$WORK/tree" --files "$FILES" --dirs "$DIRS"
if want pass; then
echo
echo "== no-change full pass over $FILES files in $DIRS folders vs find (median of 3)"
find "$WORK/tree" -printf '%s %T@\n' >/dev/null  # warm the inode cache for both sides
ours=(); ref=(); rss=()
for _ in 1 2 3; do
  out=$("$TOOL" nochange --dir "$WORK/tree" --api "$API")
  ours+=("$(echo "$out" | val seconds)"); rss+=("$(echo "$out" | val peak_rss_kib)")
  t0=$(now); find "$WORK/tree" -printf '%s %T@\n' >/dev/null; t1=$(now)
  ref+=("$(calc "$t1 - $t0")")
done
o=$(med "${ours[@]}"); r=$(med "${ref[@]}")
printf 'pass: %.3f s   find: %.3f s   ratio: %.2fx   peak RSS of the pass process: %d KiB\n' \
  "$o" "$r" "$(calc "$o / $r")" "$(med "${rss[@]}")"
fi

if want hash; then
echo
echo "== SHA-256 of 1000 x 1 MiB vs openssl dgst -sha256 (median of 3)"
"$TOOL" blobs --dir "$WORK/blobs" --count 1000 --size-mib 1
cat "$WORK"/blobs/* >/dev/null
ours=(); ref=()
for _ in 1 2 3; do
  ours+=("$("$TOOL" hash --dir "$WORK/blobs" | val seconds)")
  t0=$(now); (cd "$WORK/blobs" && openssl dgst -sha256 ./* >/dev/null); t1=$(now)
  ref+=("$(calc "$t1 - $t0")")
done
o=$(med "${ours[@]}"); r=$(med "${ref[@]}")
printf 'ours: %.3f s (%.0f MiB/s)   openssl: %.3f s (%.0f MiB/s)   ours/openssl throughput: %.0f%%\n' \
  "$o" "$(calc "1000 / $o")" "$r" "$(calc "1000 / $r")" "$(calc "100 * $r / $o")"
rm -rf "$WORK/blobs"
fi

if want upload; then
echo
echo "== chunked upload of 1 GiB vs curl -T to the same loopback server (median of 3)"
head -c $((1024 * 1048576)) /dev/urandom >"$WORK/big.bin"
cat "$WORK/big.bin" >/dev/null
# The same bytes as 16 MiB pieces too, all in one curl with its connection
# reused: the loopback server holds each request body in memory, which costs
# a single 1 GiB body more than it costs 16 MiB parts. curl is told not to
# wait for "100 Continue", which the loopback server never sends (our client
# does not ask for it either).
mkdir -p "$WORK/pieces"
split -b 16M -d -a 2 "$WORK/big.bin" "$WORK/pieces/p"
pieces=$(cd "$WORK/pieces" && ls | paste -sd, -)
ours=(); ref=(); refp=(); rss=()
for _ in 1 2 3; do
  out=$("$TOOL" upload --file "$WORK/big.bin" --api "$API")
  ours+=("$(echo "$out" | val seconds)"); rss+=("$(echo "$out" | val peak_rss_kib)")
  t0=$(now); curl -sS -o /dev/null -H "Expect:" -T "$WORK/big.bin" "$API/sink"; t1=$(now)
  ref+=("$(calc "$t1 - $t0")")
  t0=$(now); (cd "$WORK/pieces" && curl -sS -o /dev/null -H "Expect:" -T "{$pieces}" "$API/sink/"); t1=$(now)
  refp+=("$(calc "$t1 - $t0")")
done
o=$(med "${ours[@]}"); r=$(med "${ref[@]}"); rp=$(med "${refp[@]}")
printf 'ours: %.3f s (%.0f MiB/s, peak RSS %d KiB)\n' "$o" "$(calc "1024 / $o")" "$(med "${rss[@]}")"
printf 'curl -T whole file: %.3f s (%.0f MiB/s)   ours/curl throughput: %.0f%%\n' \
  "$r" "$(calc "1024 / $r")" "$(calc "100 * $r / $o")"
printf 'curl -T 16 MiB pieces: %.3f s (%.0f MiB/s)   ours/curl throughput: %.0f%%\n' \
  "$rp" "$(calc "1024 / $rp")" "$(calc "100 * $rp / $o")"
rm -rf "$WORK/big.bin" "$WORK/pieces"
fi

if want netdisk; then
FAKE=$BUILD/fake-netdisk
[ -x "$FAKE" ] || { echo "missing $FAKE (build the target fake-netdisk)" >&2; exit 1; }
"$FAKE" --port 0 >"$WORK/fake.out" &
FAKE_PID=$!
for _ in $(seq 100); do grep -q listening "$WORK/fake.out" 2>/dev/null && break; sleep 0.05; done
ND=$(sed -n 's/^listening on //p' "$WORK/fake.out")
echo
echo "netdisk: $ND"
ndreset() { curl -sS -X POST "$ND/__fake/reset" >/dev/null; rm -rf "$WORK/nddata"; mkdir -p "$WORK/nddata"; }
ndcalls() { curl -sS "$ND/__fake/requests" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))'; }

echo
echo "== Netdisk session, first pass over 1 GiB in 1000 files vs UploadFile in a loop (median of 3)"
"$TOOL" blobs --dir "$WORK/ndblobs" --count 1000 --size-mib 1
cat "$WORK"/ndblobs/* >/dev/null
ours=(); ref=(); rss=(); rrss=()
for _ in 1 2 3; do
  ndreset
  out=$("$TOOL" nd-first --dir "$WORK/ndblobs" --netdisk "$ND" --data "$WORK/nddata")
  ours+=("$(echo "$out" | val seconds)"); rss+=("$(echo "$out" | val peak_rss_kib)")
  ndreset
  out=$("$TOOL" nd-loop --dir "$WORK/ndblobs" --netdisk "$ND" --data "$WORK/nddata")
  ref+=("$(echo "$out" | val seconds)"); rrss+=("$(echo "$out" | val peak_rss_kib)")
done
o=$(med "${ours[@]}"); r=$(med "${ref[@]}")
printf 'pass: %.3f s (%.0f MiB/s, peak RSS %d KiB)   loop: %.3f s (%.0f MiB/s, peak RSS %d KiB)   pass/loop throughput: %.0f%%\n' \
  "$o" "$(calc "1024 / $o")" "$(med "${rss[@]}")" "$r" "$(calc "1024 / $r")" "$(med "${rrss[@]}")" "$(calc "100 * $r / $o")"

echo
echo "== Netdisk session, no-change full pass over $FILES files vs find (median of 3)"
ours=(); ref=(); calls=()
for _ in 1 2 3; do
  c0=$(ndcalls)
  ours+=("$("$TOOL" nd-nochange --dir "$WORK/tree" --netdisk "$ND" | val seconds)")
  calls+=("$(( $(ndcalls) - c0 ))")
  t0=$(now); find "$WORK/tree" -printf '%s %T@\n' >/dev/null; t1=$(now)
  ref+=("$(calc "$t1 - $t0")")
done
o=$(med "${ours[@]}"); r=$(med "${ref[@]}")
printf 'pass: %.3f s   find: %.3f s   ratio: %.2fx   platform calls: %s\n' "$o" "$r" "$(calc "$o / $r")" "${calls[*]}"

echo
echo "== Netdisk session, 1000 touched files of 1 MiB (content unchanged) vs openssl dgst -sha256 (median of 3)"
ours=(); ref=(); calls=(); sent=()
for _ in 1 2 3; do
  c0=$(ndcalls)
  out=$("$TOOL" nd-touched --dir "$WORK/ndblobs" --netdisk "$ND")
  calls+=("$(( $(ndcalls) - c0 ))"); sent+=("$(echo "$out" | val uploaded)")
  ours+=("$(echo "$out" | val seconds)")
  t0=$(now); (cd "$WORK/ndblobs" && openssl dgst -sha256 ./* >/dev/null); t1=$(now)
  ref+=("$(calc "$t1 - $t0")")
done
o=$(med "${ours[@]}"); r=$(med "${ref[@]}")
printf 'pass: %.3f s   openssl: %.3f s   ratio: %.2fx   files sent: %s   platform calls: %s\n' \
  "$o" "$r" "$(calc "$o / $r")" "${sent[*]}" "${calls[*]}"
rm -rf "$WORK/ndblobs"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
fi

want daemon || exit 0
echo
echo "== the daemon with that session started: idle memory and CPU over $IDLE s"
mkdir -p "$WORK/home" "$WORK/data"
"$TOOL" seed --dir "$WORK/tree" --store "$WORK/data/sessions.json" --api "$API" >/dev/null
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config" PATH=/usr/bin:/bin \
  "$DAEMON" -port "$PORT" -data "$WORK/data" -open-login=false >"$WORK/daemon.out" 2>&1 &
DAEMON_PID=$!
# The start pass is done once the record carries its time.
for _ in $(seq 600); do grep -q lastSyncAt "$WORK/data/sessions.json" 2>/dev/null && break; sleep 0.1; done
grep -q lastSyncAt "$WORK/data/sessions.json" || { echo "the start pass did not end" >&2; exit 1; }
sleep 2
rss=$(awk '/VmRSS/{print $2}' /proc/$DAEMON_PID/status)
hwm=$(awk '/VmHWM/{print $2}' /proc/$DAEMON_PID/status)
ticks() { awk '{print $14 + $15}' /proc/$DAEMON_PID/stat; }
c0=$(ticks); t0=$(now)
sleep "$IDLE"
c1=$(ticks); t1=$(now)
hz=$(getconf CLK_TCK)
printf 'idle RSS: %d KiB (peak %d KiB)   CPU over %.0f s: %.2f s = %.3f%% of one core\n' \
  "$rss" "$hwm" "$(calc "$t1 - $t0")" "$(calc "($c1 - $c0) / $hz")" "$(calc "100 * ($c1 - $c0) / $hz / ($t1 - $t0)")"
