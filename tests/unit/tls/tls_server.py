#!/usr/bin/python3
"""A TLS peer for the stream layer's tests.

Listens on 127.0.0.1 at a free port and prints that port on stdout. Serves
connections one after another until killed: after the handshake it reads
until the client stops sending (end of stream), then answers with one line,
"<byte count> <sha256 of the bytes, hex>", and closes. Failed handshakes are
expected (the tests provoke them) and only end that one connection.
"""
import argparse
import hashlib
import socket
import ssl
import sys


def serve(connection):
    digest = hashlib.sha256()
    count = 0
    while True:
        chunk = connection.recv(65536)
        if not chunk:
            break
        digest.update(chunk)
        count += len(chunk)
    connection.sendall(f"{count} {digest.hexdigest()}\n".encode())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)

    while True:
        raw, _ = listener.accept()
        raw.settimeout(10)
        try:
            with context.wrap_socket(raw, server_side=True) as connection:
                serve(connection)
        except (OSError, ssl.SSLError) as error:
            if args.verbose:
                print(f"connection ended: {error}", file=sys.stderr, flush=True)
        finally:
            raw.close()


if __name__ == "__main__":
    main()
