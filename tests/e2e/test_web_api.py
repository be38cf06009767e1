"""The local web server from outside: the JSON API, the restart and configure
commands, configuration mode, and connections that never send a request."""
import json
import os
import socket
import time

from conftest import RUN_ARGS, free_port

SHARE_CODE = "e2e-test-code"


def http(port, target, timeout=5.0):
    """One GET on a new connection; returns (status line, headers, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: rudozori\r\n\r\n" % target).encode())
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

    status, _, body = http(port, "/client/restart?sharecode=wrong")
    assert (status, body) == ("HTTP/1.1 400 Bad Request", b"{}")
    c.wait_for("Received a restart request with an invalid sharecode")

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
