#!/usr/bin/env bash
# Rehearses the launcher on a fresh simulated instrument: builds everything, makes a new
# instrument, puts "Setup.exe" on its storage card and starts it there as the operator would.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
./scripts/build.sh default
bin=build/default/bin
root=${ROOT:-build/main-job/instrument}
rm -rf "$root"
"$bin/instrument" --root "$root" init
cp "$bin/launcher" "$root/Storage Card/Setup.exe"
status=0
"$bin/instrument" --root "$root" run '\Storage Card\Setup.exe' "$@" || status=$?
echo "--- journal ($root/.instrument/journal.jsonl)"
"$bin/instrument" --root "$root" journal
exit $status
