#!/usr/bin/env python3
"""A scripted account service for tests: HTTPS on one address, answers
scripted per path (status, exact body bytes, headers, delay, or a closed
connection), every request recorded.

Driven over standard input and output, one JSON object per line, so that it
can run inside a network namespace of its own:
  {"op": "script", "path": "/api/…", "answers": [answer, …]}  queued, used once each
  {"op": "default", "path": "/api/…", "answer": answer}       used when the queue is empty
  {"op": "requests"}                                          -> {"requests": [...]}
  {"op": "clear"}                                             forgets the requests
An answer: {"status": 202, "body": "…", "headers": [["Location", "/x"]],
            "delay_ms": 0, "close": false, "chunked": 0, "length": null,
            "hold_ms": 0}. A path with no answer gets 404. "chunked": N sends
the body in chunks of N bytes without a length; "length" declares another
length than the body's; "hold_ms" waits after the body before closing.
With --plain the service speaks plain HTTP.
Each command is answered with one line; the first line out is
{"ready": true, "port": N}.
"""
import argparse
import http.server
import json
import socketserver
import ssl
import sys
import threading
import time

LOCK = threading.Lock()
QUEUES = {}
DEFAULTS = {}
REQUESTS = []


def next_answer(path):
    with LOCK:
        queue = QUEUES.get(path)
        if queue:
            return queue.pop(0)
        return DEFAULTS.get(path)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        path = self.path.split("?", 1)[0]
        with LOCK:
            REQUESTS.append({
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
            })
        answer = next_answer(path) or {"status": 404, "body": ""}
        delay = answer.get("delay_ms", 0)
        if delay:
            time.sleep(delay / 1000.0)
        if answer.get("close"):
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass
            return
        data = answer.get("body", "").encode("utf-8")
        chunk = answer.get("chunked", 0)
        self.send_response_only(answer.get("status", 200))
        for name, value in answer.get("headers", []):
            self.send_header(name, value)
        if chunk:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            length = answer.get("length")
            self.send_header("Content-Length", str(len(data) if length is None else length))
        self.send_header("Connection", "close")
        self.end_headers()
        if chunk:
            for at in range(0, len(data), chunk):
                piece = data[at:at + chunk]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.wfile.write(data)
        hold = answer.get("hold_ms", 0)
        if hold:
            self.wfile.flush()
            time.sleep(hold / 1000.0)
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, context):
        super().__init__(address, Handler)
        self.context = context

    def get_request(self):
        sock, addr = self.socket.accept()
        return sock, addr

    def finish_request(self, request, client_address):
        if self.context is None:
            try:
                Handler(request, client_address, self)
            except OSError:
                pass
            return
        # The handshake runs on the request's own thread.
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            Handler(tls, client_address, self)
        except (ssl.SSLError, OSError):
            pass

    def handle_error(self, request, client_address):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--plain", action="store_true")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    context = None
    if not args.plain:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    server = Server((args.host, args.port), context)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"ready": True, "port": server.server_address[1]}), flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        command = json.loads(line)
        op = command.get("op")
        reply = {"ok": True}
        with LOCK:
            if op == "script":
                QUEUES.setdefault(command["path"], []).extend(command["answers"])
            elif op == "default":
                DEFAULTS[command["path"]] = command["answer"]
            elif op == "requests":
                reply = {"requests": list(REQUESTS)}
            elif op == "clear":
                REQUESTS.clear()
            else:
                reply = {"error": "unknown op"}
        print(json.dumps(reply), flush=True)
    server.shutdown()


if __name__ == "__main__":
    main()
