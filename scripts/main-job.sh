#!/usr/bin/env bash
# Rehearses a whole update on a fresh simulated instrument: builds everything, builds
# "Setup.exe" from the sample manifest, makes a new instrument, puts the file on its storage
# card and starts it there as the operator would. The launcher stages itself, runs stages 0
# and 1, has the instrument reset, goes on at stage 2 and ends as the last setup program
# chose. The window shows when there is a display, the terminal view otherwise
# (INSTRUMENT_FRONTEND=headless|terminal|window overrides). Ends with a summary; the exit
# status is 0 only when the update ended in "SUCCESS".
#
#   main-job.sh [--firmware|--firmware-shipped] [--samples FILE] [--faults FILE] [--keep]
#               [--fast] [--bin DIR] [--] [LAUNCHER ARGS...]
#
# --firmware       rehearses the firmware sample instead (samples/firmware/manifest.toml; with
#                  --firmware-shipped its shipped-sizes.toml): the boot loader, the bitmaps, the
#                  OS image and the backup OS image written through the firmware writer, the OS
#                  images read through the virtual file disk. Its summary also lists each
#                  flashed image with its size and whether it is identical to the image given
#                  to mkpackage.
# --samples FILE   the sample programs' behaviour: FILE becomes "\ROMDisk\samples.toml"
# --faults FILE    TOML merged into the instrument's configuration (scripts/merge-config.py)
# --keep           the instrument of the last rehearsal as it was left (configuration, disks,
#                  flash), with a new journal; without it the instrument is made anew
# --fast           instrument time skips the waits in which every program only waits
#                  (instrument run --clock skip-idle); the journal is that of real time
# --bin DIR        the programs built in DIR: nothing is installed or built (for a test that
#                  rehearses with the build it belongs to)
# --help           this text
#
# The launcher's arguments ("/L9", "/RM") follow the options; any after "--" go to the launcher
# as they stand. Another word that begins with "-" is refused (exit 2) before anything is built.
#
# OUT=DIR          where "Setup.exe" and the instrument go (default build/main-job, relative to
#                  the checkout). The folder is made anew on every run, so the job takes only a
#                  new or empty folder or one it made (it leaves a marker file in it); any other
#                  folder is refused with exit 2 and left as it is.
# JOBS=N           how many compile jobs the build runs (default: every core)
set -euo pipefail
cd "$(dirname "$0")/.."
usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; }
manifest=samples/package/manifest.toml
firmware="" samples="" faults="" keep=0 bin="" clock=()
while (($#)); do
  case "$1" in
    --firmware) manifest=samples/firmware/manifest.toml; firmware=small; shift ;;
    --firmware-shipped) manifest=samples/firmware/shipped-sizes.toml; firmware=shipped; shift ;;
    --samples|--faults)
      (($# >= 2)) || { echo "main-job.sh: $1 needs a file" >&2; exit 2; }
      [ -f "$2" ] || { echo "main-job.sh: $1 $2: no such file" >&2; exit 2; }
      if [ "$1" = --samples ]; then samples=$(realpath "$2"); else faults=$(realpath "$2"); fi
      shift 2 ;;
    --keep) keep=1; shift ;;
    --fast) clock=(--clock skip-idle); shift ;;
    --bin)
      (($# >= 2)) || { echo "main-job.sh: $1 needs a folder" >&2; exit 2; }
      [ -x "$2/instrument" ] || { echo "main-job.sh: $1 $2: no instrument there" >&2; exit 2; }
      bin=$(realpath "$2"); shift 2 ;;
    --help|-h) usage; exit 0 ;;
    --) shift; break ;;
    -*) echo "main-job.sh: unknown option '$1' (see 'main-job.sh --help')" >&2; exit 2 ;;
    *) break ;;
  esac
done
# The output folder is emptied below: only one the job made, or one with nothing to lose.
out=${OUT:-build/main-job}
root=$out/instrument
marker=$out/.main-job
made_by_job() {
  [ -f "$marker" ] && return 0
  # The output of a job from before the marker: the instrument and "Setup.exe", nothing else.
  [ -f "$root/.instrument/instrument.toml" ] || return 1
  local entry
  for entry in "$out"/* "$out"/.[!.]* "$out"/..?*; do
    [ -e "$entry" ] || continue
    case "${entry##*/}" in instrument|Setup.exe) ;; *) return 1 ;; esac
  done
}
if [ -e "$out" ] || [ -L "$out" ]; then
  if [ ! -d "$out" ] || [ -L "$out" ]; then
    echo "main-job.sh: OUT=$out is not a folder; the job needs a folder of its own" >&2
    exit 2
  fi
  if [ -n "$(ls -A "$out")" ] && ! made_by_job; then
    echo "main-job.sh: OUT=$out is a folder the job did not make and is not empty; the job" \
      "empties its folder, so it takes only a new or empty one or one it made" >&2
    exit 2
  fi
fi
if [ -z "$bin" ]; then
  ./scripts/deps.sh
  ./scripts/build.sh default
  bin=build/default/bin
  if [ "$firmware" = shipped ]; then
    cmake --build --preset default --target firmware_shipped_images >/dev/null
  fi
fi
if ((keep)) && [ -f "$root/.instrument/instrument.toml" ]; then
  mv -f "$root/.instrument/journal.jsonl" "$root/.instrument/journal.before.jsonl" 2>/dev/null || true
else
  rm -rf "$out"
  mkdir -p "$out"
  "$bin/instrument" --root "$root" init
fi
echo "made by scripts/main-job.sh, which empties this folder on its next run" >"$marker"
"$bin/mkpackage" build --strip --launcher "$bin/launcher" --bin "$bin" \
  --manifest "$manifest" --output "$out/Setup.exe"
"$bin/mkpackage" list "$out/Setup.exe"
[ -z "$samples" ] || cp "$samples" "$root/ROMDisk/samples.toml"
[ -z "$faults" ] || ./scripts/merge-config.py "$root/.instrument/instrument.toml" "$faults"
cp "$out/Setup.exe" "$root/Storage Card/Setup.exe"
# The run's own exit code is that of the last launcher, which the final restart may end
# after it closed: the summary below judges the update.
"$bin/instrument" --root "$root" run ${clock[@]+"${clock[@]}"} '\Storage Card\Setup.exe' "$@" || true
echo "--- what the launchers showed"
"$bin/instrument" --root "$root" journal | ./scripts/shown-log.py
echo "--- journal: $root/.instrument/journal.jsonl ($("$bin/instrument" --root "$root" journal | wc -l) entries)"
echo "--- summary"
status=0
"$bin/instrument" --root "$root" summary || status=$?
if [ -n "$firmware" ]; then
  "$bin/instrument" --root "$root" journal --kind image_write |
    /usr/bin/python3 scripts/flashed-images.py "$manifest" "$bin" || status=1
fi
exit $status
