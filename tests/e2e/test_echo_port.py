"""The echo port from outside: what a receiver sends reaches every local
listener unchanged and in order, and the port goes away with the process."""
import random
import socket
import threading
import time

from conftest import RUN_ARGS, free_port


class HeldReceiver:
    """A TCP receiver that accepts one connection and sends `data` in uneven
    pieces once `go` is set, then keeps the connection open."""

    def __init__(self, data):
        self.data = data
        self.go = threading.Event()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.conn = None
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        self.sock.settimeout(15)
        try:
            self.conn, _ = self.sock.accept()
        except OSError:
            return
        if not self.go.wait(30):
            return
        pieces = random.Random(7)
        at = 0
        while at < len(self.data):
            size = pieces.randint(1, 600)
            self.conn.sendall(self.data[at:at + size])
            at += size
            if pieces.random() < 0.05:
                time.sleep(0.002)

    def close(self):
        self._thread.join(5)
        if self.conn:
            self.conn.close()
        self.sock.close()


def read_exactly(sock, size, timeout=30):
    sock.settimeout(1)
    got = bytearray()
    deadline = time.monotonic() + timeout
    while len(got) < size and time.monotonic() < deadline:
        try:
            piece = sock.recv(65536)
        except socket.timeout:
            continue
        if not piece:
            break
        got += piece
    return bytes(got)


def connect_listener(port, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=2)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def test_receiver_bytes_reach_three_listeners_unchanged_and_in_order(start_client):
    # Every byte value, in an order that makes a lost, doubled or swapped piece visible.
    rng = random.Random(2024)
    data = bytes(rng.randrange(256) for _ in range(300_000))
    rx = HeldReceiver(data)
    echo_port = free_port()
    listeners = []
    try:
        c = start_client(RUN_ARGS + ["--address=127.0.0.1", "--port=%d" % rx.port,
                                     "--data_format=3", "--echo_port=%d" % echo_port])
        c.wait_for("Echo port is now listening on:")
        assert any(m.endswith(":%d" % echo_port) for m in c.messages()
                   if m.startswith("Echo port is now listening on:"))
        c.wait_for("TCP connection established: 127.0.0.1:%d" % rx.port)
        listeners = [connect_listener(echo_port) for _ in range(3)]
        c.wait_for("Echo port accepted a new listener (3 in total)")

        received = [None] * 3
        readers = [threading.Thread(target=lambda i=i: received.__setitem__(
            i, read_exactly(listeners[i], len(data)))) for i in range(3)]
        for r in readers:
            r.start()
        rx.go.set()
        for r in readers:
            r.join(40)
        for i in range(3):
            assert len(received[i]) == len(data), "listener %d got %d bytes" % (
                i, len(received[i]))
            assert received[i] == data, "listener %d" % i

        # A clean stop: the echo port thread leaves, the listeners see the end.
        assert c.stop() == 0
        assert "Echo port is shutting down" in c.messages()
        for s in listeners:
            assert read_exactly(s, 1, timeout=5) == b""
    finally:
        rx.go.set()
        rx.close()
        for s in listeners:
            s.close()
