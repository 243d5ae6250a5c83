#!/usr/bin/env python3
"""Where the idle daemon's resident memory goes.

Starts the daemon in a fresh home, waits until /health answers and the start
has settled, then prints its resident memory split into anonymous memory
(heap, thread stacks) and file-backed pages (the executable and each shared
library), its threads, and the mappings that hold the most.

Usage: bench/daemon/idle_memory.py [build/ravik-daemon] [settle seconds]
"""
import os, re, shutil, signal, socket, subprocess, sys, tempfile, time

BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/ravik-daemon")
SETTLE = float(sys.argv[2]) if len(sys.argv) > 2 else 2.0


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def health_ok(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            return s.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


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
    os.makedirs(home + "/bin")
    for prog in ("xdg-open", "notify-send"):
        with open(f"{home}/bin/{prog}", "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(f"{home}/bin/{prog}", 0o755)
    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=home, XDG_CONFIG_HOME=home + "/.config",
               PATH=home + "/bin:" + os.environ["PATH"])
    port = free_port()
    p = subprocess.Popen([BIN, "-port", str(port), "-open-login=false"], env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
        p.send_signal(signal.SIGTERM)
        p.wait(10)
        shutil.rmtree(home)


if __name__ == "__main__":
    main()
