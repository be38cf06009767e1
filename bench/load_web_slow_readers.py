#!/usr/bin/python3
"""Web memory under slow readers: clients that ask for the largest answer and read nothing.

  bench/load_web_slow_readers.py [--build build] [--aircraft 150] [--readers 64] [--seconds 15]

The simulator flies the aircraft as fast as the client reads until their flight paths are
long (at least 100,000 points in all), then stops, so that the table stays as it is. Then
`--readers` connections each ask for /ajax/aircraft?flightpaths=1 with a 4 KiB receive
window and read nothing, for `--seconds`, while /ajax/stats is asked twice a second. Printed:
the size of the answer, the client's resident memory idle, at its highest during the burst
and after it, and the slowest /ajax/stats answer."""
import json
import socket
import time
import urllib.request

from load_common import Run, arguments, machine_load, say, status_kib

args = arguments(__doc__.splitlines()[0], aircraft=150, readers=64, seconds=15.0)
run = Run(args, ["--rate", "0", "--aircraft", str(args.aircraft), "--quiet",
                 "--damage", "0", "--garbage", "0"])


def threads(pid):
    return status_kib(pid, "Threads")


def rss_mib():
    return status_kib(run.client.pid, "VmRSS") / 1024


slow = []
try:
    say("web slow readers: %d aircraft, %d readers; %s"
        % (args.aircraft, args.readers, machine_load()))
    run.wait_for_frames()
    deadline = time.monotonic() + 180
    points = 0
    while time.monotonic() < deadline:
        time.sleep(2)
        view = run.get("/ajax/aircraft?flightpaths=1")["aircraft"]
        points = sum(len(a.get("flightpath", [])) for a in view.values())
        if points >= 100000:
            break
    run.sim.terminate()
    run.sim.wait(5)
    url = "http://127.0.0.1:%d/ajax/aircraft?flightpaths=1" % run.web_port
    with urllib.request.urlopen(url, timeout=30) as r:
        answer = r.read()
    view = json.loads(answer)["aircraft"]
    time.sleep(1)
    idle, idle_threads = rss_mib(), threads(run.client.pid)

    for _ in range(args.readers):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", run.web_port))
        s.sendall(b"GET /ajax/aircraft?flightpaths=1 HTTP/1.1\r\nHost: x\r\n\r\n")
        slow.append(s)
    most, slowest, answered = idle, 0.0, 0
    end = time.monotonic() + args.seconds
    next_stats = time.monotonic()
    while time.monotonic() < end:
        most = max(most, rss_mib())
        if time.monotonic() >= next_stats:
            started = time.monotonic()
            run.stats()
            slowest = max(slowest, time.monotonic() - started)
            answered += 1
            next_stats = time.monotonic() + 0.5
        time.sleep(0.05)
    for s in slow:
        s.close()
    slow = []
    settled = time.monotonic() + 15
    while time.monotonic() < settled and threads(run.client.pid) > idle_threads:
        time.sleep(0.2)
    time.sleep(1)
    after = rss_mib()
    say("%s" % machine_load())
    say("table: %d aircraft, %d flight-path points; the answer is %.1f MiB"
        % (len(view), points, len(answer) / 1048576))
    say("resident memory: idle %.1f MiB, highest during the burst %.1f MiB (+%.1f), "
        "after it %.1f MiB (+%.1f)" % (idle, most, most - idle, after, after - idle))
    say("/ajax/stats during the burst: %d answers, slowest %.3f s" % (answered, slowest))
finally:
    for s in slow:
        s.close()
    run.stop()
