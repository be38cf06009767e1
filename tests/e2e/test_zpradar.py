"""The ZP Radar board (data_format 8) played by tools/board/zpradar_board.py on a pseudo-terminal
(the client's serial port) or on TCP, and a Radarcape's GPS port (data_format 7) played by the
same simulator: GPS validity, the board's commands, the firmware update, satellites, MLAT times."""
import json
import os
import re
import subprocess
import time
import urllib.request

import pytest

from conftest import RUN_ARGS, SIM, Service, free_port

HERE = os.path.dirname(__file__)
BOARD = os.path.join(HERE, "..", "..", "tools", "board", "zpradar_board.py")
IMAGES = os.path.join(HERE, "..", "data", "zpradar")
SHARECODE = "e2e-test-code"


class Board:
    """One board simulator process; `call` speaks to its control interface."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", BOARD, "--control", "127.0.0.1:0", "--sim", SIM] + list(args),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.info = {}
        while True:
            line = self.proc.stdout.readline()
            assert line, "the board simulator did not start"
            m = re.match(r"board: (\w+)(?: (\S+))?", line)
            if m and m.group(1) == "ready":
                break
            if m:
                self.info[m.group(1)] = m.group(2)

    def call(self, method, path, value=None):
        data = None if value is None else json.dumps(value).encode()
        req = urllib.request.Request("http://%s%s" % (self.info["control"], path), data=data,
                                     method=method)
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def state(self):
        return self.call("GET", "/state")

    def script(self, **changes):
        self.call("POST", "/script", changes)

    def commands(self, since=0.0):
        return [c["hex"] for c in self.call("GET", "/commands?since=%f" % since)]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


@pytest.fixture
def boards():
    made = []

    def make(*args):
        b = Board(*args)
        made.append(b)
        return b

    yield make
    for b in made:
        b.stop()


def wait_until(check, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError("never: " + what)


def get(client, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (client.web, path), timeout=5) as r:
        body = r.read()
        return json.loads(body) if body else None


def start_zpradar_client(start_client, board, tmp_path, **extra):
    if "pty" in board.info:
        config = {"connection_type": "2", "serial_address": board.info["pty"]}
    else:
        host, port = board.info["tcp"].rsplit(":", 1)
        config = {"connection_type": "1", "tcp_address": host, "tcp_port": port}
    config.update({"data_format": "8", "select_timeout": "3"}, **extra)
    web = free_port()
    c = start_client(RUN_ARGS + ["--web_port=%d" % web, "--echo_port=%d" % free_port()],
                     config=json.dumps(config))
    c.web = web
    return c


def gps_valid(client):
    return get(client, "/ajax/config").get("gps_valid")


def test_serial_board_gps_validity_commands_and_status(start_client, boards, tmp_path):
    board = boards("--pty", str(tmp_path / "board.tty"), "--aircraft", "20", "--rate", "200")
    board.script(gps_led=2)  # acquiring satellites
    client = start_zpradar_client(start_client, board, tmp_path, watchdog_timeout="2")
    # The board starts in its boot loader; without a firmware image it is booted at once.
    client.wait_for("no firmware image is configured, booting the board")
    client.wait_for("Setting watchdog timeout to: 120")
    wait_until(lambda: board.state()["mode"] == "app", 10, "the board left its boot loader")
    # Once per connection: the watchdog (2 min) with Mode A/C on.
    wait_until(lambda: board.commands().count("c000007800000007") == 1, 10, "watchdog set")
    assert board.state()["watchdog_seconds"] == 120
    assert {"1c01", "1f"} <= set(board.commands())

    # Acquiring: not valid, whatever else the GPS says.
    time.sleep(2.5)
    assert gps_valid(client) == "0"
    status = get(client, "/ajax/zpradar/stats")
    assert status["gps_status_led"] == 2 and status["watchdog_timeout"] == 120
    assert status["gps_hardware_id"] == "ResolutionSMT 360"
    assert (status["app_major"], status["app_minor"], status["app_build"]) == (1, 5, 2)
    board.script(gps_led=5)
    client.wait_for("GPS: All OK")
    wait_until(lambda: gps_valid(client) == "1", 10, "GPS valid")
    # An open antenna withdraws it; the location of a valid fix is the board's.
    board.script(minor_alarms=2, lat=52.0, lon=1.0)
    wait_until(lambda: gps_valid(client) == "0", 10, "GPS invalid with the antenna open")
    assert get(client, "/ajax/zpradar/stats")["antenna_open"] is True
    config = get(client, "/ajax/config")
    assert abs(float(config["latitude"]) - 51.47) < 1e-4, config
    board.script(minor_alarms=0)
    wait_until(lambda: gps_valid(client) == "1", 10, "GPS valid again")
    wait_until(lambda: abs(float(get(client, "/ajax/config")["latitude"]) - 52.0) < 1e-4, 10,
               "the GPS location taken")
    # Without UTC time from the module the client asks for it.
    board.script(timing_flags=0x02)
    wait_until(lambda: board.state()["gps"]["utc_requested"], 10, "UTC timing requested")
    assert "8ea203" in board.commands() and "3517030109" in board.commands()

    # The watchdog is kept alive: once a sixth of its time is left it is reset.
    assert "c1" not in board.commands()
    board.script(time_to_watchdog=45)
    time.sleep(3)
    assert "c1" not in board.commands()
    board.script(time_to_watchdog=15)
    wait_until(lambda: "c1" in board.commands(), 5, "watchdog reset")
    assert board.state()["time_to_watchdog"] > 100
    assert all(e["event"] != "watchdog_expired" for e in board.state()["events"])

    # Aircraft from the board's Mode S data.
    wait_until(lambda: len(get(client, "/ajax/aircraft")["aircraft"]) >= 5, 20, "aircraft")

    # Mode A/C switched off and on from the web interface, with the next status.
    get(client, "/ajax/zpradar/ac?status=0")
    wait_until(lambda: board.state()["mode_ac"] is False, 10, "Mode A/C off")
    assert "c000007800000006" in board.commands()
    client.wait_for("Changing Mode AC Settings - Mode AC Off")
    get(client, "/ajax/zpradar/ac?status=1")
    wait_until(lambda: board.state()["mode_ac"] is True, 10, "Mode A/C on")

    # Satellites on demand: the first view asks, a later one shows them.
    get(client, "/ajax/satellite")
    sats = wait_until(lambda: get(client, "/ajax/satellite")["satellites"], 10, "satellites")
    assert sorted(s["sv_prn"] for s in sats) == [3, 7, 11, 14, 22, 30]
    three = next(s for s in sats if s["sv_prn"] == 3)
    assert abs(three["elevation_angle"] - 1.0821) < 1e-3 and three["used_position"] == 1


def test_restart_requests_reach_a_silent_board(start_client, boards, tmp_path):
    board = boards("--pty", str(tmp_path / "board.tty"), "--aircraft", "5", "--rate", "50")
    client = start_zpradar_client(start_client, board, tmp_path)
    client.wait_for("Setting watchdog timeout to: 300")

    # Self-survey and GPS restart from the interface.
    query = "?sharecode=" + SHARECODE
    assert get(client, "/client/zpradar/restart_gps_survey" + query) is None
    wait_until(lambda: "8ea600" in board.commands(), 10, "self-survey command")
    client.wait_for("Initiating GPS self survey request")
    wait_until(lambda: get(client, "/ajax/zpradar/stats")["survey_in_progress"], 10, "survey")

    # A board that says nothing any more still gets the restart (the client waits 3 s).
    board.script(silent=True)
    time.sleep(1)
    asked = time.time()
    get(client, "/client/zpradar/restart" + query)
    wait_until(lambda: "c2" in board.commands(asked), 10, "restart command to the silent board")
    client.wait_for("Restarting Zephra Radar board")
    board.script(silent=False)
    # It comes back in its boot loader and is booted.
    wait_until(lambda: board.state()["mode"] == "app" and
               any(e["event"] == "boot" and e["t"] > asked for e in board.state()["events"]),
               20, "the board booted after its restart")


def test_firmware_update_block_by_block_over_tcp(start_client, boards, tmp_path):
    board = boards("--tcp", "127.0.0.1:0", "--aircraft", "5", "--rate", "50")
    board.script(drop_blocks=1)
    client = start_zpradar_client(
        start_client, board, tmp_path,
        zpradar_firmware_file=os.path.join(IMAGES, "firmware_1_6_0.hex"))
    client.wait_for("ZP Radar will attempt update from 1.5.2 to 1.6.0")
    client.wait_for("ZP Radar receiver has been updated successfully", timeout=30)
    state = wait_until(lambda: board.state()["mode"] == "app" and board.state(), 10, "booted")
    assert state["app_version"] == [1, 6, 0]
    flashed = [e for e in state["events"] if e["event"] == "flashed"]
    assert flashed and flashed[-1]["complete"] and flashed[-1]["blocks"] == 5
    assert [e["event"] for e in state["events"]].count("block_dropped") == 1
    blocks = [c for c in board.commands() if c.startswith("f1")]
    assert blocks[0].startswith("f10000001a000000")
    assert len(blocks) == 6  # five blocks, one of them twice
    wait_until(lambda: get(client, "/ajax/zpradar/stats")["app_minor"] == 6, 10, "new version")

    # After its next restart the board is up to date: nothing is sent again.
    get(client, "/client/zpradar/restart?sharecode=" + SHARECODE)
    client.wait_for("No update required for ZP Radar receiver (1.6.0 is latest)", timeout=20)
    assert len([c for c in board.commands() if c.startswith("f1")]) == 6


def test_an_older_image_is_not_applied(start_client, boards, tmp_path):
    board = boards("--tcp", "127.0.0.1:0", "--version", "1.7.0", "--aircraft", "5")
    client = start_zpradar_client(
        start_client, board, tmp_path,
        zpradar_firmware_file=os.path.join(IMAGES, "firmware_1_6_0.hex"))
    client.wait_for("ZP Radar will not downgrade from 1.7.0 to 1.6.0")
    wait_until(lambda: board.state()["mode"] == "app", 10, "booted")
    assert board.state()["app_version"] == [1, 7, 0]
    assert not [c for c in board.commands() if c.startswith("f1")]


def test_mlat_frames_carry_the_boards_gps_time(start_client, boards, tmp_path, certs):
    service = Service(certs, streams=0, mlat=True)
    try:
        board = boards("--pty", str(tmp_path / "board.tty"), "--aircraft", "30", "--rate", "400")
        client = start_zpradar_client(
            start_client, board, tmp_path, upload_host=service.upload,
            ntp_servers=service.ntp, service_domains="localhost",
            tls_ca_file=os.path.join(certs, "ca.crt"), mlat_port=str(service.mlat_port))
        client.wait_for("Connected to MLAT server localhost", timeout=40)
        wait_until(lambda: gps_valid(client) == "1", 15, "GPS valid")
        planes = wait_until(
            lambda: [p for p in service.received("o_1") if p["packet"]["o_1"].get("planes")],
            30, "an overview with aircraft")[-1]["packet"]["o_1"]["planes"]
        service.call("POST", "/mlat/aircraft", {"addresses": [int(p[0], 16) for p in planes]})
        packets = service.wait_received("r_1", 15)
        stamps = [m[-1] for p in packets for ms in p["packet"]["r_1"].values() for m in ms]
        assert stamps
        for stamp in stamps:
            assert re.fullmatch(r"\d+\.\d{9}", stamp), stamp
            assert abs(float(stamp) - time.time()) < 30, stamp

        # Frames whose nanoseconds are a second or more are kept from MLAT.
        # (What was buffered before goes out within the buffer age of 3 s.)
        board.script(nanoseconds_overflow=True)
        time.sleep(4)
        since = time.time() + 2
        time.sleep(6)
        late = [m[-1] for p in service.received("r_1") if p["wall"] > since
                for ms in p["packet"]["r_1"].values() for m in ms]
        assert late == [], late[:5]
        assert len(get(client, "/ajax/aircraft")["aircraft"]) > 0
    finally:
        service.stop()


def test_radarcape_gps_port_feeds_validity_and_satellites(start_client, boards, tmp_path):
    # A Radarcape: Beast frames on its receiver port, its GPS on port 10685 of the same address.
    address = "127.0.0.%d" % (40 + os.getpid() % 150)
    board = boards("--tsip", address + ":10685", "--app")
    sim = subprocess.Popen([SIM, "--format", "beast", "--port", "0", "--bind", address,
                            "--aircraft", "10", "--rate", "100", "--quiet"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = re.search(r":(\d+)", sim.stdout.readline()).group(1)
        web = free_port()
        client = start_client(RUN_ARGS + ["--web_port=%d" % web, "--echo_port=%d" % free_port()],
                              config=json.dumps({"tcp_address": address, "tcp_port": port,
                                                 "data_format": "7"}))
        client.web = web
        client.wait_for("Successfully connected to Trimble stream (port 10685)")
        wait_until(lambda: gps_valid(client) == "1", 15, "GPS valid from the GPS port")
        sats = wait_until(lambda: get(client, "/ajax/satellite")["satellites"], 15, "satellites")
        assert sorted(s["sv_prn"] for s in sats) == [3, 7, 11, 14, 22, 30]
        board.script(receiver_mode=4)
        wait_until(lambda: gps_valid(client) == "0", 10, "GPS invalid without clock fix")
        # The /ajax/zpradar/stats document belongs to the ZP Radar board alone.
        with pytest.raises(urllib.error.HTTPError) as refused:
            get(client, "/ajax/zpradar/stats")
        assert refused.value.code == 400
        # A silent GPS port is left and connected again.
        board.script(silent=True)
        client.wait_for("Trimble select timeout occurred, restarting...", timeout=20)
        board.script(silent=False)
        client.wait_for("Successfully connected to Trimble stream (port 10685)", count=2,
                        timeout=20)
    finally:
        sim.terminate()
        sim.wait(5)
        sim.stdout.close()
