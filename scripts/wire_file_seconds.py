#!/usr/bin/env python3
"""Writes tests/wire/data/file_seconds.txt from the JUnit report of a parallel
wire pass (./test.sh keeps it at var/log/wire-parallel.xml): the seconds each
test file's tests took (setup and teardown included), the heaviest first. The
wire tests' conftest hands the files out in that order.

    scripts/wire_file_seconds.py [REPORT] > tests/wire/data/file_seconds.txt
"""

import collections
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WIRE = ROOT / "tests" / "wire"


def test_file(classname):
    """The file of a test from its JUnit class name (tests.wire.Core.test_x,
    or tests.wire.Core.test_x.TestGroup): the longest prefix that is a file."""
    parts = classname.split(".")
    for end in range(len(parts), 0, -1):
        path = ROOT.joinpath(*parts[:end]).with_suffix(".py")
        if path.is_file():
            return path.relative_to(WIRE).as_posix()
    return None


def main():
    report = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "var" / "log" / "wire-parallel.xml")
    seconds = collections.Counter()
    for case in ET.parse(report).iter("testcase"):
        name = test_file(case.get("classname", ""))
        if name:
            seconds[name] += float(case.get("time", 0))
    print("# Seconds each wire test file took in a parallel pass of ./test.sh, the heaviest")
    print("# first: the order its workers are handed the files in (scripts/wire_file_seconds.py).")
    for name, secs in seconds.most_common():
        print(f"{secs:8.1f} {name}")


if __name__ == "__main__":
    main()
