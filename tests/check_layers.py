#!/usr/bin/env python3
"""The layers of the code, held: each folder of common/ includes only the
folders below it, and no module (a NAME.h with its NAME.cpp) of ut_pack, nor
any folder of common/, takes part in a circle of includes.

    check_layers.py ROOT      0 when the layers hold; else each fault, one
                              line each, and 1
"""

import re
import sys
from pathlib import Path

# What each folder of common/ may include besides itself: the layers from
# the bottom up. A new folder is named here with its place.
COMMON_LAYERS = {
    "base": set(),
    "log": {"base"},
    "signing": {"base"},
    "test_utility": {"base", "log", "signing"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = ("*.h", "*.cpp")


def includes(path):
    """The files that path includes with quotes, resolved beside it."""
    found = []
    for name in INCLUDE.findall(path.read_text(encoding="utf-8")):
        target = (path.parent / name).resolve()
        found.append(target)
    return found


def sources(folder):
    return sorted(p for pattern in SOURCES for p in folder.rglob(pattern))


def circle(graph):
    """One circle of the directed graph {node: set(node)} as a list of
    nodes (its first node repeated at its end), or None."""
    state = {}

    def visit(node, path):
        state[node] = "open"
        path.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt, path)
                if found:
                    return found
        path.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node, [])
            if found:
                return found
    return None


def check_common(root):
    faults = []
    common = (root / "common").resolve()
    graph = {}
    for folder in sorted(p for p in common.iterdir() if p.is_dir()):
        if folder.name not in COMMON_LAYERS:
            faults.append(f"common/{folder.name}/ has no place in the layers "
                          f"(COMMON_LAYERS in {Path(__file__).name})")
            continue
        graph.setdefault(folder.name, set())
    for path in sources(common):
        layer = path.relative_to(common).parts[0]
        for target in includes(path):
            try:
                to = target.relative_to(common).parts[0]
            except ValueError:
                continue  # outside common/
            if to == layer:
                continue
            graph.setdefault(layer, set()).add(to)
            if layer in COMMON_LAYERS and to not in COMMON_LAYERS[layer]:
                faults.append(f"{path.relative_to(root)} includes common/{to}/, "
                              f"which is not below common/{layer}/")
    found = circle(graph)
    if found:
        faults.append("a circle of includes among the folders of common/: "
                      + " -> ".join(found))
    return faults


def check_modules(root, folder):
    folder = (root / folder).resolve()
    graph = {}
    for path in sources(folder):
        module = path.stem
        graph.setdefault(module, set())
        for target in includes(path):
            if target.parent == folder and target.stem != module:
                graph[module].add(target.stem)
    found = circle(graph)
    if found:
        return [f"a circle of includes among the modules of "
                f"{folder.relative_to(root.resolve())}/: " + " -> ".join(found)]
    return []


def main(argv):
    root = Path(argv[1] if len(argv) > 1 else ".").resolve()
    faults = check_common(root) + check_modules(root, "tools/ut_pack")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
