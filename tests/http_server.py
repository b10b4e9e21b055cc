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
  /x/OPTS/P          ROOT/P as /files/P, changed by OPTS joined with "+":
                       hold     the first answer for P sends half, then nothing
                                (not for an md5 file)
                       norange  no Accept-Ranges; a Range is ignored (200)
                       lastmod  no ETag, only Last-Modified
                       weak     a weak ETag only
                       drop=N   every answer ends after N bytes of its body
                       slow     an answer to a Range comes at about 2 MB/s
                       gate     the answer waits until the file ROOT/P.go
                                is there (not for an md5 file)

/files, /slow and /x answer a Range "bytes=A-" or "bytes=A-B" with 206 (or
416 past the end) when there is no If-Range or it names the file's current
ETag or Last-Modified, and with the whole file (200) otherwise. The log line
of a request with a Range ends with " Range=... If-Range=...", and LOG.served
gets "PATH STATUS BYTES" for the body bytes each answer sends, written before
they go so that a client that has them finds the line there.
"""
import email.utils
import hashlib
import http.server
import os
import threading
import ssl
import sys
import time
import urllib.parse

ROOT, LOG = sys.argv[1], sys.argv[2]
HELD = set()
HELD_LOCK = threading.Lock()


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

    def _served(self, code, count):
        with open(LOG + ".served", "a") as log:
            log.write("%s %d %d\n" % (self.path, code, count))

    def _send(self, data, pace=0.0):
        """Sends data, in steps of 32 KiB when paced."""
        try:
            step = 32768 if pace else max(len(data), 1)
            for at in range(0, len(data), step):
                self.wfile.write(data[at:at + step])
                self.wfile.flush()
                if pace:
                    time.sleep(pace)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True  # the client went away mid-transfer

    def _ranged(self, rel, opts, pace=0.0):
        path = os.path.normpath(os.path.join(ROOT, urllib.parse.unquote(rel)))
        body = self._file(rel)
        if body is None:
            text = b"not found\n"
            self._head(404, len(text))
            self.wfile.write(text)
            return
        etag = '"%s"' % hashlib.md5(body).hexdigest()[:16]
        modified = email.utils.formatdate(os.stat(path).st_mtime, usegmt=True)
        headers = []
        if "weak" in opts:
            headers.append(("ETag", "W/" + etag))
        elif "lastmod" not in opts:
            headers.append(("ETag", etag))
        if "weak" not in opts:
            headers.append(("Last-Modified", modified))
        if "norange" not in opts:
            headers.append(("Accept-Ranges", "bytes"))
        code, first, last = 200, 0, len(body) - 1
        asked, if_range = self.headers.get("Range"), self.headers.get("If-Range")
        same = if_range is None or if_range in (etag, modified)
        if asked and "norange" not in opts and same and asked.startswith("bytes="):
            a, _, b = asked[6:].partition("-")
            first = int(a)
            last = min(int(b), len(body) - 1) if b else len(body) - 1
            if first >= len(body):
                self._head(416, 0, headers + [("Content-Range", "bytes */%d" % len(body))])
                self._served(416, 0)
                return
            code = 206
            headers.append(("Content-Range", "bytes %d-%d/%d" % (first, last, len(body))))
        part = body[first:last + 1]
        if "gate" in opts and not rel.endswith(".md5sum"):
            while not os.path.exists(path + ".go"):
                time.sleep(0.05)
        if code == 206 and "slow" in opts:
            pace = 0.016
        if pace:
            time.sleep(0.3)
        self._head(code, len(part), headers)
        limit = len(part)
        for o in opts:
            if o.startswith("drop="):
                limit = min(int(o[5:]), len(part))
        hang = False
        if "hold" in opts and not rel.endswith(".md5sum"):
            with HELD_LOCK:
                hang = rel not in HELD
                HELD.add(rel)
        if hang:
            limit = len(part) // 2
        if limit < len(part):
            self.close_connection = True
        self._served(code, limit)
        self._send(part[:limit], pace)
        if hang:
            time.sleep(3600)

    def do_GET(self):
        with open(LOG, "a") as log:
            line = self.path
            if self.headers.get("Range"):
                line += " Range=%s If-Range=%s" % (self.headers.get("Range"), self.headers.get("If-Range"))
            log.write(line + "\n")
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
        if route == "files":
            return self._ranged(rest, [])
        if route == "slow":
            return self._ranged(rest, [], pace=0.016)
        if route == "x":
            opts, _, rest = rest.partition("/")
            return self._ranged(rest, opts.split("+"))
        body = self._file(rest) if route in ("truncated", "stall") else None
        if body is None:
            text = b"not found\n"
            self._head(404, len(text))
            self.wfile.write(text)
            return
        self._head(200, len(body))
        if route == "truncated":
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
