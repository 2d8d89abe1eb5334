#!/usr/bin/python3
"""A small SMTP server on loopback (aiosmtpd) that keeps every message it receives.

Used by the API tests (STARTTLS, AUTH PLAIN, a wrong password, no AUTH at all) and by
scripts/run.sh as the local mail catcher.

  smtp_server.py --out DIR [--host 127.0.0.1] [--port 0] [--port-file FILE]
                 [--cert PEM --key PEM] [--user NAME --password PW | --any-login]
                 [--no-auth]

Each accepted message becomes two files in DIR, numbered in order of arrival:
  mail-0001.eml   the message bytes exactly as received (after dot-unstuffing)
  mail-0001.json  the envelope: mail_from, rcpt_tos, tls (STARTTLS was used), login
The .json file is written last, so its presence means the message is complete. Every
accepted connection adds a line to DIR/connections.log.

With --cert/--key the server offers STARTTLS and offers AUTH only after it (AUTH PLAIN
over the clear is refused); without them AUTH is offered on the plain connection. With
--no-auth no AUTH is offered at all. --port 0 picks a free port; the port is written to
--port-file (or printed) once the server accepts connections. SIGTERM or SIGINT stops it.
"""

import argparse
import asyncio
import json
import os
import signal
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Store:
    def __init__(self, out):
        self.out = out
        os.makedirs(out, exist_ok=True)
        # Numbering goes on after the messages already in DIR (a catcher restarted on it).
        numbers = [int(n[5:9]) for n in os.listdir(out) if n.startswith("mail-") and n[5:9].isdigit()]
        self.count = max(numbers, default=0)

    def write(self, name, data):
        tmp = os.path.join(self.out, "." + name + ".tmp")
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, os.path.join(self.out, name))

    def connection(self, peer):
        with open(os.path.join(self.out, "connections.log"), "a") as f:
            f.write("%s:%s\n" % (peer[0], peer[1]))

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        stem = "mail-%04d" % self.count
        self.write(stem + ".eml", envelope.original_content)
        auth = session.auth_data
        login = auth.login.decode("utf-8", "replace") if isinstance(auth, LoginPassword) else None
        envelope_info = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "tls": session.ssl is not None,
            "login": login,
        }
        self.write(stem + ".json", (json.dumps(envelope_info, ensure_ascii=False) + "\n").encode())
        return "250 OK"


class Server(SMTP):
    """SMTP with a connection log and, optionally, no AUTH in its EHLO reply."""

    offer_auth = True
    store = None

    def connection_made(self, transport):
        first = self.transport is None
        super().connection_made(transport)
        if first:
            self.store.connection(self.session.peer)

    async def push(self, status):
        if not self.offer_auth and str(status).startswith("250-AUTH"):
            return
        await super().push(status)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--out", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--any-login", action="store_true")
    p.add_argument("--no-auth", action="store_true")
    args = p.parse_args()

    store = Store(args.out)
    tls = None
    if args.cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.cert, args.key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        if not isinstance(auth_data, LoginPassword) or mechanism != "PLAIN":
            return AuthResult(success=False, handled=False)
        if args.any_login or (
            auth_data.login == (args.user or "").encode() and auth_data.password == (args.password or "").encode()
        ):
            return AuthResult(success=True, auth_data=auth_data)
        return AuthResult(success=False, handled=False)

    def factory():
        s = Server(
            store,
            hostname="mail.test",
            tls_context=tls,
            authenticator=authenticator,
            auth_require_tls=tls is not None,
            auth_exclude_mechanism=["LOGIN"],
            timeout=30,
        )
        s.offer_auth = not args.no_auth
        s.store = store
        return s

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(factory, host=args.host, port=args.port))
    port = server.sockets[0].getsockname()[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.replace(tmp, args.port_file)
    else:
        print(port, flush=True)

    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, loop.stop)
    try:
        loop.run_forever()
    finally:
        server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
