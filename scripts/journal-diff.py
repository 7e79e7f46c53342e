#!/usr/bin/python3
"""Compares two instrument journals apart from what differs between any two runs.

Times, sequence numbers and process ids change from run to run; the owner of a program is
replaced by the path of the program that started it, so that two runs compare by what was
started by whom. Prints the differing lines and exits 1 when there are any.
"""
import difflib
import json
import sys

VOLATILE = {"ms", "seq", "pid", "elapsed_ms", "duration_ms", "host_path"}


def normalise(path):
    programs = {}
    lines = []
    with open(path, encoding="utf-8") as journal:
        for raw in journal:
            entry = json.loads(raw)
            if entry.get("kind") == "program_start":
                programs[entry.get("pid")] = entry.get("path")
            for key in ("owner", "parent", "requester"):
                if key in entry and isinstance(entry[key], int):
                    entry[key] = programs.get(entry[key], entry[key] and "?")
            entry["pid"] = programs.get(entry.get("pid"), None)
            for key in VOLATILE - {"pid"}:
                entry.pop(key, None)
            lines.append(json.dumps(entry, sort_keys=True, ensure_ascii=False))
    return lines


def main():
    if len(sys.argv) != 3:
        print("usage: journal-diff.py BEFORE AFTER", file=sys.stderr)
        return 2
    before, after = normalise(sys.argv[1]), normalise(sys.argv[2])
    diff = list(difflib.unified_diff(before, after, sys.argv[1], sys.argv[2], lineterm=""))
    for line in diff:
        print(line)
    if not diff:
        print(f"same journal apart from times and process ids ({len(before)} entries)")
    return 1 if diff else 0


if __name__ == "__main__":
    sys.exit(main())
