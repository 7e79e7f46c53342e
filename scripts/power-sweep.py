#!/usr/bin/python3
"""Cuts the power at every durability event of a rehearsal and checks that the update recovers.

    scripts/power-sweep.py SETUP.EXE [--step K | --points P] [--jobs N] [--clock skip-idle|real]
                           [--bin DIR] [--out DIR] [--faults FILE]

Rehearses SETUP.EXE from the storage card of a fresh instrument once undisturbed, with the write
cache modelled ([power] model): its summary gives the number of durability events, its final
state (every file's bytes under the persistent volumes, the registry, the flashed images) is
the reference, and a power cut after it ("SUCCESS" shown) must lose nothing. Then for every
event N (every K-th with --step; with --points, a step that gives about P points of the
events) on a fresh instrument: the power is cut at N ([power] cut_at),
the operator starts SETUP.EXE from the card again, and the final state must be the reference's
and the result "SUCCESS". One line a point, the cut after SUCCESS the last of them; the last line
is "power-sweep: P points, R recovered, L lost", with the first point that lost something and what;
the instruments of the points that lost something are kept for a look.
Every rehearsal runs in instrument time that skips the waits in which every program only waits
(--clock skip-idle, the default): its journal is that of real time, in a fraction of its time.
With --faults, FILE (TOML) is merged into every instrument's configuration first
(scripts/merge-config.py), e.g. a [[volume]] whose flushes are ignored: a fault to sweep (the
sweep sets [power] itself).
Exit 0 when nothing was lost.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CARD = "\\Storage Card\\Setup.exe"
# RAM, and the instrument's own records of the run (its journal, locks, sockets).
SKIPPED = {"Temp", ".instrument"}
KEPT_STATE = ("registry.json", "flash", "relaunch.json")


def instrument(bin_dir, root, *words, check=True):
    env = dict(os.environ, INSTRUMENT_FRONTEND="headless")
    done = subprocess.run([os.path.join(bin_dir, "instrument"), "--root", root, *words],
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and done.returncode != 0:
        raise RuntimeError(f"instrument {' '.join(words)}: {done.stderr.strip()}")
    return done


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()[:16]


def state(root):
    """Every file and folder of the persistent volumes and the instrument's kept state."""
    found = {}
    for top, folders, files in os.walk(root):
        rel = os.path.relpath(top, root)
        if rel == ".":
            folders[:] = [f for f in folders if f not in SKIPPED]
        for name in folders:
            found[os.path.join(rel, name) + "/"] = "folder"
        for name in files:
            found[os.path.join(rel, name)] = digest(os.path.join(top, name))
    for kept in KEPT_STATE:
        path = os.path.join(root, ".instrument", kept)
        if os.path.isfile(path):
            found[".instrument/" + kept] = digest(path)
        for top, _, files in os.walk(path):
            for name in files:
                full = os.path.join(top, name)
                found[os.path.relpath(full, root)] = digest(full)
    return found


def differences(reference, now):
    lost = [p for p in sorted(reference) if p not in now]
    changed = [p for p in sorted(reference) if p in now and now[p] != reference[p]]
    extra = [p for p in sorted(now) if p not in reference]
    words = []
    for label, paths in (("lost", lost), ("changed", changed), ("left", extra)):
        if paths:
            words.append(f"{label} {', '.join(paths[:4])}" + (" ..." if len(paths) > 4 else ""))
    return "; ".join(words)


def fresh(bin_dir, setup, base, name, power, faults):
    root = os.path.join(base, name)
    instrument(bin_dir, root, "init")
    config = os.path.join(root, ".instrument", "instrument.toml")
    if faults:
        subprocess.run([sys.executable, os.path.join(HERE, "merge-config.py"), config, faults],
                       check=True)
    with open(config, "a") as f:
        f.write("\n[power]\n" + "".join(f"{k} = {v}\n" for k, v in power.items()))
    # A link, not a copy: a copy's descriptor open for writing, inherited by a program another
    # thread starts meanwhile, would make the start of the package fail (file in use).
    os.link(setup, os.path.join(root, "Storage Card", "Setup.exe"))
    return root


def summary(bin_dir, root):
    return json.loads(instrument(bin_dir, root, "summary", "--json", check=False).stdout)


def rehearse(bin_dir, root, clock):
    return instrument(bin_dir, root, "run", "--clock", clock, CARD, check=False)


def rerun_told(s, rerun):
    """What the summary and the instrument say of a rerun that showed no SUCCESS."""
    runs = s.get("runs") or []
    said = rerun.stderr.strip().splitlines()
    # An instrument that ended on a signal (a sanitizer's abort, a throw out of a thread) takes
    # its programs with it: the launcher never shows its result.
    status = (f"signal {-rerun.returncode}" if rerun.returncode < 0
              else f"exit {rerun.returncode}")
    return "; ".join([f"the last launcher run {runs[-1].get('end')}" if runs else "no launcher ran",
                      f"instrument run: {status}, last said {said[-1] if said else 'nothing'!r}"])


def point(bin_dir, setup, base, reference, n, clock, faults):
    root = fresh(bin_dir, setup, base, f"cut-{n}", {"cut_at": n}, faults)
    problem = "not rehearsed"
    try:
        rehearse(bin_dir, root, clock)
        cuts = [json.loads(l) for l in instrument(bin_dir, root, "journal", "--kind",
                                                 "power_cut").stdout.splitlines()]
        event = f"{cuts[0]['event']} {cuts[0]['path']}" if cuts else "no cut"
        rerun = rehearse(bin_dir, root, clock)
        s = summary(bin_dir, root)
        result = s.get("result")
        problem = differences(reference, state(root))
        if result != "SUCCESS":
            problem = f"result {result} ({rerun_told(s, rerun)})" + (f"; {problem}" if problem
                                                                     else "")
        return n, event, problem
    finally:
        if not problem:
            shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("setup")
    parser.add_argument("--step", type=int, default=1)
    parser.add_argument("--points", type=int, default=None,
                        help="about this many points, evenly over the events (instead of --step)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--bin", default=os.path.join(HERE, "..", "build", "default", "bin"))
    parser.add_argument("--clock", default="skip-idle", choices=("skip-idle", "real"),
                        help="the instrument time of every rehearsal (skip-idle: minutes, not hours)")
    parser.add_argument("--out", default=None, help="folder for the instruments (a temporary)")
    parser.add_argument("--faults", default=None,
                        help="TOML merged into every instrument's configuration")
    args = parser.parse_args()
    if args.step < 1 or args.jobs < 1 or (args.points is not None and args.points < 1):
        parser.error("--step, --points and --jobs take a number from 1")
    setup = os.path.abspath(args.setup)
    faults = os.path.abspath(args.faults) if args.faults else None
    started = time.monotonic()
    base = tempfile.mkdtemp(prefix="power-sweep-", dir=args.out)
    after = ""
    try:
        # One copy beside the instruments, made before any program starts; each card links it.
        shutil.copyfile(setup, os.path.join(base, "Setup.exe"))
        setup = os.path.join(base, "Setup.exe")
        root = fresh(args.bin, setup, base, "reference", {"model": "true"}, faults)
        rehearse(args.bin, root, args.clock)
        s = summary(args.bin, root)
        if s.get("result") != "SUCCESS" or "durability_events" not in s:
            print(f"power-sweep: the undisturbed rehearsal ended in {s.get('result')}")
            return 1
        events = s["durability_events"]
        reference = state(root)
        instrument(args.bin, root, "power-cut")
        after = differences(reference, state(root))
        print(f"undisturbed: {events} durability events; a cut after SUCCESS "
              + (f"loses: {after}" if after else "loses nothing"), flush=True)
        step = args.step if args.points is None else max(1, -(-events // args.points))
        points = list(range(1, events + 1, step))
        lost = []
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            runs = [pool.submit(point, args.bin, setup, base, reference, n, args.clock, faults)
                    for n in points]
            for run in runs:
                n, event, problem = run.result()
                label = f"cut at {n:4} ({event})"
                print(f"{label}: {'LOST ' + problem if problem else 'recovered'}", flush=True)
                if problem:
                    lost.append((label, problem))
        # The cut after SUCCESS is a point too: what the update placed must be durable.
        print(f"cut after SUCCESS: {'LOST ' + after if after else 'recovered'}")
        if after:
            lost.append(("cut after SUCCESS", after))
        total = len(points) + 1
        print(f"power-sweep: {total} points, {total - len(lost)} recovered, "
              f"{len(lost)} lost ({time.monotonic() - started:.0f} s)")
        if lost:
            label, problem = lost[0]
            print(f"first lost: {' '.join(label.split())}: {problem}")
        return 1 if lost else 0
    finally:
        # The instruments of the points that lost something stay, to be looked into.
        kept = sorted(os.listdir(base))
        if kept == ["Setup.exe", "reference"] and not after:
            shutil.rmtree(base, ignore_errors=True)
        else:
            print(f"kept the instruments of what lost something: {base}")


if __name__ == "__main__":
    sys.exit(main())
