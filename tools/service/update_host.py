"""The stand-in update download host: plain HTTP/1.0, one archive per path.

Archives are made on request from the control port, by kind:

  good        a gzip tar whose only entry ("name", default "rudozori") is the file
              "executable", mode 0755; "md5" is the archive's
  wrong_md5   the good archive, announced with the MD5 of something else
  truncated   the first half of the good archive, announced with that half's MD5
              (the checksum passes, unpacking fails)
  traversal   the good archive with the entry named "name" (default "../rudozori")
  pax         a pax-format tar whose entry name is too long for the plain header,
              so a pax header carries the real path
  non_elf     the entry is a shell script instead of a program
  error_page  "404 Not Found" with an HTML page, announced with the MD5 of the executable
  silence     the connection is accepted and the request read, then nothing is sent

Control routes (on the service's control port, JSON):

  POST /update/files     {"path": "/u.tar.gz", "kind": "good", "executable": FILE,
                          "name": "rudozori"} -> {"path", "md5", "size"}
  GET  /update/requests  every request received: time, peer, request line, kind served

Only the Python 3 standard library is used.
"""
import gzip
import hashlib
import html
import io
import os
import socket
import socketserver
import tarfile
import threading
import time

SCRIPT = b"#!/bin/sh\necho 'this is not a program'\n"


def tar_gz(entries, fmt=tarfile.USTAR_FORMAT):
    """entries: list of (name, bytes, mode)."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=fmt) as archive:
        for name, data, mode in entries:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = mode
            info.mtime = int(time.time())
            archive.addfile(info, io.BytesIO(data))
    # Fast compression: the archives are made while a test waits.
    return gzip.compress(raw.getvalue(), compresslevel=1)


def make_archive(order):
    """Returns (body bytes, announced md5, HTTP status line)."""
    kind = order.get("kind", "good")
    program = b""
    if order.get("executable"):
        with open(order["executable"], "rb") as f:
            program = f.read()
    name = order.get("name", "rudozori")
    md5 = lambda data: hashlib.md5(data).hexdigest()
    good = lambda: tar_gz([(name, program, 0o755)])
    ok = "HTTP/1.0 200 OK"
    if kind == "good":
        body = good()
        return body, md5(body), ok
    if kind == "wrong_md5":
        body = good()
        return body, md5(body + b"tampered"), ok
    if kind == "truncated":
        whole = good()
        half = whole[:len(whole) // 2]
        return half, md5(half), ok
    if kind == "traversal":
        body = tar_gz([(order.get("name", "../rudozori"), program, 0o755)])
        return body, md5(body), ok
    if kind == "pax":
        long_name = "a-folder-with-a-name-long-enough/" * 4 + name
        body = tar_gz([(long_name, program, 0o755)], tarfile.PAX_FORMAT)
        return body, md5(body), ok
    if kind == "non_elf":
        body = tar_gz([(name, SCRIPT, 0o755)])
        return body, md5(body), ok
    if kind == "error_page":
        return b"<html><body>404 Not Found</body></html>", md5(program), "HTTP/1.0 404 Not Found"
    if kind == "silence":
        return b"", md5(program), None
    raise ValueError("unknown archive kind %r" % kind)


class UpdateHost:
    name = "update host"
    prefix = "/update/"  # its control routes

    def __init__(self, address, stopping, log=None):
        self.lock = threading.Lock()
        self.files = {}        # path -> (body, status line or None for silence, kind)
        self.requests = []
        self.stopping = stopping
        self.log = log or (lambda line: None)
        host = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                host.serve(self.request, self.client_address)

        server = socketserver.ThreadingTCPServer(address, Handler, bind_and_activate=False)
        server.allow_reuse_address = True
        server.daemon_threads = True
        server.server_bind()
        server.server_activate()
        self.server = server
        self.addresses = ["%s:%d" % server.server_address]

    def start(self):
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def serve(self, conn, peer):
        conn.settimeout(30)
        data = b""
        try:
            while b"\r\n\r\n" not in data and len(data) < 65536:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
        except OSError:
            return
        line = data.split(b"\r\n", 1)[0].decode("latin-1")
        parts = line.split(" ")
        path = parts[1] if len(parts) >= 2 else ""
        with self.lock:
            body, status, kind = self.files.get(path, (b"not found", "HTTP/1.0 404 Not Found",
                                                       "missing"))
            self.requests.append({"time": time.monotonic(), "peer": "%s:%d" % peer,
                                  "request": data.decode("latin-1"), "kind": kind})
        self.log("update host: %s -> %s" % (line, kind))
        if status is None:
            # Silence: hold the connection until the service stops or 600 s pass.
            self.stopping.wait(600)
            return
        header = "%s\r\nContent-Type: application/gzip\r\nContent-Length: %d\r\n\r\n" % (
            status, len(body))
        try:
            conn.sendall(header.encode() + body)
        except OSError:
            pass

    def reset(self):
        with self.lock:
            self.files.clear()
            self.requests.clear()

    def status_html(self):
        with self.lock:
            rows = "".join("<tr><td>%s</td><td>%s</td></tr>" % (
                html.escape(r["request"].split("\r\n", 1)[0]), html.escape(r["kind"]))
                for r in self.requests[-20:])
        return "<h2>Update host</h2><table><tr><th>request</th><th>served</th></tr>%s</table>" % rows

    def control(self, method, path, query, value):
        """(status, JSON value) for a route under /update/."""
        if method == "POST" and path == "/update/files":
            if not isinstance(value, dict) or not str(value.get("path", "")).startswith("/"):
                return 400, {"error": "an object with a path starting with / is expected"}
            body, md5, status = make_archive(value)
            with self.lock:
                self.files[value["path"]] = (body, status, value.get("kind", "good"))
            return 200, {"path": value["path"], "md5": md5, "size": len(body)}
        if method == "GET" and path == "/update/requests":
            with self.lock:
                return 200, list(self.requests)
        return 404, {"error": "unknown path"}
