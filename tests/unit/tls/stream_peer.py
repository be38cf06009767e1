#!/usr/bin/python3
"""A TLS streaming server for the upload stream's tests, speaking no protocol
of its own: the test says what to answer.

Listens on 127.0.0.1 at a free port and prints that port on stdout. For each
connection, after the handshake it reads until the client's first frame has
ended (the bytes DLE ETX), then sends the bytes given as --answer (hex) with
one write, so that they travel in one TLS record, and then reads until the
client closes.
"""
import argparse
import socket
import ssl
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--answer", required=True, help="bytes to send, hex")
    args = parser.parse_args()
    answer = bytes.fromhex(args.answer)
    if len(answer) > 16384:
        sys.exit("the answer must fit one TLS record")

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    print(listener.getsockname()[1], flush=True)

    while True:
        raw, _ = listener.accept()
        raw.settimeout(30)
        try:
            with context.wrap_socket(raw, server_side=True) as connection:
                received = b""
                while not received.endswith(b"\x10\x03"):
                    chunk = connection.recv(65536)
                    if not chunk:
                        break
                    received += chunk
                connection.sendall(answer)
                while connection.recv(65536):
                    pass
        except (OSError, ssl.SSLError):
            pass
        finally:
            raw.close()


if __name__ == "__main__":
    main()
