#!/usr/bin/python3
"""Prints which folder of the tree includes which, and fails on a cycle between folders.

Every quoted #include of a source or header file is resolved to the folder that holds the
included file (the include paths are the tree's root, platform/include and a file's own
folder); the folders are then listed bottom to top, each with the folders it uses.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SKIP = {"build", ".git", ".ci"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def top_folder(rel):
    parts = rel.split(os.sep)
    if parts[:2] == ["platform", "include"] and len(parts) > 3:
        return "/".join(parts[:3])
    if parts[0] in ("platform", "tests", "tools", "samples") and len(parts) > 2:
        return "/".join(parts[:2])
    return parts[0]


def sources():
    for folder, dirs, files in os.walk(ROOT):
        dirs[:] = [d for d in dirs if d not in SKIP and not d.startswith(".")]
        for name in files:
            if name.endswith((".cpp", ".h", ".cpp.in")):
                yield os.path.join(folder, name)


def resolve(including, target):
    for base in (os.path.dirname(including), ROOT, os.path.join(ROOT, "platform", "include"),
                 os.path.join(ROOT, "platform", "src"), os.path.join(ROOT, "platform", "reap")):
        candidate = os.path.normpath(os.path.join(base, target))
        if os.path.isfile(candidate):
            return candidate
    return None


def main():
    uses = {}
    for path in sources():
        rel = os.path.relpath(path, ROOT)
        here = top_folder(rel)
        uses.setdefault(here, set())
        with open(path, encoding="utf-8", errors="replace") as f:
            for target in INCLUDE.findall(f.read()):
                found = resolve(path, target)
                if found is None:
                    continue
                there = top_folder(os.path.relpath(found, ROOT))
                if there != here:
                    uses[here].add(there)
    # Bottom to top: a folder comes after every folder it uses.
    order, state = [], {}
    cycle = []

    def visit(folder, trail):
        if state.get(folder) == "done":
            return
        if state.get(folder) == "open":
            cycle.append(trail[trail.index(folder):] + [folder])
            return
        state[folder] = "open"
        for used in sorted(uses.get(folder, ())):
            visit(used, trail + [folder])
        state[folder] = "done"
        order.append(folder)

    for folder in sorted(uses):
        visit(folder, [])
    for folder in order:
        used = ", ".join(sorted(uses[folder])) or "-"
        print(f"{folder:24} uses {used}")
    for c in cycle:
        print("cycle: " + " -> ".join(c), file=sys.stderr)
    return 1 if cycle else 0


if __name__ == "__main__":
    sys.exit(main())
