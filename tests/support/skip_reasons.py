#!/usr/bin/env python3
"""Prints why each test that ctest skipped was skipped, from its JUnit report
(ctest --output-junit): ctest itself shows only "***Skipped".

A GoogleTest test's reason is the message after its "Skipped" line; any
other test's is the last line it printed before it stopped.

Usage: skip_reasons.py JUNIT_FILE
"""
import sys
import xml.etree.ElementTree as ElementTree


def reason(output):
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            message = []
            for following in lines[i + 1:]:
                if following.startswith("[  SKIPPED ]"):
                    break
                message.append(following)
            return " ".join(message) or "(no reason given)"
    return lines[-1] if lines else "(no output)"


def main():
    try:
        tree = ElementTree.parse(sys.argv[1])
    except (OSError, ElementTree.ParseError) as failure:
        print(f"cannot read the test report {sys.argv[1]}: {failure}", file=sys.stderr)
        return 1
    skipped = [case for case in tree.iter("testcase") if case.find("skipped") is not None]
    if skipped:
        print(f"\n{len(skipped)} test{'s' if len(skipped) != 1 else ''} skipped:")
        for case in skipped:
            print(f"  {case.get('name')}: {reason(case.findtext('system-out') or '')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
