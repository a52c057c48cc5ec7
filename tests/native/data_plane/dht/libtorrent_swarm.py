#!/usr/bin/python3
"""A swarm of libtorrent DHT nodes on loopback for the DHT client's tests.

Usage: libtorrent_swarm.py COUNT [--seeds N] [--neighbours M]
Every node is told of every other one, or with --seeds of N others drawn at random (a large
swarm, whose nodes then find the rest as real DHT nodes do, so that no routing table holds
the whole swarm). With --neighbours each node is also told of the M nodes nearest its own ID
in the whole swarm, as the nodes of a long-lived DHT have met theirs: a libtorrent node names
only nodes that have answered it, so in a young swarm the nodes nearest a target often know
some of their neighbours only from the neighbours' own queries and never name them, and no
lookup, libtorrent's own included, can find those. Prints "ready PORT..." once every node's routing table holds
at least min(COUNT - 1, 24) nodes, then runs until killed.
Checks that relax libtorrent's defence against many nodes on one address are off, since
every node here is on 127.0.0.1.
"""
import contextlib
import os
import random
import socket
import sys
import tempfile
import time

import libtorrent as lt

SETTINGS = {
    'enable_dht': True,
    'enable_lsd': False,
    'enable_upnp': False,
    'enable_natpmp': False,
    'dht_bootstrap_nodes': '',
    'dht_restrict_routing_ips': False,
    'dht_restrict_search_ips': False,
    'dht_ignore_dark_internet': False,
    'dht_enforce_node_id': False,
    'dht_prefer_verified_node_ids': False,
    'dht_read_only': False,
    # Every node shares 127.0.0.1: per-address limits would block them all.
    'dht_block_ratelimit': 1000000,
    'dht_upload_rate_limit': 10000000,
    'alert_mask': 0,
}


def session():
    settings = dict(SETTINGS)
    settings['listen_interfaces'] = '127.0.0.1:0'
    return lt.session(settings)


@contextlib.contextmanager
def empty_certificate_store():
    """Each session builds an SSL context that loads the system's certificate store, a few
    hundred milliseconds each: no torrent here uses it, so sessions made in this block see an
    empty one."""
    saved = {name: os.environ.get(name) for name in ('SSL_CERT_DIR', 'SSL_CERT_FILE')}
    with tempfile.TemporaryDirectory(prefix='ruded-swarm-') as empty:
        os.environ['SSL_CERT_DIR'] = empty
        os.environ['SSL_CERT_FILE'] = os.path.join(empty, 'none.pem')
        try:
            yield
        finally:
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value


def next_alerts(s, timeout):
    """The alerts posted within about `timeout` seconds, as soon as there are some. Not
    wait_for_alert: the bindings wrap the alert it returns, which points into the queue that
    libtorrent's own thread goes on filling and may move, and that crashed the process now and
    then (in the wrapper's dynamic_cast)."""
    deadline = time.monotonic() + timeout
    while True:
        alerts = s.pop_alerts()
        if alerts or time.monotonic() >= deadline:
            return alerts
        time.sleep(0.005)


def node_ids(ports):
    """Every node's ID, asked by ping, 50 at a time (a burst of all would overflow the
    socket's receive buffer)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(('127.0.0.1', 0))
    sock.settimeout(0.2)
    own = os.urandom(20)
    ids = {}
    for _ in range(3):
        missing = [port for port in ports if port not in ids]
        for start in range(0, len(missing), 50):
            asked = {}
            for i, port in enumerate(missing[start:start + 50]):
                transaction = i.to_bytes(2, 'big')
                ping = {b't': transaction, b'y': b'q', b'q': b'ping', b'a': {b'id': own}, b'ro': 1}
                sock.sendto(lt.bencode(ping), ('127.0.0.1', port))
                asked[transaction] = port
            deadline = time.monotonic() + 1
            while asked and time.monotonic() < deadline:
                try:
                    datagram, _ = sock.recvfrom(65536)
                except socket.timeout:
                    continue
                reply = lt.bdecode(datagram)
                if isinstance(reply, dict) and reply.get(b'y') == b'r' and reply.get(b't') in asked:
                    ids[asked.pop(reply[b't'])] = reply[b'r'][b'id']
    sock.close()
    return ids


def option(name):
    return int(sys.argv[sys.argv.index(name) + 1]) if name in sys.argv else None


def main():
    count = int(sys.argv[1])
    seeds = option('--seeds')
    neighbours = option('--neighbours')
    with empty_certificate_store():
        sessions = [session() for _ in range(count)]
    ports = [s.listen_port() for s in sessions]
    draw = random.Random(count)
    # Twice: a node whose DHT had not started yet drops the nodes given to it.
    for _ in range(2):
        for s in sessions:
            known = ports if seeds is None else draw.sample(ports, min(seeds + 1, count))
            for port in known:
                if port != s.listen_port():
                    s.add_dht_node(('127.0.0.1', port))
        time.sleep(1)
    if neighbours:
        ids = {port: int.from_bytes(id, 'big') for port, id in node_ids(ports).items()}
        for s, port in zip(sessions, ports):
            if port not in ids:
                continue
            others = sorted((p for p in ids if p != port), key=lambda p: ids[p] ^ ids[port])
            for other in others[:neighbours]:
                s.add_dht_node(('127.0.0.1', other))
    # Let every node ping the others and fill its table (bounded).
    deadline = time.monotonic() + (20 if seeds is None else 300)
    while time.monotonic() < deadline:
        time.sleep(0.5)
        sizes = []
        for s in sessions:
            s.post_dht_stats()
        time.sleep(0.2)
        for s in sessions:
            nodes = 0
            for alert in s.pop_alerts():
                if isinstance(alert, lt.dht_stats_alert):
                    nodes = sum(b['num_nodes'] for b in alert.routing_table)
            sizes.append(nodes)
        if os.environ.get("SWARM_DEBUG"):
            print(sizes, file=sys.stderr)
        if min(sizes) >= min(count - 1, 24):
            break
    print('ready ' + ' '.join(str(p) for p in ports), flush=True)
    while True:
        time.sleep(3600)


if __name__ == '__main__':
    main()
