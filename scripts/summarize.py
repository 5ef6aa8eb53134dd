#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The closing lines of scripts/test.sh: one per stage, one in all, then
every skipped test with its reason.

Usage: summarize.py RECORD...
  RECORD is "ctest:STAGE:SECONDS:JUNIT_FILE", "device:STAGE:SECONDS:LOG" (the
  device stage's output) or "skipped:STAGE:REASON" (a stage that could not run).
"""
import os
import re
import sys
import xml.etree.ElementTree as ET


def reason_of(output, message):
    lines = [l.strip() for l in (output or "").split("\n")]
    for i, line in enumerate(lines):
        # GoogleTest: "file:line: Skipped", then the reason.
        if line.endswith(": Skipped"):
            rest = [l for l in lines[i + 1:] if l and not l.startswith("[")]
            if rest:
                return rest[0]
    for line in lines:
        if re.match(r"(?i)^(skip(ped)?)\b[:\s]", line):
            return re.sub(r"(?i)^(skip(ped)?)\b[:\s]*", "", line)
    text = [l for l in lines if l]
    return text[-1] if text else message or "no reason given"


def from_junit(path):
    passed, failed, skips = 0, 0, []
    if not os.path.exists(path):
        return None
    for case in ET.parse(path).getroot().iter("testcase"):
        status = case.get("status")
        out = case.findtext("system-out")
        if status == "run":
            passed += 1
        elif status == "notrun":
            skipped = case.find("skipped")
            message = skipped.get("message") if skipped is not None else "not run"
            if message in ("SKIP_REGULAR_EXPRESSION_MATCHED",) or message.startswith(
                    "SKIP_RETURN_CODE"):
                skips.append((case.get("name"), reason_of(out, message)))
            else:
                failed += 1  # disabled or not run for another reason
        else:
            failed += 1
    return passed, failed, len(skips), skips


def from_device(path):
    """The counts of every board, and each skip under the board it was
    skipped on: (name, reason, board)."""
    passed = failed = skipped = 0
    skips = []
    board = None
    with open(path, errors="replace") as f:
        lines = f.read().split("\n")
    for i, line in enumerate(lines):
        # Every step of a board is announced as "=== device BOARD: ...".
        m = re.match(r"^=== device (\S+): ", line)
        if m:
            board = m.group(1)
        # A board's line; its units' own lines are counted in it.
        m = re.match(r"^(\S+): (\d+) passed, (\d+) failed, (\d+) skipped \(service", line)
        if m and not line.startswith("==="):
            passed += int(m.group(2))
            failed += int(m.group(3))
            skipped += int(m.group(4))
        # The systemd boot's lines carry their unit: "hardened: SKIP: ...".
        m = re.match(r"^(?:([a-z]+): )?SKIP: (.*)$", line)
        if m:
            unit = m.group(1)
            following = lines[i + 1] if i + 1 < len(lines) else ""
            if unit and following.startswith(unit + ": "):
                following = following[len(unit) + 2:]
            reason = following.strip() if following.startswith(" ") else "no reason given"
            skips.append(((f"unit {unit}: " if unit else "") + m.group(2), reason, board))
        m = re.match(r"^skipped on the device: (\S+) \((.*)\)$", line)
        if m:
            skips.append((m.group(1), m.group(2), board))
    if not passed and not failed:
        failed = 1  # no board said how it went
    return passed, failed, skipped, skips


def main():
    total = [0, 0, 0]
    all_skips = []
    stage_lines = []
    for record in sys.argv[1:]:
        kind, stage, rest = record.split(":", 2)
        if kind == "skipped":
            stage_lines.append(f"=== {stage}: not run: {rest}")
            total[1] += 0
            all_skips.append((stage, "(the whole stage)", rest))
            continue
        seconds, path = rest.split(":", 1)
        counts = from_junit(path) if kind == "ctest" else from_device(path)
        if counts is None:
            stage_lines.append(f"=== {stage}: no results (it did not get as far as its tests), "
                               f"{seconds} s")
            total[1] += 1
            continue
        passed, failed, skipped, skips = counts
        stage_lines.append(f"=== {stage}: {passed} passed, {failed} failed, {skipped} skipped, "
                           f"{seconds} s")
        total[0] += passed
        total[1] += failed
        total[2] += skipped
        if kind == "ctest":
            all_skips += [(stage, name, why) for name, why in skips]
        else:
            # A board's skips under its own name, not the stage's list of boards.
            all_skips += [(f"device {board}" if board else stage, name, why)
                          for name, why, board in skips]
    for line in stage_lines:
        print(line)
    print(f"=== all: {total[0]} passed, {total[1]} failed, {total[2]} skipped")
    for stage, name, why in all_skips:
        print(f"SKIP: {stage}: {name}: {why}")
    return 1 if total[1] else 0


if __name__ == "__main__":
    sys.exit(main())
