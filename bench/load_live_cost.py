#!/usr/bin/python3
"""Live cost: the simulator serves 5,000 frames/s from 300 aircraft, paced like a real
receiver, for 60 s; CPU seconds the client uses per 1,000 frames/s, and its peak resident
memory.

  bench/load_live_cost.py [--build build] [--seconds 60] [--rate 5000] [--aircraft 300]

CPU is the client's user plus system time from /proc/<pid>/stat (all its threads: the
receive loop, the web server, the statistics and NTP threads) over the measured window,
divided by the frame rate the client actually counted, in thousands: the CPU seconds that
each 1,000 frames/s costs over the window, and per second (the share of one core). Peak
memory is VmHWM of /proc/<pid>/status at the end of the window. Then the simulator stops
and the client's CPU without traffic is measured for 10 s, for scale."""
import time

from load_common import Run, arguments, cpu_seconds, machine_load, say, status_kib

args = arguments(__doc__.splitlines()[0], seconds=60.0, rate=5000.0, aircraft=300)
run = Run(args, ["--rate", str(args.rate), "--aircraft", str(args.aircraft), "--quiet"])
try:
    say("live cost: %d aircraft at %g frames/s for %g s; %s"
        % (args.aircraft, args.rate, args.seconds, machine_load()))
    run.wait_for_frames()
    time.sleep(2.0)  # past the start: the aircraft table fills in the first seconds
    pid = run.client.pid
    t0, cpu0, n0 = time.monotonic(), cpu_seconds(pid), run.counted()
    time.sleep(args.seconds)
    t1, cpu1, n1 = time.monotonic(), cpu_seconds(pid), run.counted()
    hwm, rss = status_kib(pid, "VmHWM"), status_kib(pid, "VmRSS")
    aircraft = len(run.get("/ajax/aircraft")["aircraft"])
    window, cpu = t1 - t0, cpu1 - cpu0
    rate = (n1 - n0) / window

    # For scale: what the client costs with no traffic at all (its other threads, the
    # reconnect attempts), once the simulator has left.
    run.sim.terminate()
    run.sim.wait(10)
    time.sleep(1.0)
    idle0 = cpu_seconds(pid)
    time.sleep(10.0)
    idle = (cpu_seconds(pid) - idle0) / 10.0

    say("aircraft in the client's table: %d; %s" % (aircraft, machine_load()))
    say("frames counted: %d in %.1f s = %.0f frames/s" % (n1 - n0, window, rate))
    say("client CPU: %.2f s in %.1f s (%.1f %% of a core)" % (cpu, window, 100 * cpu / window))
    per_k = cpu / window / (rate / 1000)  # CPU seconds per second for each 1,000 frames/s
    say("client CPU per 1,000 frames/s: %.4f CPU s per s (%.2f %% of a core), "
        "%.2f CPU s per %g s" % (per_k, 100 * per_k, per_k * args.seconds, args.seconds))
    say("client CPU without traffic: %.2f %% of a core" % (100 * idle))
    say("peak resident memory (VmHWM): %.1f MiB (VmRSS now %.1f MiB)"
        % (hwm / 1024, rss / 1024))
finally:
    run.stop()
