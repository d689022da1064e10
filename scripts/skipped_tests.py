#!/usr/bin/env python3
"""Lists the tests that skipped, and why, from the XML reports the test programs wrote.

Usage: skipped_tests.py FOLDER. Every *.xml file in FOLDER is a gtest report (--gtest_output=xml);
each skipped case is printed as "skipped: Suite.Test: reason", once per distinct reason. A report
that cannot be read is named, so a missing list is never mistaken for "nothing skipped".
"""

import pathlib
import re
import sys
import xml.etree.ElementTree as ElementTree

# gtest puts the place of the skip ("file.cpp:42") on the message's first line.
_PLACE = re.compile(r"^\S+:\d+$")


def reason_of(message):
    lines = [line.strip() for line in message.splitlines()]
    if lines and _PLACE.match(lines[0]):
        lines = lines[1:]
    text = " ".join(line for line in lines if line)
    return text or "(no reason given)"


def skipped_in(report):
    """(Suite.Test, reason) for every skipped case of one report."""
    found = []
    for case in ElementTree.parse(report).getroot().iter("testcase"):
        skip = case.find("skipped")
        if case.get("result") != "skipped" and skip is None:
            continue
        name = f"{case.get('classname', '')}.{case.get('name', '')}"
        found.append((name, reason_of(skip.get("message", "") if skip is not None else "")))
    return found


def main(argv):
    if len(argv) != 2:
        print(f"usage: {argv[0]} FOLDER", file=sys.stderr)
        return 2
    folder = pathlib.Path(argv[1])
    skipped = set()
    unreadable = []
    for report in sorted(folder.glob("*.xml")):
        try:
            skipped.update(skipped_in(report))
        except (ElementTree.ParseError, OSError) as error:
            unreadable.append(f"{report.name} ({error})")
    print(f"{len(skipped)} tests skipped")
    for name, reason in sorted(skipped):
        print(f"skipped: {name}: {reason}")
    for report in unreadable:
        print(f"no skip list from {report}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
