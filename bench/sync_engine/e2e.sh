#!/usr/bin/env bash
# The sync engine measured through the real daemon, driven over "/ws", side by
# side with reference tools on the same tree in the same run:
#   - first pass of a fresh backend session (hash, report, upload of every file;
#     "createSession" to the session's first "syncResult") with the daemon's
#     CPU time and the backend's calls and CPU, vs find -printf, find | xargs
#     sha256sum, Syncthing's initial scan (REST add of a send-only folder to
#     "idle") and rclone sync to an empty local folder (and rclone check of
#     the pair)
#   - the FLOOR of that pass: as many strictly sequential loopback round trips
#     as the backend answered, with the pass's mean request and reply sizes,
#     between a bare C client and server (`wait-probe pingpong`), wall and the
#     CPU of both sides: what the fixed order of the calls costs any client on
#     this machine; the pass's wall less this is the daemon's own share
#   - no-change pass ("syncNow" to "syncResult") vs find -printf, a Syncthing
#     rescan and an rclone sync with nothing to copy (median of 3 each)
#   - resident memory right after the first pass and RSS_WAIT seconds later
#   - idle CPU per minute and wakeups per second over IDLE seconds, the
#     interval passes and folder re-checks included (Syncthing idles alongside)
#   - daemon CPU for the first pass over DELAY_FILES files against the backend
#     answering at once and after DELAY_MS per call, and the CPU per call of
#     the outbound HTTP client alone against the same two backends; beside
#     them the machine's own cost of one wait (a bare pipe exchange answered
#     at once or after DELAY_MS), which every call pays once and no client
#     can avoid: on a virtual machine a thread woken from a long sleep costs
#     far more CPU than one woken from a short one
#   - DIAGNOSTIC rows beside the delay figures (DIAG=0 leaves them out), each
#     over DIAG_FILES files with perf counting the daemon's and the backend's
#     context switches: the daemon's CPU and switches per backend call at 0
#     and DELAY_MS ms, as it is and with a SCHED_IDLE spinner on every core
#     (`wait-probe spin`: no core halts while the daemon waits), and the same
#     reads of 256 KiB done right after a bare wait and again at once (cold
#     vs warm; bench/sync_engine/wait_cost.sh shows more cases)
#   - a Netdisk session against the standalone fake-netdisk: first pass and
#     no-change pass over ND_FILES files vs find. The daemon paces every
#     Netdisk call with its process-wide limiter (15 requests/s), so this tree
#     is small and the first pass shows the limiter more than the engine.
# The backend is `sync-engine-bench serve`, which answers in constant time.
# CPU times come from /proc and are more reliable than wall times on a shared
# machine; both are printed, with the load before and after.
#
# usage: [FILES=100000] [DIRS=2000] [IDLE=300] ... bench/sync_engine/e2e.sh [build-dir]
#   FILES, DIRS        the tree (100000 files in 2000 folders; FILES=2000 DIRS=40 for a quick run)
#   INTERVAL           the session's interval in minutes (5)
#   RSS_WAIT           seconds between the two memory readings after the first pass (60)
#   IDLE               seconds of the idle window (300)
#   DELAY_FILES        files of the delay runs (1000), DELAY_MS their delay (20)
#   DIAG, DIAG_FILES   the diagnostic delay rows (1 = on), their runs' files (500)
#   ND_FILES           files of the Netdisk runs (200)
#   SECTIONS           "refs daemon delay netdisk" (all by default)
# Syncthing and rclone are optional (scripts/bootstrap --bench installs them);
# their rows are left out when they are missing.
set -euo pipefail
SECTIONS=${SECTIONS:-refs daemon delay netdisk}
want() { [[ " $SECTIONS " == *" $1 "* ]]; }

BUILD=${1:-build}
FILES=${FILES:-100000}
DIRS=${DIRS:-2000}
INTERVAL=${INTERVAL:-5}
RSS_WAIT=${RSS_WAIT:-60}
IDLE=${IDLE:-300}
DELAY_FILES=${DELAY_FILES:-1000}
DELAY_MS=${DELAY_MS:-20}
DIAG=${DIAG:-1}
DIAG_FILES=${DIAG_FILES:-500}
ND_FILES=${ND_FILES:-200}
TOOL=$BUILD/bench/sync_engine/sync-engine-bench
DAEMON=$BUILD/ravik-daemon
FAKE=$BUILD/fake-netdisk
for b in "$TOOL" "$DAEMON" "$FAKE"; do
  [ -x "$b" ] || { echo "missing $b (build the targets sync-engine-bench, ravik-daemon and fake-netdisk)" >&2; exit 1; }
done
TOOL=$(realpath "$TOOL"); DAEMON=$(realpath "$DAEMON"); FAKE=$(realpath "$FAKE")
PROBE=$BUILD/bench/sync_engine/wait-probe
if { want daemon || { want delay && [ "$DIAG" = 1 ]; }; } && [ ! -x "$PROBE" ]; then
  echo "missing $PROBE (build the target wait-probe)" >&2; exit 1
fi
[ -x "$PROBE" ] && PROBE=$(realpath "$PROBE")

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

HZ=$(getconf CLK_TCK)
val() { sed -n "s/^$1=//p"; }
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
now() { date +%s.%N; }
med() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
# CPU seconds (user + system, all threads) of a running process.
cpu() { awk -v hz="$HZ" '{printf "%.3f", ($14 + $15) / hz}' "/proc/$1/stat"; }
# The same for a process and its direct children (Syncthing runs under a monitor process).
treecpu() { local t=0 p; for p in "$1" $(pgrep -P "$1" || true); do t=$(calc "$t + $(cpu "$p")"); done; echo "$t"; }
treeswitches() { local t=0 p; for p in "$1" $(pgrep -P "$1" || true); do t=$((t + $(switches "$p"))); done; echo "$t"; }
treekib() { local t=0 p; for p in "$1" $(pgrep -P "$1" || true); do t=$((t + $(kib "$p" "$2"))); done; echo "$t"; }
# Context switches of all threads of a process: each is a wake-up or a preemption.
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {s += $2} END {print s}'; }
kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
# "wall cpu" of a command, its children included.
timed() {
  local TIMEFORMAT='%R %U %S'
  { time "$@" >/dev/null 2>&1; } 2>&1 | awk '{printf "%.3f %.3f\n", $1, $2 + $3}'
}
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
waitline() {  # file pattern
  for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "no '$2' in $1" >&2; return 1
}

ROWS=()
row() { ROWS+=("$(printf '%-44s | %-34s | %s' "$1" "$2" "$3")"); }

LOAD0=$(load)
echo "load: $LOAD0"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(free -g | awk '/Mem:/{print $2}') GiB"
echo "tree: $FILES files in $DIRS folders"

TREE=$WORK/tree
if want refs || want daemon; then
  "$TOOL" tree --dir "$TREE" --files "$FILES" --dirs "$DIRS"
  # Warm the caches the same way for every side.
  find "$TREE" -type f -print0 | xargs -0 cat >/dev/null
fi

# ---- reference tools --------------------------------------------------------
FIND_FIRST= ; SHA= ; ST_SCAN= ; RC_SYNC= ; FIND_NC= ; ST_RESCAN= ; RC_NC= ; ST_PID=
if want refs; then
  echo
  echo "== reference tools"
  f=(); for _ in 1 2 3; do f+=("$(timed find "$TREE" -printf '%s %T@ %p\n' | cut -d' ' -f1)"); done
  FIND_NC=$(med "${f[@]}")
  echo "  find -printf: ${f[*]} s"
  SHA=$(timed bash -c "find '$TREE' -type f -print0 | xargs -0 sha256sum")
  echo "  find | xargs sha256sum: wall, cpu = $SHA"

  if command -v rclone >/dev/null; then
    : >"$WORK/rclone.conf"
    RC=(rclone --config "$WORK/rclone.conf")
    RC_SYNC=$(timed "${RC[@]}" sync "$TREE" "$WORK/rclone-dst")
    r=(); for _ in 1 2 3; do r+=("$(timed "${RC[@]}" sync "$TREE" "$WORK/rclone-dst" | cut -d' ' -f1)"); done
    RC_NC=$(med "${r[@]}")
    RC_CHECK=$(timed "${RC[@]}" check "$TREE" "$WORK/rclone-dst")
    echo "  rclone sync to an empty folder: $RC_SYNC; no change: ${r[*]} s; check: $RC_CHECK"
    rm -rf "$WORK/rclone-dst"
  else
    echo "  rclone is not installed (scripts/bootstrap --bench): its rows are left out"
  fi

  if command -v syncthing >/dev/null; then
    ST=$WORK/syncthing
    STPORT=$(freeport); STLISTEN=$(freeport)
    syncthing generate --home="$ST" --no-default-folder --skip-port-probing >/dev/null 2>&1
    # Loopback only: no discovery, relays, port mapping, usage reports or upgrades.
    python3 - "$ST/config.xml" "$STLISTEN" <<'EOF'
import sys, xml.etree.ElementTree as ET
path, port = sys.argv[1], sys.argv[2]
t = ET.parse(path)
o = t.getroot().find("options")
def put(name, value):
    for e in o.findall(name):
        o.remove(e)
    ET.SubElement(o, name).text = value
for k, v in [("globalAnnounceEnabled", "false"), ("localAnnounceEnabled", "false"), ("relaysEnabled", "false"),
             ("natEnabled", "false"), ("urAccepted", "-1"), ("autoUpgradeIntervalH", "0"),
             ("crashReportingEnabled", "false"), ("startBrowser", "false"), ("setLowPriority", "false"),
             ("listenAddress", "tcp://127.0.0.1:" + port)]:
    put(k, v)
t.write(path)
EOF
    env HOME="$WORK" STNOUPGRADE=1 syncthing serve --home="$ST" --no-browser --no-restart --no-upgrade \
      --gui-address="http://127.0.0.1:$STPORT" --gui-apikey=bench >"$WORK/syncthing.out" 2>&1 &
    ST_PID=$!; PIDS+=("$ST_PID")
    stcurl() { curl -sS -H 'X-API-Key: bench' "$@"; }
    STURL="http://127.0.0.1:$STPORT/rest"
    for _ in $(seq 300); do stcurl "$STURL/system/ping" >/dev/null 2>&1 && break; sleep 0.1; done
    sleep 2  # let its start-up work settle
    st_state() { stcurl "$STURL/db/status?folder=bench" | python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["state"], d["localFiles"])'; }
    c0=$(treecpu "$ST_PID"); t0=$(now)
    stcurl -X POST -H 'Content-Type: application/json' "$STURL/config/folders" \
      -d "{\"id\":\"bench\",\"label\":\"bench\",\"path\":\"$TREE\",\"type\":\"sendonly\"}" >/dev/null
    while :; do
      s=$(st_state 2>/dev/null || echo "none 0")
      [ "$s" = "idle $FILES" ] && break
      sleep 0.1
    done
    t1=$(now); c1=$(treecpu "$ST_PID")
    ST_SCAN="$(calc "$t1 - $t0") $(calc "$c1 - $c0")"
    ST_RSS=$(treekib "$ST_PID" VmRSS)
    r=(); for _ in 1 2 3; do
      t0=$(now); stcurl -X POST "$STURL/db/scan?folder=bench" >/dev/null; t1=$(now); r+=("$(calc "$t1 - $t0")")
    done
    ST_RESCAN=$(med "${r[@]}")
    echo "  Syncthing initial scan: wall, cpu = $ST_SCAN (RSS $ST_RSS KiB); rescan: ${r[*]} s"
  else
    echo "  Syncthing is not installed (scripts/bootstrap --bench): its rows are left out"
  fi
fi

# ---- the daemon -------------------------------------------------------------
start_backend() {  # delay-ms -> sets API
  "$TOOL" serve --delay-ms "$1" >"$WORK/serve-$1.out" &
  BPID=$!; PIDS+=("$BPID")
  waitline "$WORK/serve-$1.out" listening
  API=$(sed -n 's/^listening on //p' "$WORK/serve-$1.out")
}
stats() { curl -sS "$API/__bench/stats" | python3 -c "import json,sys; print(json.load(sys.stdin)['$1'])"; }

ND=
if want netdisk; then
  "$FAKE" --port 0 >"$WORK/fake.out" 2>&1 &
  PIDS+=("$!")
  waitline "$WORK/fake.out" listening
  ND=$(sed -n 's/^listening on //p' "$WORK/fake.out")
fi
mkdir -p "$WORK/home" "$WORK/run" "$WORK/data"
chmod 700 "$WORK/run"
PORT=$(freeport)
env -i HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/run" XDG_CONFIG_HOME="$WORK/home/.config" PATH=/usr/bin:/bin \
  VELMORA_BAIDU_API_BASE="$ND" VELMORA_BAIDU_PCS_BASE="$ND" VELMORA_BAIDU_OAUTH_BASE="$ND" \
  VELMORA_BAIDU_ACCESS_TOKEN=bench-token \
  "$DAEMON" -port "$PORT" -data "$WORK/data" -open-login=false >"$WORK/daemon.out" 2>&1 &
DPID=$!; PIDS+=("$DPID")
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$PORT/health" && break; sleep 0.1; done
sleep 1
echo
echo "daemon: pid $DPID on port $PORT, RSS $(kib "$DPID" VmRSS) KiB at start"

backend_payload() {  # dir folder-id
  printf '{"name":"bench","sourcePath":"%s","targetFolderId":%d,"targetFolderLabel":"Bench","apiBase":"%s","jwt":"bench-jwt","intervalMinutes":%d,"maxVersions":3}' \
    "$1" "$2" "$API" "$INTERVAL"
}
# A pass through the tool: prints "wall cpu" of the daemon and keeps the tool's lines in $WORK/pass.out.
# Both count from the command, sent once the new connection's greeting is in
# (its sessions' snapshot counts every session's source files).
pass() {
  "$TOOL" "$@" --port "$PORT" --pid "$DPID" >"$WORK/pass.out"
  echo "$(val seconds <"$WORK/pass.out") $(val cpu_seconds <"$WORK/pass.out")"
}
check_results() {  # expected-files
  local n f
  n=$(val results <"$WORK/pass.out"); f=$(val failed <"$WORK/pass.out")
  [ "$n" = "$1" ] && [ "$f" = 0 ] || { echo "the pass sent $n files ($f failed), expected $1: $(cat "$WORK/pass.out")" >&2; exit 1; }
}

if want daemon; then
  echo
  echo "== backend session over $FILES files"
  start_backend 0
  b0=$(cpu "$BPID")
  FIRST=$(pass ws-create --payload "$(backend_payload "$TREE" 1)")
  FIRST_BCPU=$(calc "$(cpu "$BPID") - $b0")
  check_results "$FILES"
  SID=$(val id <"$WORK/pass.out")
  [ "$(stats completed)" = "$FILES" ] || { echo "the backend completed $(stats completed) uploads, expected $FILES" >&2; exit 1; }
  FIRST_CALLS=$(stats calls)
  echo "  first pass: wall, daemon cpu = $FIRST ($FIRST_CALLS backend calls; backend cpu $FIRST_BCPU s, $(calc "$FIRST_BCPU * 1e6 / $FIRST_CALLS") us per call; load $(load))"
  # The floor: the same number of round trips, nothing done between them.
  FLOOR_REQ=$(( $(stats requestBytes) / FIRST_CALLS )); FLOOR_REP=$(( $(stats replyBytes) / FIRST_CALLS ))
  "$PROBE" pingpong --count "$FIRST_CALLS" --req "$FLOOR_REQ" --rep "$FLOOR_REP" >"$WORK/floor.out"
  FLOOR="$(val seconds <"$WORK/floor.out") $(val cpu_seconds <"$WORK/floor.out")"
  echo "  FLOOR, $FIRST_CALLS bare round trips of $FLOOR_REQ / $FLOOR_REP bytes: wall, cpu = $FLOOR" \
    "(client $(val client_cpu_us <"$WORK/floor.out") us, server $(val server_cpu_us <"$WORK/floor.out") us per trip; load $(load))"
  RSS1=$(kib "$DPID" VmRSS); HWM=$(kib "$DPID" VmHWM)
  sleep "$RSS_WAIT"
  RSS2=$(kib "$DPID" VmRSS)
  echo "  RSS after the pass: $RSS1 KiB, $RSS_WAIT s later: $RSS2 KiB, peak $HWM KiB"

  o=(); oc=(); f=(); g=()
  for _ in 1 2 3; do
    p=$(pass ws-sync --id "$SID"); check_results 0
    o+=("${p% *}"); oc+=("${p#* }"); g+=("$(val greeting_seconds <"$WORK/pass.out")")
    f+=("$(timed find "$TREE" -printf '%s %T@ %p\n' | cut -d' ' -f1)")
  done
  NC=$(med "${o[@]}"); NCCPU=$(med "${oc[@]}"); FIND_NC=$(med "${f[@]}")
  echo "  no-change pass: ${o[*]} s (daemon cpu ${oc[*]} s); find -printf: ${f[*]} s; greeting of each new connection before it: ${g[*]} s"
  RSS3=$(kib "$DPID" VmRSS)

  echo "  idle for $IDLE s (interval $INTERVAL min)..."
  # The threads alive at the end do not hold the switches of those that ended
  # during the window, so perf counts them when it can: it follows every
  # thread, also those started after it attached.
  IPERF=
  if perf stat -x, -e context-switches -- true >/dev/null 2>&1; then
    perf stat -x, -e context-switches -p "$DPID" -o "$WORK/perf-idle" & IPERF=$!
    sleep 0.2
  fi
  c0=$(cpu "$DPID"); w0=$(switches "$DPID")
  [ -n "$ST_PID" ] && { sc0=$(treecpu "$ST_PID"); sw0=$(treeswitches "$ST_PID"); }
  t0=$(now)
  sleep "$IDLE"
  t1=$(now); c1=$(cpu "$DPID"); w1=$(switches "$DPID")
  if [ -n "$IPERF" ]; then
    kill -INT "$IPERF"; wait "$IPERF" 2>/dev/null || true
    waitline "$WORK/perf-idle" context-switches
    w0=0; w1=$(awk -F, '$3 == "context-switches" {print $1}' "$WORK/perf-idle")
  fi
  el=$(calc "$t1 - $t0")
  IDLE_CPU=$(calc "($c1 - $c0) * 60000 / $el"); IDLE_WAKE=$(calc "($w1 - $w0) / $el"); RSS4=$(kib "$DPID" VmRSS)
  if [ -n "$ST_PID" ]; then
    sc1=$(treecpu "$ST_PID"); sw1=$(treeswitches "$ST_PID")
    ST_IDLE="$(calc "($sc1 - $sc0) * 60000 / $el") $(calc "($sw1 - $sw0) / $el")"
  fi
  echo "  idle: $IDLE_CPU ms cpu per minute, $IDLE_WAKE switches per second, RSS $RSS4 KiB"
  "$TOOL" ws-delete --port "$PORT" --id "$SID" >/dev/null
fi
if [ -n "$ST_PID" ]; then kill "$ST_PID"; wait "$ST_PID" 2>/dev/null || true; fi

if want delay; then
  echo
  echo "== first pass over $DELAY_FILES files, backend answering at once and after $DELAY_MS ms per call"
  "$TOOL" tree --dir "$WORK/small" --files "$DELAY_FILES" --dirs $(( (DELAY_FILES + 49) / 50 ))
  for d in 0 "$DELAY_MS"; do
    start_backend "$d"
    b0=$(cpu "$BPID")
    p=$(pass ws-create --payload "$(backend_payload "$WORK/small" $((10 + d)))")
    check_results "$DELAY_FILES"
    # The backend's CPU for the same calls: its work per call is trivial, so
    # what it gains with the delay is the machine's, not the work's.
    eval "BACKEND_$d=$(calc "$(cpu "$BPID") - $b0")"
    eval "DELAY_$d=\"$p \$(stats calls)\""
    # The outbound client alone against the same backend: CPU per call.
    "$TOOL" calls --api "$API" --count 300 >"$WORK/calls.out"
    eval "CALLS_$d=$(val cpu_us_per_call <"$WORK/calls.out")"
    eval "SWITCHES_$d=$(val switches_per_call <"$WORK/calls.out")"
    # The machine's floor: the waiting side of a bare pipe exchange that then reads 256 KiB, nothing of ours in it.
    eval "WAKE_$d=$("$TOOL" wake --delay-ms "$d" --count 300 --touch-kib 256 | val cpu_us_per_wait)"
    "$TOOL" ws-delete --port "$PORT" --id "$(val id <"$WORK/pass.out")" >/dev/null
    echo "  $d ms: wall, daemon cpu, backend calls = $(eval echo "\$DELAY_$d"); client alone $(eval echo "\$CALLS_$d") us cpu and $(eval echo "\$SWITCHES_$d") context switches per call; bare wait $(eval echo "\$WAKE_$d") us; backend cpu $(eval echo "\$BACKEND_$d") s"
  done
fi

# ---- diagnostics of a wait ---------------------------------------------------
# The plain figures above stay as they are; these runs repeat the delay pass to
# show where its extra CPU goes, and are printed as DIAGNOSTIC rows beside them.
# "switches" are context switches (wake-ups and preemptions) of every thread,
# counted by perf when it can attach, else summed from /proc (threads that
# ended during the pass are missed there).
if want delay && [ "$DIAG" = 1 ]; then
  echo
  echo "== DIAGNOSTIC: the delay pass over $DIAG_FILES files again, switches counted, without and with a spinner on every core"
  "$TOOL" tree --dir "$WORK/diag" --files "$DIAG_FILES" --dirs $(( (DIAG_FILES + 49) / 50 ))
  PERF=; perf stat -x, -e task-clock,context-switches -- true >/dev/null 2>&1 && PERF=1
  count_start() {  # pid name
    if [ -n "$PERF" ]; then
      perf stat -x, -e task-clock,context-switches -p "$1" -o "$WORK/perf-$2" & eval "PERF_$2=$!"
      sleep 0.2  # attached before the pass starts
    else
      eval "SW_$2=\"$(cpu "$1") $(switches "$1")\""
    fi
  }
  count_end() {  # pid name -> "cpu-seconds switches" since count_start
    if [ -n "$PERF" ]; then
      # perf writes its counts as it exits (this runs in a subshell, which cannot wait for it)
      kill -INT "$(eval echo "\$PERF_$2")"
      waitline "$WORK/perf-$2" context-switches
      awk -F, '$3 == "task-clock" {c = $1 / 1000} $3 == "context-switches" {s = $1} END {printf "%.4f %d\n", c, s}' "$WORK/perf-$2"
    else
      local a; a=$(eval echo "\$SW_$2")
      echo "$(calc "$(cpu "$1") - ${a% *}") $(( $(switches "$1") - ${a#* } ))"
    fi
  }
  w() { echo "${1% *}"; }
  n=100
  for mode in plain spin; do
    SPID=
    if [ "$mode" = spin ]; then
      "$PROBE" spin >"$WORK/spin.out" & SPID=$!; PIDS+=("$SPID")
      waitline "$WORK/spin.out" spinning
    fi
    for d in 0 "$DELAY_MS"; do
      start_backend "$d"
      count_start "$DPID" daemon; count_start "$BPID" backend
      p=$(pass ws-create --payload "$(backend_payload "$WORK/diag" $((n + d)))")
      check_results "$DIAG_FILES"
      dc=$(count_end "$DPID" daemon); bc=$(count_end "$BPID" backend)
      k=$(stats calls)
      # per backend call: daemon cpu us, its switches, backend cpu us, its switches
      eval "DIAG_${mode}_$d=\"$(calc "${dc% *} * 1e6 / $k") $(calc "${dc#* } / $k") $(calc "${bc% *} * 1e6 / $k") $(calc "${bc#* } / $k")\""
      "$TOOL" ws-delete --port "$PORT" --id "$(val id <"$WORK/pass.out")" >/dev/null
      echo "  $mode, $d ms: wall $(w "$p") s, $k backend calls; per call: daemon cpu us, switches, backend cpu us, switches = $(eval echo "\$DIAG_${mode}_$d")"
    done
    n=$((n + 100))
    if [ -n "$SPID" ]; then kill "$SPID"; wait "$SPID" 2>/dev/null || true; fi
  done
  # The same reads right after a wait and again at once, nothing of ours in it.
  for d in 0 "$DELAY_MS"; do
    eval "COLD_$d=\"$("$PROBE" wake --count 200 --delay-ms "$d" --touch-kib 256 --random | awk -F= '$1 == "work_p50_us" {c = $2} $1 == "warm_p50_us" {w = $2} END {print c, w}')\""
  done
  echo "  256 KiB shuffled after a wait, cold and warm us (medians): $COLD_0 at 0 ms, $(eval echo "\$COLD_$DELAY_MS") at $DELAY_MS ms"
fi

if want netdisk; then
  echo
  echo "== Netdisk session over $ND_FILES files (every platform call paced at 15 per second)"
  "$TOOL" tree --dir "$WORK/nd" --files "$ND_FILES" --dirs $(( (ND_FILES + 49) / 50 ))
  ndcalls() { curl -sS "$ND/__fake/requests" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))'; }
  n0=$(ndcalls)
  ND_FIRST=$(pass ws-create --payload "{\"name\":\"nd\",\"sourcePath\":\"$WORK/nd\",\"targetAbsolutePath\":\"/apps/bench\",\"intervalMinutes\":$INTERVAL,\"maxVersions\":3}")
  check_results "$ND_FILES"
  NDID=$(val id <"$WORK/pass.out")
  n1=$(ndcalls)
  o=(); f=(); c=()
  for _ in 1 2 3; do
    p=$(pass ws-sync --id "$NDID"); check_results 0
    o+=("$p"); c+=("${p#* }")
    f+=("$(timed find "$WORK/nd" -printf '%s %T@ %p\n' | cut -d' ' -f1)")
  done
  n2=$(ndcalls)
  ND_NC=$(med "${o[@]%% *}"); ND_NCCPU=$(med "${c[@]}"); ND_FIND=$(med "${f[@]}")
  echo "  first pass: wall, daemon cpu = $ND_FIRST ($((n1 - n0)) platform calls)"
  echo "  no-change pass: ${o[*]} (wall cpu); find -printf: ${f[*]} s; $((n2 - n1)) platform calls in 3 passes"
  "$TOOL" ws-delete --port "$PORT" --id "$NDID" >/dev/null
fi

echo
echo "load: $LOAD0 at the start, $(load) at the end; $(nproc) cores"
echo
printf '%-44s | %-34s | %s\n' "Figure, real daemon" "Measured (wall / daemon CPU)" "Reference, same run (wall / CPU)"
printf '%-44s-+-%-34s-+-%s\n' "$(printf '%.0s-' {1..44})" "$(printf '%.0s-' {1..34})" "$(printf '%.0s-' {1..40})"
w() { echo "${1% *}"; }; c() { echo "${1#* }"; }
if want daemon; then
  ref="find -printf $(printf '%.3f' "$FIND_NC") s"
  [ -n "$SHA" ] && ref+="; xargs sha256sum $(w "$SHA") / $(c "$SHA") s"
  [ -n "$ST_SCAN" ] && ref+="; Syncthing scan $(w "$ST_SCAN") / $(c "$ST_SCAN") s"
  [ -n "$RC_SYNC" ] && ref+="; rclone sync $(w "$RC_SYNC") / $(c "$RC_SYNC") s"
  row "first pass, $FILES files" "$(w "$FIRST") s / $(c "$FIRST") s" "$ref"
  row "  backend during the first pass" "$FIRST_BCPU s CPU, $(calc "$FIRST_BCPU * 1e6 / $FIRST_CALLS") us per call" \
    "$FIRST_CALLS calls, $FLOOR_REQ / $FLOOR_REP bytes each on average"
  row "  FLOOR, as many bare round trips" "$(w "$FLOOR") s / $(c "$FLOOR") s (both sides)" \
    "first pass less the floor: $(calc "$(w "$FIRST") - $(w "$FLOOR")") s wall"
  [ -n "$ST_SCAN" ] && row "  first pass / Syncthing initial scan" "$(calc "$(w "$FIRST") / $(w "$ST_SCAN")")x wall" ""
  ref="find -printf $(printf '%.3f' "$FIND_NC") s"
  [ -n "$ST_RESCAN" ] && ref+="; Syncthing rescan $ST_RESCAN s ($(calc "$ST_RESCAN / $FIND_NC")x)"
  [ -n "$RC_NC" ] && ref+="; rclone sync $RC_NC s ($(calc "$RC_NC / $FIND_NC")x)"
  row "no-change pass (median of 3)" "$NC s / $NCCPU s = $(calc "$NC / $FIND_NC")x find" "$ref"
  row "RSS after first pass / ${RSS_WAIT} s later" "$((RSS1 / 1024)) / $((RSS2 / 1024)) MiB (peak $((HWM / 1024)))" \
    "${ST_RSS:+Syncthing after its scan $((ST_RSS / 1024)) MiB}"
  row "RSS after no-change passes / after idle" "$((RSS3 / 1024)) / $((RSS4 / 1024)) MiB" ""
  row "idle over $IDLE s: CPU per minute, wakeups/s" "$IDLE_CPU ms, $IDLE_WAKE /s" \
    "${ST_IDLE:+Syncthing $(w "$ST_IDLE") ms, $(c "$ST_IDLE") /s}"
fi
if want delay; then
  row "first pass, $DELAY_FILES files, backend 0 ms" "$(echo "$DELAY_0" | cut -d' ' -f1) s / $(echo "$DELAY_0" | cut -d' ' -f2) s" \
    "$(echo "$DELAY_0" | cut -d' ' -f3) backend calls"
  d=$(eval echo "\$DELAY_$DELAY_MS")
  row "first pass, $DELAY_FILES files, backend $DELAY_MS ms" "$(echo "$d" | cut -d' ' -f1) s / $(echo "$d" | cut -d' ' -f2) s" \
    "CPU $(calc "$(echo "$d" | cut -d' ' -f2) / $(echo "$DELAY_0" | cut -d' ' -f2)")x the 0 ms run"
  c=$(eval echo "\$CALLS_$DELAY_MS")
  row "outbound client alone, CPU per call" "$CALLS_0 us at 0 ms, $c us at $DELAY_MS ms" "$(calc "$c / $CALLS_0")x"
  row "outbound client alone, context switches per call" "$SWITCHES_0 at 0 ms, $(eval echo "\$SWITCHES_$DELAY_MS") at $DELAY_MS ms" "-"
  wk=$(eval echo "\$WAKE_$DELAY_MS")
  row "bare wait of the machine, CPU per wait" "$WAKE_0 us at 0 ms, $wk us at $DELAY_MS ms" \
    "at least $(calc "($wk - $WAKE_0) * $(echo "$d" | cut -d' ' -f3) / 1e6") s of the extra pass CPU is the machine's"
  row "backend's CPU for the same calls" "$BACKEND_0 s at 0 ms, $(eval echo "\$BACKEND_$DELAY_MS") s at $DELAY_MS ms" \
    "its work per call is trivial and equal in both runs"
fi
if want delay && [ "$DIAG" = 1 ]; then
  f() { echo "$1" | cut -d' ' -f"$2"; }
  for mode in plain spin; do
    a=$(eval echo "\$DIAG_${mode}_0"); b=$(eval echo "\$DIAG_${mode}_$DELAY_MS")
    label="DIAGNOSTIC daemon per call, $DIAG_FILES files"; [ "$mode" = spin ] && label="DIAGNOSTIC same, spinner per core"
    row "$label" "$(f "$a" 1) us at 0 ms, $(f "$b" 1) us at $DELAY_MS ms" \
      "CPU $(calc "$(f "$b" 1) / $(f "$a" 1)")x; switches per call $(f "$a" 2) / $(f "$b" 2)"
    row "  backend per call" "$(f "$a" 3) us at 0 ms, $(f "$b" 3) us at $DELAY_MS ms" \
      "CPU $(calc "$(f "$b" 3) / $(f "$a" 3)")x; switches per call $(f "$a" 4) / $(f "$b" 4)"
  done
  cd0=$COLD_0; cdd=$(eval echo "\$COLD_$DELAY_MS")
  row "DIAGNOSTIC 256 KiB read after a wait, median" "$(f "$cd0" 1) us at 0 ms, $(f "$cdd" 1) us at $DELAY_MS ms" \
    "read again at once: $(f "$cd0" 2) / $(f "$cdd" 2) us"
fi
if want netdisk; then
  row "Netdisk first pass, $ND_FILES files (limiter)" "$(w "$ND_FIRST") s / $(c "$ND_FIRST") s" "$((n1 - n0)) platform calls at 15/s"
  row "Netdisk no-change pass, $ND_FILES files" "$ND_NC s / $ND_NCCPU s = $(calc "$ND_NC / $ND_FIND")x find" "find -printf $ND_FIND s"
fi
printf '%s\n' "${ROWS[@]}"
