#!/usr/bin/python3
"""What scripts/journal-diff.py counts as the same journal and what as a difference.

A small journal of a launcher that starts a setup program, copies with progress, asks for the
restart and is ended by the reset; each case changes it as a second run might (the same) or
as a fault would (a difference). A reference written from a journal compares the same as the
journal itself, and two runs that differ only in what varies give the same reference.
"""
import copy
import json
import os
import subprocess
import sys
import tempfile

SOURCE = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
JOURNAL_DIFF = os.path.join(SOURCE, "scripts", "journal-diff.py")
LAUNCHER = "\\ROMDisk\\Temp\\SetupKVR\\SetupMain.exe"
CHILD = "\\ROMDisk2\\Temp\\SetupKVR\\App\\SetupMain.exe"
RESTART = {"kind": "device_request", "code": 0xFFFFFE88, "device": "GIO1:", "input": "01000000",
           "result": True, "last_error": 0}
KILLED = {"kind": "program_exit", "exit_code": 0xC0000005, "signal": 9}
# A look at a driver's progress: an open of its device and a request.
POLL_OPEN = {"kind": "device_open", "device": "GIO2:", "access": 0xC0000000, "result": True,
             "last_error": 0}
POLL = {"kind": "device_request", "device": "GIO2:", "code": 0xFFFFFE84, "input": "",
        "result": True, "last_error": 0}

BASE = [
    {"kind": "boot", "platform_id": "SIM"},
    {"kind": "serial_port", "port": 1, "device": "pty", "host_path": "/dev/pts/3",
     "link": "/tmp/a/instrument/.instrument/COM1"},
    {"kind": "program_start", "pid": 100, "path": LAUNCHER, "command_line": "", "owner": 0},
    {"kind": "log", "pid": 100, "text": "Preparing..."},
    {"kind": "progress", "pid": 100, "pos": 0},
    {"kind": "progress", "pid": 100, "pos": 2500},
    {"kind": "progress", "pid": 100, "pos": 7500},
    {"kind": "progress", "pid": 100, "pos": 10000},
    {"kind": "program_start", "pid": 101, "path": CHILD, "command_line": "/child", "owner": 100},
    {"kind": "file_copy", "pid": 101, "from": "\\a", "to": "\\b", "result": True},
    dict(POLL_OPEN, pid=101),
    dict(POLL, pid=101),
    {"kind": "program_exit", "pid": 101, "path": CHILD, "exit_code": 0},
    {"kind": "program_start", "pid": 102, "path": CHILD, "command_line": "/restart", "owner": 101},
    dict(RESTART, pid=102),
    {"kind": "program_exit", "pid": 102, "path": CHILD, "exit_code": 0},
    dict(RESTART, pid=100),
    {"kind": "dialog_waiting", "pid": 100},
    {"kind": "restart", "value": 1},
    dict(KILLED, pid=100, path=LAUNCHER),
    {"kind": "reset_done", "relaunch": False},
]


def at(journal, kind, pid=None):
    return next(i for i, e in enumerate(journal) if e["kind"] == kind and
                (pid is None or e.get("pid") == pid))


def other_run(j):
    """Times, sequence numbers, process ids and the order between two programs changed."""
    mapping = {100: 7100, 101: 7205, 102: 7306}
    for n, e in enumerate(j):
        e["ms"], e["seq"] = 5 * n + 3, n + 1
        for key in ("pid", "owner"):
            if e.get(key) in mapping:
                e[key] = mapping[e[key]]
    # The launcher's last progress after its setup program's copy.
    last_progress = j.pop(next(i for i, e in enumerate(j) if e.get("pos") == 10000))
    j.insert(at(j, "file_copy") + 1, last_progress)
    return j


def edit(field_of, value, kind, pid=None):
    def change(j):
        j[at(j, kind, pid)][field_of] = value
        return j
    return change


def drop(kind, pid=None):
    def change(j):
        del j[at(j, kind, pid)]
        return j
    return change


def swap_within_program(j):
    copy_at, child_exit = at(j, "file_copy"), at(j, "program_exit", 101)
    j[copy_at], j[child_exit] = j[child_exit], j[copy_at]
    return j


def restarter_killed(j):
    j[at(j, "program_exit", 102)].update(KILLED)
    return j


def fewer_between(j):
    del j[at(j, "progress", 100) + 1]
    return j


def no_between(j):
    first = at(j, "progress", 100)
    del j[first + 1:first + 3]
    return j


def polls(count, device="GIO2:"):
    """The child's look at the driver's progress made `count` more times."""
    def change(j):
        first = at(j, "device_open", 101)
        for _ in range(count):
            j[first + 2:first + 2] = [dict(POLL_OPEN, pid=101, device=device),
                                      dict(POLL, pid=101, device=device)]
        return j
    return change


def host_line(j):
    j[at(j, "serial_port")].update(device="/dev/ttyS0", host_path="/dev/ttyS0")
    del j[at(j, "serial_port")]["link"]
    return j


# (what, change, the same?)
CASES = [
    ("another run: times, numbers, pids, order between programs", other_run, True),
    ("another pseudo-terminal and instrument folder",
     lambda j: edit("link", "/x/y/instrument/.instrument/COM1", "serial_port")(
         edit("host_path", "/dev/pts/9", "serial_port")(j)), True),
    ("the restarter killed by the reset instead of ending", restarter_killed, True),
    ("fewer progress positions between start and end", fewer_between, True),
    ("the restarting launcher's dialog not reporting waiting", drop("dialog_waiting"), True),
    ("a driver's progress polled twice more", polls(2), True),
    ("a log text", edit("text", "Preparing", "log"), False),
    ("another device polled after the first", polls(1, "GIO1:"), False),
    ("the driver's progress never polled",
     lambda j: drop("device_request", 101)(drop("device_open", 101)(j)), False),
    ("a poll whose request failed", edit("result", False, "device_request", 101), False),
    ("the order within one program", swap_within_program, False),
    ("the restarter ending with 1", edit("exit_code", 1, "program_exit", 102), False),
    ("a program killed that asked for no restart",
     lambda j: j.__setitem__(at(j, "program_exit", 101), dict(KILLED, pid=101, path=CHILD)) or j,
     False),
    ("a configured serial line on another host path", host_line, False),
    ("no progress between start and end", no_between, False),
    ("a copy that failed", edit("result", False, "file_copy"), False),
    ("a program's owner", edit("owner", 100, "program_start", 102), False),
    ("an entry missing", drop("reset_done"), False),
]


def write(folder, name, journal):
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as out:
        for entry in journal:
            out.write(json.dumps(entry) + "\n")
    return path


def diff(*args):
    return subprocess.run(["/usr/bin/python3", JOURNAL_DIFF, *args], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)


def main():
    failures = []
    with tempfile.TemporaryDirectory(prefix="journal-diff-") as work:
        base = write(work, "base.jsonl", BASE)
        for what, change, same in CASES:
            other = write(work, "other.jsonl", change(copy.deepcopy(BASE)))
            run = diff(base, other)
            if run.returncode != (0 if same else 1):
                failures.append(f"{what}: expected {'the same' if same else 'a difference'}, "
                                f"got exit {run.returncode}\n{run.stdout}")
        # A reference compares as the journal does; two runs give the same reference.
        references = []
        for name, journal in (("a", BASE), ("b", other_run(copy.deepcopy(BASE)))):
            path = write(work, name + ".jsonl", journal)
            written = diff("--reference", path)
            references.append(written.stdout)
            reference = os.path.join(work, name + ".reference.jsonl")
            with open(reference, "w", encoding="utf-8") as out:
                out.write(written.stdout)
            for before, after in ((reference, path), (path, reference)):
                run = diff(before, after)
                if run.returncode != 0:
                    failures.append(f"reference of run {name}: differs\n{run.stdout}")
        if references[0] != references[1]:
            failures.append("two runs give different references:\n" + references[0] + "---\n" +
                            references[1])
        if len(references[0].splitlines()) != len(BASE) - 2:  # one between, no waiting
            failures.append("the reference keeps other entries than are compared:\n" +
                            references[0])
    for failure in failures:
        print("FAIL: " + failure)
    print(f"{len(CASES)} cases and the reference: {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
