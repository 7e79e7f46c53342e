#!/usr/bin/python3
"""Merges a TOML file of changes into an instrument's configuration, in place.

    scripts/merge-config.py ROOT/.instrument/instrument.toml FAULTS.toml

Tables merge key by key ([operator], [driver."gioupbin.dll"], ...). An entry of [[volume]],
[[serial]] or [[store]] changes the configured one with the same path, port or name, or is
added; other arrays of tables ([[locked_file]]) are added to. Any other value replaces the
configured one. The comments of the configuration do not survive.
"""
import json
import re
import sys
import tomllib

MATCHED_BY = {"volume": "path", "serial": "port", "store": "name"}


def is_table_array(value):
    return isinstance(value, list) and value and all(isinstance(v, dict) for v in value)


def merge(base, changes):
    for key, value in changes.items():
        old = base.get(key)
        if isinstance(value, dict) and isinstance(old, dict):
            merge(old, value)
        elif is_table_array(value) and isinstance(old, list):
            by = MATCHED_BY.get(key)
            for entry in value:
                same = [e for e in old if by is not None and by in entry and e.get(by) == entry[by]]
                if same:
                    merge(same[0], entry)
                else:
                    old.append(entry)
        else:
            base[key] = value


def key_text(key):
    return key if re.fullmatch(r"[A-Za-z0-9_-]+", key) else json.dumps(key)


def value_text(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, str):
        return json.dumps(value)  # JSON's escapes are TOML's
    if isinstance(value, list):
        return "[" + ", ".join(value_text(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{ " + ", ".join(f"{key_text(k)} = {value_text(v)}" for k, v in value.items()) + " }"
    raise ValueError(f"cannot write {value!r}")


def write(table, name, out):
    plain = {k: v for k, v in table.items() if not isinstance(v, dict) and not is_table_array(v)}
    for key, value in plain.items():
        out.append(f"{key_text(key)} = {value_text(value)}")
    for key, value in table.items():
        full = f"{name}.{key_text(key)}" if name else key_text(key)
        if isinstance(value, dict):
            out.append(f"\n[{full}]")
            write(value, full, out)
        elif is_table_array(value):
            for entry in value:
                out.append(f"\n[[{full}]]")
                write(entry, full, out)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    config_path, changes_path = sys.argv[1:]
    try:
        with open(config_path, "rb") as f:
            config = tomllib.load(f)
        with open(changes_path, "rb") as f:
            changes = tomllib.load(f)
    except (OSError, tomllib.TOMLDecodeError) as e:
        sys.exit(f"merge-config: {e}")
    merge(config, changes)
    out = []
    write(config, "", out)
    with open(config_path, "w", encoding="utf-8") as f:
        f.write("\n".join(out).lstrip("\n") + "\n")


if __name__ == "__main__":
    main()
