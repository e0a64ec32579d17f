#!/usr/bin/python3
"""A real SMTP server for the console's mail tests (aiosmtpd on loopback).

Prints "READY <port>" on standard output once it listens, then serves until
it is terminated. Each accepted message is written to --dir as NNNN.json
(envelope) and NNNN.eml (the raw data, dot-unstuffed, line ends as sent);
every command the clients send is appended to --dir/transcript.jsonl.
"""

import argparse
import asyncio
import functools
import itertools
import json
import os
import signal
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--mode", choices=["plain", "starttls", "starttls-required", "tls"], default="plain")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--auth-user")
    p.add_argument("--auth-password", default="")
    p.add_argument("--auth-cleartext", action="store_true",
                   help="offer and accept AUTH before the connection is encrypted")
    p.add_argument("--refuse", action="append", default=[], help="recipient to refuse with 550")
    p.add_argument("--dir", required=True)
    p.add_argument("--log", help="where standard error goes once the server listens")
    return p.parse_args()


def write_atomic(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


class Handler:
    def __init__(self, out_dir, refuse):
        self.out_dir = out_dir
        self.refuse = {r.lower() for r in refuse}
        self.counter = itertools.count(1)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in self.refuse:
            return f"550 5.1.1 <{address}>: Recipient address rejected"
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        n = next(self.counter)
        base = os.path.join(self.out_dir, f"{n:04d}")
        auth = session.auth_data if session.authenticated else None
        meta = {
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos,
            "auth_user": auth or "",
        }
        # The data first, so a reader that sees the envelope finds both.
        write_atomic(base + ".eml", envelope.original_content)
        write_atomic(base + ".json", json.dumps(meta).encode())
        return "250 OK: queued"


class NoAuthHandler(Handler):
    """Offers no AUTH at all, whatever the connection's state."""

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        return [r for r in responses if not r.startswith("250-AUTH")]


def make_server_class(transcript, implicit_tls):
    conn_ids = itertools.count(1)

    class RecordingSMTP(SMTP):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self._conn_id = next(conn_ids)
            for name, method in list(self._smtp_methods.items()):
                self._smtp_methods[name] = self._recorded(name, method)

        def _recorded(self, name, method):
            @functools.wraps(method)
            async def wrapper(arg):
                shown = arg or ""
                if name == "AUTH":
                    shown = shown.split(" ")[0]  # never the credentials
                line = {
                    "conn": self._conn_id,
                    "cmd": (name + " " + shown).strip(),
                    "tls": implicit_tls or self._tls_protocol is not None,
                }
                transcript.write(json.dumps(line) + "\n")
                transcript.flush()
                return await method(arg)
            return wrapper

    return RecordingSMTP


def main():
    args = parse_args()
    os.makedirs(args.dir, exist_ok=True)
    transcript = open(os.path.join(args.dir, "transcript.jsonl"), "a", buffering=1)

    ctx = None
    if args.mode != "plain":
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.cert, args.key)

    kwargs = {
        "hostname": "tolvane-test-smtp",
        "enable_SMTPUTF8": True,
        "auth_exclude_mechanism": ["LOGIN"],
        # With implicit TLS the server object never sees a STARTTLS, so it
        # must not wait for one before offering AUTH.
        "auth_require_tls": not (args.auth_cleartext or args.mode == "tls"),
    }
    if args.mode in ("starttls", "starttls-required"):
        kwargs["tls_context"] = ctx
        kwargs["require_starttls"] = args.mode == "starttls-required"
    if args.auth_user is not None:
        user, password = args.auth_user, args.auth_password

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = (isinstance(auth_data, LoginPassword)
                  and auth_data.login.decode() == user
                  and auth_data.password.decode() == password)
            return AuthResult(success=ok, handled=False, auth_data=user if ok else None)

        kwargs["authenticator"] = authenticator

    handler = (Handler if args.auth_user is not None else NoAuthHandler)(args.dir, args.refuse)
    server_class = make_server_class(transcript, args.mode == "tls")

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        lambda: server_class(handler, **kwargs),
        host=args.host, port=args.port,
        ssl=ctx if args.mode == "tls" else None))
    port = server.sockets[0].getsockname()[1]
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.add_signal_handler(signal.SIGINT, loop.stop)
    if args.log:
        # Up to here errors reach whoever started us; from now on nobody
        # reads that pipe.
        fd = os.open(args.log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        os.dup2(fd, 2)
        os.close(fd)
    print(f"READY {port}", flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()
        transcript.close()


if __name__ == "__main__":
    sys.exit(main())
