#!/usr/bin/python3
"""Checks the tree's layering: which folder may include which, and no cycle at any depth.

Every folder of code belongs to one layer of the table ALLOWED below, found by the longest
folder prefix of the table. Each quoted #include is resolved to the file it names (relative to
the including file, then to the include roots ROOTS) and so to that file's layer; a use of a
layer that the including layer's row does not name fails, as does a file outside every layer.
The launcher, which runs on the instrument's operating system only, may include no header in
angle brackets but the C++ standard library's and the libraries named in LAUNCHER_LIBRARIES:
a POSIX or Linux header there fails too. Finally the include graph between the folders of each
depth (top-level folders, their subfolders, and so on; the files directly in a folder count as
one more folder beside its subfolders) must have no cycle.

Prints the table and the uses found, each layer with what it uses; exits 1 on any failure.
    layers.py [--root DIR]
"""
import argparse
import os
import re
import sys

# Each layer and the layers it may include. "*" marks a layer that may include every other one.
ALLOWED = {
    "cmake": [],
    "common/wire": [],
    "common/host": [],
    "common/fat": ["common/wire"],
    "common/trust": ["common/wire"],
    "instrument/link": ["common/wire", "common/host", "common/fat"],
    "instrument/server": ["instrument/link", "common/wire", "common/host", "common/fat",
                          "common/trust"],
    "instrument/drivers": ["instrument/link", "common/wire", "common/host"],
    "platform/include/ce": ["common/wire"],
    "platform/include/ce_instrument": ["instrument/link"],
    "platform/src/core": ["platform/include/ce", "platform/include/ce_instrument",
                          "instrument/link", "common/wire", "common/host"],
    "platform/src/fs": ["platform/src/core", "platform/include/ce",
                        "platform/include/ce_instrument", "instrument/link", "common/wire",
                        "common/host"],
    "platform/src/kobjects": ["platform/src/core", "platform/include/ce", "instrument/link",
                              "common/wire", "common/host"],
    "platform/src/serial": ["platform/src/core", "platform/include/ce",
                            "platform/include/ce_instrument", "instrument/link", "common/wire"],
    "platform/src/window": ["platform/src/core", "platform/include/ce",
                            "platform/include/ce_instrument", "instrument/link", "common/wire",
                            "common/host"],
    "platform/src/system": ["platform/src/fs", "platform/src/serial", "platform/src/core",
                            "platform/include/ce", "platform/include/ce_instrument",
                            "instrument/link", "common/wire", "common/host"],
    # The test seam: hooks into the layer, for tests and benchmarks only.
    "platform/testing": ["platform/src/core", "platform/src/fs", "platform/src/kobjects",
                         "platform/src/serial", "platform/src/window", "platform/include/ce",
                         "instrument/link", "common/wire"],
    "launcher/resources": ["platform/include/ce"],
    "launcher/util": ["platform/include/ce", "common/wire"],
    "launcher/channels": ["launcher/util", "platform/include/ce", "common/wire"],
    "launcher/package": ["launcher/util", "platform/include/ce", "common/wire"],
    "launcher/items": ["launcher/package", "launcher/channels", "launcher/util",
                       "platform/include/ce", "common/wire"],
    "launcher/update": ["launcher/items", "launcher/package", "launcher/channels", "launcher/util",
                        "platform/include/ce", "common/wire", "common/trust"],
    "launcher/app": ["launcher/update", "launcher/items", "launcher/package", "launcher/channels",
                     "launcher/util", "launcher/resources", "platform/include/ce", "common/wire"],
    "tools/packfolder": ["platform/include/ce", "instrument/link", "common/wire", "common/host"],
    "tools/wceload": ["tools/packfolder", "platform/include/ce", "platform/include/ce_instrument"],
    "tools/mkpackage": ["tools/packfolder", "common/wire", "common/host", "common/fat",
                        "common/trust"],
    "tools/pclink": ["instrument/link", "common/host"],
    "tools/rehearse": ["instrument/link"],
    "samples/programs": ["launcher/channels", "launcher/util", "platform/include/ce",
                         "common/wire"],
    "samples/firmware": ["common/host"],
    "tests": ["*"],
    "bench": ["*"],
}

# Where quoted includes are looked for after the including file's own folder.
ROOTS = ["", "launcher", "common", "platform/include", "platform/src", "platform/testing/include",
         "tests"]

# Headers in angle brackets that the launcher may use besides the C++ standard library's.
LAUNCHER_LIBRARIES = re.compile(r"^(sodium\.h|openssl/[a-z0-9_]+\.h)$")
STANDARD_HEADERS = set("""
algorithm any array atomic barrier bit bitset cassert cctype cerrno cfenv cfloat charconv chrono
cinttypes climits clocale cmath codecvt compare complex concepts condition_variable coroutine
csetjmp csignal cstdarg cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype deque
exception execution expected filesystem format forward_list fstream functional future
initializer_list iomanip ios iosfwd iostream istream iterator latch limits list locale map memory
memory_resource mutex new numbers numeric optional ostream queue random ranges ratio regex
scoped_allocator semaphore set shared_mutex source_location span sstream stack stdexcept
stop_token streambuf string string_view syncstream system_error thread tuple type_traits typeindex
typeinfo unordered_map unordered_set utility valarray variant vector version
""".split())

SKIP = {"build", ".git", ".ci"}
QUOTED = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
ANGLED = re.compile(r"^\s*#\s*include\s+<([^>]+)>", re.M)
SOURCE_SUFFIXES = (".cpp", ".h", ".cpp.in")


def layer_of(rel):
    """The layer of a file (path relative to the root, with "/"), or None."""
    best = None
    for layer in ALLOWED:
        if rel == layer or rel.startswith(layer + "/"):
            if best is None or len(layer) > len(best):
                best = layer
    return best


def sources(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP and not d.startswith("."))
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def resolve(root, including, target):
    bases = [os.path.dirname(including)] + ROOTS
    for base in bases:
        candidate = os.path.normpath(os.path.join(base, target)).replace(os.sep, "/")
        if not candidate.startswith("../") and os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def table_cycle():
    """A cycle in the table itself, or None."""
    state = {}

    def visit(layer, trail):
        if state.get(layer) == "done":
            return None
        if state.get(layer) == "open":
            return trail[trail.index(layer):] + [layer]
        state[layer] = "open"
        for used in ALLOWED.get(layer, []):
            if used != "*":
                found = visit(used, trail + [layer])
                if found:
                    return found
        state[layer] = "done"
        return None

    for layer in sorted(ALLOWED):
        found = visit(layer, [])
        if found:
            return found
    return None


def parent(folder):
    return folder.rsplit("/", 1)[0] if "/" in folder else ""


def folder_cycles(edges):
    """Cycles between the folders of each depth, given file -> included file edges."""
    cycles = []
    depth = max((f.count("/") for edge in edges for f in edge), default=0)
    for d in range(1, depth + 1):
        graph = {}

        def node(path):
            # The folder of depth d that holds path; the files directly in a folder of depth
            # d - 1 count as one folder of their own beside its subfolders.
            parts = path.split("/")[:-1]
            if len(parts) >= d:
                return "/".join(parts[:d])
            return "/".join(parts + ["."]) if len(parts) == d - 1 else None

        for a, b in edges:
            na, nb = node(a), node(b)
            # Between folders of different parents, a cycle shows at a smaller depth already.
            if na is not None and nb is not None and na != nb and parent(na) == parent(nb):
                graph.setdefault(na, set()).add(nb)
        state = {}

        def visit(node, trail):
            if state.get(node) == "done":
                return
            if state.get(node) == "open":
                cycles.append(trail[trail.index(node):] + [node])
                return
            state[node] = "open"
            for nxt in sorted(graph.get(node, ())):
                visit(nxt, trail + [node])
            state[node] = "done"

        for node in sorted(graph):
            visit(node, [])
    return cycles


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    args = parser.parse_args()
    root = args.root
    failures = []
    uses = {layer: set() for layer in ALLOWED}
    edges = []
    for rel in sources(root):
        here = layer_of(rel)
        if here is None:
            failures.append(f"{rel}: in no layer of the table")
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        allowed = ALLOWED[here]
        for target in QUOTED.findall(text):
            found = resolve(root, rel, target)
            if found is None:
                continue  # a generated file, or a library's header given in quotes
            edges.append((rel, found))
            there = layer_of(found)
            if there is None or there == here:
                continue
            uses[here].add(there)
            if "*" not in allowed and there not in allowed:
                failures.append(f'{rel}: includes "{target}" of {there}, which {here} may not use')
        if here.startswith("launcher/"):
            for target in ANGLED.findall(text):
                if target not in STANDARD_HEADERS and not LAUNCHER_LIBRARIES.match(target):
                    failures.append(f"{rel}: includes <{target}>, not a header the launcher may "
                                    "use (the C++ standard library's, libsodium, libcrypto)")
    cycle = table_cycle()
    if cycle:
        failures.append("the table has a cycle: " + " -> ".join(cycle))
    for c in folder_cycles(edges):
        failures.append("include cycle between folders: " + " -> ".join(c))

    print("allowed uses (layer: the layers it may include)")
    for layer in ALLOWED:
        print(f"  {layer:32} {', '.join(ALLOWED[layer]) or '-'}")
    print("uses found")
    for layer in ALLOWED:
        print(f"  {layer:32} {', '.join(sorted(uses[layer])) or '-'}")
    for failure in failures:
        print("layers: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
