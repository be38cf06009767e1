"""Aircraft not heard for aircraft_timeout seconds leave the table."""
import json
import socket
import threading
import time
import urllib.request

from conftest import RUN_ARGS, free_port

# One undamaged DF17 identification frame (address 4840D6) as a Beast type-3 frame.
FRAME = bytes.fromhex("8D4840D6202CC371C32CE0576098")
BEAST = b"\x1a\x33" + bytes(6) + b"\x80" + FRAME


def aircraft(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/ajax/aircraft" % port, timeout=5) as r:
        return json.loads(r.read())["aircraft"]


def test_silent_aircraft_is_pruned(start_client):
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    conns = []

    def serve():
        conn, _ = srv.accept()
        conns.append(conn)
        # A frame is taken when the next one begins: send it twice, then stay quiet.
        conn.sendall(BEAST + BEAST + b"\x1a")

    threading.Thread(target=serve, daemon=True).start()
    web = free_port()
    config = json.dumps({"aircraft_timeout": "2", "select_timeout": "60"})
    c = start_client(RUN_ARGS + ["--address=127.0.0.1", "--port=%d" % srv.getsockname()[1],
                                 "--web_port=%d" % web, "--echo_port=%d" % free_port()],
                     config=config)
    c.wait_for("Web server is now listening on")
    deadline = time.monotonic() + 10
    while "4840D6" not in aircraft(web):
        assert time.monotonic() < deadline, "the aircraft never appeared"
        time.sleep(0.2)
    seen = time.monotonic()
    while "4840D6" in aircraft(web):
        assert time.monotonic() - seen < 20, "the aircraft was never pruned"
        time.sleep(0.5)
    for conn in conns:
        conn.close()
    srv.close()
