#!/usr/bin/env python3
"""Slow uploads against an HTTP server, for bench/slow_uploads.sh.

    python3 bench/slow_uploads.py --port PORT [--connections 1000] [--head 1048576]
        [--rate 2048] [--hold 20] [--per-address 16] [--path /api/report/emergency]

Each connection sends the head of a multipart upload of --size bytes (60 MiB) and the first
--head bytes of its body at once, then --rate bytes a second. Connections come from
127.0.0.1, 127.0.0.2, ... with --per-address of them on each loopback address. Prints
"HELD n" once every connection has sent its head, then after --hold seconds a line
"SUMMARY held=N answered=N closed=N statuses=..." (answered: the server replied before the
body was complete; closed: it closed without a reply) and exits.
"""

import argparse
import resource
import socket
import sys
import time

BOUNDARY = "slowuploadboundary"


def request_head(path, size):
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
            f"Content-Length: {size}\r\n\r\n").encode()


def body_start():
    return (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.jpg\"\r\n"
            "Content-Type: image/jpeg\r\n\r\n").encode()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--path", default="/api/report/emergency")
    parser.add_argument("--connections", type=int, default=1000)
    parser.add_argument("--size", type=int, default=60 * 1024 * 1024)
    parser.add_argument("--head", type=int, default=1024 * 1024)
    parser.add_argument("--rate", type=int, default=2048)
    parser.add_argument("--hold", type=float, default=20.0)
    parser.add_argument("--per-address", type=int, default=16)
    args = parser.parse_args()
    if not (0 < args.connections <= 5000 and 0 < args.hold <= 300 and args.head < args.size):
        sys.exit("slow_uploads.py: at most 5000 connections and 300 s, and the head below the size")

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < args.connections + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(args.connections + 64, hard), hard))

    first = request_head(args.path, args.size) + body_start()
    first += b"x" * (args.head - len(body_start()))
    open_socks = []  # [socket, body bytes sent]
    statuses = {}
    answered = closed = 0
    for i in range(args.connections):
        source = f"127.0.{1 + i // args.per_address // 254}.{1 + i // args.per_address % 254}"
        s = socket.socket()
        s.bind((source, 0))
        s.settimeout(10)
        try:
            s.connect(("127.0.0.1", args.port))
            s.sendall(first)
        except OSError:
            closed += 1
            s.close()
            continue
        s.setblocking(False)
        open_socks.append([s, args.head])
    print(f"HELD {len(open_socks)}", flush=True)

    chunk = b"y" * args.rate
    deadline = time.monotonic() + args.hold
    while time.monotonic() < deadline and open_socks:
        started = time.monotonic()
        still = []
        for entry in open_socks:
            s = entry[0]
            try:
                reply = s.recv(4096)
            except BlockingIOError:
                reply = None
            except OSError:
                reply = b""
            if reply is not None:  # the server answered or closed before the body was complete
                if reply.startswith(b"HTTP/1.1 "):
                    code = reply[9:12].decode()
                    statuses[code] = statuses.get(code, 0) + 1
                    answered += 1
                else:
                    closed += 1
                s.close()
                continue
            try:
                entry[1] += s.send(chunk[: min(args.rate, args.size - entry[1] - 1)])
            except BlockingIOError:
                pass
            except OSError:
                closed += 1
                s.close()
                continue
            still.append(entry)
        open_socks = still
        time.sleep(max(0.0, 1.0 - (time.monotonic() - started)))
    text = ",".join(f"{k}:{v}" for k, v in sorted(statuses.items())) or "none"
    print(f"SUMMARY held={len(open_socks)} answered={answered} closed={closed} statuses={text}", flush=True)
    for entry in open_socks:
        entry[0].close()


if __name__ == "__main__":
    main()
