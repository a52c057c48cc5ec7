#!/usr/bin/python3
"""A reader's HTTP/1.1 client over the author service's Unix socket (Python http.client),
for the server's integration tests. Prints one JSON document on stdout.

  keepalive SOCKET PATH...   one connection, one GET per PATH: status, headers, body hash
  post SOCKET PATH FILE      POST of FILE's bytes: status, headers, body (hex)
  slowloris SOCKET INTERVAL  sends a request head one byte per INTERVAL seconds; seconds
                             until the server closed the connection
  long-head SOCKET BYTES     a request head of about BYTES in 8-byte fields, in writes of
                             4 KiB that each end one byte into a field, each sent once the
                             server has read the one before (so every field a read completes
                             parses at once, and no read comes near the head limit), until
                             the server answers: the answer's first line and the bytes sent
  foreign-uid SOCKET UID     connects as UID (needs root): what the server answered
"""
import array
import fcntl
import hashlib
import http.client
import json
import os
import select
import socket
import sys
import termios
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


def read_by_peer(sock):
    """Waits until the peer has read all we sent (SIOCOUTQ: for a Unix socket, the bytes it has
    not yet read); false when it answered or stopped reading instead."""
    deadline = time.monotonic() + 10
    unread = array.array("i", [0])
    while time.monotonic() < deadline:
        fcntl.ioctl(sock, termios.TIOCOUTQ, unread)
        if unread[0] == 0:
            return True
        readable, _, _ = select.select([sock], [], [], 0.0005)
        if readable:
            return False
    return False


def long_head(path, total):
    head = b"GET /v1/catalog HTTP/1.1\r\nHost: a\r\n"
    # 8-byte fields "xNNN:v\r\n", then the empty line.
    fields = b"".join(b"x%03x:v\r\n" % (i % 4096) for i in range(total // 8))
    stream = head + fields + b"\r\n"
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    # Each write ends one byte into the next field, so that every field it completes can be
    # parsed at once, and waits for the server to read it: no read ever holds more than 4 KiB.
    cuts = list(range(len(head) + 1, len(stream), 4096)) + [len(stream)]
    sent = 0
    answer = b""
    try:
        for cut in cuts:
            sock.sendall(stream[sent:cut])
            sent = cut
            if not read_by_peer(sock):
                break
    except (BrokenPipeError, ConnectionResetError):
        pass
    sock.settimeout(10)
    try:
        while b"\r\n" not in answer:
            data = sock.recv(4096)
            if not data:
                break
            answer += data
    except (ConnectionResetError, socket.timeout):
        pass
    return {"status_line": answer.split(b"\r\n")[0].decode("latin-1"), "sent": sent}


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
    elif mode == "long-head":
        result = long_head(path, int(sys.argv[3]))
    elif mode == "foreign-uid":
        result = foreign_uid(path, int(sys.argv[3]))
    else:
        raise SystemExit("unknown mode " + mode)
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
