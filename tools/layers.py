#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""The dependency graph of the program's sources, from what each object file
defines and uses (nm) and from what each source includes, at two levels: the
files (a header counts as the files that define what it declares) and the
folders. Prints the folders in their order, top first, and fails on a cycle
at either level.

usage: tools/layers.py BUILD_DIR
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The program's own sources: the entry and every file of the core.
TARGETS = ("udp_sniffer.dir", "sniffer_core.dir")


def objects(build):
    found = {}
    for target in TARGETS:
        base = os.path.join(build, "CMakeFiles", target)
        for folder, _, files in os.walk(base):
            for name in files:
                if name.endswith(".cpp.o"):
                    source = os.path.relpath(os.path.join(folder, name[:-2]), base)
                    found[source] = os.path.join(folder, name)
    return found


def symbols(path, defined):
    args = ["nm", "-C", "--defined-only"] if defined else ["nm", "-C", "--undefined-only"]
    out = subprocess.run(args + [path], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split(None, 2) if defined else line.split(None, 1)
        if defined and (len(parts) < 3 or parts[1] not in "TDBR"):
            continue
        names.add(parts[-1].strip())
    return names


def code(path):
    text = open(os.path.join(ROOT, path), encoding="utf-8").read()
    return re.sub(r"//[^\n]*", "", text)


def declares(text, symbol):
    # A function by its name and an opening parenthesis, a variable by an
    # extern declaration of it.
    name = re.escape(short(symbol))
    if "(" in symbol:
        return re.search(r"\b" + name + r"\s*\(", text) is not None
    return re.search(r"^\s*extern\b[^;]*\b" + name + r"\b", text, re.M) is not None


def includes(path):
    text = open(os.path.join(ROOT, path), encoding="utf-8").read()
    return [h for h in re.findall(r'^#include "([^"]+)"', text, re.M)
            if os.path.exists(os.path.join(ROOT, h))]


def short(symbol):
    # "ns::name(args)" -> "name"; "ns::name" -> "name"
    head = symbol.split("(", 1)[0]
    return head.rsplit("::", 1)[-1]


def folder(path):
    d = os.path.dirname(path)
    return d if d else "udp_sniffer"


def cycle(graph):
    state = {}
    stack = []

    def visit(n):
        state[n] = 1
        stack.append(n)
        for m in sorted(graph.get(n, ())):
            if state.get(m) == 1:
                return stack[stack.index(m):] + [m]
            if m not in state:
                found = visit(m)
                if found:
                    return found
        stack.pop()
        state[n] = 2
        return None

    for n in sorted(graph):
        if n not in state:
            found = visit(n)
            if found:
                return found
    return None


def order(graph):
    # Top first: a node comes before everything it depends on.
    depth = {}

    def height(n):
        if n not in depth:
            depth[n] = 1 + max((height(m) for m in graph.get(n, ())), default=0)
        return depth[n]

    return sorted(graph, key=lambda n: (-height(n), n))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip())
    objs = objects(sys.argv[1])
    if not objs:
        sys.exit("no object files under " + sys.argv[1])
    defines = {s: symbols(o, True) for s, o in objs.items()}
    uses = {s: symbols(o, False) for s, o in objs.items()}
    owner = {}
    for source, names in defines.items():
        for name in names:
            owner.setdefault(name, set()).add(source)
    files = {}
    for source in objs:
        edges = {d for name in uses[source] for d in owner.get(name, ()) if d != source}
        files[source] = edges
    # Headers stand for the files that define a name they declare.
    headers = set()
    pending = list(objs)
    while pending:
        for h in includes(pending.pop()):
            if h not in headers:
                headers.add(h)
                pending.append(h)
    owners = {}
    for h in headers:
        text = code(h)
        owners[h] = {s for s, names in defines.items() if any(declares(text, n) for n in names)}
        files[h] = set(owners[h])
    for path in list(files):
        for h in includes(path):
            if h != path and path not in owners[h]:
                files[path].add(h)
    problem = False
    found = cycle(files)
    if found:
        print("cycle among files: " + " -> ".join(found))
        problem = True
    folders = {}
    for path, edges in files.items():
        folders.setdefault(folder(path), set()).update(
            folder(e) for e in edges if folder(e) != folder(path))
    found = cycle(folders)
    if found:
        print("cycle among folders: " + " -> ".join(found))
        problem = True
    if problem:
        sys.exit(1)
    for name in order(folders):
        print(f"{name}: uses {', '.join(sorted(folders[name])) or 'nothing of its own'}")


if __name__ == "__main__":
    main()
