#!/usr/bin/python3
"""Independent check of the objects the author workflow signs: python3-cbor2 decodes each
one and writes it again in canonical form (the bytes must not change), rebuilds its
signing input from its parts, and python3-nacl verifies its Ed25519 signature.

  author_objects_peer.py check DIR

DIR holds <name>.cbor files and objects.json, a list of {"name", "kind", "signed"}; an
unsigned object (a worst-case placeholder or a catalogue) is only decoded and re-encoded.
Per kind it also checks what the workflow promises of the payload.
"""
import json
import pathlib
import sys

import cbor2
from nacl.exceptions import BadSignatureError
from nacl.signing import VerifyKey

DOMAIN = b"ruded-signed-object-v1"
U64_MAX = 2**64 - 1


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def canonical(value):
    return cbor2.dumps(value, canonical=True)


def signing_input(envelope):
    return canonical([list(DOMAIN), 1, envelope["kind"], envelope["signer_public_key"], envelope["payload"]])


def check_payload(name, kind, payload):
    """What the builders promise of each kind's payload, beyond its bytes."""
    if kind == "offer":
        if payload["version"] == 2 and payload.get("offer_version", 0) < 1:
            fail(f"{name}: a version 2 offer without offer_version")
    elif kind == "key-envelope":
        if len(payload["encapsulated_key"]) != 32 or len(payload["ciphertext"]) != 48:
            fail(f"{name}: sealed key sizes")
    elif kind == "access-grant":
        inner = payload["product_offer"]
        if inner["kind"] != "product-offer":
            fail(f"{name}: the grant does not embed a product offer")
        VerifyKey(bytes(inner["signer_public_key"])).verify(signing_input(inner), inner["signature"])
    elif kind == "discovery-announcement":
        if "tags" in payload and not payload["tags"]:
            fail(f"{name}: empty tags written")
        if payload.get("content_language") == "en":
            fail(f"{name}: the default language written")


def check_worst_case(name, envelope):
    payload = envelope["payload"]
    if envelope["signature"] != bytes(64) or envelope["signer_public_key"] != [0] * 32:
        fail(f"{name}: a placeholder carries a key or signature")
    if envelope["kind"] in ("offer", "product-offer"):
        if payload["amount_minor"] != 2**128 - 1 or payload["expires_at"] != U64_MAX:
            fail(f"{name}: worst-case numbers")
        if payload["network"] != str(U64_MAX) or payload["asset"] != "0x" + "f" * 40:
            fail(f"{name}: worst-case texts")


def main():
    if len(sys.argv) != 3 or sys.argv[1] != "check":
        fail(__doc__)
    directory = pathlib.Path(sys.argv[2])
    objects = json.loads((directory / "objects.json").read_text())
    if not objects:
        fail("no objects")
    for entry in objects:
        name, kind = entry["name"], entry["kind"]
        stored = (directory / f"{name}.cbor").read_bytes()
        value = cbor2.loads(stored)
        if canonical(value) != stored:
            fail(f"{name}: not canonical\n  cbor2 {canonical(value).hex()}\n  ours  {stored.hex()}")
        if kind == "catalog":
            counts = {key: len(value[key]) for key in ("offers", "product_offers", "chapters", "comic_history")}
            if counts != entry["counts"]:
                fail(f"{name}: counts {counts}, expected {entry['counts']}")
            for offer in value["offers"] + value["product_offers"]:
                check_worst_case(name, offer)
            continue
        if value["kind"] != kind or value["version"] != 1:
            fail(f"{name}: envelope kind {value['kind']} version {value['version']}")
        if not entry["signed"]:
            check_worst_case(name, value)
            continue
        key = VerifyKey(bytes(value["signer_public_key"]))
        message = signing_input(value)
        key.verify(message, value["signature"])  # raises BadSignatureError when invalid
        try:
            key.verify(message + b"\x00", value["signature"])
            fail(f"{name}: a changed message verified")
        except BadSignatureError:
            pass
        check_payload(name, kind, value["payload"])


if __name__ == "__main__":
    main()
