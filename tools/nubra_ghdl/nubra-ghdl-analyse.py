#!/usr/bin/python3 -IS
"""Simulator executable stand-in, its analysis: bin/nubra-ghdl runs this
script for every mode but -r, which it handles itself (so that a run pays no
interpreter start-up), with the arguments it was given.

Compiling (first argument -a): creates the --workdir= directory, runs
`ghdl -a` with the same arguments, rewrites GHDL's error lines
`FILE:LINE:COL: message` into `FILE:LINE:COL:error: message`, turns the column
of every diagnostic (GHDL counts bytes, and a tab as up to 8) into the column
of the character on that line of the source file (every other line passes
unchanged) and ends with GHDL's exit code.

See README.md beside this file for the command lines.
"""

# No site packages; analysis imports what it needs when it starts.
import os
import shutil
import sys

# GHDL 2.0 writes an analysis error with a blank and no severity word after the
# column; warnings and notes carry ":warning:" / ":note:" without a blank.
DIAGNOSTIC_LINE = rb"^(.+?):(\d+):(\d+):( |warning:|note:)(.*)$"

# GHDL's columns count bytes and take a tab to the next multiple of 8 (plus one).
TAB_STOP = 8


def ghdl_program():
    found = os.environ.get("NUBRA_GHDL_GHDL") or shutil.which("ghdl") or "/usr/bin/ghdl"
    return found


class SourceColumns:
    """Turns GHDL's column on a line of a source file into the column of the
    character it points at (counted from 1; a tab is one column). Each file is
    read once; a line that cannot be read keeps GHDL's column."""

    def __init__(self):
        self._files = {}

    def _lines(self, path):
        if path not in self._files:
            try:
                with open(path, "rb") as f:
                    self._files[path] = f.read().split(b"\n")
            except (OSError, ValueError):
                self._files[path] = None
        return self._files[path]

    def character_column(self, path, line, column):
        lines = self._lines(path)
        if lines is None or not 1 <= line <= len(lines):
            return column
        text = lines[line - 1]
        ghdl = 1
        for offset, byte in enumerate(text):
            after = ((ghdl - 1) // TAB_STOP + 1) * TAB_STOP + 1 if byte == 9 else ghdl + 1
            if column < after:
                # The character that holds this byte; a byte that is not UTF-8 counts as one.
                return len(text[:offset + 1].decode("utf-8", "replace"))
            ghdl = after
        return len(text.decode("utf-8", "replace")) + 1 + (column - ghdl)


def rewrite_line(line, columns, diagnostic):
    """One line of GHDL's output (bytes, with its line end) in the server's form:
    an error gets the ":error:" marker, and every diagnostic the character
    column of its source line. `diagnostic`: DIAGNOSTIC_LINE compiled."""
    match = diagnostic.match(line)
    if not match:
        return line
    path, line_number, column, marker, rest = match.groups()
    column = columns.character_column(os.fsdecode(path), int(line_number), int(column))
    if marker == b" ":
        marker, rest = b"error:", b" " + rest
    return b"%s:%s:%d:%s%s" % (path, line_number, column, marker, rest)


def fail(message, code=2):
    sys.stderr.write("nubra-ghdl: %s\n" % message)
    sys.stderr.flush()
    return code


def analyse(args):
    import re
    import subprocess
    for arg in args:
        if arg.startswith("--workdir="):
            try:
                os.makedirs(arg[len("--workdir="):], exist_ok=True)
            except OSError as e:
                return fail("cannot create work directory: %s" % e)
    try:
        child = subprocess.Popen([ghdl_program(), "-a"] + args, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    except OSError as e:
        return fail("cannot start ghdl: %s" % e, 127)
    out = sys.stdout.buffer
    columns = SourceColumns()
    diagnostic = re.compile(DIAGNOSTIC_LINE, re.DOTALL)
    for line in child.stdout:
        out.write(rewrite_line(line, columns, diagnostic))
        out.flush()
    code = child.wait()
    return code if code >= 0 else 128 - code


def main(argv):
    if not argv:
        return fail("usage: nubra-ghdl -a [ghdl analysis arguments] | -r [ghdl run arguments]")
    mode, rest = argv[0], argv[1:]
    if mode == "-a":
        return analyse(rest)
    return fail("unknown mode %r: expected -a or -r" % mode)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
