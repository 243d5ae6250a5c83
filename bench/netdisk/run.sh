#!/usr/bin/env bash
# Whole-process figures of the Netdisk browsing endpoints next to reference
# tools, in one run on one machine, against the standalone fake platform:
#   - a cold "/api/baidu/list" of a folder of 10,000 entries vs curl fetching
#     the same ten pages of 1,000 from the fake one after another (one curl,
#     one connection); median of SAMPLES
#   - a cached listing of 1,000 entries: requests per second with keep-alive
#     (wrk) vs nginx serving the same reply as a static file
#   - 200 concurrent uncached browsing requests: how fast the fake sees them
#     (the process-wide limiter allows 25 at once, then 15 per second)
#
# usage: bench/netdisk/run.sh [build-dir]
# SECTIONS="cold cached pace" (the default) picks the parts to run.
set -euo pipefail
SECTIONS=${SECTIONS:-cold cached pace}
want() { [[ " $SECTIONS " == *" $1 "* ]]; }
BUILD=${1:-build}
SAMPLES=${SAMPLES:-7}
DURATION=${DURATION:-10}
DAEMON=$BUILD/ravik-daemon
FAKE=$BUILD/fake-netdisk
for b in "$DAEMON" "$FAKE"; do
  [ -x "$b" ] || { echo "missing $b (build the targets ravik-daemon and fake-netdisk)" >&2; exit 1; }
done
for t in curl wrk nginx python3; do
  command -v "$t" >/dev/null || { echo "needs $t (scripts/bootstrap --bench)" >&2; exit 1; }
done

WORK=$(mktemp -d)
FAKE_PID=
DAEMON_PID=
NGINX_PID=
cleanup() {
  for p in "$DAEMON_PID" "$FAKE_PID" "$NGINX_PID"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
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

"$FAKE" --port 0 >"$WORK/fake.out" 2>&1 &
FAKE_PID=$!
for _ in $(seq 200); do grep -q listening "$WORK/fake.out" 2>/dev/null && break; sleep 0.05; done
BASE=$(sed -n 's/^listening on //p' "$WORK/fake.out")
echo "fake platform: $BASE"
curl -fsS -X POST "$BASE/__fake/files?path=/%E5%90%8C%E6%AD%A5%E6%96%87%E4%BB%B6&dir=1" >/dev/null
for i in $(seq "$SAMPLES"); do curl -fsS -X POST "$BASE/__fake/bulk?dir=/big$i&count=10000" >/dev/null; done
curl -fsS -X POST "$BASE/__fake/bulk?dir=/k1000&count=1000" >/dev/null
curl -fsS -X POST "$BASE/__fake/bulk?dir=/pace&count=10" >/dev/null

PORT=$(freeport)
mkdir -p "$WORK/home" "$WORK/run"
chmod 700 "$WORK/run"
# A lock folder of its own: other daemons on the machine do not count.
XDG_RUNTIME_DIR=$WORK/run HOME=$WORK/home VELMORA_BAIDU_API_BASE=$BASE VELMORA_BAIDU_PCS_BASE=$BASE VELMORA_BAIDU_OAUTH_BASE=$BASE \
  VELMORA_BAIDU_ACCESS_TOKEN=bench-token VELMORA_DISABLE_OAUTH_BROKER=1 \
  "$DAEMON" --port "$PORT" --data "$WORK/data" --open-login=false >"$WORK/daemon.out" 2>&1 &
DAEMON_PID=$!
D=http://127.0.0.1:$PORT
for _ in $(seq 200); do curl -fsS "$D/health" >/dev/null 2>&1 && break; sleep 0.05; done
curl -fsS "$D/api/baidu/status" | grep -q '"bound":true' || { echo "daemon not bound:"; cat "$WORK/daemon.out"; exit 1; }

if want cold; then
  echo
  echo "== cold /api/baidu/list of 10,000 entries vs curl of the same ten pages (median of $SAMPLES)"
  ours=(); ref=()
  for i in $(seq "$SAMPLES"); do
    urls=()
    for p in $(seq 0 9); do
      urls+=("$BASE/rest/2.0/xpan/file?method=list&access_token=bench-token&dir=%2Fbig$i&limit=1000&order=name&start=$((p * 1000))")
    done
    t0=$(now); curl -fsS "${urls[@]}" -o /dev/null -o /dev/null -o /dev/null -o /dev/null -o /dev/null \
      -o /dev/null -o /dev/null -o /dev/null -o /dev/null -o /dev/null; t1=$(now)
    ref+=("$(calc "$t1 - $t0")")
    sleep 2  # let the limiter's bucket fill again, as between two browsing clicks
    t0=$(now); curl -fsS "$D/api/baidu/list?path=/big$i" -o "$WORK/cold.json"; t1=$(now)
    n=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["entries"]))' "$WORK/cold.json")
    [ "$n" = 10000 ] || { echo "listing returned $n entries"; exit 1; }
    ours+=("$(calc "$t1 - $t0")")
    sleep 2
  done
  o=$(median "${ours[@]}"); r=$(median "${ref[@]}")
  echo "median daemon: ${o}s  curl: ${r}s  ratio: $(calc "$o / $r")x  (target <= 1.3x; the daemon also asks for the empty 11th page)"
  o=$(printf '%s\n' "${ours[@]}" | sort -g | head -1); r=$(printf '%s\n' "${ref[@]}" | sort -g | head -1)
  echo "best   daemon: ${o}s  curl: ${r}s  ratio: $(calc "$o / $r")x  (the least disturbed sample of each)"
  echo "  samples daemon: ${ours[*]}"
  echo "  samples curl:   ${ref[*]}"
fi

if want cached; then
  echo
  echo "== cached listing of 1,000 entries: wrk keep-alive, daemon vs nginx serving the same reply ($DURATION s each)"
  mkdir -p "$WORK/www" "$WORK/nginx"
  chmod 755 "$WORK" "$WORK/www"  # nginx's worker is not root
  curl -fsS "$D/api/baidu/list?path=/k1000" -o "$WORK/www/list.json"
  echo "reply size: $(stat -c %s "$WORK/www/list.json") bytes"
  NPORT=$(freeport)
  cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes 2;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  types { application/json json; }
  server {
    listen 127.0.0.1:$NPORT;
    root $WORK/www;
    location / { add_header Cache-Control no-store; }
  }
}
EOF
  nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
  NGINX_PID=$!
  for _ in $(seq 100); do curl -fsS "http://127.0.0.1:$NPORT/list.json" >/dev/null 2>&1 && break; sleep 0.05; done
  rps() { awk '/Requests\/sec/ {print $2}'; }
  curl -fsS "$D/api/baidu/list?path=/k1000" >/dev/null  # fill the cache right before
  ours=$(wrk -t2 -c32 -d"${DURATION}s" "$D/api/baidu/list?path=/k1000" | tee "$WORK/wrk-daemon.txt" | rps)
  theirs=$(wrk -t2 -c32 -d"${DURATION}s" "http://127.0.0.1:$NPORT/list.json" | tee "$WORK/wrk-nginx.txt" | rps)
  grep -q "Non-2xx" "$WORK/wrk-nginx.txt" && { echo "nginx answered errors:"; cat "$WORK/wrk-nginx.txt"; exit 1; }
  echo "daemon: $ours req/s  nginx: $theirs req/s  share: $(calc "100 * $ours / $theirs")%  (target >= 50%)"
  grep -E "Latency|Non-2xx" "$WORK/wrk-daemon.txt" | sed 's/^/  daemon /'
  grep -E "Latency|Non-2xx" "$WORK/wrk-nginx.txt" | sed 's/^/  nginx  /'
fi

if want pace; then
  echo
  echo "== 200 concurrent uncached browsing requests: the pace the fake platform sees"
  sleep 2
  curl -fsS -X POST "$BASE/__fake/reset" >/dev/null 2>&1 || true
  curl -fsS -X POST "$BASE/__fake/files?path=/%E5%90%8C%E6%AD%A5%E6%96%87%E4%BB%B6&dir=1" >/dev/null
  python3 - "$D" "$BASE" <<'EOF'
import json, sys, threading, urllib.request
daemon, base = sys.argv[1], sys.argv[2]
codes = []
def one(i):
    try:
        with urllib.request.urlopen(f"{daemon}/api/baidu/search?key=f{i:07d}", timeout=120) as r:
            codes.append(r.status)
    except Exception as e:
        codes.append(str(e))
ts = [threading.Thread(target=one, args=(i,)) for i in range(200)]
for t in ts: t.start()
for t in ts: t.join()
reqs = json.load(urllib.request.urlopen(f"{base}/__fake/requests?api=search"))
at = sorted(r["atMs"] / 1000 for r in reqs)
# A token bucket of 25 refilled at 15/s lets at most 25 + 15*t requests start
# in any span of t seconds: the largest excess over 15*t is the burst seen.
burst = max(j - i + 1 - 15 * (at[j] - at[i]) for i in range(len(at)) for j in range(i, len(at)))
window = max(sum(1 for b in at if a <= b < a + 1) for a in at)
span = at[-1] - at[0]
steady = (len(at) - 25) / span if span > 0 else 0
print(f"replies 200: {codes.count(200)} of {len(codes)}; platform requests: {len(at)}")
print(f"largest burst above 15/s in any span: {burst:.1f} (limiter: 25)")
print(f"most requests in any one second: {window} (limiter: 25 + 15 = 40)")
print(f"rate beyond the first 25: {steady:.1f}/s (limiter: 15/s); all done after {span:.1f} s")
EOF
fi
echo
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
