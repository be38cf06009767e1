"""Shared pieces of the load scripts: the traffic simulator as the receiver, the real client
reading it from a scratch folder, and what /proc and the client's JSON API tell about them.

The binaries come from the build folder given by --build (default: build/ at the top of the
repository, as ./run builds it)."""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
RECEIVER_LAT, RECEIVER_LON = "51.4700", "-0.4543"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def arguments(description, **defaults):
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--build", default=os.path.join(ROOT, "build"),
                   help="build folder with rudozori and tools/sim/rudozori-sim")
    for name, value in defaults.items():
        p.add_argument("--" + name.replace("_", "-"), type=type(value), default=value)
    p.add_argument("--keep", action="store_true", help="keep the scratch folder")
    return p.parse_args()


def say(text):
    print(text, flush=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cpu_seconds(pid):
    """User plus system CPU time of a process so far, seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime, stime


def status_kib(pid, key):
    """A memory line of /proc/<pid>/status (VmRSS, VmHWM, ...), KiB; or another number
    there (Threads)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def machine_load():
    with open("/proc/loadavg") as f:
        one, five = f.read().split()[:2]
    return "load average %s (1 min) %s (5 min) on %d cores" % (one, five, os.cpu_count())


class Run:
    """The simulator serving Beast on a free loopback port and the client reading it."""

    def __init__(self, args, sim_options):
        self.args = args
        self.folder = tempfile.mkdtemp(prefix="rudozori-load-")
        self.client_bin = os.path.join(args.build, "rudozori")
        self.sim_bin = os.path.join(args.build, "tools", "sim", "rudozori-sim")
        for b in (self.client_bin, self.sim_bin):
            if not os.access(b, os.X_OK):
                sys.exit("missing %s: build it first (ninja -C %s rudozori rudozori_sim)"
                         % (b, args.build))
        self.truth_path = os.path.join(self.folder, "truth.json")
        self.sim_log = open(os.path.join(self.folder, "sim.log"), "w+")
        self.sim = subprocess.Popen(
            [self.sim_bin, "--format", "beast", "--port", "0", "--lat", RECEIVER_LAT,
             "--lon", RECEIVER_LON, "--truth", self.truth_path, "--no-horizon"] + sim_options,
            stdout=subprocess.PIPE, stderr=self.sim_log, text=True)
        line = self.sim.stdout.readline()
        if "serving" not in line:
            self.stop()
            sys.exit("the simulator did not start: " + line)
        self.sim_port = int(line.split("127.0.0.1:")[1].split()[0])
        self.web_port = free_port()
        # Loopback ports where nothing answers: no public NTP pool, no upload host.
        config = {"tcp_address": "127.0.0.1", "tcp_port": str(self.sim_port),
                  "data_format": "1", "connection_type": "1", "sharecode": "load-bench",
                  "latitude": RECEIVER_LAT, "longitude": RECEIVER_LON,
                  "ntp_servers": "127.0.0.1:%d" % free_port(),
                  "upload_host": "127.0.0.1:%d" % free_port()}
        config_path = os.path.join(self.folder, "rudozori-config.json")
        with open(config_path, "w") as f:
            json.dump(config, f)
        self.client_out = open(os.path.join(self.folder, "client.out"), "w")
        self.client = subprocess.Popen(
            [self.client_bin, "--log_path=" + self.folder, "--config_path=" + config_path,
             "--web_port=%d" % self.web_port, "--echo_port=%d" % free_port()],
            cwd=self.folder, stdout=self.client_out, stderr=subprocess.STDOUT,
            env=dict(os.environ, TMPDIR=self.folder))

    def get(self, path, timeout=30):
        url = "http://127.0.0.1:%d%s" % (self.web_port, path)
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return json.load(r)

    def stats(self):
        return self.get("/ajax/stats")

    def counted(self, stats=None):
        """Frames the client has taken in: Mode S (good or bad parity) and Mode A/C."""
        s = stats or self.stats()
        return s["total_modes_packets"] + s["total_modes_crc_bad"] + s["total_modeac_packets"]

    def wait_for_frames(self, timeout=30):
        """Waits until the client has counted its first frames; returns the time."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if self.counted() > 0:
                    return time.monotonic()
            except OSError:
                pass
            if self.client.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        sys.exit("the client counted no frames; see " + self.folder)

    def wait_until_still(self, quiet=1.0, timeout=60):
        """Waits until the client's count stops growing; returns the last stats and the
        time the count last grew."""
        last, since = -1, time.monotonic()
        deadline = since + timeout
        while time.monotonic() < deadline:
            s = self.stats()
            n = self.counted(s)
            if n != last:
                last, last_stats, since = n, s, time.monotonic()
            elif time.monotonic() - since >= quiet:
                break
            time.sleep(0.05)
        return last_stats, since

    def sim_report(self):
        """The simulator's closing line: frames and bytes it generated."""
        self.sim_log.seek(0)
        lines = [l for l in self.sim_log.read().splitlines() if " frames, " in l]
        if not lines:
            return None, None
        words = lines[-1].split()
        return int(words[1]), int(words[3])

    def truth(self):
        with open(self.truth_path) as f:
            return json.load(f)

    def stop(self):
        for p in (getattr(self, "client", None), getattr(self, "sim", None)):
            if p is None or p.poll() is not None:
                continue
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if not self.args.keep:
            shutil.rmtree(self.folder, ignore_errors=True)
        else:
            say("scratch folder kept: " + self.folder)
