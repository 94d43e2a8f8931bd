#!/usr/bin/env python3
"""Checks that the table of outcomes in docs/integration.md (the heading
"#### Every outcome: exit code, step and error code") has every exit code of
the ExitCode enumeration and every step the sources give an outcome, and
nothing else. The steps in the sources: the first text of each FileStep
table row, the step of each Outcome::Failure, each text assigned to strStep,
and "done".

Usage: check_outcomes.py [SOURCE_ROOT]; exits 1 and names every difference.
"""
import glob
import os
import re
import sys

DOC = os.path.join("docs", "integration.md")
HEADING = "#### Every outcome: exit code, step and error code"


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    code_steps, code_exits = {"done": "the success of every run"}, {}
    for path in sorted(glob.glob(os.path.join(root, "driver", "*.cpp")) + glob.glob(os.path.join(root, "driver", "*.h"))):
        text = open(path, encoding="utf-8").read()
        where = os.path.relpath(path, root)
        for pattern in (r'const FileStep k\w+ = \{L"(\w+)"', r'Outcome::Failure\(\s*\w+,\s*L"(\w+)"',
                        r'strStep = L"(\w+)"'):
            for m in re.finditer(pattern, text):
                code_steps.setdefault(m.group(1), "%s:%d" % (where, text.count("\n", 0, m.start()) + 1))
        for m in re.finditer(r"\bkExit\w+ = (\d+),", text):
            code_exits.setdefault(int(m.group(1)), "%s:%d" % (where, text.count("\n", 0, m.start()) + 1))
    lines = open(os.path.join(root, DOC), encoding="utf-8").read().split("\n")
    try:
        start = next(i for i, l in enumerate(lines) if l.strip() == HEADING)
    except StopIteration:
        sys.exit("%s: no heading \"%s\" with the table of outcomes" % (DOC, HEADING))
    doc_steps, doc_exits = {}, {}
    for i in range(start + 1, len(lines)):
        if lines[i].startswith("#"):
            break
        m = re.match(r"^\|\s*([\d, or]+?)\s*\|\s*`(\w+)`\s*\|", lines[i])
        if not m:
            continue
        doc_steps.setdefault(m.group(2), i + 1)
        for n in re.findall(r"\d+", m.group(1)):
            doc_exits.setdefault(int(n), i + 1)
    problems = []
    for step, where in sorted(code_steps.items()):
        if step not in doc_steps:
            problems.append("%s: the step `%s` is missing from the table under \"%s\" in %s" % (where, step, HEADING, DOC))
    for step, number in sorted(doc_steps.items()):
        if step not in code_steps:
            problems.append("%s:%d: the table lists the step `%s`, which no source gives" % (DOC, number, step))
    for code, where in sorted(code_exits.items()):
        if code not in doc_exits:
            problems.append("%s: exit code %d is missing from the table under \"%s\" in %s" % (where, code, HEADING, DOC))
    for code, number in sorted(doc_exits.items()):
        if code not in code_exits:
            problems.append("%s:%d: the table lists exit code %d, which the ExitCode enumeration lacks" % (DOC, number, code))
    for p in problems:
        print(p)
    print("steps in the sources: %d, exit codes: %d; problems: %d" % (len(code_steps), len(code_exits), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
