#!/usr/bin/python3
"""A broker's XML-RPC client of the agent, over TLS, for the agent's method tests.

Reads one JSON object on stdin and writes one JSON object on stdout:
    {"url": "https://127.0.0.1:PORT/RPC2",
     "method": "Server.Status",
     "members": {NAME: VALUE},       plain JSON values; {"$base64": B64} for binary
     "secrets_file": PATH,           the agent's message secrets ("name=value" lines)
     "key_file": PEM,                the broker's private key that signs the token
     "peer": ID,                     the broker identifier the token carries (default "")
     "token": "valid"|"omit"|"spoil",      the member MEJXA77E479ZP7C6R
     "signature": "valid"|"omit"|"spoil",  the member TOKEN6_SIG
     "source": ADDRESS,              local address to bind first (default none)
     "repeat": N}                    the same call N times (default 1)
-> {"results": [REPLY, ...]} with a reply struct per call (binary members as {"$base64": B64}),
   or {"fault": {"code": C, "string": S}}, or {"error": TEXT}.
The agent's certificate is not checked (it is self-signed). Token and signature are made as the
test broker makes them (broker_stub.py): Blowfish-CBC of prefix + identifier + GUID, signed with
RSA PKCS #1 v1.5 over SHA-256.
"""

import base64
import http.client
import json
import os
import ssl
import sys
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import broker_stub as stub  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402

TOKEN_MEMBER = "MEJXA77E479ZP7C6R"
SIGNATURE_MEMBER = "TOKEN6_SIG"


def read_secrets(path):
    secrets = {}
    with open(path, encoding="latin-1") as f:
        for line in f:
            line = line.rstrip("\r\n")
            if not line or line.startswith("#") or "=" not in line:
                continue
            name, value = line.split("=", 1)
            secrets[name] = value
    return secrets


def spoil(data):
    return bytes([data[0] ^ 0x5A]) + data[1:]


def plain_value(value):
    if isinstance(value, dict):
        if set(value) == {"$base64"}:
            return xmlrpc.client.Binary(base64.b64decode(value["$base64"]))
        return {k: plain_value(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain_value(v) for v in value]
    return value


def json_value(value):
    if isinstance(value, xmlrpc.client.Binary):
        return {"$base64": base64.b64encode(value.data).decode("ascii")}
    if isinstance(value, dict):
        return {k: json_value(v) for k, v in value.items()}
    if isinstance(value, list):
        return [json_value(v) for v in value]
    if isinstance(value, xmlrpc.client.DateTime):
        return value.value
    return value


class Transport(xmlrpc.client.SafeTransport):
    def __init__(self, source):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        super().__init__(context=context)
        self._source = source

    def make_connection(self, host):
        if self._source:
            chost, self._extra_headers, x509 = self.get_host_info(host)
            self._connection = host, http.client.HTTPSConnection(
                chost, None, context=self.context, source_address=(self._source, 0), **(x509 or {}))
            return self._connection[1]
        return super().make_connection(host)


def request_struct(spec, secrets, key):
    members = {k: plain_value(v) for k, v in spec.get("members", {}).items()}
    token_mode = spec.get("token", "valid")
    signature_mode = spec.get("signature", "valid")
    token = stub.make_token(secrets, spec.get("peer", "")) if secrets else b""
    # A spoiled token is still signed, so that only the token itself is wrong.
    if token_mode == "spoil":
        token = spoil(token)
    if token_mode != "omit":
        members[TOKEN_MEMBER] = xmlrpc.client.Binary(token)
    if signature_mode != "omit" and key is not None:
        signature = stub.sign(key, token)
        members[SIGNATURE_MEMBER] = xmlrpc.client.Binary(spoil(signature) if signature_mode == "spoil" else signature)
    return members


def main():
    spec = json.load(sys.stdin)
    secrets = read_secrets(spec["secrets_file"]) if spec.get("secrets_file") else None
    key = None
    if spec.get("key_file"):
        with open(spec["key_file"], "rb") as f:
            key = serialization.load_pem_private_key(f.read(), password=None)
    proxy = xmlrpc.client.ServerProxy(spec["url"], transport=Transport(spec.get("source")), allow_none=False)
    results = []
    try:
        for _ in range(int(spec.get("repeat", 1))):
            # A fresh token for every call, as the broker sends one.
            reply = getattr(proxy, spec["method"])(request_struct(spec, secrets, key))
            results.append(json_value(reply))
    except xmlrpc.client.Fault as fault:
        json.dump({"fault": {"code": fault.faultCode, "string": fault.faultString}}, sys.stdout)
        return
    except Exception as exc:  # transport failures are the test's answer too
        json.dump({"error": "%s: %s" % (type(exc).__name__, exc)}, sys.stdout)
        return
    json.dump({"results": results}, sys.stdout)


if __name__ == "__main__":
    main()
