#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Least and median time of each benchmark in two builds' runs.

Usage: compare.py HARDENED.json ... -- PLAIN.json ...
"""
import json
import statistics
import sys


def times(paths):
    found = {}
    for path in paths:
        for b in json.load(open(path))["benchmarks"]:
            if b.get("run_type") == "iteration":
                found.setdefault(b["run_name"], []).append(b["real_time"])
    return found


split = sys.argv.index("--")
hardened, plain = times(sys.argv[1:split]), times(sys.argv[split + 1 :])
print("| benchmark | hardened least / median | plain least / median | hardened / plain, least |")
print("|---|---|---|---|")
for name, h in hardened.items():
    p = plain.get(name)
    if not p:
        continue
    print(
        f"| {name} | {min(h):.1f} / {statistics.median(h):.1f} ns "
        f"| {min(p):.1f} / {statistics.median(p):.1f} ns | {min(h) / min(p):.3f} |"
    )
