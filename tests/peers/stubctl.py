"""Start, script and stop broker stubs from python3 tests.

    with stubctl.BrokerStub(directory, scenario={...}) as stub:
        stub.url, stub.address, stub.port, stub.ca
        stub.set_scenario({...})
        stub.wait_for_requests(1, timeout=10)
        stub.requests()          # records of kind "request", in arrival order
        stub.call(url, "Server.SessionNotification", {"MEJXA77E479ZP7C6R": {"$token": {}}})
"""

import base64
import json
import os
import selectors
import subprocess
import sys
import time

PYTHON = "/usr/bin/python3"
STUB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "broker_stub.py")


class StubError(RuntimeError):
    pass


class BrokerStub:
    def __init__(self, directory, scenario=None, address="127.0.0.1", port=0, tls=True,
                 ca_dir=None, cert=None, key=None, secrets=None, start_timeout=30.0,
                 key_cache=os.environ.get("KES_STUB_KEY_CACHE")):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        self.scenario_path = os.path.join(directory, "scenario.json")
        self.set_scenario(scenario or {})
        argv = [PYTHON, STUB, "--dir", directory, "--address", address, "--port", str(port),
                "--scenario", self.scenario_path, "--watch-stdin"]
        if not tls:
            argv.append("--plain")
        if ca_dir:
            argv += ["--ca-dir", ca_dir]
        if key_cache:
            argv += ["--key-cache", key_cache]
        if cert:
            argv += ["--cert", cert, "--key", key or cert]
        self.secrets_path = None
        if secrets:
            self.secrets_path = os.path.join(directory, "secrets.json")
            with open(self.secrets_path, "w") as f:
                json.dump(secrets, f)
            argv += ["--secrets", self.secrets_path]
        self.log_path = os.path.join(directory, "stub.log")
        log = open(self.log_path, "wb")
        # stdin stays open while this process lives, so the stub ends when a test dies
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=log, close_fds=True)
        log.close()
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.info = self._read_ready(start_timeout)
        self.address = self.info["address"]
        self.port = self.info["port"]
        self.url = self.info["url"]
        self.ca = self.info.get("ca")
        self.secrets = self.info["secrets"]

    def _read_ready(self, timeout):
        deadline = time.monotonic() + timeout
        data = b""
        with selectors.DefaultSelector() as sel:
            sel.register(self.proc.stdout, selectors.EVENT_READ)
            while b"\n" not in data:
                left = deadline - time.monotonic()
                if left <= 0 or not sel.select(left):
                    self.stop()
                    raise StubError("broker stub not ready in %.0f s: %s" % (timeout, self.log()))
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    self.stop()
                    raise StubError("broker stub ended: %s" % self.log())
                data += chunk
        line = data.split(b"\n", 1)[0].decode()
        if not line.startswith("READY "):
            self.stop()
            raise StubError("broker stub said %r" % line)
        return json.loads(line[6:])

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def set_scenario(self, scenario):
        """Replaces the scenario atomically; the stub starts its reply lists again."""
        tmp = self.scenario_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(scenario, f)
        os.replace(tmp, self.scenario_path)

    def records(self):
        path = os.path.join(self.dir, "requests.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.endswith("\n")]

    def requests(self):
        return [r for r in self.records() if r["kind"] == "request"]

    def wait_for_requests(self, count, timeout=10.0):
        """Waits until `count` requests are recorded; the stub signals each record on stdout."""
        deadline = time.monotonic() + timeout
        with selectors.DefaultSelector() as sel:
            sel.register(self.proc.stdout, selectors.EVENT_READ)
            while True:
                if len(self.requests()) >= count:
                    return True
                left = deadline - time.monotonic()
                if left <= 0 or not sel.select(left):
                    return len(self.requests()) >= count
                if not os.read(self.proc.stdout.fileno(), 65536):
                    return len(self.requests()) >= count

    def stop(self, timeout=10.0):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for pipe in (self.proc.stdin, self.proc.stdout):
            if pipe:
                pipe.close()
        if self.proc.returncode != 0:
            # the stub's own account of a bad ending, for the failing test's output
            try:
                with open(self.log_path, "rb") as f:
                    sys.stderr.write(f.read().decode(errors="replace"))
            except OSError:
                pass
        return self.proc.returncode

    def call(self, url, method, members, ca=None, timeout=30.0):
        """The broker as a caller (signing as this stub does); the reply as a dict."""
        argv = [PYTHON, STUB, "call", "--url", url, "--method", method,
                "--members", json.dumps(members), "--signing-key", self.info["signing_key"],
                "--timeout", str(timeout)]
        if ca:
            argv += ["--ca", ca]
        if self.secrets_path:
            argv += ["--secrets", self.secrets_path]
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout + 10)
        if not done.stdout:
            raise StubError("call failed: %s" % done.stderr.decode(errors="replace"))
        return json.loads(done.stdout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def member(record, name):
    """The first member of that name of a recorded request struct, or None."""
    return next((m for m in record.get("members", []) if m["name"] == name), None)


def raw(record):
    return base64.b64decode(record["raw_b64"])
