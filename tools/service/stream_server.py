"""Stand-in for the service's TLS stream server (part of service.py, --stream ADDR:PORT).

Messages are the protocol buffers of rudozori/data/zp_stream.proto; the Python module is
generated at start-up with protoc into a temporary folder. On the stream each message is a
frame, in both directions:

    DLE STX <type letter> DLE <payload with every DLE doubled> DLE ETX      (DLE 0x10, STX 0x02,
                                                                            ETX 0x03)

    A C2S_AuthRequest   B S2C_AuthStatusUpdate   C C2S_ClientMetadata   D S2C_Settings
    E S2C_UploadPayload H C2S_UploadPayload_Batch I C2S_ClientTick      J S2C_UploadRate

The TLS layer runs over memory buffers (ssl.MemoryBIO), so that a script decides exactly which
bytes go on the wire: a frame split across TLS records or across TCP writes of one record,
several frames in one record, or only the first bytes of a record.

Every connection is recorded: n, time (monotonic), wall, peer, listener, script, tls (the
version), frames (each: time, type, length of the payload, wire_length, message as a dict with
the schema's field names and enum numbers, error or null), discarded (bytes dropped outside
frames), sent (each: time, what, hex of the plaintext up to 4 KiB), ended (how it ended, null
while open) and ended_time.

Each connection takes the next queued script, or the default script ({}: authorise the client
that sends A, then only record). A script object, every member optional:

  close_at_once  true: accept the TCP connection and close it before the TLS handshake
  auth           the answer to the client's A: the fields of S2C_AuthStatusUpdate
                 (is_authorised true and settings {"lock_config": false} unless given;
                 authentication_error {"error_reason", "retry_time"}), plus "delay" seconds;
                 or "close": close the connection when A arrives, before answering;
                 or "none": answer nothing and start the actions right after the handshake
  actions        what to do after the answer, in order (see below)
  end            "hold" (keep the connection and record until the client leaves) or "close"

Actions:

  {"do": "send", "type": "D", "message": {...}}   one frame in one TLS record ("partial": true
                                                  allows a message that lacks required fields)
  {"do": "raw", "hex": "..."}                      these bytes in one TLS record
  {"do": "garbage", "length": N}                   N bytes without DLE in one TLS record
  {"do": "write", "parts": [...], "pieces": [...], "interval": s, "layer": "tls" | "tcp"}
        the parts ({"type", "message"} frames, {"hex"} bytes, {"garbage": N}) joined into one
        byte string and written: whole in one TLS record without "pieces"; with "pieces" (sizes,
        the rest is one more piece) each piece in its own TLS record ("tls"), or the whole string
        in one record whose bytes on the wire go out in pieces ("tcp"), "interval" s apart
  {"do": "partial_record", "bytes": 3}             only the first bytes of a TLS record, then
                                                   nothing more is ever sent on this connection
  {"do": "wait", "seconds": s}
  {"do": "wait_for", "type": "H", "count": 1, "timeout": 30}   until the client sent that many
  {"do": "silence"}                                send nothing more (the connection stays open)
  {"do": "close"}                                  close_notify, then close the socket

Control routes (on service.py's control port):

  GET  /stream/connections   every recorded connection (?since=N: from connection N on)
  POST /stream/scripts       appends scripts (a JSON list) for the next connections
  PUT  /stream/default       replaces the default script
  POST /stream/send          runs actions (one or a list) on the newest open connection
                             (?n=N: on connection N); 409 when there is none
  POST /stream/reset         forgets the connections and the scripts, restores the default
"""
import copy
import importlib
import os
import random
import select
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

from google.protobuf import json_format
from google.protobuf.message import DecodeError, EncodeError

DLE, STX, ETX = 0x10, 0x02, 0x03
TYPES = {"A": "C2S_AuthRequest", "B": "S2C_AuthStatusUpdate", "C": "C2S_ClientMetadata",
         "D": "S2C_Settings", "E": "S2C_UploadPayload", "H": "C2S_UploadPayload_Batch",
         "I": "C2S_ClientTick", "J": "S2C_UploadRate"}
MAX_PAYLOAD = 1 << 20        # a frame that grows beyond this is dropped
MAX_TYPE = 16
MAX_FRAMES = 20000           # per connection; older frames are forgotten beyond this
MAX_ERRORS = 1000            # per connection; later ones are not recorded
# What a script or a control request may run into; each ends that script or request, reported.
SCRIPT_ERRORS = (OSError, ssl.SSLError, ValueError, KeyError, TypeError, AttributeError,
                 json_format.ParseError, EncodeError)
HANDSHAKE_TIMEOUT = 10
SEND_TIMEOUT = 30
SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "rudozori",
                      "data", "zp_stream.proto")


def load_schema(proto=SCHEMA):
    """Generates the Python module of the schema with protoc and imports it."""
    folder = tempfile.mkdtemp(prefix="rudozori-stream-schema-")
    try:
        proto = os.path.abspath(proto)
        subprocess.run(["protoc", "--proto_path=" + os.path.dirname(proto),
                        "--python_out=" + folder, proto], check=True)
        sys.path.insert(0, folder)
        try:
            name = os.path.splitext(os.path.basename(proto))[0] + "_pb2"
            return importlib.import_module(name)
        finally:
            sys.path.remove(folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def stuff(payload):
    return payload.replace(b"\x10", b"\x10\x10")


def frame(type_code, payload):
    return b"\x10\x02" + type_code.encode("ascii") + b"\x10" + stuff(payload) + b"\x10\x03"


class FrameParser:
    """Takes any bytes; gives complete frames and what it had to throw away. Bounded in memory."""

    def __init__(self):
        self.state = "hunt"
        self.dle = False
        self.type = bytearray()
        self.payload = bytearray()
        self.wire = 0
        self.skipped = 0

    def _restart(self):
        self.state = "type"
        self.type = bytearray()
        self.payload = bytearray()
        self.wire = 2
        self.dle = False

    def feed(self, data):
        """Returns a list of ("frame", type, payload, wire_length) and ("error", text)."""
        out = []
        for b in data:
            if self.state == "hunt":
                self.skipped += 1
                if self.dle and b == STX:
                    self.skipped -= 2
                    if self.skipped:
                        out.append(("discarded", self.skipped))
                    self.skipped = 0
                    self._restart()
                    continue
                self.dle = (b == DLE) and not self.dle
                continue
            self.wire += 1
            if self.state == "type":
                if b == DLE:
                    # The DLE that ends the type. A marker byte right after it makes it a
                    # marker's DLE (no message begins with the byte 0x02 or 0x03).
                    self.state = "after_type"
                elif len(self.type) >= MAX_TYPE:
                    out.append(("error", "type longer than %d bytes" % MAX_TYPE))
                    self.state, self.skipped, self.dle = "hunt", self.wire, False
                else:
                    self.type.append(b)
                continue
            if self.state == "after_type":
                self.state = "payload"
                if b in (STX, ETX):
                    self.dle = True  # the type's DLE was a marker's: a new start, or an empty frame
                elif b == DLE:
                    self.dle = True  # the first of a doubled DLE, or of a marker
                    continue
            # payload
            if not self.dle:
                if b == DLE:
                    self.dle = True
                else:
                    self.payload.append(b)
            else:
                self.dle = False
                if b == DLE:
                    self.payload.append(DLE)
                elif b == ETX:
                    out.append(("frame", self.type.decode("latin-1"), bytes(self.payload),
                                self.wire))
                    self.state, self.skipped = "hunt", 0
                elif b == STX:
                    out.append(("error", "frame of type %r cut short by a new start" %
                                self.type.decode("latin-1")))
                    self._restart()
                else:
                    out.append(("error", "DLE followed by 0x%02x in a frame of type %r" % (
                        b, self.type.decode("latin-1"))))
                    self.state, self.skipped = "hunt", self.wire
            if self.state == "payload" and len(self.payload) > MAX_PAYLOAD:
                out.append(("error", "frame longer than %d bytes" % MAX_PAYLOAD))
                self.state, self.skipped, self.dle = "hunt", self.wire, False
        return out


def garbage(length):
    return bytes(random.choice([b for b in range(256) if b != DLE]) for _ in range(length))


class Closed(Exception):
    pass


class Connection:
    def __init__(self, server, sock, record):
        self.server = server
        self.sock = sock
        self.record = record
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = server.context.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.lock = threading.RLock()  # the TLS object and the order of bytes on the wire
        self.parser = FrameParser()
        self.muted = False             # after a partial record nothing more goes on the wire
        self.ended = threading.Event()
        self.received = threading.Condition(server.lock)
        self.authorised = threading.Event()  # the client's A has arrived

    # ---- the wire

    def _flush(self):
        data = self.outgoing.read()
        if data and not self.muted:
            self.sock.sendall(data)

    def handshake(self):
        self.sock.settimeout(HANDSHAKE_TIMEOUT)
        while True:
            try:
                with self.lock:
                    self.tls.do_handshake()
                    self._flush()
                break
            except ssl.SSLWantReadError:
                with self.lock:
                    self._flush()
                data = self.sock.recv(65536)
                if not data:
                    raise Closed("the client closed the connection during the handshake")
                self.incoming.write(data)
        self.sock.settimeout(SEND_TIMEOUT)
        return self.tls.version()

    def write_records(self, plain, pieces=None, interval=0.0, layer="tls"):
        """Writes plaintext; see the "write" action."""
        if self.ended.is_set():
            raise Closed("the connection has ended")
        chunks = split(plain, pieces)
        with self.lock:
            self.server.note_sent(self, plain)
            if layer == "tcp":
                self._flush()
                self.tls.write(plain)
                wire = self.outgoing.read()
                for i, piece in enumerate(split(wire, pieces)):
                    if i:
                        time.sleep(interval)
                    if not self.muted:
                        self.sock.sendall(piece)
                return
        for i, chunk in enumerate(chunks):
            if i and interval:
                time.sleep(interval)
            with self.lock:
                self.tls.write(chunk)
                self._flush()

    def partial_record(self, count):
        with self.lock:
            self._flush()
            plain = frame("D", self.server.encode("D", {"lock_config": False}))
            self.server.note_sent(self, plain)
            self.tls.write(plain)
            wire = self.outgoing.read()
            self.sock.sendall(wire[:count])
            self.muted = True

    def close(self, how):
        with self.lock:
            if not self.ended.is_set():
                try:
                    self.tls.unwrap()
                except (ssl.SSLError, ValueError):
                    pass
                try:
                    self._flush()
                except OSError:
                    pass
        self.finish(how)

    def finish(self, how):
        with self.server.lock:
            first = self.record["ended"] is None
            if first:
                self.record["ended"] = how
                self.record["ended_time"] = time.monotonic()
            self.server.open.pop(self.record["n"], None)
            self.received.notify_all()
        self.ended.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        if first:
            self.server.say("stream %d ended: %s" % (self.record["n"], how))

    # ---- reading

    def read_loop(self):
        try:
            while not self.ended.is_set():
                ready, _, _ = select.select([self.sock], [], [], 0.5)
                if not ready:
                    continue
                data = self.sock.recv(65536)
                if not data:
                    return self.finish("the client closed the connection")
                plain = bytearray()
                with self.lock:
                    self.incoming.write(data)
                    while True:
                        try:
                            plain += self.tls.read(65536)
                        except ssl.SSLWantReadError:
                            break
                        except ssl.SSLZeroReturnError:
                            self.take(bytes(plain))
                            return self.finish("the client closed the TLS session (close_notify)")
                    self._flush()
                self.take(bytes(plain))
        except (OSError, ValueError) as e:
            if not self.ended.is_set():
                self.finish("error: %s" % e)

    def take(self, plain):
        for event in self.parser.feed(plain):
            self.server.note_received(self, event)


def split(data, pieces):
    if not pieces:
        return [data]
    out, at = [], 0
    for size in pieces:
        out.append(data[at:at + size])
        at += size
    if at < len(data):
        out.append(data[at:])
    return [p for p in out if p]


class StreamServer:
    prefix = "/stream/"
    name = "stream server"

    def __init__(self, addresses, cert, key, say, schema=None):
        self.pb = schema or load_schema()
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.context.num_tickets = 0  # nothing unasked for on the wire after the handshake
        self.say = say
        self.lock = threading.Lock()  # the records, the scripts and the open connections
        self.connections = []
        self.open = {}
        self.scripts = []
        self.default = {}
        self.listeners = []
        for address in addresses:
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind(address)
            sock.listen(16)
            self.listeners.append(sock)
        self.addresses = ["%s:%d" % s.getsockname() for s in self.listeners]

    def start(self):
        for sock in self.listeners:
            threading.Thread(target=self._accept, args=(sock,), daemon=True).start()

    # ---- schema

    def encode(self, type_code, fields, partial=False):
        if type_code not in TYPES:
            raise ValueError("unknown message type %r" % type_code)
        message = getattr(self.pb, TYPES[type_code])()
        json_format.ParseDict(fields, message)
        if partial:
            return message.SerializePartialToString()
        return message.SerializeToString()

    def decode(self, type_code, payload):
        """Returns (message dict or None, error or None)."""
        name = TYPES.get(type_code)
        if name is None:
            return None, "unknown type %r" % type_code
        message = getattr(self.pb, name)()
        try:
            message.ParseFromString(payload)
        except DecodeError as e:
            return None, "does not decode as %s: %s" % (name, e)
        as_dict = json_format.MessageToDict(message, preserving_proto_field_name=True,
                                            use_integers_for_enums=True)
        if not message.IsInitialized():
            return as_dict, "%s lacks required fields: %s" % (
                name, ", ".join(message.FindInitializationErrors()))
        return as_dict, None

    # ---- connections

    def _accept(self, listener):
        while True:
            try:
                sock, peer = listener.accept()
            except OSError:
                return
            with self.lock:
                script = copy.deepcopy(self.scripts.pop(0) if self.scripts else self.default)
                record = {"n": len(self.connections) + 1, "time": time.monotonic(),
                          "wall": time.time(), "peer": "%s:%d" % peer,
                          "listener": "%s:%d" % listener.getsockname(), "script": script,
                          "tls": None, "frames": [], "frames_forgotten": 0, "discarded": 0,
                          "errors": [], "sent": [], "ended": None, "ended_time": None}
                self.connections.append(record)
            threading.Thread(target=self._serve, args=(sock, record, script), daemon=True).start()

    def _serve(self, sock, record, script):
        self.say("stream %d from %s on %s" % (record["n"], record["peer"], record["listener"]))
        if script.get("close_at_once"):
            conn = Connection(self, sock, record)
            return conn.finish("closed by the script before the TLS handshake")
        conn = Connection(self, sock, record)
        try:
            version = conn.handshake()
        except (OSError, ssl.SSLError, Closed) as e:
            return conn.finish("handshake failed: %s" % e)
        with self.lock:
            record["tls"] = version
            if record["ended"] is None:
                self.open[record["n"]] = conn
        threading.Thread(target=conn.read_loop, daemon=True).start()
        try:
            self._run_script(conn, script)
        except Closed:
            pass
        except SCRIPT_ERRORS as e:
            if not conn.ended.is_set():
                with self.lock:
                    record["errors"].append("script: %s" % e)
                conn.close("closed after a script error: %s" % e)

    def _run_script(self, conn, script):
        auth = script.get("auth", {})
        if auth != "none":
            while not conn.authorised.wait(0.5):
                if conn.ended.is_set():
                    raise Closed()
            if auth == "close":
                return conn.close("closed by the script when the client asked to be authorised")
            answer = {"is_authorised": True, "settings": {"lock_config": False}}
            answer.update({k: v for k, v in auth.items() if k != "delay"})
            if auth.get("delay"):
                time.sleep(float(auth["delay"]))
            conn.write_records(frame("B", self.encode("B", answer)))
        for action in script.get("actions", []):
            if self.act(conn, action) == "stop":
                return
        if script.get("end") == "close":
            conn.close("closed by the script")

    def act(self, conn, action):
        """Runs one action; "stop" when the script is to go no further."""
        do = action.get("do")
        if do == "send":
            conn.write_records(frame(action["type"], self.encode(
                action["type"], action.get("message", {}), action.get("partial", False))))
        elif do == "raw":
            conn.write_records(bytes.fromhex(action["hex"]))
        elif do == "garbage":
            conn.write_records(garbage(int(action.get("length", 64))))
        elif do == "write":
            plain = b""
            for part in action.get("parts", []):
                if "type" in part:
                    plain += frame(part["type"], self.encode(part["type"], part.get("message", {}),
                                                             part.get("partial", False)))
                elif "hex" in part:
                    plain += bytes.fromhex(part["hex"])
                else:
                    plain += garbage(int(part.get("garbage", 0)))
            conn.write_records(plain, action.get("pieces"), float(action.get("interval", 0)),
                               action.get("layer", "tls"))
        elif do == "partial_record":
            conn.partial_record(int(action.get("bytes", 3)))
            return "stop"
        elif do == "wait":
            if conn.ended.wait(float(action.get("seconds", 1))):
                raise Closed()
        elif do == "wait_for":
            deadline = time.monotonic() + float(action.get("timeout", 30))
            with self.lock:
                while sum(1 for f in conn.record["frames"] if f["type"] == action["type"]) < int(
                        action.get("count", 1)):
                    left = deadline - time.monotonic()
                    if left <= 0 or conn.ended.is_set():
                        raise Closed()
                    conn.received.wait(left)
        elif do == "silence":
            return "stop"
        elif do == "close":
            conn.close("closed by the script")
            return "stop"
        else:
            raise ValueError("unknown action %r" % do)
        return None

    # ---- records

    def note_sent(self, conn, plain):
        with self.lock:
            conn.record["sent"].append({"time": time.monotonic(), "length": len(plain),
                                        "hex": plain[:4096].hex()})

    def note_received(self, conn, event):
        record = conn.record
        line = None
        with self.lock:
            if event[0] == "discarded":
                record["discarded"] += event[1]
            elif event[0] == "error":
                if len(record["errors"]) < MAX_ERRORS:
                    record["errors"].append(event[1])
                elif len(record["errors"]) == MAX_ERRORS:
                    record["errors"].append("more errors, not recorded")
                line = "stream %d: %s" % (record["n"], event[1])
            else:
                _, type_code, payload, wire = event
                message, error = self.decode(type_code, payload)
                record["frames"].append({"time": time.monotonic(), "type": type_code,
                                         "length": len(payload), "wire_length": wire,
                                         "message": message, "error": error})
                if len(record["frames"]) > MAX_FRAMES:
                    del record["frames"][0]
                    record["frames_forgotten"] += 1
                if type_code == "A":
                    conn.authorised.set()
                if type_code == "H" and message is not None:
                    line = "stream %d: batch of %d aircraft" % (
                        record["n"], len(message.get("C2S_UploadPayload_Item", [])))
                else:
                    line = "stream %d: %s%s" % (record["n"], TYPES.get(type_code, repr(type_code)),
                                                "; " + error if error else "")
            conn.received.notify_all()
        if line:
            self.say(line)

    # ---- control

    def control(self, method, path, query, body):
        if method == "GET" and path == "/stream/connections":
            since = int(query.get("since", ["1"])[0])
            with self.lock:
                return 200, copy.deepcopy(self.connections[max(since, 1) - 1:])
        if method == "POST" and path == "/stream/scripts":
            if not isinstance(body, list):
                return 400, {"error": "a list of scripts is expected"}
            with self.lock:
                self.scripts.extend(body)
                return 200, {"queued": len(self.scripts)}
        if method == "PUT" and path == "/stream/default":
            if not isinstance(body, dict):
                return 400, {"error": "a script object is expected"}
            with self.lock:
                self.default = body
            return 200, {}
        if method == "POST" and path == "/stream/send":
            actions = body if isinstance(body, list) else [body]
            with self.lock:
                if "n" in query:
                    conn = self.open.get(int(query["n"][0]))
                else:
                    conn = self.open[max(self.open)] if self.open else None
            if conn is None or conn.ended.is_set():
                return 409, {"error": "no open connection"}
            try:
                for action in actions:
                    if self.act(conn, action) == "stop":
                        break
            except Closed:
                return 409, {"error": "the connection ended"}
            except SCRIPT_ERRORS as e:
                return 400, {"error": str(e)}
            return 200, {"n": conn.record["n"]}
        if method == "POST" and path == "/stream/reset":
            self.reset()
            return 200, {}
        return 404, {"error": "unknown path"}

    def reset(self):
        with self.lock:
            self.connections.clear()
            self.scripts.clear()
            self.default = {}

    def status_html(self):
        with self.lock:
            rows = []
            for c in self.connections[-20:][::-1]:
                batches = [f for f in c["frames"] if f["type"] == "H"]
                aircraft = sum(len((f["message"] or {}).get("C2S_UploadPayload_Item", []))
                               for f in batches)
                rows.append("<tr><td>%d</td><td>%s</td><td>%s</td><td>%d</td><td>%d</td>"
                            "<td>%d</td><td>%s</td><td>%s</td></tr>" % (
                                c["n"], time.strftime("%H:%M:%S", time.localtime(c["wall"])),
                                c["peer"], len(c["frames"]), len(batches), aircraft,
                                "; ".join(c["errors"][-3:]) or "ok", c["ended"] or "open"))
            queued = len(self.scripts)
        return ("<h2>Stream server on %s</h2><p>%d connections, %d scripts waiting.</p>"
                "<table border='1'><tr><th>#</th><th>time</th><th>from</th><th>frames</th>"
                "<th>batches</th><th>aircraft sent</th><th>problems</th><th>state</th></tr>%s"
                "</table>" % (", ".join(self.addresses), len(self.connections), queued,
                              "".join(rows)))
