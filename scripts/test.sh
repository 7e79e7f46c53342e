#!/usr/bin/env bash
# Installs what is missing, checks the formatting of the sources, builds from nothing and runs
# the whole suite: the default build, the address/undefined and thread sanitizer builds, and a
# bounded run of the fuzz targets (clang, with the address/undefined sanitizers).
# PRESETS="default" runs just one.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
echo "=== format"
./scripts/format-check.sh
presets=${PRESETS:-default asan tsan fuzz}
for preset in $presets; do
  echo "=== $preset: build"
  ./scripts/build.sh "$preset"
  echo "=== $preset: tests"
  ctest --preset "$preset"
done
