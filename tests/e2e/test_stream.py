"""The stream channel end to end: the real client, sent to the stand-in's TLS stream server
(tools/service/stream_server.py) by an upload answer, against a server that decodes every
frame with the schema and answers as each test scripts it."""
import os
import re
import subprocess
import time

import pytest

from conftest import FRAME, SIM, ScriptedReceiver, Service, start_feeder, web_aircraft


@pytest.fixture
def stream_service(certs):
    s = Service(certs, streams=2)
    yield s
    s.stop()


def stream_feeder(start_client, service, certs, source_port, first_answer_only=False, **extra):
    """A client whose upload answer names the stream server's first listener: every answer, or
    only the first one (the later ones name nothing)."""
    answer = {"body": {"success": True, "payload": {
        "tls_server": "localhost", "tls_server_port": str(service.streams[0])}}}
    if first_answer_only:
        service.queue(answer)
    else:
        service.set_default(answer)
    return start_feeder(start_client, service, source_port,
                        tls_ca_file=os.path.join(certs, "ca.crt"), **extra)


class Simulator:
    def __init__(self, aircraft):
        self.proc = subprocess.Popen(
            [SIM, "--format", "beast", "--port", "0", "--bind", "127.0.0.1", "--lat", "51.47",
             "--lon", "-0.45", "--aircraft", str(aircraft), "--no-horizon"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        m = re.search(r"on 127\.0\.0\.1:(\d+) ", self.proc.stdout.readline())
        assert m, "the simulator did not start"
        self.port = int(m.group(1))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)
            self.proc.stdout.close()


@pytest.fixture
def simulator():
    made = []

    def make(aircraft):
        s = Simulator(aircraft)
        made.append(s)
        return s

    yield make
    for s in made:
        s.stop()


def crc24(data):
    r = 0
    for b in data:
        r ^= b << 16
        for _ in range(8):
            r <<= 1
            if r & 0x1000000:
                r ^= 0x1FFF409
    return r & 0xFFFFFF


def beast_identification(address):
    """FRAME's identification message from another address, as a Beast type-3 frame."""
    body = FRAME[:1] + address.to_bytes(3, "big") + FRAME[4:11]
    wire = body + crc24(body).to_bytes(3, "big")
    return b"\x1a\x33" + bytes(6) + b"\x80" + wire.replace(b"\x1a", b"\x1a\x1a")


def frames(conn, *types):
    return [f for f in conn["frames"] if f["type"] in types]


def items(conn):
    """(time, item) of every aircraft in every batch of the connection."""
    return [(f["time"], item) for f in frames(conn, "H")
            for item in f["message"].get("C2S_UploadPayload_Item", [])]


def test_batches_follow_authorisation_and_carry_the_client_view(
        start_client, stream_service, certs, simulator):
    sim = simulator(20)
    stream_service.scripts({"auth": {"delay": 3}})
    c = stream_feeder(start_client, stream_service, certs, sim.port, aircraft_timeout="120")
    stream_service.wait_stream(lambda cs: cs and len(frames(cs[0], "H")) >= 2, 45, "two batches")
    # Settings from the server: metadata on demand.
    stream_service.send({"do": "send", "type": "D",
                         "message": {"lock_config": False, "send_metadata": True}})
    stream_service.wait_stream(
        lambda cs: frames(cs[0], "H")[-1]["time"] - frames(cs[0], "H")[0]["time"] >= 11 and
        frames(cs[0], "C"), 30, "batches over 11 s and metadata")
    sim.stop()
    # What changed last becomes due within the rate of 10 s.
    time.sleep(12)
    conn = stream_service.connections()[0]
    view = web_aircraft(c)

    assert len(stream_service.connections()) == 1
    assert conn["errors"] == [] and conn["discarded"] == 0, conn["errors"]
    assert all(f["error"] is None for f in conn["frames"]), [f["error"] for f in conn["frames"]]
    authorised = conn["sent"][0]["time"]
    assert conn["sent"][0]["hex"].startswith("100242")  # the B answer
    assert authorised - conn["time"] >= 3
    assert [f["type"] for f in conn["frames"] if f["time"] < authorised] == ["A"]
    request = frames(conn, "A")[0]["message"]
    meta = request["metadata"]
    assert request["sharecode"] == "e2e-test-code"
    assert (meta["client_version"], meta["client_architecture"]) == ("5.0.161", "linux")
    assert (meta["client_lat"], meta["client_lon"], meta["client_data_format"]) == (51.47, -0.45, 1)
    assert meta["client_time"]["sync_state"] != 0
    assert abs(meta["client_time"]["client_time"] - conn["wall"]) <= 2
    assert "client_polar_data" not in meta
    on_demand = frames(conn, "C")
    assert len(on_demand) == 1 and "client_polar_data" not in on_demand[0]["message"]
    assert on_demand[0]["message"]["client_lat"] == 51.47
    for f in frames(conn, "H"):
        wall = conn["wall"] + f["time"] - conn["time"]
        assert abs(f["message"]["client_time"] - wall) <= 2

    # Each aircraft at most once per 10 s; the fields the server collected are the client's.
    seen = {}
    merged = {}
    for t, item in items(conn):
        seen.setdefault(item["decimal_adshex"], []).append(t)
        merged.setdefault(item["decimal_adshex"], {}).update(item)
    for address, times in seen.items():
        gaps = [b - a for a, b in zip(times, times[1:])]
        assert all(g >= 9 for g in gaps), ("%06X" % address, gaps)
    assert {"%06X" % a for a in merged} == set(view)
    compared = 0
    for address, sent in merged.items():
        shown = view["%06X" % address]
        for name in ("callsign", "altitude", "lat", "lon", "speed", "heading", "vert_rate",
                     "is_on_ground"):
            if name in shown:
                assert sent.get(name) == shown[name], ("%06X" % address, name, sent, shown)
        if "squawk" in shown:
            assert "%04x" % sent["squawk"] == shown["squawk"], (sent, shown)
        compared += "lat" in shown and "callsign" in shown
    assert compared >= 5, (compared, view)


def test_an_aircraft_rate_of_its_own_is_honoured(start_client, stream_service, certs, simulator):
    sim = simulator(10)
    stream_feeder(start_client, stream_service, certs, sim.port)
    conn = stream_service.wait_stream(lambda cs: cs and items(cs[0]), 45, "a batch")[0]
    slow = items(conn)[0][1]["decimal_adshex"]
    stream_service.send({"do": "send", "type": "J", "message": {
        "aircraft_upload": [{"decimal_adshex": slow, "upload_rate": 30}]}})
    rate_sent = stream_service.connections()[0]["sent"][-1]["time"]
    conn = stream_service.wait_stream(
        lambda cs: any(t > rate_sent and i["decimal_adshex"] == slow for t, i in items(cs[0])),
        40, "the aircraft again after its new rate")[0]

    before = [t for t, i in items(conn) if i["decimal_adshex"] == slow and t < rate_sent]
    after = [(t, i) for t, i in items(conn) if i["decimal_adshex"] == slow and t > rate_sent]
    assert 29 <= after[0][0] - before[-1] <= 34, (before, after)
    assert after[0][1]["upload_rate"] == 30
    # The others keep the global rate of 10 s.
    others = {}
    for t, i in items(conn):
        if i["decimal_adshex"] != slow and t > rate_sent:
            others.setdefault(i["decimal_adshex"], []).append(t)
    assert others
    for times in others.values():
        assert all(9 <= b - a <= 14 for a, b in zip(times, times[1:])), times
    assert max(len(times) for times in others.values()) >= 2


def test_refusal_delays_reconnection_and_a_closing_server_is_retried_with_a_pause(
        start_client, stream_service, certs, beast):
    stream_service.scripts(
        {"auth": "close"},
        {"auth": {"is_authorised": False, "authentication_error": {
            "error_reason": "share code unknown", "retry_time": 20}},
         "actions": [{"do": "wait", "seconds": 2}, {"do": "close"}]})
    c = stream_feeder(start_client, stream_service, certs, beast().port)
    conns = stream_service.wait_stream(lambda cs: len(cs) >= 3 and frames(cs[2], "H"), 70,
                                       "a third connection with a batch")
    closed, refused, accepted = conns[:3]
    assert len(conns) == 3
    assert [f["type"] for f in closed["frames"]] == ["A"]
    # Nothing more once refused (the client may leave at once or wait for the server to close).
    assert [f["type"] for f in refused["frames"]] == ["A"]
    assert refused["ended"] in ("closed by the script", "the client closed the connection")
    # A server that closes at once is not retried in a tight loop.
    assert refused["time"] - closed["time"] >= 1
    # The refusal holds the next attempt back 20 s from the previous one.
    assert 19.8 <= accepted["time"] - refused["time"] <= 23, accepted["time"] - refused["time"]
    assert frames(accepted, "A")[0]["time"] < frames(accepted, "H")[0]["time"]
    messages = c.messages()
    assert "Authentication failed with error: share code unknown" in messages
    assert "Streaming data proxy set authentication status to: Blocked" in messages
    assert "Streaming data proxy set authentication status to: Authenticated" in messages


def test_a_stalled_tls_record_ends_the_connection_and_settings_move_the_client(
        start_client, stream_service, certs, beast):
    other = stream_service.streams[1]
    stream_service.scripts(
        {"actions": [{"do": "wait_for", "type": "H"}, {"do": "partial_record", "bytes": 3}]},
        {"actions": [{"do": "send", "type": "D", "message": {
            "lock_config": False, "tls_endpoint_tcp_address": "localhost",
            "tls_endpoint_tls_port": str(other)}}]})
    c = stream_feeder(start_client, stream_service, certs, beast().port)
    conns = stream_service.wait_stream(lambda cs: len(cs) >= 3 and frames(cs[2], "H"), 80,
                                       "a batch on the other listener")
    stalled, moved, new = conns[:3]
    # Three bytes of a record's header, then nothing: the client's read time-out of 30 s.
    stalled_at = stalled["sent"][-1]["time"]
    assert stalled["ended"] == "the client closed the connection", stalled["ended"]
    assert 25 <= stalled["ended_time"] - stalled_at <= 35, stalled["ended_time"] - stalled_at
    assert moved["time"] - stalled["ended_time"] <= 10
    # The server change: the client leaves and connects to the new address.
    assert moved["listener"].endswith(":%d" % stream_service.streams[0])
    assert moved["ended"] == "the client closed the connection", moved["ended"]
    assert new["listener"].endswith(":%d" % other)
    assert new["time"] - moved["sent"][-1]["time"] <= 10
    assert len(conns) == 3
    c.wait_for("Streaming data proxy restarting due to server change", timeout=1)


def test_six_failed_connections_fall_back_to_http(start_client, stream_service, certs, beast):
    stream_service.call("PUT", "/stream/default", {"close_at_once": True})
    c = stream_feeder(start_client, stream_service, certs, beast().port, first_answer_only=True)
    uploads = stream_service.wait_uploads(2, timeout=75)
    conns = stream_service.connections()
    assert len(conns) == 6, [x["time"] for x in conns]
    assert all(x["ended"] == "closed by the script before the TLS handshake" for x in conns)
    assert uploads[0]["time"] < conns[0]["time"] and conns[-1]["time"] < uploads[1]["time"]
    gaps = [b["time"] - a["time"] for a, b in zip(conns, conns[1:])]
    assert all(4.5 <= g <= 8 for g in gaps), gaps
    failed = "Failed to connect to streaming data proxy server: localhost:%d" % (
        stream_service.streams[0])
    assert c.messages().count(failed) == 6


# Messages from the server, each cut and packed differently; `value` makes its effect visible.
def metadata(value, reg="G-ABCD", type_="B744"):
    return {"type": "E", "message": {"plane_meta_data": [
        {"decimal_adshex": 0x4840D6, "reg": reg, "flight_number": value, "type": type_}]}}


SECOND = 0x3C6444
SERVER_FRAMES = [
    # name, actions, what the view shows for 4840D6 (reg, flightno, type)
    ("DLE bytes inside and at the end of the payload",
     [dict(metadata("T1", reg="G-\x10\x10X", type_="B7\x10"), do="send")],
     ("G-\x10\x10X", "T1", "B7\x10")),
    ("garbage before a frame",
     [{"do": "write", "parts": [{"garbage": 64}, metadata("T2")]}], ("G-ABCD", "T2", "B744")),
    ("a broken frame's start before a frame",
     [{"do": "write", "parts": [{"hex": "10024410ab"}, metadata("T3")]}],
     ("G-ABCD", "T3", "B744")),
    ("a frame in three TLS records",
     [{"do": "write", "parts": [metadata("T4")], "pieces": [4, 9], "interval": 0.3}],
     ("G-ABCD", "T4", "B744")),
    ("a TLS record in three TCP writes",
     [{"do": "write", "parts": [metadata("T5")], "pieces": [3, 20], "interval": 0.3,
       "layer": "tcp"}], ("G-ABCD", "T5", "B744")),
    ("two frames in one record",
     [{"do": "write", "parts": [
         {"type": "E", "message": {"plane_meta_data": [{"decimal_adshex": SECOND, "reg": "T6"}]}},
         metadata("T6")]}], ("G-ABCD", "T6", "B744")),
]


def test_server_frames_arrive_whatever_their_cut(start_client, stream_service, certs):
    src = ScriptedReceiver(lambda: (beast_identification(0x4840D6) +
                                    beast_identification(SECOND)), repeat_every=0.2)
    try:
        c = stream_feeder(start_client, stream_service, certs, src.port)
        stream_service.wait_stream(lambda cs: cs and items(cs[0]), 45, "a batch")
        for name, actions, expected in SERVER_FRAMES:
            stream_service.send(*actions)
            deadline = time.monotonic() + 5
            while True:
                shown = web_aircraft(c)["4840D6"]
                if (shown["reg"], shown["flightno"], shown["type"]) == expected:
                    break
                assert time.monotonic() < deadline, (name, shown)
                time.sleep(0.1)
        assert web_aircraft(c)["3C6444"]["reg"] == "T6"
        # The DLE bytes went out doubled.
        conn = stream_service.connections()[0]
        wire = conn["sent"][1]["hex"]
        assert "472d1010101058" in wire and wire.endswith("2a034237101010" + "03"), wire

        # 2 KB in one record is taken in one go, not 255 bytes per pass.
        many = [{"decimal_adshex": 0x100000 + i, "route": "AAAA-BBBB-CCCC-DDDD"}
                for i in range(80)]
        many.append({"decimal_adshex": 0x4840D6, "reg": "BIG", "flight_number": "T7"})
        start = time.monotonic()
        stream_service.send({"do": "send", "type": "E", "message": {"plane_meta_data": many}})
        assert stream_service.connections()[0]["sent"][-1]["length"] >= 2048
        while web_aircraft(c)["4840D6"]["flightno"] != "T7":
            assert time.monotonic() - start < 1.5, "the large message took too long"
            time.sleep(0.05)
        assert len(stream_service.connections()) == 1
        assert "Unrecognized streaming packet type" not in "".join(c.messages())
    finally:
        src.close()
