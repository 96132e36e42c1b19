#!/usr/bin/python3
"""Test broker: XML-RPC over HTTP/1.0, plain or TLS, answering from a scenario file.

Run as /usr/bin/python3 (standard library plus python3-cryptography).

    broker_stub.py --dir DIR [--address 127.0.0.x|auto] [--port 443|0|N] [--plain]
                   [--scenario FILE] [--cert FILE --key FILE] [--ca-dir DIR]
                   [--secrets FILE] [--signing-key FILE] [--key-cache DIR]

    broker_stub.py call --url URL --method NAME [--members JSON | --body-file FILE] [--ca FILE]
                   [--secrets FILE] [--signing-key FILE]    (the broker as a caller)

When it listens it prints one line "READY <json>" on stdout (address, port, url, the CA file,
the record file, the public signing key and the secrets in effect). Afterwards it writes one
byte to stdout for every record it appends, so that a test can wait for requests without
polling. SIGTERM stops it with exit status 0.

Scenario (JSON, re-read whenever the file is replaced; counters start again then):
    {"version": "9.1.0.12",                       # body of the version page
     "secrets": {...},                            # token and password secrets (see DEFAULT_SECRETS)
     "methods": {"Quillane.login": [REPLY, ...]}, # consumed in order, the last repeats
                                                  # (or {"$by": MEMBER, "cases": {VALUE: [REPLY, ...]},
                                                  #  "else": [REPLY, ...]}: the list of the request's
                                                  #  top-level member of that name)
     "default": REPLY,                            # known method without a list: {"result": {"ERROR": 0}}
     "pages": {"/path?query": [REPLY, ...]},      # GET pages (the version page too)
     "accept": ["stall" | "close" | "serve", ...],# per connection, before TLS, the last repeats
     "known_methods": ["X.y"]}                    # more names to answer instead of fault -506
REPLY is one of
    {"result": VALUE}                  XML-RPC response
    {"fault": {"code": N, "string": S}}
    {"status": N, "reason": S, "body": S, "location": URL}   other HTTP status
    {"redirect": URL, "status": 302}   redirect with Location
    {"close": true}                    read the request, close without an answer
    {"stall": true | seconds}          read the request, answer nothing and keep the connection
    {"gone": true}                     read the request, stop listening, close without an answer:
                                       a broker that died during the call (the stub still ends
                                       at its stop)
    {"raw": TEXT}                      send these bytes as they stand
    {"body": S, "content_type": T}     a 200 page with this body
    {"file": PATH}                     a 200 page with the bytes of that file (read when sent),
                                       application/octet-stream unless "content_type" says
with optional "headers": [[name, value], ...] and "delay": seconds on the answering kinds, and
"stop_after": N (send only the first N bytes of the answer, then nothing more until the stub
stops or the peer closes: a broker that hangs half-way through its reply).
VALUE in JSON: str, int, bool, float, list (array), object (struct, member order kept), or a
typed form {"$int"|"$string"|"$double"|"$boolean"|"$datetime"|"$base64": x}, {"$base64_text": s},
{"$nil": null}, {"$struct": [[name, VALUE], ...]}, {"$raw": "<i4>1</i4>"},
{"$token": {"peer": ID}} (a fresh message token), {"$token_signature": MEMBER} (signature of the
token held in the named sibling member), {"$public_key": null} (base64 of the signing key's PEM),
{"$password": TEXT} (an encrypted password).

Each record (one JSON object per line of requests.jsonl) holds kind ("request", "accept",
"tls_error"), seq, peer, local, tls, sni, http_method, path, http_version, headers (in order),
raw_b64 (every byte received), method, params and members (typed values in wire order), token
(the check of MEJXA77E479ZP7C6R), passwords (SECURE_PASSWORD / TOKEN decrypted), signature, and
answer (which reply was chosen).
"""

import argparse
import base64
import datetime
import email.utils
import fcntl
import ipaddress
import json
import os
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time
import uuid
import warnings
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

import loopback_block

warnings.filterwarnings("ignore", category=DeprecationWarning)
warnings.filterwarnings("ignore", message=".*Blowfish.*")

from cryptography import x509  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402
from cryptography.hazmat.primitives import hashes, padding, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa, padding as asym_padding  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

TOKEN_MEMBER = "MEJXA77E479ZP7C6R"
SIGNATURE_MEMBER = "TOKEN6_SIG"
VERSION_PATH = "/index.pl?action=cb_version"

# Test-only secrets; real ones never live in code. A scenario or --secrets replaces them.
DEFAULT_SECRETS = {
    "token_prefix": "7D3F0A91C2B84E6F9A1D5C3B2E8F4A60",
    "token_key": "StubTokenKey16ch",
    "token_iv": "TokIv8ch",
    "password_prefix": "C41E9B7702DA4F3E8B6A1C5D9E2F7083",
    "password_key": "StubPasswdKey16c",
    "password_iv": "PwdIv8ch",
}

BROKER_METHODS = {
    "Broker.CheckAccess", "Broker.Login", "Broker.Logout", "Center.Find",
    "DS.deployment_notification", "DS.get_unattend_script",
    "Quillane.cancel_invite", "Quillane.check_enrollment", "Quillane.collaboration_request",
    "Quillane.configure_connection", "Quillane.connection_configuration",
    "Quillane.connection_list", "Quillane.connection_restart", "Quillane.connection_start",
    "Quillane.decline_invite", "Quillane.get_invite_list", "Quillane.get_invite_users",
    "Quillane.get_policy", "Quillane.get_resource_configuration", "Quillane.get_user_policy",
    "Quillane.invite_users", "Quillane.is_hover_menu_allowed", "Quillane.location_list",
    "Quillane.login", "Quillane.logout", "Quillane.release", "Quillane.session_image",
    "Quillane.set_connection_status", "Quillane.validate_session", "Quillane.view_invitations",
    "Server.EventNotification", "Server.OperationStatus", "Server.Register",
    "Server.SessionNotification", "Server.Unregister",
    "User.Add", "User.Find", "VM.Add", "VM.Assign", "VM.Copy", "VM.Find", "VM.Get",
    "VM.Start", "VM.Status",
}

REASONS = {200: "OK", 301: "Moved Permanently", 302: "Found", 303: "See Other",
           400: "Bad Request", 403: "Forbidden", 404: "Not Found", 500: "Internal Server Error",
           502: "Bad Gateway", 503: "Service Unavailable"}


# ---------------------------------------------------------------- crypto

def blowfish(key, iv, data, encrypt):
    cipher = Cipher(algorithms.Blowfish(key.encode("ascii")), modes.CBC(iv.encode("ascii")))
    if encrypt:
        padder = padding.PKCS7(64).padder()
        data = padder.update(data) + padder.finalize()
        op = cipher.encryptor()
        return op.update(data) + op.finalize()
    op = cipher.decryptor()
    plain = op.update(data) + op.finalize()
    unpadder = padding.PKCS7(64).unpadder()
    return unpadder.update(plain) + unpadder.finalize()


def guid_text():
    return uuid.uuid4().hex.upper()


def make_token(secrets, peer):
    plain = (secrets["token_prefix"] + peer + guid_text()).encode("latin-1")
    return blowfish(secrets["token_key"], secrets["token_iv"], plain, True)


def check_token(secrets, data):
    """What a receiver learns from a token: valid, the sender's id, the GUID part."""
    try:
        plain = blowfish(secrets["token_key"], secrets["token_iv"], data, False).decode("latin-1")
    except Exception as exc:  # bad padding or length
        return {"valid": False, "error": "does not decrypt: %s" % exc}
    prefix = secrets["token_prefix"]
    if not plain.startswith(prefix):
        return {"valid": False, "error": "prefix missing", "plaintext": plain}
    rest = plain[len(prefix):]
    return {"valid": True, "peer_id": rest[:32], "rest": rest[32:], "plaintext": plain}


def encrypt_password(secrets, text):
    plain = secrets["password_prefix"].encode("latin-1") + text.encode("utf-8") + \
        guid_text().encode("ascii")
    return blowfish(secrets["password_key"], secrets["password_iv"], plain, True)


def check_password(secrets, data):
    try:
        plain = blowfish(secrets["password_key"], secrets["password_iv"], data, False)
    except Exception as exc:
        return {"valid": False, "error": "does not decrypt: %s" % exc}
    prefix = secrets["password_prefix"].encode("latin-1")
    if not plain.startswith(prefix) or len(plain) < len(prefix) + 32:
        return {"valid": False, "error": "prefix or GUID missing"}
    body, guid = plain[len(prefix):-32], plain[-32:]
    return {"valid": True, "text": body.decode("utf-8", "replace"), "guid": guid.decode("latin-1")}


def sign(key, data):
    return key.sign(data, asym_padding.PKCS1v15(), hashes.SHA256())


def verify(key, data, signature):
    try:
        key.public_key().verify(signature, data, asym_padding.PKCS1v15(), hashes.SHA256())
        return True
    except Exception:
        return False


def new_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


KEY_CACHE = None   # --key-cache: a folder of made keys, reused because RSA generation is slow


def role_key(role):
    """A key for a role ("ca", "server", "signing"): from the key cache when one is set."""
    if not KEY_CACHE:
        return new_key()
    os.makedirs(KEY_CACHE, mode=0o700, exist_ok=True)
    path = os.path.join(KEY_CACHE, role + ".key")
    with open(os.path.join(KEY_CACHE, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(path):
            with open(path, "rb") as f:
                return serialization.load_pem_private_key(f.read(), None)
        key = new_key()
        write_private(path, pem_key(key))
        return key


def pem_key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def write_private(path, data):
    fd = os.open(path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def write_public(path, data):
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def load_or_make_ca(ca_dir):
    """One CA per folder, shared by every stub started with that folder (locked against races)."""
    os.makedirs(ca_dir, exist_ok=True)
    cert_path, key_path = os.path.join(ca_dir, "ca.pem"), os.path.join(ca_dir, "ca.key")
    with open(os.path.join(ca_dir, "ca.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(cert_path) and os.path.exists(key_path):
            with open(key_path, "rb") as f:
                key = serialization.load_pem_private_key(f.read(), None)
            with open(cert_path, "rb") as f:
                return x509.load_pem_x509_certificate(f.read()), key, cert_path
        key = role_key("ca")
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Kestrova Test CA")])
        now = datetime.datetime.now(datetime.timezone.utc)
        cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(days=1))
                .not_valid_after(now + datetime.timedelta(days=30))
                .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
                .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False,
                                             False), critical=True)
                .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                               critical=False)
                .sign(key, hashes.SHA256()))
        write_private(key_path, pem_key(key))
        write_public(cert_path, cert.public_bytes(serialization.Encoding.PEM))
        return cert, key, cert_path


def make_server_cert(ca_cert, ca_key, address, cert_path, key_path):
    key = role_key("server")
    names = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address(address))]
    if address != "127.0.0.1":
        names.append(x509.IPAddress(ipaddress.ip_address("127.0.0.1")))
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, address)]))
            .issuer_name(ca_cert.subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName(names), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    write_private(key_path, pem_key(key))
    write_public(cert_path, cert.public_bytes(serialization.Encoding.PEM) +
                 ca_cert.public_bytes(serialization.Encoding.PEM))


# ---------------------------------------------------------------- XML-RPC values

def typed_from_xml(value_el):
    """A received <value> as {"type", "value"} / struct members / array items, wire order kept."""
    children = list(value_el)
    if not children:
        return {"type": "string", "value": value_el.text or "", "bare": True}
    el = children[0]
    tag = el.tag
    if tag == "struct":
        members = []
        for m in el.findall("member"):
            name_el, val_el = m.find("name"), m.find("value")
            item = typed_from_xml(val_el) if val_el is not None else {"type": "missing"}
            item = dict(name=(name_el.text or "") if name_el is not None else "", **item)
            members.append(item)
        return {"type": "struct", "members": members}
    if tag == "array":
        data = el.find("data")
        items = [typed_from_xml(v) for v in data.findall("value")] if data is not None else []
        return {"type": "array", "items": items}
    text = el.text or ""
    if tag != "string":
        text = text.strip()
    return {"type": tag, "value": text}


class Builder:
    """Turns scenario VALUEs into XML-RPC text; knows the secrets for token values."""

    def __init__(self, secrets, signing_key):
        self.secrets = secrets
        self.signing_key = signing_key

    def value(self, v, siblings=None):
        return "<value>%s</value>" % self.inner(v, siblings)

    def inner(self, v, siblings):
        if isinstance(v, bool):
            return "<boolean>%d</boolean>" % int(v)
        if isinstance(v, int):
            return "<int>%d</int>" % v
        if isinstance(v, float):
            return "<double>%r</double>" % v
        if isinstance(v, str):
            return "<string>%s</string>" % escape(v)
        if v is None:
            return "<nil/>"
        if isinstance(v, list):
            return "<array><data>%s</data></array>" % "".join(self.value(i) for i in v)
        if isinstance(v, dict):
            if len(v) == 1:
                (k, x), = v.items()
                if k.startswith("$"):
                    return self.typed(k, x, siblings)
            return self.struct(list(v.items()))
        raise ValueError("cannot send %r" % (v,))

    def b64(self, data):
        return "<base64>%s</base64>" % base64.b64encode(data).decode("ascii")

    def typed(self, k, x, siblings):
        if k == "$int":
            return "<int>%d</int>" % int(x)
        if k == "$string":
            return "<string>%s</string>" % escape(str(x))
        if k == "$double":
            return "<double>%r</double>" % float(x)
        if k == "$boolean":
            return "<boolean>%d</boolean>" % int(bool(x))
        if k == "$datetime":
            return "<dateTime.iso8601>%s</dateTime.iso8601>" % x
        if k == "$base64":
            return "<base64>%s</base64>" % x
        if k == "$base64_text":
            return self.b64(x.encode("utf-8"))
        if k == "$nil":
            return "<nil/>"
        if k == "$struct":
            return self.struct([(n, val) for n, val in x])
        if k == "$raw":
            return x
        if k == "$token":
            data = make_token(self.secrets, (x or {}).get("peer", ""))
            if siblings is not None:
                siblings["$token_bytes"] = data
            return self.b64(data)
        if k == "$token_signature":
            data = (siblings or {}).get("$token_bytes")
            if data is None:
                raise ValueError("$token_signature needs a $token member before it")
            return self.b64(sign(self.signing_key, data))
        if k == "$public_key":
            return self.b64(self.signing_key.public_key().public_bytes(
                serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
        if k == "$password":
            return self.b64(encrypt_password(self.secrets, x))
        raise ValueError("unknown typed value %s" % k)

    def struct(self, members):
        siblings = {}
        return "<struct>%s</struct>" % "".join(
            "<member><name>%s</name>%s</member>" % (escape(n), self.value(v, siblings))
            for n, v in members)

    def response(self, value):
        return ('<?xml version="1.0" encoding="UTF-8"?>\r\n<methodResponse><params><param>%s'
                '</param></params></methodResponse>\r\n' % self.value(value))

    def fault(self, code, text):
        return ('<?xml version="1.0" encoding="UTF-8"?>\r\n<methodResponse><fault><value><struct>'
                '<member><name>faultCode</name><value><int>%d</int></value></member>'
                '<member><name>faultString</name><value><string>%s</string></value></member>'
                '</struct></value></fault></methodResponse>\r\n' % (code, escape(text)))


# ---------------------------------------------------------------- the server

class Stub:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.seq = 0
        self.counters = {}
        self.scenario = {}
        self.scenario_id = None
        self.base_secrets = dict(DEFAULT_SECRETS)
        if args.secrets:
            with open(args.secrets) as f:
                self.base_secrets.update(json.load(f))
        self.record_path = os.path.join(args.dir, "requests.jsonl")
        self.record_file = open(self.record_path, "a", encoding="utf-8")
        self.notify_ok = True
        if args.signing_key:
            with open(args.signing_key, "rb") as f:
                self.signing_key = serialization.load_pem_private_key(f.read(), None)
        else:
            self.signing_key = role_key("signing")
        # kept so that "call" can sign as this broker does
        self.signing_key_path = os.path.join(args.dir, "broker_signing.key")
        write_private(self.signing_key_path, pem_key(self.signing_key))
        self.public_key_path = os.path.join(args.dir, "broker_public.pem")
        write_public(self.public_key_path, self.signing_key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
        self.reload()

    def reload(self):
        """Re-reads the scenario when its file was replaced or changed; caller holds the lock."""
        path = self.args.scenario
        if not path:
            return
        st = os.stat(path)
        ident = (st.st_ino, st.st_mtime_ns, st.st_size)
        if ident == self.scenario_id:
            return
        with open(path, encoding="utf-8") as f:
            self.scenario = json.load(f)
        self.scenario_id = ident
        self.counters = {}

    def secrets(self):
        s = dict(self.base_secrets)
        s.update(self.scenario.get("secrets", {}))
        return s

    def next_reply(self, key, replies):
        """Consumes the next entry of a list; the last one repeats."""
        if isinstance(replies, dict):
            return replies, 0
        n = self.counters.get(key, 0)
        self.counters[key] = n + 1
        index = min(n, len(replies) - 1)
        return replies[index], index

    def record(self, rec):
        with self.lock:
            self.seq += 1
            rec["seq"] = self.seq
            rec["time"] = time.time()
            self.record_file.write(json.dumps(rec, ensure_ascii=True) + "\n")
            self.record_file.flush()
            if self.notify_ok:
                try:
                    os.write(1, b".")
                except BlockingIOError:
                    pass  # the reader is behind; it counts the file anyway
                except OSError:
                    self.notify_ok = False

    def accept_action(self):
        with self.lock:
            self.reload()
            actions = self.scenario.get("accept")
            if not actions:
                return "serve"
            action, _ = self.next_reply("$accept", actions)
            return action

    def choose(self, rec):
        """Picks the answer for a parsed request; returns (reply spec, answer info)."""
        with self.lock:
            self.reload()
            sc = self.scenario
            if rec["http_method"] == "GET":
                pages = sc.get("pages", {})
                if rec["path"] in pages:
                    spec, i = self.next_reply("page " + rec["path"], pages[rec["path"]])
                    return spec, {"key": rec["path"], "index": i}
                if rec["path"] == VERSION_PATH:
                    text = "<html><head><title>Broker</title></head><body>%s</body></html>" % \
                        sc.get("version", "9.1.0.12")
                    return {"body": text, "content_type": "text/html"}, {"key": rec["path"]}
                return {"status": 404}, {"key": rec["path"]}
            if rec["http_method"] != "POST" or "method" not in rec:
                return {"status": 400}, {"key": rec["http_method"]}
            if rec["path"] != "/RPC2":
                return {"status": 404}, {"key": rec["path"]}
            if "parse_error" in rec:
                return {"fault": {"code": -503, "string": "XML-RPC parse error: " +
                                  rec["parse_error"]}}, {"key": None}
            name = rec["method"]
            methods = sc.get("methods", {})
            if name in methods:
                replies, key = methods[name], "method " + name
                if isinstance(replies, dict) and "$by" in replies:
                    # Replies by a member's value: a desktop's configuration, whichever order
                    # the desktops are asked in.
                    value = next((str(m.get("value")) for m in rec.get("members", [])
                                  if m.get("name") == replies["$by"]), None)
                    cases = replies.get("cases", {})
                    if value in cases:
                        replies, key = cases[value], key + " " + replies["$by"] + "=" + value
                    else:
                        replies = replies.get("else", [])
                    if not replies:
                        return {"fault": {"code": -506, "string": "No reply for '%s'" % name}}, {"key": name}
                spec, i = self.next_reply(key, replies)
                return spec, {"key": name, "index": i}
            if name in BROKER_METHODS or name in sc.get("known_methods", []):
                return sc.get("default", {"result": {"ERROR": 0}}), {"key": name, "default": True}
            return {"fault": {"code": -506, "string": "Method '%s' not defined" % name}}, \
                {"key": name, "unknown": True}

    def examine(self, rec, members):
        """Checks the token, signature and encrypted passwords of a request struct."""
        secrets = self.secrets()
        by_name = {m["name"]: m for m in members}
        token = by_name.get(TOKEN_MEMBER)
        if token is not None:
            data = b64decode(token)
            rec["token"] = check_token(secrets, data) if data is not None else \
                {"valid": False, "error": "not base64"}
            sig = by_name.get(SIGNATURE_MEMBER)
            if sig is not None and data is not None:
                s = b64decode(sig)
                rec["signature"] = {"valid": s is not None and verify(self.signing_key, data, s)}
        passwords = {}
        for name in ("SECURE_PASSWORD", "TOKEN"):
            m = by_name.get(name)
            if m is not None and m.get("type") == "base64":
                data = b64decode(m)
                passwords[name] = check_password(secrets, data) if data is not None else \
                    {"valid": False, "error": "not base64"}
        if passwords:
            rec["passwords"] = passwords


def b64decode(member):
    try:
        return base64.b64decode("".join(member.get("value", "").split()), validate=True)
    except Exception:
        return None


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        stub = self.server.stub
        sock, action = self.request
        peer = "%s:%d" % self.client_address[:2]
        local = "%s:%d" % sock.getsockname()[:2]
        if action != "serve":
            stub.record({"kind": "accept", "peer": peer, "local": local, "action": action})
            if action == "stall":
                stub.stop.wait()
            return
        sni = None
        if self.server.tls_context is not None:
            sock.settimeout(30)
            try:
                sock = self.server.tls_context.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError) as exc:
                stub.record({"kind": "tls_error", "peer": peer, "local": local,
                             "error": str(exc)})
                return
            sni = getattr(sock, "kes_sni", None)
        sock.settimeout(30)
        try:
            raw = read_request(sock)
        except OSError:
            return
        rec = {"kind": "request", "peer": peer, "local": local,
               "tls": self.server.tls_context is not None, "sni": sni,
               "raw_b64": base64.b64encode(raw).decode("ascii")}
        body = parse_http(raw, rec)
        if rec.get("http_method") == "POST" and body is not None:
            parse_call(body, rec)
        spec, answer = stub.choose(rec)   # reloads the scenario, so examine sees its secrets
        if rec.get("members"):
            stub.examine(rec, rec["members"])
        answer["kind"] = next((k for k in ("result", "fault", "redirect", "close", "gone", "stall",
                                           "raw", "file", "status", "body") if k in spec), "unknown")
        if "stop_after" in spec:
            answer["stop_after"] = int(spec["stop_after"])
        rec["answer"] = answer
        try:
            builder = Builder(stub.secrets(), stub.signing_key)
            data = render(spec, builder)
        except Exception as exc:
            data = render({"status": 500, "body": "scenario error: %s" % exc}, None)
            rec["answer"]["scenario_error"] = str(exc)
        stub.record(rec)
        if "delay" in spec:
            stub.stop.wait(float(spec["delay"]))
        if "gone" in spec:
            # Nothing listens any more once the caller sees its call cut.
            try:
                self.server.socket.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            abort(sock)
            threading.Thread(target=self.server.shutdown, daemon=True).start()
            return
        if "close" in spec:
            abort(sock)
            return
        if "stall" in spec:
            stall = spec["stall"]
            stub.stop.wait(None if stall is True else float(stall))
            abort(sock)
            return
        try:
            if "stop_after" in spec:
                sock.sendall(data[:int(spec["stop_after"])])
                hang(stub, sock)
                abort(sock)
                return
            sock.sendall(data)
            finish(sock)
        except OSError:
            pass


def hang(stub, sock):
    """Sends nothing more until the stub stops or the peer closes its end."""
    sock.settimeout(0.2)
    while not stub.stop.is_set():
        try:
            if not sock.recv(65536):
                return
        except (socket.timeout, ssl.SSLWantReadError):
            continue
        except (ssl.SSLError, OSError):
            return


def read_request(sock):
    """Reads the header block and a Content-Length body; HTTP/1.0, one request per connection."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk
        if len(data) > 1 << 20:
            return data
    head, _, rest = data.partition(b"\r\n\r\n")
    length = None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            try:
                length = int(value.strip())
            except ValueError:
                pass
    while length is not None and len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
        data += chunk
    return data


def parse_http(raw, rec):
    head, sep, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    rec["request_line"] = lines[0]
    parts = lines[0].split(" ")
    rec["http_method"] = parts[0] if parts else ""
    rec["path"] = parts[1] if len(parts) > 1 else ""
    rec["http_version"] = parts[2] if len(parts) > 2 else ""
    rec["headers"] = [[n.strip(), v.strip()] for n, _, v in
                      (line.partition(":") for line in lines[1:] if line)]
    return body if sep else None


def parse_call(body, rec):
    try:
        root = ET.fromstring(body)
        if root.tag != "methodCall":
            raise ValueError("root element is %s" % root.tag)
        rec["method"] = (root.findtext("methodName") or "").strip()
        params = root.find("params")
        rec["params"] = [typed_from_xml(p.find("value")) for p in params.findall("param")] \
            if params is not None else []
        first = rec["params"][0] if rec["params"] else None
        rec["members"] = first["members"] if first and first["type"] == "struct" else []
    except Exception as exc:
        rec["method"] = None
        rec["parse_error"] = str(exc)


def render(spec, builder):
    """The bytes of an answer: HTTP/1.0 with Content-Length, or raw bytes."""
    if "raw" in spec:
        return spec["raw"].encode("latin-1")
    status, ctype, location = 200, "text/xml", None
    if "result" in spec:
        body = builder.response(spec["result"])
    elif "fault" in spec:
        f = spec["fault"]
        body = builder.fault(int(f.get("code", 0)), f.get("string", ""))
    elif "redirect" in spec:
        status, location = int(spec.get("status", 302)), spec["redirect"]
        body = spec.get("body", "<html><body>Moved</body></html>")
        ctype = "text/html"
    elif "file" in spec:
        with open(spec["file"], "rb") as f:
            body = f.read()
        ctype = "application/octet-stream"
    elif "status" in spec:
        status = int(spec["status"])
        location = spec.get("location")
        body = spec.get("body", "<html><body>%d %s</body></html>" %
                        (status, REASONS.get(status, "Status")))
        ctype = "text/html"
    else:
        body = spec.get("body", "")
        ctype = "text/html"
    ctype = spec.get("content_type", ctype)
    reason = spec.get("reason", REASONS.get(status, "Status"))
    data = body if isinstance(body, bytes) else body.encode("utf-8")
    headers = [("Server", "KestrovaBrokerStub"), ("Date", email.utils.formatdate(usegmt=True)),
               ("Content-Type", ctype), ("Content-Length", str(len(data)))]
    if location is not None:
        headers.append(("Location", location))
    headers += [tuple(h) for h in spec.get("headers", [])]
    head = "HTTP/1.0 %d %s\r\n" % (status, reason) + \
        "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
    return head.encode("latin-1") + data


def finish(sock):
    """Ends the reply: close_notify for TLS (without waiting for the peer's), then close."""
    if isinstance(sock, ssl.SSLSocket):
        try:
            sock.setblocking(False)
            sock.unwrap()
        except (ssl.SSLError, OSError, ValueError):
            pass
    try:
        sock.close()
    except OSError:
        pass


def abort(sock):
    """Closes without an answer and without close_notify, as a broker that dies would."""
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    block_on_close = False   # stalled and slow connections must not hold up the stop
    allow_reuse_address = True
    request_queue_size = 64

    def process_request(self, request, client_address):
        # The accept actions are consumed here, in accept order, not in the handler threads.
        super().process_request((request, self.stub.accept_action()), client_address)

    def shutdown_request(self, request):
        super().shutdown_request(request[0])


def bind(address, port):
    """Binds address:port; "auto" takes a free address of the peers' block (loopback_block)."""
    if address != "auto":
        return Server((address, port), Handler)
    return loopback_block.bind_free(lambda where: Server(where, Handler), port)


def main(argv):
    p = argparse.ArgumentParser(description="Kestrova test broker")
    p.add_argument("--dir", required=True, help="folder for certificates and the record file")
    p.add_argument("--address", default="127.0.0.1")
    p.add_argument("--port", type=int, default=443)
    p.add_argument("--plain", action="store_true", help="HTTP instead of HTTPS")
    p.add_argument("--scenario")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--ca-dir", help="folder of a CA shared between stubs (default --dir)")
    p.add_argument("--secrets", help="JSON file with the token and password secrets")
    p.add_argument("--signing-key", help="PEM private key the stub signs tokens with")
    p.add_argument("--key-cache", help="folder that keeps made RSA keys for later starts")
    p.add_argument("--watch-stdin", action="store_true",
                   help="stop when stdin ends (the starting test went away)")
    args = p.parse_args(argv)
    global KEY_CACHE
    KEY_CACHE = args.key_cache
    os.makedirs(args.dir, exist_ok=True)

    stub = Stub(args)
    server = bind(args.address, args.port)
    server.stub = stub
    address, port = server.server_address[:2]
    info = {"address": address, "port": port, "pid": os.getpid(), "tls": not args.plain,
            "record": stub.record_path, "public_key": stub.public_key_path,
            "signing_key": stub.signing_key_path,
            "secrets": stub.base_secrets, "dir": args.dir}
    server.tls_context = None
    if not args.plain:
        if args.cert:
            cert, key, ca = args.cert, args.key or args.cert, None
        else:
            ca_cert, ca_key, ca = load_or_make_ca(args.ca_dir or args.dir)
            cert = os.path.join(args.dir, "server-%s.pem" % address)
            key = os.path.join(args.dir, "server-%s.key" % address)
            make_server_cert(ca_cert, ca_key, address, cert, key)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        # the name the client asked for, read back after the handshake
        ctx.sni_callback = lambda sslsock, name, _ctx: setattr(sslsock, "kes_sni", name)
        server.tls_context = ctx
        info.update({"ca": ca, "cert": cert, "key": key})
    scheme = "http" if args.plain else "https"
    info["url"] = "%s://%s:%d/RPC2" % (scheme, address, port)

    terminated = threading.Event()

    def on_term(_sig, _frame):
        # Never raise out of the handler: it runs wherever the main thread happens to be
        # (inside starting a handler thread, say), and the half-done step then fails with
        # status 1. Ask the serving loop to end instead; shutdown() must come from another thread.
        terminated.set()
        threading.Thread(target=server.shutdown, daemon=True).start()
    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)
    if args.watch_stdin:
        def watch():
            while os.read(0, 4096):
                pass
            os.kill(os.getpid(), signal.SIGTERM)
        threading.Thread(target=watch, daemon=True).start()

    sys.stdout.write("READY " + json.dumps(info) + "\n")
    sys.stdout.flush()
    os.set_blocking(1, False)
    try:
        server.serve_forever(poll_interval=0.2)
        # A "gone" answer ended the serving loop: the process still ends at the stop, as the
        # caller's stop expects.
        while not terminated.wait(0.5):
            pass
    finally:
        # The listener goes first: a client whose stalled call is cut next finds nothing
        # listening when it checks the port, as after a broker that died.
        server.server_close()
        stub.stop.set()
        with stub.lock:
            stub.record_file.close()
    return 0


def call_main(argv):
    """The broker as a caller: posts one request (members in the scenario's VALUE forms, so
    {"$token": ...} and {"$token_signature": ...} work) and prints the reply as JSON."""
    p = argparse.ArgumentParser(prog="broker_stub.py call")
    p.add_argument("--url", required=True, help="http(s)://host:port/path")
    p.add_argument("--method", required=True)
    p.add_argument("--members", default="{}", help="JSON VALUE of the request struct")
    p.add_argument("--body-file", help="send the bytes of this file as the body instead")
    p.add_argument("--ca", help="CA file to verify the server with (default: no verification)")
    p.add_argument("--secrets")
    p.add_argument("--signing-key")
    p.add_argument("--user-agent", default="KestrovaBrokerStub")
    p.add_argument("--timeout", type=float, default=30)
    args = p.parse_args(argv)
    secrets = dict(DEFAULT_SECRETS)
    if args.secrets:
        with open(args.secrets) as f:
            secrets.update(json.load(f))
    if args.signing_key:
        with open(args.signing_key, "rb") as f:
            key = serialization.load_pem_private_key(f.read(), None)
    else:
        key = new_key()
    builder = Builder(secrets, key)
    body = ('<?xml version="1.0" encoding="UTF-8"?>\r\n<methodCall><methodName>%s</methodName>'
            '<params><param>%s</param></params></methodCall>\r\n' %
            (escape(args.method), builder.value(json.loads(args.members)))).encode("utf-8")
    if args.body_file:
        with open(args.body_file, "rb") as f:
            body = f.read()
    scheme, _, rest = args.url.partition("://")
    hostport, slash, path = rest.partition("/")
    host, _, port = hostport.rpartition(":")
    head = ("POST /%s HTTP/1.0\r\nAccept: */*\r\nContent-Length: %d\r\nContent-Type: text/xml"
            "\r\nUser-Agent: %s\r\n\r\n" % (path, len(body), args.user_agent))
    out = {"request_b64": base64.b64encode(head.encode() + body).decode("ascii")}
    try:
        sock = socket.create_connection((host, int(port)), timeout=args.timeout)
        if scheme == "https":
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            if args.ca:
                ctx.load_verify_locations(args.ca)
            else:
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_NONE
            sock = ctx.wrap_socket(sock, server_hostname=host)
        sock.sendall(head.encode() + body)
        reply = b""
        while True:
            try:
                chunk = sock.recv(65536)
            except ssl.SSLError:
                break  # a peer that closes without close_notify
            if not chunk:
                break
            reply += chunk
        sock.close()
    except OSError as exc:
        out["error"] = str(exc)
        print(json.dumps(out))
        return 1
    rhead, _, rbody = reply.partition(b"\r\n\r\n")
    lines = rhead.decode("latin-1").split("\r\n")
    status = lines[0].split(" ")
    out.update({"status": int(status[1]) if len(status) > 1 and status[1].isdigit() else 0,
                "status_line": lines[0],
                "headers": [[n.strip(), v.strip()] for n, _, v in
                            (line.partition(":") for line in lines[1:] if line)],
                "reply_b64": base64.b64encode(reply).decode("ascii")})
    try:
        root = ET.fromstring(rbody)
        fault = root.find("fault")
        if fault is not None:
            f = {m["name"]: m.get("value") for m in
                 typed_from_xml(fault.find("value")).get("members", [])}
            out["fault"] = {"code": int(f.get("faultCode") or 0), "string": f.get("faultString")}
        else:
            out["result"] = typed_from_xml(root.find("params/param/value"))
    except Exception as exc:
        out["parse_error"] = str(exc)
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["call"]:
        sys.exit(call_main(sys.argv[2:]))
    sys.exit(main(sys.argv[1:]))
