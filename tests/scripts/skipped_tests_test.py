#!/usr/bin/env python3
"""The test command's list of skipped tests, read from gtest XML reports as gtest 1.12 writes them."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "skipped_tests.py"

HEAD = '<?xml version="1.0" encoding="UTF-8"?>\n<testsuites tests="9" name="AllTests">\n'
TAIL = "</testsuites>\n"


def suite(name, cases):
    return f'  <testsuite name="{name}" tests="{len(cases)}">\n' + "".join(cases) + "  </testsuite>\n"


def skipped(suite_name, name, message):
    return (f'    <testcase name="{name}" file="t.cpp" line="2" status="run" result="skipped" classname="{suite_name}">\n'
            f'      <skipped message="{message}"><![CDATA[...]]></skipped>\n    </testcase>\n')


def completed(suite_name, name, failure=""):
    body = f'      <failure message="{failure}" type=""><![CDATA[...]]></failure>\n' if failure else ""
    return (f'    <testcase name="{name}" file="t.cpp" line="5" status="run" result="completed" classname="{suite_name}">\n'
            f"{body}    </testcase>\n")


def run(reports):
    with tempfile.TemporaryDirectory() as folder:
        for name, text in reports.items():
            (pathlib.Path(folder) / name).write_text(text)
        done = subprocess.run([sys.executable, str(SCRIPT), folder], capture_output=True, text=True, check=True)
        return done.stdout.splitlines()


class SkippedList(unittest.TestCase):
    def test_reasons(self):
        cases = [
            # (message gtest wrote, reason listed)
            ("t.cpp:2&#x0A;mounting the small disk needs root", "mounting the small disk needs root"),
            ("t.cpp:2&#x0A;", "(no reason given)"),
            ("t.cpp:2&#x0A;no mount: &lt;mount&gt; &amp; &quot;ro&quot;&#x0A;second line",
             'no mount: <mount> & "ro" second line'),
            ("a reason without a place", "a reason without a place"),
        ]
        for message, reason in cases:
            with self.subTest(message=message):
                lines = run({"x.shard0.xml": HEAD + suite("Disk", [skipped("Disk", "Full", message)]) + TAIL})
                self.assertEqual(lines, ["1 tests skipped", f"skipped: Disk.Full: {reason}"])

    def test_only_skipped_cases_across_reports(self):
        shard0 = HEAD + suite("A", [completed("A", "Passes"), skipped("A", "Child", "t.cpp:9&#x0A;runs only as a child")]) + TAIL
        shard1 = HEAD + suite("B", [completed("B", "Fails", failure="t.cpp:5&#x0A;1 != 2"),
                                    skipped("B", "Root", "t.cpp:3&#x0A;needs root")]) + TAIL
        # The same case skipped for the same reason in two runs of its program is listed once.
        again = HEAD + suite("A", [skipped("A", "Child", "t.cpp:9&#x0A;runs only as a child")]) + TAIL
        lines = run({"a.shard0.xml": shard0, "a.shard1.xml": shard1, "a.widget-views.xml": again})
        self.assertEqual(lines, ["2 tests skipped", "skipped: A.Child: runs only as a child",
                                 "skipped: B.Root: needs root"])

    def test_unreadable_report_is_named(self):
        # A program killed while writing its report leaves it cut short.
        cut = HEAD + suite("A", [skipped("A", "Root", "t.cpp:3&#x0A;needs root")])[:40]
        whole = HEAD + suite("C", [skipped("C", "Mount", "t.cpp:3&#x0A;no mount rights")]) + TAIL
        lines = run({"a.shard0.xml": cut, "c.shard0.xml": whole})
        self.assertEqual(lines[:2], ["1 tests skipped", "skipped: C.Mount: no mount rights"])
        self.assertEqual(len(lines), 3)
        self.assertTrue(lines[2].startswith("no skip list from a.shard0.xml"), lines[2])

    def test_no_reports(self):
        self.assertEqual(run({}), ["0 tests skipped"])


if __name__ == "__main__":
    unittest.main()
