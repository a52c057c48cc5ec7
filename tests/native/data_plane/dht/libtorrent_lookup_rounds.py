#!/usr/bin/python3
"""libtorrent's own lookup rounds in the swarm, for the DHT lookup benchmark.

Usage: libtorrent_lookup_rounds.py PORT... -- TARGET_HEX...
A fresh node bootstraps from the swarm nodes on the given ports (the benchmark gives the
ones its own client bootstraps from), waits until its routing table stops growing, then runs
get_peers for each target and prints "rounds N messages M" per target: a query's round is 1
for the first queries, else 1 + the round of the reply that first named its node; N is the
highest round among the 8 closest that answered, M the get_peers queries sent for the
target. Rounds and messages come from libtorrent's DHT packet alerts.
"""
import binascii
import re
import sys
import time

import libtorrent as lt

from libtorrent_swarm import SETTINGS, empty_certificate_store

PACKET = re.compile(r'(==>|<==) \[[^\]]*:(\d+)\]')


def routing_table_size(s):
    s.post_dht_stats()
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline:
        s.wait_for_alert(200)
        for alert in s.pop_alerts():
            if isinstance(alert, lt.dht_stats_alert):
                return sum(b['num_nodes'] for b in alert.routing_table)
    return 0


def main():
    split = sys.argv.index('--')
    ports = [int(p) for p in sys.argv[1:split]]
    targets = [binascii.unhexlify(t) for t in sys.argv[split + 1:]]
    settings = dict(SETTINGS)
    settings['listen_interfaces'] = '127.0.0.1:0'
    settings['alert_mask'] = lt.alert.category_t.dht_log_notification | lt.alert.category_t.dht_notification
    settings['alert_queue_size'] = 100000
    with empty_certificate_store():
        s = lt.session(settings)
    for port in ports:
        s.add_dht_node(('127.0.0.1', port))
    # Bootstrapped once the table has stopped growing for a few seconds (at most a minute).
    time.sleep(3)
    size, steady, deadline = 0, 0, time.monotonic() + 60
    while steady < 3 and time.monotonic() < deadline:
        time.sleep(1)
        now = routing_table_size(s)
        steady = steady + 1 if now <= size else 0
        size = max(size, now)
    print('table %d' % size, file=sys.stderr, flush=True)
    s.pop_alerts()
    for target in targets:
        rounds = {}   # port -> round
        ids = {}      # port -> node id
        answered = set()
        messages = 0
        s.dht_get_peers(lt.sha1_hash(target))
        deadline = time.monotonic() + 10
        done = False
        while time.monotonic() < deadline and not done:
            s.wait_for_alert(200)
            for alert in s.pop_alerts():
                if isinstance(alert, lt.dht_pkt_alert):
                    message = lt.bdecode(alert.pkt_buf)
                    # The bindings give direction and node only in the text: "==> [ip:port] ...".
                    header = PACKET.match(alert.message())
                    if not isinstance(message, dict) or header is None:
                        continue
                    port = int(header.group(2))
                    if header.group(1) == '==>':
                        if message.get(b'q') == b'get_peers' and message.get(b'a', {}).get(b'info_hash') == target:
                            rounds.setdefault(port, 1)
                            messages += 1
                    elif message.get(b'y') == b'r' and port in rounds:
                        body = message.get(b'r', {})
                        ids[port] = body.get(b'id', b'')
                        answered.add(port)
                        nodes = body.get(b'nodes', b'')
                        for i in range(0, len(nodes) - len(nodes) % 26, 26):
                            named = int.from_bytes(nodes[i + 24:i + 26], 'big')
                            ids.setdefault(named, nodes[i:i + 20])
                            rounds.setdefault(named, rounds[port] + 1)
                elif isinstance(alert, lt.dht_get_peers_reply_alert):
                    done = True
        closest = sorted((p for p in answered), key=lambda p: bytes(a ^ b for a, b in zip(ids[p], target)))[:8]
        print('rounds %d messages %d' % (max((rounds[p] for p in closest), default=0), messages), flush=True)


if __name__ == '__main__':
    main()
