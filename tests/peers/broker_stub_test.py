"""Checks of the broker stub that the C++ tests do not reach: plain HTTP, accept actions,
scenario reloads, typed values and the token / password / signature helpers."""

import base64
import http.client
import os
import shutil
import socket
import ssl
import tempfile
import unittest

import broker_stub
import stubctl


def call_xml(method, members=""):
    return ('<?xml version="1.0"?><methodCall><methodName>%s</methodName><params><param><value>'
            '<struct>%s</struct></value></param></params></methodCall>' % (method, members))


class StubCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kestrova-stub-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def start(self, **kw):
        stub = stubctl.BrokerStub(os.path.join(self.dir, "s%d" % len(os.listdir(self.dir))), **kw)
        self.addCleanup(stub.stop)
        return stub

    def post(self, stub, body, path="/RPC2"):
        if stub.info["tls"]:
            ctx = ssl.create_default_context(cafile=stub.ca)
            conn = http.client.HTTPSConnection(stub.address, stub.port, context=ctx, timeout=10)
        else:
            conn = http.client.HTTPConnection(stub.address, stub.port, timeout=10)
        conn.request("POST", path, body=body.encode(), headers={"Content-Type": "text/xml"})
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp, data


class ServerTest(StubCase):
    def test_plain_http_typed_values_and_reload(self):
        stub = self.start(tls=False, scenario={"methods": {"Quillane.get_policy": [{"result": {
            "S": {"$string": "5"}, "B": True, "D": 1.5, "N": {"$nil": None},
            "L": {"$struct": [["X", 1], ["X", 2]]}, "R": {"$raw": "<i4>9</i4>"}}}]}})
        self.assertTrue(stub.url.startswith("http://"))
        resp, data = self.post(stub, call_xml("Quillane.get_policy"))
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.version, 10)
        for part in (b"<name>S</name><value><string>5</string>", b"<boolean>1</boolean>",
                     b"<double>1.5</double>", b"<nil/>", b"<name>X</name><value><int>1</int>"
                     b"</value></member><member><name>X</name><value><int>2</int>",
                     b"<i4>9</i4>"):
            self.assertIn(part, data)
        stub.set_scenario({"methods": {"Quillane.get_policy": [{"fault": {"code": 3}}]}})
        _, data = self.post(stub, call_xml("Quillane.get_policy"))
        self.assertIn(b"<int>3</int>", data)
        self.assertFalse(stub.requests()[0]["tls"])

    def test_replies_by_a_members_value_keep_a_list_of_their_own(self):
        stub = self.start(tls=False, scenario={"methods": {"Quillane.get_resource_configuration": {
            "$by": "RESOURCE_ID", "cases": {"44": [{"result": {"T": "lab"}}]},
            "else": [{"result": {"T": "first"}}, {"result": {"T": "later"}}]}}})
        member = "<member><name>RESOURCE_ID</name><value><string>%s</string></value></member>"
        answers = []
        for resource in ("42", "44", "42", "43", "44"):
            _, data = self.post(stub, call_xml("Quillane.get_resource_configuration", member % resource))
            answers.append(data)
        # A case counts on its own; the other values share the "else" list (42, then 42 and 43).
        for data, text in zip(answers, (b"first", b"lab", b"later", b"later", b"lab")):
            self.assertIn(b"<string>%s</string>" % text, data)
        stub.set_scenario({"methods": {"Quillane.get_resource_configuration": {
            "$by": "RESOURCE_ID", "cases": {"44": [{"result": {"T": "lab"}}]}}}})
        _, data = self.post(stub, call_xml("Quillane.get_resource_configuration", member % "42"))
        self.assertIn(b"<int>-506</int>", data)   # no list for the value: a fault, not a crash

    def test_accept_actions_then_serve(self):
        stub = self.start(tls=False, scenario={"accept": ["close", "stall", "serve"]})
        with socket.create_connection((stub.address, stub.port), timeout=10) as s:
            self.assertEqual(s.recv(10), b"")          # closed before any request
        stalled = socket.create_connection((stub.address, stub.port), timeout=10)
        self.addCleanup(stalled.close)
        resp, _ = self.post(stub, call_xml("Quillane.logout"))  # the third one is served
        self.assertEqual(resp.status, 200)
        kinds = [(r["kind"], r.get("action")) for r in stub.records()]
        self.assertEqual(kinds[:2], [("accept", "close"), ("accept", "stall")])
        stalled.settimeout(0.2)
        with self.assertRaises(socket.timeout):
            stalled.recv(10)

    def test_redirect_status_and_scenario_errors(self):
        stub = self.start(tls=False, scenario={"methods": {"Quillane.login": [
            {"redirect": "http://127.0.0.3/RPC2", "status": 301},
            {"status": 403, "headers": [["X-Why", "policy"]]},
            {"result": {"$token_signature": None}}]}})
        resp, _ = self.post(stub, call_xml("Quillane.login"))
        self.assertEqual((resp.status, resp.getheader("Location")), (301, "http://127.0.0.3/RPC2"))
        resp, _ = self.post(stub, call_xml("Quillane.login"))
        self.assertEqual((resp.status, resp.getheader("X-Why")), (403, "policy"))
        resp, data = self.post(stub, call_xml("Quillane.login"))
        self.assertEqual(resp.status, 500)                 # a broken scenario says so
        self.assertIn("scenario_error", stub.requests()[2]["answer"])

    def test_file_page_serves_the_bytes_as_they_are_at_the_time(self):
        path = os.path.join(self.dir, "setup.bin")
        stub = self.start(tls=False, scenario={"pages": {"/files/setup.bin": [{"file": path}],
                                                         "/missing.bin": [{"file": path + ".no"}]}})
        for content in (b"MZ\x00\x01\xff\xfe setup", b"second"):
            with open(path, "wb") as f:
                f.write(content)
            conn = http.client.HTTPConnection(stub.address, stub.port, timeout=10)
            conn.request("GET", "/files/setup.bin")
            resp = conn.getresponse()
            self.assertEqual((resp.status, resp.getheader("Content-Type"), resp.read()),
                             (200, "application/octet-stream", content))
            conn.close()
        conn = http.client.HTTPConnection(stub.address, stub.port, timeout=10)
        conn.request("GET", "/missing.bin")
        resp = conn.getresponse()
        self.assertEqual(resp.status, 500)                 # a file that is not there says so
        conn.close()
        self.assertEqual(stub.requests()[0]["answer"]["kind"], "file")

    def test_stop_after_sends_the_first_bytes_and_hangs_until_the_peer_closes(self):
        stub = self.start(tls=False, scenario={"methods": {"Quillane.logout": [
            {"body": "<methodResponse/>", "content_type": "text/xml", "stop_after": 20}]}})
        s = socket.create_connection((stub.address, stub.port), timeout=10)
        body = call_xml("Quillane.logout").encode()
        s.sendall(b"POST /RPC2 HTTP/1.0\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
        got = b""
        while len(got) < 20:
            chunk = s.recv(100)
            self.assertTrue(chunk)
            got += chunk
        self.assertEqual(got, b"HTTP/1.0 200 OK\r\nSer")
        s.settimeout(0.2)
        with self.assertRaises(socket.timeout):   # nothing more comes
            s.recv(10)
        s.close()
        self.assertEqual(stub.requests()[0]["answer"]["stop_after"], 20)

    def test_given_certificate_and_secrets(self):
        first = self.start()
        secrets = dict(broker_stub.DEFAULT_SECRETS, token_prefix="A" * 32)
        second = self.start(cert=first.info["cert"], key=first.info["key"], secrets=secrets)
        self.assertEqual(second.secrets["token_prefix"], "A" * 32)
        self.assertIsNone(second.ca)           # a given certificate: the test knows its CA
        second.ca = first.ca
        token = broker_stub.make_token(secrets, "P" * 32)
        member = ("<member><name>MEJXA77E479ZP7C6R</name><value><base64>%s</base64></value>"
                  "</member>" % base64.b64encode(token).decode())
        resp, _ = self.post(second, call_xml("Server.Register", member))
        self.assertEqual(resp.status, 200)
        self.assertEqual(second.requests()[0]["token"]["peer_id"], "P" * 32)
        # the caller mode uses the same given secrets
        reply = second.call(second.url, "Server.Register",
                            {"MEJXA77E479ZP7C6R": {"$token": {"peer": "Q" * 32}}}, ca=first.ca)
        self.assertEqual(reply["status"], 200)
        self.assertEqual(second.requests()[1]["token"]["peer_id"], "Q" * 32)

    def test_restart_on_the_same_port_keeps_the_records(self):
        stub = self.start(tls=False)
        self.post(stub, call_xml("Quillane.logout"))
        self.assertEqual(stub.stop(), 0)
        again = stubctl.BrokerStub(stub.dir, address=stub.address, port=stub.port, tls=False)
        self.addCleanup(again.stop)
        self.post(again, call_xml("Quillane.logout"))
        self.assertEqual(len(again.requests()), 2)

    def test_stops_when_the_starter_goes(self):
        stub = self.start(tls=False)
        stub.proc.stdin.close()      # as when the test process is killed
        self.assertEqual(stub.proc.wait(10), 0)


class CryptoTest(unittest.TestCase):
    secrets = broker_stub.DEFAULT_SECRETS

    def test_token_round_trip_and_peer_id_length(self):
        for peer, expected in (("X" * 40, "X" * 32), ("Y" * 10, None)):
            check = broker_stub.check_token(self.secrets, broker_stub.make_token(self.secrets, peer))
            self.assertTrue(check["valid"])
            # a short id runs into the GUID: the receiver takes the next 32 characters
            self.assertEqual(len(check["peer_id"]), 32)
            if expected:
                self.assertEqual(check["peer_id"], expected)
            else:
                self.assertTrue(check["peer_id"].startswith(peer))
        self.assertNotEqual(broker_stub.make_token(self.secrets, "A"),
                            broker_stub.make_token(self.secrets, "A"))

    def test_wrong_prefix_and_garbage_are_invalid(self):
        other = dict(self.secrets, token_prefix="0" * 32)
        self.assertFalse(broker_stub.check_token(
            self.secrets, broker_stub.make_token(other, "P"))["valid"])
        self.assertFalse(broker_stub.check_token(self.secrets, b"1234567")["valid"])

    def test_empty_password_gives_64_characters(self):
        data = broker_stub.encrypt_password(self.secrets, "")
        plain = broker_stub.blowfish(self.secrets["password_key"], self.secrets["password_iv"],
                                     data, False)
        self.assertEqual(len(plain), 64)
        self.assertEqual(broker_stub.check_password(self.secrets, data)["text"], "")

    def test_signature(self):
        key = broker_stub.new_key()
        sig = broker_stub.sign(key, b"token bytes")
        self.assertTrue(broker_stub.verify(key, b"token bytes", sig))
        self.assertFalse(broker_stub.verify(key, b"token bytez", sig))


if __name__ == "__main__":
    unittest.main()
