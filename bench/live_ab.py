#!/usr/bin/python3
"""A/B comparison of the client's receive-path CPU: two client binaries take the very same
bytes in the very same chunks, one after the other, several rounds, alternating.

  bench/live_ab.py --a build-old/rudozori --b build/rudozori [--case live|bulk]
                   [--seconds 30] [--rounds 3] [--aircraft 300] [--rate 2100] [--repeat 300]
                   [--read-timing]

live  the traffic simulator's Beast stream is recorded once (its chunks as read every 10 ms,
      --seconds long) and replayed to each client at the same 10 ms pace
bulk  the real 61 s recording repeated --repeat times, as fast as the client reads

Only the client runs (no dump1090): the run-to-run noise of a shared machine is smaller than
the difference between two builds only when the same input goes to both, close in time. CPU
is the scheduler's run time of every client thread (exact, see side_by_side.py). Each round
prints both figures; the last line gives the medians and their ratio b/a.

--read-timing  also the median time of one read's processing, from framing to echo copy, for
      binaries built with -DZP_READ_TIMING=ON. It leaves out the wake-up and the kernel's work,
      whose share of the CPU figure varies most from run to run: differences of a few per cent
      in the per-frame work show here when the CPU figures cannot tell them apart."""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import tempfile
import time

from load_common import say
from side_by_side import LAT, LON, RECORDING, Client, cpu_ns, wait_drained

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def record_live(args):
    """The simulator's output as it arrives in 10 ms slices: a list of chunks."""
    sim_bin = os.path.join(args.build, "tools", "sim", "rudozori-sim")
    sim = subprocess.Popen([sim_bin, "--format", "beast", "--port", "0", "--lat", LAT, "--lon",
                            LON, "--aircraft", str(args.aircraft), "--rate", str(args.rate),
                            "--quiet"], stdout=subprocess.PIPE, text=True)
    try:
        port = int(sim.stdout.readline().split("127.0.0.1:")[1].split()[0])
        source = socket.create_connection(("127.0.0.1", port))
        source.setblocking(False)
        chunks = []
        start = tick = time.monotonic()
        while time.monotonic() - start < args.seconds:
            tick += 0.010
            time.sleep(max(0.0, tick - time.monotonic()))
            try:
                chunk = source.recv(1 << 20)
            except BlockingIOError:
                chunk = b""
            chunks.append(chunk)
        source.close()
        return chunks
    finally:
        sim.terminate()
        sim.wait(10)


def read_times(path):
    """Nanoseconds of each read's processing, from a ZP_READ_TIMING build's lines."""
    times = []
    try:
        with open(path) as f:
            for line in f:
                fields = line.split()
                if len(fields) == 2:
                    times.append(int(fields[1]))
    except OSError:
        pass
    return times


def run_one(binary, chunks, paced, read_timing=False):
    """CPU seconds the client spends on the chunks, the Mode S frames it counted, and the
    median nanoseconds of a read's processing (None unless read_timing and the build has it)."""
    folder = tempfile.mkdtemp(prefix="rudozori-ab-")
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    timing_path = os.path.join(folder, "read-timing.txt")
    client = Client(os.path.dirname(binary), folder, listener.getsockname()[1],
                    binary=binary,
                    env={"RUDOZORI_READ_TIMING": timing_path} if read_timing else None)
    try:
        listener.settimeout(30)
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.settimeout(None)
        time.sleep(2.0)  # start-up work out of the way
        cpu0 = cpu_ns(client.proc.pid)
        tick = time.monotonic()
        for chunk in chunks:
            if paced:
                tick += 0.010
                time.sleep(max(0.0, tick - time.monotonic()))
            if chunk:
                conn.sendall(chunk)
        if not paced:
            conn.sendall(b"\x1a")  # a frame is taken when the next one begins
        wait_drained(conn)
        time.sleep(0.3)
        cpu = (cpu_ns(client.proc.pid) - cpu0) / 1e9
        frames, _ = client.counted()
        conn.close()
        client.stop()  # flushes the reader's lines
        times = read_times(timing_path)
        return cpu, frames, statistics.median(times) if times else None
    finally:
        client.stop()
        listener.close()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--a", required=True, help="client binary A")
    p.add_argument("--b", required=True, help="client binary B")
    p.add_argument("--build", default=os.path.join(ROOT, "build"),
                   help="build folder with tools/sim/rudozori-sim")
    p.add_argument("--case", choices=["live", "bulk"], default="live")
    p.add_argument("--seconds", type=float, default=30.0)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--aircraft", type=int, default=300)
    p.add_argument("--rate", type=float, default=2100.0)
    p.add_argument("--repeat", type=int, default=300)
    p.add_argument("--read-timing", action="store_true",
                   help="report each binary's median read processing time (ZP_READ_TIMING builds)")
    args = p.parse_args()
    if args.case == "live":
        chunks = record_live(args)
        span = len(chunks) * 0.010
        say("live: %d chunks, %d bytes, replayed 10 ms apart" % (len(chunks), sum(map(len, chunks))))
    else:
        with open(RECORDING, "rb") as f:
            chunks = [f.read()] * args.repeat
        say("bulk: the recording x%d" % args.repeat)
    results = {"a": [], "b": []}
    read_medians = {"a": [], "b": []}
    for r in range(args.rounds):
        for name in ("a", "b") if r % 2 == 0 else ("b", "a"):
            cpu, frames, read_ns = run_one(os.path.abspath(getattr(args, name)), chunks,
                                           args.case == "live", args.read_timing)
            results[name].append((cpu, frames))
            read_note = ""
            if args.read_timing:
                if read_ns is None:
                    read_note = "; no read times (build with -DZP_READ_TIMING=ON)"
                else:
                    read_medians[name].append(read_ns)
                    read_note = "; a read's processing %.1f us (median)" % (read_ns / 1e3)
            if args.case == "live":
                say("  round %d %s: %.4f CPU-s per minute, %d frames%s"
                    % (r + 1, name, cpu * 60 / span, frames, read_note))
            else:
                say("  round %d %s: %.3f CPU-s, %d frames, %.2f M frames per CPU-s%s"
                    % (r + 1, name, cpu, frames, frames / cpu / 1e6, read_note))
    med = {k: statistics.median(c for c, _ in v) for k, v in results.items()}
    frames = {k: sorted(set(f for _, f in v)) for k, v in results.items()}
    scale = 60 / span if args.case == "live" else 1.0
    say("median CPU-s%s: a %.4f, b %.4f; b/a %.3f; frames a %s, b %s"
        % (" per minute" if args.case == "live" else "", med["a"] * scale, med["b"] * scale,
           med["b"] / med["a"], frames["a"], frames["b"]))
    if read_medians["a"] and read_medians["b"]:
        ra, rb = (statistics.median(read_medians[k]) for k in ("a", "b"))
        say("median of the rounds' median read processing: a %.1f us, b %.1f us; b/a %.3f"
            % (ra / 1e3, rb / 1e3, rb / ra))


if __name__ == "__main__":
    main()
