#!/usr/bin/python3
"""python3-cbor2 (Debian 12's 5.4.6, C extension) as the independent implementation that
the canonical CBOR writer and decoder are checked against.

  cbor2_peer.py pin                      the cbor2 behaviour the cross-check relies on
  cbor2_peer.py check DIR                each DIR/*.cbor must re-encode to itself
  cbor2_peer.py generate DIR COUNT SEED  writes COUNT random canonical items to DIR

Both directions leave out what cbor2 does differently by design or by fault: NaN payloads
(cbor2 writes every NaN as f9 7e00), half-precision values of magnitude 32768 to 65504
(cbor2 writes them in single precision), undefined and other simple values, and the tags
cbor2 gives a meaning of its own.
"""
import math
import os
import random
import struct
import sys

import _cbor2  # the C extension must be there: the benchmark anchor is measured with it
import cbor2

PLAIN_TAGS = [6, 7, 21, 1000, 50000, 2**32 + 8]


def pin():
    """Facts of this cbor2 that the cross-check depends on; a change shows up here first."""
    assert cbor2.dumps is _cbor2.dumps, "cbor2 is not using its C extension"
    # Canonical maps are sorted length-first (RFC 7049), as ours are: "b" before "aa".
    assert cbor2.dumps({"aa": 1, "b": 2}, canonical=True) == bytes.fromhex("a26162026261610" "1")
    assert cbor2.dumps({10: 0, -1: 0, 24: 0, "a": 0}, canonical=True) == bytes.fromhex("a40a0020001818006161" "00")
    # Half-representable values of magnitude 32768..65504 come out in single precision.
    assert cbor2.dumps(65504.0, canonical=True) == bytes.fromhex("fa477fe000")
    assert cbor2.dumps(32768.0, canonical=True) == bytes.fromhex("fa47000000")
    assert cbor2.dumps(16384.0, canonical=True) == bytes.fromhex("f97400")
    assert cbor2.dumps(2**64, canonical=True) == bytes.fromhex("c249010000000000000000")
    print("cbor2 pinned:", cbor2.__file__)


def check(directory):
    failures = 0
    names = sorted(n for n in os.listdir(directory) if n.endswith(".cbor"))
    for name in names:
        with open(os.path.join(directory, name), "rb") as f:
            data = f.read()
        try:
            again = cbor2.dumps(cbor2.loads(data), canonical=True)
        except Exception as e:  # a decode failure is a finding, reported with its input
            print(f"{name}: cbor2 failed: {e!r}", file=sys.stderr)
            failures += 1
            continue
        if again != data:
            print(f"{name}: ours {data.hex()}\n{name}: cbor2 {again.hex()}", file=sys.stderr)
            failures += 1
    print(f"checked {len(names)} items, {failures} differ")
    return 1 if failures or not names else 0


class Generator:
    def __init__(self, seed):
        self.r = random.Random(seed)

    def integer(self):
        r = self.r
        kind = r.randrange(6)
        if kind == 0:
            return r.randrange(-30, 30)
        if kind == 1:
            return r.randrange(-(2**16), 2**16)
        if kind == 2:
            return r.randrange(-(2**64), 2**64)
        if kind == 3:
            return r.choice([2**64 - 1, 2**64, -(2**64), -(2**64) - 1, 2**32, -(2**32) - 1, 255, 256, 23, 24, -24, -25])
        return r.randrange(-(2**200), 2**200)

    def floating(self):
        r = self.r
        while True:
            kind = r.randrange(4)
            if kind == 0:
                value = struct.unpack(">e", struct.pack(">H", r.randrange(2**16)))[0]
            elif kind == 1:
                value = struct.unpack(">f", struct.pack(">I", r.randrange(2**32)))[0]
            elif kind == 2:
                value = struct.unpack(">d", struct.pack(">Q", r.randrange(2**64)))[0]
            else:
                value = r.choice([0.0, -0.0, 1.0, 1.5, 0.1, math.inf, -math.inf, math.nan, 1e300, 5.960464477539063e-8])
            if math.isnan(value):
                return math.nan  # only the one NaN both sides write as f97e00
            if 32768 <= abs(value) <= 65504 and struct.unpack(">e", struct.pack(">e", value))[0] == value:
                continue
            return value

    def text(self):
        r = self.r
        chars = []
        for _ in range(r.randrange(12)):
            c = r.choice([r.randrange(0x20, 0x7f), r.randrange(0xa0, 0xd800), r.randrange(0xe000, 0x110000)])
            chars.append(chr(c))
        return "".join(chars)

    def key(self):
        r = self.r
        kind = r.randrange(4)
        if kind == 0:
            return self.integer()
        if kind == 1:
            return self.text()
        if kind == 2:
            return bytes(r.randrange(256) for _ in range(r.randrange(6)))
        return tuple(self.integer() for _ in range(r.randrange(3)))

    def value(self, depth=0):
        r = self.r
        kind = r.randrange(9 if depth < 4 else 6)
        if kind == 0:
            return self.integer()
        if kind == 1:
            return self.floating()
        if kind == 2:
            return self.text()
        if kind == 3:
            return bytes(r.randrange(256) for _ in range(r.randrange(40)))
        if kind == 4:
            return r.choice([True, False, None])
        if kind == 5:
            return [r.randrange(256) for _ in range(r.choice([0, 1, 32, 33]))]
        if kind == 6:
            return [self.value(depth + 1) for _ in range(r.randrange(5))]
        if kind == 7:
            return {self.key(): self.value(depth + 1) for _ in range(r.randrange(6))}
        return cbor2.CBORTag(r.choice(PLAIN_TAGS), self.value(depth + 1))


def generate(directory, count, seed):
    g = Generator(seed)
    os.makedirs(directory, exist_ok=True)
    for i in range(count):
        with open(os.path.join(directory, f"cbor2-{i:05d}.cbor"), "wb") as f:
            f.write(cbor2.dumps(g.value(), canonical=True))
    return 0


def main(argv):
    if len(argv) == 2 and argv[1] == "pin":
        pin()
        return 0
    if len(argv) == 3 and argv[1] == "check":
        return check(argv[2])
    if len(argv) == 5 and argv[1] == "generate":
        return generate(argv[2], int(argv[3]), int(argv[4]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
