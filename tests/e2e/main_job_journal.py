#!/usr/bin/python3
"""The main job's journal against the reference journal kept in the tree.

    main_job_journal.py [--bin BUILD/bin] [--refresh]

Rehearses the main job (scripts/main-job.sh, headless, on a fresh instrument in a folder of
its own) with the programs in BUILD/bin and compares its journal with
tests/data/main-job.journal.jsonl by scripts/journal-diff.py: the same entries apart from
what differs between any two runs. The rehearsal must end in "SUCCESS".

--refresh writes the rehearsal's journal as the new reference instead (for a change that
means to change the journal); without --bin the main job builds the default preset first.
"""
import argparse
import os
import subprocess
import sys
import tempfile

SOURCE = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
REFERENCE = os.path.join(SOURCE, "tests", "data", "main-job.journal.jsonl")
JOURNAL_DIFF = os.path.join(SOURCE, "scripts", "journal-diff.py")
RUN_LIMIT_S = 180


def rehearse(bin_dir, out):
    command = [os.path.join(SOURCE, "scripts", "main-job.sh")]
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
    args = parser.parse_args()
    if not args.refresh and not args.bin:
        parser.error("comparing needs --bin")
    with tempfile.TemporaryDirectory(prefix="main-job-journal-") as work:
        journal = rehearse(args.bin, os.path.join(work, "out"))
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


if __name__ == "__main__":
    sys.exit(main())
