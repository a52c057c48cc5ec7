#!/usr/bin/python3
"""An HTTP server on 127.0.0.1 that misbehaves on purpose, for the HTTP client's and the
hosted blob store's tests. Anything after the path below is ignored (/status/599/blob/<hash>
is /status/599), so a store's base URL can name a behaviour.

Prints its port on the first line of stdout, then serves until killed:
  /status/<code>      that status, an empty body and an unregistered reason for 599
  /length/<n>         n bytes with a true Content-Length
  /absent/<n>         n bytes with no Content-Length, ended by closing the connection
  /short/<n>          a Content-Length of n, n // 2 bytes, then the connection closes
  /stall              headers and 10 of 1000 bytes, then silence for 30 s
  /reset              headers and 10 of 1000 bytes, then a TCP reset
  /headers            the request's header block as the body (PUT bodies are drained)
  /record/...         recorded (method and header block), answered 201 to PUT, 404 else
  /seen               what /record/ received since the last /seen, as the body: per
                      request "=== <method>" and its header lines
HEAD answers /status/<code> with that status and /length/<n> with 200 and that length.
"""
import http.server
import socket
import struct
import sys
import threading
import time


# Each request is served on a thread of its own.
RECORDED = []
RECORDED_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _recorded(self):
        if not self.path.startswith("/record/"):
            return False
        length = int(self.headers.get("Content-Length", "0"))
        while length > 0:
            length -= len(self.rfile.read(min(length, 65536)))
        with RECORDED_LOCK:
            RECORDED.append("=== " + self.command + "\n" + str(self.headers))
        self.send_response(201 if self.command == "PUT" else 404)
        self.send_header("Content-Length", "0")
        self.end_headers()
        return True

    def log_message(self, *args):
        pass

    def _body(self, data, length=None):
        self.send_header("Content-Length", str(len(data) if length is None else length))
        self.end_headers()
        self.wfile.write(data)

    def do_PUT(self):
        if self._recorded():
            return
        length = int(self.headers.get("Content-Length", "0"))
        while length > 0:
            length -= len(self.rfile.read(min(length, 65536)))
        self.do_GET()

    def do_HEAD(self):
        if self._recorded():
            return
        parts = self.path.split("?")[0].strip("/").split("/")
        number = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
        if parts[0] == "status":
            self.send_response(number, "Whatever" if number == 599 else None)
            self.send_header("Content-Length", "0")
        elif parts[0] == "length":
            self.send_response(200)
            self.send_header("Content-Length", str(number))
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        if self._recorded():
            return
        if self.path == "/seen":
            # Taken before the answer: once the client has it, it may send the next request
            # at once, and that one's record must not be cleared with these.
            with RECORDED_LOCK:
                seen = "".join(RECORDED)
                RECORDED.clear()
            self.send_response(200)
            self._body(seen.encode())
            return
        parts = self.path.split("?")[0].strip("/").split("/")
        name = parts[0]
        number = int(parts[1]) if len(parts) > 1 else 0
        if name == "status":
            self.send_response(number, "Whatever" if number == 599 else None)
            self._body(b"")
        elif name == "length":
            self.send_response(200)
            self._body(b"x" * number)
        elif name == "absent":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"x" * number)
            self.close_connection = True
        elif name == "short":
            self.send_response(200)
            self._body(b"x" * (number // 2), number)
            self.close_connection = True
        elif name in ("stall", "reset"):
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            if name == "stall":
                time.sleep(30)
            else:
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
        elif name == "headers":
            self.send_response(200)
            self._body(bytes(self.headers))
        else:
            self.send_response(404)
            self._body(b"")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
