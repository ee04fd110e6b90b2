# A small HTTP/1.1 peer for the HTTP client tests.
# Usage: http_test_server.py HOST [CERT KEY]; prints its port, exits when its
# standard input closes (or after two minutes).
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def reply(self, code, body=b"", headers=()):
        # A reason phrase of the peer's own, which the client must not use.
        self.send_response(code, "Peer Phrase")
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        path, _, query = self.path.partition("?")
        if path == "/echo":
            body = self.read_body()
            info = {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("latin-1"),
                "client_port": self.client_address[1],
            }
            self.reply(200, json.dumps(info).encode(),
                       [("Content-Type", "application/json"), ("X-Multi", "a"), ("x-multi", "b")])
        elif path.startswith("/status/"):
            self.read_body()
            self.reply(int(path.split("/")[2]), b"status body")
        elif path == "/big":
            self.reply(200, b"x" * int(query))
        elif path == "/slow-headers":
            time.sleep(float(query))
            self.reply(200, b"late")
        elif path == "/slow-body":
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(0.05)
            except OSError:
                pass
        elif path == "/cut-body":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"short")
            self.wfile.flush()
            self.close_connection = True
        elif path.startswith("/redirect/"):
            self.read_body()
            n = int(path.split("/")[2])
            target = "/echo" if n <= 1 else "/redirect/%d" % (n - 1)
            self.reply(int(query) if query else 302, b"moved", [("Location", target)])
        elif path == "/redirect-to":
            self.read_body()
            self.reply(302, b"", [("Location", unquote(query))])
        elif path == "/stall-read":
            # Answers without reading the (large) request body.
            self.reply(413, b"too large")
            self.close_connection = True
        else:
            self.reply(404, b"not found")

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = do_PATCH = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are part of the tests


def main():
    server = Server((sys.argv[1], 0), Handler)
    if len(sys.argv) > 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)

    def exit_with_parent():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=exit_with_parent, daemon=True).start()
    threading.Timer(120, lambda: os._exit(0)).start()
    server.serve_forever()


main()
