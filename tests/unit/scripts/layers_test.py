#!/usr/bin/python3
"""What scripts/layers.py lets through and what it refuses, on small trees of its own, and that
the real tree passes."""
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
LAYERS = os.path.join(SOURCE, "scripts", "layers.py")

# A tree that keeps the table: the launcher on the platform's interface, the platform on the
# instrument's shared part, a tool on the shared formats.
BASE = {
    "common/wire/names.h": "#pragma once\n",
    "instrument/link/config.h": '#include "wire/names.h"\n',
    "instrument/server/server.h": '#include "instrument/link/config.h"\n',
    "platform/include/ce/kernel.h": '#include "wire/names.h"\n',
    "platform/src/core/runtime.h": '#include "ce/kernel.h"\n#include "instrument/link/config.h"\n',
    "platform/src/fs/files.cpp": '#include "core/runtime.h"\n',
    "platform/src/serial/port.cpp": '#include "core/runtime.h"\n',
    "launcher/util/system_utils.h": '#include "ce/kernel.h"\n#include <string>\n',
    "launcher/app/launcher_app.h": '#include "util/system_utils.h"\n#include <openssl/evp.h>\n',
    "tools/pclink/pclink_main.cpp": '#include "instrument/link/config.h"\n',
    "tests/e2e/any_test.cpp": '#include "app/launcher_app.h"\n#include <unistd.h>\n',
}


def run(tree):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in tree.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        r = subprocess.run([sys.executable, LAYERS, "--root", root], capture_output=True,
                           text=True)
        return r.returncode, r.stdout, r.stderr


class LayersTest(unittest.TestCase):
    def test_a_tree_that_keeps_the_table_passes_and_shows_the_table_and_the_uses(self):
        code, out, err = run(BASE)
        self.assertEqual(code, 0, err)
        self.assertIn("allowed uses", out)
        self.assertIn("uses found", out)
        self.assertRegex(out, r"launcher/app +launcher/update")  # the table's row
        self.assertRegex(out, r"tools/pclink +instrument/link\n")  # what it found

    def test_a_use_outside_the_table_fails_and_names_the_file(self):
        cases = [
            ("the PC client includes a launcher header",
             {"tools/pclink/pclink_main.cpp": '#include "app/launcher_app.h"\n'},
             "tools/pclink/pclink_main.cpp: includes \"app/launcher_app.h\" of launcher/app"),
            ("a platform file includes the instrument's server",
             {"platform/src/fs/files.cpp": '#include "instrument/server/server.h"\n'},
             "platform/src/fs/files.cpp: includes \"instrument/server/server.h\" of "
             "instrument/server"),
            ("a lower launcher layer includes a higher one",
             {"launcher/util/system_utils.h": '#include "app/launcher_app.h"\n'},
             "of launcher/app, which launcher/util may not use"),
            ("the shared formats include the instrument",
             {"common/wire/names.h": '#include "instrument/link/config.h"\n'},
             "which common/wire may not use"),
            ("the launcher includes a POSIX header",
             {"launcher/util/system_utils.h": '#include "ce/kernel.h"\n#include <unistd.h>\n'},
             "launcher/util/system_utils.h: includes <unistd.h>"),
            ("the launcher includes a Linux header",
             {"launcher/app/launcher_app.h": '#include <linux/limits.h>\n'},
             "includes <linux/limits.h>"),
            ("a folder outside every layer",
             {"extra/thing.cpp": "int x;\n"}, "extra/thing.cpp: in no layer"),
            ("a platform folder includes a sibling other than its core",
             {"platform/src/fs/files.cpp": '#include "serial/port.h"\n',
              "platform/src/serial/port.h": "#pragma once\n"},
             "of platform/src/serial, which platform/src/fs may not use"),
            ("the platform's core includes a folder above it",
             {"platform/src/core/runtime.h": '#include "fs/files.h"\n',
              "platform/src/fs/files.h": "#pragma once\n"},
             "of platform/src/fs, which platform/src/core may not use"),
            ("two folders include each other",
             {"tests/e2e/a_test.cpp": '#include "support/b.h"\n',
              "tests/support/b.h": '#include "e2e/c.h"\n',
              "tests/e2e/c.h": "#pragma once\n"},
             "include cycle between folders: tests/e2e -> tests/support -> tests/e2e"),
            ("a folder's own files and its subfolder include each other",
             {"bench/bench_spawn.h": '#include "sub/x.h"\n',
              "bench/sub/x.h": '#include "../bench_spawn.h"\n'},
             "include cycle between folders: bench/. -> bench/sub -> bench/."),
        ]
        for what, change, message in cases:
            with self.subTest(what):
                code, _, err = run({**BASE, **change})
                self.assertEqual(code, 1, err)
                self.assertIn(message, err)

    def test_the_tree_itself_keeps_the_table(self):
        r = subprocess.run([sys.executable, LAYERS], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main()
