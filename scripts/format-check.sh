#!/usr/bin/env bash
# Checks that every tracked C++ source and header is formatted as .clang-format says; lists
# the files that are not and fails. CLANG_FORMAT names another clang-format to use.
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null; then
  echo "format check: $clang_format not found (apt-get install clang-format)" >&2
  exit 1
fi
# One file a run, in parallel, so that each file that fails is known by name.
unformatted=$(git ls-files -z -- '*.cpp' '*.h' |
  xargs -0 -r -P "$(nproc)" -I{} sh -c '"$0" --dry-run -Werror "$1" >/dev/null 2>&1 || echo "$1"' \
    "$clang_format" {} | sort)
if [ -n "$unformatted" ]; then
  echo "not formatted (run $clang_format -i on them):" >&2
  sed 's/^/  /' <<<"$unformatted" >&2
  exit 1
fi
echo "format check: all files formatted"
