"""An independent reader and writer of the author vault's plaintext for the interop test,
on python3-cbor2 and python3-cryptography (the container itself is opened and sealed by
tests/native/vault/noble_vault.mjs).

  author_vault_peer.py inspect <plaintext>   prints: publisher id, canonical?, keys, wallet?
  author_vault_peer.py older <plaintext out> writes a payload of an older release (keys out of
                                             canonical order, no payment_wallet); prints its
                                             publisher id
"""
import hashlib
import os
import sys

import cbor2
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


def publisher_id(root_secret: bytes) -> str:
    public = Ed25519PrivateKey.from_private_bytes(root_secret).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return hashlib.sha256(public).hexdigest()


def inspect(path: str) -> None:
    data = open(path, "rb").read()
    record = cbor2.loads(data)
    root = bytes(record["root_secret"])
    canonical = cbor2.dumps(record, canonical=True) == data
    wallet = record["payment_wallet"]
    has_wallet = isinstance(wallet, dict) and len(wallet["secret"]) == 32
    print(publisher_id(root), "canonical" if canonical else "not-canonical", len(record),
          "wallet" if has_wallet else "no-wallet")


def older(path: str) -> None:
    root = os.urandom(32)
    record = {  # the required members only, in no canonical order
        "used_payments": [],
        "revocations": [],
        "root_secret": list(root),
        "used_requests": [],
        "delegations": [],
        "chapter_keys": {},
    }
    open(path, "wb").write(cbor2.dumps(record))
    print(publisher_id(root))


if __name__ == "__main__":
    {"inspect": inspect, "older": older}[sys.argv[1]](sys.argv[2])
