#!/usr/bin/python3
"""Canonical CBOR against its anchors, in one run, on one 4 MiB catalogue-sized tree.

Runs bench/cbor_bench.cpp's binary (which writes the canonical bytes of its generated
tree to a file and measures ours and libcbor 0.8), then times python3-cbor2's C extension
on the same bytes, and prints the four ratios:

  canonical encode        ours / cbor2 dumps(canonical=True)     (goal >= 10)
  decode and verify       ours / cbor2 loads + dumps + compare   (goal >= 10)
  decode and verify       ours / libcbor cbor_load                (goal >= 5)
  canonical encode        ours / libcbor cbor_serialize_alloc     (goal >= 5)

Usage: bench/cbor_anchor.py [path to ruded_cbor_bench] (default build/default/bench/...)
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import _cbor2
import cbor2


def best_rate(fn, size, seconds=3.0):
    """Bytes per second of the fastest of repeated runs, for about `seconds`."""
    best = float("inf")
    deadline = time.perf_counter() + seconds
    runs = 0
    while runs < 3 or time.perf_counter() < deadline:
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
        runs += 1
    return size / best


def run_ours(binary, corpus):
    """The best rate of each of our benchmarks over several repetitions."""
    report = subprocess.run(
        [binary, "--benchmark_format=json", "--benchmark_repetitions=3"],
        env=dict(os.environ, RUDED_CBOR_BENCH_CORPUS=corpus), check=True, capture_output=True, text=True)
    best = {}
    for b in json.loads(report.stdout)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"].removeprefix("BM_")
        best[name] = max(best.get(name, 0.0), b["bytes_per_second"])
    return best


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    binary = argv[1] if len(argv) > 1 else os.path.join(root, "build/default/bench/ruded_cbor_bench")
    rounds = int(os.environ.get("RUDED_CBOR_ANCHOR_ROUNDS", "3"))
    assert cbor2.dumps is _cbor2.dumps, "cbor2 is not using its C extension"
    ours, dumps, verify = {}, 0.0, 0.0
    with tempfile.TemporaryDirectory() as tmp:
        corpus = os.path.join(tmp, "catalogue.cbor")
        # Rounds alternate between the two sides, so that a busy machine slows both alike;
        # each side keeps its best rate.
        for _ in range(rounds):
            for name, rate in run_ours(binary, corpus).items():
                ours[name] = max(ours.get(name, 0.0), rate)
            with open(corpus, "rb") as f:
                data = f.read()
            tree = cbor2.loads(data)
            assert cbor2.dumps(tree, canonical=True) == data, "cbor2 does not reproduce the corpus"
            dumps = max(dumps, best_rate(lambda: cbor2.dumps(tree, canonical=True), len(data), 1.5))
            verify = max(verify, best_rate(lambda: cbor2.dumps(cbor2.loads(data), canonical=True) == data,
                                           len(data), 1.5))

    mb = 1e6
    print(f"corpus: {len(data)} bytes of canonical CBOR; best of {rounds} alternating rounds")
    for name, rate in sorted(ours.items()):
        print(f"  {name:22s} {rate / mb:9.1f} MB/s")
    print(f"  {'cbor2 dumps':22s} {dumps / mb:9.1f} MB/s")
    print(f"  {'cbor2 loads+dumps+cmp':22s} {verify / mb:9.1f} MB/s")
    ratios = [
        ("canonical encode vs cbor2 dumps", ours["CanonicalEncode"] / dumps, 10),
        ("decode+verify vs cbor2 loads+dumps+compare", ours["DecodeVerify"] / verify, 10),
        ("decode+verify vs libcbor cbor_load", ours["DecodeVerify"] / ours["LibcborLoad"], 5),
        ("canonical encode vs libcbor cbor_serialize_alloc", ours["CanonicalEncode"] / ours["LibcborSerialize"], 5),
    ]
    failed = False
    for label, ratio, goal in ratios:
        mark = "ok" if ratio >= goal else "BELOW GOAL"
        failed |= ratio < goal
        print(f"  {label:50s} {ratio:6.1f}x  (goal {goal}x) {mark}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
