#!/usr/bin/env bash
# Rehearses the sample package over its campaign (samples/campaigns/sample.toml): builds the
# default preset and "Setup.exe" from the sample manifest, then runs every cell on a fresh
# simulated instrument of its own, as many at once as there are cores. The report is
# build/campaign/report.json and build/campaign/index.html; the exit status is rehearse's (0
# when every cell met its expectation, 1 when one did not, 2 for a mistake in the campaign).
#
#   campaign.sh [--bin DIR] [--firmware] [REHEARSE ARGS...]   e.g. --jobs 4, --only cut-check
#
# --bin DIR    the programs built in DIR: nothing is installed or built
# --firmware   the firmware sample package (samples/firmware) over samples/campaigns/firmware.toml,
#              reported in build/campaign-firmware
set -euo pipefail
cd "$(dirname "$0")/.."
bin=""
if [ "${1:-}" = --bin ]; then
  (($# >= 2)) || { echo "campaign.sh: --bin needs a folder" >&2; exit 2; }
  bin=$(realpath "$2"); shift 2
fi
manifest=samples/package/manifest.toml campaign=samples/campaigns/sample.toml
default_out=build/campaign
if [ "${1:-}" = --firmware ]; then
  manifest=samples/firmware/manifest.toml campaign=samples/campaigns/firmware.toml
  default_out=build/campaign-firmware
  shift
fi
if [ -z "$bin" ]; then
  ./scripts/deps.sh
  ./scripts/build.sh default
  bin=build/default/bin
fi
out=${OUT:-$default_out}
mkdir -p "$out"
"$bin/mkpackage" build --strip --launcher "$bin/launcher" --bin "$bin" \
  --manifest "$manifest" --output "$out/Setup.exe" >/dev/null
exec "$bin/rehearse" --bin "$bin" --package "$out/Setup.exe" \
  --campaign "$campaign" --report "$out" "$@"
