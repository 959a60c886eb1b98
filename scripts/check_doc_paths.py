#!/usr/bin/env python3
"""Checks that every file or folder path written in backticks in README.md and CONTRIBUTING.md exists.

What counts as a path: the text of an inline code span (outside fenced code blocks) that
contains a "/" or ends in one of PATH_EXTENSIONS, and is none of these:
  - text with white space (a command line), or with any of  $ : " ' ( ) { } < > * = , ;
    (variables such as $TMPDIR/..., addresses such as 127.0.0.1:15108, names with ::,
    JSON, calls, placeholders such as <folder>, globs, options);
  - text starting with "/" (a path of the system, such as /proc/self/exe) or "-" (an option);
  - a path whose first folder is build or build-* (a build output: which build directory
    the reader uses is theirs to choose, so these are not checked).

Where a path counts as existing: under one of ROOTS (the repository root, src/, tavrin/src/,
tests/, tools/), as the documents name source folders relative to src/. A path ending in "/"
must be a folder there. A path with no extension also counts when <path>.cpp exists: a
program named after its one source file (bench/live_bench).

Each missing path is reported with its file and line; the exit code is then 1.

Usage: check_doc_paths.py [--root DIR]
"""

import argparse
import os
import re
import sys

DOCUMENTS = ("README.md", "CONTRIBUTING.md")
ROOTS = ("", "src", os.path.join("tavrin", "src"), "tests", "tools")
PATH_EXTENSIONS = (".hpp", ".cpp", ".h", ".md", ".py", ".sh", ".txt", ".toml", ".dict", ".so", ".supp",
                   ".proto", ".cmake", ".json", ".vhd")
NOT_A_PATH_RE = re.compile(r"""[\s$:"'(){}<>*=,;]""")
BUILD_RE = re.compile(r"^(\./)?build(-[^/]*)?(/|$)")
FENCE_RE = re.compile(r"^\s*(```|~~~)")
# An inline code span: a run of backticks, text, the same run (it may span lines).
CODE_SPAN_RE = re.compile(r"(`+)(.+?)(?<!`)\1(?!`)", re.S)


def code_spans(text):
    """(line number, text) of every inline code span outside fenced code blocks."""
    lines = text.split("\n")
    fenced = False
    kept = []
    for line in lines:
        if FENCE_RE.match(line):
            fenced = not fenced
            kept.append("")
        else:
            kept.append("" if fenced else line)
    prose = "\n".join(kept)
    for m in CODE_SPAN_RE.finditer(prose):
        yield prose.count("\n", 0, m.start()) + 1, m.group(2).strip()


def looks_like_path(span):
    if not span or NOT_A_PATH_RE.search(span) or span.startswith(("/", "-")):
        return False
    if BUILD_RE.match(span):
        return False
    return "/" in span or span.endswith(PATH_EXTENSIONS)


def exists(root, path):
    folder = path.endswith("/")
    relative = os.path.normpath(path)
    for base in ROOTS:
        candidate = os.path.join(root, base, relative)
        if folder:
            if os.path.isdir(candidate):
                return True
        elif os.path.exists(candidate):
            return True
        elif not os.path.splitext(relative)[1] and os.path.isfile(candidate + ".cpp"):
            return True
    return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    args = parser.parse_args()
    root = os.path.abspath(args.root)

    checked = 0
    missing = []
    for document in DOCUMENTS:
        with open(os.path.join(root, document), encoding="utf-8") as f:
            text = f.read()
        for line, span in code_spans(text):
            if not looks_like_path(span):
                continue
            checked += 1
            if not exists(root, span):
                missing.append("%s:%d: `%s` does not exist" % (document, line, span))

    print("%d paths checked in %s, %d missing" % (checked, " and ".join(DOCUMENTS), len(missing)))
    if missing:
        print("FAILED (paths are looked up from the repository root, src/, tavrin/src/, tests/ and tools/):",
              file=sys.stderr)
        for m in missing:
            print("  " + m, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
