#!/usr/bin/python3
"""Stand-in NTP server (RFC 5905 server mode) for testing the rudozori client.

It answers client-mode requests with its own clock plus a presented offset, or
with one chosen fault, and records every request it gets.

Faults (--fault, or "fault" in the control file):
  none            a healthy stratum-2 answer
  kod             kiss-of-death: stratum 0, leap indicator 3, reference id "RATE"
  bad-mode        the answer's mode is --bad-mode (default 5, broadcast) instead of 4
  leap3           leap indicator 3 (clock not synchronised)
  zero-transmit   transmit timestamp 0
  ref-ahead       reference timestamp 1 s after the transmit timestamp
  ref-too-old     reference timestamp --ref-age seconds (default 129700, 36 h and a
                  bit) before the transmit timestamp
  dispersion      root dispersion of 17 s
  silent          no answer at all

Run-time control: with --control FILE, the file (if it exists) is read before
every answer; it holds a JSON object whose keys "fault" and "offset" override
the command line, e.g. {"fault": "kod"} or {"offset": -1.5}. Delete the file
to go back to the command-line behaviour.

Recording: each request is printed as one line on standard output and, with
--record FILE, appended to FILE as one JSON object per line with the keys
received (server's Unix time, without the offset), peer, length, leap, version,
mode, transmit_sec, transmit_frac and answer (the fault used, "none" for a
healthy answer, or "ignored" for a packet that is not a client request).

Only the Python 3 standard library is used. Binding port 123 needs root (or
CAP_NET_BIND_SERVICE); any 127.0.0.N address works on Linux without set-up.
"""
import argparse
import json
import os
import socket
import struct
import sys
import time

NTP_EPOCH_OFFSET = 2208988800  # seconds from 1900-01-01 to 1970-01-01
FAULTS = ("none", "kod", "bad-mode", "leap3", "zero-transmit", "ref-ahead", "ref-too-old",
          "dispersion", "silent")
PACKET = struct.Struct("!BBBbII4s8s8s8s8s")  # 48 bytes


def to_ntp(unix_ns):
    """Unix time in integer nanoseconds -> 8-byte NTP timestamp (era wraps modulo 2^32)."""
    seconds, nanos = divmod(unix_ns, 1_000_000_000)
    fraction = (nanos * (1 << 32) + 500_000_000) // 1_000_000_000
    return struct.pack("!II", (seconds + NTP_EPOCH_OFFSET) % (1 << 32), min(fraction, 0xFFFFFFFF))


def short_format(seconds):
    """Seconds -> NTP short format (16.16 fixed point)."""
    return int(round(seconds * 65536)) & 0xFFFFFFFF


class Behaviour:
    def __init__(self, args):
        self.args = args

    def current(self):
        fault, offset = self.args.fault, self.args.offset
        if self.args.control and os.path.exists(self.args.control):
            try:
                with open(self.args.control) as f:
                    override = json.load(f)
                fault = override.get("fault", fault)
                offset = float(override.get("offset", offset))
            except (OSError, ValueError, AttributeError) as e:
                print("ntp_server: ignoring control file: %s" % e, flush=True)
        if fault not in FAULTS:
            print("ntp_server: unknown fault %r, answering normally" % fault, flush=True)
            fault = "none"
        return fault, offset


def build_answer(request, received_ns, offset_ns, fault, args):
    li_vn_mode = request[0]
    version = (li_vn_mode >> 3) & 0x7 or 4
    poll = request[2]
    originate = request[40:48]

    leap, mode, stratum = 0, 4, 2
    ref_id = b"\x7f\x00\x00\x01"
    root_delay, root_dispersion = short_format(0.031), short_format(0.016)
    if fault == "kod":
        leap, stratum, ref_id = 3, 0, b"RATE"
    elif fault == "bad-mode":
        mode = args.bad_mode & 0x7
    elif fault == "leap3":
        leap = 3
    elif fault == "dispersion":
        root_dispersion = short_format(17)

    receive_ns = received_ns + offset_ns
    transmit_ns = time.time_ns() + offset_ns
    reference_ns = transmit_ns - 64 * 1_000_000_000
    if fault == "ref-ahead":
        reference_ns = transmit_ns + 1_000_000_000
    elif fault == "ref-too-old":
        reference_ns = transmit_ns - int(args.ref_age * 1e9)
    transmit = to_ntp(transmit_ns)
    if fault == "zero-transmit":
        transmit = bytes(8)

    return PACKET.pack((leap << 6) | (version << 3) | mode, stratum, poll, -20, root_delay,
                       root_dispersion, ref_id, to_ntp(reference_ns), originate,
                       to_ntp(receive_ns), transmit)


def record(args, entry):
    print("ntp_server: %s" % json.dumps(entry), flush=True)
    if args.record:
        with open(args.record, "a") as f:
            f.write(json.dumps(entry) + "\n")


def serve(args):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((args.address, args.port))
    print("ntp_server: listening on %s:%d" % sock.getsockname(), flush=True)
    behaviour = Behaviour(args)
    while True:
        data, peer = sock.recvfrom(1024)
        received_ns = time.time_ns()
        entry = {"received": received_ns / 1e9, "peer": "%s:%d" % peer, "length": len(data)}
        if len(data) < 48:
            entry["answer"] = "ignored"
            record(args, entry)
            continue
        entry.update(leap=data[0] >> 6, version=(data[0] >> 3) & 0x7, mode=data[0] & 0x7)
        transmit_sec, transmit_frac = struct.unpack("!II", data[40:48])
        entry.update(transmit_sec=transmit_sec, transmit_frac=transmit_frac)
        if entry["mode"] != 3:
            entry["answer"] = "ignored"
            record(args, entry)
            continue
        fault, offset = behaviour.current()
        entry["answer"] = fault
        record(args, entry)
        if fault == "silent":
            continue
        sock.sendto(build_answer(data, received_ns, int(round(offset * 1e9)), fault, args), peer)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--address", default="127.0.0.2", help="address to bind (127.0.0.2)")
    parser.add_argument("--port", type=int, default=123, help="UDP port to bind (123)")
    parser.add_argument("--offset", type=float, default=0.0,
                        help="seconds added to this machine's clock in every answer (0)")
    parser.add_argument("--fault", choices=FAULTS, default="none", help="fault to answer with")
    parser.add_argument("--bad-mode", type=int, default=5, help="mode used by bad-mode (5)")
    parser.add_argument("--ref-age", type=float, default=129700.0,
                        help="reference age in seconds used by ref-too-old (129700)")
    parser.add_argument("--control", help="JSON control file read before every answer")
    parser.add_argument("--record", help="file that receives one JSON line per request")
    args = parser.parse_args(argv)
    try:
        serve(args)
    except KeyboardInterrupt:
        pass
    except OSError as e:
        print("ntp_server: %s" % e, file=sys.stderr, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
