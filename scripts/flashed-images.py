#!/usr/bin/python3
"""Lists the images a firmware rehearsal flashed, from the firmware writer's image_write journal
entries on stdin, each with its size and whether it is identical to the image that the manifest
gave mkpackage (by SHA-256). Exit status 1 when an image was not flashed or differs.

    flashed-images.py MANIFEST BIN
"""
import hashlib
import json
import sys
import tomllib
from pathlib import Path

# The firmware writer's name of each image kind, by the manifest's type code.
KINDS = {9: "bootloader", 8: "bitmap", 30: "bitmap", 31: "bitmap", 5: "os", 25: "backup-os"}


def source_path(value, manifest_dir, bin_dir):
    return bin_dir / value[1:] if value.startswith("@") else manifest_dir / value


def sources(manifest, bin_dir):
    """The images in table order: (kind, path)."""
    table = tomllib.loads(manifest.read_text())
    rows = []
    for entry in table.get("entry", []):
        kind = KINDS.get(entry.get("type"))
        if kind and "files" in entry:
            (value,) = entry["files"].values()
            rows.append((entry["stage"], entry["order"], kind, source_path(value, manifest.parent, bin_dir)))
    for image in table.get("os_image", []):
        rows.append((image["stage"], image["order"], KINDS[image["type"]],
                     source_path(image["image"], manifest.parent, bin_dir)))
    rows.sort(key=lambda r: (r[0], r[1]))
    return [(kind, path) for _, _, kind, path in rows]


def main():
    manifest, bin_dir = Path(sys.argv[1]), Path(sys.argv[2])
    writes = [json.loads(line) for line in sys.stdin if line.strip()]
    writes = [w for w in writes if w.get("result")]
    print("--- flashed images")
    ok = True
    for kind, path in sources(manifest, bin_dir):
        digest = hashlib.sha256(path.read_bytes()).hexdigest()
        match = next((w for w in writes if w.get("image") == kind), None)
        if match is None:
            print(f"  {kind:<11} {path.name}: not flashed")
            ok = False
            continue
        writes.remove(match)
        same = match.get("sha256") == digest and match.get("bytes") == path.stat().st_size
        ok = ok and same
        print(f"  {kind:<11} {match.get('path', '')}: {match.get('bytes')} bytes, "
              f"{'identical to' if same else 'DIFFERS from'} {path}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
