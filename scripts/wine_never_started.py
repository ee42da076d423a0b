#!/usr/bin/env python3
"""Exits 0 when every test CTest lists as failed printed nothing at all, which under Wine means the
program was never started; exits 1 when any failed test has output, or none failed.
  wine_never_started.py BUILD_DIR   (reads Testing/Temporary/LastTestsFailed.log and LastTest.log)"""
import pathlib
import re
import sys

EMPTY_OUTPUT = "Output:\n" + "-" * 58 + "\n<end of output>"


def main(build):
    logs = pathlib.Path(build, "Testing", "Temporary")
    failed_list = logs / "LastTestsFailed.log"
    if not failed_list.exists():
        return 1
    failed = [line.split(":", 1)[1] for line in failed_list.read_text().splitlines() if ":" in line]
    log = (logs / "LastTest.log").read_text(encoding="utf-8", errors="replace")
    # One block a test, from its "N/M Testing: NAME" line to the next.
    blocks = {}
    for block in re.split(r"\n(?=\d+/\d+ Testing: )", log):
        first = block.split("\n", 1)[0]
        if " Testing: " in first:
            blocks[first.split(" Testing: ", 1)[1].strip()] = block
    for name in failed:
        if EMPTY_OUTPUT not in blocks.get(name, ""):
            return 1
        print("not started by Wine, run again:", name)
    return 0 if failed else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
