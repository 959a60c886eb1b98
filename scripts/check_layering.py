#!/usr/bin/env python3
"""Checks the include graph of src/ and tavrin/src/ against the layering in CONTRIBUTING.md.

Every source file belongs to a folder node: the longest ranked folder that holds it
(control/protocol is a node of its own, apart from control), tavrin/src is "tavrin",
and a file directly in src/ is a node named after it (main, websocket_server).
An arrow A -> B means some file of A includes a file of B.

The ranks and the named exceptions are read from the tables of
CONTRIBUTING.md between its "layering:" markers. The check fails when
  - a folder has no rank,
  - an arrow runs against the ranks and is not a named exception,
  - there are more than three named exceptions,
  - folders, or files, include each other in a cycle,
  - the CMake libraries do not follow the folders: each folder node is built by one
    quarrow_layer(...) call of a CMakeLists.txt, which must link exactly the libraries of
    the folders the node includes, PUBLIC where a header of the node includes one and
    PRIVATE where only its sources do; each test folder (tests/CMakeLists.txt,
    quarrow_test_links) and benchmark (bench/CMakeLists.txt, bench_links_<name>) must
    link exactly the libraries of the folders it includes, through the helper headers
    of tests/ and bench/ too.

Usage: check_layering.py [--root DIR] [--quiet]
"""

import argparse
import os
import re
import sys
from collections import defaultdict

MAX_EXCEPTIONS = 3
INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_EXTENSIONS = (".hpp", ".cpp", ".h", ".cc", ".ipp")
IMPLEMENTATION_EXTENSIONS = (".cpp", ".cc")
LAYER_CALL_RE = re.compile(r"\bquarrow_layer\s*\(([^()]*)\)")
TEST_LINKS_RE = re.compile(r"\bquarrow_test_links\s*\(([^()]*)\)")
BENCH_LINKS_RE = re.compile(r"\bset\s*\(\s*bench_links_(\w+)([^()]*)\)")


def read_table(text, marker):
    """Rows of the markdown table between <!-- layering:MARKER --> and <!-- /layering:MARKER -->."""
    m = re.search(r"<!--\s*layering:%s\s*-->(.*?)<!--\s*/layering:%s\s*-->" % (marker, marker), text, re.S)
    if not m:
        raise SystemExit("CONTRIBUTING.md has no layering:%s table" % marker)
    rows = []
    for line in m.group(1).splitlines():
        line = line.strip()
        if not line.startswith("|"):
            continue
        cells = [c.strip() for c in line.strip("|").split("|")]
        cells = [c[1:-1] if re.fullmatch(r"`[^`]*`", c) else c for c in cells]
        if all(re.fullmatch(r":?-+:?", c) for c in cells if c):
            continue  # the separator row
        rows.append(cells)
    return rows[1:]  # without the header row


def read_rules(contributing):
    with open(contributing, encoding="utf-8") as f:
        text = f.read()
    ranks = {}
    isolated = set()  # ranks whose folders must not include each other
    for cells in read_table(text, "ranks"):
        rank = int(cells[0])
        for name in re.split(r"[,\s]+", cells[1]):
            name = name.strip("`")
            if name:
                ranks[name] = rank
        if len(cells) > 2 and "no arrows among" in cells[2]:
            isolated.add(rank)

    def arrows(marker):
        out = {}
        for cells in read_table(text, marker):
            if len(cells) >= 2 and cells[0] and cells[1]:
                out[(cells[0], cells[1])] = cells[2] if len(cells) > 2 else ""
        return out

    return ranks, isolated, arrows("exceptions")


def source_files(root):
    for top in ("src", os.path.join("tavrin", "src")):
        for dirpath, _, names in os.walk(os.path.join(root, top)):
            for name in sorted(names):
                if name.endswith(SOURCE_EXTENSIONS):
                    yield os.path.relpath(os.path.join(dirpath, name), root)


def node_of(path, ranks):
    """The folder node of a file path relative to the root; None when outside src/ and tavrin/src/."""
    parts = path.split(os.sep)
    if parts[:2] == ["tavrin", "src"]:
        return "tavrin"
    if parts[0] != "src":
        return None
    folders = parts[1:-1]
    if not folders:
        return os.path.splitext(parts[-1])[0]
    for n in range(len(folders), 0, -1):
        candidate = "/".join(folders[:n])
        if candidate in ranks:
            return candidate
    return folders[0]


def resolve(root, including, target):
    for base in (os.path.dirname(including), "src", ""):
        candidate = os.path.normpath(os.path.join(base, target))
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None  # a system or generated header


def strongly_connected(nodes, edges):
    """Tarjan's algorithm; returns the components of more than one node, or with a self-loop."""
    index, low, on_stack, stack, out = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1 or v in edges.get(v, ()):
                out.append(sorted(comp))

    sys.setrecursionlimit(max(10000, 4 * len(nodes)))
    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return out


def one_cycle(component, edges):
    """A shortest cycle through the first node of a component, as a list of nodes."""
    start = component[0]
    members = set(component)
    previous = {start: None}
    frontier = [start]
    while frontier:
        following = []
        for v in frontier:
            for w in sorted(edges.get(v, ())):
                if w not in members:
                    continue
                if w == start:
                    path = [v]
                    while previous[path[-1]] is not None:
                        path.append(previous[path[-1]])
                    return list(reversed(path)) + [start]
                if w not in previous:
                    previous[w] = v
                    following.append(w)
        frontier = following
    return component + [start]


def target_of(node, options):
    """The CMake target of a node, as quarrow_layer names it."""
    if "TARGET" in options:
        return options["TARGET"]
    return "quarrow_" + node.replace("/", "_")


def read_layers(root):
    """The quarrow_layer(...) calls of every CMakeLists.txt: node -> (target, {dep: visibility}, file)."""
    layers = {}
    duplicates = []
    for dirpath, dirnames, names in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith((".", "build")))
        if "CMakeLists.txt" not in names:
            continue
        path = os.path.join(dirpath, "CMakeLists.txt")
        for m in LAYER_CALL_RE.finditer(cmake_text(path)):
            words = m.group(1).split()
            if not words:
                continue
            node, options, deps, keyword = words[0], {}, {}, None
            for word in words[1:]:
                if word in ("TARGET", "FOLDER", "EXECUTABLE", "PUBLIC", "PRIVATE"):
                    keyword = word
                    continue
                if keyword in ("TARGET", "FOLDER", "EXECUTABLE"):
                    options[keyword] = word
                    keyword = None
                elif keyword in ("PUBLIC", "PRIVATE"):
                    # A library linked only where it is built, $<TARGET_NAME_IF_EXISTS:x>, is still an arrow.
                    dep = re.sub(r"^\$<TARGET_NAME_IF_EXISTS:(.*)>$", r"\1", word)
                    deps[dep] = keyword
            if "EXECUTABLE" in options:
                options.setdefault("TARGET", options["EXECUTABLE"])
            if node in layers:
                duplicates.append(node)
            layers[node] = (target_of(node, options), deps, os.path.relpath(path, root))
    return layers, duplicates


def cmake_text(path):
    """A CMakeLists.txt without its comments."""
    with open(path, encoding="utf-8") as f:
        return "\n".join(line.split("#", 1)[0] for line in f.read().splitlines())


def included_nodes(root, files, ranks):
    """The folder nodes that files include, directly or through helper headers outside src/."""
    seen, out, todo = set(), set(), list(files)
    while todo:
        path = todo.pop()
        if path in seen:
            continue
        seen.add(path)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for line in f:
                m = INCLUDE_RE.match(line)
                if not m:
                    continue
                for base in (os.path.dirname(path), "src", "", "tests"):
                    target = os.path.normpath(os.path.join(base, m.group(1)))
                    if os.path.isfile(os.path.join(root, target)):
                        break
                else:
                    continue  # a system, generated or tool header
                node = node_of(target, ranks)
                if node is None:
                    todo.append(target)
                else:
                    out.add(node)
    return out


def check_programs(root, ranks, node_of_target):
    """Failures where a test folder or benchmark links other libraries than those it includes."""
    failures = []
    programs = []  # (what, files, linked targets or None)
    tests = os.path.join(root, "tests")
    if os.path.isfile(os.path.join(tests, "CMakeLists.txt")):
        table = {}
        for m in TEST_LINKS_RE.finditer(cmake_text(os.path.join(tests, "CMakeLists.txt"))):
            words = m.group(1).split()
            if words:
                table[words[0]] = words[1:]
        for dirpath, dirnames, names in os.walk(tests):
            dirnames.sort()
            sources = [os.path.relpath(os.path.join(dirpath, n), root) for n in sorted(names) if n.endswith(".cpp")]
            if sources:
                folder = os.path.relpath(dirpath, tests)
                programs.append(("tests/%s (quarrow_test_links)" % folder, sources, table.pop(folder, None)))
        for folder in sorted(table):
            failures.append("tests/CMakeLists.txt links tests/%s, which holds no test" % folder)
    bench = os.path.join(root, "bench")
    if os.path.isfile(os.path.join(bench, "CMakeLists.txt")):
        table = {m.group(1): m.group(2).split()
                 for m in BENCH_LINKS_RE.finditer(cmake_text(os.path.join(bench, "CMakeLists.txt")))}
        for name in sorted(os.listdir(bench)):
            if name.endswith("_bench.cpp"):
                program = name[:-len(".cpp")]
                programs.append(("bench/%s (bench_links_%s)" % (name, program), ["bench/" + name],
                                 table.pop(program, None)))
        for program in sorted(table):
            failures.append("bench/CMakeLists.txt links %s, which is no benchmark" % program)
    target_of_node = {node: target for target, node in node_of_target.items()}
    for what, sources, links in programs:
        if links is None:
            failures.append("%s has no line of the libraries it links" % what)
            continue
        linked = {node_of_target[t] for t in links if t in node_of_target}
        included = included_nodes(root, sources, ranks)
        for node in sorted(included - linked):
            failures.append("%s includes %s but does not link %s" % (what, node, target_of_node.get(node, node)))
        for node in sorted(linked - included):
            failures.append("%s links %s but includes nothing of %s" % (what, target_of_node[node], node))
    return failures


def check_libraries(root, nodes, arrows, public_arrows, implementation_dirs, ranks):
    """Failures where the CMake libraries differ from the folder graph."""
    layers, duplicates = read_layers(root)
    failures = ["%s has more than one quarrow_layer(...) call" % n for n in sorted(set(duplicates))]
    node_of_target = {target: node for node, (target, _, _) in layers.items()}
    for node in sorted(nodes):
        if node not in layers:
            failures.append("%s has no quarrow_layer(%s ...) call in a CMakeLists.txt" % (node, node))
            continue
        target, deps, cmake = layers[node]
        linked = {node_of_target[d]: v for d, v in deps.items() if d in node_of_target}
        included = {b for (a, b) in arrows if a == node}
        for b in sorted(included - set(linked)):
            failures.append("%s (%s) includes %s but does not link %s" % (target, cmake, b, layers.get(b, [b])[0]))
        for b in sorted(set(linked) - included):
            failures.append("%s (%s) links %s but includes nothing of %s" % (target, cmake, layers[b][0], b))
        for b in sorted(included & set(linked)):
            wanted = "PUBLIC" if (node, b) in public_arrows else "PRIVATE"
            if linked[b] != wanted:
                failures.append("%s (%s) links %s %s; %s, since %s" % (
                    target, cmake, layers[b][0], linked[b], wanted,
                    "a header includes it" if wanted == "PUBLIC" else "only its sources include it"))
    for node in sorted(set(layers) - nodes):
        failures.append("quarrow_layer(%s) in %s names no folder of src/" % (node, layers[node][2]))
    # quarrow_layer takes the sources of its folder only, not of subfolders.
    for directory, node in sorted(implementation_dirs):
        folder = "tavrin/src" if node == "tavrin" else "src/" + node
        if node in ranks and directory not in (folder, "src"):
            failures.append("%s holds sources of %s: a subfolder of sources is a layer of its own "
                            "(CONTRIBUTING.md) with its own quarrow_layer(...) call" % (directory, node))
    return failures + check_programs(root, ranks, node_of_target)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--quiet", action="store_true", help="print only what fails and the summary")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    ranks, isolated, exceptions = read_rules(os.path.join(root, "CONTRIBUTING.md"))

    file_edges = defaultdict(set)
    arrows = defaultdict(list)  # (from, to) -> [(file, included)]
    public_arrows = set()  # arrows that a header makes: its includers see them too
    implementation_dirs = set()  # (folder, node) of every source file
    nodes = set()
    for path in source_files(root):
        source = node_of(path, ranks)
        nodes.add(source)
        header = not path.endswith(IMPLEMENTATION_EXTENSIONS)
        if not header:
            implementation_dirs.add((os.path.dirname(path), source))
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for line in f:
                m = INCLUDE_RE.match(line)
                if not m:
                    continue
                target = resolve(root, path, m.group(1))
                if target is None or node_of(target, ranks) is None:
                    continue
                file_edges[path].add(target)
                dest = node_of(target, ranks)
                if dest != source:
                    arrows[(source, dest)].append((path, target))
                    if header:
                        public_arrows.add((source, dest))

    failures = []
    unranked = sorted(n for n in nodes if n not in ranks)
    for n in unranked:
        failures.append("folder %s has no rank in CONTRIBUTING.md" % n)
    if len(exceptions) > MAX_EXCEPTIONS:
        failures.append("%d named exceptions; at most %d are allowed" % (len(exceptions), MAX_EXCEPTIONS))

    def against(a, b):
        if a not in ranks or b not in ranks:
            return False
        return ranks[b] > ranks[a] or (ranks[a] == ranks[b] and ranks[a] in isolated)

    against_arrows = sorted(k for k in arrows if against(*k))

    if not args.quiet:
        print("arrows between folders (%d):" % len(arrows))
        for (a, b) in sorted(arrows):
            mark = "  AGAINST THE LAYERING" if (a, b) in against_arrows else ""
            print("  %-22s -> %-22s %3d include(s)%s" % (a, b, len(arrows[(a, b)]), mark))

    print("arrows against the layering (%d):" % len(against_arrows))
    for key in against_arrows:
        a, b = key
        if key in exceptions:
            status = "named exception: " + exceptions[key]
        else:
            status = "NOT ALLOWED"
            failures.append("%s (rank %d) includes %s (rank %d)" % (a, ranks[a], b, ranks[b]))
        print("  %s -> %s  [%s]" % (a, b, status))
        for source, target in sorted(arrows[key]):
            print("      %s includes %s" % (source, target))

    for key in sorted(exceptions):
        if key not in against_arrows:
            print("note: %s -> %s is listed but no longer runs against the layering; drop it" % key)

    folder_edges = defaultdict(set)
    for (a, b) in arrows:
        folder_edges[a].add(b)
    folder_cycles = strongly_connected(nodes, folder_edges)
    print("cycles between folders (%d):" % len(folder_cycles))
    for comp in folder_cycles:
        print("  %s: e.g. %s" % (", ".join(comp), " -> ".join(one_cycle(comp, folder_edges))))
        for a in comp:
            for b in sorted(folder_edges[a]):
                if a < b and a in folder_edges.get(b, ()):
                    print("      %s and %s include each other" % (a, b))
        failures.append("folders include each other: " + ", ".join(comp))

    file_cycles = strongly_connected(set(file_edges) | {t for ts in file_edges.values() for t in ts},
                                     file_edges)
    print("cycles between files (%d):" % len(file_cycles))
    for comp in file_cycles:
        print("  " + " -> ".join(one_cycle(comp, file_edges)))
        failures.append("files include each other: " + ", ".join(comp))

    library_failures = check_libraries(root, nodes, arrows, public_arrows, implementation_dirs, ranks)
    print("libraries that differ from the folder graph (%d):" % len(library_failures))
    for f in library_failures:
        print("  " + f)
    failures.extend(library_failures)

    print("summary: %d folders, %d arrows, %d against the layering (%d named exceptions), "
          "%d folder cycles, %d file cycles"
          % (len(nodes), len(arrows), len(against_arrows), sum(k in exceptions for k in against_arrows),
             len(folder_cycles),
             len(file_cycles)))
    if failures:
        print("FAILED:", file=sys.stderr)
        for f in failures:
            print("  " + f, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
