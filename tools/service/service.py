#!/usr/bin/python3
"""Stand-in for the Zephra service, for tests and the demo of the rudozori client.

One process, one control interface. Today it plays:

  upload host   HTTP/1.1 on --upload ADDR:PORT. Every POST to /ng-client/share.php
                is read whole, decompressed (gzip), parsed (JSON), checked and
                recorded, then answered with the next scripted answer (or the
                default answer, {"success":true}).
  NTP server    optional, --ntp ADDR:PORT: the stand-in of ntp_server.py beside it.
  stream server optional, --stream ADDR:PORT (repeatable: more listeners, one server) with
                --cert FILE --key FILE: the TLS stream server of stream_server.py, whose
                control routes are under /stream/ (documented in stream_server.py).

  update host   optional, --update ADDR:PORT: update archives over HTTP/1.0, made on
                request (update_host.py; its control routes are under /update/).
  MLAT server   optional, --mlat ADDR:PORT with --cert/--key (TLS): mlat_server.py,
                controlled under /mlat/... (see there). The default answer's payload then
                names it: "mlat_server" = --mlat-name (localhost), "mlat_enabled" 1; a
                client on another port than 8888 is told the port by its mlat_port key.

Other stand-ins join the same way: an object with a name, its listening addresses, a route
prefix, start(), control(method, path, query, body) -> (status, JSON value), status_html()
and reset(), appended to state.stand_ins in main().

Control interface (HTTP on --control ADDR:PORT, JSON in and out):

  GET  /              a status page: what was received, the last upload
  GET  /uploads       every recorded upload, oldest first (?since=N: from number N on)
  POST /answers       appends answers (a JSON list of answer objects) to the script
  PUT  /default       replaces the default answer (one answer object)
  POST /reset         forgets the uploads and the script, restores the default answer
                      (and resets every other stand-in)

An answer object (every member optional):

  body      the response body: a JSON value (serialized) or a string (sent as it is);
            default {"success": true}
  status    the HTTP status code (200)
  delay     seconds to wait before answering (0)
  mode      "normal"    a whole response with Content-Length
            "no_length" a response without Content-Length, ended by closing
            "cut"       the header with the full Content-Length, half of the body, close
            "close"     close without a byte
            "garbage"   bytes that are no HTTP, then close
            "silence"   keep the connection open and never answer (until "hold" s, 600)
            "drip"      the whole response, one byte every "interval" s (1)
  trailing  text sent after a normal response before closing ("")

A recorded upload holds: n (1, 2, ...), time (this process's monotonic clock),
wall (Unix time), peer, header (the request header bytes as text, up to and
including the empty line), method, path, version, headers (list of [name,
value]), body_length, gzip_ok, payload (the decoded JSON document or null),
errors (list of what did not meet the upload format) and answer (the mode used).

Each upload is also printed as one line on standard output (unless --quiet), and
with --record FILE appended to FILE as one JSON object per line.

Only the Python 3 standard library is used; the stream server adds Python's protobuf
runtime and protoc.
"""
import argparse
import gzip
import json
import os
import socket
import socketserver
import subprocess
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

UPLOAD_PATH = "/ng-client/share.php"
MAX_HEADER = 64 * 1024
MAX_BODY = 16 * 1024 * 1024
DEFAULT_ANSWER = {"body": {"success": True}}
METADATA_KEYS = ("sharecode", "local_ip", "client_version", "client_architecture", "start_time",
                 "lat", "lon", "data_format", "utc_ts", "gps_valid", "is_zp_radar",
                 "update_allowed", "polar_3d")


def parse_address(text, default_host="127.0.0.1"):
    host, _, port = text.rpartition(":")
    return (host or default_host, int(port))


class State:
    """What the upload host received and what it is to answer; one lock guards it."""

    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.uploads = []
        self.answers = []
        self.default = dict(DEFAULT_ANSWER)
        self.stopping = threading.Event()
        self.stand_ins = []

    def say(self, text):
        if not self.args.quiet:
            print("service: " + text, flush=True)

    def next_answer(self):
        with self.lock:
            return self.answers.pop(0) if self.answers else dict(self.default)

    def record(self, entry):
        with self.lock:
            entry["n"] = len(self.uploads) + 1
            self.uploads.append(entry)
        if self.args.record:
            with open(self.args.record, "a") as f:
                f.write(json.dumps(entry) + "\n")
        if not self.args.quiet:
            payload = entry.get("payload") or {}
            aircraft = payload.get("aircraft_list") if isinstance(payload, dict) else None
            summary = ("%d aircraft" % len(aircraft)) if isinstance(aircraft, dict) else "no document"
            errors = ("; problems: " + ", ".join(entry["errors"])) if entry["errors"] else ""
            print("service: upload %d at %s from %s: %s, %d bytes gzip, answer %s%s" % (
                entry["n"], time.strftime("%H:%M:%S", time.localtime(entry["wall"])),
                entry["peer"], summary, entry["body_length"], entry["answer"], errors), flush=True)


def check_upload(entry, body):
    """Fills entry's payload and errors from the request and its body."""
    errors = entry["errors"]
    if entry["method"] != "POST":
        errors.append("method %s" % entry["method"])
    if entry["path"] != UPLOAD_PATH:
        errors.append("path %s" % entry["path"])
    if entry["version"] != "HTTP/1.1":
        errors.append("version %s" % entry["version"])
    headers = {k.lower(): v for k, v in entry["headers"]}
    for name, value in (("content-type", "text/json"), ("connection", "Close"),
                        ("content-encoding", "gzip")):
        if headers.get(name) != value:
            errors.append("%s %r" % (name, headers.get(name)))
    if "host" not in headers:
        errors.append("no host header")
    try:
        raw = gzip.decompress(body)
        entry["gzip_ok"] = True
    except (OSError, EOFError, zlib.error) as e:
        errors.append("gzip: %s" % e)
        return
    try:
        doc = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        errors.append("json: %s" % e)
        return
    entry["payload"] = doc
    if not isinstance(doc, dict) or list(doc.keys()) != ["aircraft_list", "metadata"]:
        errors.append("root members %r" % (list(doc.keys()) if isinstance(doc, dict) else doc))
        return
    if not isinstance(doc["aircraft_list"], dict):
        errors.append("aircraft_list is not an object")
    meta = doc["metadata"]
    if not isinstance(meta, dict):
        errors.append("metadata is not an object")
        return
    order = [k for k in meta if k in METADATA_KEYS]
    if order != [k for k in METADATA_KEYS if k in meta] or len(order) != len(meta):
        errors.append("metadata members %r" % list(meta))
    for key in ("client_version", "client_architecture", "start_time", "lat", "lon",
                "data_format", "utc_ts", "gps_valid"):
        if key not in meta:
            errors.append("metadata lacks %s" % key)
    if "polar_3d" in meta and not isinstance(meta["polar_3d"], str):
        errors.append("polar_3d is not a string")


def encode_body(answer):
    body = answer.get("body", DEFAULT_ANSWER["body"])
    if isinstance(body, str):
        return body.encode("utf-8")
    return json.dumps(body).encode("utf-8")


class UploadHandler(socketserver.BaseRequestHandler):
    def handle(self):
        state = self.server.state
        conn = self.request
        conn.settimeout(30)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                piece = conn.recv(65536)
                if not piece:
                    return
                data += piece
                if len(data) > MAX_HEADER and b"\r\n\r\n" not in data[:MAX_HEADER]:
                    return
            end = data.index(b"\r\n\r\n") + 4
            header, body = data[:end], data[end:]
            lines = header.decode("latin-1").split("\r\n")
            parts = lines[0].split(" ")
            headers = []
            for line in lines[1:]:
                if line:
                    name, _, value = line.partition(":")
                    headers.append([name, value.strip()])
            length = 0
            for name, value in headers:
                if name.lower() == "content-length":
                    length = int(value) if value.isdigit() else 0
            length = min(length, MAX_BODY)
            while len(body) < length:
                piece = conn.recv(min(65536, length - len(body)))
                if not piece:
                    break
                body += piece
        except (OSError, ValueError):
            return
        answer = state.next_answer()
        entry = {"time": time.monotonic(), "wall": time.time(),
                 "peer": "%s:%d" % self.client_address, "header": header.decode("latin-1"),
                 "method": parts[0] if parts else "", "path": parts[1] if len(parts) > 1 else "",
                 "version": parts[2] if len(parts) > 2 else "", "headers": headers,
                 "body_length": len(body), "gzip_ok": False, "payload": None, "errors": [],
                 "answer": answer.get("mode", "normal")}
        if len(body) != length:
            entry["errors"].append("body of %d bytes, Content-Length %d" % (len(body), length))
        check_upload(entry, body)
        state.record(entry)
        self.answer(conn, answer)

    def answer(self, conn, answer):
        state = self.server.state
        if state.stopping.wait(float(answer.get("delay", 0))):
            return
        mode = answer.get("mode", "normal")
        body = encode_body(answer)
        status = int(answer.get("status", 200))
        head = "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\n" % (
            status, "OK" if status == 200 else "Status")
        try:
            if mode == "close":
                return
            if mode == "garbage":
                conn.sendall(b"\x16\x03\x01\x00\xff garbage \x00\r\n\r\n" * 4)
                return
            if mode == "silence":
                state.stopping.wait(float(answer.get("hold", 600)))
                return
            if mode == "no_length":
                conn.sendall((head + "Connection: close\r\n\r\n").encode() + body)
                return
            whole = (head + "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)).encode()
            if mode == "cut":
                conn.sendall(whole + body[:len(body) // 2])
                return
            whole += body + answer.get("trailing", "").encode("utf-8")
            if mode == "drip":
                interval = float(answer.get("interval", 1))
                for i in range(len(whole)):
                    conn.sendall(whole[i:i + 1])
                    if state.stopping.wait(interval):
                        return
                return
            conn.sendall(whole)
        except OSError:
            pass


class UploadServer(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def status_page(state):
    with state.lock:
        uploads = list(state.uploads)
        queued = len(state.answers)
    rows = []
    for u in uploads[-20:][::-1]:
        payload = u.get("payload") or {}
        aircraft = payload.get("aircraft_list") if isinstance(payload, dict) else None
        rows.append("<tr><td>%d</td><td>%s</td><td>%s</td><td>%d</td><td>%s</td><td>%s</td></tr>" % (
            u["n"], time.strftime("%H:%M:%S", time.localtime(u["wall"])), u["peer"],
            len(aircraft) if isinstance(aircraft, dict) else -1, u["answer"],
            ", ".join(u["errors"]) or "ok"))
    return ("<!doctype html><html><head><meta charset='utf-8'><meta http-equiv='refresh' "
            "content='5'><title>Stand-in service</title></head><body><h1>Stand-in service</h1>"
            "<p>%d uploads received, %d scripted answers waiting.</p><table border='1'>"
            "<tr><th>#</th><th>time</th><th>from</th><th>aircraft</th><th>answer</th>"
            "<th>checks</th></tr>%s</table>%s</body></html>" % (
                len(uploads), queued, "".join(rows),
                "".join(s.status_html() for s in state.stand_ins)))


class ControlHandler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, code, value, content_type="application/json"):
        data = value.encode() if isinstance(value, str) else json.dumps(value).encode()
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_json(self):
        length = int(self.headers.get("Content-Length") or 0)
        return json.loads(self.rfile.read(length) or b"null")

    def stand_in(self, method):
        """Hands the request to the stand-in whose prefix it has; False when there is none."""
        url = urlparse(self.path)
        for s in self.server.state.stand_ins:
            if url.path.startswith(s.prefix):
                try:
                    body = self.read_json() if method != "GET" else None
                except ValueError as e:
                    self.reply(400, {"error": str(e)})
                    return True
                self.reply(*s.control(method, url.path, parse_qs(url.query), body))
                return True
        return False

    def do_GET(self):
        state = self.server.state
        url = urlparse(self.path)
        if self.stand_in("GET"):
            return None
        if url.path == "/":
            return self.reply(200, status_page(state), "text/html; charset=utf-8")
        if url.path == "/uploads":
            since = int(parse_qs(url.query).get("since", ["1"])[0])
            with state.lock:
                uploads = state.uploads[max(since, 1) - 1:]
            return self.reply(200, uploads)
        return self.reply(404, {"error": "unknown path"})

    def do_POST(self):
        state = self.server.state
        if self.stand_in("POST"):
            return None
        try:
            if self.path == "/answers":
                answers = self.read_json()
                if not isinstance(answers, list):
                    return self.reply(400, {"error": "a list of answers is expected"})
                with state.lock:
                    state.answers.extend(answers)
                return self.reply(200, {"queued": len(state.answers)})
            if self.path == "/reset":
                with state.lock:
                    state.uploads.clear()
                    state.answers.clear()
                    state.default = dict(DEFAULT_ANSWER)
                for s in state.stand_ins:
                    s.reset()
                return self.reply(200, {})
        except ValueError as e:
            return self.reply(400, {"error": str(e)})
        return self.reply(404, {"error": "unknown path"})

    def do_PUT(self):
        state = self.server.state
        if self.stand_in("PUT"):
            return None
        if self.path == "/default":
            try:
                answer = self.read_json()
            except ValueError as e:
                return self.reply(400, {"error": str(e)})
            with state.lock:
                state.default = answer
            return self.reply(200, {})
        return self.reply(404, {"error": "unknown path"})


def serve_ntp(sock, args):
    """Answers NTP client requests healthily, with ntp_server.py's answer builder."""
    import ntp_server
    while True:
        data, peer = sock.recvfrom(1024)
        received_ns = time.time_ns()
        if len(data) < 48 or data[0] & 0x7 != 3:
            continue
        sock.sendto(ntp_server.build_answer(data, received_ns, 0, "none", args), peer)


def start_ntp(address):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(parse_address(address))
    args = argparse.Namespace(bad_mode=5, ref_age=129700.0)
    threading.Thread(target=serve_ntp, args=(sock, args), daemon=True).start()
    return "%s:%d" % sock.getsockname()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--upload", default="127.0.0.1:8080",
                        help="address of the upload host, ADDR:PORT (127.0.0.1:8080; port 0 picks one)")
    parser.add_argument("--control", default="127.0.0.1:0",
                        help="address of the control interface, ADDR:PORT (127.0.0.1:0)")
    parser.add_argument("--ntp", help="also serve NTP on ADDR:PORT (port 0 picks one)")
    parser.add_argument("--stream", action="append", default=[],
                        help="also serve the TLS stream server on ADDR:PORT (repeatable)")
    parser.add_argument("--cert", help="PEM certificate of the TLS servers (for the name localhost)")
    parser.add_argument("--key", help="PEM private key of that certificate")
    parser.add_argument("--update", help="also serve update downloads on ADDR:PORT (port 0 picks one)")
    parser.add_argument("--mlat", help="also serve MLAT (TLS) on ADDR:PORT (port 0 picks one)")
    parser.add_argument("--mlat-name", default="localhost",
                        help="host name of the MLAT server in the answers (localhost)")
    parser.add_argument("--record", help="file that receives one JSON line per upload")
    parser.add_argument("--quiet", action="store_true", help="no line per upload or per stream event")
    args = parser.parse_args(argv)
    if (args.stream or args.mlat) and not (args.cert and args.key):
        parser.error("--stream and --mlat need --cert and --key")
    if args.mlat:
        DEFAULT_ANSWER["body"]["payload"] = {"mlat_server": args.mlat_name, "mlat_enabled": 1}

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    state = State(args)
    try:
        upload = UploadServer(parse_address(args.upload), UploadHandler)
        control = ThreadingHTTPServer(parse_address(args.control), ControlHandler)
        ntp = start_ntp(args.ntp) if args.ntp else None
        if args.stream:
            import stream_server
            state.stand_ins.append(stream_server.StreamServer(
                [parse_address(a) for a in args.stream], args.cert, args.key, state.say))
        if args.update:
            import update_host
            state.stand_ins.append(update_host.UpdateHost(
                parse_address(args.update), state.stopping, state.say))
        if args.mlat:
            import mlat_server
            state.stand_ins.append(mlat_server.MlatServer(
                parse_address(args.mlat), args.cert, args.key))
    except (OSError, subprocess.CalledProcessError) as e:
        print("service: %s" % e, file=sys.stderr, flush=True)
        return 1
    upload.state = state
    control.state = state
    control.daemon_threads = True
    threading.Thread(target=upload.serve_forever, daemon=True).start()
    print("service: upload host on %s:%d" % upload.server_address, flush=True)
    if ntp:
        print("service: NTP on %s" % ntp, flush=True)
    for s in state.stand_ins:
        s.start()
        for address in s.addresses:
            print("service: %s on %s" % (s.name, address), flush=True)
    print("service: control on %s:%d" % control.server_address, flush=True)
    try:
        control.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        state.stopping.set()
    return 0


if __name__ == "__main__":
    sys.exit(main())
