#!/usr/bin/env python3
"""A minimal WebSocket client of the daemon's "/ws" for the transfer benchmarks.

  ws_watch.py PORT watch OUT   prints one line per "transferUpdate" to OUT:
                               "<unix time> <taskId> <status> <bytesDone> <bytesTotal>"
  ws_watch.py PORT stall       connects and never reads (a client that is gone
                               but keeps its connection open)
  ws_watch.py PORT slow        reads 512 bytes every half second

Runs until it is killed. Only the standard library: the handshake and the
unmasked server frames are handled here.
"""
import base64
import json
import os
import socket
import sys
import time


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(
        (
            "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (port, key)
        ).encode()
    )
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            sys.exit("connection closed during the handshake")
        head += chunk
    if b" 101 " not in head.split(b"\r\n", 1)[0]:
        sys.exit("no upgrade: " + head.decode(errors="replace"))
    return s


def frames(s):
    buf = b""

    def need(n):
        nonlocal buf
        while len(buf) < n:
            chunk = s.recv(1 << 16)
            if not chunk:
                raise EOFError
            buf += chunk
        out, buf = buf[:n], buf[n:]
        return out

    message = b""
    while True:
        b0, b1 = need(2)
        n = b1 & 0x7F
        if n == 126:
            n = int.from_bytes(need(2), "big")
        elif n == 127:
            n = int.from_bytes(need(8), "big")
        payload = need(n)
        op = b0 & 0x0F
        if op in (0, 1):
            message += payload
            if b0 & 0x80:
                yield message
                message = b""
        elif op == 8:
            return


def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    s = connect(port)
    if mode == "stall":
        while True:
            time.sleep(3600)
    if mode == "slow":
        while True:
            if not s.recv(512):
                return
            time.sleep(0.5)
    with open(sys.argv[3], "w", buffering=1) as out:
        try:
            for m in frames(s):
                now = time.time()
                try:
                    e = json.loads(m)
                except ValueError:
                    continue
                if e.get("type") == "transferUpdate":
                    out.write(
                        "%.6f %s %s %d %d\n"
                        % (now, e.get("taskId", ""), e.get("status", ""), e.get("bytesDone", 0), e.get("bytesTotal", 0))
                    )
        except EOFError:
            pass


if __name__ == "__main__":
    main()
