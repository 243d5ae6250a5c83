#!/usr/bin/env python3
"""Cost of one keep-alive /health request, in measures that hold up on a busy
machine (requests per second do not):

  - CPU time per request (user and system, from /proc/PID/stat) under
    wrk -t2 -c32, for the daemon and for nginx serving a small static JSON
    file in the same run
  - system calls per request (strace -c -f while wrk runs; strace slows the
    server down, but the count per request stays what it is)
  - user-space instructions per request (valgrind --tool=callgrind, counters
    zeroed after a warm-up, then a fixed number of requests on one connection)

Usage: bench/daemon/request_cost.py [build/ravik-daemon] [--no-callgrind] [--no-strace]
(needs wrk and nginx: scripts/bootstrap --bench; valgrind and strace for the
last two measures)
"""
import os, re, shutil, signal, socket, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402  (daemon start-up and the nginx reference)

args = [a for a in sys.argv[1:] if not a.startswith("--")]
BIN = os.path.abspath(args[0] if args else "build/ravik-daemon")
compare.BIN = BIN
TICK = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pids):
    user = system = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        user += int(fields[11])
        system += int(fields[12])
    return user, system


def wrk(url, seconds=10):
    out = subprocess.run(["wrk", "-t2", "-c32", f"-d{seconds}s", url], capture_output=True, text=True).stdout
    m = re.search(r"(\d+) requests in", out)
    return int(m.group(1)) if m else 0


def cpu_per_request(pids, url):
    u0, s0 = cpu_ticks(pids)
    n = wrk(url)
    u1, s1 = cpu_ticks(pids)
    if n == 0:
        return 0, 0.0, 0.0
    us = 1e6 / TICK / n
    return n, (u1 - u0) * us, (s1 - s0) * us


def load():
    return open("/proc/loadavg").read().split()[0]


def wait_health(port, proc=None, limit=60):
    end = time.time() + limit
    while not compare.health_ok(port):
        if proc and proc.poll() is not None:
            raise SystemExit("daemon ended before answering /health")
        if time.time() > end:
            raise SystemExit("no /health answer")
        time.sleep(0.05)


def syscalls_per_request(pid, port):
    out = tempfile.mktemp()
    tracer = subprocess.Popen(["strace", "-c", "-f", "-p", str(pid), "-o", out],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    n = wrk(f"http://127.0.0.1:{port}/health", 5)
    tracer.send_signal(signal.SIGINT)
    tracer.wait(30)
    calls = {}
    with open(out) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                calls[parts[-1]] = int(parts[3])
    os.unlink(out)
    return n, calls


# A keep-alive client on one connection: sends a request, reads the reply
# whole (by its Content-Length), and so on.
def keepalive_requests(port, n):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    req = f"GET /health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    buf = b""
    for _ in range(n):
        s.sendall(req)
        while True:
            end = buf.find(b"\r\n\r\n")
            if end >= 0:
                m = re.search(rb"(?i)content-length:\s*(\d+)", buf[:end])
                size = end + 4 + int(m.group(1))
                if len(buf) >= size:
                    buf = buf[size:]
                    break
            data = s.recv(65536)
            if not data:
                raise SystemExit("connection closed")
            buf += data
    s.close()


def instructions_per_request(home, port, n=5000):
    out = os.path.join(home, "callgrind.out")
    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=home, XDG_CONFIG_HOME=home + "/.config",
               PATH=home + "/bin:" + os.environ["PATH"])
    p = subprocess.Popen(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", BIN, "-port", str(port),
                          "-open-login=false"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_health(port, p, 120)
        keepalive_requests(port, 200)
        subprocess.run(["callgrind_control", "-z", str(p.pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        keepalive_requests(port, n)
        subprocess.run(["callgrind_control", "-d", str(p.pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    finally:
        p.send_signal(signal.SIGTERM)
        p.wait(60)
    dumps = sorted(f for f in os.listdir(home) if f.startswith("callgrind.out."))
    total = 0
    with open(os.path.join(home, dumps[0])) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                total = int(line.split()[1])
    return total / n


def main():
    print(f"machine: {os.cpu_count()} cores; load {load()}")
    home = tempfile.mkdtemp()
    port = compare.free_port()
    p = compare.start_daemon(home, port)
    root = tempfile.mkdtemp()
    nport = compare.free_port()
    ng = compare.nginx_server(root, nport)
    try:
        wait_health(port, p)
        time.sleep(0.5)
        workers = subprocess.run(["pgrep", "-P", str(ng.pid)], capture_output=True, text=True).stdout.split()
        n, u, s = cpu_per_request([p.pid], f"http://127.0.0.1:{port}/health")
        print(f"daemon CPU per request: user {u:.1f} us, system {s:.1f} us ({n} requests; load {load()})")
        n, u, s = cpu_per_request([ng.pid] + workers, f"http://127.0.0.1:{nport}/health")
        print(f"nginx  CPU per request: user {u:.1f} us, system {s:.1f} us ({n} requests; load {load()})")
        if "--no-strace" not in sys.argv and shutil.which("strace"):
            n, calls = syscalls_per_request(p.pid, port)
            if n:
                per = ", ".join(f"{k} {v / n:.2f}" for k, v in sorted(calls.items(), key=lambda kv: -kv[1]) if v / n >= 0.01)
                print(f"daemon system calls per request: {sum(calls.values()) / n:.2f} ({per})")
    finally:
        ng.terminate()
        ng.wait()
        compare.stop(p)
        shutil.rmtree(root)
    if "--no-callgrind" not in sys.argv and shutil.which("valgrind"):
        print(f"daemon instructions per request (callgrind, user space): "
              f"{instructions_per_request(home, compare.free_port()):.0f}")
    shutil.rmtree(home)


if __name__ == "__main__":
    main()
