#!/usr/bin/python3
"""Hands onion service keys to a real tor through its control socket (python3-stem).

  tor_add_onion.py <control socket>

Authenticates with tor's cookie, then for every stdin line "<key blob> <unix socket path>"
sends ADD_ONION ED25519-V3:<key blob> Flags=DiscardPK Port=80,unix:<path>, prints the
ServiceID tor answers (or "error: " and tor's reply), and removes the service again with
DEL_ONION, so a key may come back in a later line.
"""
import sys

import stem.response
from stem.control import Controller


def main():
    with Controller.from_socket_file(sys.argv[1]) as controller:
        controller.authenticate()
        for line in sys.stdin:
            blob, target = line.split()
            reply = controller.msg("ADD_ONION ED25519-V3:%s Flags=DiscardPK Port=80,unix:%s" % (blob, target))
            if not reply.is_ok():
                print("error: %s" % reply, flush=True)
                continue
            stem.response.convert("ADD_ONION", reply)
            if reply.private_key is not None:
                print("error: tor returned the key despite DiscardPK", flush=True)
                continue
            removed = controller.msg("DEL_ONION %s" % reply.service_id)
            if not removed.is_ok():
                print("error: DEL_ONION %s" % removed, flush=True)
                continue
            print(reply.service_id, flush=True)


if __name__ == "__main__":
    main()
