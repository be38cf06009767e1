"""Stand-in MLAT server for the rudozori client (started by service.py with --mlat).

TLS over TCP. Packets in both directions are gzip-compressed JSON texts framed
as 0x11, body with every 0x10 and 0x11 doubled, 0x10. It records every packet
the client sends and sends what the tests script: the aircraft to stream ('w'),
the aircraft for clock synchronisation ('s'), computed positions ('r'), or any
packet or raw bytes.

Control routes (served on service.py's control port, JSON in and out):

  GET  /mlat/received   every packet received, oldest first (?since=N: from number N on);
                        each {"n", "time" (monotonic), "wall", "connection", "type" (the
                        packet's one key, or null), "packet" (the decoded JSON)}
  GET  /mlat/status     {"connections": accepted so far, "connected": open now,
                        "bad_packets": frames that did not decode}
  POST /mlat/aircraft   {"addresses": [int, ...], "type": "w" or "s"} sends [type, addresses]
  POST /mlat/results    [[address, lat, lon, altitude, heading, speed, vert_rate, utc], ...]
                        sends ["r", results]; a missing or null utc is now
  POST /mlat/send       {"packet": any JSON} framed and sent, or {"raw": "hex"} sent as is
  POST /mlat/silence    {"on": true|false}: while on, nothing is read from the client
                        (its writes back up) and nothing is sent
  POST /mlat/close      closes the open connections
  POST /mlat/reset      forgets what was received

Only the Python 3 standard library is used.
"""
import gzip
import json
import select
import socket
import ssl
import threading
import time
import zlib

SOP, EOP = 0x11, 0x10
MAX_FRAME = 16 * 1024 * 1024


def frame(body):
    """gzip body bytes and frame them for the wire."""
    out = bytearray([SOP])
    for b in gzip.compress(body):
        out.append(b)
        if b in (SOP, EOP):
            out.append(b)
    out.append(EOP)
    return bytes(out)


def complete_gzip(data):
    """True when data is one whole gzip stream."""
    d = zlib.decompressobj(31)
    try:
        d.decompress(bytes(data))
    except zlib.error:
        return False
    return d.eof


class Deframer:
    """Cuts packets out of the received bytes. A 0x10 that is the last byte
    received so far ends a packet only if the body then is a whole gzip stream;
    otherwise it waits for the next byte (it may be a doubled 0x10)."""

    def __init__(self):
        self.body = None  # bytearray while inside a packet
        self.pending = None  # a doubling byte waiting for its partner

    def feed(self, data):
        packets, bad = [], 0
        for i, b in enumerate(data):
            if self.body is None:
                if b == SOP:
                    self.body = bytearray()
                else:
                    bad += 1 if b == EOP else 0
                continue
            if self.pending is not None:
                first, self.pending = self.pending, None
                if b == first:
                    self.body.append(b)
                    continue
                if first == EOP:
                    packets.append(bytes(self.body))
                    self.body = bytearray() if b == SOP else None
                    continue
                self.body.append(first)  # a lone 0x11: kept as it is
            if b in (SOP, EOP):
                self.pending = b
                if b == EOP and i == len(data) - 1 and complete_gzip(self.body):
                    packets.append(bytes(self.body))
                    self.body, self.pending = None, None
                continue
            self.body.append(b)
            if len(self.body) > MAX_FRAME:
                self.body, bad = None, bad + 1
        return packets, bad


class Connection:
    """One client. Only its own thread reads and writes the TLS socket (an SSL
    object is not to be used by two threads at once); others queue bytes."""

    def __init__(self, server, sock, number, peer):
        self.server, self.sock, self.number, self.peer = server, sock, number, peer
        self.lock = threading.Lock()
        self.outgoing = []
        self.closed = False

    def send(self, data):
        with self.lock:
            self.outgoing.append(data)

    def flush(self):
        with self.lock:
            data, self.outgoing = b"".join(self.outgoing), []
        if data:
            self.sock.sendall(data)

    def close(self):
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class MlatServer:
    name = "MLAT"         # "service: MLAT on ADDR:PORT"
    prefix = "/mlat/"     # its control routes

    def __init__(self, address, certfile, keyfile):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(certfile, keyfile)
        self.listener = socket.create_server(address, reuse_port=False)
        self.lock = threading.Lock()
        self.received = []
        self.connections = []
        self.accepted = 0
        self.bad_packets = 0
        self.silent = threading.Event()

    @property
    def address(self):
        return "%s:%d" % self.listener.getsockname()[:2]

    @property
    def addresses(self):
        return [self.address]

    def status_html(self):
        with self.lock:
            return ("<h2>MLAT server</h2><p>%d connections, %d connected, %d packets received, "
                    "%d bad</p>" % (self.accepted, len(self.connections), len(self.received),
                                    self.bad_packets))

    def start(self):
        threading.Thread(target=self.accept_loop, daemon=True).start()
        return self.address

    def accept_loop(self):
        while True:
            sock, peer = self.listener.accept()
            threading.Thread(target=self.serve, args=(sock, peer), daemon=True).start()

    def serve(self, raw, peer):
        try:
            raw.settimeout(10)
            sock = self.context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            return
        with self.lock:
            self.accepted += 1
            conn = Connection(self, sock, self.accepted, peer)
            self.connections.append(conn)
        deframer = Deframer()
        sock.settimeout(10)
        try:
            while not conn.closed:
                if self.silent.is_set():
                    time.sleep(0.1)
                    continue
                conn.flush()
                if not sock.pending() and not select.select([sock], [], [], 0.05)[0]:
                    continue
                try:
                    data = sock.recv(65536)
                except ssl.SSLWantReadError:
                    continue
                if not data:
                    break
                packets, bad = deframer.feed(data)
                with self.lock:
                    self.bad_packets += bad
                for body in packets:
                    self.record(conn, body)
        except (OSError, ssl.SSLError):
            pass
        finally:
            with self.lock:
                if conn in self.connections:
                    self.connections.remove(conn)
            if not conn.closed:
                conn.close()

    def record(self, conn, body):
        try:
            packet = json.loads(gzip.decompress(body))
        except (OSError, EOFError, ValueError, zlib.error):
            with self.lock:
                self.bad_packets += 1
            return
        kind = next(iter(packet)) if isinstance(packet, dict) and len(packet) == 1 else None
        with self.lock:
            self.received.append({"n": len(self.received) + 1, "time": time.monotonic(),
                                  "wall": time.time(), "connection": conn.number,
                                  "type": kind, "packet": packet})

    def send_all(self, data):
        if self.silent.is_set():
            return 0
        with self.lock:
            connections = list(self.connections)
        sent = 0
        for conn in connections:
            try:
                conn.send(data)
                sent += 1
            except OSError:
                pass
        return sent

    def send_packet(self, value):
        return self.send_all(frame(json.dumps(value).encode()))

    def control(self, method, path, query, body):
        """Serves a control route: (HTTP status, JSON value)."""
        body = {} if body is None else body
        if method == "GET" and path == "/mlat/received":
            since = int(query.get("since", ["1"])[0])
            with self.lock:
                return 200, self.received[max(since, 1) - 1:]
        if method == "GET" and path == "/mlat/status":
            with self.lock:
                return 200, {"connections": self.accepted, "connected": len(self.connections),
                             "bad_packets": self.bad_packets}
        if method != "POST":
            return 404, {"error": "unknown path"}
        if path == "/mlat/aircraft":
            kind = body.get("type", "w")
            return 200, {"sent": self.send_packet([kind, list(body.get("addresses", []))])}
        if path == "/mlat/results":
            now = time.time()
            results = [list(r[:7]) + [now if len(r) < 8 or r[7] is None else r[7]] for r in body]
            return 200, {"sent": self.send_packet(["r", results])}
        if path == "/mlat/send":
            if "raw" in body:
                return 200, {"sent": self.send_all(bytes.fromhex(body["raw"]))}
            return 200, {"sent": self.send_packet(body.get("packet"))}
        if path == "/mlat/silence":
            (self.silent.set if body.get("on", True) else self.silent.clear)()
            return 200, {}
        if path == "/mlat/close":
            with self.lock:
                connections, self.connections = list(self.connections), []
            for conn in connections:
                conn.close()
            return 200, {"closed": len(connections)}
        if path == "/mlat/reset":
            self.reset()
            return 200, {}
        return 404, {"error": "unknown path"}

    def reset(self):
        with self.lock:
            self.received.clear()
            self.bad_packets = 0
