"""Runs the real rudozori binary in a temporary folder and watches its log."""
import glob
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
import urllib.request

import pytest

BIN = os.environ.get("RUDOZORI_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "rudozori")

# Every log line: date, time, '.', microseconds left-justified in six columns,
# a space, the level marker in brackets, a space, the message.
LINE_RE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.(\d{1,6}) *\[([-V!])\] (.*)$")


def offline(config):
    """A configuration (JSON text) that names loopback NTP servers and upload host where it
    names none, so that no test asks the public NTP pool or the real upload host. Text that
    is not a JSON object is written as it is (tests of bad files)."""
    try:
        values = json.loads(config)
    except ValueError:
        return config
    if not isinstance(values, dict) or ("ntp_servers" in values and "upload_host" in values):
        return config
    values.setdefault("ntp_servers", "127.0.0.1:%d" % free_port())
    values.setdefault("upload_host", "127.0.0.1:%d" % free_port())
    return json.dumps(values)


class Client:
    """One rudozori process started with the given arguments in `folder`."""

    def __init__(self, folder, args, config=None, binary=None):
        self.folder = str(folder)
        config_path = os.path.join(self.folder, "rudozori-config.json")
        if config is None and not os.path.exists(config_path):
            # Settings from the command line alone: a file with only the loopback NTP
            # servers and upload host keeps the client off the public ones.
            config = "{}"
        if config is not None:
            with open(config_path, "w") as f:
                f.write(offline(config))
        self.args = [binary or BIN, "--log_path=" + self.folder,
                     "--config_path=" + config_path] + args
        env = dict(os.environ, TMPDIR=self.folder)
        self.proc = subprocess.Popen(self.args, cwd=self.folder, env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.output = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            self.output.append(raw.decode(errors="replace"))

    def log_files(self):
        return sorted(glob.glob(os.path.join(self.folder, "rudozori-log_*.log")))

    def log_lines(self):
        lines = []
        for path in self.log_files():
            with open(path, errors="replace") as f:
                text = f.read()
            # A record the client is writing right now can be read half-written (the file
            # grows a page at a time); only whole lines count.
            lines += text[:text.rfind("\n") + 1].splitlines()
        return lines

    def messages(self):
        out = []
        for line in self.log_lines():
            m = LINE_RE.match(line)
            assert m, "malformed log line: %r" % line
            out.append(m.group(3))
        return out

    def wait_for(self, text, count=1, timeout=15.0):
        """Waits until `text` is in `count` log messages; returns their arrival times."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            hits = [m for m in self.messages() if text in m]
            if len(hits) >= count:
                return hits
            time.sleep(0.05)
        raise AssertionError("log never showed %r x%d; log:\n%s\noutput:\n%s" % (
            text, count, "\n".join(self.log_lines()), "".join(self.output)))

    def wait_for_output(self, text, timeout=15.0):
        """Waits for `text` on the terminal (messages written before the log exists)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(text in line for line in list(self.output)):
                return
            time.sleep(0.05)
        raise AssertionError("output never showed %r:\n%s" % (text, "".join(self.output)))

    def stop(self, timeout=5.0):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(2)
        return self.proc.returncode


@pytest.fixture
def start_client(tmp_path):
    started = []

    def start(args, config=None, folder=None, binary=None):
        c = Client(folder or tmp_path, args, config, binary)
        started.append(c)
        return c

    yield start
    for c in started:
        c.stop()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class StandInReceiver:
    """A TCP receiver that accepts connections, records when, and closes them."""

    def __init__(self, close_at_once=True):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        self.close_at_once = close_at_once
        self.conns = []
        self._running = True
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        self.sock.settimeout(0.2)
        while self._running:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.accepted.append(time.monotonic())
            if self.close_at_once:
                conn.close()
            else:
                self.conns.append(conn)

    def close(self):
        self._running = False
        self._thread.join(2)
        for c in self.conns:
            c.close()
        self.sock.close()


@pytest.fixture
def receiver():
    made = []

    def make(**kw):
        r = StandInReceiver(**kw)
        made.append(r)
        return r

    yield make
    for r in made:
        r.close()


RUN_ARGS = ["--sharecode=e2e-test-code", "--lat=51.47", "--lon=-0.45"]


class ScriptedReceiver:
    """Accepts connections; for each, reads `expect` bytes first (a login),
    sends `answer`, then, once `go` is set, `payload` (a bytes object or a
    callable giving one), and again every `repeat_every` seconds while the
    connection lasts, when that is given. Then it keeps the connection open, or
    closes it when close_after_send."""

    def __init__(self, payload, expect=0, answer=b"", close_after_send=False, repeat_every=None):
        self.payload = payload
        self.expect = expect
        self.answer = answer
        self.close_after_send = close_after_send
        self.repeat_every = repeat_every
        self.go = threading.Event()
        self.go.set()
        self.received = []
        self.accepted = []
        self.conns = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self._running = True
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while self._running:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.accepted.append(time.monotonic())
            try:
                got = b""
                conn.settimeout(5)
                while len(got) < self.expect:
                    piece = conn.recv(self.expect - len(got))
                    if not piece:
                        break
                    got += piece
                self.received.append(got)
                conn.sendall(self.answer)
                if not self.go.wait(30):
                    conn.close()
                    continue
                data = self.payload() if callable(self.payload) else self.payload
                conn.sendall(data)
                if self.repeat_every:
                    self.conns.append(conn)  # so that close() ends it
                while self.repeat_every and self._running:
                    time.sleep(self.repeat_every)
                    conn.sendall(data)
            except OSError:
                pass
            if self.close_after_send:
                conn.close()
            else:
                self.conns.append(conn)

    def close(self):
        self._running = False
        self.go.set()
        self._thread.join(2)
        for c in self.conns:
            c.close()
        self.sock.close()


# ---- the stand-in service (tools/service/service.py)

HERE = os.path.dirname(__file__)
SERVICE = os.path.join(HERE, "..", "..", "tools", "service", "service.py")
MAKE_CERTS = os.path.join(HERE, "..", "..", "tools", "service", "make_certs.sh")
SIM = os.environ.get("RUDOZORI_SIM") or os.path.join(
    HERE, "..", "..", "build", "tools", "sim", "rudozori-sim")

# One undamaged DF17 identification frame (address 4840D6) as a Beast type-3 frame.
FRAME = bytes.fromhex("8D4840D6202CC371C32CE0576098")
BEAST = b"\x1a\x33" + bytes(6) + b"\x80" + FRAME


class Service:
    """The stand-in service on free loopback ports, with its NTP server; when `certs` (a
    make_certs.sh folder) is given, with `streams` listeners of its TLS stream server and, with
    `mlat`, its TLS MLAT server; with `update`, its update download host."""

    def __init__(self, certs=None, streams=1, update=False, mlat=False):
        args = ["/usr/bin/python3", SERVICE, "--upload", "127.0.0.1:0", "--ntp", "127.0.0.1:0",
                "--control", "127.0.0.1:0", "--quiet"]
        if update:
            args += ["--update", "127.0.0.1:0"]
        if certs:
            args += ["--stream", "127.0.0.1:0"] * streams + [
                "--cert", os.path.join(certs, "server.crt"),
                "--key", os.path.join(certs, "server.key")]
            if mlat:
                args += ["--mlat", "127.0.0.1:0"]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)
        self.upload = self.ntp = self.control = self.update = self.mlat_port = None
        self.streams = []  # the stream server's ports
        names = {"upload host": "upload", "NTP": "ntp", "control": "control",
                 "update host": "update"}
        while self.control is None:
            line = self.proc.stdout.readline()
            assert line, "the stand-in service did not start"
            m = re.match(r"service: (upload host|NTP|control|stream server|update host|MLAT) "
                         r"on (\S+)", line)
            if m and m.group(1) == "stream server":
                self.streams.append(int(m.group(2).rsplit(":", 1)[1]))
            elif m and m.group(1) == "MLAT":
                self.mlat_port = int(m.group(2).rsplit(":", 1)[1])
            elif m:
                setattr(self, names[m.group(1)], m.group(2))

    def call(self, method, path, value=None):
        data = None if value is None else json.dumps(value).encode()
        req = urllib.request.Request("http://%s%s" % (self.control, path), data=data,
                                     method=method)
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read())

    def uploads(self):
        return self.call("GET", "/uploads")

    def received(self, kind=None, connection=None):
        """What the MLAT server received: packets of one type, on one connection."""
        return [p for p in self.call("GET", "/mlat/received")
                if (kind is None or p["type"] == kind)
                and (connection is None or p["connection"] == connection)]

    def wait_received(self, kind, timeout, connection=None, count=1):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.received(kind, connection)
            if len(got) >= count:
                return got
            time.sleep(0.2)
        raise AssertionError("no %r packet from the client in %d s" % (kind, timeout))

    def queue(self, *answers):
        self.call("POST", "/answers", list(answers))

    def set_default(self, answer):
        self.call("PUT", "/default", answer)

    def wait_uploads(self, count, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.uploads()
            if len(got) >= count:
                return got
            time.sleep(0.2)
        raise AssertionError("%d uploads after %d s, %d expected" % (
            len(self.uploads()), timeout, count))

    # The stream server.

    def connections(self):
        return self.call("GET", "/stream/connections")

    def scripts(self, *scripts):
        self.call("POST", "/stream/scripts", list(scripts))

    def send(self, *actions):
        return self.call("POST", "/stream/send", list(actions))

    def wait_stream(self, done, timeout, what):
        """Waits until done(connections) is true; returns the connections."""
        deadline = time.monotonic() + timeout
        while True:
            conns = self.connections()
            if done(conns):
                return conns
            if time.monotonic() > deadline:
                raise AssertionError("the stream server never saw %s; it saw:\n%s" % (
                    what, json.dumps([{k: c[k] for k in ("n", "time", "listener", "ended",
                                                         "errors")} | {
                        "frames": [f["type"] for f in c["frames"]]} for c in conns], indent=1)))
            time.sleep(0.2)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)
        self.proc.stdout.close()


@pytest.fixture
def service():
    s = Service()
    yield s
    s.stop()


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    """A test CA and a "localhost" server certificate (ca.crt, server.crt, server.key)."""
    folder = str(tmp_path_factory.mktemp("certs"))
    subprocess.run(["sh", MAKE_CERTS, folder], check=True)
    return folder


def feeder_config(service, port, **extra):
    config = {"tcp_address": "127.0.0.1", "tcp_port": str(port), "upload_host": service.upload,
              "ntp_servers": service.ntp, "service_domains": "localhost"}
    config.update(extra)
    return json.dumps(config)


def start_feeder(start_client, service, port, **extra):
    web = free_port()
    c = start_client(RUN_ARGS + ["--web_port=%d" % web, "--echo_port=%d" % free_port()],
                     config=feeder_config(service, port, **extra))
    c.web = web
    return c


def web_aircraft(client):
    url = "http://127.0.0.1:%d/ajax/aircraft" % client.web
    with urllib.request.urlopen(url, timeout=5) as r:
        return json.loads(r.read())["aircraft"]


@pytest.fixture
def beast():
    """Receivers of the 4840D6 frame: every 0.2 s, or `count` times and then
    nothing (the connection stays open)."""
    made = []

    def make(count=None):
        if count is None:
            r = ScriptedReceiver(BEAST, repeat_every=0.2)
        else:
            # A frame is taken when the next one begins.
            r = ScriptedReceiver(BEAST * count + b"\x1a")
        made.append(r)
        return r

    yield make
    for r in made:
        r.close()
