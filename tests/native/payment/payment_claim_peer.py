#!/usr/bin/python3
"""Independent payment claim identifiers: python3-cbor2 (canonical=True) builds each claim
input from the offer's fields and the settlement context, hashlib hashes it.

Reads [{"kind": "evm"|"sei", "offer": {...}, "reader_public_key", "request_nonce",
"bound_claim" (hex or null)}] on stdin (32-byte values as hex, amounts as decimal texts)
and prints one claim identifier (hex) per line.
"""
import hashlib
import json
import sys

import cbor2

LABELS = {"evm": b"ruded-evm-payment-claim-v1", "sei": b"ruded-sei-native-payment-claim-v1"}


def value(hex_text):
    return list(bytes.fromhex(hex_text))


def offer_map(offer):
    # The record writer's form: 32-byte values as arrays of integers, an amount of 2^64 or
    # more as a bignum (cbor2 writes tag 2 for such a Python int), absent options left out.
    fields = {
        "version": offer["version"],
        "publisher_id": value(offer["publisher_id"]),
        "chapter_id": value(offer["chapter_id"]),
        "rail": offer["rail"],
        "network": offer["network"],
        "asset": offer["asset"],
        "amount_minor": int(offer["amount_minor"]),
        "payee": offer["payee"],
        "nonce": value(offer["nonce"]),
        "expires_at": offer["expires_at"],
    }
    for optional in ("issued_at", "offer_version"):
        if offer.get(optional) is not None:
            fields[optional] = offer[optional]
    return fields


def claim_id(case):
    offer = case["offer"]
    subject = value(offer["nonce"]) if case["kind"] == "evm" else offer_map(offer)
    bound = case["bound_claim"] or "00" * 32
    elements = [list(LABELS[case["kind"]]), subject, value(case["reader_public_key"]), value(case["request_nonce"]),
                value(bound)]
    return hashlib.sha256(cbor2.dumps(elements, canonical=True)).hexdigest()


for case in json.load(sys.stdin):
    print(claim_id(case))
