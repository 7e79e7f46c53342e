#!/usr/bin/python3
"""A small power sweep of the sample package: scripts/power-sweep.py with a large --step.

    power_sweep_test.py --bin BUILD/bin [--step K | --points P] [--jobs N] [--lying VOLUME]

Builds the sample package with BUILD/bin's launcher and programs, sweeps it every K-th durability
event (or at about P points over them: the sanitizer builds' small sweep), and checks the sweep's report: the undisturbed run's events, one line a point (the cut
after SUCCESS the last), every point recovered, and the last line's figures.

With --lying VOLUME the sweep's instruments have a volume whose flushes are ignored (a disk that
lies, [[volume]] flush_ignored): what the update installed there is never durable, and the
report must say so: the cut after SUCCESS lost the installed files, the last line counts that
loss, the first lost point is named with what it lost, and the exit status is not 0.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

SOURCE = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
SWEEP_LIMIT_S = 240
# A file that the sample's stage-1 setup program installs on "\ROMDisk2".
INSTALLED = "ROMDisk2/PROGRAM/Sample/stage1.txt"
EVENT = r"((create|write|flush|rename|delete) \\|registry HKEY_)"


def show_kept(bin_dir, output):
    """The journal's end of each kept instrument, so that a rare loss can be looked into."""
    kept = re.search(r"^kept the instruments of what lost something: (.*)$", output, re.M)
    if not kept or not os.path.isdir(kept.group(1)):
        return
    for name in sorted(os.listdir(kept.group(1))):
        root = os.path.join(kept.group(1), name)
        if name.startswith("cut-") and os.path.isdir(root):
            journal = subprocess.run([os.path.join(bin_dir, "instrument"), "--root", root,
                                      "journal"], stdout=subprocess.PIPE, text=True).stdout
            print(f"--- the end of {name}'s journal")
            print("\n".join(journal.splitlines()[-25:]))


def check(lines, returncode, step, points_wanted, lying):
    faults = []
    first = re.fullmatch(r"undisturbed: (\d+) durability events; a cut after SUCCESS (.*)",
                         lines[0] if lines else "")
    if not first:
        return ["no line of the undisturbed run first"]
    events = int(first.group(1))
    if points_wanted is not None:
        step = max(1, -(-events // points_wanted))
    expected = list(range(1, events + 1, step))
    points = [l for l in lines if l.startswith("cut at ")]
    cut_at = [int(re.match(r"cut at +(\d+) ", l).group(1)) for l in points]
    if cut_at != expected:
        faults.append(f"points {cut_at}, not every {step}-th of {events}: {expected}")
    faults += [f"point not recovered: {l}" for l in points if not l.endswith(": recovered")]
    # Each point names the event it cut at, as the instrument journalled it.
    faults += [f"point without its event: {l}" for l in points
               if not re.match(r"cut at +\d+ \(" + EVENT, l)]
    after = [l for l in lines if l.startswith("cut after SUCCESS: ")]
    total = len(expected) + 1
    if not lying:
        if first.group(2) != "loses nothing":
            faults.append(f"a cut after SUCCESS {first.group(2)}")
        if after != ["cut after SUCCESS: recovered"]:
            faults.append(f"the cut after SUCCESS: {after}")
        last = f"power-sweep: {total} points, {total} recovered, 0 lost"
        if returncode != 0:
            faults.append(f"exit status {returncode}")
    else:
        if (len(after) != 1 or not after[0].startswith("cut after SUCCESS: LOST lost ")
                or INSTALLED not in after[0]):
            faults.append(f"the cut after SUCCESS does not tell that {INSTALLED} was lost: {after}")
        last = f"power-sweep: {total} points, {total - 1} recovered, 1 lost"
        if not any(l.startswith("first lost: cut after SUCCESS: lost ") and INSTALLED in l
                   for l in lines):
            faults.append("no line names the first lost point and what it lost")
        if returncode == 0:
            faults.append("exit status 0 although a point lost something")
    last_line = next((l for l in reversed(lines) if l.startswith("power-sweep: ")), "")
    if not last_line.startswith(last + " ("):
        faults.append(f"last figures {last_line!r}, not {last!r}")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True)
    parser.add_argument("--step", type=int, default=16)
    parser.add_argument("--points", type=int, default=None)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--lying", default=None, help="CE path of a volume that ignores flushes")
    args = parser.parse_args()
    bin_dir = os.path.realpath(args.bin)
    with tempfile.TemporaryDirectory(prefix="power-sweep-test-") as work:
        setup = os.path.join(work, "Setup.exe")
        subprocess.run([os.path.join(bin_dir, "mkpackage"), "build", "--strip", "--launcher",
                        os.path.join(bin_dir, "launcher"), "--bin", bin_dir, "--manifest",
                        os.path.join(SOURCE, "samples", "package", "manifest.toml"), "--output",
                        setup], check=True, stdout=subprocess.DEVNULL)
        sweep = [os.path.join(SOURCE, "scripts", "power-sweep.py"), setup, "--jobs",
                 str(args.jobs), "--bin", bin_dir, "--out", work]
        sweep += ["--points", str(args.points)] if args.points else ["--step", str(args.step)]
        if args.lying:
            faults = os.path.join(work, "lying.toml")
            with open(faults, "w") as f:
                f.write('[[volume]]\npath = "%s"\nflush_ignored = true\n'
                        % args.lying.replace("\\", "\\\\"))
            sweep += ["--faults", faults]
        run = subprocess.run(sweep, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             timeout=SWEEP_LIMIT_S)
        sys.stdout.write(run.stdout)
        faults = check(run.stdout.splitlines(), run.returncode, args.step, args.points,
                       args.lying)
        if faults and not args.lying:
            show_kept(bin_dir, run.stdout)
    for fault in faults:
        print("FAIL: " + fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
