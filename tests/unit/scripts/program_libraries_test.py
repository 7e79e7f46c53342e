#!/usr/bin/python3
"""The shared libraries the built programs load at their start (the NEEDED entries of each
program's dynamic section). The instrument starts a program for each part it unpacks, and what a
program loads is most of what its start costs: the instrument's programs load no C++ runtime,
crypto, TOML or deflate library of their own; a program that loads the window module keeps the
shared C++ runtime, the one Qt uses.

    program_libraries_test.py --bin BIN_DIR [--sanitized]"""
import argparse
import os
import subprocess
import sys
import unittest

ARGS = None

LOADED_AT_START = ("libcrypto.so", "libsodium.so", "libtomlplusplus.so", "libdeflate.so")
RUNTIME = ("libstdc++.so", "libgcc_s.so")

# (program, libraries it must not need, libraries it must need); the C++ runtime columns hold
# only for the build without sanitizers, which want the shared runtime.
CASES = [
    ("packfolder", LOADED_AT_START + RUNTIME, ()),
    ("wceload", LOADED_AT_START + RUNTIME, ()),
    ("vdisk_bench_program", LOADED_AT_START + RUNTIME, ()),
    ("launcher", LOADED_AT_START, ("libstdc++.so",)),
    ("instrument", LOADED_AT_START, ()),
]


def needed(program):
    out = subprocess.run(["readelf", "-d", program], check=True, capture_output=True,
                         text=True).stdout
    return [line.split("[", 1)[1].split("]", 1)[0] for line in out.splitlines()
            if "(NEEDED)" in line]


class ProgramLibraries(unittest.TestCase):
    def test_programs_load_what_their_start_needs(self):
        for name, refused, required in CASES:
            program = os.path.join(ARGS.bin, name)
            if not os.path.exists(program):
                continue  # not built in this configuration
            if ARGS.sanitized:
                refused = tuple(lib for lib in refused if lib not in RUNTIME)
                required = tuple(lib for lib in required if lib not in RUNTIME)
            libs = needed(program)
            with self.subTest(program=name):
                for lib in refused:
                    self.assertFalse([l for l in libs if l.startswith(lib)],
                                     f"{name} loads {lib} at its start: {libs}")
                for lib in required:
                    self.assertTrue([l for l in libs if l.startswith(lib)],
                                    f"{name} does not load {lib}: {libs}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--sanitized", action="store_true")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
