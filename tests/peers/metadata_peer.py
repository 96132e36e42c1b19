#!/usr/bin/python3
"""A cloud instance-metadata service for tests: plain HTTP on one address and port.

The scenario (JSON) maps a request path to its answer:
    {"/latest/meta-data/instance-id": {"body": "i-42"},
     "/latest/meta-data/public-hostname": {"status": 404},
     "/computeMetadata/v1/instance/id": {"silent": true}}
"body" answers 200 with the text (UTF-8); "status" answers that status with no body; "silent"
accepts the request and never answers. A path not in the scenario answers 404.

Every request is appended to the record file as one JSON line {"path": ..., "headers": [[name,
value], ...]} with the headers in the order they came, before it is answered. "READY <address>" is
printed once the peer listens. --address auto takes a free address of the peers' block
(loopback_block.py), as the broker stub places itself, so that peers side by side never meet.
"""
import argparse
import json
import socketserver
import threading

import loopback_block

stop = threading.Event()


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        request_line = self.rfile.readline(65536).decode("latin-1").rstrip("\r\n")
        headers = []
        while True:
            line = self.rfile.readline(65536).decode("latin-1").rstrip("\r\n")
            if not line:
                break
            name, _, value = line.partition(":")
            headers.append([name, value.strip()])
        parts = request_line.split(" ")
        path = parts[1] if len(parts) > 1 else ""
        with self.server.record_lock:
            with open(self.server.record, "a", encoding="utf-8") as record:
                record.write(json.dumps({"path": path, "headers": headers}) + "\n")
        answer = self.server.scenario.get(path, {"status": 404})
        if answer.get("silent"):
            stop.wait()
            return
        if "body" in answer:
            body = answer["body"].encode("utf-8")
            status = answer.get("status", 200)
        else:
            body = b""
            status = answer.get("status", 404)
        head = "HTTP/1.0 %d X\r\nContent-Length: %d\r\n\r\n" % (status, len(body))
        self.wfile.write(head.encode("latin-1") + body)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, default=80)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--record", required=True)
    args = parser.parse_args()
    with open(args.scenario, encoding="utf-8") as f:
        scenario = json.load(f)
    if args.address == "auto":
        server = loopback_block.bind_free(lambda where: Server(where, Handler), args.port)
    else:
        server = Server((args.address, args.port), Handler)
    server.scenario = scenario
    server.record = args.record
    server.record_lock = threading.Lock()
    print("READY %s" % server.server_address[0], flush=True)
    try:
        server.serve_forever()
    finally:
        stop.set()


if __name__ == "__main__":
    main()
