"""The VUnit stand-in's project object: libraries and source files, test
discovery, compile order, and the compile and run commands that it reports
to the server's collectors (nubra_tb).

It never writes to standard output and never starts a process: the server runs
every command that it hands out. Its own files live under the output path:

  nubra-ghdl/libraries/<library>/       GHDL work directory of each library
  nubra-ghdl/compile/<library>/<file>   one compiler output file per source file
  nubra-ghdl/compiled.json              what was compiled, for incremental compiles
  test_output/<test>/output.txt         one simulator output file per test
  test_output/results.txt               the results of the last run and its verdict
"""

import fnmatch
import glob
import hashlib
import json
import os
import re
from pathlib import Path

from vunit import vhdl_parser

_SIMULATOR = "nubra-ghdl"
_COMPILE_FLAGS = _SIMULATOR + ".a_flags"
_ELAB_FLAGS = _SIMULATOR + ".elab_flags"
_STANDARDS = {"93": "93c", "2002": "02", "2008": "08"}
_IDENTIFIER = re.compile(r"^[A-Za-z](?:_?[A-Za-z0-9])*$")
_BUILTIN_LIBRARY = "vunit_lib"
_BUILTIN_FILES = ("run_pkg.vhd", "vunit_context.vhd")
_RUNNER_CFG = "runner_cfg"
# The line that test_runner_cleanup (vhdl/run_pkg.vhd) writes: a run passed only
# when its output holds it.
_SUITE_DONE = b"vunit_lib.run_pkg: test suite done"


def _parse_argv(argv):
    """The options that the stand-in understands; anything else is refused."""
    options = {"output_path": "vunit_out", "simulator": _SIMULATOR, "color": True, "minimal": False}
    args = list(argv)
    i = 0
    while i < len(args):
        arg = args[i]
        if not isinstance(arg, str):
            raise TypeError("command-line arguments must be str, not %s" % type(arg).__name__)
        if arg == "--no-color":
            options["color"] = False
        elif arg == "--minimal":
            options["minimal"] = True
        elif arg in ("--output-path", "-o", "--" + _SIMULATOR):
            if i + 1 >= len(args):
                raise ValueError("argument %s: expected one argument" % arg)
            key = "simulator" if arg == "--" + _SIMULATOR else "output_path"
            options[key] = args[i + 1]
            i += 1
        elif arg.startswith("--output-path="):
            options["output_path"] = arg.split("=", 1)[1]
        elif arg.startswith("--" + _SIMULATOR + "="):
            options["simulator"] = arg.split("=", 1)[1]
        else:
            raise ValueError("unrecognized argument: %s" % arg)
        i += 1
    return options


def _string_list(value, what):
    if isinstance(value, str) or not isinstance(value, (list, tuple)):
        raise TypeError("%s must be a list of str, not %s" % (what, type(value).__name__))
    for item in value:
        if not isinstance(item, str):
            raise TypeError("%s must be a list of str, but holds %s" % (what, type(item).__name__))
    return list(value)


def _safe_name(text):
    short = re.sub(r"[^A-Za-z0-9_.-]", "_", text)[:80]
    return "%s_%s" % (short, hashlib.sha1(text.encode("utf-8", "surrogateescape")).hexdigest()[:8])


def _reached_cleanup(output_file):
    """Whether the simulator's output holds the line of the runner's cleanup.
    Read in pieces, so that an output of any size costs little memory."""
    line = b"\n" + _SUITE_DONE + b"\n"
    try:
        with open(output_file, "rb") as f:
            carry = b"\n"  # the file's start is a line start
            while True:
                chunk = f.read(1 << 16)
                data = carry + (chunk if chunk else b"\n")  # so is its end
                if line in data.replace(b"\r\n", b"\n"):
                    return True
                if not chunk:
                    return False
                carry = data[-len(line):]
    except OSError:
        return False


class SourceFile:
    def __init__(self, path, library, builtin):
        self.name = str(path)
        self.path = Path(path)
        self.library = library
        self.builtin = builtin

    def read(self):
        return self.path.read_text(encoding="utf-8", errors="replace")

    def __repr__(self):
        return "SourceFile(%r, %r)" % (self.name, self.library.name)


class Library:
    """A VHDL library of the project."""

    def __init__(self, project, name, builtin=False):
        self._project = project
        self.name = name
        self.builtin = builtin
        self._files = []

    def add_source_files(self, pattern, **_ignored):
        """Adds the files that each glob pattern matches; a pattern that matches
        no file is an error. Takes one pattern or a list of them."""
        patterns = [pattern] if isinstance(pattern, (str, os.PathLike)) else list(pattern)
        added = []
        for p in patterns:
            text = os.fspath(p)
            matches = sorted(glob.glob(text, recursive=True)) if glob.has_magic(text) else (
                [text] if os.path.isfile(text) else [])
            matches = [m for m in matches if os.path.isfile(m)]
            if not matches:
                raise ValueError("Pattern '%s' didn't match any file" % text)
            for m in matches:
                added.append(self.add_source_file(m))
        return added

    def add_source_file(self, file_name, **_ignored):
        path = Path(os.path.abspath(os.fspath(file_name)))
        if not path.is_file():
            raise ValueError("File %r does not exist" % str(file_name))
        for existing in self._files:
            if existing.path == path:
                return existing
        source = SourceFile(path, self, self.builtin)
        self._files.append(source)
        return source

    def get_source_files(self):
        return list(self._files)


class TestLocation:
    def __init__(self, file_name, offset):
        self.file_name = file_name
        self.offset = offset


class Test:
    def __init__(self, name, file_name, offset):
        self.name = name
        self.location = TestLocation(file_name, offset)


class TestBench:
    """One testbench's tests: full names in file order and a Test per name."""

    def __init__(self, library, entity, source, tests):
        self.name = "%s.%s" % (library, entity)
        self.library_name = library
        self.entity_name = entity
        self.source = source
        self.test_names = []
        self.test_information = {}
        for short_name, offset in tests:
            full = "%s.%s" % (self.name, short_name)
            self.test_names.append(full)
            self.test_information[full] = Test(full, source.name, offset)
        self.short_names = dict(zip(self.test_names, (t for t, _ in tests)))


class _Run:
    def __init__(self, bench, short_name, output_file):
        self.bench = bench
        self.short_name = short_name
        self.output_file = output_file
        self.passed = None


class VUnit:
    """A VHDL project: libraries, source files and tests."""

    def __init__(self, options, vhdl_standard):
        if vhdl_standard not in _STANDARDS:
            raise ValueError("Unknown VHDL standard %r: expected one of %s" % (vhdl_standard, ", ".join(_STANDARDS)))
        self._std = _STANDARDS[vhdl_standard]
        self._output_path = Path(os.path.abspath(options["output_path"]))
        self._simulator = options["simulator"]
        self._libraries = {}  # lower-case name -> Library, in the order added
        self._compile_flags = []
        self._elab_flags = []
        self._run = None  # test name -> _Run, for the current run
        self._aborted = False

    @classmethod
    def from_argv(cls, argv=None, vhdl_standard="2008"):
        """A project configured from command-line arguments."""
        if argv is None:
            import sys
            argv = sys.argv[1:]
        return cls(_parse_argv(argv), vhdl_standard)

    # --- libraries and files -------------------------------------------------------

    def add_vhdl_builtins(self):
        """Adds the library vunit_lib with the test runner package."""
        if _BUILTIN_LIBRARY in self._libraries:
            return
        library = Library(self, _BUILTIN_LIBRARY, builtin=True)
        self._libraries[_BUILTIN_LIBRARY] = library
        here = Path(__file__).resolve().parent / "vhdl"
        for name in _BUILTIN_FILES:
            library.add_source_file(here / name)

    def add_com(self):
        """The stand-in has no communication library; nothing is added."""

    def add_osvvm(self):
        """The stand-in ships no OSVVM; nothing is added."""

    def add_library(self, library_name, **_ignored):
        if not isinstance(library_name, str):
            raise TypeError("library name must be str, not %s" % type(library_name).__name__)
        if not _IDENTIFIER.match(library_name) or library_name.lower() == "work":
            raise ValueError("Library name %r is not a valid VHDL library name" % library_name)
        key = library_name.lower()
        if key in self._libraries:
            raise ValueError("Library %r already added" % library_name)
        library = Library(self, library_name)
        self._libraries[key] = library
        return library

    def library(self, library_name):
        try:
            return self._libraries[library_name.lower()]
        except KeyError:
            raise KeyError("Library %r does not exist" % library_name) from None

    def get_libraries(self):
        return list(self._libraries.values())

    def set_compile_option(self, name, value, **_ignored):
        if name != _COMPILE_FLAGS:
            raise ValueError("Unknown compile option %r" % name)
        self._compile_flags = _string_list(value, name)

    def set_sim_option(self, name, value, **_ignored):
        if name != _ELAB_FLAGS:
            raise ValueError("Unknown simulation option %r" % name)
        self._elab_flags = _string_list(value, name)

    # --- scanning ------------------------------------------------------------------

    def _files(self):
        return [f for lib in self._libraries.values() for f in lib.get_source_files()]

    def _scan(self):
        """Each source file with what it declares and references."""
        return [(f, vhdl_parser.scan(f.read())) for f in self._files()]

    def _library_dir(self, library):
        return self._output_path / _SIMULATOR / "libraries" / library.name.lower()

    def _compile_output(self, source):
        return (self._output_path / _SIMULATOR / "compile" / source.library.name.lower()
                / ("%s.txt" % _safe_name(source.path.name + ":" + source.name)))

    def _search_flags(self):
        return ["-P%s" % self._library_dir(lib) for lib in self._libraries.values()]

    def _compile_order(self, scanned):
        """Source files, each after the files that declare what it uses."""
        providers = {}
        for source, design in scanned:
            for unit in design.provides:
                providers.setdefault((source.library.name.lower(), unit), source)
        dependencies = {}
        for source, design in scanned:
            deps = []
            for lib, unit in sorted(design.references):
                key = (source.library.name.lower() if lib == "work" else lib, unit)
                provider = providers.get(key)
                if provider is not None and provider is not source and provider not in deps:
                    deps.append(provider)
            dependencies[source] = deps

        order = []
        state = {}  # source -> "visiting" | "done"

        def visit(source, path):
            mark = state.get(source)
            if mark == "done":
                return
            if mark == "visiting":
                cycle = path[path.index(source):] + [source]
                raise RuntimeError("Found circular dependency: " + " -> ".join(s.name for s in cycle))
            state[source] = "visiting"
            for dep in dependencies[source]:
                visit(dep, path + [source])
            state[source] = "done"
            order.append(source)

        for source, _ in scanned:
            visit(source, [])
        return order, dependencies

    def _testbenches(self, scanned):
        benches = []
        for source, design in scanned:
            if source.builtin:
                continue
            for entity in design.entities:
                name = entity.name.lower()
                if not (name.startswith("tb_") or name.endswith("_tb")) or _RUNNER_CFG not in entity.generics:
                    continue
                tests = []
                seen = set()
                for test, offset in entity.tests:
                    if test not in seen:
                        seen.add(test)
                        tests.append((test, offset))
                if not tests:
                    tests = [("all", entity.offset)]
                benches.append(TestBench(source.library.name.lower(), name, source, tests))
        return benches

    # --- what the server calls -----------------------------------------------------

    def prepare_test_list(self):
        """The testbenches, each with its test names and their information."""
        return self._testbenches(self._scan())

    def _compile_keys(self, order, dependencies):
        """A key per file that changes when the file, its flags or anything it depends on changes."""
        keys = {}
        for source in order:
            digest = hashlib.sha256()
            digest.update(source.path.read_bytes())
            digest.update(repr((source.library.name.lower(), self._std, self._compile_flags)).encode())
            for dep in dependencies[source]:
                digest.update(keys[dep].encode())
            keys[source] = digest.hexdigest()
        return keys

    def _compiled_record_path(self):
        return self._output_path / _SIMULATOR / "compiled.json"

    def _load_compiled(self):
        try:
            with open(self._compiled_record_path(), encoding="utf-8") as f:
                record = json.load(f)
            return record if isinstance(record, dict) else {}
        except (OSError, ValueError):
            return {}

    def prepare_compile_commands(self, collector):
        """Hands one compile command per source file that needs compiling to
        `collector`, in compile order: files compiled before with the same
        content, flags and dependencies are left out."""
        order, dependencies = self._compile_order(self._scan())
        keys = self._compile_keys(order, dependencies)
        compiled = self._load_compiled()
        stale = set()
        for source in order:
            library_file = self._library_dir(source.library) / ("%s-obj%s.cf" % (source.library.name.lower(),
                                                                                  self._std[:2]))
            up_to_date = (compiled.get(source.name) == keys[source] and library_file.is_file()
                          and not any(dep in stale for dep in dependencies[source]))
            if up_to_date:
                continue
            stale.add(source)
            library = source.library
            command = ([self._simulator, "-a", "--std=%s" % self._std, "--work=%s" % library.name.lower(),
                        "--workdir=%s" % self._library_dir(library)] + self._search_flags()
                       + self._compile_flags + [source.name])
            collector.append(source.name, library.name, command, str(self._compile_output(source)))
        self._keys = keys

    def mark_source_file_compiled(self, source_file):
        """Records that `source_file` compiled, so that an unchanged file is
        not compiled again."""
        path = str(Path(os.path.abspath(os.fspath(source_file))))
        sources = {f.name: f for f in self._files()}
        if path not in sources:
            raise ValueError("Unknown source file %r" % str(source_file))
        keys = getattr(self, "_keys", None)
        if keys is None:
            order, dependencies = self._compile_order(self._scan())
            keys = self._compile_keys(order, dependencies)
        compiled = self._load_compiled()
        compiled[path] = keys[sources[path]]
        record = self._compiled_record_path()
        record.parent.mkdir(parents=True, exist_ok=True)
        temporary = record.with_name(record.name + ".tmp")
        temporary.write_text(json.dumps(compiled, indent=1, sort_keys=True), encoding="utf-8")
        os.replace(temporary, record)

    def prepare_run_commands(self, patterns, collector):
        """Selects the tests whose full names match one of the glob patterns (a
        testbench's name selects all its tests) and hands one run command per
        test to `collector`, in discovery order."""
        patterns = _string_list(patterns, "patterns")
        self._run = {}
        self._aborted = False
        for bench in self._testbenches(self._scan()):
            for full in bench.test_names:
                if not any(fnmatch.fnmatchcase(full, p) or fnmatch.fnmatchcase(bench.name, p) for p in patterns):
                    continue
                output = self._output_path / "test_output" / _safe_name(full) / "output.txt"
                self._run[full] = _Run(bench, bench.short_names[full], output)
                collector.append(full, str(output))

    def start_run_command(self, test_name):
        """The simulator command line for one selected test; None for a test
        that is not part of the current run."""
        run = (self._run or {}).get(test_name)
        if run is None or self._aborted:
            return None
        library = self._libraries[run.bench.library_name]
        return ([self._simulator, "-r", "--std=%s" % self._std, "--work=%s" % library.name.lower(),
                 "--workdir=%s" % self._library_dir(library)] + self._search_flags() + self._elab_flags
                + [run.bench.entity_name, "-g%s=%s" % (_RUNNER_CFG, run.short_name), "--assert-level=error"])

    def finish_run_command(self, test_name, passed):
        """Records one test's result and returns whether it passed: the
        simulator exited with 0 (`passed`) and the run reached the runner's
        cleanup. A test that ended the simulation before (std.env.finish, a
        wait that never ends) never reported the end of its test suite."""
        if not isinstance(passed, bool):
            raise TypeError("passed must be bool, not %s" % type(passed).__name__)
        run = (self._run or {}).get(test_name)
        if run is None:
            raise KeyError("Test %r is not part of this run" % test_name)
        run.passed = passed and _reached_cleanup(run.output_file)
        return run.passed

    def finalize_run_commands(self):
        """Writes the results and returns the verdict: True when every selected
        test ran and passed."""
        runs = self._run or {}
        verdict = not self._aborted and all(r.passed is True for r in runs.values())
        lines = []
        for name, run in runs.items():
            status = {True: "passed", False: "failed", None: "skipped"}[run.passed]
            lines.append("%s %s" % (status, name))
        lines.append("all passed" if verdict else "some failed")
        results = self._output_path / "test_output" / "results.txt"
        results.parent.mkdir(parents=True, exist_ok=True)
        results.write_text("\n".join(lines) + "\n", encoding="utf-8")
        return verdict

    def abort_run_commands(self):
        """Breaks the current run off: no further command lines are handed out."""
        self._aborted = True
