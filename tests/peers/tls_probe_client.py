#!/usr/bin/python3
"""A TLS client for the agent's listener tests.

    tls_probe_client.py HOST PORT MODE [options]

Modes:
  post PATH       POST (or GET with --get) a body (--body, default an XML-RPC call of --method)
                  and print the reply: status line, headers, a blank line, then the body (as
                  long as its Content-length says, else until the server closes).
  keepalive       send --count XML-RPC calls of --method one after the other on one connection
                  (all at once with --pipeline); print "reply N: STATUS | CONNECTION | KEEP-ALIVE"
                  for each, then "closed by server" or "still open" (nothing came for a second).
--size N makes each call carry one string parameter of N bytes; --warmup N makes trickle send N
whole calls on its connection first.
  silent          handshake, send nothing, and print "closed after N bytes" when the server closes.
  oversize        send a POST head announcing --length body bytes, never the body; print the reply.
  trickle         send a request one byte every --interval seconds; print "closed after sending N
                  bytes" when the server closes.
  noread          send an XML-RPC call of --method and never read; sleep until killed.
  two-records     send two TLS records at once (--first and --second), then wait until closed.
Options --tls12 and --cipher limit what the client offers; --source binds the client to a local
address first. Prints "handshake failed: ..." and
exits 3 when the handshake fails. Certificates are not checked (the agent's is self-signed).
"""
import argparse
import socket
import ssl
import sys
import time


def call(method, size=0):
    if not size:
        return ('<?xml version="1.0"?><methodCall><methodName>%s</methodName><params/></methodCall>' % method).encode()
    return ('<?xml version="1.0"?><methodCall><methodName>%s</methodName><params><param><value><string>%s'
            '</string></value></param></params></methodCall>' % (method, "x" * size)).encode()


def read_all(sock):
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, ssl.SSLError, OSError):
            break
        if not chunk:
            break
        data += chunk
    return data


def read_response(sock):
    """One HTTP reply: the head, then the body by its Content-length (else to the close)."""
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, ssl.SSLError, OSError):
            return data
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length is None:
        return head + b"\r\n\r\n" + body + read_all(sock)
    while len(body) < length:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, ssl.SSLError, OSError):
            break
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def field(reply, name):
    for line in reply.split(b"\r\n\r\n")[0].split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == name.lower():
            return value.strip().decode("latin-1")
    return ""


def main():
    p = argparse.ArgumentParser()
    p.add_argument("host")
    p.add_argument("port", type=int)
    p.add_argument("mode")
    p.add_argument("path", nargs="?", default="/RPC2")
    p.add_argument("--method", default="Test.Probe")
    p.add_argument("--body")
    p.add_argument("--get", action="store_true")
    p.add_argument("--length", type=int, default=5000000)
    p.add_argument("--interval", type=float, default=0.05)
    p.add_argument("--first", default="A" * 10)
    p.add_argument("--second", default="B" * 10)
    p.add_argument("--tls12", action="store_true")
    p.add_argument("--cipher")
    p.add_argument("--source")
    p.add_argument("--count", type=int, default=30)
    p.add_argument("--pipeline", action="store_true")
    p.add_argument("--size", type=int, default=0)
    p.add_argument("--warmup", type=int, default=0)
    a = p.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if a.tls12:
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    if a.cipher:
        context.set_ciphers(a.cipher + ":@SECLEVEL=0")
    source = (a.source, 0) if a.source else None
    raw = socket.create_connection((a.host, a.port), timeout=60, source_address=source)
    try:
        sock = context.wrap_socket(raw)
    except (ssl.SSLError, OSError) as e:
        print("handshake failed: %s" % e, flush=True)
        sys.exit(3)
    print("cipher %s" % sock.cipher()[0], flush=True)

    if a.mode == "post":
        body = a.body.encode() if a.body is not None else call(a.method, a.size)
        if a.get:
            head = "GET %s HTTP/1.1\r\nHost: agent\r\n\r\n" % a.path
            sock.sendall(head.encode())
        else:
            head = ("POST %s HTTP/1.1\r\nHost: agent\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n"
                    % (a.path, len(body)))
            sock.sendall(head.encode() + body)
        sys.stdout.write(read_response(sock).decode("latin-1"))
    elif a.mode == "keepalive":
        body = call(a.method, a.size)
        head = ("POST /RPC2 HTTP/1.1\r\nHost: agent\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n"
                % len(body))
        if a.pipeline:
            sock.sendall((head.encode() + body) * a.count)
        for n in range(1, a.count + 1):
            try:
                if not a.pipeline:
                    sock.sendall(head.encode() + body)
            except (ssl.SSLError, OSError):
                print("reply %d: none" % n, flush=True)
                break
            reply = read_response(sock)
            if not reply:
                print("reply %d: none" % n, flush=True)
                break
            status = reply.split(b"\r\n")[0].decode("latin-1")
            print("reply %d: %s | %s | %s" % (n, status, field(reply, b"connection"), field(reply, b"keep-alive")),
                  flush=True)
        sock.settimeout(1)
        try:
            rest = sock.recv(65536)
            print("closed by server" if rest == b"" else "more bytes", flush=True)
        except socket.timeout:
            print("still open", flush=True)
        except (ConnectionResetError, ssl.SSLError, OSError):
            print("closed by server", flush=True)
    elif a.mode == "silent":
        print("closed after %d bytes" % len(read_all(sock)), flush=True)
    elif a.mode == "oversize":
        head = ("POST /RPC2 HTTP/1.1\r\nHost: agent\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n"
                % a.length)
        sock.sendall(head.encode())
        sys.stdout.write(read_all(sock).decode("latin-1"))
    elif a.mode == "trickle":
        body = call(a.method)
        for n in range(a.warmup):
            sock.sendall(("POST /RPC2 HTTP/1.1\r\nHost: agent\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n"
                          % len(body)).encode() + body)
            print("warm-up reply %d: %s" % (n + 1, read_response(sock).split(b"\r\n")[0].decode("latin-1")), flush=True)
        request = ("POST /RPC2 HTTP/1.1\r\nHost: agent\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n"
                   % len(body)).encode() + body
        sent = 0
        sock.settimeout(a.interval)
        for i in range(len(request)):
            try:
                sock.send(request[i:i + 1])
                sent += 1
                if sock.recv(65536) == b"":
                    break
            except socket.timeout:
                continue
            except (ssl.SSLError, OSError):
                break
        print("closed after sending %d bytes of %d" % (sent, len(request)), flush=True)
    elif a.mode == "noread":
        body = call(a.method)
        head = ("POST /RPC2 HTTP/1.1\r\nHost: agent\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n"
                % len(body))
        sock.sendall(head.encode() + body)
        print("sent", flush=True)
        time.sleep(3600)
    elif a.mode == "two-records":
        sock.send(a.first.encode())
        sock.send(a.second.encode())
        print("sent", flush=True)
        read_all(sock)
    else:
        sys.exit("unknown mode " + a.mode)


if __name__ == "__main__":
    main()
