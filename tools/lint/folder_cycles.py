#!/usr/bin/env python3
"""Finds cycles between folders in the include graph.

Each folder of the sources is one library target, and a folder only builds on
folders below it; an include that points back up makes two folders one
tangle that can be neither built nor read apart. This check reads every
`#include "..."` line of the C++ files below the folders it is given, maps
the included file to its folder and reports each group of folders that reach
one another, with one include line for every step of the loop.

An include is looked up beside the including file first, then below each
given folder (the sources include `lib/run.hpp` for `src/lib/run.hpp`), then
below the current folder. Includes that name no file of the given folders
(system headers, generated files) are left out. A folder and the folders
nested in it are different folders: `src/lib` may include
`src/lib/handler`, which must then not include `src/lib`.

Usage: folder_cycles.py FOLDER...; exit status 1 when a cycle is found.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.MULTILINE)
SUFFIXES = (".cpp", ".cc", ".hpp", ".h")


def sources(folders):
    for folder in folders:
        for path in sorted(pathlib.Path(folder).rglob("*")):
            if path.suffix in SUFFIXES and path.is_file():
                yield path


def resolve(name, including, roots, known):
    for base in (including.parent, *roots, pathlib.Path(".")):
        candidate = base / name
        try:
            candidate = candidate.resolve().relative_to(pathlib.Path.cwd())
        except ValueError:
            continue
        if candidate in known:
            return candidate
    return None


def folder_graph(folders):
    """Edges between folders: {(from, to): (file, line number, include text)},
    the first include line that makes each edge."""
    roots = [pathlib.Path(f) for f in folders]
    files = list(sources(folders))
    known = {p.resolve().relative_to(pathlib.Path.cwd()) for p in files}
    edges = {}
    for path in files:
        text = path.read_text(encoding="utf-8", errors="replace")
        for match in INCLUDE.finditer(text):
            target = resolve(match.group(1), path, roots, known)
            if target is None or target.parent == path.parent:
                continue
            edge = (path.parent.as_posix(), target.parent.as_posix())
            line = text.count("\n", 0, match.start()) + 1
            edges.setdefault(edge, (path.as_posix(), line, match.group(0).strip()))
    return edges


def tangles(edges):
    """Groups of two or more folders that all reach one another (Tarjan)."""
    graph = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(node):
        # Iterative, so a deep tree cannot exhaust Python's recursion limit.
        work = [(node, iter(sorted(graph[node])))]
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        while work:
            current, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = len(index)
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph[child]))))
                elif child in on_stack:
                    low[current] = min(low[current], index[child])
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[current])
            if low[current] == index[current]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == current:
                        break
                if len(group) > 1:
                    groups.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return sorted(groups)


def loop(group, edges):
    """One closed walk through the group, as a list of edges, found by a
    breadth-first search from its first folder back to it."""
    members = set(group)
    start = group[0]
    previous = {start: None}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for a, b in sorted(edges):
            if a != node or b not in members:
                continue
            if b == start:
                path = [(a, b)]
                while previous[a] is not None:
                    path.append((previous[a], a))
                    a = previous[a]
                return list(reversed(path))
            if b not in previous:
                previous[b] = node
                queue.append(b)
    return []


def main(argv):
    if not argv:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    edges = folder_graph(argv)
    groups = tangles(edges)
    for group in groups:
        print("folders include one another: " + ", ".join(group))
        for edge in loop(group, edges):
            path, line, text = edges[edge]
            print(f"  {edge[0]} -> {edge[1]}: {path}:{line}: {text}")
    return 1 if groups else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
