#!/usr/bin/python3
"""Compares the journals of two rehearsals apart from what differs between any two runs.

Times, sequence numbers and process ids change from run to run, so every entry names its
program by path, and a program's owner by the owner's path. A launcher's dialog thread and
its worker run side by side, and the instrument serves each program on its own connection,
so the order between two programs, or between what a launcher shows and what it does, is not
fixed; the order within each is. The entries are therefore compared per program and, for a
launcher, per stream: what it shows (log, progress, caption, boxes, beeps) and what it does.
Progress positions between the bar's start and end, and how many there are, depend on the
size of the file being copied (the launcher's own file, which changes with every build), so a
run of them compares as one "between". A launcher that has asked for the restart races the
reset: whether its dialog still reports waiting before the reset ends it is left out. Prints the differences and exits 1 when there are any.
"""
import difflib
import json
import sys

VOLATILE = ("ms", "seq", "pid")
RESTART_COMMAND = 0xFFFFFE88
SHOWN = {"log", "progress", "caption", "message_box", "beep", "dialog_waiting", "dialog_end"}


def streams(path):
    programs = {}
    groups = {}
    restarting = set()
    with open(path, encoding="utf-8") as journal:
        for raw in journal:
            entry = json.loads(raw)
            if entry.get("kind") == "program_start":
                programs[entry.get("pid")] = entry.get("path")
            pid = entry.get("pid")
            program = programs.get(pid, "(instrument)")
            if entry.get("kind") == "program_start":
                restarting.discard(pid)
            if (entry.get("kind") == "device_request" and entry.get("code") == RESTART_COMMAND
                    and entry.get("input") in ("01000000", "02000000")):
                restarting.add(pid)
            if entry.get("kind") in ("dialog_waiting", "dialog_end") and pid in restarting:
                continue
            if isinstance(entry.get("owner"), int):
                entry["owner"] = programs.get(entry["owner"], "(operator)")
            for key in VOLATILE:
                entry.pop(key, None)
            if entry.get("kind") == "progress" and entry.get("pos") not in (0, 10000):
                entry["pos"] = "between"
            stream = "shows" if entry.get("kind") in SHOWN else "does"
            lines = groups.setdefault(f"{program} [{stream}]", [])
            line = json.dumps(entry, sort_keys=True, ensure_ascii=False)
            if entry.get("pos") == "between" and lines and lines[-1] == line:
                continue
            lines.append(line)
    return groups


def main():
    if len(sys.argv) != 3:
        print("usage: journal-diff.py BEFORE AFTER", file=sys.stderr)
        return 2
    before, after = streams(sys.argv[1]), streams(sys.argv[2])
    differs = False
    for name in sorted(set(before) | set(after)):
        diff = list(difflib.unified_diff(before.get(name, []), after.get(name, []),
                                         f"before: {name}", f"after: {name}", lineterm=""))
        if diff:
            differs = True
            print("\n".join(diff))
    if not differs:
        count = sum(len(entries) for entries in before.values())
        print(f"same journal apart from times, process ids and the order between programs "
              f"({count} entries in {len(before)} streams)")
    return 1 if differs else 0


if __name__ == "__main__":
    sys.exit(main())
