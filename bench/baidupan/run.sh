#!/usr/bin/env bash
# Whole-process figures of the Netdisk client next to reference tools, in one
# run on one machine:
#   - UploadFile of a 1 GiB file to the fake platform vs curl posting the same
#     bytes as 4 MiB multipart blocks to the same fake (throughput, peak RSS)
#   - the block MD5 list of that file vs md5sum of the whole file
#   - 1,000 concurrent List calls through the shared limiter (observed pace)
#
# usage: bench/baidupan/run.sh [build-dir] [size-MiB] [calls]
set -euo pipefail

BUILD=${1:-build}
MIB=${2:-1024}
CALLS=${3:-1000}
TOOL=$BUILD/bench/baidupan/baidupan-bench
FAKE=$BUILD/fake-netdisk
for b in "$TOOL" "$FAKE"; do
  [ -x "$b" ] || { echo "missing $b (build the targets baidupan-bench and fake-netdisk)" >&2; exit 1; }
done
command -v curl >/dev/null && command -v md5sum >/dev/null || { echo "needs curl and md5sum" >&2; exit 1; }

WORK=$(mktemp -d)
FAKE_PID=
cleanup() {
  [ -n "$FAKE_PID" ] && kill "$FAKE_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

start_fake() {
  [ -n "$FAKE_PID" ] && { kill "$FAKE_PID"; wait "$FAKE_PID" 2>/dev/null || true; }
  "$FAKE" --port 0 >"$WORK/fake.out" &
  FAKE_PID=$!
  for _ in $(seq 100); do
    grep -q listening "$WORK/fake.out" 2>/dev/null && break
    sleep 0.05
  done
  BASE=$(sed -n 's/^listening on //p' "$WORK/fake.out")
}

val() { sed -n "s/^$1=//p"; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
now() { date +%s.%N; }

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(free -g | awk '/Mem:/{print $2}') GiB"
echo "file: $MIB MiB"
head -c $((MIB * 1048576)) /dev/urandom >"$WORK/data.bin"
cat "$WORK/data.bin" >/dev/null  # warm the page cache for both sides

echo
echo "== block MD5 list vs md5sum (median of 3)"
ours=(); ref=()
for _ in 1 2 3; do
  ours+=("$("$TOOL" md5 --file "$WORK/data.bin" | val seconds)")
  t0=$(now); md5sum "$WORK/data.bin" >/dev/null; t1=$(now)
  ref+=("$(calc "$t1 - $t0")")
done
med() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
o=$(med "${ours[@]}"); r=$(med "${ref[@]}")
printf 'blockMD5s: %.3f s (%.0f MiB/s)   md5sum: %.3f s (%.0f MiB/s)   ratio: %.0f%%\n' \
  "$o" "$(calc "$MIB / $o")" "$r" "$(calc "$MIB / $r")" "$(calc "100 * $r / $o")"

echo
echo "== UploadFile vs curl, 4 MiB multipart blocks to the same fake (median of 3)"
# curl's side: the blocks as files and an upload ID, prepared outside the timing.
mkdir -p "$WORK/parts"
split -b 4194304 -d -a 4 "$WORK/data.bin" "$WORK/parts/p"
BLOCKS=$("$TOOL" blocks --file "$WORK/data.bin")
ours=(); rss=(); ref=()
for run in 1 2 3; do
  start_fake
  # A new first byte per run keeps the platform from completing it at once.
  printf "\\x$(printf %02x $run)" | dd of="$WORK/data.bin" bs=1 count=1 conv=notrunc status=none
  out=$("$TOOL" upload --base "$BASE" --file "$WORK/data.bin" --remote "/bench/ours-$run.bin")
  [ "$(echo "$out" | val rapid)" = 0 ] || { echo "unexpected rapid upload" >&2; exit 1; }
  ours+=("$(echo "$out" | val seconds)"); rss+=("$(echo "$out" | val peak_rss_kib)")

  start_fake
  UPLOADID=$(curl -s "$BASE/rest/2.0/xpan/file?method=precreate&access_token=t" \
    --data-urlencode path=/bench/curl.bin --data size=$((MIB * 1048576)) --data isdir=0 --data autoinit=1 \
    --data-urlencode "block_list=$BLOCKS" | sed -n 's/.*"uploadid":"\([^"]*\)".*/\1/p')
  : >"$WORK/curl.cfg"
  i=0
  for p in "$WORK"/parts/p*; do
    [ $i -gt 0 ] && echo next >>"$WORK/curl.cfg"
    printf 'url = "%s/rest/2.0/pcs/superfile2?method=upload&type=tmpfile&access_token=t&path=%%2Fbench%%2Fcurl.bin&uploadid=%s&partseq=%d"\nform = "file=@%s;filename=part"\noutput = /dev/null\nsilent\n' \
      "$BASE" "$UPLOADID" $i "$p" >>"$WORK/curl.cfg"
    i=$((i + 1))
  done
  t0=$(now); curl -K "$WORK/curl.cfg"; t1=$(now)
  ref+=("$(calc "$t1 - $t0")")
  created=$(curl -s "$BASE/rest/2.0/xpan/file?method=create&access_token=t" --data-urlencode path=/bench/curl.bin \
    --data size=$((MIB * 1048576)) --data isdir=0 --data-urlencode "uploadid=$UPLOADID" --data-urlencode "block_list=$BLOCKS")
  echo "$created" | grep -q '"errno":0' || { echo "curl upload was not accepted: $created" >&2; exit 1; }
done
o=$(med "${ours[@]}"); r=$(med "${ref[@]}"); m=$(printf '%s\n' "${rss[@]}" | sort -g | tail -1)
printf 'UploadFile: %.3f s (%.0f MiB/s, hashing included)   curl blocks: %.3f s (%.0f MiB/s)   ratio: %.0f%%\n' \
  "$o" "$(calc "$MIB / $o")" "$r" "$(calc "$MIB / $r")" "$(calc "100 * $r / $o")"
printf 'UploadFile peak RSS: %.1f MiB (largest of 3 runs)\n' "$(calc "$m / 1024")"

echo
echo "== $CALLS concurrent List calls through the shared limiter"
start_fake
"$TOOL" limiter --base "$BASE" --calls "$CALLS"
