#!/usr/bin/env python3
"""ZP Radar board simulator: stands in for the ZP Radar receiver board (a Mode S receiver with a
Trimble-style GPS timing module) and for the GPS port of a Radarcape.

It speaks the board's packet protocol (DLE <id> <body with DLE doubled> DLE ETX) over a serial
line -- one end of a pseudo-terminal pair, whose other end the client opens as its serial port --
or over TCP, with the GPS module's TSIP reports inside: board status (0xC0) with the watchdog and
the LED states, Mode S data (0xC1) with GPS seconds and nanoseconds, boot status (0xF0) while the
boot loader waits, firmware blocks (0xF1) and the boot command (0xF0), GPS timing (0x8F-AB,
0x8F-AC), satellites (0x47, 0x5D), GPS firmware (0x1C-81), self-survey and GPS reset. The Mode S
frames are the traffic simulator's aircraft (it reads rudozori-sim's AVR output). With --tsip it
also serves the plain TSIP stream of a Radarcape's GPS port (0x8F-AB, 0x8F-AC, 0x47, 0x5C).

Everything here is written from the protocol description, independently of the client's code.
Tests steer it through a small HTTP control interface (--control): GET /state, GET /commands,
POST /script (JSON: see Board.script). `make-image` writes a small Intel HEX firmware image.

Usage:
  zpradar_board.py [--pty LINK] [--tcp ADDR:PORT] [--tsip ADDR:PORT] [--control ADDR:PORT]
                   [--sim PATH | --traffic ADDR:PORT] [--aircraft N] [--rate N]
                   [--lat DEG --lon DEG --alt M] [--version MAJ.MIN.BUILD] [--app]
  zpradar_board.py make-image --version MAJ.MIN.BUILD [--blocks N] [--corrupt] OUT.hex
"""
import argparse
import http.server
import json
import math
import os
import random
import re
import select
import signal
import socket
import socketserver
import struct
import subprocess
import sys
import threading
import time
import tty

DLE, ETX = 0x10, 0x03
VERSION_BLOCK = 0x1A030380
IMAGE_BASE = 0x1A000000


# --- TSIP framing ---------------------------------------------------------------------------

def frame(body):
    out = bytearray([DLE])
    for b in body:
        out.append(b)
        if b == DLE:
            out.append(DLE)
    out += bytes([DLE, ETX])
    return bytes(out)


class Deframer:
    """Cuts DLE-framed packets out of a byte stream; yields bodies (identifier first)."""

    def __init__(self):
        self.state = "idle"
        self.body = bytearray()

    def feed(self, data):
        packets = []
        for b in data:
            if self.state == "idle":
                if b == DLE:
                    self.state = "start"
            elif self.state == "start":
                if b in (DLE, ETX):
                    self.state = "idle"
                else:
                    self.body = bytearray([b])
                    self.state = "body"
            elif self.state == "body":
                if b == DLE:
                    self.state = "dle"
                else:
                    self.body.append(b)
                    if len(self.body) > 1024:
                        self.state = "idle"
            elif self.state == "dle":
                if b == DLE:
                    self.body.append(DLE)
                    self.state = "body"
                elif b == ETX:
                    packets.append(bytes(self.body))
                    self.state = "idle"
                else:
                    self.body = bytearray([b])
                    self.state = "body"
        return packets


# --- Intel HEX image ----------------------------------------------------------------------------

def hex_record(rtype, address, data):
    raw = bytes([len(data), (address >> 8) & 0xFF, address & 0xFF, rtype]) + bytes(data)
    checksum = (-sum(raw)) & 0xFF
    return ":" + (raw + bytes([checksum])).hex().upper() + "\n"


def make_image(version, blocks=4, corrupt=False, seed=7):
    """A small image: `blocks` 128-byte blocks from 0x1A000000 and the version block at
    0x1A030380 (version at its bytes 96-99), 32 data bytes per record."""
    rng = random.Random(seed)
    major, minor, build = version
    lines = []

    def add_block(address, data):
        for i in range(4):
            lines.append(hex_record(0, (address + 32 * i) & 0xFFFF, data[32 * i:32 * i + 32]))

    lines.append(hex_record(4, 0, [IMAGE_BASE >> 24, (IMAGE_BASE >> 16) & 0xFF]))
    for n in range(blocks):
        add_block(IMAGE_BASE + 128 * n, bytes(rng.randrange(256) for _ in range(128)))
    lines.append(hex_record(4, 0, [VERSION_BLOCK >> 24, (VERSION_BLOCK >> 16) & 0xFF]))
    data = bytearray(rng.randrange(256) for _ in range(128))
    data[96:100] = bytes([major, minor, build >> 8, build & 0xFF])
    add_block(VERSION_BLOCK, bytes(data))
    lines.append(":00000001FF\n")
    if corrupt:
        # One checksum off by one in the middle of the image.
        i = len(lines) // 2
        bad = lines[i].rstrip("\n")
        lines[i] = bad[:-2] + "%02X" % ((int(bad[-2:], 16) + 1) & 0xFF) + "\n"
    return "".join(lines)


def parse_version(text):
    m = re.fullmatch(r"(\d+)\.(\d+)\.(\d+)", text)
    if not m:
        raise argparse.ArgumentTypeError("version must be MAJOR.MINOR.BUILD")
    return tuple(int(x) for x in m.groups())


# --- the GPS module -------------------------------------------------------------------------------

class Gps:
    """The timing GPS: over-determined clock with all satellites in view once settled."""

    def __init__(self, lat, lon, alt, rng):
        self.lat, self.lon, self.alt = lat, lon, alt
        self.receiver_mode = 7
        self.critical_alarms = 0
        self.minor_alarms = 0
        self.decoding_status = 0
        self.timing_flags = 0x03      # UTC time, UTC PPS, time set, UTC offset known
        self.led = 5                  # GPS LED state on the board: all OK
        self.temperature = 38.5
        self.survey_progress = 100
        self.survey_until = 0.0
        self.reset_until = 0.0
        self.utc_requested = False
        self.date_override = None     # (year, month, day) sent instead of the real date
        self.satellites = [
            {"prn": prn, "el": el, "az": az, "level": level, "used": used}
            for prn, el, az, level, used in [
                (3, 62.0, 45.0, 47.5, 3), (7, 35.0, 120.0, 44.0, 3), (11, 18.5, 210.0, 39.0, 1),
                (14, 77.0, 300.0, 49.0, 3), (22, 8.0, 15.0, 31.5, 0), (30, 44.0, 255.0, 42.0, 2)]]
        self.rng = rng

    def tick(self, now):
        if self.reset_until and now >= self.reset_until:
            self.reset_until = 0.0
            self.receiver_mode = 7
            self.led = 5
            self.decoding_status = 0
        if self.survey_until:
            left = self.survey_until - now
            if left <= 0:
                self.survey_until = 0.0
                self.survey_progress = 100
                self.minor_alarms &= ~0x20
                self.receiver_mode = 7
            else:
                self.survey_progress = max(0, min(99, int(100 - left * 100 / self.survey_span)))

    def reset(self, now, seconds):
        self.receiver_mode = 0
        self.led = 2
        self.decoding_status = 8
        self.timing_flags = 0x02      # GPS time (not UTC) until told otherwise
        self.utc_requested = False
        self.reset_until = now + seconds

    def self_survey(self, now, seconds):
        self.survey_span = max(0.1, seconds)
        self.survey_until = now + self.survey_span
        self.survey_progress = 0
        self.minor_alarms |= 0x20
        self.receiver_mode = 0

    # TSIP reports ------------------------------------------------------------------------------
    def timing_packet(self, now):
        t = time.gmtime(now)
        year, month, day = self.date_override or (t.tm_year, t.tm_mon, t.tm_mday)
        tow = (int(now) - 315964800 + 18) % (7 * 86400)
        week = ((int(now) - 315964800) // (7 * 86400)) % 1024
        return (bytes([0x8F, 0xAB]) + struct.pack(">IHh", tow, week, 18) +
                bytes([self.timing_flags, t.tm_sec, t.tm_min, t.tm_hour, day, month]) +
                struct.pack(">H", year))

    def supplemental_packet(self):
        body = bytearray(69)
        body[0], body[1] = 0x8F, 0xAC
        body[2] = self.receiver_mode
        body[3] = 0
        body[4] = self.survey_progress
        struct.pack_into(">H", body, 9, self.critical_alarms)
        struct.pack_into(">H", body, 11, self.minor_alarms)
        body[13] = self.decoding_status
        struct.pack_into(">f", body, 33, self.temperature)
        if self.receiver_mode == 7 or self.reset_until == 0.0:
            struct.pack_into(">ddd", body, 37, math.radians(self.lat), math.radians(self.lon),
                             self.alt)
        return bytes(body)

    def levels_packet(self):
        body = bytearray([0x47, len(self.satellites)])
        for s in self.satellites:
            body += bytes([s["prn"]]) + struct.pack(">f", s["level"])
        return bytes(body)

    def tracking_packets(self, extended):
        """0x5D (ZP Radar board) or 0x5C (Radarcape GPS port) for every satellite."""
        packets = []
        for ch, s in enumerate(self.satellites):
            body = bytearray([0x5D if extended else 0x5C, s["prn"], ch, 1 if s["used"] else 0,
                              1 if s["used"] else 0])
            body += struct.pack(">ffff", s["level"], 86400.0 + ch, math.radians(s["el"]),
                                math.radians(s["az"]))
            body.append(0)                                   # old measurement
            if extended:
                body += bytes([0, 0, 0, s["used"], 0])       # msec, bad, collecting, used, type
            packets.append(bytes(body))
        return packets

    def firmware_packet(self):
        name = b"ResolutionSMT 360"
        return (bytes([0x1C, 0x81, 0, 2, 1, 4, 6, 15]) + struct.pack(">H", 2021) +
                bytes([len(name)]) + name)


# --- the board ----------------------------------------------------------------------------------

class Board:
    def __init__(self, args):
        self.rng = random.Random(args.seed)
        self.gps = Gps(args.lat, args.lon, args.alt, self.rng)
        self.lock = threading.RLock()
        self.hardware = (2, 1)
        self.boot = (1, 2, 7)
        self.app = args.version
        self.mode = "app" if args.app else "boot"
        self.watchdog_seconds = 300
        self.time_to_watchdog = 300
        self.mode_ac = False
        self.adsb_led = 1
        self.blocks = {}
        self.last_address = 0
        self.end_address = 0
        self.last_block_time = 0.0
        self.down_until = 0.0
        self.commands = []            # every command received: {"t", "hex"}
        self.events = []              # what the board did: {"t", "event", ...}
        self.silent = False
        self.drop_blocks = 0
        self.nanoseconds_overflow = False
        self.zero_seconds = False
        self.pending_raw = []
        self.frames_sent = 0
        self.modeac_sent = 0
        self.links = []               # callables that write bytes to the client
        self.traffic = []             # (bytes) Mode S frames waiting
        self.next_status = 0.0
        self.next_boot_report = 0.0

    # control --------------------------------------------------------------------------------
    def script(self, changes):
        """Applies a JSON object of changes:
        silent (bool): send nothing at all (the board still hears commands);
        gps_led, receiver_mode, minor_alarms, critical_alarms, decoding_status, timing_flags,
        temperature, lat, lon, alt: GPS module state;  gps_date ([y, m, d]): date to report;
        satellites (list of {prn, el, az, level, used});
        app_version ([major, minor, build]); time_to_watchdog (seconds left before the board
        restarts itself); mode ("boot" restarts into the boot loader,
        "app" leaves it); drop_blocks (N): ignore the next N firmware blocks;
        nanoseconds_overflow (bool): Mode S data with nanoseconds >= 10^9;
        zero_seconds (bool): Mode S data with GPS seconds 0;
        raw (hex): bytes to send once as they are; packet (hex): a body to send framed once."""
        with self.lock:
            g = self.gps
            for key, value in changes.items():
                if key == "silent":
                    self.silent = bool(value)
                elif key == "gps_led":
                    g.led = int(value)
                elif key in ("receiver_mode", "minor_alarms", "critical_alarms",
                             "decoding_status", "timing_flags"):
                    setattr(g, key, int(value))
                elif key in ("temperature", "lat", "lon", "alt"):
                    setattr(g, key, float(value))
                elif key == "gps_date":
                    g.date_override = tuple(value) if value else None
                elif key == "satellites":
                    g.satellites = [dict(s) for s in value]
                elif key == "app_version":
                    self.app = tuple(value)
                elif key == "mode":
                    self.enter(value, "scripted")
                elif key == "time_to_watchdog":
                    self.time_to_watchdog = int(value)
                elif key == "drop_blocks":
                    self.drop_blocks = int(value)
                elif key == "nanoseconds_overflow":
                    self.nanoseconds_overflow = bool(value)
                elif key == "zero_seconds":
                    self.zero_seconds = bool(value)
                elif key == "raw":
                    self.pending_raw.append(bytes.fromhex(value))
                elif key == "packet":
                    self.pending_raw.append(frame(bytes.fromhex(value)))
                else:
                    raise ValueError("unknown key %r" % key)

    def state(self):
        with self.lock:
            g = self.gps
            return {
                "mode": self.mode, "app_version": list(self.app),
                "watchdog_seconds": self.watchdog_seconds,
                "time_to_watchdog": self.time_to_watchdog, "mode_ac": self.mode_ac,
                "blocks_received": len(self.blocks), "last_address": self.last_address,
                "end_address": self.end_address, "frames_sent": self.frames_sent,
                "modeac_sent": self.modeac_sent, "links": len(self.links),
                "gps": {"led": g.led, "receiver_mode": g.receiver_mode,
                        "minor_alarms": g.minor_alarms, "timing_flags": g.timing_flags,
                        "survey_progress": g.survey_progress, "utc_requested": g.utc_requested,
                        "lat": g.lat, "lon": g.lon, "alt": g.alt,
                        "satellites": g.satellites},
                "events": list(self.events),
            }

    def event(self, name, **extra):
        self.events.append(dict(t=time.time(), event=name, **extra))

    # output ---------------------------------------------------------------------------------
    def send(self, body):
        self.send_raw(frame(body))

    def send_raw(self, data):
        if self.silent:
            return
        for write in list(self.links):
            write(data)

    def status_packet(self):
        word = (self.gps.led & 0x07) | (self.adsb_led & 0x03) << 3
        return (bytes([0xC0, 0, self.hardware[0], self.hardware[1], self.boot[0], self.boot[1]]) +
                struct.pack(">H", self.boot[2]) + bytes([self.app[0], self.app[1]]) +
                struct.pack(">HHH", self.app[2], max(0, int(self.time_to_watchdog)), word))

    def boot_packet(self):
        return (bytes([0xF0, 0, self.hardware[0], self.hardware[1], self.boot[0], self.boot[1]]) +
                struct.pack(">H", self.boot[2]) + bytes([self.app[0], self.app[1]]) +
                struct.pack(">HI", self.app[2], self.last_address))

    def modes_packet(self, message, now):
        seconds = 0 if self.zero_seconds else int(now)
        nanoseconds = int((now % 1) * 1e9)
        if self.nanoseconds_overflow:
            nanoseconds = 1000000000 + nanoseconds % 1000
        kind = 1 if len(message) == 7 else 2
        return bytes([0xC1, 0, kind, 0]) + struct.pack(">II", seconds, nanoseconds) + message

    def enter(self, mode, why):
        self.mode = mode
        self.event("mode", mode=mode, why=why)
        if mode == "boot":
            self.down_until = time.time() + 0.5
            self.next_boot_report = self.down_until
            self.last_address = 0
            self.blocks = {}
        else:
            self.time_to_watchdog = self.watchdog_seconds
            self.next_status = time.time()

    def tick(self, now):
        with self.lock:
            for data in self.pending_raw:
                self.send_raw(data)
            self.pending_raw.clear()
            self.gps.tick(now)
            if now < self.down_until:
                self.traffic.clear()
                return
            if self.mode == "boot":
                # The boot loader reports while nothing comes: after each block at once,
                # else once a second.
                if now >= self.next_boot_report and now - self.last_block_time >= 1.0:
                    self.send(self.boot_packet())
                    self.next_boot_report = now + 1.0
                self.traffic.clear()
                return
            if now >= self.next_status:
                self.next_status = now + 1.0
                self.time_to_watchdog -= 1
                if self.time_to_watchdog <= 0:
                    self.event("watchdog_expired")
                    self.enter("boot", "watchdog")
                    return
                self.send(self.status_packet())
                self.send(self.gps.timing_packet(now))
                self.send(self.gps.supplemental_packet())
            frames, self.traffic = self.traffic[:200], self.traffic[200:]
            for message in frames:
                self.send(self.modes_packet(message, now))
                self.frames_sent += 1
            if self.mode_ac and self.rng.random() < 0.3:
                self.send(bytes([0xC1, 0, 0, 0]) + struct.pack(">II", int(now), 1) +
                          bytes([self.rng.randrange(256), self.rng.randrange(256)]))
                self.modeac_sent += 1

    # input ----------------------------------------------------------------------------------
    def command(self, body):
        now = time.time()
        with self.lock:
            self.commands.append({"t": now, "hex": body.hex()})
            del self.commands[:-5000]
            if now < self.down_until:
                return
            cid = body[0]
            if self.mode == "boot":
                if cid == 0xF1 and len(body) >= 12 + 128:
                    address, end = struct.unpack(">II", body[4:12])
                    if self.drop_blocks > 0:
                        self.drop_blocks -= 1
                        self.event("block_dropped", address=address)
                        return
                    self.blocks[address] = bytes(body[12:140])
                    self.last_address = address
                    self.end_address = end
                    self.last_block_time = now
                    self.send(self.boot_packet())
                elif cid == 0xF0 and len(body) == 1:
                    self.boot_application()
                return
            if cid == 0xC1 and len(body) == 1:
                self.time_to_watchdog = self.watchdog_seconds
            elif cid == 0xC2 and len(body) == 1:
                self.event("restart")
                self.enter("boot", "restart command")
            elif cid == 0xC0 and len(body) == 8:
                self.watchdog_seconds = struct.unpack(">H", body[2:4])[0]
                self.time_to_watchdog = self.watchdog_seconds
                if body[7] in (6, 7):
                    self.mode_ac = body[7] == 7
                self.event("watchdog_set", seconds=self.watchdog_seconds, mode_ac=body[7])
            elif body == b"\x1c\x01":
                self.send(self.gps.firmware_packet())
            elif body == b"\x1f":
                self.send(bytes([0x45, 2, 1, 6, 15, 21, 1, 0, 6, 15, 21]))
            elif body == b"\x27":
                self.send(self.gps.levels_packet())
            elif body == b"\x3c\x00":
                for packet in self.gps.tracking_packets(extended=True):
                    self.send(packet)
            elif body == b"\x1e\x46":
                self.event("gps_reset")
                self.gps.reset(now, 3.0)
            elif body == b"\x8e\xa6\x00":
                self.event("self_survey")
                self.gps.self_survey(now, 4.0)
            elif body == b"\x8e\xa2\x03":
                self.gps.utc_requested = True
                self.gps.timing_flags |= 0x01
                self.send(bytes([0x8F, 0xA2, 0x03]))
            elif body[:1] == b"\x35":
                self.send(bytes([0x55]) + body[1:])

    def boot_application(self):
        image = self.blocks
        if image:
            version_block = image.get(VERSION_BLOCK)
            complete = self.last_address == self.end_address and version_block is not None
            if complete:
                self.app = (version_block[96], version_block[97],
                            version_block[98] << 8 | version_block[99])
            self.event("flashed", blocks=len(image), complete=complete, version=list(self.app))
        self.event("boot")
        self.enter("app", "boot command")


# --- links -------------------------------------------------------------------------------------

class PtyLink:
    """The board's end of a pseudo-terminal pair; the client opens the other end."""

    def __init__(self, board, link_path):
        self.board = board
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        if link_path:
            try:
                os.unlink(link_path)
            except FileNotFoundError:
                pass
            os.symlink(self.path, link_path)
            self.path = link_path
        os.set_blocking(self.master, False)
        board.links.append(self.write)
        threading.Thread(target=self.read_loop, daemon=True).start()

    def write(self, data):
        try:
            os.write(self.master, data)
        except (BlockingIOError, OSError):
            pass  # a serial line drops what the other side does not take

    def read_loop(self):
        deframer = Deframer()
        while True:
            select.select([self.master], [], [], 1.0)
            try:
                data = os.read(self.master, 4096)
            except (BlockingIOError, OSError):
                continue
            for body in deframer.feed(data):
                self.board.command(body)


class TcpLink:
    """The board behind a TCP port (a serial server); one client at a time."""

    def __init__(self, board, address, on_connect=None):
        self.board = board
        self.server = socket.create_server(address)
        self.port = self.server.getsockname()[1]
        self.on_connect = on_connect
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            conn, _ = self.server.accept()
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.settimeout(5)
        lock = threading.Lock()

        def write(data):
            with lock:
                try:
                    conn.sendall(data)
                except OSError:
                    pass

        with self.board.lock:
            self.board.links.append(write)
        deframer = Deframer()
        try:
            while True:
                try:
                    data = conn.recv(4096)
                except socket.timeout:
                    continue
                if not data:
                    break
                for body in deframer.feed(data):
                    self.board.command(body)
        except OSError:
            pass
        finally:
            with self.board.lock:
                self.board.links.remove(write)
            conn.close()


class TsipServer:
    """A Radarcape's GPS port: the GPS reports alone, plain TSIP over TCP."""

    def __init__(self, board, address):
        self.board = board
        self.server = socket.create_server(address)
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            conn, _ = self.server.accept()
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        n = 0
        try:
            while True:
                with self.board.lock:
                    silent = self.board.silent
                    g = self.board.gps
                    now = time.time()
                    packets = [g.timing_packet(now), g.supplemental_packet()]
                    if n % 5 == 0:
                        packets.append(g.levels_packet())
                        packets += g.tracking_packets(extended=False)
                    pending = self.board.pending_raw[:]
                    self.board.pending_raw.clear()
                if not silent:
                    conn.sendall(b"".join(frame(p) for p in packets) + b"".join(pending))
                n += 1
                time.sleep(1.0)
        except OSError:
            conn.close()


# --- traffic --------------------------------------------------------------------------------------

def traffic_reader(board, address):
    """Reads AVR lines ("*hex;") from the traffic simulator and queues the frames."""
    while True:
        try:
            with socket.create_connection(address, timeout=5) as s:
                s.settimeout(None)
                buffer = b""
                while True:
                    data = s.recv(65536)
                    if not data:
                        break
                    buffer += data
                    *lines, buffer = buffer.split(b"\n")
                    with board.lock:
                        for line in lines:
                            m = re.match(rb"\*([0-9A-Fa-f]{14}|[0-9A-Fa-f]{28});", line.strip())
                            if m and board.mode == "app" and len(board.traffic) < 5000:
                                board.traffic.append(bytes.fromhex(m.group(1).decode()))
        except OSError:
            time.sleep(1)


def start_simulator(path, args):
    command = [path, "--format", "avr", "--port", "0", "--bind", "127.0.0.1", "--quiet",
               "--aircraft", str(args.aircraft), "--rate", str(args.rate),
               "--lat", str(args.lat), "--lon", str(args.lon), "--seed", str(args.seed)]
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    m = re.search(r"on ([\d.]+):(\d+)", proc.stdout.readline())
    if not m:
        raise SystemExit("board: the traffic simulator did not start")
    return proc, (m.group(1), int(m.group(2)))


# --- control --------------------------------------------------------------------------------------

def control_server(board, address):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def reply(self, code, doc):
            body = json.dumps(doc).encode()
            self.send_response(code)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path == "/state":
                self.reply(200, board.state())
            elif self.path.startswith("/commands"):
                m = re.search(r"since=([\d.]+)", self.path)
                since = float(m.group(1)) if m else 0.0
                with board.lock:
                    self.reply(200, [c for c in board.commands if c["t"] >= since])
            else:
                self.reply(404, {})

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            try:
                doc = json.loads(self.rfile.read(length) or b"{}")
                if self.path == "/script":
                    board.script(doc)
                    self.reply(200, {})
                else:
                    self.reply(404, {})
            except (ValueError, TypeError) as e:
                self.reply(400, {"error": str(e)})

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(address, Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def host_port(text):
    host, _, port = text.rpartition(":")
    return host or "127.0.0.1", int(port)


def main(argv):
    if argv[:1] == ["make-image"]:
        p = argparse.ArgumentParser(prog="zpradar_board.py make-image")
        p.add_argument("--version", type=parse_version, required=True)
        p.add_argument("--blocks", type=int, default=4)
        p.add_argument("--corrupt", action="store_true", help="one record with a bad checksum")
        p.add_argument("output")
        a = p.parse_args(argv[1:])
        with open(a.output, "w") as f:
            f.write(make_image(a.version, a.blocks, a.corrupt))
        return 0
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--pty", metavar="LINK", nargs="?", const="",
                   help="serve on a pseudo-terminal; LINK (optional) is made a symlink to it")
    p.add_argument("--tcp", type=host_port, metavar="ADDR:PORT", help="serve on TCP")
    p.add_argument("--tsip", type=host_port, metavar="ADDR:PORT",
                   help="serve a Radarcape GPS port (plain TSIP)")
    p.add_argument("--control", type=host_port, metavar="ADDR:PORT", help="HTTP control")
    p.add_argument("--sim", metavar="PATH", help="start this traffic simulator (AVR) for frames")
    p.add_argument("--traffic", type=host_port, metavar="ADDR:PORT",
                   help="read AVR frames from a running traffic simulator")
    p.add_argument("--aircraft", type=int, default=30)
    p.add_argument("--rate", type=int, default=300)
    p.add_argument("--lat", type=float, default=51.4700)
    p.add_argument("--lon", type=float, default=-0.4543)
    p.add_argument("--alt", type=float, default=36.0)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--version", type=parse_version, default=(1, 5, 2),
                   help="the board's firmware version (default 1.5.2)")
    p.add_argument("--app", action="store_true",
                   help="start in the application instead of the boot loader")
    args = p.parse_args(argv)

    # Ended by a signal: the traffic simulator it started ends with it.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    board = Board(args)
    sim = None
    if args.sim:
        sim, address = start_simulator(args.sim, args)
        threading.Thread(target=traffic_reader, args=(board, address), daemon=True).start()
    elif args.traffic:
        threading.Thread(target=traffic_reader, args=(board, args.traffic), daemon=True).start()
    if args.pty is not None:
        link = PtyLink(board, args.pty)
        print("board: pty %s" % link.path, flush=True)
    if args.tcp:
        link = TcpLink(board, args.tcp)
        print("board: tcp %s:%d" % (args.tcp[0], link.port), flush=True)
    if args.tsip:
        server = TsipServer(board, args.tsip)
        print("board: tsip %s:%d" % (args.tsip[0], server.port), flush=True)
    if args.control:
        print("board: control %s:%d" % (args.control[0], control_server(board, args.control)),
              flush=True)
    print("board: ready", flush=True)
    try:
        while True:
            board.tick(time.time())
            time.sleep(0.05)
    except KeyboardInterrupt:
        pass
    finally:
        if sim:
            sim.terminate()
            sim.wait(5)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
