#!/usr/bin/env python3
"""Holds idle and slow connections open against an HTTP server, for bench/floods.sh.

    python3 bench/hold_connections.py --port PORT [--idle 1000] [--slow 100] [--duration 120]

Idle connections connect and send nothing. Slow connections send a request line and then
one byte of a header that never ends every second. A connection that the server closes
is opened again at once, so the load stays the same; the counts say how often the server
closed each kind (and how often it answered first). Prints "HELD idle=N slow=M" once all
are open, and a "SUMMARY ..." line when it stops (after --duration seconds, on SIGTERM or
on Ctrl-C).
"""

import argparse
import resource
import selectors
import signal
import socket
import sys
import time

SLOW_START = b"GET /api/profile HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--idle", type=int, default=1000)
    parser.add_argument("--slow", type=int, default=100)
    parser.add_argument("--duration", type=float, default=120.0)
    args = parser.parse_args()

    # Two sockets of headroom per connection for the reopenings.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 2 * (args.idle + args.slow) + 64
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))

    sel = selectors.DefaultSelector()
    counts = {"opened": 0, "failed": 0, "closed_idle": 0, "closed_slow": 0,
              "answered_idle": 0, "answered_slow": 0, "slow_bytes": 0}
    # slot -> [socket, kind, bytes of the slow header sent]
    slots = {}

    def open_slot(slot, kind):
        while not stop:
            try:
                s = socket.create_connection((args.host, args.port), timeout=5)
                break
            except OSError:
                counts["failed"] += 1
                time.sleep(0.05)
        else:
            return
        s.setblocking(False)
        counts["opened"] += 1
        slots[slot] = [s, kind, 0]
        sel.register(s, selectors.EVENT_READ, slot)

    def close_slot(slot, answered):
        s, kind, _ = slots.pop(slot)
        sel.unregister(s)
        s.close()
        counts["closed_" + kind] += 1
        if answered:
            counts["answered_" + kind] += 1
        open_slot(slot, kind)

    for i in range(args.idle):
        open_slot(i, "idle")
    for i in range(args.slow):
        open_slot(args.idle + i, "slow")
    print(f"HELD idle={args.idle} slow={args.slow}", flush=True)

    deadline = time.monotonic() + args.duration
    next_tick = time.monotonic()
    while not stop and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=max(0.0, next_tick - time.monotonic())):
            slot = key.data
            try:
                data = slots[slot][0].recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if data:
                # An answer (an error page, say): read it whole, then see the close.
                slots[slot].append(True)
                continue
            close_slot(slot, len(slots[slot]) > 3)
        if time.monotonic() >= next_tick:
            next_tick += 1.0
            for slot, entry in list(slots.items()):
                s, kind, sent = entry[:3]
                if kind != "slow":
                    continue
                piece = SLOW_START if sent == 0 else b"a"
                try:
                    s.send(piece)
                    entry[2] += len(piece)
                    counts["slow_bytes"] += len(piece)
                except OSError:
                    close_slot(slot, len(entry) > 3)

    held_idle = sum(1 for e in slots.values() if e[1] == "idle")
    held_slow = sum(1 for e in slots.values() if e[1] == "slow")
    print("SUMMARY held_idle=%d held_slow=%d " % (held_idle, held_slow)
          + " ".join(f"{k}={v}" for k, v in counts.items()), flush=True)
    for entry in slots.values():
        entry[0].close()


if __name__ == "__main__":
    sys.exit(main())
