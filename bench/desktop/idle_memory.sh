#!/usr/bin/env bash
# Idle resident memory of the daemon started without a desktop, and with its
# tray icon shown to a stand-in tray on a private session bus (a panel needs
# no display: the icon travels as pixmaps over D-Bus). Both in the same run.
#
#   bench/desktop/idle_memory.sh [build/ravik-daemon]
set -euo pipefail
exe=$(realpath "${1:-build/ravik-daemon}")
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/bin" "$work/run" && chmod 700 "$work/run"
for prog in xdg-open notify-send; do printf '#!/bin/sh\nexit 0\n' >"$work/bin/$prog"; chmod +x "$work/bin/$prog"; done

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# rss_after_start NAME ENV...: starts the daemon, waits for /health, lets it
# settle, prints VmRSS and the libraries it mapped.
rss_after_start() {
  local name=$1 port home
  shift
  port=$(free_port)
  home="$work/home-$name"
  mkdir -p "$home"
  env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$work/run" PATH="$work/bin:$PATH" \
    DISPLAY= WAYLAND_DISPLAY= "$@" "$exe" -port "$port" -open-login=false -data "$home/data" 2>/dev/null &
  local pid=$!
  for _ in $(seq 100); do curl -fs "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done
  sleep 3
  local rss
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  printf '%-22s %7.2f MiB  (libsystemd mapped: %s)\n' "$name" "$(echo "$rss / 1024" | bc -l)" \
    "$(grep -q libsystemd "/proc/$pid/maps" && echo yes || echo no)"
  kill -TERM "$pid"
  wait "$pid" || true
}

echo "machine: $(nproc) cores, $(uname -m); $(basename "$exe")"
rss_after_start headless DBUS_SESSION_BUS_ADDRESS=

cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*"/><allow receive_sender="*"/><allow own="*"/></policy>
</busconfig>
CONF
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile &
pids+=($!)
for _ in $(seq 50); do [ -S "$work/bus" ] && break; sleep 0.1; done
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
/usr/bin/python3 - <<'PY' &
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
class Watcher(dbus.service.Object):
    @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s", out_signature="")
    def RegisterStatusNotifierItem(self, service):
        pass
name = dbus.service.BusName("org.kde.StatusNotifierWatcher", bus)
Watcher(bus, "/StatusNotifierWatcher")
GLib.MainLoop().run()
PY
pids+=($!)
sleep 1
rss_after_start "tray shown" DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS"
