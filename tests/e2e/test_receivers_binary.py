"""Beast, AVR and Kinetic receivers from outside: a stand-in TCP receiver
serves the bytes, the real binary connects with --data_format, and what it
decoded is read back from its raw-data log (every frame handed to the Mode S
decoder, as AVR text), its client log and its echo port."""
import glob
import json
import os
import socket
import time
import urllib.request

from conftest import LINE_RE, RUN_ARGS, ScriptedReceiver, free_port

REALDATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")
BEAST_RECORDING = os.path.join(REALDATA, "beast", "ulss7_2018-04-03_61s_beast.bin")
# The same recording converted to text by the data's collector: "@" + 12-digit
# timestamp + frame per line, Mode A/C replies as 4 digits.
BEAST_AS_TEXT = os.path.join(REALDATA, "avr", "ulss7_2018-04-03_beast-ascii_with_timestamps.avr")

LOW_TRAFFIC = ("Low-traffic detected, restarting client (this is standard behaviour and is "
               "safe to ignore)")
ZERO_BYTE = "Zero-byte response received, closing connection"

KINETIC_MODE_COMMAND = bytes.fromhex("10021D13070000001003EF62")


def client_args(port, data_format, folder, echo_port=None, web_port=None):
    return RUN_ARGS + ["--address=127.0.0.1", "--port=%d" % port,
                       "--data_format=%d" % data_format,
                       "--echo_port=%d" % (echo_port or free_port()),
                       "--web_port=%d" % (web_port or free_port()),
                       "--raw_logging=%s" % folder]


def stats(web_port):
    with urllib.request.urlopen("http://127.0.0.1:%d/ajax/stats" % web_port, timeout=5) as r:
        return json.loads(r.read())


def wait_for_stats(web_port, done, timeout=20.0):
    """Polls /ajax/stats until done(stats) holds; returns the last stats."""
    deadline = time.monotonic() + timeout
    last = {}
    while time.monotonic() < deadline:
        try:
            last = stats(web_port)
            if done(last):
                return last
        except OSError:
            pass
        time.sleep(0.1)
    return last


def raw_frames(folder):
    """The frames the decoder was given, in order, as written to the raw-data log."""
    frames = []
    for path in sorted(glob.glob(os.path.join(str(folder), "rudozori-raw-data_*.log"))):
        with open(path, errors="replace") as f:
            for line in f.read().splitlines():
                m = LINE_RE.match(line)
                assert m, "malformed raw-data line: %r" % line
                frames.append(m.group(3))
    return frames


def wait_for_raw_frames(folder, count, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        frames = raw_frames(folder)
        if len(frames) >= count:
            return frames
        time.sleep(0.1)
    return raw_frames(folder)


def connect_listener(port, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=2)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def read_exactly(sock, size, timeout=30):
    sock.settimeout(1)
    got = bytearray()
    deadline = time.monotonic() + timeout
    while len(got) < size and time.monotonic() < deadline:
        try:
            piece = sock.recv(65536)
        except socket.timeout:
            continue
        if not piece:
            break
        got += piece
    return bytes(got)


def beast_wire(frame):
    return b"\x1a" + frame.replace(b"\x1a", b"\x1a\x1a")


def kinetic_wire(body):
    return b"\x10\x02" + body.replace(b"\x10", b"\x10\x10") + b"\x10\x03\xab\xcd"


def test_beast_recording_is_decoded_frame_by_frame_and_echoed_unchanged(start_client, tmp_path):
    with open(BEAST_RECORDING, "rb") as f:
        stream = f.read()
    # The start of a next frame hands the recording's last frame on.
    stream += b"\x1a1"
    with open(BEAST_AS_TEXT) as f:
        lines = [line.strip() for line in f if line.strip()]
    # Mode A/C replies are counted, never handed to the Mode S decoder.
    expected = ["*%s;" % line[13:-1].lower() for line in lines if len(line[13:-1]) != 4]
    assert len(expected) == 8928

    rx = ScriptedReceiver(stream)
    rx.go.clear()
    echo_port = free_port()
    listener = None
    try:
        c = start_client(client_args(rx.port, 1, tmp_path, echo_port))
        c.wait_for("TCP connection established: 127.0.0.1:%d" % rx.port)
        c.wait_for("Echo port is now listening on:")
        listener = connect_listener(echo_port)
        c.wait_for("Echo port accepted a new listener (1 in total)")
        rx.go.set()
        assert read_exactly(listener, len(stream)) == stream
        frames = wait_for_raw_frames(tmp_path, len(expected))
        assert frames == expected
    finally:
        rx.go.set()
        rx.close()
        if listener:
            listener.close()


def test_beast_short_and_overlong_frames_are_counted_not_logged(start_client, tmp_path):
    long_frame = bytes.fromhex("8D4840D6202CC371C32CE0576098")
    stream = (b"\x00\x1a\x1a\x55"                               # noise before the first frame
              + beast_wire(b"1" + bytes(8))                     # Mode A/C, one byte short
              + beast_wire(b"3" + bytes(6) + b"\x1a" + long_frame)  # escaped signal byte
              + b"\x1a3" + b"\x55" * 300                        # never ends: overflow
              + beast_wire(b"2\xff\x00MLAT\x00" + bytes.fromhex("5D4840D6E1CB3C"))
              + b"\x1a1")
    rx = ScriptedReceiver(stream)
    web_port = free_port()
    try:
        c = start_client(client_args(rx.port, 1, tmp_path, web_port=web_port))
        assert wait_for_raw_frames(tmp_path, 2) == ["*8d4840d6202cc371c32ce0576098;",
                                                    "*5d4840d6e1cb3c;"]
        # The short frame and the overflow are bad frames in the statistics, as
        # is the DF11 frame, whose parity the decoder refuses.
        counted = wait_for_stats(web_port, lambda s: s.get("total_modes_crc_bad", 0) >= 3)
        assert counted["total_modes_crc_bad"] == 3, counted
        assert counted["total_modes_packets"] == 1, counted
        msgs = c.messages()
        assert not any("Invalid packet size" in m or "Attempted to exceed" in m for m in msgs)
    finally:
        rx.close()


def test_avr_frames_are_decoded_and_29_digits_refused(start_client, tmp_path):
    stream = (b"6098;\r\n"  # joined mid-frame: skipped
              b"*8D4840D6202CC371C32CE0576098;\r\n"
              b"@0123456789AB5D4840D6E1CB3C;\n"
              b"*8D4840D6202CC371C32CE05760981;\n"
              b"*8D4840D6202CC371C32CE0576098;\n")
    rx = ScriptedReceiver(stream)
    web_port = free_port()
    try:
        c = start_client(client_args(rx.port, 4, tmp_path, web_port=web_port))
        assert wait_for_raw_frames(tmp_path, 3) == ["*8d4840d6202cc371c32ce0576098;",
                                                    "*5d4840d6e1cb3c;",
                                                    "*8d4840d6202cc371c32ce0576098;"]
        # The 29 digits, and the DF11 frame, whose parity the decoder refuses.
        counted = wait_for_stats(web_port, lambda s: s.get("total_modes_crc_bad", 0) >= 2)
        assert counted["total_modes_crc_bad"] == 2, counted
        assert counted["total_modes_packets"] == 2, counted
        assert not any("Invalid AVR packet size" in m for m in c.messages())
    finally:
        rx.close()


def test_avr_mode_ac_replies_are_counted_and_never_decoded(start_client, tmp_path):
    """The recording as a receiver writes it in AVR text: 5,026 of its lines are
    Mode A/C replies of 4 hex digits. The Mode S decoder gets exactly the Mode S
    frames, the same ones the Beast recording gives."""
    with open(BEAST_AS_TEXT, "rb") as f:
        stream = b";" + f.read()
    with open(BEAST_AS_TEXT) as f:
        lines = [line.strip() for line in f if line.strip()]
    expected = ["*%s;" % line[13:-1].lower() for line in lines if len(line[13:-1]) != 4]
    assert len(expected) == 8928 and len(lines) - len(expected) == 5026

    rx = ScriptedReceiver(stream)
    web_port = free_port()
    try:
        start_client(client_args(rx.port, 4, tmp_path, web_port=web_port))
        counted = wait_for_stats(web_port, lambda s: s.get("total_modeac_packets", 0) >= 5026)
        assert counted["total_modeac_packets"] == 5026, counted
        # Every Mode S frame reached the decoder; nothing else did.
        wait_for_raw_frames(tmp_path, len(expected))
        time.sleep(0.5)
        assert raw_frames(tmp_path) == expected
    finally:
        rx.close()


def test_kinetic_login_answer_and_packets_with_restored_parity(start_client, tmp_path):
    info = bytes([38, 0]) + b"SN123456" + b"SBS-1e".ljust(16, b"\x00") + bytes([17]) + bytes(13)
    long_frame = bytes.fromhex("8D4840D6202CC371C32CE0576098")
    body = lambda t, counter, msg: bytes([t, 0, counter & 255, counter >> 8 & 255,
                                          counter >> 16]) + msg
    payload = (kinetic_wire(body(1, 0x000010, long_frame[:11] + bytes(3)))
               + kinetic_wire(body(7, 0x100000, bytes.fromhex("5D4840D6") + bytes(3)))
               + b"\x10\x02")
    # Noise before the first packet is skipped.
    rx = ScriptedReceiver(payload, expect=16 + 12, answer=b"\x00\x10\x03" + kinetic_wire(info))
    try:
        c = start_client(client_args(rx.port, 2, tmp_path))
        c.wait_for("Received Kinetic Info:")
        c.wait_for("\tSerial Number: SN123456")
        c.wait_for("\tProduct: SBS-1e")
        c.wait_for("\tFirmware Build: 17")
        frames = wait_for_raw_frames(tmp_path, 2)
        # Zeroed parity comes back as the CRC: the long frame as it was sent
        # by the aircraft, the short one with its own CRC.
        assert frames[0] == "*8d4840d6202cc371c32ce0576098;"
        assert frames[1][:9] == "*5d4840d6" and len(frames) == 2
        login, mode = rx.received[0][:16], rx.received[0][16:]
        assert login[:3] == b"\x10\x02\x17" and login[-4:] == b"\x10\x03\x00\x00"
        assert mode == KINETIC_MODE_COMMAND
    finally:
        rx.close()


def wait_for_accepts(rx, count, timeout):
    deadline = time.monotonic() + timeout
    while len(rx.accepted) < count and time.monotonic() < deadline:
        time.sleep(0.05)
    return list(rx.accepted)


def test_quiet_receiver_is_restarted_after_select_timeout(start_client, tmp_path):
    frame = beast_wire(b"3" + bytes(7) + bytes.fromhex("8D4840D6202CC371C32CE0576098"))
    rx = ScriptedReceiver(frame)  # one frame, then silence
    try:
        c = start_client(client_args(rx.port, 1, tmp_path), config='{"select_timeout": "1"}')
        c.wait_for(LOW_TRAFFIC, timeout=10)
        c.wait_for("Client restarted successfully")
        accepted = wait_for_accepts(rx, 2, 10)
        assert len(accepted) >= 2
        # One select_timeout of silence; a connection that short is followed
        # by the normal reconnect pause.
        assert 0.9 + 5 <= accepted[1] - accepted[0] < 8.5, accepted
    finally:
        rx.close()


def test_receiver_that_closes_is_reconnected_after_the_pause(start_client, tmp_path):
    for data_format, payload in ((1, beast_wire(b"1" + bytes(9))), (4, b";*5D4840D6E1CB3C;"),
                                 (2, b"")):
        folder = tmp_path / ("format%d" % data_format)
        folder.mkdir()
        rx = ScriptedReceiver(payload, expect=28 if data_format == 2 else 0,
                             close_after_send=True)
        try:
            c = start_client(client_args(rx.port, data_format, folder), folder=folder)
            c.wait_for(ZERO_BYTE)
            c.wait_for("Client restarted successfully")
            accepted = wait_for_accepts(rx, 2, 8)
            assert len(accepted) >= 2, data_format
            # Closed at once: never a tight reconnect loop, the normal pause.
            assert 5.0 <= accepted[1] - accepted[0] < 7.5, (data_format, accepted)
            c.stop()
        finally:
            rx.close()


def test_wrong_data_format_gets_one_line_after_30_seconds(start_client, tmp_path):
    """AVR text to a client configured for Beast: bytes, but never a frame."""
    with open(os.path.join(REALDATA, "avr", "ulss7_2018-04-03_all_modes_frames.avr"), "rb") as f:
        text = f.read()[:20000]
    rx = ScriptedReceiver(text, repeat_every=1.0)
    try:
        c = start_client(client_args(rx.port, 1, tmp_path))
        c.wait_for("TCP connection established: 127.0.0.1:%d" % rx.port)
        connected = time.monotonic()
        hits = c.wait_for("but no valid frame", timeout=45)
        said = time.monotonic()
        assert said - connected >= 29, said - connected
        assert len(hits) == 1
        assert ("check that it sends the configured data format, Beast (data_format 1)"
                in hits[0]), hits[0]
        time.sleep(5)
        msgs = c.messages()
        assert sum("no valid frame" in m for m in msgs) == 1
        # Nothing else about the bytes: not a line per bad frame, no restart.
        assert len(rx.accepted) == 1
        assert not any("Low-traffic" in m for m in msgs)
    finally:
        rx.close()


def test_beast_to_an_avr_client_floods_nothing(start_client, tmp_path):
    """1 MB of Beast to a client configured for AVR: the bad frames are counted,
    not logged one by one."""
    with open(BEAST_RECORDING, "rb") as f:
        recording = f.read()
    stream = (recording * (1 + (1 << 20) // len(recording)))[:1 << 20]
    rx = ScriptedReceiver(stream)
    web_port = free_port()
    try:
        c = start_client(client_args(rx.port, 4, tmp_path, web_port=web_port))
        counted = wait_for_stats(web_port, lambda s: s.get("receiver_bytes_in", 0) >= 1 << 20)
        assert counted.get("receiver_bytes_in", 0) >= 1 << 20, counted
        counted = wait_for_stats(web_port, lambda s: s.get("total_modes_crc_bad", 0) >= 1000)
        assert counted["total_modes_crc_bad"] >= 1000, counted
        msgs = c.messages()
        assert not any("Invalid AVR packet size" in m or "Attempted to exceed" in m
                       for m in msgs), msgs
        assert len(msgs) < 40, msgs
    finally:
        rx.close()
