#!/usr/bin/python3
"""The message token and password protection as the test broker does them, for tests.

Reads a JSON list of operations on stdin and writes a JSON list of results on stdout:
    {"op": "check_token", "secrets": S, "data": B64}        -> check_token of broker_stub
    {"op": "make_token", "secrets": S, "peer": ID}           -> {"token": B64}
    {"op": "encrypt_token_text", "secrets": S, "text": T}    -> {"token": B64} (any plaintext)
    {"op": "check_password", "secrets": S, "data": B64}      -> check_password, plus plaintext_length
    {"op": "sign", "key_file": PEM, "data": B64}             -> {"signature": B64} (RSA SHA-256)
S holds token_prefix, token_key, token_iv, password_prefix, password_key, password_iv.
"""

import base64
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import broker_stub as stub  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402


def run(op):
    kind = op["op"]
    secrets = op.get("secrets")
    if kind == "check_token":
        return stub.check_token(secrets, base64.b64decode(op["data"]))
    if kind == "make_token":
        return {"token": base64.b64encode(stub.make_token(secrets, op.get("peer", ""))).decode()}
    if kind == "encrypt_token_text":
        data = stub.blowfish(secrets["token_key"], secrets["token_iv"], op["text"].encode("latin-1"), True)
        return {"token": base64.b64encode(data).decode()}
    if kind == "check_password":
        data = base64.b64decode(op["data"])
        result = stub.check_password(secrets, data)
        try:
            plain = stub.blowfish(secrets["password_key"], secrets["password_iv"], data, False)
            result["plaintext_length"] = len(plain)
        except Exception:
            pass
        return result
    if kind == "sign":
        with open(op["key_file"], "rb") as f:
            key = serialization.load_pem_private_key(f.read(), password=None)
        return {"signature": base64.b64encode(stub.sign(key, base64.b64decode(op["data"]))).decode()}
    raise ValueError("unknown op %s" % kind)


def main():
    ops = json.load(sys.stdin)
    json.dump([run(op) for op in ops], sys.stdout)


if __name__ == "__main__":
    main()
