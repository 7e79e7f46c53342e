#!/usr/bin/python3
"""scripts/main-job.sh's command line and output folder, on a copy of the script in a small tree
of stand-ins: deps.sh and build.sh note that they ran, the programs note their command lines.
The job takes a new or empty output folder or one it made, and refuses any other with exit 2
before it builds anything, leaving the folder as it was; --help is shown with exit 0 and an
unknown option is named with exit 2, both before anything is built; the launcher's arguments
pass through.
"""
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

SOURCE = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))

STEP = """#!/bin/sh
echo "$(basename "$0")" >>"$STEPS"
"""
# The instrument: init makes the folders the job puts files into; the rest succeed.
INSTRUMENT = """#!/bin/sh
echo "instrument $*" >>"$STEPS"
if [ "$3" = init ]; then
  mkdir -p "$2/Storage Card" "$2/ROMDisk" "$2/.instrument" && : >"$2/.instrument/instrument.toml"
fi
"""
# mkpackage build writes its --output.
MKPACKAGE = """#!/bin/sh
echo "mkpackage $*" >>"$STEPS"
while [ $# -gt 0 ]; do
  if [ "$1" = --output ]; then : >"$2"; fi
  shift
done
"""


def write(path, text, executable=False):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    if executable:
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


def tree_of(folder):
    """Every path below folder with its bytes (None for a folder), the steps' note aside."""
    found = {}
    for base, dirs, files in os.walk(folder):
        files = [f for f in files if f != "steps"]
        for d in dirs:
            found[os.path.relpath(os.path.join(base, d), folder)] = None
        for f in files:
            with open(os.path.join(base, f), "rb") as data:
                found[os.path.relpath(os.path.join(base, f), folder)] = data.read()
    return found


class MainJobTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="main-job-test-")
        self.checkout = os.path.join(self.work, "checkout")
        scripts = os.path.join(self.checkout, "scripts")
        os.makedirs(scripts)
        for name in ("main-job.sh", "shown-log.py"):
            shutil.copy(os.path.join(SOURCE, "scripts", name), scripts)
        for name in ("deps.sh", "build.sh"):
            write(os.path.join(scripts, name), STEP, True)
        bin_dir = os.path.join(self.checkout, "build", "default", "bin")
        write(os.path.join(bin_dir, "instrument"), INSTRUMENT, True)
        write(os.path.join(bin_dir, "mkpackage"), MKPACKAGE, True)
        write(os.path.join(self.checkout, "README.md"), "the user's checkout\n")
        self.steps = os.path.join(self.work, "steps")

    def tearDown(self):
        shutil.rmtree(self.work)

    def job(self, *args, out=None):
        if os.path.exists(self.steps):
            os.remove(self.steps)
        env = dict(os.environ, STEPS=self.steps)
        env.pop("OUT", None)
        if out is not None:
            env["OUT"] = out
        r = subprocess.run([os.path.join(self.checkout, "scripts", "main-job.sh"), *args],
                           env=env, capture_output=True, text=True, timeout=60)
        steps = []
        if os.path.exists(self.steps):
            with open(self.steps) as f:
                steps = f.read().splitlines()
        return r, steps

    def assertRefusedBeforeBuilding(self, r, steps, text):
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn(text, r.stderr)
        self.assertTrue(r.stderr.startswith("main-job.sh: "), r.stderr)
        self.assertEqual(steps, [], "something was built or run")

    def test_a_folder_the_job_did_not_make_is_refused_and_left_as_it_was(self):
        user = os.path.join(self.work, "mine")
        write(os.path.join(user, "notes.txt"), "mine\n")
        write(os.path.join(user, "Temp", "draft.txt"), "mine too\n")
        a_file = os.path.join(self.work, "a-file")
        write(a_file, "mine\n")
        # An earlier job's output with a file of the user's put beside it is no longer the job's.
        mixed = os.path.join(self.work, "mixed")
        write(os.path.join(mixed, "instrument", ".instrument", "instrument.toml"), "")
        write(os.path.join(mixed, "notes.txt"), "mine\n")
        cases = [
            ("the checkout", ".", [], "is a folder the job did not make"),
            ("the checkout by its path", self.checkout, [], "is a folder the job did not make"),
            ("a folder of the user's", user, [], "is a folder the job did not make"),
            ("a folder of the user's, to keep", user, ["--keep"],
             "is a folder the job did not make"),
            ("a job's folder with the user's file", mixed, [], "is a folder the job did not make"),
            ("a file", a_file, [], "is not a folder"),
        ]
        for label, out, args, text in cases:
            with self.subTest(label):
                before = tree_of(self.work)
                r, steps = self.job(*args, out=out)
                self.assertRefusedBeforeBuilding(r, steps, text)
                self.assertIn(f"OUT={out}", r.stderr)
                self.assertEqual(tree_of(self.work), before)

    def test_a_new_or_empty_folder_and_the_jobs_own_are_taken(self):
        empty = os.path.join(self.work, "empty")
        os.makedirs(empty)
        # What a job from before the marker left: the instrument and the update file.
        earlier = os.path.join(self.checkout, "build", "main-job")
        write(os.path.join(earlier, "instrument", ".instrument", "instrument.toml"), "")
        write(os.path.join(earlier, "instrument", "Temp", "x"), "")
        write(os.path.join(earlier, "Setup.exe"), "")
        cases = [
            ("the default, left by an earlier job", None),
            ("the default again", None),
            ("a new folder", os.path.join(self.work, "new", "out")),
            ("the same folder again", os.path.join(self.work, "new", "out")),
            ("an empty folder", empty),
        ]
        for label, out in cases:
            with self.subTest(label):
                r, steps = self.job(out=out)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(steps[:2], ["deps.sh", "build.sh"])
                folder = out or earlier
                self.assertTrue(os.path.isfile(os.path.join(folder, ".main-job")))
                self.assertTrue(os.path.isfile(os.path.join(folder, "Setup.exe")))
        self.assertFalse(os.path.exists(os.path.join(earlier, "instrument", "Temp", "x")))

    def test_a_fresh_clone_makes_the_default_folder(self):
        r, steps = self.job()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(os.path.isfile(os.path.join(self.checkout, "build/main-job/.main-job")))
        self.assertIn("mkpackage build", " ".join(steps))

    def test_help_and_unknown_options_come_before_anything_is_built(self):
        r, steps = self.job("--help")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("main-job.sh [--firmware", r.stdout)
        self.assertIn("OUT=DIR", r.stdout)
        self.assertEqual(r.stderr, "")
        self.assertEqual(steps, [])
        for args, named in ((["--fault", "f.toml"], "--fault"), (["--keep", "-x"], "-x"),
                            (["--bogus=1"], "--bogus=1")):
            with self.subTest(args):
                r, steps = self.job(*args)
                self.assertRefusedBeforeBuilding(r, steps, f"unknown option '{named}'")
                self.assertEqual(r.stdout, "")

    def test_the_launchers_arguments_pass_through(self):
        for args, line in ((["/L9"], "/L9"), (["--keep", "/RM", "/L2"], "/RM /L2"),
                           (["--", "--odd", "/L9"], "--odd /L9")):
            with self.subTest(args):
                r, steps = self.job(*args)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                runs = [s for s in steps if " run " in s]
                self.assertEqual(len(runs), 1, steps)
                self.assertTrue(runs[0].endswith("run \\Storage Card\\Setup.exe " + line), runs)


if __name__ == "__main__":
    unittest.main()
