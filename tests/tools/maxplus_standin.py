#!/usr/bin/python3
"""A stand-in for the MaxPlus messages service, for tests and benchmarks.

    maxplus_standin.py --cert SERVER.pem --key SERVER.key --dir DIR

Serves HTTPS on 127.0.0.1 on a free port and writes that port to DIR/port once it listens.
Every request is recorded byte for byte (request line, headers and body as received) in
DIR/request-N, N counting from 1, before it is answered. The reply is chosen by
DIR/reply.json, read afresh for every request:

    {"action": "reply", "status": 200, "body": "...", "headers": {"Name": "value"},
     "delay": 0.0}

    action  "reply"    the status line, the headers (Content-Type application/json unless
                       given), Content-Length and the body, after `delay` seconds
            "partial"  the same head, but only the first half of the body, then the
                       connection is closed
            "close"    the connection is closed without a reply
            "hang"     no reply; the connection is held until the client gives up or
                       DIR/release exists, then closed

Without DIR/reply.json the reply is 200 with a one-part text answer. Only the standard
library is used.
"""

import argparse
import json
import os
import socket
import socketserver
import ssl
import threading
import time

DEFAULT_REPLY = {
    "action": "reply",
    "status": 200,
    "body": json.dumps({"id": "msg_standin", "type": "message", "role": "assistant",
                        "content": [{"type": "text", "text": "stand-in answer"}]}),
}
REASONS = {200: "OK", 302: "Found", 400: "Bad Request", 401: "Unauthorized", 429: "Too Many Requests",
           500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable"}
HANG_LIMIT_SECONDS = 600


class Recorder:
    def __init__(self, directory):
        self.directory = directory
        self.lock = threading.Lock()
        self.count = 0

    def record(self, data):
        with self.lock:
            self.count += 1
            n = self.count
        tmp = os.path.join(self.directory, ".request-%d.tmp" % n)
        with open(tmp, "wb") as f:
            f.write(data)
        os.rename(tmp, os.path.join(self.directory, "request-%d" % n))

    def reply(self):
        try:
            with open(os.path.join(self.directory, "reply.json"), encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return DEFAULT_REPLY


def read_request(conn):
    """The whole request as bytes: the head up to the blank line and Content-Length bytes."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    return head + b"\r\n\r\n" + rest


def make_handler(recorder, context):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            try:
                conn = context.wrap_socket(self.request, server_side=True)
            except (ssl.SSLError, OSError):
                return  # the client refused the certificate, or went away
            try:
                self.serve(conn)
            except (ssl.SSLError, OSError):
                pass
            finally:
                try:
                    conn.close()
                except OSError:
                    pass

        def hold(self, conn):
            release = os.path.join(recorder.directory, "release")
            deadline = time.monotonic() + HANG_LIMIT_SECONDS
            conn.settimeout(0.1)
            while time.monotonic() < deadline and not os.path.exists(release):
                try:
                    if not conn.recv(65536):
                        return  # the client went away
                except socket.timeout:
                    pass

        def serve(self, conn):
            request = read_request(conn)
            if request is None:
                return
            recorder.record(request)
            canned = recorder.reply()
            action = canned.get("action", "reply")
            if action == "close":
                return
            if action == "hang":
                self.hold(conn)
                return
            time.sleep(float(canned.get("delay", 0)))
            status = int(canned.get("status", 200))
            body = canned.get("body", "").encode("utf-8")
            headers = {"Content-Type": "application/json"}
            headers.update(canned.get("headers", {}))
            head = "HTTP/1.1 %d %s\r\n" % (status, REASONS.get(status, "Status"))
            for name, value in headers.items():
                head += "%s: %s\r\n" % (name, value)
            head += "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
            if action == "partial":
                conn.sendall(head.encode("latin-1") + body[: len(body) // 2])
                return
            conn.sendall(head.encode("latin-1") + body)

    return Handler


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    recorder = Recorder(args.dir)
    with Server(("127.0.0.1", 0), make_handler(recorder, context)) as server:
        port = server.server_address[1]
        tmp = os.path.join(args.dir, ".port.tmp")
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.rename(tmp, os.path.join(args.dir, "port"))
        server.serve_forever()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
