#!/usr/bin/env python3
"""The real daemon over "/ws": no-change passes and memory after a first pass.

Builds a tree of small files, starts the bench backend (`sync-engine-bench
serve`) and the daemon with one backend session over the tree, then

  nochange: the session starts with a complete snapshot; each "syncNow" to
            its "syncResult" is timed next to `find -printf` over the same
            tree (median of RUNS), with the daemon's CPU per pass and whether
            "sessions.json" was rewritten;
  memory:   the session starts with an empty snapshot, so its start pass
            sends every file; resident memory is sampled from the end of that
            pass for a minute, then after one no-change pass.
  idle:     the session starts with a complete snapshot and the daemon is
            left alone for --idle seconds (interval passes and folder
            re-checks included, --interval minutes); prints its CPU per
            minute and context switches per second, in all and per thread,
            and with --stacks where each thread waits (gdb), to tell which
            thread wakes.

usage: bench/sync_engine/daemon_passes.py [--build build] [--daemon path]
       [--files 100000] [--dirs 2000] [--runs 5] [--parts nochange,memory,idle]
       [--idle 600] [--interval 5] [--stacks]
"""

import argparse
import base64
import json
import os
import re
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request


class Ws:
    """A minimal WebSocket client: text frames only, enough for "/ws"."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            (f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
             f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError(head.decode(errors="replace"))
        self.buf = b""

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send(self, obj):
        data = json.dumps(obj).encode()
        mask = os.urandom(4)
        n = len(data)
        head = bytes([0x81])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def recv(self):
        msg = b""
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read(8))[0]
            payload = self._read(n)
            op = b0 & 0x0F
            if op == 9:  # ping
                continue
            msg += payload
            if b0 & 0x80:
                return json.loads(msg)

    def until(self, pred):
        while True:
            m = self.recv()
            if pred(m):
                return m


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def run_find(tree):
    t0 = time.perf_counter()
    subprocess.run(["find", tree, "-printf", "%s %T@\n"], stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - t0


class Daemon:
    def __init__(self, daemon, work, data):
        self.port = free_port()
        env = dict(os.environ, HOME=f"{work}/home", XDG_CONFIG_HOME=f"{work}/home/.config",
                   XDG_RUNTIME_DIR=f"{work}/run")
        for k in ("RAVIK_DAEMON_PORT", "RAVIK_DAEMON_ADDR", "RAVIK_DAEMON_DATA", "VELMORA_API_BASE", "VELMORA_WEB_URL"):
            env.pop(k, None)
        os.makedirs(f"{work}/home", exist_ok=True)
        os.makedirs(f"{work}/run", mode=0o700, exist_ok=True)
        self.proc = subprocess.Popen([daemon, "-port", str(self.port), "-data", data,
                                      "-open-login=false"], env=env, stdout=subprocess.DEVNULL,
                                     stderr=open(f"{work}/daemon.err", "w"))
        for _ in range(200):
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{self.port}/health", timeout=1)
                break
            except OSError:
                time.sleep(0.05)
        self.ws = Ws(self.port)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


SESSION = "00000000-0000-4000-8000-000000000001"


def is_result(reason):
    return lambda m: m.get("type") in ("syncResult", "syncError") and m.get("reason") == reason


def nochange(args, tool, work, tree, api):
    data = f"{work}/data-nochange"
    os.makedirs(data)
    subprocess.run([tool, "seed", "--dir", tree, "--store", f"{data}/sessions.json", "--api", api],
                   check=True, stdout=subprocess.DEVNULL)
    d = Daemon(args.daemon, work, data)
    try:
        d.ws.until(is_result("启动"))
        state = f"{data}/sessions.json"
        ours, ref, cpu, rewrites = [], [], [], 0
        run_find(tree)
        for i in range(args.runs):
            before = os.stat(state)
            c0 = cpu_ticks(d.proc.pid)
            t0 = time.perf_counter()
            d.ws.send({"id": f"n{i}", "type": "syncNow", "payload": {"id": SESSION}})
            m = d.ws.until(is_result("手动"))
            ours.append(time.perf_counter() - t0)
            cpu.append((cpu_ticks(d.proc.pid) - c0) / os.sysconf("SC_CLK_TCK"))
            if m.get("results"):
                print(f"  pass {i} sent {len(m['results'])} files", file=sys.stderr)
            after = os.stat(state)
            rewrites += (after.st_ino, after.st_mtime_ns) != (before.st_ino, before.st_mtime_ns)
            ref.append(run_find(tree))
        o, r = statistics.median(ours), statistics.median(ref)
        print(f"no-change pass, syncNow to syncResult: {o:.3f} s   find -printf: {r:.3f} s   "
              f"ratio: {o / r:.2f}x   daemon CPU per pass: {statistics.median(cpu):.3f} s   "
              f"state file rewritten by {rewrites} of {args.runs} passes   RSS: {rss_mib(d.proc.pid):.1f} MiB")
    finally:
        d.stop()


def memory(args, tool, work, tree, api):
    data = f"{work}/data-memory"
    os.makedirs(data)
    subprocess.run([tool, "seed", "--dir", tree, "--store", f"{data}/sessions.json", "--api", api],
                   check=True, stdout=subprocess.DEVNULL)
    with open(f"{data}/sessions.json") as f:
        store = json.load(f)
    store["sessions"][0].pop("snapshot", None)
    with open(f"{data}/sessions.json", "w") as f:
        json.dump(store, f, indent=2)
    t0 = time.perf_counter()
    d = Daemon(args.daemon, work, data)
    try:
        peak = 0.0
        m = d.ws.until(is_result("启动"))
        first = time.perf_counter() - t0
        with open(f"/proc/{d.proc.pid}/status") as f:
            peak = next(int(l.split()[1]) / 1024 for l in f if l.startswith("VmHWM:"))
        print(f"first pass: {first:.1f} s, {len(m.get('results') or [])} results, peak RSS {peak:.1f} MiB")
        samples = []
        for s in (0, 5, 15, 30, 45, 60):
            while time.perf_counter() - t0 - first < s:
                time.sleep(0.2)
            samples.append(f"{s:>2} s: {rss_mib(d.proc.pid):.1f}")
        print("RSS after the first pass (MiB): " + "   ".join(samples))
        d.ws.send({"id": "m1", "type": "syncNow", "payload": {"id": SESSION}})
        d.ws.until(is_result("手动"))
        time.sleep(20)
        print(f"RSS 20 s after a no-change pass: {rss_mib(d.proc.pid):.1f} MiB")
    finally:
        d.stop()


def thread_stats(pid):
    """tid -> (cpu ticks, context switches) of every thread of a process."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            sw = 0
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if "ctxt_switches" in line:
                        sw += int(line.split()[1])
            out[int(tid)] = (int(fields[11]) + int(fields[12]), sw)
        except OSError:
            pass
    return out


def thread_waits(pid):
    """tid -> the innermost frames of our code where the thread waits (gdb)."""
    try:
        text = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 12"],
                              capture_output=True, text=True, timeout=120).stdout
    except (OSError, subprocess.TimeoutExpired):
        return {}
    waits, tid = {}, None
    for line in text.splitlines():
        if line.startswith("Thread "):
            m = re.search(r"LWP (\d+)", line)
            tid = int(m.group(1)) if m else None
        elif tid and line.startswith("#") and "ravik::" in line and tid not in waits:
            waits[tid] = line.split(" in ", 1)[-1].split(" (", 1)[0][:90]
    return waits


def idle(args, tool, work, tree, api):
    data = f"{work}/data-idle"
    os.makedirs(data)
    subprocess.run([tool, "seed", "--dir", tree, "--store", f"{data}/sessions.json", "--api", api],
                   check=True, stdout=subprocess.DEVNULL)
    with open(f"{data}/sessions.json") as f:
        store = json.load(f)
    store["sessions"][0]["intervalMinutes"] = args.interval
    with open(f"{data}/sessions.json", "w") as f:
        json.dump(store, f, indent=2)
    d = Daemon(args.daemon, work, data)
    try:
        d.ws.until(is_result("启动"))
        time.sleep(2)
        hz = os.sysconf("SC_CLK_TCK")
        before, cpu0, t0 = thread_stats(d.proc.pid), cpu_ticks(d.proc.pid), time.perf_counter()
        load0 = open("/proc/loadavg").read().split()[:3]
        passes = 0
        d.ws.sock.settimeout(1.0)
        while time.perf_counter() - t0 < args.idle:
            try:
                m = d.ws.recv()
                passes += m.get("type") == "syncResult"
            except (TimeoutError, socket.timeout):
                pass
        el = time.perf_counter() - t0
        after = thread_stats(d.proc.pid)
        cpu = sum(a[0] - before.get(t, (0, 0))[0] for t, a in after.items())
        sw = sum(a[1] - before.get(t, (0, 0))[1] for t, a in after.items())
        # The process's own figure also holds threads that ended meanwhile.
        cpu = cpu_ticks(d.proc.pid) - cpu0
        print(f"idle {el:.0f} s (interval {args.interval} min, {passes} passes), load {load0} -> "
              f"{open('/proc/loadavg').read().split()[:3]}: {cpu * 1000 / hz * 60 / el:.1f} ms CPU per minute, "
              f"{sw / el:.2f} switches per second, RSS {rss_mib(d.proc.pid):.1f} MiB")
        waits = thread_waits(d.proc.pid) if args.stacks else {}
        rows = sorted(((a[1] - before.get(t, (0, 0))[1], a[0] - before.get(t, (0, 0))[0], t)
                       for t, a in after.items()), reverse=True)
        for s, c, t in rows:
            if s or c:
                print(f"  thread {t}: {s / el:6.2f} switches/s  {c * 1000 / hz * 60 / el:7.1f} ms CPU/min  "
                      f"{waits.get(t, '')}")
    finally:
        d.stop()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build")
    p.add_argument("--files", type=int, default=100000)
    p.add_argument("--dirs", type=int, default=2000)
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--daemon", help="the daemon to measure (default: the one in --build)")
    p.add_argument("--parts", default="nochange,memory")
    p.add_argument("--idle", type=float, default=600, help="seconds of the idle window")
    p.add_argument("--interval", type=int, default=5, help="the session's interval in minutes")
    p.add_argument("--stacks", action="store_true", help="name where each thread waits (gdb)")
    args = p.parse_args()
    args.build = os.path.abspath(args.build)
    args.daemon = os.path.abspath(args.daemon or f"{args.build}/ravik-daemon")
    tool = f"{args.build}/bench/sync_engine/sync-engine-bench"
    work = tempfile.mkdtemp()
    serve = None
    try:
        tree = f"{work}/tree"
        subprocess.run([tool, "tree", "--dir", tree, "--files", str(args.files), "--dirs", str(args.dirs)], check=True)
        serve = subprocess.Popen([tool, "serve"], stdout=subprocess.PIPE, text=True)
        api = serve.stdout.readline().split("listening on ", 1)[1].strip()
        print(f"load: {open('/proc/loadavg').read().split()[:3]}   tree: {args.files} files in {args.dirs} folders")
        parts = args.parts.split(",")
        if "nochange" in parts:
            nochange(args, tool, work, tree, api)
        if "memory" in parts:
            memory(args, tool, work, tree, api)
        if "idle" in parts:
            idle(args, tool, work, tree, api)
    finally:
        if serve:
            serve.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
