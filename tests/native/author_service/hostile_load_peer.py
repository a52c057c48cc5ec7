#!/usr/bin/python3
"""Hostile load on the author service's Unix socket, for its integration test (asyncio,
bounded): SLOW clients that send a request head one byte per INTERVAL seconds, one client
that keeps sending malformed heads, and WORKERS keep-alive clients that each send ROUNDS
rounds of a catalogue GET and a blob GET and, while they last, POST the distinct access
request files given. Prints one JSON document: the well-formed answers' statuses and body
hashes, and how long the slow clients were kept.

  hostile_load_peer.py SOCKET BLOB_PATH SLOW INTERVAL WORKERS ROUNDS REQUEST_FILE...
"""
import asyncio
import hashlib
import json
import sys
import time


async def read_response(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    body = await reader.readexactly(length)
    return status, body


async def slow_client(path, interval, deadline, kept):
    start = time.monotonic()
    try:
        reader, writer = await asyncio.open_unix_connection(path)
    except OSError:
        kept.append(-1.0)
        return
    head = b"GET /v1/catalog HTTP/1.1\r\nHost: a\r\nX-Slow: " + b"s" * 4000
    try:
        for byte in head:
            writer.write(bytes([byte]))
            await writer.drain()
            try:
                data = await asyncio.wait_for(reader.read(1), timeout=interval)
                if data == b"":
                    break
            except asyncio.TimeoutError:
                pass
            if time.monotonic() - start > deadline:
                break
    except (ConnectionError, OSError):
        pass
    kept.append(time.monotonic() - start)
    writer.close()


async def malformed_client(path, stop):
    heads = [b"GET / HTTP/1.1\r\nHost a\r\n\r\n", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
             b"POST /v1/access HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
             b"GET /v1/catalog HTTP/1.1\r\nX: " + b"x" * 20000 + b"\r\n\r\n"]
    sent = 0
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_unix_connection(path)
            writer.write(heads[sent % len(heads)])
            await writer.drain()
            await asyncio.wait_for(reader.read(), timeout=10)
            writer.close()
        except (ConnectionError, OSError, asyncio.TimeoutError):
            pass
        sent += 1
        await asyncio.sleep(0.05)
    return sent


async def worker(path, blob_path, rounds, requests, answers):
    reader, writer = await asyncio.open_unix_connection(path)
    for _ in range(rounds):
        for target in ("/v1/catalog", blob_path):
            writer.write(b"GET " + target.encode() + b" HTTP/1.1\r\nHost: a\r\n\r\n")
            await writer.drain()
            status, body = await read_response(reader)
            answers.append({"target": target, "status": status, "sha256": hashlib.sha256(body).hexdigest()})
        if requests:
            body = requests.pop()
            writer.write(b"POST /v1/access HTTP/1.1\r\nHost: a\r\nContent-Length: " + str(len(body)).encode() +
                         b"\r\n\r\n" + body)
            await writer.drain()
            status, answer = await read_response(reader)
            answers.append({"target": "/v1/access", "status": status, "sha256": hashlib.sha256(answer).hexdigest()})
    writer.close()


async def main():
    path, blob_path = sys.argv[1], sys.argv[2]
    slow, interval = int(sys.argv[3]), float(sys.argv[4])
    workers, rounds = int(sys.argv[5]), int(sys.argv[6])
    requests = []
    for file in sys.argv[7:]:
        with open(file, "rb") as f:
            requests.append(f.read())
    kept, answers = [], []
    stop = asyncio.Event()
    slow_tasks = [asyncio.create_task(slow_client(path, interval, 120, kept)) for _ in range(slow)]
    await asyncio.sleep(1)
    malformed = asyncio.create_task(malformed_client(path, stop))
    await asyncio.gather(*(worker(path, blob_path, rounds, requests, answers) for _ in range(workers)))
    await asyncio.gather(*slow_tasks)
    stop.set()
    malformed_sent = await malformed
    json.dump({"answers": answers, "kept": kept, "malformed": malformed_sent}, sys.stdout)


if __name__ == "__main__":
    asyncio.run(main())
