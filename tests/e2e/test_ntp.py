"""The NTP-corrected clock against the stand-in NTP server on port 123 of its
own loopback addresses: a healthy server's offset is taken over, each faulty
reply is refused with its own message, and a refusing server is backed off."""
import json
import os
import re
import socket
import subprocess
import time

import pytest

from conftest import RUN_ARGS, free_port

STAND_IN = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "service",
                        "ntp_server.py")

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="binding port 123 needs root")


class NtpStandIn:
    def __init__(self, folder, address, *args):
        self.address = address
        self.record = os.path.join(str(folder), "ntp-%s.jsonl" % address)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", STAND_IN, "--address", address, "--port", "123",
             "--record", self.record] + list(args),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline()
        assert "listening on %s:123" % address in line, line + self.proc.stdout.read()

    def requests(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)
        self.proc.stdout.close()


@pytest.fixture
def ntp_stand_in(tmp_path):
    started = []

    def start(address, *args):
        s = NtpStandIn(tmp_path, address, *args)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


def ntp_messages(client):
    """The NTP thread's messages, without the lines other threads write in between."""
    return [m for m in client.messages() if "NTP" in m or m.startswith("\t")]


def start_feeder(start_client, ntp_servers):
    # The receiver port is closed: the client keeps reconnecting, which is fine here.
    args = RUN_ARGS + ["--address=127.0.0.1", "--port=%d" % free_port(),
                       "--web_port=%d" % free_port(), "--echo_port=%d" % free_port()]
    return start_client(args, config=json.dumps({"ntp_servers": ntp_servers}))


def test_sync_takes_over_the_offset_the_server_presents(start_client, ntp_stand_in):
    server = ntp_stand_in("127.0.0.23", "--offset", "3.25")
    c = start_feeder(start_client, "127.0.0.23")
    c.wait_for("NTP sync succeeded with settings:", timeout=10)
    offsets = c.wait_for("\tNTP offset: ")
    m = re.fullmatch(r"\tNTP offset: (-?\d+\.\d{4})s", offsets[0])
    assert m, offsets
    assert abs(float(m.group(1)) - 3.25) <= 0.005, offsets

    messages = ntp_messages(c)
    assert "Performing NTP sync (127.0.0.23)..." in messages
    block = messages.index("NTP sync succeeded with settings:")
    assert messages[block + 1] == "\tStratum: 2", messages[block:block + 6]
    assert not any("invalid" in x or "retrying" in x for x in messages), messages

    requests = server.requests()
    assert len(requests) == 1, requests
    request = requests[0]
    assert (request["leap"], request["version"], request["mode"]) == (3, 4, 3)
    sent = request["transmit_sec"] - 2208988800 + request["transmit_frac"] / 2 ** 32
    assert abs(sent - request["received"]) < 1.0

    # Synced: nothing more is asked for a while.
    time.sleep(2)
    assert len(server.requests()) == 1
    c.stop()
    assert "NTP thread is shutting down" in c.messages()


FAULTS = [
    ("127.0.0.24", "kod", "NTP responded with KoD..."),
    ("127.0.0.25", "bad-mode", "NTP responded with an invalid mode: 5"),
    ("127.0.0.26", "leap3", "NTP responded with an invalid leap indicator value: 3"),
    ("127.0.0.27", "zero-transmit", "NTP received invalid transmit_tm response (zero)"),
    ("127.0.0.28", "ref-ahead", "NTP server reference time ahead of transmit time"),
    ("127.0.0.29", "ref-too-old",
     "NTP server response outside of acceptable reference time (129700.0000)"),
    ("127.0.0.30", "dispersion", "NTP server responded with invalid time dispersion"),
    ("127.0.0.31", "silent", "NTP response error, retrying..."),
]


def test_faulty_replies_are_refused_in_turn_and_backed_off(start_client, ntp_stand_in):
    servers = [ntp_stand_in(address, "--fault", fault) for address, fault, _ in FAULTS]
    addresses = [address for address, _, _ in FAULTS]
    c = start_feeder(start_client, ",".join(addresses))

    # One round over all eight: seven quick refusals and one 5-second silence.
    for _, _, message in FAULTS:
        c.wait_for(message, timeout=25)
    messages = ntp_messages(c)
    for address, fault, message in FAULTS:
        at = messages.index(message)
        # Each attempt names its server first and ends with the verdict.
        attempt = max(i for i in range(at) if messages[i].startswith("Performing NTP sync ("))
        assert messages[attempt] == "Performing NTP sync (%s)..." % address, messages[attempt:at]
        if fault != "silent":
            assert messages[at + 1] == "NTP response was invalid, retrying...", \
                messages[at:at + 2]
    assert not any("NTP sync succeeded" in x for x in messages)

    # Asked once each, in the list's round-robin order from wherever it started.
    firsts = []
    for s in servers:
        got = s.requests()
        assert len(got) >= 1, s.address
        firsts.append((got[0]["received"], s.address))
    order = [address for _, address in sorted(firsts)]
    start = addresses.index(order[0])
    assert order == addresses[start:] + addresses[:start], order

    # The first one refused is asked again only after its 15-second backoff.
    first = servers[addresses.index(order[0])]
    deadline = time.monotonic() + 25
    while len(first.requests()) < 2 and time.monotonic() < deadline:
        time.sleep(0.1)
    again = first.requests()
    assert len(again) >= 2, again
    gap = again[1]["received"] - again[0]["received"]
    assert 15.0 <= gap < 18.0, gap


def test_servers_saved_from_the_web_form_are_used_at_the_restart(start_client, ntp_stand_in):
    old = ntp_stand_in("127.0.0.40", "--offset", "1.0")
    new = ntp_stand_in("127.0.0.41", "--offset", "2.0")
    web_port = free_port()
    args = RUN_ARGS + ["--address=127.0.0.1", "--port=%d" % free_port(),
                       "--web_port=%d" % web_port, "--echo_port=%d" % free_port()]
    c = start_client(args, config=json.dumps({"ntp_servers": "127.0.0.40"}))
    c.wait_for("NTP sync succeeded with settings:")
    assert old.requests() and not new.requests()

    request = ("GET /client/configure?sharecode=e2e-test-code&ntp_servers=127.0.0.41 HTTP/1.1\r\n"
               "Host: rudozori\r\n\r\n").encode()
    deadline = time.monotonic() + 10
    while True:
        try:
            with socket.create_connection(("127.0.0.1", web_port), timeout=5) as s:
                s.sendall(request)
                reply = s.recv(4096)
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)
    assert reply.startswith(b"HTTP/1.1 200"), reply
    c.wait_for("Restarting due to configuration change")
    c.wait_for("NTP servers changed, now using: 127.0.0.41")
    c.wait_for("Performing NTP sync (127.0.0.41)...")
    c.wait_for("NTP sync succeeded with settings:", count=2)
    assert new.requests()
    last = [m for m in c.messages() if m.startswith("\tNTP offset: ")][-1]
    assert abs(float(last[len("\tNTP offset: "):-1]) - 2.0) < 0.1, last
