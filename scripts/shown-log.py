#!/usr/bin/python3
"""Prints what each launcher's log showed, read from an instrument's journal on stdin
(`instrument --root DIR journal | scripts/shown-log.py`): the launcher's caption, then its
log's lines as the screen showed them, the texts joined ("Checking the file format..." and
"End" on one line). Launchers come in the order they showed their dialog.
"""
import json
import sys

CAPTION = "Setup Launcher"


def main():
    shown = {}  # pid -> [caption, text]
    for line in sys.stdin:
        try:
            entry = json.loads(line)
        except ValueError:
            continue
        if not isinstance(entry, dict):
            continue
        pid, text = entry.get("pid"), entry.get("text")
        if not isinstance(text, str):
            continue
        if entry.get("kind") == "caption" and text.startswith(CAPTION) and pid not in shown:
            shown[pid] = [text, ""]
        elif entry.get("kind") == "log" and pid in shown:
            shown[pid][1] += text
    for caption, text in shown.values():
        print(f"== {caption} ==")
        text = text.replace("\r", "")
        if text:
            print(text, end="" if text.endswith("\n") else "\n")


if __name__ == "__main__":
    main()
