#!/usr/bin/env bash
# What one wait costs this machine, with nothing of the daemon in it: the
# waiting side of a pipe exchange answered at once or after D ms, followed by
# the same work done twice, first right after the wake ("cold") and again at
# once ("warm"). The work is arithmetic on registers, or reads of a buffer in
# order, in shuffled order, or one line per page. Each case runs as it is,
# with a SCHED_IDLE spinner on every core (no core halts while the thread
# waits), with the thread spinning instead of sleeping (it keeps its core and
# makes no system call; run at SCHED_FIFO when allowed, so nothing else of
# this machine takes that core from it while it spins; its "cpu us" then holds
# the spinning, and only "cold" against "warm" counts) and with
# /dev/cpu_dma_latency held at 0 (when writable), and prints
# the machine's facts beside: clocksource, idle driver, steal time, hardware
# counters, load.
#
# usage: [COUNT=200] [DELAYS="0 1 5 20"] bench/sync_engine/wait_cost.sh [build-dir]
set -euo pipefail
BUILD=${1:-build}
COUNT=${COUNT:-200}
DELAYS=${DELAYS:-0 1 5 20}
PROBE=$BUILD/bench/sync_engine/wait-probe
[ -x "$PROBE" ] || { echo "missing $PROBE (build the target wait-probe)" >&2; exit 1; }
FIFO=(); chrt -f 1 true 2>/dev/null && FIFO=(chrt -f 1)

load() { cut -d' ' -f1-3 /proc/loadavg; }
first() { cat "$@" 2>/dev/null | head -1 || true; }
steal() { awk '/^cpu / {print $9}' /proc/stat; }
echo "load: $(load)"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), kernel $(uname -r)"
echo "clocksource: $(first /sys/devices/system/clocksource/clocksource0/current_clocksource)"
echo "idle driver: $(first /sys/devices/system/cpu/cpuidle/current_driver), governor $(first /sys/devices/system/cpu/cpuidle/current_governor_ro /sys/devices/system/cpu/cpuidle/current_governor)"
[ ${#FIFO[@]} -gt 0 ] && echo "the never-sleeping runs use SCHED_FIFO" || echo "the never-sleeping runs use the normal policy (no SCHED_FIFO here): other work can take their core"
echo "idle states of cpu0: $(ls /sys/devices/system/cpu/cpu0/cpuidle 2>/dev/null | wc -l)"
if perf stat -x, -e instructions true 2>&1 >/dev/null | grep -q 'not supported'; then
  echo "hardware counters: not available (perf stat -e cycles,instructions: not supported)"
elif command -v perf >/dev/null; then
  echo "hardware counters: available"
else
  echo "hardware counters: perf missing"
fi
S0=$(steal)

# key=value lines of the probe -> the fields asked for, in order
fields() { awk -F= -v want="$1" 'BEGIN {n = split(want, w, " ")} {v[$1] = $2} END {for (i = 1; i <= n; i++) printf "%s%s", v[w[i]], (i < n ? " " : "\n")}'; }
CASES=(
  "bare|"
  "100k arithmetic rounds|--work-k 100"
  "256 KiB in order|--touch-kib 256"
  "256 KiB shuffled|--touch-kib 256 --random"
  "2 MiB shuffled|--touch-kib 2048 --random"
  "16 MiB, one line per page|--touch-kib 16384 --stride 4096 --random"
)
MODES=("plain|" "spinner per core|--spin" "never sleeps|--busy")
[ -w /dev/cpu_dma_latency ] && MODES+=("cpu_dma_latency 0|dma")

echo
printf '%-28s %-18s %6s | %9s %9s | %9s %9s %6s | %6s\n' "work after the wake" "cores" "delay" "cpu us" "wake us" "cold us" "warm us" "cold/" "switch"
printf '%-28s %-18s %6s | %9s %9s | %9s %9s %6s | %6s\n' "" "" "ms" "per wait" "per wait" "median" "median" "warm" "invol."
for c in "${CASES[@]}"; do
  for m in "${MODES[@]}"; do
    for d in $DELAYS; do
      args=${c#*|}; margs=${m#*|}
      if [ "$margs" = dma ]; then
        # The request holds while the file stays open.
        exec 3>/dev/cpu_dma_latency; printf '\x00\x00\x00\x00' >&3; margs=
      fi
      run=("$PROBE")
      [ "$margs" = --busy ] && run=("${FIFO[@]}" "$PROBE")
      # shellcheck disable=SC2086
      r=$("${run[@]}" wake --count "$COUNT" --delay-ms "$d" $args $margs | fields "cpu_us wake_us work_p50_us warm_p50_us nivcsw")
      { exec 3>&-; } 2>/dev/null || true
      read -r cpu wake cold warm inv <<<"$r"
      ratio=$(awk -v a="$cold" -v b="$warm" 'BEGIN {if (b > 0.05) printf "%.2f", a / b; else print "-"}')
      printf '%-28s %-18s %6s | %9s %9s | %9s %9s %6s | %6s\n' "${c%%|*}" "${m%%|*}" "$d" "$cpu" "$wake" "$cold" "$warm" "$ratio" "$inv"
    done
  done
done
echo
echo "steal time over the run: $(( ($(steal) - S0) * 1000 / $(getconf CLK_TCK) )) ms (all cores)"
echo "load: $(load) at the end"
