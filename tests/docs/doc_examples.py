#!/usr/bin/env python3
"""The code examples of README.md and docs/integration.md, taken from the
documents themselves so that what is tested is what an integrator reads.

Every fenced block in one of the languages of LANGUAGES must be announced by
the line right before it: "<!-- example: NAME -->" (the examples stage runs
or checks it by that name) or "<!-- not run: why -->".

  doc_examples.py extract OUTDIR   writes each example as OUTDIR/NAME.EXT and
                                   lists the names; fails on a block without
                                   its line, or a name given twice
  doc_examples.py same-arguments   checks that the C# start example passes
                                   the arguments of the C++ one
"""
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
DOCS = ["README.md", os.path.join("docs", "integration.md")]
LANGUAGES = {"cpp": "cpp", "csharp": "cs", "javascript": "js", "python": "py", "sh": "sh"}
MARK = re.compile(r"^<!-- (example: ([a-z0-9-]+)|not run: .+) -->$")


def examples():
    """{name: (language, text, "file:line")}; exits naming every unmarked block."""
    found, problems = {}, []
    for doc in DOCS:
        with open(os.path.join(ROOT, doc), encoding="utf-8") as f:
            lines = f.read().split("\n")
        i = 0
        while i < len(lines):
            m = re.match(r"^```(\S*)\s*$", lines[i])
            if not m:
                i += 1
                continue
            language, start = m.group(1), i
            end = next((j for j in range(i + 1, len(lines)) if lines[j].startswith("```")), len(lines))
            i = end + 1
            if language not in LANGUAGES:
                continue
            mark = MARK.match(lines[start - 1]) if start > 0 else None
            where = "%s:%d" % (doc, start + 1)
            if not mark:
                problems.append("%s: a %s block without \"<!-- example: NAME -->\" or \"<!-- not run: why -->\" "
                                "on the line before it" % (where, language))
            elif mark.group(2):
                name = mark.group(2)
                if name in found:
                    problems.append("%s: the example name %s is also used at %s" % (where, name, found[name][2]))
                found[name] = (language, "\n".join(lines[start + 1:end]) + "\n", where)
    if problems:
        sys.exit("\n".join(problems))
    return found


def cpp_literal(text):
    """The value of a C++ string literal's body."""
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), text)


def crt_split(line):
    """Splits a command line as the Windows C runtime does for argv[1:]."""
    args, arg, quoted, i, have = [], "", False, 0, False
    while i < len(line):
        c = line[i]
        if c == "\\":
            n = 0
            while i < len(line) and line[i] == "\\":
                n, i = n + 1, i + 1
            if i < len(line) and line[i] == '"':
                arg += "\\" * (n // 2)
                if n % 2:
                    arg, i = arg + '"', i + 1
            else:
                arg += "\\" * n
            have = True
            continue
        if c == '"':
            quoted, have = not quoted, True
        elif c in " \t" and not quoted:
            if have:
                args.append(arg)
            arg, have = "", False
        else:
            arg, have = arg + c, True
        i += 1
    if have:
        args.append(arg)
    return args


def same_arguments(found):
    """The C++ command line's arguments and the C# ArgumentList's, the
    process id and the digest compared by their keys only."""
    cpp = found["start-cpp"][1]
    m = re.search(r"std::wstring cmd = (.*?);", cpp, re.S)
    literals = "".join(cpp_literal(x) for x in re.findall(r'L"((?:[^"\\]|\\.)*)"', m.group(1)))
    cpp_args = crt_split(literals)[1:]
    cs = found["start-csharp"][1]
    cs_args = []
    for verbatim, plain in re.findall(r'ArgumentList\.Add\((?:@"((?:[^"]|"")*)"|"((?:[^"\\]|\\.)*)")', cs):
        cs_args.append(verbatim.replace('""', '"') if verbatim else cpp_literal(plain))
    key = lambda a: a if not a.startswith(("waitpid:", "sha256:")) else a.split(":")[0] + ":"
    a, b = [key(x) for x in cpp_args], [key(x) for x in cs_args]
    if a != b:
        sys.exit("the C# start example (%s) passes other arguments than the C++ one (%s):\n  C++: %s\n  C#:  %s"
                 % (found["start-csharp"][2], found["start-cpp"][2], a, b))
    print("the C# and C++ start examples pass the same %d arguments" % len(a))


def main():
    found = examples()
    if len(sys.argv) == 3 and sys.argv[1] == "extract":
        os.makedirs(sys.argv[2], exist_ok=True)
        for name, (language, text, where) in sorted(found.items()):
            with open(os.path.join(sys.argv[2], name + "." + LANGUAGES[language]), "w", encoding="utf-8") as f:
                f.write(text)
            print("%s %s" % (name, where))
    elif len(sys.argv) == 2 and sys.argv[1] == "same-arguments":
        same_arguments(found)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
