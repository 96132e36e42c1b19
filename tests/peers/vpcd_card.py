#!/usr/bin/python3
"""A card in one of vpcd's virtual readers.

Connects to the reader's port on the local host (run it in the daemon's network namespace) and
speaks vpcd's protocol: every message is a 2-byte big-endian length and its bytes; a 1-byte
message is a control (0 power off, 1 power on, 2 reset, 4 send the ATR), anything longer an APDU.
Every APDU is answered "instruction not supported". Closing our input removes the card.
"""
import argparse
import select
import socket
import sys
import time

ATR = bytes.fromhex("3B8880010000000000000000")  # a contactless-style ATR, enough for the reader
NOT_SUPPORTED = bytes.fromhex("6D00")


def connect(port, deadline):
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


def read_exact(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def send(conn, payload):
    conn.sendall(len(payload).to_bytes(2, "big") + payload)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    conn = connect(args.port, time.monotonic() + 20)
    conn.settimeout(None)
    print("connected", flush=True)
    atr_told = False
    while True:
        ready, _, _ = select.select([conn, sys.stdin], [], [])
        if sys.stdin in ready and not sys.stdin.buffer.read1(4096):
            break
        if conn in ready:
            header = read_exact(conn, 2)
            if header is None:
                break
            message = read_exact(conn, int.from_bytes(header, "big"))
            if message is None:
                break
            if len(message) == 1:
                if message[0] == 4:
                    send(conn, ATR)
                    if not atr_told:
                        print("atr sent", flush=True)
                        atr_told = True
            else:
                send(conn, NOT_SUPPORTED)
    conn.close()


if __name__ == "__main__":
    main()
