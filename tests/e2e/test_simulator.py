"""The client fed by the traffic simulator: what the client shows on /ajax/aircraft must be
what the simulator says it transmitted (its ground truth), and the simulator must be
reproducible byte for byte.

The simulator's truth tells, per aircraft, the callsign, the squawk, the last position it
transmitted undamaged (with the exact decode of its CPR fields) and the last altitude it
encoded into any frame. The client believes less than it hears, by its own rules: a
callsign counts only on its 4th identical extended-squitter report in a row (14th when it
only comes from Comm-B replies), a squawk on its 5th, and once an aircraft has a position
the altitudes of surveillance replies are ignored. So the test also reads the very bytes
the client received (the simulator's output is a function of its options) and counts, per
aircraft, the reports that the client's rules see."""
import json
import math
import os
import socket
import subprocess
import time
import urllib.request

import pytest

from conftest import free_port

SIM = os.environ.get("RUDOZORI_SIM") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "tools", "sim", "rudozori-sim")

RECEIVER_LAT, RECEIVER_LON = 51.4700, -0.4543

# 20 s of live-like traffic at 2,000 frames/s from 90 aircraft (enough for an airport
# vehicle, which sends no squawk, and a few aircraft with Mode S but no ADS-B). Garbage
# bytes are off here: a garbage burst that ends in 0x1A legitimately swallows the next frame
# (the receiver cannot tell), which the truth cannot know about. Bit errors stay on (1 % of
# the frames): parity must drop them.
# Every aircraft is heard (no radio horizon): each one is compared with what it sent.
TRAFFIC = ["--aircraft", "90", "--seed", "20251", "--rate", "2000", "--garbage", "0",
           "--no-horizon"]
FRAMES = 40000


def sim_args(*extra):
    return [SIM, "--quiet"] + TRAFFIC + list(extra)


# --- an independent reading of the bytes the client received ------------------------------

def crc_table():
    table = []
    for byte in range(256):
        crc = byte << 16
        for _ in range(8):
            crc = ((crc << 1) ^ 0xFFF409) if crc & 0x800000 else crc << 1
        table.append(crc & 0xFFFFFF)
    return table


CRC_TABLE = crc_table()


def parity_residual(frame):
    crc = 0
    for b in frame[:-3]:
        crc = ((crc << 8) & 0xFFFFFF) ^ CRC_TABLE[(crc >> 16) ^ b]
    return crc ^ int.from_bytes(frame[-3:], "big")


def beast_frames(data):
    """Yields (type, payload) of every Beast frame; the stream has no garbage."""
    i, n = 0, len(data)
    sizes = {0x31: 2, 0x32: 7, 0x33: 14}
    while i < n:
        assert data[i] == 0x1A and data[i + 1] in sizes, "lost Beast framing at byte %d" % i
        kind, want = data[i + 1], 7 + sizes[data[i + 1]]
        i += 2
        body = bytearray()
        while len(body) < want:
            b = data[i]
            i += 2 if b == 0x1A else 1  # an escaped 0x1A is doubled
            body.append(b)
        yield kind, bytes(body[7:])


def gillham_altitude(ac13):
    """Feet of a 13-bit altitude code without the Q bit (100-ft Gillham), or None."""
    bit = lambda pos: (ac13 >> pos) & 1  # noqa: E731
    c1, a1, c2, a2, c4, a4 = bit(12), bit(11), bit(10), bit(9), bit(8), bit(7)
    b1, b2, d2, b4, d4 = bit(5), bit(3), bit(2), bit(1), bit(0)
    gray500 = [d2, d4, a1, a2, a4, b1, b2, b4]
    n500, acc = 0, 0
    for g in gray500:
        acc ^= g
        n500 = (n500 << 1) | acc
    acc, n100 = 0, 0
    for g in (c1, c2, c4):
        acc ^= g
        n100 = (n100 << 1) | acc
    if n100 in (0, 5, 6):
        return None
    if n100 == 7:
        n100 = 5
    if n500 % 2:
        n100 = 6 - n100
    return n500 * 500 + n100 * 100 - 1300


def ac12_altitude(ac12):
    if ac12 & 0x10:  # Q bit: 25-ft steps
        return (((ac12 & 0xFE0) >> 1) | (ac12 & 0xF)) * 25 - 1000
    return gillham_altitude(((ac12 & 0xFC0) << 1) | (ac12 & 0x3F))


class Heard:
    """What the client's rules see of one aircraft, in the order it was sent."""

    def __init__(self):
        self.callsign_reports = []  # ("es" or "commb", text)
        self.squawk_reports = 0
        self.positions = {"even": 0, "odd": 0}
        self.airborne_position_altitude = None


def callsign_text(mb6):
    chars = "#ABCDEFGHIJKLMNOPQRSTUVWXYZ##### ###############0123456789######"
    bits = int.from_bytes(mb6, "big")
    return "".join(chars[(bits >> (42 - 6 * k)) & 0x3F] for k in range(8)).strip()


def read_stream(frames, known):
    """Per address, what the undamaged frames carried."""
    heard = {}
    for kind, frame in frames:
        if kind == 0x31:
            continue  # Mode A/C: no address
        df = frame[0] >> 3
        residual = parity_residual(frame)
        if df in (17, 18):
            if residual != 0:
                continue
            address = int.from_bytes(frame[1:4], "big")
        elif df in (5, 21, 20):
            address = residual  # address/parity overlay
            if address not in known:
                continue  # damaged
        else:
            continue
        h = heard.setdefault(address, Heard())
        if df in (5, 21):
            h.squawk_reports += 1
        if df in (20, 21) and frame[4] == 0x20:
            h.callsign_reports.append(("commb", callsign_text(frame[5:11])))
        if df not in (17, 18):
            continue
        me = frame[4:11]
        tc = me[0] >> 3
        if 1 <= tc <= 4:
            h.callsign_reports.append(("es", callsign_text(me[1:7])))
        elif 5 <= tc <= 18:
            h.positions["odd" if me[2] & 0x04 else "even"] += 1
            if tc >= 9:
                h.airborne_position_altitude = ac12_altitude((me[1] << 4) | (me[2] >> 4))
        elif tc == 28 and (me[0] & 7) == 1:
            if ((me[1] << 8) | me[2]) & 0x1FFF:
                h.squawk_reports += 1
    return heard


def callsign_confirmed(reports):
    """True when the client's rule has believed the (single) callsign of these reports."""
    for k, (source, _) in enumerate(reports, start=1):
        if k >= (4 if source == "es" else 14):
            return True
    return False


def metres(lat0, lon0, lat1, lon1):
    p0, p1 = math.radians(lat0), math.radians(lat1)
    dlat, dlon = p1 - p0, math.radians(lon1 - lon0)
    a = math.sin(dlat / 2) ** 2 + math.cos(p0) * math.cos(p1) * math.sin(dlon / 2) ** 2
    return 2 * 6371000 * math.asin(math.sqrt(a))


# --- the client ---------------------------------------------------------------------------

def get_json(port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=5) as r:
        return json.load(r)


def demo_config(sim_port):
    return json.dumps({"tcp_address": "127.0.0.1", "tcp_port": str(sim_port),
                       "data_format": "1", "connection_type": "1", "sharecode": "e2e-sim",
                       "latitude": "%.4f" % RECEIVER_LAT, "longitude": "%.4f" % RECEIVER_LON})


def serve_sim(tmp_path, *extra, traffic=None):
    """Starts the simulator on a free loopback port (with TRAFFIC unless `traffic` is given);
    returns (process, port)."""
    if traffic is None:
        args = sim_args("--port", "0")
    else:
        args = [SIM, "--quiet", "--port", "0"] + traffic
    proc = subprocess.Popen(args + list(extra), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, cwd=str(tmp_path))
    line = proc.stdout.readline()
    assert line.startswith("rudozori-sim: serving beast on 127.0.0.1:"), line
    return proc, int(line.split("127.0.0.1:")[1].split()[0])


def frame_address(kind, frame):
    """The address a frame carries (overlaid on its parity for replies); None for Mode A/C."""
    if kind == 0x31:
        return None
    if frame[0] >> 3 in (11, 17, 18):
        return int.from_bytes(frame[1:4], "big")
    return parity_residual(frame)


@pytest.fixture
def sim_processes():
    started = []
    yield started
    for p in started:
        if p.poll() is None:
            p.terminate()
            p.wait(5)
        if p.stdout:
            p.stdout.close()


def feed_client(tmp_path, start_client, sim_processes, frames, traffic=None):
    """Starts a client on a simulator that sends `frames` frames and leaves once every one was
    written to the client; returns (the simulator's truth file, the client's web port)."""
    truth_path = str(tmp_path / "truth.json")
    sim, sim_port = serve_sim(tmp_path, "--frames", str(frames), "--truth", truth_path,
                              traffic=traffic)
    sim_processes.append(sim)
    web_port = free_port()
    client = start_client(["--web_port=%d" % web_port, "--echo_port=%d" % free_port()],
                          config=demo_config(sim_port))
    client.wait_for("TCP connection established: 127.0.0.1:%d" % sim_port)
    assert sim.wait(90) == 0
    with open(truth_path) as f:
        return json.load(f), web_port


def test_client_shows_what_the_simulator_transmitted(tmp_path, start_client, sim_processes):
    truth, web_port = feed_client(tmp_path, start_client, sim_processes, FRAMES)
    expected = {address.upper(): t for address, t in truth["aircraft"].items()}

    # The same options always give the same bytes: this is what the client read, plus one
    # frame more (see below).
    stream_path = str(tmp_path / "stream.bin")
    subprocess.run(sim_args("--output", stream_path, "--frames", str(FRAMES + 1)), check=True)
    with open(stream_path, "rb") as f:
        frames = list(beast_frames(f.read()))
    assert len(frames) == FRAMES + 1

    # A Beast frame has no end marker: the client completes a frame when the next one begins,
    # so the last frame sent is still pending. And the simulator looks one frame ahead (to
    # know when it is due); its truth already counts that frame although it was never sent.
    # The truth's last position of the aircraft of these two frames may be newer than what
    # the client saw, so their positions are not compared.
    assert truth["frames"] in (FRAMES, FRAMES + 1)
    processed = frames[:FRAMES - 1]
    unseen = {frame_address(kind, frame) for kind, frame in frames[FRAMES - 1:]}
    heard = read_stream(processed, {int(a, 16) for a in expected})

    # Every frame processed is counted exactly once: accepted Mode S, refused by parity,
    # or Mode A/C.
    deadline = time.monotonic() + 10
    while True:
        stats = get_json(web_port, "/ajax/stats")
        counted = (stats["total_modes_packets"] + stats["total_modes_crc_bad"]
                   + stats["total_modeac_packets"])
        if counted >= FRAMES - 1 or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert counted == FRAMES - 1, stats
    assert stats["total_modeac_packets"] == sum(1 for kind, _ in processed if kind == 0x31)
    assert stats["total_modes_crc_bad"] > 0, "the bit errors never reached the parity check"

    view = get_json(web_port, "/ajax/aircraft")["aircraft"]
    # Damaged frames never make aircraft that do not exist.
    assert set(view) <= set(expected), sorted(set(view) - set(expected))

    with_positions = replies_only = 0
    for address, t in sorted(expected.items()):
        h = heard[int(address, 16)]
        shown = view.get(address)
        assert shown is not None, "aircraft %s is missing" % address
        where = "%s (%s, truth %s)" % (address, shown, t)
        complete = int(address, 16) not in unseen

        # Every report repeats the same callsign, so the count alone decides.
        assert {text for _, text in h.callsign_reports} <= {t["callsign"]}, where
        if callsign_confirmed(h.callsign_reports):
            assert shown.get("callsign") == t["callsign"], where
        elif "callsign" in shown:
            assert shown["callsign"] == t["callsign"], where

        if t["squawk"] is None:  # an airport vehicle
            assert "squawk" not in shown, where
        elif h.squawk_reports >= 5:
            assert shown.get("squawk") == t["squawk"], where

        last = t["last_position"]
        if last is None:
            # Mode S without ADS-B: no position, and every altitude reply counts.
            assert t["transport"] == "modes", where
            assert "lat" not in shown, where
            if complete:
                assert shown.get("altitude") == t["altitude_transmitted"], where
            replies_only += 1
            continue

        if h.positions["even"] and h.positions["odd"]:
            assert "lat" in shown and "lon" in shown, where
        if "lat" in shown and complete:
            error = metres(shown["lat"], shown["lon"], last["lat"], last["lon"])
            assert error <= 20.0, "%s: %.1f m from the last transmitted position" % (where, error)

        if last["surface"]:
            # On the ground the client reports altitude 0, whatever the replies said.
            assert shown.get("altitude", 0) == 0, where
        else:
            # The last extended-squitter position's altitude; later surveillance replies
            # do not count once the aircraft has a position.
            assert shown.get("altitude") == h.airborne_position_altitude, where
        with_positions += 1
    # The seed was chosen so that this traffic has every kind of transmitter and aircraft on
    # the ground as well as in the air.
    kinds = {t["transport"] for t in expected.values()}
    assert kinds == {"adsb", "adsr", "tisb", "modes", "vehicle"}, kinds
    assert any(t["last_position"] and t["last_position"]["surface"] for t in expected.values())
    assert replies_only > 0 and with_positions > 0


def test_same_seed_gives_the_same_bytes(tmp_path, sim_processes):
    def output(name, *extra):
        path = str(tmp_path / name)
        subprocess.run(sim_args("--output", path, "--frames", "20000") + list(extra),
                       check=True)
        with open(path, "rb") as f:
            return f.read()

    first = output("a.bin")
    assert len(first) > 20000 * 10
    assert output("b.bin") == first
    assert output("c.bin", "--seed", "20252") != first

    # Served over TCP, the stream is the same bytes as written into a file.
    sim, port = serve_sim(tmp_path, "--frames", "20000", "--rate", "0")
    sim_processes.append(sim)
    received = bytearray()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            received += piece
    assert sim.wait(10) == 0
    rate_free = output("d.bin", "--rate", "0")
    assert bytes(received) == rate_free


def radio_horizon_nm(altitude_ft, antenna_ft):
    return 1.23 * (math.sqrt(max(altitude_ft, 0)) + math.sqrt(antenna_ft))


def test_nothing_is_heard_from_beyond_the_radio_horizon(tmp_path, start_client, sim_processes):
    # A wide sky, most of it beyond the horizon of a 100 ft antenna for the lower levels.
    truth, web_port = feed_client(tmp_path, start_client, sim_processes, 60000, traffic=[
        "--radius", "400", "--aircraft", "150", "--seed", "5", "--antenna-height", "100"])
    assert truth["antenna_height_ft"] == 100
    time.sleep(1)
    view = get_json(web_port, "/ajax/aircraft")["aircraft"]

    positions = 0
    for address, shown in view.items():
        if "lat" not in shown or "altitude" not in shown:
            continue
        positions += 1
        range_nm = metres(RECEIVER_LAT, RECEIVER_LON, shown["lat"], shown["lon"]) / 1852
        # The altitude shown may be a second younger than the position.
        horizon = radio_horizon_nm(shown["altitude"] + 100, 100)
        assert range_nm <= horizon + 0.5, "%s heard at %.1f NM, %d ft: horizon %.1f NM" % (
            address, range_nm, shown["altitude"], horizon)
    assert positions >= 20
    # Part of the sky was out of view: aircraft the client never heard.
    out_of_view = {a.upper() for a, t in truth["aircraft"].items() if not t["in_view"]}
    assert len(out_of_view) >= 20 and not out_of_view <= set(view)
    assert len(view) < len(truth["aircraft"])
