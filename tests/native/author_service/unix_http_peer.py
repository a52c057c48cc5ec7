#!/usr/bin/python3
"""A reader's HTTP/1.1 client over the author service's Unix socket (Python http.client),
for the server's integration tests. Prints one JSON document on stdout.

  keepalive SOCKET PATH...   one connection, one GET per PATH: status, headers, body hash
  post SOCKET PATH FILE      POST of FILE's bytes: status, headers, body (hex)
  slowloris SOCKET INTERVAL  sends a request head one byte per INTERVAL seconds; seconds
                             until the server closed the connection
  foreign-uid SOCKET UID     connects as UID (needs root): what the server answered
"""
import hashlib
import http.client
import json
import os
import socket
import sys
import time


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("author.onion")
        self.unix_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self.unix_path)


def answer(response, body):
    return {
        "status": response.status,
        "headers": [[k, v] for k, v in response.getheaders()],
        "length": len(body),
        "sha256": hashlib.sha256(body).hexdigest(),
        "body": body.hex() if len(body) <= 4096 else "",
    }


def keepalive(path, targets):
    connection = UnixConnection(path)
    answers = []
    first_socket = None
    for target in targets:
        connection.request("GET", target)
        response = connection.getresponse()
        body = response.read()
        if first_socket is None:
            first_socket = connection.sock
        entry = answer(response, body)
        entry["same_connection"] = connection.sock is first_socket
        answers.append(entry)
    return answers


def post(path, target, file):
    with open(file, "rb") as f:
        data = f.read()
    connection = UnixConnection(path)
    connection.request("POST", target, body=data, headers={"Content-Type": "application/cbor"})
    response = connection.getresponse()
    return answer(response, response.read())


def slowloris(path, interval):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    start = time.monotonic()
    head = b"GET /v1/catalog HTTP/1.1\r\nHost: a\r\nX-Slow: " + b"a" * 10000
    try:
        for byte in head:
            sock.send(bytes([byte]))
            time.sleep(interval)
            sock.setblocking(False)
            try:
                if sock.recv(1) == b"":
                    break
            except BlockingIOError:
                pass
            finally:
                sock.setblocking(True)
    except (BrokenPipeError, ConnectionResetError):
        pass
    return {"closed_after": time.monotonic() - start}


def foreign_uid(path, uid):
    os.setuid(uid)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    sock.settimeout(10)
    try:
        sock.sendall(b"GET /v1/catalog HTTP/1.1\r\nHost: a\r\n\r\n")
        data = sock.recv(65536)
    except (BrokenPipeError, ConnectionResetError):
        data = b""
    return {"answer": data.decode("latin-1")}


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "keepalive":
        result = keepalive(path, sys.argv[3:])
    elif mode == "post":
        result = post(path, sys.argv[3], sys.argv[4])
    elif mode == "slowloris":
        result = slowloris(path, float(sys.argv[3]))
    elif mode == "foreign-uid":
        result = foreign_uid(path, int(sys.argv[3]))
    else:
        raise SystemExit("unknown mode " + mode)
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
