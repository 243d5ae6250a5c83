#!/usr/bin/env python3
"""Where the idle daemon's resident memory goes.

Starts the daemon in a fresh home, waits until /health answers and the start
has settled, then prints its resident memory split into anonymous memory
(heap, thread stacks) and file-backed pages (the executable and each shared
library), its threads, and the mappings that hold the most.

Usage: bench/daemon/idle_memory.py [build/ravik-daemon] [settle seconds]
"""
import os, re, shutil, sys, tempfile, time

# The daemon's start, health probe and stop are those of the comparison script
# (same first argument: the executable).
from compare import free_port, health_ok, start_daemon, stop

SETTLE = float(sys.argv[2]) if len(sys.argv) > 2 else 2.0


def mappings(pid):
    """(name, rss KiB, anonymous KiB) for each mapping in /proc/pid/smaps."""
    out, cur = [], None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                parts = line.split()
                cur = [parts[5] if len(parts) > 5 else "[anon]", 0, 0]
                out.append(cur)
            elif line.startswith("Rss:"):
                cur[1] = int(line.split()[1])
            elif line.startswith("Anonymous:"):
                cur[2] = int(line.split()[1])
    return out


def main():
    home = tempfile.mkdtemp()
    port = free_port()
    p = start_daemon(home, port)
    try:
        while not health_ok(port):
            time.sleep(0.01)
        time.sleep(SETTLE)
        with open(f"/proc/{p.pid}/status") as f:
            status = dict(l.split(":", 1) for l in f if ":" in l)
        print(f"VmRSS {status['VmRSS'].strip()}  (anon {status['RssAnon'].strip()}, "
              f"file {status['RssFile'].strip()}, shmem {status['RssShmem'].strip()})  threads {status['Threads'].strip()}")
        per = {}
        for name, rss, anon in mappings(p.pid):
            key = os.path.basename(name) if name.startswith("/") else name
            t = per.setdefault(key, [0, 0])
            t[0] += rss
            t[1] += anon
        print(f"{'mapping':40} {'rss KiB':>8} {'anon KiB':>8}")
        for key, (rss, anon) in sorted(per.items(), key=lambda kv: -kv[1][0])[:25]:
            print(f"{key:40} {rss:8} {anon:8}")
        names = []
        for tid in sorted(os.listdir(f"/proc/{p.pid}/task"), key=int):
            with open(f"/proc/{p.pid}/task/{tid}/comm") as f:
                names.append(f.read().strip())
        print("threads:", ", ".join(names))
    finally:
        stop(p)
        shutil.rmtree(home)


if __name__ == "__main__":
    main()
