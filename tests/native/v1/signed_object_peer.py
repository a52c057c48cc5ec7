#!/usr/bin/python3
"""Independent check of signed objects and labelled digest inputs: python3-cbor2 rebuilds
every signing input and labelled tuple from its parts, python3-cryptography checks and
makes Ed25519 signatures.

  signed_object_peer.py check <dir>   checks every <name>.envelope.cbor / <name>.signing.bin
                                      pair and digests.json written by the C++ test
  signed_object_peer.py sign <dir>    writes python.envelope.cbor: the revocation described
                                      in sign.json, signed here
"""
import json
import pathlib
import sys

import cbor2
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

DOMAIN = b"ruded-signed-object-v1"


def canonical(value):
    # cbor2's canonical form orders map keys by encoded length, then bytewise (RFC 7049 3.9).
    return cbor2.dumps(value, canonical=True)


def signing_input(kind, key, payload):
    return canonical([list(DOMAIN), 1, kind, list(key), payload])


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def check_envelopes(directory):
    names = sorted(p.name[: -len(".envelope.cbor")] for p in directory.glob("*.envelope.cbor"))
    if not names:
        fail("no envelopes")
    prefix = bytes([0x85, 0x96]) + b"".join(bytes([0x18, c]) for c in DOMAIN) + bytes([0x01])
    for name in names:
        stored = (directory / f"{name}.envelope.cbor").read_bytes()
        envelope = cbor2.loads(stored)
        if sorted(envelope) != ["kind", "payload", "signature", "signer_public_key", "version"]:
            fail(f"{name}: keys {sorted(envelope)}")
        if canonical(envelope) != stored:
            fail(f"{name}: the stored bytes are not canonical")
        if list(stored[:6]) != [0xA5, 0x64] + list(b"kind"):
            fail(f"{name}: does not begin with the key kind")
        key = bytes(envelope["signer_public_key"])
        expected = signing_input(envelope["kind"], key, envelope["payload"])
        actual = (directory / f"{name}.signing.bin").read_bytes()
        if expected != actual:
            fail(f"{name}: signing input differs\n  cbor2 {expected.hex()}\n  ours  {actual.hex()}")
        if actual[:47] != prefix:
            fail(f"{name}: signing input does not begin with the common 47 bytes")
        signature = envelope["signature"]
        if not isinstance(signature, bytes) or len(signature) != 64:
            fail(f"{name}: the signature is not a 64-byte byte string")
        Ed25519PublicKey.from_public_bytes(key).verify(signature, expected)  # raises when invalid
        try:
            Ed25519PublicKey.from_public_bytes(key).verify(signature, expected + b"\x00")
            fail(f"{name}: a changed message verified")
        except Exception as error:  # cryptography raises InvalidSignature
            if type(error).__name__ != "InvalidSignature":
                raise


def value(hex_text):
    return list(bytes.fromhex(hex_text))


def check_digests(directory):
    cases = json.loads((directory / "digests.json").read_text())
    for case in cases:
        parts = case["parts"]
        label = list(case["label"].encode("ascii"))
        elements = [label]
        for part in parts:
            kind, content = part["kind"], part["value"]
            if kind == "value":
                elements.append(value(content))
            elif kind == "values":
                elements.append([value(v) for v in content])
            elif kind == "record":
                elements.append(cbor2.loads(bytes.fromhex(content)))
            elif kind == "integer":
                elements.append(int(content))
            else:
                fail(f"unknown part kind {kind}")
        expected = canonical(elements)
        if expected.hex() != case["bytes"]:
            fail(f"{case['name']}: differs\n  cbor2 {expected.hex()}\n  ours  {case['bytes']}")
        if len(label) == 33 and expected[1:3] != b"\x98\x21":
            fail(f"{case['name']}: 33-byte label head")


def sign(directory):
    request = json.loads((directory / "sign.json").read_text())
    secret = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(request["secret"]))
    key = secret.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    payload = {
        "version": 1,
        "publisher_id": value(request["publisher_id"]),
        "target_hash": value(request["target_hash"]),
        "effective_at": request["effective_at"],
        "reason": request["reason"],
    }
    signature = secret.sign(signing_input("revocation", key, payload))
    envelope = {
        "version": 1,
        "kind": "revocation",
        "signer_public_key": list(key),
        "payload": payload,
        "signature": signature,
    }
    (directory / "python.envelope.cbor").write_bytes(canonical(envelope))


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("check", "sign"):
        fail(__doc__)
    directory = pathlib.Path(sys.argv[2])
    if sys.argv[1] == "check":
        check_envelopes(directory)
        check_digests(directory)
    else:
        sign(directory)


if __name__ == "__main__":
    main()
