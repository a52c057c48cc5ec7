#!/usr/bin/python3
"""A scripted discovery index on 127.0.0.1 for the announcement delivery tests.

  discovery_index.py SCRIPT LOG [CERT KEY]

Prints its port on the first line of stdout, then serves until killed (over TLS with CERT
and KEY). SCRIPT is a JSON file read again for every request:
  {"replies": [{"status": 429, "headers": [["Retry-After", "7"]]}, ...],
   "default": {"status": 202, "headers": []}}
Request n (counted from 0) gets replies[n], or the default once the list is used up. Every
reply has a body ("ignored"), which the client must not need.

Each request is appended to LOG as one JSON line: method, path, content_type, the body's
hex, whether the body is canonical CBOR (cbor2 decodes it and canonical=True encodes it to
the same bytes) and the decoded object, byte strings as hex.
"""
import http.server
import json
import socket
import ssl
import sys

import cbor2

SCRIPT, LOG = sys.argv[1], sys.argv[2]
COUNT = [0]


def plain(value):
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


def describe(body):
    try:
        decoded = cbor2.loads(body)
    except Exception:  # not CBOR at all
        return False, None
    return cbor2.dumps(decoded, canonical=True) == body, plain(decoded)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _answer(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        canonical, decoded = describe(body)
        entry = {"method": self.command, "path": self.path, "content_type": self.headers.get("Content-Type"),
                 "body": body.hex(), "canonical": canonical, "decoded": decoded}
        with open(LOG, "a") as log:
            log.write(json.dumps(entry) + "\n")
        with open(SCRIPT) as f:
            script = json.load(f)
        n = COUNT[0]
        COUNT[0] += 1
        replies = script.get("replies", [])
        reply = replies[n] if n < len(replies) else script.get("default", {"status": 202})
        data = b"ignored"
        self.send_response(reply["status"])
        for name, value in reply.get("headers", []):
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_POST = _answer
    do_GET = _answer


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) > 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
