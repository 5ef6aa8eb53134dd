#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints the median of each benchmark beside its floor and its peer."""
import json
import sys

PAIRS = [  # (subject, floor, peer)
    ("BM_escape", "BM_floor_memcpy", "BM_peer_g_shell_quote"),
    ("BM_find_pid_by_name", "BM_floor_getdents_readlink", None),
    ("BM_fileRead", "BM_floor_open_read_close", None),
    ("BM_subcmd_last_of_64", None, None),
    # The C++ layer, beside the C call it wraps (with the allocation a C
    # caller makes for the same result).
    ("BM_cpp_escape", "BM_escape_allocated", "BM_peer_g_shell_quote"),
    ("BM_cpp_string_floor", "BM_escape_allocated", None),
    ("BM_cpp_trimmed_floor", "BM_escape_allocated", None),
    ("BM_cpp_command_line", "BM_command_line_allocated", None),
    ("BM_cpp_find_pids", "BM_find_pid_by_name", None),
]

results = json.load(open(sys.argv[1]))
median = {}
for b in results["benchmarks"]:
    if b.get("aggregate_name") == "median":
        median[b["run_name"]] = b

print("| benchmark | median time | throughput | time / floor | speed-up over peer |")
print("|---|---|---|---|---|")
for subject, floor, peer in PAIRS:
    for name, b in median.items():
        if not name.startswith(subject + "/") and name != subject:
            continue
        args = name[len(subject):]
        t = b["real_time"]
        unit = b["time_unit"]
        rate = b.get("bytes_per_second")
        rate_text = f"{rate / 1e9:.2f} GB/s" if rate else ""
        ratio = ""
        if floor and floor + args in median:
            ratio = f"{t / median[floor + args]['real_time']:.2f}"
        vs_peer = ""
        if peer and peer + args in median:
            vs_peer = f"{median[peer + args]['real_time'] / t:.2f}"
        label = b.get("label", "")
        print(f"| {name} {label} | {t:.1f} {unit} | {rate_text} | {ratio} | {vs_peer} |")
