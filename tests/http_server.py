#!/usr/bin/env python3
"""Loopback HTTP server for the install tests.

Usage: http_server.py ROOT LOG [CERT KEY]

Listens on 127.0.0.1 at a free port, prints the port on a line of its own,
and appends the path of every request to LOG before answering. With CERT and
KEY it speaks HTTPS instead.

  /files/P           the file ROOT/P (200), or 404 when there is none
  /redirect/P        302 to /files/P
  /redirect-to/U     302 to the URL U (percent-encoded)
  /loop              302 to itself
  /truncated/P       promises the whole of ROOT/P, sends half, closes
  /stall/P           promises the whole of ROOT/P, sends 1000 bytes, then nothing
  /slow/P            ROOT/P after a 0.3 s wait, at about 2 MB/s
"""
import http.server
import os
import ssl
import sys
import time
import urllib.parse

ROOT, LOG = sys.argv[1], sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _file(self, rel):
        path = os.path.normpath(os.path.join(ROOT, urllib.parse.unquote(rel)))
        if not path.startswith(ROOT + os.sep) or not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def _head(self, code, length, extra=()):
        self.send_response(code)
        self.send_header("Content-Length", str(length))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()

    def do_GET(self):
        with open(LOG, "a") as log:
            log.write(self.path + "\n")
        route, _, rest = self.path.lstrip("/").partition("/")
        if route == "redirect":
            self._head(302, 0, [("Location", "/files/" + rest)])
            return
        if route == "loop":
            self._head(302, 0, [("Location", "/loop")])
            return
        if route == "redirect-to":
            self._head(302, 0, [("Location", urllib.parse.unquote(rest))])
            return
        body = self._file(rest) if route in ("files", "truncated", "stall", "slow") else None
        if body is None:
            text = b"not found\n"
            self._head(404, len(text))
            self.wfile.write(text)
            return
        if route == "slow":
            time.sleep(0.3)
        self._head(200, len(body))
        if route == "slow":
            try:
                for at in range(0, len(body), 32768):
                    self.wfile.write(body[at:at + 32768])
                    self.wfile.flush()
                    time.sleep(0.016)
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True  # the client went away mid-transfer
        elif route == "files":
            self.wfile.write(body)
        elif route == "truncated":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
        else:
            self.wfile.write(body[:1000])
            self.wfile.flush()
            time.sleep(3600)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) > 4:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
