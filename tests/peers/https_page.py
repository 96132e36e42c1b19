#!/usr/bin/python3
"""Test peer: serves one small HTML page over HTTPS on 127.0.0.1 at a free port.

usage: https_page.py CERT KEY TITLE
Prints "port N" once it listens; runs until its input closes."""
import http.server
import ssl
import sys
import threading


def main():
    cert, key, title = sys.argv[1], sys.argv[2], sys.argv[3]
    page = ("<html><head><title>%s</title></head><body>secure page</body></html>" % title).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    class Server(http.server.ThreadingHTTPServer):
        # The handshake in each connection's own thread: a connection that never finishes its
        # handshake (a browser's preconnect, a refused certificate) holds up no other.
        def finish_request(self, request, client_address):
            try:
                tls = context.wrap_socket(request, server_side=True)
            except OSError:
                return
            try:
                super().finish_request(tls, client_address)
            finally:
                tls.close()

    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("port %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
