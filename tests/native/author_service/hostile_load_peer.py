#!/usr/bin/python3
"""Hostile load on the author service's Unix socket, for its integration test (asyncio,
bounded): SLOW clients that send a request head one byte per INTERVAL seconds and one
client that keeps sending malformed heads until the slow ones are gone. Prints "ready"
once every slow client is connected, then one JSON document: how long each slow client was
kept, and how many malformed heads were sent.

  hostile_load_peer.py SOCKET SLOW INTERVAL
"""
import asyncio
import hashlib
import json
import resource
import sys
import time


async def slow_client(path, interval, deadline, kept, connected):
    start = time.monotonic()
    try:
        reader, writer = await asyncio.open_unix_connection(path)
    except OSError:
        kept.append(-1.0)
        return
    finally:
        connected.release()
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


async def main():
    path, slow, interval = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    # A socket per slow client, beyond the usual soft limit of 1,024 descriptors.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    kept = []
    stop = asyncio.Event()
    connected = asyncio.Semaphore(0)
    slow_tasks = [asyncio.create_task(slow_client(path, interval, 180, kept, connected)) for _ in range(slow)]
    for _ in range(slow):
        await connected.acquire()
    print("ready", flush=True)
    malformed = asyncio.create_task(malformed_client(path, stop))
    await asyncio.gather(*slow_tasks)
    stop.set()
    malformed_sent = await malformed
    json.dump({"kept": kept, "malformed": malformed_sent}, sys.stdout)
    print(flush=True)


if __name__ == "__main__":
    asyncio.run(main())
