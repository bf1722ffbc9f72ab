#!/usr/bin/env bash
# The two sanitizer checks that scripts/test.sh --sanitize does not make (CI
# does not run them either; run them by hand after changing threads, locks or
# function-pointer tables):
#   --function  clang with -fsanitize=function,address,undefined: every call
#               through a function pointer must match the callee's own type.
#               Runs test_kernel, test_game and test_guests.
#   --thread    ThreadSanitizer (the default compiler, or CC/CXX): no data
#               race. Runs test_kernel, test_audio, test_diagnostics,
#               test_runtime and test_devices, then the whole game as users
#               run it: the fixture's game for 900 frames in a window (SDL's
#               offscreen driver), the audio worker, the OpenGL renderer, the
#               frame loop and the guest tasks running side by side; once
#               capturing its last frame (paced a guest frame a host frame)
#               and once as a player runs it (no capture, on the wall clock).
# Each check builds its own tree under BUILD_ROOT (default build-more-san/;
# --build-root DIR elsewhere) and only the binaries it runs. The first report
# stops the binary and the script fails. The runs go side by side; each is
# printed when it starts and when it ends, a failed one with its output. -j
# sets the build jobs and the runs at once (default: all cores).
#   scripts/sanitize-more.sh --function --thread --build-root /tmp/san -j2
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
root="$src/build-more-san"
jobs=$(nproc 2>/dev/null || echo 2)
do_function=0
do_thread=0
while [ $# -gt 0 ]; do
  case "$1" in
    --function) do_function=1 ;;
    --thread) do_thread=1 ;;
    --build-root) root="$2"; shift ;;
    -j) jobs="$2"; shift ;;
    -j*) jobs="${1#-j}" ;;
    *) echo "usage: scripts/sanitize-more.sh [--function] [--thread] [--build-root DIR] [-j N]" >&2; exit 2 ;;
  esac
  shift
done
if [ "$do_function" = 0 ] && [ "$do_thread" = 0 ]; then
  do_function=1
  do_thread=1
fi

failed=()

# configure DIR FLAGS: a RelWithDebInfo test tree with FLAGS for C, C++ and
# the link (CC and CXX as exported).
configure() {
  cmake -S "$src" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSEL_BUILD_TESTS=ON \
    -DCMAKE_C_FLAGS="$2" -DCMAKE_CXX_FLAGS="$2" -DCMAKE_EXE_LINKER_FLAGS="$2" \
    -DCMAKE_SHARED_LINKER_FLAGS="$2" >/dev/null
}

# Runs go side by side, up to -j at once; each is printed when it starts and
# its output shown when it fails. A run's failure is marked by a file in
# $marks, as the runs are subshells.
logs=$(mktemp -d "${TMPDIR:-/tmp}/tessel-sanitize.XXXXXX")
marks="$logs/failed"
mkdir -p "$marks"
running=0

# start NAME COMMAND...: runs COMMAND in the background once a slot is free;
# a failure marks NAME and prints the run's log.
start() {
  local name="$1"
  shift
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "[sanitize] start: $name"
  (
    if "$@" >"$logs/${name//[^A-Za-z0-9_.-]/_}.log" 2>&1; then
      echo "[sanitize] passed: $name"
    else
      echo "[sanitize] FAILED: $name"
      tail -n 80 "$logs/${name//[^A-Za-z0-9_.-]/_}.log"
      touch "$marks/${name//[^A-Za-z0-9_.-]/_}"
    fi
  ) &
  running=$((running + 1))
}

# finish: waits for every run started and lists the failed ones.
finish() {
  wait
  running=0
  for f in "$marks"/*; do
    [ -f "$f" ] || continue
    failed+=("$(basename "$f")")
    rm -f "$f"
  done
}

# run_binary DIR BINARY: the binary as one process, then once more with every
# test twice in a shuffled order (the order threads meet in changes).
run_binary() {
  local dir="$1" t="$2"
  echo "[sanitize] $dir/tests/$t"
  SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy timeout 3600 "$dir/tests/$t" --gtest_brief=1 || return 1
  echo "[sanitize] $dir/tests/$t --gtest_repeat=2 --gtest_shuffle"
  SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy timeout 3600 "$dir/tests/$t" --gtest_brief=1 \
    --gtest_repeat=2 --gtest_shuffle
}

# run_tests DIR BINARY...: run_binary for each, side by side.
run_tests() {
  local dir="$1"
  shift
  for t in "$@"; do
    start "$t" run_binary "$dir" "$t"
  done
}

if [ "$do_function" = 1 ]; then
  # clang 14 has -fsanitize=function for C++ on x86-64 (later releases for C
  # too); C files take it as well.
  export CC="${CC_CLANG:-clang-14}" CXX="${CXX_CLANG:-clang++-14}"
  dir="$root/clang-fn"
  # Reports are recoverable in the build, so halt_on_error below decides:
  # UBSAN_OPTIONS=halt_on_error=0 lists them all in one run.
  configure "$dir" "-fsanitize=function,address,undefined -fno-omit-frame-pointer"
  cmake --build "$dir" -j "$jobs" --target test_kernel test_game test_guests
  # Leaks are not checked: guest tasks still live at exit keep their memory on
  # purpose (the host skips static teardown then).
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:report_error_type=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
  TESSEL_TEST_TIMEOUT="${TESSEL_TEST_TIMEOUT:-300}" \
    run_tests "$dir" test_kernel test_game test_guests
  finish
  unset CC CXX
fi

# run_whole_game DIR HOW: the README's whole-game run (the game's own main on
# the fixture's synthetic data, driven on the pad) for 900 frames, in a
# window rather than headless, in a fresh folder that is removed afterwards.
# HOW "capture" captures only its last frame (the capture paces one guest
# frame a host frame, as the README's run does, and the host holds the run
# token while it wakes the guest); HOW "play" captures nothing, so the run is
# paced by the wall clock as a player's is, and the frame loop reads what the
# guest tasks write (pacing state, pad words, the display's frame buffer) at
# whatever moments the machine's timing gives.
run_whole_game() {
  local dir="$1" how="$2" work
  work=$(mktemp -d "${TMPDIR:-/tmp}/tessel-whole-game.XXXXXX")
  local cmd=(env M2_BOOT_APP=game TESSEL_FIXTURE_MODE=game TESSEL_FIXTURE_REPLAY="$work/replay.ndjson"
             TESSEL_FIXTURE_DRIVE=1 M2_MICROCARD_ROOT="$work/card" SDL_VIDEO_DRIVER=offscreen
             SDL_AUDIO_DRIVER=dummy "$dir/tests/tessel_fixture" --game-data "$work/data" --frames 900
             --replay-input "$work/replay.ndjson" --replay-broker "$work/replay.ndjson")
  if [ "$how" = capture ]; then
    cmd+=(--capture "$work/frames" --capture-frames 899)
  fi
  echo "[sanitize] (cd $work && ${cmd[*]})"
  # A host that leaves guest tasks live at exit skips its teardown, and with
  # it the sanitizer's exit status: the log is read as well.
  if ! (cd "$work" && timeout 3600 "${cmd[@]}" >"$work/run.log" 2>&1) ||
     grep -q "WARNING: ThreadSanitizer" "$work/run.log"; then
    grep -A40 -m1 "WARNING: ThreadSanitizer" "$work/run.log" || tail -n 40 "$work/run.log"
    echo "[sanitize] its output: $work/run.log"
    return 1
  fi
  rm -rf "$work"
}

if [ "$do_thread" = 1 ]; then
  dir="$root/tsan"
  configure "$dir" "-fsanitize=thread -fno-omit-frame-pointer"
  # test_runtime starts the host program itself (its boot's exit status).
  cmake --build "$dir" -j "$jobs" --target test_kernel test_audio test_diagnostics test_runtime test_devices \
    tessel_fixture tessel
  # Reports inside third-party libraries only are suppressed, each with its
  # reason, in scripts/tsan-suppressions.txt.
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$src/scripts/tsan-suppressions.txt${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
  export TESSEL_TEST_TIMEOUT="${TESSEL_TEST_TIMEOUT:-300}"
  # The whole-game runs are the longest: they start first.
  start "whole-game run, capture" run_whole_game "$dir" capture
  start "whole-game run, play" run_whole_game "$dir" play
  run_tests "$dir" test_kernel test_audio test_diagnostics test_runtime test_devices
  finish
fi
rm -rf "$logs"

if [ "${#failed[@]}" -gt 0 ]; then
  echo "[sanitize] reports or failures in: ${failed[*]}" >&2
  exit 1
fi
echo "[sanitize] no reports"
