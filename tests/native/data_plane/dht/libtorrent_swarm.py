#!/usr/bin/python3
"""A swarm of libtorrent DHT nodes on loopback for the DHT client's tests.

Usage: libtorrent_swarm.py COUNT [--seeds N]
Every node is told of every other one, or with --seeds of N others drawn at random (a large
swarm, whose nodes then find the rest as real DHT nodes do, so that no routing table holds
the whole swarm). Prints "ready PORT..." once every node's routing table holds at least
min(COUNT - 1, 24) nodes, then runs until killed.
Checks that relax libtorrent's defence against many nodes on one address are off, since
every node here is on 127.0.0.1.
"""
import contextlib
import os
import random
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


def main():
    count = int(sys.argv[1])
    seeds = int(sys.argv[sys.argv.index('--seeds') + 1]) if '--seeds' in sys.argv else None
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
