#!/usr/bin/python3
"""The terminal view of a whole rehearsal, read off a real terminal emulator's screen.

    terminal_view.py --bin BUILD/bin --source SOURCE --columns N

Runs the sample update on a fresh instrument inside a pseudo-terminal of N columns (the
instrument's own report goes to a file), answers the confirmation with one key, no Enter, and
feeds everything the programs wrote to a VT emulator (pyte). The screen must show what the
journal says the launchers logged, line for line, each once, in order, nothing cut in two
and nothing wider than the terminal; no line drawn on the way shows a progress bar or its
percentage cut (a live line too long for the width cuts its text); the staging launcher's
unfinished "Preparing..." line stays with the progress it last drew when that fitted the
width, else without it. A second run answers "n": the box shows "No", the update does not
start, and the summary says "declined". After each run the terminal reads lines and echoes
again. A run with neither terminal nor display says once that the configured operator
answers, and what.
"""
import argparse
import fcntl
import json
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import time

import pyte

ROWS = 200  # the whole run fits: nothing scrolls off
PROMPT = "+-- [Y]es/[N]o? "
WAITING = "(waiting for the instrument to restart)"
STAGED_LINE = re.compile(r"Preparing\.\.\.(  \[[#-]{20}\]( +\d+\.\d\d%)?)?")
# A live line with a progress bar, as drawn at any moment: the text may be cut, the bar and
# its percentage never are.
BAR_LINE = re.compile(r".*\[[#-]{20}\]")
WHOLE_BAR = re.compile(r"(.*  )?\[[#-]{20}\]( +\d+\.\d\d%)?")


def fail(message, screen_lines=None):
    print("FAIL: " + message)
    if screen_lines is not None:
        print("--- screen")
        print("\n".join(screen_lines))
    sys.exit(1)


def build_package(bin_dir, source, work):
    # The launcher without its debug information: the staging copy is quick.
    launcher = os.path.join(work, "launcher")
    subprocess.run(["strip", "--strip-debug", "-o", launcher, os.path.join(bin_dir, "launcher")],
                   check=True)
    package = os.path.join(work, "Setup.exe")
    subprocess.run([os.path.join(bin_dir, "mkpackage"), "build", "--launcher", launcher,
                    "--bin", bin_dir, "--manifest",
                    os.path.join(source, "samples/package/manifest.toml"), "--output", package],
                   check=True, stdout=subprocess.DEVNULL)
    return package


def new_instrument(bin_dir, package, root):
    subprocess.run([os.path.join(bin_dir, "instrument"), "--root", root, "init"], check=True,
                   stdout=subprocess.DEVNULL)
    shutil.copy(package, os.path.join(root, "Storage Card", "Setup.exe"))


def run_in_terminal(bin_dir, root, columns, key, limit_s=120):
    """Runs the launcher from the storage card in a pseudo-terminal; presses `key` at the
    prompt. Returns the screen's lines and the terminal's settings after the run. Every screen
    drawn on the way must show each progress bar with its percentage whole."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, columns, 0, 0))
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "INSTRUMENT_FRONTEND")}
    env["TERM"] = "xterm"
    report = open(os.path.join(root, "..", "report-%d.txt" % columns), "wb")

    def controlling_terminal():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    # A person at the terminal answers in real time.
    process = subprocess.Popen(
        [os.path.join(bin_dir, "instrument"), "--root", root, "run", "--clock", "real",
         "\\Storage Card\\Setup.exe"],
        stdin=slave, stdout=slave, stderr=report, env=env, start_new_session=True,
        preexec_fn=controlling_terminal)
    report.close()
    screen = pyte.Screen(columns, ROWS)
    stream = pyte.ByteStream(screen)
    drawn = b""
    answered = False
    deadline = time.monotonic() + limit_s
    while True:
        if time.monotonic() > deadline:
            process.kill()
            fail("the run did not end within %d s" % limit_s, [l.rstrip() for l in screen.display])
        ready, _, _ = select.select([master], [], [], 0.2)
        if ready:
            try:
                data = os.read(master, 65536)
            except OSError:
                data = b""
            stream.feed(data)
            drawn += data
        if not answered and any(line.rstrip() == PROMPT.rstrip() for line in screen.display):
            os.write(master, key.encode())  # one key, no Enter
            answered = True
        if not ready and process.poll() is not None:
            break
    settings = termios.tcgetattr(slave)
    os.close(slave)
    os.close(master)
    lines = [line.rstrip() for line in screen.display]
    while lines and not lines[-1]:
        lines.pop()
    check_bars(drawn, lines)
    return lines, settings


def check_bars(drawn, screen_lines):
    """Every line drawn on the way, live lines included (each begins after a carriage return,
    a clearing of the line or a line feed), shows its progress bars and percentages whole."""
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "\r", drawn.decode("utf-8", "replace"))
    for piece in re.split(r"[\r\n]", text):
        if BAR_LINE.match(piece) and not WHOLE_BAR.fullmatch(piece.rstrip()):
            fail("a progress bar or its percentage cut: %r" % piece, screen_lines)


def journal_lines(bin_dir, source, root):
    journal = subprocess.run([os.path.join(bin_dir, "instrument"), "--root", root, "journal"],
                             check=True, capture_output=True).stdout
    shown = subprocess.run([os.path.join(source, "scripts/shown-log.py")], input=journal,
                           check=True, capture_output=True).stdout.decode()
    return shown.splitlines()


def summary(bin_dir, root):
    return subprocess.run([os.path.join(bin_dir, "instrument"), "--root", root, "summary"],
                          capture_output=True).stdout.decode()


def check_terminal_settings(settings, what):
    lflag = settings[3]
    if not (lflag & termios.ICANON and lflag & termios.ECHO):
        fail(what + ": the terminal was left without line reading or echo")


def check_update(args, work, package):
    root = os.path.join(work, "instrument")
    new_instrument(args.bin, package, root)
    screen, settings = run_in_terminal(args.bin, root, args.columns, "y")
    check_terminal_settings(settings, "update")
    wide = [l for l in screen if len(l) >= args.columns]
    if wide:
        fail("lines as wide as the terminal (a redraw there wraps): %r" % wide, screen)
    expected = ["+-- Confirm (exclamation) --", "| Do you update all software?",
                PROMPT + "Yes"] + journal_lines(args.bin, args.source, root)
    if "SUCCESS" not in summary(args.bin, root):
        fail("the update did not succeed:\n" + summary(args.bin, root), screen)
    # A launcher that asked for the restart may say that it waits for it, once, after its
    # result, when the reset takes a while; the journal does not log that line.
    screen = [l for i, l in enumerate(screen)
              if not (l == WAITING and i > 0 and screen[i - 1] in ("SUCCESS", "ERROR"))]
    # The screen, line for line; the staging launcher's open line keeps its progress where
    # it fits.
    if len(screen) != len(expected):
        fail("%d lines on the screen, %d expected:\n%s" % (len(screen), len(expected),
                                                          "\n".join(expected)), screen)
    for number, (got, want) in enumerate(zip(screen, expected), 1):
        if got == want:
            continue
        if want != "Preparing..." or STAGED_LINE.fullmatch(got) is None:
            fail("line %d: %r, expected %r" % (number, got, want), screen)


def check_declined(args, work, package):
    root = os.path.join(work, "declined")
    new_instrument(args.bin, package, root)
    screen, settings = run_in_terminal(args.bin, root, args.columns, "n")
    check_terminal_settings(settings, "declined")
    expected = ["+-- Confirm (exclamation) --", "| Do you update all software?", PROMPT + "No"]
    if screen != expected:
        fail("the declined run's screen:\n" + "\n".join(expected) + "\nexpected", screen)
    text = summary(args.bin, root)
    if "; declined\n" not in text:
        fail("the summary of the declined run:\n" + text)


def check_fallback(args, work, package):
    """Neither a terminal nor a display: the configured operator answers, and says so."""
    root = os.path.join(work, "fallback")
    new_instrument(args.bin, package, root)
    config = os.path.join(root, ".instrument", "instrument.toml")
    changes = os.path.join(work, "answer-no.toml")
    with open(changes, "w") as f:
        f.write('[operator]\nanswers = { "Confirm" = "No" }\n')
    subprocess.run([os.path.join(args.source, "scripts/merge-config.py"), config, changes],
                   check=True)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "INSTRUMENT_FRONTEND")}
    # The configured operator answers inside the instrument: its waits are skipped.
    r = subprocess.run([os.path.join(args.bin, "instrument"), "--root", root, "run",
                        "--clock", "skip-idle", "\\Storage Card\\Setup.exe"],
                       stdin=subprocess.DEVNULL,
                       capture_output=True, env=env, timeout=60)
    line = "no terminal or display: the operator answers from instrument.toml: Confirm = No\n"
    if (r.stdout + r.stderr).decode().count(line) != 1:
        fail("the fallback to the configured operator was not told once:\n" +
             (r.stdout + r.stderr).decode())
    if "; declined\n" not in summary(args.bin, root):
        fail("the configured No did not decline:\n" + summary(args.bin, root))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--columns", type=int, required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="terminal-view-") as work:
        package = build_package(args.bin, args.source, work)
        check_declined(args, work, package)
        check_fallback(args, work, package)
        check_update(args, work, package)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
