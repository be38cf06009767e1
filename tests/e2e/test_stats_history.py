"""The statistics history: the client fed by the traffic simulator takes samples, saves them
when it stops and serves them again after a restart; a damaged history file is ignored with
one log line. The sample interval is shortened to a second (ZP_STATS_HISTORY_MINUTE_MS), so
that an "hour" of the history is a minute here."""
import json
import os
import subprocess
import time
import urllib.error
import urllib.request

from conftest import SIM, free_port

HISTORY_FILE = "rudozori-stats-history.bin"


def get(port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=5) as r:
        return r.status, r.read()


def history(port, range_="24h"):
    status, body = get(port, "/ajax/stats_history?range=" + range_)
    assert status == 200
    return json.loads(body)


def wait_history(port, done, timeout, what):
    deadline = time.monotonic() + timeout
    doc = None
    while time.monotonic() < deadline:
        try:
            doc = history(port)
            if done(doc):
                return doc
        except (OSError, urllib.error.URLError):
            pass
        time.sleep(0.3)
    raise AssertionError("the history never showed %s; last: %s" % (what, doc))


def start_sim(tmp_path):
    proc = subprocess.Popen([SIM, "--quiet", "--aircraft", "30", "--seed", "4711", "--rate", "800",
                             "--port", "0"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, cwd=str(tmp_path))
    line = proc.stdout.readline()
    assert line.startswith("rudozori-sim: serving beast on 127.0.0.1:"), line
    return proc, int(line.split("127.0.0.1:")[1].split()[0])


def config(sim_port):
    return json.dumps({"tcp_address": "127.0.0.1", "tcp_port": str(sim_port), "data_format": "1",
                       "connection_type": "1", "sharecode": "e2e-history",
                       "latitude": "51.4700", "longitude": "-0.4543"})


def by_time(doc, column):
    return dict(zip(doc["time"], doc[column]))


def test_samples_survive_a_restart(tmp_path, start_client, monkeypatch):
    monkeypatch.setenv("ZP_STATS_HISTORY_MINUTE_MS", "1000")
    monkeypatch.delenv("STATE_DIRECTORY", raising=False)
    sim, sim_port = start_sim(tmp_path)
    try:
        web = free_port()
        args = ["--web_port=%d" % web, "--echo_port=%d" % free_port()]
        first = start_client(args, config=config(sim_port))
        first.wait_for("TCP connection established: 127.0.0.1:%d" % sim_port)

        # Samples with traffic: messages, aircraft with positions, a range, bytes from the
        # receiver, the process's CPU and memory.
        def busy(doc):
            heard = [i for i, m in enumerate(doc["modes"]) if m and m > 0]
            return len(heard) >= 4 and any(p and p > 0 for p in doc["positions"]) \
                and any(r and r > 0 for r in doc["range_nm"])
        before = wait_history(web, busy, 60, "four samples with traffic and positions")
        last = len(before["time"]) - 1
        assert before["range"] == "24h" and before["interval"] == 1
        assert before["time"] == sorted(before["time"])
        assert before["bytes_in"]["receiver"][last] > 0
        assert before["df"]["17"][last] > 0
        assert before["aircraft"][last] >= before["positions"][last] > 0
        assert before["rss_kib"][last] > 1000
        assert before["cpu_percent"][last] is not None and before["cpu_percent"][last] >= 0
        # The page's own requests are counted too.
        assert any(v and v > 0 for v in before["bytes_out"]["web"])
        assert get(web, "/ajax/stats_history?range=1h")[0] == 200
        try:
            get(web, "/ajax/stats_history?range=7d")
            raise AssertionError("an unknown range was answered")
        except urllib.error.HTTPError as e:
            assert e.code == 400

        assert first.stop() == 0
        path = tmp_path / HISTORY_FILE
        assert path.is_file()
        assert oct(path.stat().st_mode & 0o777) == "0o640"
        assert not [n for n in os.listdir(tmp_path) if n.startswith(HISTORY_FILE + ".")]

        second = start_client(args)
        second.wait_for("Statistics history taken up from '%s'" % path)
        after = wait_history(web, lambda d: len(d["time"]) > 0, 20, "the samples from before")
        # Every sample from before the restart is there, unchanged, before the new ones.
        for column in ("modes", "positions", "range_nm", "cpu_percent", "rss_kib"):
            old, new = by_time(before, column), by_time(after, column)
            for t, v in old.items():
                assert t in new, "sample at %s lost in the restart" % t
                assert new[t] == v, (column, t, v, new[t])
        # And sampling goes on after them.
        grown = wait_history(web, lambda d: d["time"][-1] > after["time"][-1] + 1.5, 20,
                             "a new sample after the restart")
        assert grown["time"] == sorted(grown["time"])
        # The month view holds at least the open hour, which counts the samples so far.
        month = history(web, "30d")
        assert month["interval"] == 60 and month["time"]
        assert sum(month["seconds"]) >= len(before["time"])
    finally:
        sim.terminate()
        sim.wait(5)
        sim.stdout.close()


def test_a_damaged_history_file_is_ignored_with_one_line(tmp_path, start_client, monkeypatch):
    monkeypatch.setenv("ZP_STATS_HISTORY_MINUTE_MS", "1000")
    monkeypatch.delenv("STATE_DIRECTORY", raising=False)
    path = tmp_path / HISTORY_FILE
    # The right magic, then zeros where the version and the samples should be.
    path.write_bytes(b"RZSTHIST" + bytes(100))
    sim, sim_port = start_sim(tmp_path)
    try:
        web = free_port()
        client = start_client(["--web_port=%d" % web, "--echo_port=%d" % free_port()],
                              config=config(sim_port))
        lines = client.wait_for("Ignoring the statistics history in '%s'" % path)
        assert len(lines) == 1
        assert "version 0" in lines[0], lines[0]
        wait_history(web, lambda d: len(d["time"]) >= 2, 20, "new samples")
        assert client.stop() == 0
        # The damaged file was replaced by a good one.
        assert path.read_bytes()[:8] == b"RZSTHIST" and path.stat().st_size > 108
        assert client.proc.returncode == 0
    finally:
        sim.terminate()
        sim.wait(5)
        sim.stdout.close()


def test_a_crash_loses_at_most_the_samples_since_the_last_save(tmp_path, start_client,
                                                                monkeypatch):
    """Saved every 10 sample intervals while running (10 s here): killed without a chance to
    save, the client starts again from the last save."""
    monkeypatch.setenv("ZP_STATS_HISTORY_MINUTE_MS", "1000")
    monkeypatch.delenv("STATE_DIRECTORY", raising=False)
    path = tmp_path / HISTORY_FILE
    sim, sim_port = start_sim(tmp_path)
    try:
        web = free_port()
        args = ["--web_port=%d" % web, "--echo_port=%d" % free_port()]
        first = start_client(args, config=config(sim_port))
        deadline = time.monotonic() + 30
        while not path.exists():
            assert time.monotonic() < deadline, "no save in 30 s"
            time.sleep(0.2)
        saved_at = time.time()
        before = history(web)
        first.proc.kill()
        first.proc.wait(5)

        second = start_client(args)
        second.wait_for("Statistics history taken up from '%s'" % path)
        after = wait_history(web, lambda d: len(d["time"]) > 0, 20, "the saved samples")
        # The samples up to the save are back (ten of them, or more if a later save came
        # before the kill); none is from after the kill.
        kept = [t for t in after["time"] if t <= saved_at]
        assert len(kept) >= 10
        assert set(kept) <= set(before["time"])
    finally:
        sim.terminate()
        sim.wait(5)
        sim.stdout.close()
