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
reset: whether its dialog still reports waiting before the reset ends it is left out. The same
race decides how a program that asked for the restart ends: on its own with exit code 0 once
its request is answered, or killed by the reset; both compare as one end (any other exit code
still counts). A pseudo-terminal serial line's host path is whichever pseudo-terminal the
system gave, and its link lies in the instrument's folder, wherever the run put it: the path
compares as "(pseudo-terminal)", the link from the instrument's state folder on. A program
that polls a device while a driver works (an open and a request of the device, again and
again) polls as often as the driver's work takes time, which copying and hashing make vary:
a run of the same poll compares as one. Prints the differences and exits 1 when there are any.

    journal-diff.py BEFORE AFTER
    journal-diff.py --reference JOURNAL    # prints what is compared of JOURNAL, as a journal

The second form writes a reference journal that is compared like any other: what is left
out above is left out of it, the entries stand stream by stream and the process ids are
numbered, so that two runs give the same file; nothing that is compared is lost.
"""
import difflib
import json
import sys

VOLATILE = ("ms", "seq", "pid")
RESTART_COMMAND = 0xFFFFFE88
SHOWN = {"log", "progress", "caption", "message_box", "beep", "dialog_waiting", "dialog_end"}
KILLED = 0xC0000005  # the exit code of a program a signal ended
STATE_FOLDER = "/.instrument/"


def compared(path):
    """Yields (stream name, pid, entry) for each entry that is compared, in the journal's
    order within each stream, the entry without what varies between runs; a poll that
    repeats the one before it in its stream is left out."""
    held = {}  # stream: a device_open, until the stream's next entry shows whether it polls
    kept = {}  # stream: the last two entries yielded, as lines
    for name, pid, entry in each_compared(path):
        line = json.dumps(entry, sort_keys=True, ensure_ascii=False)
        opened = held.pop(name, None)
        if opened is not None:
            if (entry.get("kind") == "device_request"
                    and kept.get(name, [])[-2:] == [opened[3], line]):
                continue
            kept.setdefault(name, []).append(opened[3])
            yield opened[:3]
        if entry.get("kind") == "device_open":
            held[name] = (name, pid, entry, line)
            continue
        kept.setdefault(name, []).append(line)
        del kept[name][:-2]
        yield name, pid, entry
    for opened in held.values():
        yield opened[:3]


def each_compared(path):
    programs = {}
    last = {}
    restarting = set()
    with open(path, encoding="utf-8") as journal:
        for raw in journal:
            entry = json.loads(raw)
            pid = entry.get("pid")
            if entry.get("kind") == "program_start":
                programs[pid] = entry.get("path")
                restarting.discard(pid)
            program = programs.get(pid, "(instrument)")
            if (entry.get("kind") == "device_request" and entry.get("code") == RESTART_COMMAND
                    and entry.get("input") in ("01000000", "02000000")):
                restarting.add(pid)
            if entry.get("kind") in ("dialog_waiting", "dialog_end") and pid in restarting:
                continue
            if entry.get("kind") == "program_exit" and pid in restarting and (
                    entry.get("exit_code") == 0
                    or (entry.get("exit_code") == KILLED and entry.get("signal") == 9)):
                entry.pop("signal", None)
                entry["exit_code"] = "0 or ended by the reset"
            if entry.get("kind") == "serial_port" and entry.get("device") == "pty":
                entry["host_path"] = "(pseudo-terminal)"
                link = entry.get("link", "")
                if STATE_FOLDER in link:
                    entry["link"] = link[link.rindex(STATE_FOLDER) + 1:]
            if isinstance(entry.get("owner"), int):
                entry["owner"] = programs.get(entry["owner"], "(operator)")
            for key in VOLATILE:
                entry.pop(key, None)
            if entry.get("kind") == "progress" and entry.get("pos") not in (0, 10000):
                entry["pos"] = "between"
            stream = "shows" if entry.get("kind") in SHOWN else "does"
            name = f"{program} [{stream}]"
            line = json.dumps(entry, sort_keys=True, ensure_ascii=False)
            if entry.get("pos") == "between" and last.get(name) == line:
                continue
            last[name] = line
            yield name, pid, entry


def streams(path):
    groups = {}
    for name, _, entry in compared(path):
        groups.setdefault(name, []).append(json.dumps(entry, sort_keys=True, ensure_ascii=False))
    return groups


def reference(path):
    """Prints what is compared of the journal, stream by stream in the order of their names
    (a program's "does", with its start, before its "shows"), so that two runs give the same
    lines. The pids are numbered from 1 in the order they first appear."""
    groups = {}
    for name, pid, entry in compared(path):
        groups.setdefault(name, []).append((pid, entry))
    numbers = {}
    for name in sorted(groups):
        for pid, entry in groups[name]:
            if pid is not None:
                entry["pid"] = numbers.setdefault(pid, len(numbers) + 1)
            print(json.dumps(entry, sort_keys=True, ensure_ascii=False))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--reference":
        reference(sys.argv[2])
        return 0
    if len(sys.argv) != 3:
        print("usage: journal-diff.py BEFORE AFTER\n       journal-diff.py --reference JOURNAL",
              file=sys.stderr)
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
