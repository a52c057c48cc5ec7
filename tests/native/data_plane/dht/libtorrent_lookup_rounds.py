#!/usr/bin/python3
"""libtorrent's own lookups in the swarm, for the DHT lookup benchmark.

Usage: libtorrent_lookup_rounds.py PORT... -- TARGET_HEX...
A fresh read-only node bootstraps from the swarm nodes on the given ports (the benchmark
gives the ones its own client bootstraps from), waits for its bootstrap lookup, then runs
get_peers for each target, one after the other. It prints "bootstrap B", the queries its
bootstrap sent, then per target "rounds N messages M closest PORT...": a query's round is 1 for a node the lookup started
from (its routing table's), else 1 + the round of the reply that first named its node; N is
the highest round among the closest nodes the lookup ended with (the up to 8 nearest that
answered, as libtorrent's lookup reports them when it completes, nearest first), M the
get_peers queries it sent. Rounds and messages come from libtorrent's DHT packet alerts, the
start, the end and the closest nodes from its lookup log.
"""
import binascii
import re
import sys
import time

import libtorrent as lt

from libtorrent_swarm import SETTINGS, empty_certificate_store, next_alerts

PACKET = re.compile(r'(==>|<==) \[[^\]]*:(\d+)\]')
# The lookup log: its start, each of the closest nodes it ended with, and its end.
STARTED = re.compile(r'\[(\d+)\] NEW target: ([0-9a-f]{40})')
ADDED = re.compile(r'\[(\d+)\] ADD id: [0-9a-f]{40} addr: [^ ]*:(\d+) ')
INVOKED = re.compile(r'\[(\d+)\] INVOKE ')
RESULT = re.compile(r'\[(\d+)\] id: [0-9a-f]{40} distance: -?\d+ addr: [^ ]*:(\d+)$')
COMPLETED = re.compile(r'\[(\d+)\] COMPLETED distance: -?\d+ type: get_peers')
BOOTSTRAP_COMPLETED = re.compile(r'\[\d+\] COMPLETED distance: (-?\d+) type: bootstrap')


def sent(alert):
    return isinstance(alert, lt.dht_pkt_alert) and alert.message().startswith('==>')


def bootstrap(s, deadline):
    """Waits for the end of the node's own bootstrap lookup; the queries it sent until then,
    or None when it reached no node."""
    queries = 0
    reached = None
    while reached is None and time.monotonic() < deadline:
        for alert in next_alerts(s, 0.2):
            queries += sent(alert)
            completed = BOOTSTRAP_COMPLETED.search(alert.log_message()) if isinstance(alert, lt.dht_log_alert) else None
            if completed:
                reached = int(completed.group(1)) < 160
    return queries if reached else None


def main():
    split = sys.argv.index('--')
    ports = [int(p) for p in sys.argv[1:split]]
    targets = [binascii.unhexlify(t) for t in sys.argv[split + 1:]]
    settings = dict(SETTINGS)
    settings['listen_interfaces'] = '127.0.0.1:0'
    settings['alert_mask'] = lt.alert.category_t.dht_log_notification | lt.alert.category_t.dht_notification
    settings['alert_queue_size'] = 100000
    # Read-only as ours is: the swarm neither asks it nor keeps it, so it leaves no dead node
    # behind in the swarm's tables when it exits.
    settings['dht_read_only'] = True
    # Its bootstrap nodes, which it looks up its own ID through when it starts.
    settings['dht_bootstrap_nodes'] = ','.join('127.0.0.1:%d' % port for port in ports)
    with empty_certificate_store():
        s = lt.session(settings)
    # Bootstrapped once that lookup has completed, as ours waits for its own.
    queries = bootstrap(s, time.monotonic() + 60)
    if queries is None:
        print('libtorrent did not bootstrap', file=sys.stderr)
        return 1
    print('bootstrap %d' % queries, flush=True)
    for target in targets:
        rounds = {}   # port -> round
        asked = {}    # transaction -> port, of this lookup's queries
        messages = 0
        started = False  # whether the lookup has sent its first query
        lookup = None  # the id of this target's lookup in the log
        closest = []
        s.dht_get_peers(lt.sha1_hash(target))
        deadline = time.monotonic() + 60
        done = False
        while time.monotonic() < deadline and not done:
            for alert in next_alerts(s, 0.2):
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
                            asked[message.get(b't')] = port
                            messages += 1
                    elif message.get(b'y') == b'r' and asked.get(message.get(b't')) == port:
                        nodes = message.get(b'r', {}).get(b'nodes', b'')
                        for i in range(0, len(nodes) - len(nodes) % 26, 26):
                            named = int.from_bytes(nodes[i + 24:i + 26], 'big')
                            rounds.setdefault(named, rounds[port] + 1)
                elif isinstance(alert, lt.dht_log_alert):
                    text = alert.log_message()
                    new = STARTED.search(text)
                    if new and new.group(2) == binascii.hexlify(target).decode():
                        lookup = new.group(1)
                        continue
                    # The nodes the lookup starts from, its own table's, are a first round.
                    added = ADDED.search(text)
                    if added and added.group(1) == lookup and not started:
                        rounds[int(added.group(2))] = 1
                        continue
                    invoked = INVOKED.search(text)
                    if invoked and invoked.group(1) == lookup:
                        started = True
                        continue
                    result = RESULT.search(text)
                    if result and result.group(1) == lookup:
                        closest.append(int(result.group(2)))
                        continue
                    completed = COMPLETED.search(text)
                    if completed and completed.group(1) == lookup:
                        done = True
        if not done:
            print('lookup of %s did not complete' % binascii.hexlify(target).decode(), file=sys.stderr)
            return 1
        print('rounds %d messages %d closest %s' % (max((rounds.get(p, 0) for p in closest), default=0), messages,
                                                   ' '.join(str(p) for p in closest)), flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
