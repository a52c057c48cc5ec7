#!/usr/bin/python3
"""Fetches a BEP 44 mutable item (no salt) with a fresh libtorrent node.

Usage: libtorrent_get.py PUBLIC_KEY_HEX PORT...
Prints "item SEQ SIGNATURE_HEX" of the newest item found, or "none" after 20 s. (The
bindings cannot hand out the item's value itself; its signature proves which it is.)
"""
import binascii
import sys
import time

import libtorrent as lt

from libtorrent_swarm import SETTINGS, next_alerts


def main():
    key = binascii.unhexlify(sys.argv[1])
    settings = dict(SETTINGS)
    settings['listen_interfaces'] = '127.0.0.1:0'
    settings['alert_mask'] = lt.alert.category_t.dht_notification
    s = lt.session(settings)
    for port in sys.argv[2:]:
        s.add_dht_node(('127.0.0.1', int(port)))
    time.sleep(2)
    deadline = time.monotonic() + 20
    best = None
    while time.monotonic() < deadline and best is None:
        s.dht_get_mutable_item(key, b'')
        until = time.monotonic() + 4
        while time.monotonic() < until:
            for alert in next_alerts(s, 0.5):
                if isinstance(alert, lt.dht_mutable_item_alert) and alert.authoritative:
                    if alert.seq > 0:
                        best = alert
            if best is not None:
                break
    if best is None:
        print('none', flush=True)
        return
    print('item %d %s' % (best.seq, binascii.hexlify(best.signature).decode()), flush=True)


if __name__ == '__main__':
    main()
