"""A scriptable HTTPS server on loopback for tests.

It records every request (method, path, query, headers in arrival order, body) and answers from
per-path scripts of responses, falling back to a default answer. The test drives it through
JSON lines: one command per line on stdin, one reply per line on stdout. The first line it
writes is {"port": N}. End of stdin stops it.

Commands:
  {"cmd": "script", "path": P, "responses": [R, ...]}  queue answers for path P
  {"cmd": "requests"}                                  the recorded requests so far
  {"cmd": "reset"}                                     forget scripts and records

A response R: {"status": 200, "body": "text", "mode": M, "delay": seconds,
               "headers": [[name, value], ...]}
with mode "length" (Content-Length, the default), "chunked" (Transfer-Encoding: chunked, sent
in pieces), "close" (no length; the body ends when the connection closes) or "truncated"
(declares more bytes than it sends, then closes).
"""

import argparse
import json
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit


class StandIn:
    """Scripts, records and the default answer; subclasses change `default_response`."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.scripts = {}

    def default_response(self, entry):
        return {"status": 200, "body": json.dumps({"echo": entry["path"]})}

    def respond(self, entry):
        with self.lock:
            queue = self.scripts.get(entry["path"])
            scripted = queue.pop(0) if queue else None
        response = scripted if scripted is not None else self.default_response(entry)
        with self.lock:
            self.requests.append(entry)
        return response

    def command(self, cmd):
        kind = cmd.get("cmd")
        with self.lock:
            if kind == "script":
                self.scripts.setdefault(cmd["path"], []).extend(cmd["responses"])
                return {"ok": True}
            if kind == "requests":
                return {"requests": list(self.requests)}
            if kind == "reset":
                self.requests.clear()
                self.scripts.clear()
                return {"ok": True}
        return self.extra_command(cmd)

    def extra_command(self, cmd):
        return {"error": "unknown command"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.handle_any()

    do_PUT = do_POST = do_DELETE = do_GET

    def handle_any(self):
        url = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        entry = {
            "method": self.command,
            "path": url.path,
            "raw_query": url.query,
            "query": parse_qsl(url.query, keep_blank_values=True),
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "peer_port": self.client_address[1],
        }
        self.answer(self.server.stand_in.respond(entry))

    def answer(self, r):
        time.sleep(r.get("delay", 0))
        payload = r.get("body", "").encode()
        mode = r.get("mode", "length")
        self.send_response(r.get("status", 200))
        for name, value in r.get("headers", []):
            self.send_header(name, value)
        if mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(payload), 3):
                piece = payload[i:i + 3]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif mode == "close":
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(payload)
            self.close_connection = True
        elif mode == "truncated":
            self.send_header("Content-Length", str(len(payload) + 10))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(payload)
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)
        self.wfile.flush()


class TlsServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def __init__(self, stand_in, context):
        self.stand_in = stand_in
        self.context = context
        super().__init__(("127.0.0.1", 0), Handler)

    def handle_error(self, request, client_address):
        # A client that gave up early (time limits, cancellations) is part of the tests.
        pass

    def get_request(self):
        sock, addr = self.socket.accept()
        return sock, addr

    def finish_request(self, sock, addr):
        # The handshake runs on the request's own thread, so one stalled client holds up nobody.
        sock.settimeout(10)
        try:
            tls = self.context.wrap_socket(sock, server_side=True)
        except (ssl.SSLError, OSError):
            sock.close()
            return
        self.RequestHandlerClass(tls, addr, self)


def serve(stand_in):
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args, _ = parser.parse_known_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = TlsServer(stand_in, context)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    for line in sys.stdin:
        if line.strip():
            print(json.dumps(stand_in.command(json.loads(line))), flush=True)
    server.shutdown()


if __name__ == "__main__":
    serve(StandIn())
