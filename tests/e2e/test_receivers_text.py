"""Text receivers from outside: an SBS "30003" source served by a stand-in TCP
receiver, and the replay of a recorded playback file."""
import datetime
import json
import os
import time
import urllib.request

from conftest import LINE_RE, RUN_ARGS, ScriptedReceiver, free_port

REALDATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")


def now_fields():
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.strftime("%Y/%m/%d"), now.strftime("%H:%M:%S.%f")[:-3]


def sbs_line(msg_type, address, callsign="", altitude="", squawk="", when=None, extra=None):
    date, tod = when or now_fields()
    fields = ["MSG", str(msg_type), "1", "1", address, "1", date, tod, date, tod, callsign,
              altitude, "", "", "", "", "", squawk, "0", "0", "0", "0"]
    if extra is not None:
        fields.append(extra)
    return (",".join(fields) + "\r\n").encode()


def sbs_args(port, data_format=3):
    return RUN_ARGS + ["--address=127.0.0.1", "--port=%d" % port,
                       "--data_format=%d" % data_format, "--echo_port=%d" % free_port()]


def test_sbs_lines_are_parsed_and_applied(start_client, tmp_path):
    def payload():
        return (b"0:00.000,,,0\r\n"  # joined mid-line: skipped
                + sbs_line(3, "4840D6", altitude="37000", extra="surplus")
                + sbs_line(3, "4840D6", altitude="37000", when=("2008/11/28", "23:48:18.611"))
                + sbs_line(6, "4840D6", squawk="7000"))

    rx = ScriptedReceiver(payload)
    try:
        c = start_client(sbs_args(rx.port))
        c.wait_for("TCP connection established: 127.0.0.1:%d" % rx.port)
        # The parser logged the 23rd field and still took the line; the
        # aircraft update judged the stale line.
        c.wait_for("Found unexpected additional 30003 packet field, aborting...")
        c.wait_for("30003 data is not realtime - possibly playback data")
        msgs = c.messages()
        assert msgs.count("Found unexpected additional 30003 packet field, aborting...") == 1
        assert msgs.count("30003 data is not realtime - possibly playback data") == 1
    finally:
        rx.close()


def recording_at_now(name):
    """The lines of a real SBS recording, their times moved to now."""
    date, tod = now_fields()
    lines = []
    with open(os.path.join(REALDATA, "sbs", name), "rb") as f:
        for raw in f:
            fields = raw.rstrip(b"\r\n").split(b",")
            if len(fields) < 10 or fields[0] != b"MSG":
                continue
            fields[6] = fields[8] = date.encode()
            fields[7] = fields[9] = tod.encode()
            lines.append(b",".join(fields) + b"\r\n")
    return lines


def last_position(lines, address):
    for line in reversed(lines):
        f = line.decode().rstrip("\r\n").split(",")
        if f[4] == address and f[14] and f[15]:
            return float(f[14]), float(f[15])
    raise AssertionError("no position for " + address)


def fetch_aircraft(web_port):
    url = "http://127.0.0.1:%d/ajax/aircraft" % web_port
    with urllib.request.urlopen(url, timeout=5) as reply:
        return json.loads(reply.read())["aircraft"]


def test_recorded_sbs_stream_fills_the_aircraft_table(start_client):
    lines = recording_at_now("ulss7_2018-04-03_via_dump1090-mutability.sbs")
    rx = ScriptedReceiver(lambda: b"".join(lines))
    web_port = free_port()
    try:
        # A receiver near the recording, so that its positions are in range.
        c = start_client(["--sharecode=e2e-test-code", "--lat=60.0", "--lon=31.0",
                          "--address=127.0.0.1", "--port=%d" % rx.port, "--data_format=3",
                          "--web_port=%d" % web_port, "--echo_port=%d" % free_port()])
        c.wait_for("TCP connection established: 127.0.0.1:%d" % rx.port)
        expected = (("4248E7", "SDM6620", "0210"), ("4242E5", "AFL030", "2124"),
                    ("400159", "SDM6244", "1017"), ("504DD9", "MLD185", "2270"))
        lat, lon = last_position(lines, "4248E7")

        def whole_recording_applied(table):
            # The lines arrive over time: wait for the last of them, not the first sight.
            return (len(table) >= 11
                    and all(table.get(a, {}).get("callsign") and table[a].get("squawk")
                            for a, _, _ in expected)
                    and abs(table.get("4248E7", {}).get("lat", 0) - lat) < 1e-5
                    and abs(table.get("4248E7", {}).get("lon", 0) - lon) < 1e-5)

        aircraft = {}
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                aircraft = fetch_aircraft(web_port)
            except OSError:
                aircraft = {}
            if whole_recording_applied(aircraft):
                break
            time.sleep(0.2)
        assert sorted(aircraft) == sorted([
            "400159", "424263", "4242E5", "42460C", "4248E7", "4249B5", "4CAAAE", "504DD9",
            "71BE34", "780A5C", "780C5D"])
        # Callsigns and squawks as the recording's own receiver reported them.
        for address, callsign, squawk in expected:
            assert aircraft[address]["callsign"].strip() == callsign, address
            assert aircraft[address]["squawk"] == squawk, address
        assert abs(aircraft["4248E7"]["lat"] - lat) < 1e-5
        assert abs(aircraft["4248E7"]["lon"] - lon) < 1e-5
    finally:
        rx.close()


def test_sbs_source_that_closes_is_reconnected_after_the_pause(start_client):
    rx = ScriptedReceiver(lambda: sbs_line(3, "4840D6", altitude="1000"), close_after_send=True)
    try:
        c = start_client(sbs_args(rx.port))
        c.wait_for("Zero-byte response received, closing connection")
        c.wait_for("Client restarted successfully")
        deadline = time.monotonic() + 8
        while len(rx.accepted) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(rx.accepted) >= 2
        # Closed at once: never a tight reconnect loop, the normal pause.
        assert 5.0 <= rx.accepted[1] - rx.accepted[0] < 7.5
    finally:
        rx.close()


def test_quiet_sbs_source_restarts_but_jaero_waits(start_client, tmp_path):
    quiet = '{"select_timeout": "1"}'
    rx = ScriptedReceiver(lambda: b"")
    try:
        sbs_folder = tmp_path / "sbs"
        sbs_folder.mkdir()
        c = start_client(sbs_args(rx.port), config=quiet, folder=sbs_folder)
        c.wait_for("Low-traffic detected, restarting client (this is standard behaviour and is "
                   "safe to ignore)", timeout=10)
        c.stop()

        jaero_folder = tmp_path / "jaero"
        jaero_folder.mkdir()
        j = start_client(sbs_args(rx.port, data_format=9), config=quiet, folder=jaero_folder)
        j.wait_for("TCP connection established")
        time.sleep(3.5)
        assert not any("Low-traffic" in m for m in j.messages())
    finally:
        rx.close()


def log_time(client, text):
    """Seconds of the day of the first log line whose message holds text."""
    for line in client.log_lines():
        m = LINE_RE.match(line)
        if m and text in m.group(3):
            hh, mm, ss = line[11:19].split(":")
            return int(hh) * 3600 + int(mm) * 60 + int(ss) + int(m.group(1).strip()) / 1e6
    raise AssertionError("no log line with %r" % text)


def recorded_frames(count):
    path = os.path.join(REALDATA, "avr", "ulss7_2018-04-03_all_modes_frames.avr")
    with open(path) as f:
        return [line.strip() for line in f if line.strip()][:count]


def test_playback_is_paced_by_recorded_time_and_ends_the_process(start_client, tmp_path):
    frames = recorded_frames(4)
    lines = ["2018-04-03 19:02:%s [-] %s\n" % (stamp, frame)
             for stamp, frame in zip(("28.250000", "28.750000", "25.600000", "28.850000"), frames)]
    lines.insert(3, "# not a playback line\n")
    playback = tmp_path / "flight.txt"
    playback.write_text("".join(lines))
    c = start_client(RUN_ARGS + ["--connection_type=3", "--playback=%s" % playback,
                                 "--echo_port=%d" % free_port()])
    assert c.proc.wait(10) == 0
    c.wait_for("Completed read of playback file")
    c.wait_for("Skipping unreadable playback line: '# not a playback line'")
    begun = log_time(c, "Beginning read of playback file: '%s'" % playback)
    completed = log_time(c, "Completed read of playback file")
    # 0.5 s to the second line; the third is 3 s earlier and follows at once;
    # the unreadable line is skipped, and the last is 0.1 s after the second.
    assert 0.5 <= completed - begun <= 0.75, completed - begun
    assert not any("Shutting down workers" in m for m in c.messages())

