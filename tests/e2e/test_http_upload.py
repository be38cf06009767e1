"""HTTP uploads against the stand-in service (tools/service/service.py): what arrives (header
bytes, the gzip JSON document, its metadata, the aircraft the simulator flies, the pace), what
the service's answers change, and what a silent upload host may not hold up."""
import json
import re
import socket
import subprocess
import time

from conftest import RUN_ARGS, SIM, feeder_config, free_port, start_feeder, web_aircraft

METADATA_ORDER = ["sharecode", "local_ip", "client_version", "client_architecture",
                  "start_time", "lat", "lon", "data_format", "utc_ts", "gps_valid",
                  "is_zp_radar", "update_allowed", "polar_3d"]


def test_uploads_carry_the_simulated_aircraft_and_the_metadata(start_client, service, tmp_path):
    truth_file = str(tmp_path / "truth.json")
    sim = subprocess.Popen([SIM, "--format", "beast", "--port", "0", "--bind", "127.0.0.1",
                            "--lat", "51.47", "--lon", "-0.45", "--aircraft", "30",
                            "--no-horizon", "--truth", truth_file],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = sim.stdout.readline()
        m = re.search(r"on 127\.0\.0\.1:(\d+) ", line)
        assert m, line
        service.set_default({"body": {"success": True, "payload": {"upload_rate": 2}}})
        start_feeder(start_client, service, int(m.group(1)), update_allowed="0")
        uploads = service.wait_uploads(5, timeout=30)
        with open(truth_file) as f:
            truth = {a.upper() for a in json.load(f)["aircraft"]}
    finally:
        sim.terminate()
        sim.wait(5)
        sim.stdout.close()

    port = service.upload.split(":")[1]
    sent = set()
    for u in uploads:
        assert u["errors"] == [], u["errors"]
        assert u["header"] == (
            "POST /ng-client/share.php HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n"
            "Content-Type: text/json\r\nContent-Length: %d\r\nConnection: Close\r\n"
            "Content-Encoding: gzip\r\n\r\n" % (port, u["body_length"]))
        meta = u["payload"]["metadata"]
        assert list(meta) == [k for k in METADATA_ORDER if k in meta]
        assert meta["sharecode"] == "e2e-test-code"
        assert meta["client_version"] == "5.0.161"
        assert meta["client_architecture"] == "linux"
        assert (meta["lat"], meta["lon"], meta["data_format"]) == (51.47, -0.45, 1)
        assert meta["gps_valid"] is False
        assert abs(meta["utc_ts"] - u["wall"]) <= 2
        assert meta["start_time"] <= meta["utc_ts"]
        assert "is_zp_radar" not in meta  # not a ZP Radar unit: never false
        assert meta["update_allowed"] is False
        assert "polar_3d" not in meta  # not within the first two hours
        sent |= set(u["payload"]["aircraft_list"])
    # The aircraft uploaded are the simulator's, and most of them are.
    assert sent and sent <= truth, sent - truth
    assert len(sent) >= len(truth) // 2, (len(sent), len(truth))
    # Every interval after the first answer set the rate to 2 s.
    gaps = [b["time"] - a["time"] for a, b in zip(uploads, uploads[1:])]
    assert all(1.5 <= g <= 3.5 for g in gaps), gaps


def test_service_answers_take_effect(start_client, service, beast):
    src = beast()
    ok = {"success": True, "payload": {"upload_rate": 1}}
    service.queue(
        {"body": ok},
        {"body": ok, "mode": "cut"},                                   # 2: body cut short
        {"mode": "garbage"},                                            # 3: no HTTP at all
        {"body": {"success": False, "payload": "x"}},                   # 4
        {"body": {"success": True, "payload": {                         # 5
            "upload_rate": 1, "hint_lat": 10, "hint_lon": 20, "tls_server": "localhost",
            "mlat_server": "evil.example"}}},
        {"body": {"success": True, "payload": {                         # 6
            "upload_rate": 1, "tls_server_port": "4443",
            "aircraft_metadata": {"4840D6": ["G-ABCD", "BA123", "LHR-JFK", "B744"]}}}},
        {"body": {"success": True, "payload": {}}},                     # 7: rate back to 10 s
        {"body": {"success": True, "payload": {"restart_client": 1}}},  # 8
    )
    c = start_feeder(start_client, service, src.port)
    c.wait_for("started with the following options:")
    # The metadata of answer 6 shows in the web view; read it before answer 8 restarts the
    # client (the web server is gone for a few seconds then).
    service.wait_uploads(7, timeout=40)
    shown = web_aircraft(c)["4840D6"]
    assert (shown["reg"], shown["flightno"], shown["route"], shown["type"]) == (
        "G-ABCD", "BA123", "LHR-JFK", "B744")
    uploads = service.wait_uploads(8, timeout=40)

    messages = c.messages()
    failures = [m for m in messages if m.startswith("Failed to parse zp_post_proxy_data response: ")]
    assert len(failures) == 2, failures
    assert "Data upload failed with error: 'x'" in messages
    # The location is valid, so the hint changes nothing.
    assert all(u["payload"]["metadata"]["lat"] == 51.47 for u in uploads)
    assert ("Ignoring the MLAT server from the upload host: 'evil.example' is outside "
            "service_domains (localhost)") in messages
    # A stream server needs both its name and its port: apart, they switch nothing (every
    # answer above was taken over HTTP, and no stream connection was tried).
    stream = [m for m in messages if "streaming data proxy" in m or "Attempting TLS" in m]
    assert stream == [], stream
    assert all(u["errors"] == [] for u in uploads)
    # The aircraft is uploaded once it has more than five messages; from then on every upload
    # carries it, the ones after the failed exchanges included.
    carrying = ["4840D6" in u["payload"]["aircraft_list"] for u in uploads]
    assert True in carrying[:3], carrying
    assert all(carrying[carrying.index(True):]), carrying

    gaps = [b["time"] - a["time"] for a, b in zip(uploads, uploads[1:])]
    assert all(0.5 <= g <= 2.5 for g in gaps[:6]), gaps
    assert 9 <= gaps[6] <= 12, gaps  # the answer without upload_rate: 10 s

    c.wait_for("Remote request to restart client received", timeout=5)
    c.wait_for("started with the following options:", count=2, timeout=20)


def test_no_upload_while_time_is_untrusted_but_pruning_goes_on(start_client, service, beast):
    src = beast(count=8)
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # an NTP server that never answers
    silent.bind(("127.0.0.1", 0))
    try:
        config = feeder_config(service, src.port, aircraft_timeout="2", select_timeout="60",
                               ntp_servers="127.0.0.1:%d" % silent.getsockname()[1])
        web = free_port()
        c = start_client(RUN_ARGS + ["--web_port=%d" % web, "--echo_port=%d" % free_port()],
                         config=config)
        c.web = web
        c.wait_for("Web server is now listening on")
        deadline = time.monotonic() + 10
        while "4840D6" not in web_aircraft(c):
            assert time.monotonic() < deadline, "the aircraft never appeared"
            time.sleep(0.2)
        seen = time.monotonic()
        while "4840D6" in web_aircraft(c):
            assert time.monotonic() - seen < 15, "the aircraft was never pruned"
            time.sleep(0.5)
        time.sleep(max(0, seen + 12 - time.monotonic()))
        assert service.uploads() == []
    finally:
        silent.close()


def test_silent_upload_host_holds_up_pruning_and_shutdown_no_longer_than_60s(
        start_client, service, beast):
    # First a host that drips its answer (one byte every 20 s: never idle for the 30 s read
    # time-out), then one that never answers at all.
    service.queue({"mode": "drip", "interval": 20})
    service.set_default({"mode": "silence"})
    src = beast(count=8)
    c = start_feeder(start_client, service, src.port, aircraft_timeout="2", select_timeout="120")
    c.wait_for("Web server is now listening on")
    deadline = time.monotonic() + 10
    while "4840D6" not in web_aircraft(c):
        assert time.monotonic() < deadline, "the aircraft never appeared"
        time.sleep(0.2)
    first = service.wait_uploads(1, timeout=15)[0]
    # The exchange drags on; the aircraft falls silent meanwhile. Pruning follows the deadline.
    while "4840D6" in web_aircraft(c):
        assert time.monotonic() - first["time"] < 60 + 10 + 3, "pruning waited too long"
        time.sleep(0.5)
    assert time.monotonic() - first["time"] >= 55, "the exchange ended early"
    c.wait_for("The upload host did not answer within 60 seconds", timeout=5)
    assert "Failed to parse zp_post_proxy_data response" not in "".join(c.messages())

    # The next exchange hangs too; SIGTERM ends the client all the same.
    service.wait_uploads(2, timeout=15)
    time.sleep(1)
    stopped = time.monotonic()
    assert c.stop(timeout=15) == 0
    assert time.monotonic() - stopped < 5
    assert "Data proxy is shutting down" in c.messages()
