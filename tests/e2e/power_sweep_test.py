#!/usr/bin/python3
"""A small power sweep of the sample package: scripts/power-sweep.py with a large --step.

    power_sweep_test.py --bin BUILD/bin [--step K] [--jobs N]

Builds the sample package with BUILD/bin's launcher and programs, sweeps it every K-th durability
event, and checks the sweep's report: the undisturbed run's events, one line a point, every
point recovered, a cut after SUCCESS loses nothing, and the last line's figures.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

SOURCE = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
SWEEP_LIMIT_S = 240


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True)
    parser.add_argument("--step", type=int, default=16)
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()
    bin_dir = os.path.realpath(args.bin)
    with tempfile.TemporaryDirectory(prefix="power-sweep-test-") as work:
        setup = os.path.join(work, "Setup.exe")
        subprocess.run([os.path.join(bin_dir, "mkpackage"), "build", "--strip", "--launcher",
                        os.path.join(bin_dir, "launcher"), "--bin", bin_dir, "--manifest",
                        os.path.join(SOURCE, "samples", "package", "manifest.toml"), "--output",
                        setup], check=True, stdout=subprocess.DEVNULL)
        run = subprocess.run([os.path.join(SOURCE, "scripts", "power-sweep.py"), setup, "--step",
                              str(args.step), "--jobs", str(args.jobs), "--bin", bin_dir, "--out",
                              work], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             timeout=SWEEP_LIMIT_S)
    sys.stdout.write(run.stdout)
    lines = run.stdout.splitlines()
    faults = []
    first = re.fullmatch(r"undisturbed: (\d+) durability events; a cut after SUCCESS (.*)",
                         lines[0] if lines else "")
    if not first:
        print("FAIL: no line of the undisturbed run first")
        return 1
    events = int(first.group(1))
    if first.group(2) != "loses nothing":
        faults.append(f"a cut after SUCCESS {first.group(2)}")
    expected = list(range(1, events + 1, args.step))
    points = [l for l in lines if l.startswith("cut at ")]
    cut_at = [int(re.match(r"cut at +(\d+) ", l).group(1)) for l in points]
    if cut_at != expected:
        faults.append(f"points {cut_at}, not every {args.step}-th of {events}: {expected}")
    faults += [f"point not recovered: {l}" for l in points if not l.endswith(": recovered")]
    # Each point names the event it cut at, as the instrument journalled it.
    faults += [f"point without its event: {l}" for l in points
               if not re.match(r"cut at +\d+ \((create|write|flush|rename|delete) \\", l)]
    last = f"power-sweep: {len(expected)} points, {len(expected)} recovered, 0 lost"
    if not lines[-1].startswith(last + " ("):
        faults.append(f"last line {lines[-1]!r}, not {last!r}")
    if run.returncode != 0:
        faults.append(f"exit status {run.returncode}")
    for fault in faults:
        print("FAIL: " + fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
