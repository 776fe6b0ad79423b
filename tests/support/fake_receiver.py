#!/usr/bin/env python3
"""A scripted cloud receiver for tests.

It listens on the given address (plain HTTP, or HTTPS with --cert/--key), answers every
request from a queue of scripted replies and records method, path, headers and the raw body
of each request. With the queue empty it answers like a receiver that takes everything: a
health probe gets {"ok": true, "protocol": "1"}, a push {"ok": true, "accepted": <items>}.

With --keep-alive it speaks HTTP/1.1 and keeps each connection open for further requests;
every recorded request carries the client's port ("peer"), so tests can tell connections apart.

It is driven through its standard streams, one JSON object per line each way:
  first line out:            {"port": <port>}
  {"cmd": "queue", "items": [...]}   -> {"ok": true}      replies to give, in order
  {"cmd": "requests"}                -> {"requests": [...]} everything received so far
  {"cmd": "reset"}                   -> {"ok": true}      forget queue and requests
A scripted reply: {"status": 200, "headers": [["Name", "value"], ...], "body": "text"} or
"json": <value> instead of "body"; "stall": seconds to wait after the headers before the
body; "repeat": N to send the body N times (a huge reply); "auto": true for the default
answer with the given status.
"""

import argparse
import base64
import json
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer

LOCK = threading.Lock()
QUEUE = []
REQUESTS = []


def auto_reply(method, path, raw):
    if method == "GET":
        return {"ok": True, "protocol": "1"}
    try:
        body = json.loads(raw.decode("utf-8"))
        items = 0
        for key in ("users", "devices", "records"):
            if isinstance(body.get(key), list):
                items = len(body[key])
        return {"ok": True, "accepted": items}
    except Exception:
        return {"ok": False}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length > 0 else b""
        with LOCK:
            REQUESTS.append({
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": base64.b64encode(raw).decode("ascii"),
                "peer": self.client_address[1],
            })
            item = QUEUE.pop(0) if QUEUE else {"status": 200, "auto": True}
        status = int(item.get("status", 200))
        if item.get("auto"):
            body = json.dumps(auto_reply(self.command, self.path, raw)).encode()
        elif "json" in item:
            body = json.dumps(item["json"]).encode()
        else:
            body = item.get("body", "").encode("utf-8")
        repeat = int(item.get("repeat", 1))
        try:
            self.send_response(status)
            headers = item.get("headers", [])
            for name, value in headers.items() if isinstance(headers, dict) else headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body) * repeat))
            self.end_headers()
            self.wfile.flush()
            if item.get("stall"):
                time.sleep(float(item["stall"]))
            for _ in range(repeat):
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass

    do_GET = _serve
    do_PUT = _serve
    do_POST = _serve
    do_DELETE = _serve


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def control(out):
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        cmd = json.loads(line)
        with LOCK:
            if cmd["cmd"] == "queue":
                QUEUE.extend(cmd["items"])
                reply = {"ok": True}
            elif cmd["cmd"] == "requests":
                reply = {"requests": list(REQUESTS)}
            elif cmd["cmd"] == "reset":
                QUEUE.clear()
                REQUESTS.clear()
                reply = {"ok": True}
            else:
                reply = {"error": "unknown command"}
        out.write(json.dumps(reply) + "\n")
        out.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--keep-alive", action="store_true")
    args = ap.parse_args()
    if args.keep_alive:
        Handler.protocol_version = "HTTP/1.1"  # a connection serves requests until the client closes it
    server = Server((args.host, args.port), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write(json.dumps({"port": server.server_address[1]}) + "\n")
    sys.stdout.flush()
    control(sys.stdout)  # ends when the test closes our standard input
    server.shutdown()


if __name__ == "__main__":
    main()
