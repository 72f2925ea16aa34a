#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""The dependency graph of the program's sources, from what each object file
defines and uses (nm) and from what each source includes, at two levels: the
files (a header counts as the files that define what it declares) and the
folders. Fails on a cycle at either level, on a use against the layer order
below (naming the two files and their folders), and when the drawing of the
order in doc/development.md differs from it; otherwise prints what each
folder uses, top first.

usage: tools/layers.py BUILD_DIR
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The program's own sources: the entry and every file of the core.
TARGETS = ("udp_sniffer.dir", "sniffer_core.dir")
# The layers, top first: the entry (the sources at the top of the tree) and
# each folder may use only the folders of the rows below its own.
ENTRY = "udp_sniffer"
LAYERS = (
    (ENTRY,),
    ("capture",),
    ("report", "socket"),
    ("output",),
    ("text", "confine", "kernel", "files"),
)
DRAWING = os.path.join(ROOT, "doc", "development.md")


def objects(build):
    found = {}
    for target in TARGETS:
        base = os.path.join(build, "CMakeFiles", target)
        for folder, _, files in os.walk(base):
            for name in files:
                if name.endswith(".cpp.o"):
                    source = os.path.relpath(os.path.join(folder, name[:-2]), base)
                    # A build directory used before a source was moved or
                    # removed keeps its old object, which no target links.
                    if os.path.exists(os.path.join(ROOT, source)):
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


def against_order(files):
    row = {name: i for i, names in enumerate(LAYERS) for name in names}
    problems = []
    for path in sorted(files):
        if folder(path) not in row:
            problems.append("%s is in no layer of tools/layers.py" % folder(path))
            continue
        for e in sorted(files[path]):
            user, used = folder(path), folder(e)
            if used != user and row.get(used, -1) <= row[user]:
                problems.append("%s uses %s: %s may use only the layers below it, "
                                "and %s is not below it" % (path, e, shown(user), shown(used)))
    return sorted(set(problems))


def shown(name):
    return "the entry" if name == ENTRY else name + "/"


def drawn_layers():
    # The first block after the heading "## Source tree": a row a layer, its
    # folders (or the entry's files) first, then what they hold.
    text = open(DRAWING, encoding="utf-8").read()
    block = re.search(r"^## Source tree\n.*?^```\n(.*?)^```", text, re.M | re.S)
    rows = []
    for line in block.group(1).splitlines() if block else ():
        names = []
        for word in line.replace(",", " ").split():
            if word.endswith("/"):
                names.append(word[:-1])
            elif word.endswith(".cpp") and "/" not in word:
                names.append(ENTRY)
            else:
                break
        rows.append(tuple(dict.fromkeys(names)))
    return tuple(rows)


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
    for line in against_order(files):
        print(line)
        problem = True
    drawn = drawn_layers()
    if tuple(sorted(r) for r in drawn) != tuple(sorted(r) for r in LAYERS):
        print("doc/development.md draws the layers as %s; tools/layers.py holds %s"
              % (drawn, LAYERS))
        problem = True
    if problem:
        sys.exit(1)
    for name in order(folders):
        print(f"{name}: uses {', '.join(sorted(folders[name])) or 'nothing of its own'}")


if __name__ == "__main__":
    main()
