#!/usr/bin/python3
"""Side by side: the client and Debian's dump1090-mutability take the same Beast stream at the
same moments; CPU seconds each spends, frames each counted, and the ratio.

  bench/side_by_side.py [--build build] [--case live|bulk|idle|all] [--seconds 60]
                        [--aircraft 300] [--rate 2100] [--repeat 1000] [--runs 1] [--bare]

live  the traffic simulator (--aircraft, --rate frames/s, paced like a receiver: a chunk every
      10 ms) for --seconds; both programs get each chunk as it comes
bulk  the real 61 s recording (tests/data/beast) repeated --repeat times, as fast as each
      program reads
idle  both connected, no traffic, for --seconds

--runs N runs each case N times, one after the other, and ends with the median of the runs'
ratios: on a shared machine one run's ratio moves by a fifth or more with what its neighbours do.

--bare runs build/bench/bare_reader in the client's place: it wakes and reads as the client's
receiver does and throws the bytes away, so its CPU is the floor under any client on this
machine (it counts no frames; the ratio is of CPU alone).

dump1090-mutability runs as a black box (--net-only, fed on its Beast input port); install it
with `scripts/setup.sh --bench`. This script is the receiver for both: it reads the simulator
(or the recording) and writes every chunk to the client's connection and to dump1090's.

CPU is exact: the scheduler's run time of every thread (/proc/<pid>/task/*/schedstat), not the
user/system figures of /proc/<pid>/stat, which are sampled at the timer tick. Frames counted are
Mode S frames: the client's good and bad parity counters from /ajax/stats, dump1090's "Mode S
messages received" from its --stats report at exit. (The recording also holds Mode A/C replies:
the client counts them, dump1090 drops them unread by default; neither figure includes them.)"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from load_common import free_port, say

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
RECORDING = os.path.join(ROOT, "tests", "data", "beast", "ulss7_2018-04-03_61s_beast.bin")
LAT, LON = "51.4700", "-0.4543"


def cpu_ns(pid):
    """Run time of every thread of the process so far, nanoseconds (exact)."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # the thread ended meanwhile
    return total


def thread_cpu_ns(pid):
    """{thread id: (name, run time ns)}."""
    threads = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                ns = int(f.read().split()[0])
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            threads[tid] = (name, ns)
        except OSError:
            pass
    return threads


def wait_drained(sock, timeout=600):
    """Waits until the peer has read everything sent on sock (the send queue is empty)."""
    import fcntl
    import termios
    deadline = time.monotonic() + timeout
    buf = bytearray(4)
    while time.monotonic() < deadline:
        fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, buf)
        if int.from_bytes(buf, sys.byteorder) == 0:
            return
        time.sleep(0.01)
    raise SystemExit("a program stopped reading")


class Client:
    def __init__(self, build, folder, receiver_port, binary=None, env=None):
        self.bare = binary is not None and os.path.basename(binary) == "bare_reader"
        self.name = "bare_reader" if self.bare else "client"
        binary = binary or os.path.join(build, "rudozori")
        if not os.access(binary, os.X_OK):
            sys.exit("missing %s: build it first (ninja -C %s rudozori)" % (binary, build))
        self.web = free_port()
        # Loopback ports where nothing answers: no public NTP pool, no upload host.
        config = {"tcp_address": "127.0.0.1", "tcp_port": str(receiver_port), "data_format": "1",
                  "connection_type": "1", "sharecode": "bench-code", "latitude": LAT,
                  "longitude": LON, "select_timeout": "3600",
                  "ntp_servers": "127.0.0.1:%d" % free_port(),
                  "upload_host": "127.0.0.1:%d" % free_port()}
        path = os.path.join(folder, "rudozori-config.json")
        with open(path, "w") as f:
            json.dump(config, f)
        self.out = open(os.path.join(folder, "client.out"), "w")
        self.proc = subprocess.Popen(
            [binary, "--log_path=" + folder, "--config_path=" + path,
             "--web_port=%d" % self.web, "--echo_port=%d" % free_port()],
            cwd=folder, stdout=self.out, stderr=subprocess.STDOUT,
            env=dict(os.environ, TMPDIR=folder, **(env or {})))

    def counted(self):
        """Mode S frames taken in (good and bad parity); Mode A/C replies."""
        if self.bare:
            return 0, 0
        with urllib.request.urlopen("http://127.0.0.1:%d/ajax/stats" % self.web, timeout=30) as r:
            s = json.load(r)
        return s["total_modes_packets"] + s["total_modes_crc_bad"], s["total_modeac_packets"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Dump1090:
    def __init__(self, folder):
        binary = shutil.which("dump1090-mutability") or "/usr/bin/dump1090-mutability"
        if not os.access(binary, os.X_OK):
            sys.exit("dump1090-mutability is not installed: scripts/setup.sh --bench")
        self.port = free_port()
        self.out_path = os.path.join(folder, "dump1090.out")
        self.out = open(self.out_path, "w")
        self.proc = subprocess.Popen(
            [binary, "--net-only", "--net-bi-port", str(self.port), "--net-ri-port", "0",
             "--net-ro-port", "0", "--net-sbs-port", "0", "--net-bo-port", "0",
             "--quiet", "--stats", "--lat", LAT, "--lon", LON],
            stdout=self.out, stderr=subprocess.STDOUT)

    def connect(self):
        deadline = time.monotonic() + 10
        while True:
            try:
                return socket.create_connection(("127.0.0.1", self.port), timeout=5)
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def stop_and_count(self):
        """Ends it; the Mode S frames its exit report counts (it ignores Mode A/C replies
        unless told otherwise)."""
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(30)
        self.out.close()
        with open(self.out_path) as f:
            text = f.read()
        modes = re.search(r"(\d+) Mode S messages received", text)
        if not modes:
            sys.exit("dump1090 printed no statistics:\n" + text)
        return int(modes.group(1))


class Feed:
    """This script as the receiver of both programs."""

    def __init__(self, folder, build, binary=None):
        self.folder = folder
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.dump1090 = Dump1090(folder)
        self.client = Client(build, folder, self.listener.getsockname()[1], binary)
        self.listener.settimeout(30)
        self.to_client, _ = self.listener.accept()
        self.to_dump1090 = self.dump1090.connect()
        for s in (self.to_client, self.to_dump1090):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.settimeout(None)

    def send(self, chunk):
        # Each program gets the chunk from its own thread, so that neither waits for the other.
        threads = [threading.Thread(target=s.sendall, args=(chunk,))
                   for s in (self.to_client, self.to_dump1090)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def drain(self):
        wait_drained(self.to_client)
        wait_drained(self.to_dump1090)

    def cpu(self):
        return cpu_ns(self.client.proc.pid), cpu_ns(self.dump1090.proc.pid)

    def finish(self):
        """Mode S frames counted by each; ends both."""
        client_frames, modeac = self.client.counted()
        if modeac:
            say("  (the client also counted %d Mode A/C replies)" % modeac)
        self.client.stop()
        return client_frames, self.dump1090.stop_and_count()

    def close(self):
        for s in (self.to_client, self.to_dump1090, self.listener):
            s.close()
        self.client.stop()
        if self.dump1090.proc.poll() is None:
            self.dump1090.proc.kill()


def report(case, seconds, cpu0, cpu1, frames, per_minute=False, who="client"):
    client_s = (cpu1[0] - cpu0[0]) / 1e9
    dump_s = (cpu1[1] - cpu0[1]) / 1e9
    say("%s: %.1f s" % (case, seconds))
    scale = 60.0 / seconds if per_minute else 1.0
    unit = "CPU-s per minute" if per_minute else "CPU-s"
    say("  %-19s%8.3f %s, %d frames" % (who, client_s * scale, unit, frames[0]))
    say("  dump1090-mutability %7.3f %s, %d frames" % (dump_s * scale, unit, frames[1]))
    if frames[0] and frames[1] and client_s > 0 and dump_s > 0:
        ratio = (client_s / frames[0]) / (dump_s / frames[1])
        say("  frames per CPU-s: client %.0f, dump1090 %.0f; client costs %.2fx dump1090 "
            "per frame" % (frames[0] / client_s, frames[1] / dump_s, ratio))
        return ratio
    if dump_s > 0:
        say("  %s costs %.2fx dump1090" % (who, client_s / dump_s))
        return client_s / dump_s
    return None


def client_binary(args):
    """The program in the client's place: the client, or with --bare the floor reader."""
    return os.path.join(args.build, "bench", "bare_reader") if args.bare else None


def settle(feed):
    # Both connected and started; let start-up work pass before measuring.
    time.sleep(2.0)


def live(args, folder):
    sim_bin = os.path.join(args.build, "tools", "sim", "rudozori-sim")
    sim = subprocess.Popen([sim_bin, "--format", "beast", "--port", "0", "--lat", LAT, "--lon",
                            LON, "--aircraft", str(args.aircraft), "--rate", str(args.rate),
                            "--quiet", "--no-horizon"], stdout=subprocess.PIPE, text=True)
    try:
        line = sim.stdout.readline()
        port = int(line.split("127.0.0.1:")[1].split()[0])
        feed = Feed(folder, args.build, client_binary(args))
        try:
            settle(feed)
            source = socket.create_connection(("127.0.0.1", port))
            source.setblocking(False)
            chunks = 0
            cpu0 = feed.cpu()
            start = time.monotonic()
            tick = start
            # What the simulator produced in each 10 ms goes out as one chunk, as a receiver
            # on a network link delivers it.
            while time.monotonic() - start < args.seconds:
                tick += 0.010
                time.sleep(max(0.0, tick - time.monotonic()))
                try:
                    chunk = source.recv(1 << 20)
                except BlockingIOError:
                    continue
                if not chunk:
                    break
                feed.send(chunk)
                chunks += 1
            seconds = time.monotonic() - start
            source.close()
            feed.drain()
            time.sleep(0.3)  # the last chunk through both programs
            cpu1 = feed.cpu()
            threads = thread_cpu_ns(feed.client.proc.pid)
            frames = feed.finish()
            say("live: %d aircraft, %g frames/s from the simulator, %d chunks (%.1f ms apart)"
                % (args.aircraft, args.rate, chunks, 1000 * seconds / max(chunks, 1)))
            ratio = report("live", seconds, cpu0, cpu1, frames, per_minute=True,
                           who=feed.client.name)
            say("  client threads (CPU-s since start): " + ", ".join(
                "%s/%s %.3f" % (name, tid, ns / 1e9) for tid, (name, ns) in sorted(threads.items())))
        finally:
            feed.close()
    finally:
        sim.terminate()
        sim.wait(10)
    return ratio


def bulk(args, folder):
    with open(RECORDING, "rb") as f:
        recording = f.read()
    feed = Feed(folder, args.build, client_binary(args))
    try:
        settle(feed)
        block = recording * 10
        cpu0 = feed.cpu()
        start = time.monotonic()
        for _ in range(args.repeat // 10):
            feed.send(block)
        # A Beast frame is taken when the next one begins: one more frame start ends the last.
        feed.send(b"\x1a")
        feed.drain()
        time.sleep(0.3)
        cpu1 = feed.cpu()
        seconds = time.monotonic() - start
        frames = feed.finish()
        say("bulk: the 61 s recording x%d (%d bytes), as fast as each reads"
            % (args.repeat // 10 * 10, len(block) * (args.repeat // 10)))
        return report("bulk", seconds, cpu0, cpu1, frames, who=feed.client.name)
    finally:
        feed.close()


def idle(args, folder):
    feed = Feed(folder, args.build, client_binary(args))
    try:
        settle(feed)
        cpu0 = feed.cpu()
        time.sleep(args.seconds)
        cpu1 = feed.cpu()
        frames = feed.finish()
        return report("idle", args.seconds, cpu0, cpu1, frames, per_minute=True,
                      who=feed.client.name)
    finally:
        feed.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--case", choices=["live", "bulk", "idle", "all"], default="all")
    p.add_argument("--seconds", type=float, default=60.0)
    p.add_argument("--aircraft", type=int, default=300)
    p.add_argument("--rate", type=float, default=2100.0)
    p.add_argument("--repeat", type=int, default=1000)
    p.add_argument("--runs", type=int, default=1, help="runs of each case; the median ends")
    p.add_argument("--bare", action="store_true",
                   help="the floor reader (build/bench/bare_reader) in the client's place")
    args = p.parse_args()
    with open("/proc/loadavg") as f:
        say("load average %s on %d cores" % (" ".join(f.read().split()[:3]), os.cpu_count()))
    for case in (["live", "bulk", "idle"] if args.case == "all" else [args.case]):
        ratios = []
        for _ in range(max(1, args.runs)):
            folder = tempfile.mkdtemp(prefix="rudozori-side-")
            try:
                ratio = {"live": live, "bulk": bulk, "idle": idle}[case](args, folder)
            finally:
                shutil.rmtree(folder, ignore_errors=True)
            if ratio is not None:
                ratios.append(ratio)
        if len(ratios) > 1:
            # Per frame where frames were counted (live, bulk), per minute for idle.
            say("%s, %d runs: the client costs %s dump1090; median %.2fx (dump1090's cost is "
                "%.2fx the client's)" % (case, len(ratios), " / ".join(
                    "%.2fx" % r for r in ratios), statistics.median(ratios),
                    1 / statistics.median(ratios)))


if __name__ == "__main__":
    main()
