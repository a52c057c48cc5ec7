#!/usr/bin/python3
"""A swarm of libtorrent DHT nodes on loopback for the DHT client's tests.

Usage: libtorrent_swarm.py COUNT
Prints "ready PORT..." once every node knows the others, then runs until killed.
Checks that relax libtorrent's defence against many nodes on one address are off, since
every node here is on 127.0.0.1.
"""
import os
import sys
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


def main():
    count = int(sys.argv[1])
    sessions = [session() for _ in range(count)]
    ports = [s.listen_port() for s in sessions]
    # Twice: a node whose DHT had not started yet drops the nodes given to it.
    for _ in range(2):
        for s in sessions:
            for port in ports:
                if port != s.listen_port():
                    s.add_dht_node(('127.0.0.1', port))
        time.sleep(1)
    # Let every node ping the others and fill its table (bounded).
    deadline = time.monotonic() + 20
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
