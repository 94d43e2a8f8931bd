#!/usr/bin/env python3
"""Checks that docs/integration.md lists every log line the program writes,
once, with its level, and no line the program no longer writes.

A log line is the format text of a logger's Write call given as a string
literal (its level is the call's), or any other wide string literal of the
product's sources that holds Hangul or ends in "Error Code : %d": the texts
that tables of steps hand to Write. The table is the one under the heading
"### Every log line" in docs/integration.md, one row per line:

    | Level | `format as the code writes it` | meaning |

Usage: check_log_lines.py [SOURCE_ROOT]; exits 1 and names every difference.
"""
import os
import re
import sys

SOURCE_FOLDERS = ["driver", "fsutil", "guards", "logging", "platform", "trust"]
DOC = os.path.join("docs", "integration.md")
HEADING = "### Every log line"
LEVELS = {"Trace", "Information", "Error", "Warning", "Debug", "Diagnostic", "Fatal"}


def tokens(text):
    """Yields (kind, value, line) for the tokens that matter: wide and narrow
    string literals (value unescaped), identifiers and punctuation; comments,
    character literals and white space are skipped."""
    i, line, n = 0, 1, len(text)
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
        elif c.isspace():
            i += 1
        elif text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
        elif c == '"' or (c in "LuU" and text.startswith('"', i + 1)) or text.startswith('u8"', i):
            wide = c == "L"
            i = text.index('"', i) + 1
            start_line, value = line, []
            while i < n and text[i] != '"':
                if text[i] == "\\" and i + 1 < n:
                    esc = text[i + 1]
                    value.append({"n": "\n", "t": "\t", "r": "\r", "0": "\0"}.get(esc, esc))
                    i += 2
                else:
                    if text[i] == "\n":
                        line += 1
                    value.append(text[i])
                    i += 1
            i += 1
            yield ("wide" if wide else "narrow", "".join(value), start_line)
        elif c == "'":
            i += 1
            while i < n and text[i] != "'":
                i += 2 if text[i] == "\\" else 1
            i += 1
        elif c.isalnum() or c == "_":
            j = i
            while j < n and (text[j].isalnum() or text[j] == "_"):
                j += 1
            yield ("name", text[i:j], line)
            i = j
        else:
            yield ("punct", c, line)
            i += 1


def literal_runs(toks):
    """Merges adjacent string literals into one, as the compiler does."""
    out = []
    for tok in toks:
        if tok[0] in ("wide", "narrow") and out and out[-1][0] == tok[0]:
            out[-1] = (tok[0], out[-1][1] + tok[1], out[-1][2])
        else:
            out.append(tok)
    return out


def is_log_text(value):
    return re.search("[\uac00-\ud7a3]", value) is not None or value.endswith("Error Code : %d")


def lines_in_code(root):
    """{format: (level or None, "file:line")} of every log line in the sources."""
    found = {}
    for folder in SOURCE_FOLDERS:
        for dirpath, _, names in os.walk(os.path.join(root, folder)):
            for name in sorted(names):
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8") as f:
                    toks = literal_runs(tokens(f.read()))
                where = lambda tok: "%s:%d" % (os.path.relpath(path, root), tok[2])
                direct = set()
                for k in range(len(toks) - 6):
                    # Write ( LogLevel :: Level , L"..."
                    t = toks[k:k + 7]
                    if (t[0][1] == "Write" and t[1][1] == "(" and t[2][1] == "LogLevel" and t[3][1] == ":" and
                            t[4][1] == ":" and t[5][0] == "name" and t[6][1] == "," and k + 7 < len(toks) and
                            toks[k + 7][0] == "wide"):
                        fmt = toks[k + 7]
                        direct.add(k + 7)
                        level = t[5][1]
                        prior = found.get(fmt[1])
                        if prior is None or prior[0] is None:
                            found[fmt[1]] = (level, where(fmt))
                for k, tok in enumerate(toks):
                    if tok[0] == "wide" and k not in direct and is_log_text(tok[1]) and tok[1] not in found:
                        found[tok[1]] = (None, where(tok))
    return found


def lines_in_doc(root):
    """[(level, format, meaning, line number)] of the table's rows."""
    path = os.path.join(root, DOC)
    with open(path, encoding="utf-8") as f:
        text = f.read().split("\n")
    try:
        start = next(i for i, l in enumerate(text) if l.strip() == HEADING)
    except StopIteration:
        sys.exit("%s: no heading \"%s\" with the table of log lines" % (DOC, HEADING))
    rows = []
    for i in range(start + 1, len(text)):
        l = text[i]
        if l.startswith("#"):
            break
        m = re.match(r"^\|\s*(\w+)\s*\|\s*`([^`]*)`\s*\|(.*)\|\s*$", l)
        if m and m.group(1) in LEVELS:
            rows.append((m.group(1), m.group(2), m.group(3).strip(), i + 1))
    return rows


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    code = lines_in_code(root)
    doc = lines_in_doc(root)
    problems = []
    seen = {}
    for level, fmt, meaning, number in doc:
        if fmt in seen:
            problems.append("%s:%d: `%s` is listed twice (also on line %d): keep one row" % (DOC, number, fmt, seen[fmt]))
            continue
        seen[fmt] = number
        if not meaning:
            problems.append("%s:%d: `%s` has no meaning in English" % (DOC, number, fmt))
        if fmt not in code:
            problems.append("%s:%d: the table lists `%s`, which no source writes: remove the row, or spell it as "
                            "the code does" % (DOC, number, fmt))
        elif code[fmt][0] is not None and code[fmt][0] != level:
            problems.append("%s:%d: `%s` is listed as %s, but %s writes it as %s" %
                            (DOC, number, fmt, level, code[fmt][1], code[fmt][0]))
    for fmt, (level, where) in sorted(code.items(), key=lambda item: item[1][1]):
        if fmt not in seen:
            problems.append("%s: the log line `%s` is missing from the table under \"%s\" in %s; add the row\n"
                            "    | %s | `%s` | <what it means, in English> |" %
                            (where, fmt, HEADING, DOC, level or "Trace or Error", fmt))
    for p in problems:
        print(p)
    print("log lines in the sources: %d, rows in the table: %d, problems: %d" % (len(code), len(doc), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
