"""The web server under clients that ask for the largest answer and read nothing: its
memory stays bounded, small requests keep being answered, and the memory goes back once
they are gone."""
import json
import os
import socket
import subprocess
import time

import pytest

from conftest import free_port
from test_web_api import http, wait_for_server

SIM = os.environ.get("RUDOZORI_SIM") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "tools", "sim", "rudozori-sim")

MIB = 1024 * 1024
SLOW_READERS = 64


def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no Threads")


def path_points(port):
    view = json.loads(http(port, "/ajax/aircraft?flightpaths=1", timeout=20)[2])["aircraft"]
    return len(view), sum(len(a.get("flightpath", [])) for a in view.values())


# A sanitizer's allocator keeps freed memory in quarantine and adds its own: the resident
# figures would say nothing about the client's.
@pytest.mark.skipif(bool(os.environ.get("ZP_SANITIZE")),
                    reason="memory figures are meaningless under a sanitizer")
def test_slow_readers_of_large_answers_keep_memory_bounded(start_client, tmp_path):
    # 150 aircraft, as fast as the client reads, so that their flight paths grow long
    # in seconds. Bit errors and garbage off: see bench/load_scale.py.
    sim = subprocess.Popen([SIM, "--quiet", "--port", "0", "--aircraft", "150", "--rate", "0",
                            "--damage", "0", "--garbage", "0", "--seed", "3", "--no-horizon"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           cwd=str(tmp_path))
    slow = []
    try:
        line = sim.stdout.readline()
        assert line.startswith("rudozori-sim: serving beast on 127.0.0.1:"), line
        sim_port = int(line.split("127.0.0.1:")[1].split()[0])
        web = free_port()
        # The aircraft stay in the table while the memory is measured with the simulator gone.
        config = {"tcp_address": "127.0.0.1", "tcp_port": str(sim_port), "data_format": "1",
                  "connection_type": "1", "sharecode": "e2e-memory", "latitude": "51.4700",
                  "longitude": "-0.4543", "aircraft_timeout": "3600"}
        c = start_client(["--web_port=%d" % web], config=json.dumps(config))
        wait_for_server(web)
        deadline = time.monotonic() + 120
        aircraft, points = 0, 0
        while time.monotonic() < deadline:
            time.sleep(2)
            aircraft, points = path_points(web)
            if aircraft >= 140 and points >= 100000:
                break
        assert aircraft >= 140 and points >= 100000, (aircraft, points)
        sim.terminate()
        sim.wait(5)

        answer = len(http(web, "/ajax/aircraft?flightpaths=1", timeout=20)[2])
        time.sleep(1)
        idle = rss(c.proc.pid)
        idle_threads = threads(c.proc.pid)

        for _ in range(SLOW_READERS):
            s = socket.socket()
            # A small receive window: the answers stay with the server, not in the kernel.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", web))
            s.sendall(b"GET /ajax/aircraft?flightpaths=1 HTTP/1.1\r\nHost: x\r\n\r\n")
            slow.append(s)

        most = idle
        slowest_stats = 0.0
        end = time.monotonic() + 15
        next_stats = time.monotonic()
        while time.monotonic() < end:
            most = max(most, rss(c.proc.pid))
            if time.monotonic() >= next_stats:
                started = time.monotonic()
                status, _, body = http(web, "/ajax/stats", timeout=5)
                slowest_stats = max(slowest_stats, time.monotonic() - started)
                assert status == "HTTP/1.1 200 OK" and b"client_version" in body
                next_stats = time.monotonic() + 0.5
            time.sleep(0.05)
        for s in slow:
            s.close()
        slow = []
        # Once the burst is over (every connection thread gone), the memory goes back.
        settled = time.monotonic() + 10
        while time.monotonic() < settled and (threads(c.proc.pid) > idle_threads or
                                              rss(c.proc.pid) - idle > 16 * MIB):
            time.sleep(0.2)
        after = rss(c.proc.pid)
        print("answer %.1f MiB, idle %.1f MiB, most %.1f MiB (+%.1f), after %.1f MiB, "
              "slowest /ajax/stats %.3f s" % (answer / MIB, idle / MIB, most / MIB,
                                              (most - idle) / MIB, after / MIB, slowest_stats))
        assert most - idle <= 64 * MIB
        assert slowest_stats < 1.0
        assert after - idle <= 16 * MIB
        # Once they are gone, a client that reads gets the whole answer again.
        assert len(http(web, "/ajax/aircraft?flightpaths=1", timeout=20)[2]) > answer // 2
        assert c.proc.poll() is None
    finally:
        for s in slow:
            s.close()
        if sim.poll() is None:
            sim.terminate()
            sim.wait(5)
        sim.stdout.close()
