"""The open outputs: /metrics for Prometheus and /data/aircraft.json, /data/receiver.json in
the community's layout. Both must say what /ajax/stats and /ajax/aircraft say at the same
moment, in the documented names and units."""
import json
import math
import os
import re
import shutil
import subprocess
import time
import urllib.request

import pytest

import exposition
from conftest import SIM, start_feeder

RECEIVER_LAT, RECEIVER_LON = 51.47, -0.45


def fetch(port, path, headers=None):
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), headers=headers or {})
    with urllib.request.urlopen(request, timeout=10) as r:
        return r.status, dict(r.headers), r.read()


def get_json(port, path):
    return json.loads(fetch(port, path)[2])


@pytest.fixture
def fed_client(start_client, service, tmp_path):
    """The client fed by the simulator (every aircraft heard) and uploading to the stand-in
    service; returns (client, simulator process)."""
    sim = subprocess.Popen([SIM, "--format", "beast", "--port", "0", "--bind", "127.0.0.1",
                            "--lat", str(RECEIVER_LAT), "--lon", str(RECEIVER_LON),
                            "--aircraft", "40", "--seed", "8", "--rate", "1500", "--no-horizon",
                            "--quiet"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        m = re.search(r"on 127\.0\.0\.1:(\d+) ", sim.stdout.readline())
        assert m, "the simulator did not start"
        service.set_default({"body": {"success": True, "payload": {"upload_rate": 2}}})
        client = start_feeder(start_client, service, int(m.group(1)), update_allowed="0")
        client.wait_for("TCP connection established")
        yield client, sim
    finally:
        if sim.poll() is None:
            sim.terminate()
            sim.wait(5)
        sim.stdout.close()


def wait_until(what, timeout, description):
    deadline = time.monotonic() + timeout
    while True:
        result = what()
        if result or time.monotonic() > deadline:
            assert result, description
            return result
        time.sleep(0.2)


def quiet(client, sim):
    """Stops the traffic: from then on only the web server's own byte counters move (and the
    per-second rates once, to 0)."""
    sim.terminate()
    sim.wait(5)
    client.wait_for("Failed TCP connection", timeout=20)
    time.sleep(1.5)


# --- /metrics ------------------------------------------------------------------------------

# The statistics document's values and the series that carry them.
STATS_SERIES = {
    "total_modes_packets": ("rudozori_modes_messages_total", {}),
    "total_modes_packets_ps": ("rudozori_modes_messages_per_second", {}),
    "prev_total_modes_packets": ("rudozori_modes_messages_previous_day", {}),
    "total_modeac_packets": ("rudozori_modeac_messages_total", {}),
    "total_modeac_packets_ps": ("rudozori_modeac_messages_per_second", {}),
    "prev_total_modeac_packets": ("rudozori_modeac_messages_previous_day", {}),
    "master_server_bytes_out": ("rudozori_sent_bytes_total", {"channel": "service"}),
    "prev_master_server_bytes_out": ("rudozori_service_sent_bytes_previous_day", {}),
    "master_server_bytes_in": ("rudozori_received_bytes_total", {"channel": "service"}),
    "local_server_bytes_out": ("rudozori_sent_bytes_total", {"channel": "web"}),
    "local_server_bytes_in": ("rudozori_received_bytes_total", {"channel": "web"}),
    "mlat_bytes_out": ("rudozori_sent_bytes_total", {"channel": "mlat"}),
    "mlat_bytes_in": ("rudozori_received_bytes_total", {"channel": "mlat"}),
    "receiver_bytes_out": ("rudozori_sent_bytes_total", {"channel": "receiver"}),
    "receiver_bytes_in": ("rudozori_received_bytes_total", {"channel": "receiver"}),
    "receiver_bytes_out_ps": ("rudozori_receiver_sent_bytes_per_second", {}),
    "receiver_bytes_in_ps": ("rudozori_receiver_received_bytes_per_second", {}),
    "total_modes_crc_bad": ("rudozori_modes_crc_bad_total", {}),
    "total_modes_crc_corrected": ("rudozori_modes_crc_corrected_total", {}),
    "executable_start_time": ("rudozori_start_time_seconds", {}),
}


def metrics_between(port):
    """/ajax/stats, /metrics, /ajax/stats fetched one right after the other."""
    before = get_json(port, "/ajax/stats")
    status, headers, body = fetch(port, "/metrics")
    after = get_json(port, "/ajax/stats")
    assert status == 200
    assert headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
    return before, exposition.parse(body.decode("utf-8")), after, body


def stats_values(doc):
    """Every value of a statistics document, by series."""
    out = {}
    for key, value in doc.items():
        if key == "client_version":
            out[("rudozori_info", (("version", value),))] = 1
        elif key == "total_modes_types":
            for df in range(25):
                out[("rudozori_modes_messages_by_type_total",
                     (("type", "df%d" % df),))] = value.get(str(df), 0)
        else:
            name, labels = STATS_SERIES[key]
            out[(name, tuple(sorted(labels.items())))] = value
    return out


def check_between(before, families, after, moving):
    """The series of /metrics against the documents fetched just before and after it: with
    `moving` None every counter may move, else only those of the channels it names."""
    low, high = stats_values(before), stats_values(after)
    assert set(low) == set(high)
    for (name, labels), first in low.items():
        got = families[name]["samples"][labels]
        last = high[(name, labels)]
        where = (name, labels, first, got, last)
        if name == "rudozori_start_time_seconds":
            assert abs(got - first) < 0.01 and abs(got - last) < 0.01, where
        elif moving is not None and dict(labels).get("channel") not in moving:
            assert first == got == last, where
        elif name.endswith("_per_second"):
            assert got in (first, last), where
        else:
            assert first <= got <= last, where


def test_metrics_carry_the_statistics_of_the_same_moment(fed_client):
    client, sim = fed_client
    port = client.web
    wait_until(lambda: get_json(port, "/ajax/stats")["total_modes_packets"] > 2000, 20,
               "no traffic counted")
    # While traffic flows: a counter read between two documents lies between their values;
    # a rate (set once a second) is the one of the document before or after it. The start
    # time is computed afresh from the clocks for each answer.
    before, families, after, body = metrics_between(port)
    check_between(before, families, after, moving=None)
    assert exposition.value(families, "rudozori_modes_messages_total") > 2000
    wait_until(lambda: exposition.parse(fetch(port, "/metrics")[2].decode())[
        "rudozori_http_uploads_total"]["samples"][()] > 0, 30, "no upload made")

    # A quiet client: every value stays, but the bytes of the web server and of the uploads,
    # which go on.
    quiet(client, sim)
    before, families, after, body = metrics_between(port)
    check_between(before, families, after, moving={"web", "service"})
    # Beyond the document: the aircraft as the web view shows them, the uptime, NTP, uploads.
    view = get_json(port, "/ajax/aircraft")["aircraft"]
    assert exposition.value(families, "rudozori_aircraft") == len(view) > 0
    assert exposition.value(families, "rudozori_aircraft_with_position") == sum(
        1 for a in view.values() if "lat" in a) > 0
    assert exposition.value(families, "rudozori_aircraft_mlat") == 0
    uptime = exposition.value(families, "rudozori_uptime_seconds")
    assert abs(time.time() - before["executable_start_time"] - uptime) < 2
    assert exposition.value(families, "rudozori_ntp_sync_state", state="synced") == 1
    assert abs(exposition.value(families, "rudozori_ntp_offset_seconds")) < 5
    assert exposition.value(families, "rudozori_http_uploads_total") > 0
    assert exposition.value(families, "rudozori_farthest_range_meters") > 1852

    # The reference checker, where Prometheus's own tool is installed.
    promtool = os.environ.get("PROMTOOL") or shutil.which("promtool")
    if promtool:
        checked = subprocess.run([promtool, "check", "metrics"], input=body,
                                 capture_output=True, timeout=30)
        assert checked.returncode == 0 and not checked.stdout.strip(), checked


BROKEN_EXPOSITIONS = [
    ("no final line feed", "# HELP a x\n# TYPE a gauge\na 1"),
    ("no HELP", "# TYPE a gauge\na 1\n"),
    ("no TYPE", "# HELP a x\na 1\n"),
    ("TYPE after the samples", "# HELP a x\na 1\n# TYPE a gauge\n"),
    ("unknown type", "# HELP a x\n# TYPE a meter\na 1\n"),
    ("family in two pieces",
     "# HELP a x\n# TYPE a gauge\na 1\n# HELP b x\n# TYPE b gauge\nb 1\na{x=\"1\"} 2\n"),
    ("family announced twice",
     "# HELP a x\n# TYPE a gauge\na 1\n# HELP b x\n# TYPE b gauge\nb 1\n# HELP a x\n"),
    ("counter without _total", "# HELP a x\n# TYPE a counter\na 1\n"),
    ("counter below 0", "# HELP a_total x\n# TYPE a_total counter\na_total -1\n"),
    ("series twice", "# HELP a x\n# TYPE a gauge\na{b=\"1\"} 1\na{b=\"1\"} 2\n"),
    ("label twice", "# HELP a x\n# TYPE a gauge\na{b=\"1\",b=\"2\"} 1\n"),
    ("unquoted label value", "# HELP a x\n# TYPE a gauge\na{b=1} 1\n"),
    ("bad escape in a label", "# HELP a x\n# TYPE a gauge\na{b=\"\\t\"} 1\n"),
    ("bad metric name", "# HELP 1a x\n# TYPE 1a gauge\n1a 1\n"),
    ("not a number", "# HELP a x\n# TYPE a gauge\na one\n"),
    ("two spaces", "# HELP a x\n# TYPE a gauge\na  1\n"),
    ("empty line", "# HELP a x\n# TYPE a gauge\n\na 1\n"),
    ("stray comment", "# HELP a x\n# TYPE a gauge\n# a comment\na 1\n"),
]


@pytest.mark.parametrize("what,text", BROKEN_EXPOSITIONS, ids=[b[0] for b in BROKEN_EXPOSITIONS])
def test_the_exposition_reader_refuses_broken_text(what, text):
    with pytest.raises(exposition.ExpositionError):
        exposition.parse(text)


def test_the_exposition_reader_takes_the_formats_escapes_and_values():
    families = exposition.parse(
        '# HELP a_total a \\\\ b \\n c\n# TYPE a_total counter\n'
        'a_total{x="q\\"\\\\\\n",y="2"} 1e3 1700000000000\n'
        '# HELP b x\n# TYPE b gauge\nb NaN\n# HELP c x\n# TYPE c gauge\nc -Inf\n')
    assert families["a_total"]["help"] == "a \\ b \n c"
    assert exposition.value(families, "a_total", x='q"\\\n', y="2") == 1000
    assert math.isnan(exposition.value(families, "b"))
    assert exposition.value(families, "c") == -math.inf


# --- /data/aircraft.json and /data/receiver.json --------------------------------------------

def number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def integer(v):
    return isinstance(v, int) and not isinstance(v, bool)


def within(lo, hi):
    return lambda v: number(v) and lo <= v <= hi


def text_matching(pattern):
    return lambda v: isinstance(v, str) and re.fullmatch(pattern, v) is not None


FIELD_NAMES = {"flight", "alt_baro", "alt_geom", "gs", "ias", "tas", "mach", "track", "roll",
               "mag_heading", "true_heading", "baro_rate", "geom_rate", "squawk", "emergency",
               "category", "nav_altitude_mcp", "nav_qnh", "nav_heading", "lat", "lon", "nic",
               "rc", "nac_p", "nac_v", "sil", "sil_type", "version", "oat", "wd", "ws"}

# Every member the layout documents, and what its value may be (units: feet, knots,
# degrees, seconds, feet per minute, hPa, degrees Celsius).
AIRCRAFT_MEMBERS = {
    "hex": text_matching(r"~?[0-9a-f]{6}"),
    "type": lambda v: v in ("adsb_icao", "adsb_icao_nt", "adsr_icao", "tisb_icao", "adsc",
                            "mlat", "other", "mode_s", "adsb_other", "adsr_other",
                            "tisb_other", "tisb_trackfile"),
    "flight": text_matching(r"[A-Z0-9 ]{8,}"),
    "alt_baro": lambda v: v == "ground" or (integer(v) and -1500 <= v <= 130000),
    "alt_geom": lambda v: integer(v) and -1500 <= v <= 130000,
    "gs": within(0, 4000), "ias": within(0, 1500), "tas": within(0, 2000),
    "mach": within(0, 5),
    "track": within(0, 360), "mag_heading": within(0, 360), "true_heading": within(0, 360),
    "roll": within(-90, 90),
    "baro_rate": within(-40000, 40000), "geom_rate": within(-40000, 40000),
    "squawk": text_matching(r"[0-7]{4}"),
    "emergency": lambda v: v in ("none", "general", "lifeguard", "minfuel", "nordo",
                                 "unlawful", "downed", "reserved"),
    "category": text_matching(r"[A-D][0-7]"),
    "nav_altitude_mcp": within(-2000, 70000), "nav_qnh": within(700, 1200),
    "nav_heading": within(0, 360),
    "lat": within(-90, 90), "lon": within(-180, 180),
    "seen_pos": within(0, 3600), "seen": within(0, 3600),
    "nic": integer, "rc": number, "nac_p": integer, "nac_v": integer, "sil": integer,
    "sil_type": lambda v: isinstance(v, str), "version": integer,
    "mlat": lambda v: isinstance(v, list) and set(v) <= FIELD_NAMES,
    "tisb": lambda v: isinstance(v, list) and set(v) <= FIELD_NAMES,
    "messages": lambda v: integer(v) and v >= 0,
    "rssi": within(-50, 0),
    "oat": within(-90, 60), "wd": within(0, 360), "ws": within(0, 400),
}


def radio_horizon_nm(altitude_ft, antenna_ft=30.0):
    return 1.23 * (math.sqrt(max(altitude_ft, 0)) + math.sqrt(antenna_ft))


def test_aircraft_file_has_the_documented_layout_and_the_web_views_values(fed_client):
    client, sim = fed_client
    port = client.web
    wait_until(lambda: sum(1 for a in get_json(port, "/ajax/aircraft")["aircraft"].values()
                           if "lat" in a and "callsign" in a and "squawk" in a) >= 10, 30,
               "fewer than 10 aircraft with position, callsign and squawk")
    quiet(client, sim)

    status, headers, body = fetch(port, "/data/aircraft.json")
    view = get_json(port, "/ajax/aircraft")
    assert status == 200 and headers["Content-Type"] == "application/json"
    assert headers["Access-Control-Allow-Origin"] == "*"
    data = json.loads(body)
    assert list(data) == ["now", "messages", "aircraft"]
    assert abs(data["now"] - time.time()) < 5 and abs(data["now"] - view["user"]["user_time"]) < 2
    stats = get_json(port, "/ajax/stats")
    assert data["messages"] == stats["total_modes_packets"] > 0

    shown = view["aircraft"]
    assert sorted(a["hex"].upper() for a in data["aircraft"]) == sorted(shown)
    seen_members = set()
    for a in data["aircraft"]:
        v = shown[a["hex"].upper()]
        where = "%s: %s / %s" % (a["hex"], a, v)
        for member, value in a.items():
            assert member in AIRCRAFT_MEMBERS, "undocumented member %s in %s" % (member, where)
            assert AIRCRAFT_MEMBERS[member](value), "bad %s in %s" % (member, where)
            seen_members.add(member)
        # The same values as the web view, under the community's names.
        if v["is_on_ground"]:
            assert a["alt_baro"] == "ground", where
        else:
            assert a.get("alt_baro") == v.get("altitude"), where
        for member, web in (("gs", "speed"), ("track", "heading"), ("baro_rate", "vert_rate"),
                            ("squawk", "squawk"), ("lat", "lat"), ("lon", "lon"),
                            ("mach", "mach"), ("roll", "roll_angle"), ("oat", "oat"),
                            ("nav_altitude_mcp", "selected_altitude")):
            if member in ("gs", "track") and web not in v and member in a:
                continue  # the Comm-B ground speed or track stands in for the ADS-B one
            assert a.get(member) == v.get(web), "%s vs %s in %s" % (member, web, where)
        if "callsign" in v:
            assert a["flight"].rstrip() == v["callsign"] and len(a["flight"]) == 8, where
        else:
            assert "flight" not in a, where
        assert abs(a["seen"] - v["age"]) <= 1.5, where
        if "lat" in a:
            assert abs(a["seen_pos"] - (view["user"]["user_time"] - v["pos_update_time"])) <= 1.5
        assert (a["type"] == "mlat") == v["is_mlat"], where
        assert a["mlat"] == [] or a["type"] == "mlat", where
    # The simulator's traffic shows the everyday members.
    assert {"hex", "type", "flight", "alt_baro", "gs", "track", "baro_rate", "squawk",
            "category", "lat", "lon", "seen_pos", "messages", "seen"} <= seen_members

    # Read-only, like /ajax/stats: a page of another site may read it too.
    status, _, _ = fetch(port, "/data/aircraft.json",
                         headers={"Origin": "http://elsewhere.example"})
    assert status == 200

    status, headers, body = fetch(port, "/data/receiver.json")
    assert status == 200 and headers["Content-Type"] == "application/json"
    receiver = json.loads(body)
    assert receiver == {"version": "rudozori 5.0.161 linux", "refresh": 1000, "history": 0,
                        "lat": RECEIVER_LAT, "lon": RECEIVER_LON}
