#!/usr/bin/python3
"""Python's own XML-RPC server over TLS, the yardstick of the agent's listener benchmark; and the
signed "Agent.Version" call a broker would send, for the benchmark's client.

    xmlrpc_tls_server.py serve PEM [--keepalive]
                                            serve "Agent.Version" on a free loopback port, a thread
                                            per connection; as the library is (HTTP/1.0, one call
                                            per connection) or with HTTP/1.1 keep-alive; prints
                                            "READY PORT"
    xmlrpc_tls_server.py call SECRETS KEY   print the XML of one signed "Agent.Version" call: the
                                            token of the secrets file, signed by the private key
"""
import os
import socketserver
import ssl
import sys
import xmlrpc.client
from xmlrpc.server import SimpleXMLRPCRequestHandler, SimpleXMLRPCServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


class Handler(SimpleXMLRPCRequestHandler):
    rpc_paths = ("/RPC2",)

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, SimpleXMLRPCServer):
    daemon_threads = True


class KeepAliveHandler(Handler):
    protocol_version = "HTTP/1.1"  # keep-alive, as the agent offers it


def serve(pem, keepalive):
    server = Server(("127.0.0.1", 0), requestHandler=KeepAliveHandler if keepalive else Handler, logRequests=False, allow_none=True)
    server.register_function(lambda *args: {"ERROR": 0, "VERSION": "9.1.0.12"}, "Agent.Version")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pem)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("READY %d" % server.server_address[1], flush=True)
    server.serve_forever()


def call(secrets_file, key_file):
    import agent_client
    import broker_stub as stub
    from cryptography.hazmat.primitives import serialization

    secrets = agent_client.read_secrets(secrets_file)
    with open(key_file, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    token = stub.make_token(secrets, "")
    members = {agent_client.TOKEN_MEMBER: xmlrpc.client.Binary(token),
               agent_client.SIGNATURE_MEMBER: xmlrpc.client.Binary(stub.sign(key, token))}
    sys.stdout.write(xmlrpc.client.dumps((members,), "Agent.Version"))


if __name__ == "__main__":
    if len(sys.argv) in (3, 4) and sys.argv[1] == "serve":
        serve(sys.argv[2], sys.argv[3:] == ["--keepalive"])
    elif len(sys.argv) == 4 and sys.argv[1] == "call":
        call(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
