#!/usr/bin/env bash
# Rehearses a whole update on a fresh simulated instrument: builds everything, builds
# "Setup.exe" from the sample manifest, makes a new instrument, puts the file on its storage
# card and starts it there as the operator would. The launcher stages itself, runs stages 0
# and 1, has the instrument reset, goes on at stage 2 and ends as the last setup program
# chose. The window shows when there is a display, the terminal view otherwise
# (INSTRUMENT_FRONTEND=headless|terminal|window overrides). Ends with a summary; the exit
# status is 0 only when the update ended in "SUCCESS".
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
./scripts/build.sh default
bin=build/default/bin
out=${OUT:-build/main-job}
root=$out/instrument
rm -rf "$out"
mkdir -p "$out"
"$bin/mkpackage" build --strip --launcher "$bin/launcher" --bin "$bin" \
  --manifest samples/package/manifest.toml --output "$out/Setup.exe"
"$bin/mkpackage" list "$out/Setup.exe"
"$bin/instrument" --root "$root" init
cp "$out/Setup.exe" "$root/Storage Card/Setup.exe"
# The run's own exit code is that of the last launcher, which the final restart may end
# after it closed: the summary below judges the update.
"$bin/instrument" --root "$root" run '\Storage Card\Setup.exe' "$@" || true
echo "--- what the launchers showed"
"$bin/instrument" --root "$root" journal --kind log | sed -e 's/.*"text":"\(.*\)".*/\1/' -e 's/\\r\\n$//'
echo "--- journal: $root/.instrument/journal.jsonl ($("$bin/instrument" --root "$root" journal | wc -l) entries)"
echo "--- summary"
status=0
"$bin/instrument" --root "$root" summary || status=$?
exit $status
