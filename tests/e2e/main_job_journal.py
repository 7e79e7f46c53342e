#!/usr/bin/python3
"""The main job's journal against the reference journal kept in the tree.

    main_job_journal.py [--bin BUILD/bin] [--refresh] [--fast | --ratio [--firmware-shipped]]

Rehearses the main job (scripts/main-job.sh, headless, on a fresh instrument in a folder of
its own) with the programs in BUILD/bin and compares its journal with
tests/data/main-job.journal.jsonl by scripts/journal-diff.py: the same entries apart from
what differs between any two runs. The rehearsal must end in "SUCCESS".

--fast rehearses with instrument time that skips idle waits (main-job.sh --fast); --ratio
rehearses in real time and then skipping, compares both journals with the reference, and prints
the wall times and "ratio skip-idle/real=..." last; it fails above 0.2. With
--firmware-shipped the ratio is that of the firmware rehearsal with shipped sizes
(main-job.sh --firmware-shipped), whose skip-idle journal is compared with the real-time one
(there is no reference for it).

--refresh writes the rehearsal's journal as the new reference instead (for a change that
means to change the journal); without --bin the main job builds the default preset first.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
REFERENCE = os.path.join(SOURCE, "tests", "data", "main-job.journal.jsonl")
JOURNAL_DIFF = os.path.join(SOURCE, "scripts", "journal-diff.py")
RUN_LIMIT_S = 180
RATIO_LIMIT = 0.2


def rehearse(bin_dir, out, fast=False, firmware=False):
    command = [os.path.join(SOURCE, "scripts", "main-job.sh")]
    if firmware:
        command.append("--firmware-shipped")
    if fast:
        command.append("--fast")
    if bin_dir:
        command += ["--bin", os.path.realpath(bin_dir)]
    env = dict(os.environ, OUT=out, INSTRUMENT_FRONTEND="headless")
    env.pop("DISPLAY", None)
    run = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         timeout=RUN_LIMIT_S)
    if run.returncode != 0:
        sys.stdout.write(run.stdout.decode("utf-8", "replace"))
        print(f"FAIL: the main job ended with status {run.returncode}, not in SUCCESS")
        sys.exit(1)
    return os.path.join(out, "instrument", ".instrument", "journal.jsonl")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", help="the built programs (default: build the default preset)")
    parser.add_argument("--refresh", action="store_true", help="write the reference instead")
    parser.add_argument("--fast", action="store_true", help="instrument time skips idle waits")
    parser.add_argument("--ratio", action="store_true", help="wall time skipping against real")
    parser.add_argument("--firmware-shipped", action="store_true",
                        help="with --ratio: the firmware rehearsal with shipped sizes")
    args = parser.parse_args()
    if args.firmware_shipped and not args.ratio:
        parser.error("--firmware-shipped goes with --ratio")
    if not args.refresh and not args.bin:
        parser.error("comparing needs --bin")
    if args.ratio:
        return ratio(args.bin, args.firmware_shipped)
    with tempfile.TemporaryDirectory(prefix="main-job-journal-") as work:
        journal = rehearse(args.bin, os.path.join(work, "out"), args.fast)
        if args.refresh:
            with open(REFERENCE, "w", encoding="utf-8") as out:
                subprocess.run(["/usr/bin/python3", JOURNAL_DIFF, "--reference", journal],
                               stdout=out, check=True)
            print(f"wrote {os.path.relpath(REFERENCE, SOURCE)}")
            return 0
        diff = subprocess.run(["/usr/bin/python3", JOURNAL_DIFF, REFERENCE, journal])
        if diff.returncode != 0:
            print("FAIL: the main job's journal differs from the reference (before) above; "
                  "if the change is meant, refresh it: tests/e2e/main_job_journal.py --refresh")
        return diff.returncode


def ratio(bin_dir, firmware=False):
    walls = {}
    status = 0
    with tempfile.TemporaryDirectory(prefix="main-job-ratio-") as work:
        real_journal = None
        for fast in (False, True):
            start = time.monotonic()
            journal = rehearse(bin_dir, os.path.join(work, "fast" if fast else "real"), fast,
                               firmware)
            walls[fast] = time.monotonic() - start
            if firmware and not fast:
                real_journal = journal
                continue
            before = real_journal if firmware else REFERENCE
            diff = subprocess.run(["/usr/bin/python3", JOURNAL_DIFF, before, journal])
            if diff.returncode != 0:
                print(f"FAIL: the {'skip-idle' if fast else 'real'} journal differs from the "
                      f"{'real-time one' if firmware else 'reference'} above")
                status = 1
    value = walls[True] / walls[False]
    print(f"real {walls[False]:.2f} s, skip-idle {walls[True]:.2f} s")
    if value > RATIO_LIMIT:
        status = 1
        print(f"FAIL: skip-idle takes more than {RATIO_LIMIT} of the real-time wall time")
    print(f"ratio skip-idle/real={value:.3f}")
    return status


if __name__ == "__main__":
    sys.exit(main())
