#!/usr/bin/env bash
# Runs the scenarios of tests/across_builds on every build and compares what they give:
# --screen files and --verbose logs byte for byte across build/wii, build/asan-wii and
# build/ppc, and across build/gamecube and build/asan-gamecube (the two consoles differ
# by their tick rates); --wav files across build/wii and build/asan-wii (the PowerPC
# build has no WAV support); and a run's screen and log the same with --wav and without.
# Each scenario is a script whose first line gives the mic options.
set -uo pipefail
cd "$(dirname "$0")/.."
out=build/across-builds
rm -rf "$out"
mkdir -p "$out"

declare -A runner=(
  [wii]="build/wii/mic" [asan-wii]="build/asan-wii/mic"
  [ppc]="qemu-ppc -L /usr/powerpc-linux-gnu build/ppc/mic"
  [gamecube]="build/gamecube/mic" [asan-gamecube]="build/asan-gamecube/mic")
with_wav=(wii asan-wii)
groups=("wii asan-wii ppc" "gamecube asan-gamecube")

failures=0
fail() { echo "across builds: $*"; failures=$((failures + 1)); }

# run BUILD SCENARIO TAG [extra options...]: the run's files in $out/SCENARIO/BUILD.TAG.*
run() {
  local build=$1 scenario=$2 tag=$3
  shift 3
  local script=tests/across_builds/$scenario.script
  local options
  options=$(sed -n '1s/^# mic options: //p' "$script")
  local base=$out/$scenario/$build.$tag
  mkdir -p "$out/$scenario"
  # shellcheck disable=SC2086
  ${runner[$build]} --headless $options --script "$script" --verbose --screen "$base.screen" "$@" \
    >"$base.out" 2>"$base.log"
  local status=$?
  [ $status = 0 ] || fail "$scenario on build/$build ($tag) exited with $status: $(head -c 400 "$base.log")"
}

same() {  # same WHAT FILE-A FILE-B
  cmp -s "$2" "$3" || { fail "$1 differ: $2 $3"; diff "$2" "$3" | head -8; }
}

for script in tests/across_builds/*.script; do
  scenario=$(basename "$script" .script)
  for group in "${groups[@]}"; do
    read -ra builds <<<"$group"
    for b in "${builds[@]}"; do run "$b" "$scenario" plain; done
    first=${builds[0]}
    for b in "${builds[@]:1}"; do
      same "$scenario: screens of build/$first and build/$b" "$out/$scenario/$first.plain.screen" "$out/$scenario/$b.plain.screen"
      same "$scenario: logs of build/$first and build/$b" "$out/$scenario/$first.plain.log" "$out/$scenario/$b.plain.log"
    done
  done
  for b in "${with_wav[@]}"; do
    run "$b" "$scenario" wav --wav "$out/$scenario/$b.wav"
    same "$scenario: build/$b's screens with --wav and without" "$out/$scenario/$b.plain.screen" "$out/$scenario/$b.wav.screen"
    same "$scenario: build/$b's logs with --wav and without" "$out/$scenario/$b.plain.log" "$out/$scenario/$b.wav.log"
  done
  same "$scenario: --wav files of build/wii and build/asan-wii" "$out/$scenario/wii.wav" "$out/$scenario/asan-wii.wav"
done

if [ $failures = 0 ]; then
  echo "across builds: every scenario gave the same screens, logs and audio in every build"
else
  echo "across builds: $failures differences or failed runs (files in $out)"
  exit 1
fi
