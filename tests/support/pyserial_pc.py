#!/usr/bin/python3
"""A PC on the instrument's serial line, written with pyserial: an independent reading of the
launcher's wire format for the end-to-end tests.

usage: pyserial_pc.py PORT [--timeout S] [--quiet-first MS]

Waits for PORT to appear, opens it at 115200 bit/s 8N1, optionally listens for MS milliseconds
first (what arrives then is printed as "early" messages), announces itself once with
"set_remote\\r" and reads until the run's final state. Every message the launcher sent is
printed on a line of its own as "msg BYTES" (before the announcement: "early BYTES"), BYTES
without the closing carriage return, bytes outside printable ASCII and the backslash as \\xHH.
A message that breaks the format is printed as "bad REASON: BYTES".

Exit status: 0 after "resp_stat_ok" or "resp_stat_ng" with every message well formed, 1 when
a message was malformed, 2 when the port did not open or nothing came for S seconds.
"""

import argparse
import re
import sys
import time

import serial

# The longest text message: prefix, 1023 bytes of text, carriage return.
MAX_MESSAGE = 11 + 1023 + 1
FIXED = {b"resp_ok", b"resp_stat_ok", b"resp_stat_ng"}
TEXT_PREFIXES = (b"resp_msgcr_", b"resp_msg_")
PROGRESS = re.compile(rb"resp_prog_(0|[1-9][0-9]{0,4})")


def escape(data):
    return "".join(chr(b) if 0x20 <= b < 0x7F and b != 0x5C else "\\x%02X" % b for b in data)


def check(body):
    """The reason a message body (without its carriage return) breaks the format, or None."""
    if len(body) + 1 > MAX_MESSAGE:
        return "too long"
    if body in FIXED:
        return None
    match = PROGRESS.fullmatch(body)
    if match:
        return None if int(match.group(1)) <= 10000 else "progress out of range"
    for prefix in TEXT_PREFIXES:
        if body.startswith(prefix):
            text = body[len(prefix):]
            if not text:
                return "empty text"
            # Line breaks end lines, never travel inside one; no other control byte belongs
            # to a log text either.
            if any(b < 0x20 or b == 0x7F for b in text):
                return "control byte in text"
            return None
    return "unknown message"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port")
    parser.add_argument("--timeout", type=float, default=30.0)
    parser.add_argument("--quiet-first", type=int, default=0)
    args = parser.parse_args()

    deadline = time.monotonic() + 20
    line = None
    while line is None:
        try:
            line = serial.Serial(args.port, baudrate=115200, bytesize=serial.EIGHTBITS,
                                 parity=serial.PARITY_NONE, stopbits=serial.STOPBITS_ONE,
                                 timeout=0.1)
        except serial.SerialException:
            if time.monotonic() > deadline:
                print("bad port: cannot open " + args.port, flush=True)
                return 2
            time.sleep(0.02)

    malformed = False
    pending = b""
    label = "early"

    def take(data):
        """Prints the whole messages in data; True once a final state came."""
        nonlocal pending, malformed
        pending += data
        final = False
        while b"\r" in pending:
            body, pending = pending.split(b"\r", 1)
            reason = check(body)
            if reason:
                malformed = True
                print("bad %s: %s" % (reason, escape(body)), flush=True)
            else:
                print("%s %s" % (label, escape(body)), flush=True)
            final = final or body in (b"resp_stat_ok", b"resp_stat_ng")
        if len(pending) >= MAX_MESSAGE:
            malformed = True
            print("bad no carriage return: " + escape(pending), flush=True)
            pending = b""
        return final

    if args.quiet_first > 0:
        until = time.monotonic() + args.quiet_first / 1000.0
        while time.monotonic() < until:
            take(line.read(4096))
    label = "msg"
    line.write(b"set_remote\r")
    line.flush()

    last = time.monotonic()
    while True:
        data = line.read(4096)
        if data:
            last = time.monotonic()
            if take(data):
                break
        elif time.monotonic() - last > args.timeout:
            print("bad timeout: nothing for %g s" % args.timeout, flush=True)
            return 2
    line.close()
    return 1 if malformed else 0


if __name__ == "__main__":
    sys.exit(main())
