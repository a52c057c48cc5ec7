"""A stand-in author service for the catalogue client's tests: answers every connection
with the same bytes after reading its request, which it appends to a log file.

Usage: author_server.py <mode> <response file> <request log>
  answer  send the response and close the connection
  reset   send the response, wait, then reset the connection instead of closing it
  stall   read the request and send nothing
Prints the port it listens on (127.0.0.1), then serves until killed.
"""
import asyncio
import socket
import struct
import sys

mode, response_path, log_path = sys.argv[1:4]
with open(response_path, "rb") as f:
    response = f.read()


async def handle(reader, writer):
    try:
        request = await reader.readuntil(b"\r\n\r\n")
        with open(log_path, "ab") as log:
            log.write(request)
        if mode == "stall":
            await asyncio.sleep(3600)
        if response:
            writer.write(response)
            await writer.drain()
        if mode == "reset":
            # Let the client take every byte, then break the stream without a FIN.
            await asyncio.sleep(0.05)
            sock = writer.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            writer.transport.abort()
            return
        writer.close()
        await writer.wait_closed()
    except (ConnectionError, asyncio.IncompleteReadError):
        writer.transport.abort()


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
