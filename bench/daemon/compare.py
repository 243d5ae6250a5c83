#!/usr/bin/env python3
"""Whole-process figures of the daemon, side by side with nginx in one run.

  - time from process start to the first 200 from /health (median of N starts)
  - resident memory of the idle daemon after start
  - /health requests per second with keep-alive (wrk -t2 -c32 -d10s), against
    nginx serving a small static JSON file on loopback

Usage: bench/daemon/compare.py [build/ravik-daemon]   (needs wrk and nginx:
scripts/bootstrap --bench)
"""
import os, re, shutil, signal, socket, statistics, subprocess, sys, tempfile, time

BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/ravik-daemon")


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


def start_daemon(home, port):
    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=home, XDG_CONFIG_HOME=home + "/.config",
               PATH=home + "/bin:" + os.environ["PATH"])
    os.makedirs(home + "/bin", exist_ok=True)
    for prog in ("xdg-open", "notify-send"):
        with open(f"{home}/bin/{prog}", "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(f"{home}/bin/{prog}", 0o755)
    return subprocess.Popen([BIN, "-port", str(port), "-open-login=false"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(p):
    p.send_signal(signal.SIGTERM)
    p.wait(10)


def startup_ms(runs=20):
    times = []
    for _ in range(runs):
        home = tempfile.mkdtemp()
        port = free_port()
        t0 = time.perf_counter()
        p = start_daemon(home, port)
        while not health_ok(port):
            pass
        times.append((time.perf_counter() - t0) * 1000)
        stop(p)
        shutil.rmtree(home)
    return statistics.median(times), min(times), max(times)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wrk(url):
    out = subprocess.run(["wrk", "-t2", "-c32", "-d10s", url], capture_output=True, text=True).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    return float(m.group(1)) if m else 0.0


def nginx_server(root, port):
    with open(f"{root}/health", "w") as f:
        f.write('{"ok":true,"version":"0.8.0","edition":"personal","name":"Velmora","os":"linux","arch":"amd64"}\n')
    conf = f"""
worker_processes auto;
pid {root}/nginx.pid;
error_log {root}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  default_type application/json;
  server {{ listen 127.0.0.1:{port}; root {root}; location / {{ }} }}
}}
"""
    with open(f"{root}/nginx.conf", "w") as f:
        f.write(conf)
    return subprocess.Popen(["nginx", "-c", f"{root}/nginx.conf", "-g", "daemon off;"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    print(f"machine: {os.cpu_count()} cores, {open('/proc/cpuinfo').read().split('model name')[1].split(':')[1].splitlines()[0].strip()}")
    med, lo, hi = startup_ms()
    print(f"start to first /health 200: median {med:.1f} ms (min {lo:.1f}, max {hi:.1f}) over 20 starts")

    # First start in a fresh home (creates the client ID and the credential
    # key), then the normal start with its state already there.
    home = tempfile.mkdtemp()
    for label in ("first start", "later start"):
        port = free_port()
        p = start_daemon(home, port)
        while not health_ok(port):
            time.sleep(0.01)
        time.sleep(2)
        print(f"idle resident memory after {label}: {rss_kib(p.pid) / 1024:.1f} MiB")
        if label == "first start":
            stop(p)

    root = tempfile.mkdtemp()
    nport = free_port()
    n = nginx_server(root, nport)
    time.sleep(0.5)
    ours = wrk(f"http://127.0.0.1:{port}/health")
    ref = wrk(f"http://127.0.0.1:{nport}/health")
    print(f"/health keep-alive (wrk -t2 -c32 -d10s): daemon {ours:.0f} req/s, nginx static JSON {ref:.0f} req/s, "
          f"ratio {ours / ref:.2f}")
    print(f"resident memory after the load: {rss_kib(p.pid) / 1024:.1f} MiB")
    n.terminate()
    n.wait()
    stop(p)
    shutil.rmtree(home)
    shutil.rmtree(root)


if __name__ == "__main__":
    main()
