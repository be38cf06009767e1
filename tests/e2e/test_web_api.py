"""The local web server from outside: the JSON API, the restart and configure
commands, configuration mode, and connections that never send a request."""
import json
import os
import socket
import time

from conftest import RUN_ARGS, free_port

SHARE_CODE = "e2e-test-code"


def http(port, target, timeout=5.0, headers=None):
    """One GET on a new connection; returns (status line, headers, body)."""
    sent = {"Host": "rudozori"} if headers is None else headers
    head = "".join("%s: %s\r\n" % item for item in sent.items())
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(("GET %s HTTP/1.1\r\n%s\r\n" % (target, head)).encode())
        raw = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            raw += piece
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = dict(line.split(": ", 1) for line in lines[1:])
    assert int(headers["Content-Length"]) == len(body), raw[:300]
    assert headers["Connection"] == "close"
    assert headers["Access-Control-Allow-Origin"] == "*"
    assert headers["Server"] == "rudozori/5.0"
    return lines[0], headers, body


def wait_for_server(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            return http(port, "/ajax/stats")
        except OSError:
            time.sleep(0.05)
    raise AssertionError("the web server never answered on port %d" % port)


def thread_count(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


def test_stats_config_and_unknown_paths(start_client, receiver):
    r = receiver(close_at_once=False)
    port = free_port()
    c = start_client(RUN_ARGS + ["--web_port=%d" % port, "--address=127.0.0.1",
                                 "--port=%d" % r.port])
    c.wait_for("Web server is now listening on: http://")
    status, headers, body = wait_for_server(port)
    assert status == "HTTP/1.1 200 OK"
    assert headers["Content-Type"] == "application/json"
    assert json.loads(body)["client_version"] == "5.0.161 linux"

    status, headers, body = http(port, "/ajax//stats/")
    assert status == "HTTP/1.1 200 OK" and "client_version" in json.loads(body)

    status, headers, body = http(port, "/ajax/config")
    config = json.loads(body)
    assert status == "HTTP/1.1 200 OK"
    assert config["tcp_port"] == str(r.port)
    assert "sharecode" not in config  # shown only in configuration mode

    status, headers, body = http(port, "/no/such/page")
    assert (status, headers["Content-Type"], body) == ("HTTP/1.1 404 Not Found", "text/html", b"")

    status, headers, body = http(port, "/ajax/zpradar/stats")
    assert (status, headers["Content-Type"], body) == (
        "HTTP/1.1 400 Bad Request", "application/json", b"")


def test_restart_with_the_share_code_restarts_the_client(start_client, receiver):
    r = receiver(close_at_once=False)
    port = free_port()
    c = start_client(RUN_ARGS + ["--web_port=%d" % port, "--address=127.0.0.1",
                                 "--port=%d" % r.port])
    c.wait_for("TCP connection established")
    wait_for_server(port)

    for code in ("wrong", SHARE_CODE[:1], SHARE_CODE[:-1]):  # a leading part is no code
        status, _, body = http(port, "/client/restart?sharecode=" + code)
        assert (status, body) == ("HTTP/1.1 400 Bad Request", b"{}")
    c.wait_for("Received a restart request with an invalid sharecode", count=3)
    assert not [m for m in c.messages() if "Received a restart request, restarting" in m]

    status, headers, body = http(port, "/client/restart?sharecode=" + SHARE_CODE)
    assert (status, headers["Content-Type"], body) == ("HTTP/1.1 200 OK", "application/json",
                                                        b"{}")
    c.wait_for("Received a restart request, restarting...")
    c.wait_for("Client restarted successfully")
    c.wait_for("TCP connection established", count=2)
    assert c.proc.poll() is None


def test_configure_in_configuration_mode_writes_the_file_and_leaves_it(start_client, receiver,
                                                                        tmp_path):
    r = receiver(close_at_once=False)
    port = free_port()
    c = start_client(["--web_port=%d" % port])
    c.wait_for("entered configuration mode by default")
    wait_for_server(port)
    config = json.loads(http(port, "/ajax/config")[2])
    assert config.get("sharecode") is None  # none stored yet
    status, headers, _ = http(port, "/")
    assert status == "HTTP/1.1 200 OK" and headers["Content-Type"] == "text/html"
    assert http(port, "/") == http(port, "/stats")  # every page path yields the setup page

    status, _, body = http(port, "/client/configure?sharecode=%s&tcp_address=127.0.0.1"
                                 "&tcp_port=%d&latitude=51.47&longitude=-0.45"
                                 "&data_format=1&connection_type=1" % (SHARE_CODE, r.port))
    assert (status, body) == ("HTTP/1.1 200 OK", b"{}")
    c.wait_for("Restarting due to configuration change")
    c.wait_for("TCP connection established: 127.0.0.1:%d" % r.port)

    with open(tmp_path / "rudozori-config.json") as f:
        saved = json.load(f)
    assert saved["sharecode"] == SHARE_CODE
    assert saved["tcp_address"] == "127.0.0.1"
    assert saved["tcp_port"] == str(r.port)
    assert "sharecode" not in json.loads(http(port, "/ajax/config")[2])
    if http(port, "/")[2] != b"":
        assert http(port, "/") != http(port, "/setup")  # the map again, not the setup page


def test_configure_without_the_share_code_changes_nothing(start_client, receiver, tmp_path):
    r = receiver(close_at_once=False)
    port = free_port()
    c = start_client(RUN_ARGS + ["--web_port=%d" % port, "--address=127.0.0.1",
                                 "--port=%d" % r.port])
    c.wait_for("TCP connection established")
    wait_for_server(port)
    path = tmp_path / "rudozori-config.json"
    before = path.read_bytes() if path.exists() else None
    for query in ("?tcp_address=10.6.6.6", "?sharecode=wrong&tcp_address=10.6.6.6"):
        status, _, body = http(port, "/client/configure" + query)
        assert (status, body) == ("HTTP/1.1 400 Bad Request", b"{}")
    assert json.loads(http(port, "/ajax/config")[2])["tcp_address"] == "127.0.0.1"
    assert (path.read_bytes() if path.exists() else None) == before
    c.wait_for("Received a configuration request with an invalid sharecode", count=2)


def test_idle_connections_neither_block_requests_nor_keep_threads(start_client, receiver):
    r = receiver(close_at_once=False)
    port = free_port()
    c = start_client(RUN_ARGS + ["--web_port=%d" % port, "--address=127.0.0.1",
                                 "--port=%d" % r.port])
    c.wait_for("TCP connection established")
    wait_for_server(port)
    time.sleep(0.5)
    base = thread_count(c.proc.pid)

    idle = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(200)]
    time.sleep(0.5)
    started = time.monotonic()
    status, _, _ = http(port, "/ajax/stats")
    assert status == "HTTP/1.1 200 OK"
    assert time.monotonic() - started < 1.0
    assert thread_count(c.proc.pid) <= base + 2 * 64

    # The read time-out (10 s) ends every idle connection and its thread.
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and thread_count(c.proc.pid) > base:
        time.sleep(0.2)
    assert thread_count(c.proc.pid) <= base
    for s in idle:
        s.settimeout(1)
        assert s.recv(1) == b""  # closed by the server, nothing sent
        s.close()
    assert c.proc.poll() is None


def test_commands_from_another_site_are_refused(start_client, tmp_path):
    """A page of another site cannot make the browser restart or re-point the client,
    nor read the share code; the interface's own pages and scripts still can."""
    port = free_port()
    # A share code but no location: configuration mode, where the share code is shown.
    c = start_client(["--web_port=%d" % port], config=json.dumps({"sharecode": SHARE_CODE}))
    c.wait_for("entered configuration mode by default")
    wait_for_server(port)
    path = tmp_path / "rudozori-config.json"
    before = path.read_bytes()

    host = "127.0.0.1:%d" % port
    for headers in ({"Host": host, "Origin": "http://evil.example"},
                    {"Host": host, "Referer": "http://evil.example/page"},
                    {"Host": host, "Origin": "http://127.0.0.1:%d" % (port + 1)}):
        status, _, body = http(port, "/client/restart?sharecode=%s" % SHARE_CODE,
                               headers=headers)
        assert (status, body) == ("HTTP/1.1 400 Bad Request", b"{}")
        status, _, body = http(port, "/client/configure?tcp_address=10.6.6.6", headers=headers)
        assert (status, body) == ("HTTP/1.1 400 Bad Request", b"{}")
        config = json.loads(http(port, "/ajax/config", headers=headers)[2])
        assert "sharecode" not in config and "tcp_address" not in config
    c.wait_for("Refused a cross-site request for /client/restart from http://evil.example")
    c.wait_for("Refused a cross-site request for /client/configure", count=3)
    assert path.read_bytes() == before
    assert not [m for m in c.messages() if "Received a restart request" in m]

    # The same origin, a same-origin Referer, or no such header at all: answered.
    for headers in ({"Host": host, "Origin": "http://" + host},
                    {"Host": host, "Referer": "http://%s/setup" % host},
                    {"Host": "rudozori"}):
        config = json.loads(http(port, "/ajax/config", headers=headers)[2])
        assert config["sharecode"] == SHARE_CODE
        status, _, body = http(port, "/client/restart?sharecode=%s&config_mode=1" % SHARE_CODE,
                               headers=headers)
        assert (status, body) == ("HTTP/1.1 200 OK", b"{}")
    c.wait_for("Received a restart request, restarting...", count=3)


ALL_KEYS = {
    "tcp_address": "127.0.0.1", "tcp_port": "1", "sharecode": SHARE_CODE,
    "latitude": "51.470000", "longitude": "-0.450000", "web_server_port": "0",
    "update_allowed": "0", "watchdog_timeout": "7", "serial_address": "/dev/ttyUSB3",
    "serial_baudrate": "921600", "select_timeout": "2", "aircraft_timeout": "45",
    "ntp_servers": "127.0.0.1", "tls_ca_file": "/etc/ssl/extra-ca.pem",
    "a_key_of_my_own": "kept as it was", "numbers_too": 42,
}


def test_web_save_keeps_every_key_of_the_file_its_owner_and_mode(start_client, receiver,
                                                                 tmp_path):
    r = receiver(close_at_once=False)
    port = free_port()
    config = dict(ALL_KEYS, tcp_port=str(r.port), web_server_port=str(port))
    path = tmp_path / "rudozori-config.json"
    path.write_text(json.dumps(config))
    os.chmod(path, 0o640)
    as_root = os.geteuid() == 0
    if as_root:
        os.chown(path, 4242, 4343)
    c = start_client([])
    c.wait_for("TCP connection established")
    wait_for_server(port)

    # Out of range: refused, nothing changed.
    for query in ("web_server_port=0", "web_server_port=70000", "tcp_port=0",
                  "select_timeout=0", "aircraft_timeout=-1", "watchdog_timeout=x"):
        status, _, body = http(port, "/client/configure?sharecode=%s&tcp_address=10.6.6.6&%s"
                               % (SHARE_CODE, query))
        assert (status, body) == ("HTTP/1.1 400 Bad Request", b"{}"), query
    c.wait_for("Received a configuration request with a value out of range", count=6)
    assert json.loads(path.read_text()) == config
    assert json.loads(http(port, "/ajax/config")[2])["tcp_address"] == "127.0.0.1"

    # What the setup page sends: the receiver and a few settings, not every key.
    status, _, body = http(port, "/client/configure?sharecode=%s&tcp_address=127.0.0.1"
                                 "&tcp_port=%d&aircraft_timeout=60" % (SHARE_CODE, r.port))
    assert (status, body) == ("HTTP/1.1 200 OK", b"{}")
    c.wait_for("Restarting due to configuration change")
    saved = json.loads(path.read_text())
    # Every key as it was, the changed one, and the receiver keys every save writes.
    assert saved == dict(config, aircraft_timeout="60", data_format="1", connection_type="1",
                         data_upload_interval="10")
    st = os.stat(path)
    assert st.st_mode & 0o7777 == 0o640
    if as_root:
        assert (st.st_uid, st.st_gid) == (4242, 4343)
    # The web server stays on its port and updates stay off after the restart.
    c.wait_for("TCP connection established", count=2)
    wait_for_server(port)
    assert not [m for m in c.messages() if "Automatic updates" in m and "enabled" in m]


def test_web_port_in_use_is_retried_until_free(start_client, receiver):
    r = receiver(close_at_once=False)
    port = free_port()
    holder = socket.socket()
    holder.bind(("0.0.0.0", port))
    holder.listen(1)
    c = start_client(RUN_ARGS + ["--web_port=%d" % port, "--address=127.0.0.1",
                                 "--port=%d" % r.port])
    c.wait_for("Web Server failed to start with error: Address already in use")
    c.wait_for("TCP connection established")  # the client works meanwhile
    holder.close()
    freed = time.monotonic()
    c.wait_for("Web server is now listening on: http://", timeout=15)
    assert time.monotonic() - freed <= 11.5
    assert wait_for_server(port, timeout=2)[0] == "HTTP/1.1 200 OK"
    assert len([m for m in c.messages() if "Web Server failed to start" in m]) == 1
