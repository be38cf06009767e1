"""The MLAT client against the stand-in MLAT server of tools/service/service.py: the simulator
feeds Beast frames with their 12 MHz counter, the service names its MLAT server in the upload
answer, the server asks for aircraft and sends positions back."""
import json
import os
import re
import subprocess
import time
import urllib.request

import pytest

from conftest import RUN_ARGS, SIM, Service, free_port

AVR_RE = re.compile(r"^\*([0-9a-f]{14}|[0-9a-f]{28});$")


@pytest.fixture
def service(certs):
    s = Service(certs, streams=0, mlat=True)
    yield s
    s.stop()


@pytest.fixture
def sim(tmp_path):
    truth = str(tmp_path / "truth.json")
    proc = subprocess.Popen([SIM, "--format", "beast", "--port", "0", "--bind", "127.0.0.1",
                             "--lat", "51.47", "--lon", "-0.45", "--aircraft", "60",
                             "--rate", "1000", "--seed", "3", "--no-horizon", "--truth", truth],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    m = re.search(r"on 127\.0\.0\.1:(\d+) ", proc.stdout.readline())
    assert m
    proc.port = int(m.group(1))
    proc.truth = truth
    yield proc
    proc.terminate()
    proc.wait(5)
    proc.stdout.close()


def start_feeder(start_client, service, sim, certs):
    web = free_port()
    config = {"tcp_address": "127.0.0.1", "tcp_port": str(sim.port),
              "upload_host": service.upload, "ntp_servers": service.ntp,
              "service_domains": "localhost", "tls_ca_file": os.path.join(certs, "ca.crt"),
              "mlat_port": str(service.mlat_port)}
    c = start_client(RUN_ARGS + ["--web_port=%d" % web, "--echo_port=%d" % free_port()],
                     config=json.dumps(config))
    c.web = web
    return c


def ajax(client, what):
    with urllib.request.urlopen("http://127.0.0.1:%d/ajax/%s" % (client.web, what),
                                timeout=5) as r:
        return json.loads(r.read())


def web_aircraft(client):
    listed = ajax(client, "aircraft")["aircraft"]
    return listed if isinstance(listed, dict) else {a["hex"]: a for a in listed}


def first_overview_with_planes(service, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for p in service.received("o_1"):
            if p["packet"]["o_1"].get("planes"):
                return p["packet"]["o_1"]
        time.sleep(0.5)
    raise AssertionError("no overview listing aircraft")


def test_requested_frames_arrive_grouped_and_positions_come_back(start_client, service, sim,
                                                                 certs):
    client = start_feeder(start_client, service, sim, certs)
    client.wait_for("Connected to MLAT server localhost", timeout=30)
    overview = first_overview_with_planes(service)
    assert overview["metadata"][0] == "e2e-test-code"
    assert overview["metadata"][1:3] == [51.47, -0.45]
    assert overview["metadata"][4:7] == [False, True, "5.0.161"]
    assert overview["metadata"][-1] == 1  # Beast

    planes = overview["planes"]
    with_position = [p[0] for p in planes if p[5] and p[2] > 0]
    without_position = [p[0] for p in planes if not p[5]]
    assert len(with_position) >= 2 and without_position, planes
    requested = with_position[:2] + without_position[:1]
    # Nothing is streamed before the server asks.
    time.sleep(4)
    assert service.received("r_1") == []

    asked_at = time.monotonic()
    service.call("POST", "/mlat/aircraft", {"addresses": [int(a, 16) for a in requested]})
    service.wait_received("r_1", 10, count=3)
    time.sleep(3)
    streams = {}
    for p in service.received("r_1"):
        assert p["time"] >= asked_at
        groups = p["packet"]["r_1"]
        assert set(groups) <= set(requested), set(groups) - set(requested)
        for address, messages in groups.items():
            for m in messages:
                assert AVR_RE.match(m[0]), m
                frame = bytes.fromhex(m[0][1:-1])
                if frame[0] >> 3 in (11, 17):  # the address stands in clear
                    assert frame[1:4].hex().upper() == address
                if len(m) == 4:
                    assert abs(m[1] - 51.47) < 5 and abs(m[2] + 0.45) < 8, m
                assert len(m) in (2, 4) and m[-1].isdigit(), m
                streams.setdefault(address, []).append((int(m[-1]), p["wall"]))
    assert set(streams) >= set(with_position[:2]), streams.keys()
    for address, stamps in streams.items():
        counters = [c for c, _ in stamps]
        assert counters == sorted(counters), address
        # A 12 MHz counter: its span matches the wall-clock span of the packets.
        if len(stamps) > 10:
            span = (counters[-1] - counters[0]) / 12e6
            wall = stamps[-1][1] - stamps[0][1]
            assert abs(span - wall) < 4, (address, span, wall)

    # Positions sent back: shown as MLAT for the aircraft without a position of its own,
    # ignored for one with its own; a result stamped 50 s ago is gone some seconds later. The
    # two are picked from the client's view just before the results go out: a slow build may
    # have decoded a position meanwhile for an aircraft the overview listed without one.
    view = web_aircraft(client)
    lone = next(a for a in without_position + list(view)
                if a in view and "lat" not in view[a] and not view[a].get("is_mlat"))
    own = next(a for a in with_position + list(view) if a in view and "lat" in view[a])
    service.call("POST", "/mlat/results", [
        [int(lone, 16), 51.9, -0.1, 12000, 45, 300, 0, time.time() - 50],
        [int(own, 16), 10.0, 10.0, 12000, 45, 300, 0, None]])
    deadline = time.monotonic() + 8
    while time.monotonic() < deadline:
        shown = web_aircraft(client)
        if shown.get(lone, {}).get("is_mlat"):
            break
        time.sleep(0.2)
    assert shown[lone]["is_mlat"] is True
    assert (shown[lone]["lat"], shown[lone]["lon"], shown[lone]["heading"]) == (51.9, -0.1, 45)
    assert shown[own]["is_mlat"] is False and shown[own]["lat"] != 10.0
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and web_aircraft(client)[lone].get("is_mlat"):
        time.sleep(0.5)
    gone = web_aircraft(client)[lone]
    # Its own position may have arrived meanwhile; the MLAT one is gone either way.
    assert gone["is_mlat"] is False and gone.get("lat") != 51.9


def test_reconnection_clears_requests_and_waits(start_client, service, sim, certs):
    client = start_feeder(start_client, service, sim, certs)
    client.wait_for("Connected to MLAT server localhost", timeout=30)
    planes = first_overview_with_planes(service)["planes"]
    # Clock-sync aircraft: their even/odd position pairs go out as they are decoded.
    service.call("POST", "/mlat/aircraft",
                 {"addresses": [int(p[0], 16) for p in planes], "type": "s"})
    sync = service.wait_received("s_1", 15, connection=1, count=3)
    for p in sync:
        values = p["packet"]["s_1"]
        assert len(values) == 9 and values[0] in {p[0] for p in planes}, values
        assert all(isinstance(v, (int, float)) for v in values[1:]), values
        assert values[3] > 1000 and values[7] > 1000 and abs(values[3] - values[7]) < 5000
    assert service.received("r_1") == []

    # Bad packets from the server are dropped with a line; the connection stays.
    service.call("POST", "/mlat/send", {"raw": "101010"})
    service.call("POST", "/mlat/send", {"packet": ["x", []]})
    client.wait_for("Unknown MLAT msg type: 'x'")
    assert service.call("GET", "/mlat/status")["connected"] == 1

    # Closed while sync packets flow.
    closed_at = time.monotonic()
    service.call("POST", "/mlat/close", {})
    client.wait_for("Disconnected from MLAT server: localhost")
    first = service.wait_received("o_1", 20, connection=2)[0]
    assert first["time"] - closed_at >= 5
    # The new connection streams nothing until the server asks again.
    time.sleep(5)
    assert service.received("r_1", connection=2) == []
    assert service.received("s_1", connection=2) == []
    service.call("POST", "/mlat/aircraft", {"addresses": [int(p[0], 16) for p in planes]})
    service.wait_received("r_1", 10, connection=2)


def test_a_silent_mlat_server_does_not_hold_up_the_receiver(start_client, service, sim, certs):
    client = start_feeder(start_client, service, sim, certs)
    client.wait_for("Connected to MLAT server localhost", timeout=30)
    planes = first_overview_with_planes(service)["planes"]
    service.call("POST", "/mlat/aircraft", {"addresses": [int(p[0], 16) for p in planes]})
    service.wait_received("r_1", 10)

    def frames_over(seconds):
        before = ajax(client, "stats")["total_modes_packets"]
        time.sleep(seconds)
        return (ajax(client, "stats")["total_modes_packets"] - before) / seconds

    normal = frames_over(4)
    service.call("POST", "/mlat/silence", {"on": True})
    silent = frames_over(12)
    assert normal > 300 and silent > 0.8 * normal, (normal, silent)
