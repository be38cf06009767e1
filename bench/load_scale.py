#!/usr/bin/python3
"""Scale: 3,000 aircraft; the client's resident memory once every aircraft that sends
positions has a full flight path (999 points).

  bench/load_scale.py [--build build] [--aircraft 3000] [--max-minutes 20]

How long that takes: every accepted position adds a point. An airborne ADS-B aircraft
sends a position every 0.5 s, so its path is full after about 500 s; ADS-R rebroadcasts
come every 1 s (1,000 s), TIS-B every 2 s (2,000 s), and an aircraft standing still on
the ground every 5 s. Live, with 3,000 aircraft (about 44,000 frames/s), that is more than
half an hour. So the simulator runs as fast as the client reads (--rate 0): simulated time
then passes many times faster than the clock, which changes nothing for the table, whose
paths are bounded by their number of points, not by time. Aircraft with Mode S but no
ADS-B never have a path and are left out.

Bit errors and garbage bytes are off here. The client's plausibility check compares the
distance from the last accepted position with the speed times the *wall-clock* time since;
with time running 10-20 times faster, one lost position of an aircraft heard every 2 s
(TIS-B) makes a jump the allowance never catches up with, and that aircraft's path would
stop growing (live, the allowance grows with the clock and it recovers).

The paths are read one aircraft at a time through /ajax/flightpath (asking for every path
at once would make the client build one JSON text of all of them, which is a load of its
own); an aircraft once full stays full, so later rounds ask only for the others."""
import time

from load_common import Run, arguments, machine_load, say, status_kib

FULL = 999

args = arguments(__doc__.splitlines()[0], aircraft=3000, max_minutes=20.0)
run = Run(args, ["--rate", "0", "--aircraft", str(args.aircraft), "--quiet",
                 "--damage", "0", "--garbage", "0", "--truth-interval", "5"])


def path_length(address):
    try:
        path = run.get("/ajax/flightpath?adshex=" + address)
    except (OSError, ValueError):
        return 0
    return len(path) if isinstance(path, list) else 0


try:
    say("scale: %d aircraft, as fast as the client reads; %s" % (args.aircraft, machine_load()))
    t0 = run.wait_for_frames()
    deadline = t0 + 60 * args.max_minutes
    pending = None  # addresses with positions whose path is not full yet
    full = set()
    while time.monotonic() < deadline:
        time.sleep(20)
        view = run.get("/ajax/aircraft")["aircraft"]
        with_positions = {a for a, v in view.items() if "lat" in v}
        todo = (pending or set()) | (with_positions - full)
        lengths = {a: path_length(a) for a in sorted(todo)}
        full |= {a for a, n in lengths.items() if n >= FULL}
        pending = {a for a, n in lengths.items() if n < FULL}
        shortest = min(lengths.values(), default=FULL)
        sim_time = run.truth()["sim_time"]
        rss = status_kib(run.client.pid, "VmRSS")
        say("  %4.0f s: simulated %5.0f s, %d in table, %d with positions, %d full, "
            "shortest open path %d, VmRSS %.1f MiB"
            % (time.monotonic() - t0, sim_time, len(view), len(with_positions), len(full),
               shortest if pending else FULL, rss / 1024))
        if not pending and len(full) == len(with_positions) and with_positions:
            break
    pid = run.client.pid
    rss, hwm = status_kib(pid, "VmRSS"), status_kib(pid, "VmHWM")
    points = sum(path_length(a) for a in sorted(full)[:50]) / max(1, min(50, len(full)))
    stats = run.stats()
    say("%s" % machine_load())
    say("frames counted: %d in %.0f s" % (run.counted(stats), time.monotonic() - t0))
    say("aircraft with positions: %d, with a full path (%d points): %d"
        % (len(with_positions), FULL, len(full)))
    state = "every path full" if len(full) == len(with_positions) else "NOT every path full"
    say("resident memory (VmRSS) with %s: %.1f MiB; peak (VmHWM) %.1f MiB"
        % (state, rss / 1024, hwm / 1024))
    if full:
        say("resident memory / aircraft with a full path: %.1f KiB (%.0f bytes per point)"
            % (rss / len(full), rss * 1024 / (len(full) * points)))
finally:
    run.stop()
