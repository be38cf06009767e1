#!/usr/bin/python3
"""Ingest: the simulator serves Beast over loopback as fast as the client reads it, for
20 s; how many frames the simulator offered, how many the client counted, frames/s.

  bench/load_ingest.py [--build build] [--seconds 20] [--aircraft 300]

The client is single-threaded on this path (read, frame, check parity, decode, update the
aircraft table), so the figure is one core's worth. The simulator runs on the same machine
and takes CPU too; both are shown.

A few frames in a million are offered but not counted, and rightly: the simulator's garbage
bytes now and then end in 0x1A, which a Beast reader cannot tell from the start of the next
frame, and the very last frame waits for a next one to begin. (With --garbage 0 on the
simulator, exactly one frame is missing.)"""
import time

from load_common import Run, arguments, cpu_seconds, machine_load, say

args = arguments(__doc__.splitlines()[0], seconds=20.0, aircraft=300)
run = Run(args, ["--rate", "0", "--duration", str(args.seconds),
                 "--aircraft", str(args.aircraft)])
try:
    say("ingest: %d aircraft, Beast at full speed over loopback for %g s; %s"
        % (args.aircraft, args.seconds, machine_load()))
    t0 = run.wait_for_frames()
    client_cpu0, sim_cpu0 = cpu_seconds(run.client.pid), cpu_seconds(run.sim.pid)
    time.sleep(max(0.0, args.seconds - 1.0))
    sim_cpu = cpu_seconds(run.sim.pid) - sim_cpu0  # before it leaves
    sim_wall = time.monotonic() - t0
    run.sim.wait(60)
    stats, t_end = run.wait_until_still()
    client_cpu = cpu_seconds(run.client.pid) - client_cpu0
    elapsed = t_end - t0
    written, written_bytes = run.sim_report()
    sim_time = run.truth()["sim_time"]
    counted = run.counted(stats)
    received = stats["receiver_bytes_in"]
    # The simulator stops at its deadline, possibly with bytes still in its own send buffer:
    # the bytes the client received tell how many of the frames written went out.
    offered = written if received == written_bytes else round(written * received / written_bytes)

    say("simulator: %d frames written (%d bytes, %.0f simulated s), CPU %.0f %% of a core"
        % (written, written_bytes, sim_time, 100 * sim_cpu / sim_wall))
    say("client: %d bytes received; Mode S %d good + %d bad parity, Mode A/C %d; "
        "CPU %.1f s in %.1f s (%.0f %% of a core)"
        % (received, stats["total_modes_packets"], stats["total_modes_crc_bad"],
           stats["total_modeac_packets"], client_cpu, elapsed, 100 * client_cpu / elapsed))
    say("frames offered: %d" % offered)
    say("frames counted by the client: %d (%.4f %% of offered; total_modes_packets %d)"
        % (counted, 100.0 * counted / offered, stats["total_modes_packets"]))
    say("frames per second through the client: %.0f" % (counted / elapsed))
    say("frames per CPU second of the client: %.0f" % (counted / client_cpu))
finally:
    run.stop()
