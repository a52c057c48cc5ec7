#!/usr/bin/python3
"""DHT nodes that accept signed-peer announcements ("DHT Signed Peer Announcements" draft)
and check them with PyNaCl, for the DHT client's tests.

Usage: signed_peer_nodes.py TARGET_HEX COUNT
Node IDs lie next to TARGET so they are among its closest nodes. Prints "ready PORT...",
then one line per announcement: "accepted TARGET_HEX KEY_HEX T" or "refused REASON".
"""
import binascii
import hmac
import os
import selectors
import socket
import struct
import sys

import libtorrent as lt
import nacl.exceptions
import nacl.signing

SECRET = os.urandom(16)


def token_for(address):
    return hmac.new(SECRET, address[0].encode(), 'sha1').digest()[:8]


def error(tid, code, text):
    return lt.bencode({b't': tid, b'y': b'e', b'e': [code, text.encode()]})


def answer(node_id, nodes, packet, address):
    message = lt.bdecode(packet)
    if not isinstance(message, dict) or message.get(b'y') != b'q':
        return None
    tid = message.get(b't', b'')
    args = message.get(b'a', {})
    method = message.get(b'q')
    reply = {b'id': node_id}
    if method in (b'find_node', b'get_peers', b'get'):
        reply[b'nodes'] = b''.join(nid + socket.inet_aton('127.0.0.1') + struct.pack('>H', port)
                                   for nid, port in nodes)
        if method != b'find_node':
            reply[b'token'] = token_for(address)
    elif method == b'announce_signed_peer':
        target, key, sig, t = args.get(b'info_hash'), args.get(b'k'), args.get(b'sig'), args.get(b't')
        if args.get(b'token') != token_for(address):
            print('refused token', flush=True)
            return error(tid, 203, 'bad token')
        try:
            nacl.signing.VerifyKey(key).verify(target + struct.pack('>Q', t), sig)
        except (nacl.exceptions.BadSignatureError, TypeError, ValueError):
            print('refused signature', flush=True)
            return error(tid, 206, 'invalid signature')
        print('accepted %s %s %d' % (binascii.hexlify(target).decode(), binascii.hexlify(key).decode(), t),
              flush=True)
    elif method != b'ping':
        return error(tid, 204, 'method unknown')
    return lt.bencode({b't': tid, b'y': b'r', b'r': reply})


def main():
    target = binascii.unhexlify(sys.argv[1])
    count = int(sys.argv[2])
    selector = selectors.DefaultSelector()
    nodes = []
    for i in range(count):
        node_id = target[:19] + bytes([target[19] ^ (i + 1)])
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(('127.0.0.1', 0))
        nodes.append((node_id, sock.getsockname()[1]))
        selector.register(sock, selectors.EVENT_READ, node_id)
    print('ready ' + ' '.join(str(port) for _, port in nodes), flush=True)
    while True:
        for key, _ in selector.select():
            packet, address = key.fileobj.recvfrom(65536)
            try:
                reply = answer(key.data, nodes, packet, address)
            except Exception as failure:  # a malformed query: no answer
                print('refused %r' % failure, flush=True)
                reply = None
            if reply is not None:
                key.fileobj.sendto(reply, address)


if __name__ == '__main__':
    main()
