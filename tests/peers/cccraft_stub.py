#!/usr/bin/python3
"""Test CCCraft sender web service: HTTP/1.0, plain or TLS, on 127.0.0.1.

    cccraft_stub.py --dir DIR --user NAME --password TEXT [--port N|0] [--cert FILE --key FILE]

"/auth/signin" (POST): a multipart/form-data body whose fields "inputUserName" and
"inputPassword" match the given account gets 200 and a session cookie; anything else 401.
"/api/users" (GET): with the session cookie, 200 and the text of DIR/users.json as it stands
(re-read on every request; "{}" when missing), sent as one line; without it 401.
Other paths: 404.

Every request is appended, before it is answered, to DIR/requests.jsonl as one JSON object:
method, path, version, headers ([name, value] in order), body_b64, and answer (the status).
A failed TLS handshake appends {"tls_error": TEXT}. Once listening it prints "READY <port>".
SIGTERM stops it with exit status 0.
"""

import argparse
import base64
import email.parser
import email.policy
import http.server
import json
import os
import secrets
import signal
import socketserver
import ssl
import sys
import threading

COOKIE = "cccraft_session"


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, args):
        super().__init__(address, handler)
        self.args = args
        self.token = secrets.token_hex(16)
        self.lock = threading.Lock()
        self.context = None
        if args.cert:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(args.cert, args.key)

    def record(self, entry):
        with self.lock:
            with open(os.path.join(self.args.dir, "requests.jsonl"), "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")
                f.flush()

    def finish_request(self, request, client_address):
        if self.context:
            try:
                request = self.context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                self.record({"tls_error": str(e)})
                return
        super().finish_request(request, client_address)


def form_fields(content_type, body):
    """The fields of a multipart/form-data body; None when it is not one."""
    if not content_type.startswith("multipart/form-data;"):
        return None
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    if not message.is_multipart():
        return None
    fields = {}
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        if name is not None:
            fields[name] = part.get_payload(decode=True).decode("utf-8", "replace")
    return fields


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *unused):
        pass

    def answer(self, status, body=b"", headers=(), entry=None):
        entry["answer"] = status
        self.server.record(entry)
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def entry(self, body):
        return {"method": self.command, "path": self.path, "version": self.request_version,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_b64": base64.b64encode(body).decode("ascii")}

    def has_session(self):
        for value in self.headers.get_all("Cookie") or []:
            for part in value.split(";"):
                if part.strip() == COOKIE + "=" + self.server.token:
                    return True
        return False

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        entry = self.entry(body)
        if self.path != "/auth/signin":
            return self.answer(404, entry=entry)
        fields = form_fields(self.headers.get("Content-Type", ""), body) or {}
        args = self.server.args
        if fields.get("inputUserName") == args.user and fields.get("inputPassword") == args.password:
            cookie = "%s=%s; Path=/; HttpOnly" % (COOKIE, self.server.token)
            return self.answer(200, b"{}", [("Set-Cookie", cookie)], entry)
        return self.answer(401, entry=entry)

    def do_GET(self):
        entry = self.entry(b"")
        if self.path != "/api/users":
            return self.answer(404, entry=entry)
        if not self.has_session():
            return self.answer(401, entry=entry)
        try:
            with open(os.path.join(self.server.args.dir, "users.json"), "rb") as f:
                text = f.read().replace(b"\n", b" ").strip()
        except FileNotFoundError:
            text = b"{}"
        return self.answer(200, text, [("Content-Type", "application/json")], entry)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Handler, args)
    signal.signal(signal.SIGTERM, lambda *unused: threading.Thread(target=server.shutdown).start())
    print("READY %d" % server.server_address[1], flush=True)
    server.serve_forever()
    server.server_close()
    sys.exit(0)


if __name__ == "__main__":
    main()
