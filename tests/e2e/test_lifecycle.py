"""The process from outside: options, configuration, logs, the receive loop,
signals, the daemon start and the full restart."""
import ipaddress
import json
import os
import re
import signal
import socket
import subprocess
import time

import select

from conftest import BIN, LINE_RE, RUN_ARGS, ScriptedReceiver, free_port

USAGE = (
    "usage: zpclient [options]\n\n"
    "\tconnectivity flags:\n"
    "\t\t--connection_type=<number>\t\tset connection type\n"
    "\t\t--address=<text>\t\t\tset receiver address to connect to (Serial/TCP)\n"
    "\t\t--port=<number>\t\t\t\tset TCP port to connect to\n"
    "\t\t--baudrate=<number>\t\t\tset baudrate for serial connections\n"
    "\treceiver settings:\n"
    "\t\t--data_format=<number>\t\t\tset receiver data format\n"
    "\tuser settings:\n"
    "\t\t--sharecode=<text>\t\t\tset sharecode\n"
    "\t\t--lat=<text>\t\t\t\tset receiver latitude\n"
    "\t\t--lon=<text>\t\t\t\tset receiver longitude\n"
    "\tclient settings:\n"
    "\t\t--daemon\t\t\t\tlaunch as a daemon\n"
    "\t\t--pid_file=<text>\t\t\tset pid file\n"
    "\t\t--log_path=<text>\t\t\tset basepath for log files\n"
    "\t\t--config_path=<text>\t\t\tset path for config file\n"
    "\t\t--web_port=<text>\t\t\tset port for web server\n"
    "\t\t--echo_port=<text>\t\t\tset port for raw echo\n"
    "\n")


def run_once(args, cwd):
    return subprocess.run([BIN] + args, cwd=cwd, capture_output=True, text=True, timeout=10)


def test_version_prints_and_exits_zero(tmp_path):
    r = run_once(["--version"], tmp_path)
    assert r.returncode == 0
    line = r.stdout.splitlines()[0]
    m = LINE_RE.match(line)
    assert m and m.group(3) == "ZP Client version: 5.0.161", line


def test_help_and_unknown_option_print_usage_exactly(tmp_path):
    for args in (["--help"], ["-help"], ["--no-such-option"], ["--address=x", "--bogus"]):
        r = run_once(args, tmp_path)
        assert r.returncode == 0, args
        assert r.stdout == USAGE, args


def own_non_loopback_ipv4():
    out = subprocess.run(["ip", "-4", "-o", "addr", "show", "up"], capture_output=True,
                         text=True).stdout
    addrs = re.findall(r"inet (\d+\.\d+\.\d+\.\d+)", out)
    return [a for a in addrs if not ipaddress.ip_address(a).is_loopback]


def test_without_share_code_enters_configuration_mode(start_client):
    c = start_client(["--web_port=31999"])
    hit = c.wait_for("Please visit: http://")[0]
    assert hit.startswith("We were unable to locate a configuration file and have entered "
                          "configuration mode by default. Please visit: http://")
    m = re.search(r"http://([\d.]+):(\d+) to complete configuration\.$", hit)
    assert m, hit
    assert m.group(2) == "31999"
    candidates = own_non_loopback_ipv4()
    if candidates:
        assert m.group(1) in candidates
    time.sleep(1)
    assert not any("TCP connection" in x for x in c.messages())


def test_configuration_file_strings_apply_numbers_do_not(start_client, tmp_path):
    good = {"tcp_address_x": "127.0.0.1", "tcp_port": "1", "sharecode": "abc",
            "latitude": "51.5", "longitude": "-0.1", "select_timeout": "0x10"}
    c = start_client([], config=json.dumps(good))
    c.wait_for("started with the following options:")
    msgs = c.messages()
    assert "rudozori (5.0.161 linux) started with the following options:" in msgs
    for line in ("\ttcp_address = 127.0.0.1", "\ttcp_port = 1", "\tselect_timeout = 16",
                 "\tuser_latitude = 51.500000", "\tuser_longitude = -0.100000"):
        assert line in msgs, line
    c.stop()

    numbers = dict(good, latitude=51.5, longitude=-0.1, sharecode=1234)
    folder = tmp_path / "numbers"
    folder.mkdir()
    c2 = start_client([], config=json.dumps(numbers), folder=folder)
    c2.wait_for("Please visit: http://")


def test_invalid_location_is_dropped(start_client):
    cfg = {"tcp_address": "127.0.0.1", "tcp_port": "1", "sharecode": "abc",
           "latitude": "95", "longitude": "10"}
    c = start_client([], config=json.dumps(cfg))
    # The file is read before the log exists, so this one reaches the terminal.
    c.wait_for_output("[V] An invalid user location is set in rudozori-config.json and will "
                      "be ignored")
    c.wait_for("Please visit: http://")


def test_log_lines_are_well_formed_and_file_continues_after_restart(start_client, tmp_path):
    stranger = tmp_path / "other_1234.log"
    stranger.write_text("not ours")
    c = start_client(RUN_ARGS + ["--address=127.0.0.1", "--port=%d" % free_port()])
    c.wait_for("Failed TCP connection to all provided addresses for:")
    assert c.stop() == 0
    first_files = c.log_files()
    assert len(first_files) == 1
    for line in c.log_lines():
        assert line[19] == "." and line[26] == " " and line[27] == "[", line

    c2 = start_client(RUN_ARGS + ["--address=127.0.0.1", "--port=%d" % free_port()])
    c2.wait_for("started with the following options:", count=2)
    c2.stop()
    assert c2.log_files() == first_files
    assert stranger.read_text() == "not ours"


def test_accept_and_close_reconnects_after_pause(start_client, receiver):
    r = receiver()
    # Playback over TCP has no reader: the connection is opened and closed again.
    c = start_client(RUN_ARGS + ["--address=127.0.0.1", "--port=%d" % r.port, "--data_format=5"])
    where = "127.0.0.1:%d" % r.port
    c.wait_for("TCP connection established: " + where, count=2, timeout=15)
    c.wait_for("Closed TCP connection: " + where, count=2)
    assert len(r.accepted) >= 2
    gap = r.accepted[1] - r.accepted[0]
    # Without a reader asking for a restart, each closed connection pauses 5 s.
    assert 4.5 <= gap <= 7.0, gap


def test_accept_and_close_under_a_real_reader_backs_off(start_client, receiver):
    r = receiver()
    # The Beast reader sees the end of the stream and asks for a restart: that
    # must not turn into a reconnect storm.
    c = start_client(RUN_ARGS + ["--address=127.0.0.1", "--port=%d" % r.port, "--data_format=1"])
    c.wait_for("Zero-byte response received, closing connection")
    deadline = time.monotonic() + 25
    while len(r.accepted) < 3 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert len(r.accepted) == 3, r.accepted
    gaps = [b - a for a, b in zip(r.accepted, r.accepted[1:])]
    # The normal pause, then twice that while no frames arrive.
    assert gaps[0] >= 5.0 and gaps[1] >= 10.0, gaps
    assert gaps[0] < 7.0 and gaps[1] < 12.0, gaps
    msgs = c.messages()
    assert any(m.endswith("s after opening, next attempt in 5 s") for m in msgs), msgs
    assert any(m.endswith("s after opening, next attempt in 10 s") for m in msgs), msgs


def test_flood_of_one_line_is_logged_a_few_times_with_a_count(start_client):
    # An SBS receiver that sends 2000 lines of an old recording, then closes:
    # each one is judged not real time, one identical log line per line.
    stale = (b"MSG,3,1,1,4840D6,1,2008/11/28,23:48:18.611,2008/11/28,23:48:18.611,,37000,"
             b",,,,,,0,0,0,0\r\n")
    r = ScriptedReceiver(stale * 2000, close_after_send=True)
    try:
        c = start_client(RUN_ARGS + ["--address=127.0.0.1", "--port=%d" % r.port,
                                     "--data_format=3"])
        c.wait_for("next attempt in 5 s", timeout=20)
        msgs = c.messages()
        first_close = msgs.index(next(m for m in msgs if m.startswith("Closed TCP connection")))
        counts = [m for m in msgs[:first_close] if m.startswith("Last message repeated")]
        assert counts, msgs
        i = msgs.index(counts[0])
        # The line itself was written a few times only, just before its count.
        bad_line = msgs[i - 1]
        assert msgs[i - 5:i] == [bad_line] * 5, msgs
        # Each copy is either written or counted (a pause of a second under
        # load may start a new run); the framing may hold back the frame at
        # the edge of the connection.
        total = msgs[:first_close].count(bad_line)
        for m in counts:
            found = re.fullmatch(r"Last message repeated (\d+) more times", m)
            assert found, m
            total += int(found.group(1))
        assert 1990 <= total <= 2000, (total, counts)
        assert len(c.log_lines()) < 100
    finally:
        r.close()


def test_nothing_listening_retries_every_five_seconds(start_client):
    port = free_port()
    c = start_client(RUN_ARGS + ["--address=127.0.0.1", "--port=%d" % port])
    text = "Failed TCP connection to all provided addresses for: 127.0.0.1:%d" % port
    c.wait_for(text, count=1)
    t0 = time.monotonic()
    c.wait_for(text, count=2, timeout=10)
    assert 4.0 <= time.monotonic() - t0 <= 7.0


def test_sigterm_ends_the_process_promptly(start_client, receiver):
    r = receiver(close_at_once=False)
    c = start_client(RUN_ARGS + ["--address=127.0.0.1", "--port=%d" % r.port])
    c.wait_for("TCP connection established")
    # As a Ctrl-C does under a wrapper script: SIGINT to the group, then the
    # script's SIGTERM.
    c.proc.send_signal(signal.SIGINT)
    c.proc.send_signal(signal.SIGTERM)
    t0 = time.monotonic()
    assert c.proc.wait(5) == 0
    assert time.monotonic() - t0 < 2.5
    msgs = c.messages()
    assert msgs.count("Processing shutdown request...") == 1
    assert "Shutting down workers..." in msgs


def test_daemon_start_writes_pid_file_closes_inherited_descriptors_and_cleans_up(tmp_path):
    pid_file = tmp_path / "rudozori.pid"
    args = [BIN, "--daemon", "--pid_file=" + str(pid_file), "--log_path=" + str(tmp_path),
            "--config_path=" + str(tmp_path / "c.json"), "--address=127.0.0.1",
            "--port=%d" % free_port()] + RUN_ARGS
    # A descriptor the starter leaves open: the daemon must not keep it.
    inherited_r, inherited_w = os.pipe()
    try:
        r = subprocess.run(args, cwd=tmp_path, capture_output=True, text=True, timeout=10,
                           pass_fds=(inherited_w,))
        os.close(inherited_w)
        assert r.returncode == 0, r.stdout + r.stderr
        pid = int(pid_file.read_text())
        ready, _, _ = select.select([inherited_r], [], [], 5)
        assert ready and os.read(inherited_r, 1) == b"", "the daemon kept an inherited descriptor"
    finally:
        os.close(inherited_r)
    try:
        os.kill(pid, 0)  # running
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        assert int(fields[3]) != os.getsid(0)  # detached into a session of its own
        assert sorted(int(n) for n in os.listdir("/proc/%d/fd" % pid))[:3] == [0, 1, 2]
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            logs = list(tmp_path.glob("rudozori-log_*.log"))
            if logs and "Failed TCP connection" in logs[0].read_text():
                break
            time.sleep(0.1)
        else:
            raise AssertionError("daemon did not log its connection attempt")
    finally:
        os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and os.path.exists("/proc/%d" % pid):
        time.sleep(0.05)
    assert not os.path.exists("/proc/%d" % pid)
    assert not pid_file.exists()


def test_daemon_start_failure_is_told_on_standard_error(tmp_path):
    pid_file = tmp_path / "no-such-folder" / "rudozori.pid"
    args = [BIN, "--daemon", "--pid_file=" + str(pid_file), "--log_path=" + str(tmp_path),
            "--config_path=" + str(tmp_path / "c.json"), "--address=127.0.0.1",
            "--port=%d" % free_port()] + RUN_ARGS
    r = subprocess.run(args, cwd=tmp_path, capture_output=True, text=True, timeout=10)
    assert r.returncode != 0
    assert r.stderr == ("rudozori: failed to start as a daemon: pid file '%s': "
                        "No such file or directory\n" % pid_file), r.stderr
    # Nothing of it is left running.
    time.sleep(0.5)
    out = subprocess.run(["pgrep", "-f", "--", "--pid_file=" + str(pid_file)],
                         capture_output=True, text=True).stdout
    assert out.strip() == ""


def test_unwritable_log_folder_is_told_once_on_standard_error(start_client, tmp_path):
    missing = tmp_path / "missing"
    c = start_client(RUN_ARGS + ["--log_path=" + str(missing), "--address=127.0.0.1",
                                 "--port=%d" % free_port()])
    line = "rudozori: cannot write log files in '%s': No such file or directory\n" % missing
    c.wait_for_output(line)
    c.wait_for_output("Failed TCP connection to all provided addresses")
    assert c.stop() == 0
    assert c.output.count(line) == 1, "".join(c.output)


def cmdline(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return f.read().split(b"\0")[:-1]


def test_full_restart_comes_back_with_same_arguments(start_client, receiver):
    r = receiver(close_at_once=False)
    c = start_client(RUN_ARGS + ["--address=127.0.0.1", "--port=%d" % r.port])
    c.wait_for("started with the following options:")
    before = cmdline(c.proc.pid)
    c.proc.send_signal(signal.SIGUSR1)
    c.wait_for("Shutting down workers...")
    c.wait_for("started with the following options:", count=2, timeout=15)
    after = cmdline(c.proc.pid)
    assert after[1:] == before[1:]
    assert os.path.realpath(after[0].decode()) == os.path.realpath(BIN)
    c.wait_for("TCP connection established", count=2)
    assert c.proc.poll() is None


def test_full_restart_leaves_a_prepared_temporary_folder_alone(start_client, receiver, tmp_path):
    # What another local user could prepare in a shared temporary directory:
    # the old predictable folder, world-writable, with update.sh linking to a
    # file that the restart would overwrite and then run.
    trap = tmp_path / "rudozori_tmp"
    trap.mkdir()
    os.chmod(trap, 0o777)
    victim = tmp_path / "victim.sh"
    victim.write_text("#!/bin/sh\ntouch %s\n" % (tmp_path / "victim-ran"))
    (trap / "update.sh").symlink_to(victim)
    (trap / "keep.txt").write_text("someone else's")
    r = receiver(close_at_once=False)
    c = start_client(RUN_ARGS + ["--address=127.0.0.1", "--port=%d" % r.port])
    c.wait_for("started with the following options:")
    assert (trap / "keep.txt").exists()  # a start does not clear others' folders
    c.proc.send_signal(signal.SIGUSR1)
    c.wait_for("started with the following options:", count=2, timeout=15)
    c.wait_for("TCP connection established", count=2)
    assert victim.read_text() == "#!/bin/sh\ntouch %s\n" % (tmp_path / "victim-ran")
    assert not (tmp_path / "victim-ran").exists()
    assert os.readlink(trap / "update.sh") == str(victim)
    assert (trap / "keep.txt").read_text() == "someone else's"
    # The private folder of the first run was removed by its script.
    assert not list(tmp_path.glob("rudozori-??????"))


def test_log_route_serves_the_newest_tail_of_a_large_log(start_client, tmp_path):
    # A log of 40 MB from earlier today, which the client continues.
    start = int(time.time()) - 60
    big = tmp_path / ("rudozori-log_%d.log" % start)
    line = "2026-01-01 00:00:00.0      [-] %s\n" % ("x" * 60)
    with open(big, "w") as f:
        f.write(line * (40 * 1024 * 1024 // len(line)))
    web_port = free_port()
    c = start_client(RUN_ARGS + ["--address=127.0.0.1", "--port=%d" % free_port(),
                                 "--web_port=%d" % web_port])
    c.wait_for("started with the following options:")
    assert c.log_files() == [str(big)]

    def get_logs():
        deadline = time.monotonic() + 10
        while True:
            try:
                with socket.create_connection(("127.0.0.1", web_port), timeout=10) as s:
                    s.sendall(b"GET /ajax/logs HTTP/1.1\r\nHost: rudozori\r\n\r\n")
                    raw = b""
                    while True:
                        piece = s.recv(65536)
                        if not piece:
                            return raw
                        raw += piece
            except ConnectionRefusedError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def rss_kib():
        with open("/proc/%d/status" % c.proc.pid) as f:
            return next(int(x.split()[1]) for x in f if x.startswith("VmRSS:"))

    before = rss_kib()
    for _ in range(5):
        head, _, body = get_logs().partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200"), head
        assert 200 * 1024 < len(body) <= 256 * 1024, len(body)
        # The newest lines, beginning with a whole one.
        assert LINE_RE.match(body.split(b"\n", 1)[0].decode())
        assert b"started with the following options:" in body
    assert rss_kib() - before < 8 * 1024, (before, rss_kib())
