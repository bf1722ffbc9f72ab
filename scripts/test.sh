#!/usr/bin/env bash
# Installs what is missing, builds everything (the benchmarks too) and runs
# every test.
#   --sanitize  the same build and tests under AddressSanitizer and
#               UndefinedBehaviorSanitizer (float-cast-overflow included; the
#               first report stops the test) in build-sanitize/ and, beside
#               them, every test binary once more as one process with each
#               test run twice in a shuffled order, so a test that leans on
#               state another test left (or that it left itself) fails.
#               Every binary is run even when an earlier one failed; the
#               failures are listed at the end.
#   -j N        build jobs and test processes at once (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=0
jobs=$(nproc 2>/dev/null || echo 2)
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize=1 ;;
    -j) jobs="$2"; shift ;;
    -j*) jobs="${1#-j}" ;;
    *) echo "usage: scripts/test.sh [--sanitize] [-j N]" >&2; exit 2 ;;
  esac
  shift
done
case "$jobs" in ''|*[!0-9]*|0) echo "scripts/test.sh: -j takes a positive number" >&2; exit 2 ;; esac

if [ "$sanitize" = 0 ]; then
  # The benchmarks are built too (not run), so a change that breaks them
  # fails here; compiling them adds about a minute on two cores to a build
  # without the compiler cache.
  CMAKE_BUILD_PARALLEL_LEVEL=$jobs bash scripts/build.sh --tests --benchmarks
  # The benchmarks without the tests, as the README builds them.
  bash scripts/check-bench-only.sh
  cd build
  ctest --output-on-failure -j "$jobs" --timeout 3600
  exit 0
fi

bash scripts/install-deps.sh
flags="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSEL_BUILD_TESTS=ON \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build build-sanitize -j "$jobs"
# Leaks are not checked: guest tasks still live at exit keep their memory on
# purpose (the host skips static teardown then). Reports go to files of their
# own (one per process, listed at the end): a test that captures its standard
# error would otherwise swallow the report and end with no word of why.
reports="$(pwd)/build-sanitize/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1:log_path=$reports/asan${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# Fixture programs run several times slower under the sanitizers.
export TESSEL_TEST_TIMEOUT=${TESSEL_TEST_TIMEOUT:-300}
cd build-sanitize
failed=()

# The repeat-and-shuffle pass: each binary as one process, every test twice,
# each one's output shown when it ends. It runs beside ctest, up to half of
# -j binaries at once: one pass of test_host, which runs the whole game, took
# 52 minutes on a loaded machine, so test_host's two passes bound the whole
# check either way; test_host and test_game go first. The time limit only
# stops a hung binary (TESSEL_SANITIZE_BINARY_TIMEOUT, in seconds).
binary_timeout=${TESSEL_SANITIZE_BINARY_TIMEOUT:-14400}
logs=$(mktemp -d)
repeat_pass() {
  local running=0 binaries=() t name
  for t in tests/test_host tests/test_game tests/test_*; do
    [ -x "$t" ] && [ -f "$t" ] || continue
    case " ${binaries[*]} " in *" $t "*) continue ;; esac
    binaries+=("$t")
  done
  for t in "${binaries[@]}"; do
    name=$(basename "$t")
    (
      if SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy timeout "$binary_timeout" "$t" --gtest_repeat=2 \
          --gtest_shuffle --gtest_brief=1 >"$logs/$name.log" 2>&1; then
        echo "[test] $t --gtest_repeat=2 --gtest_shuffle: passed"
      else
        echo "[test] $t --gtest_repeat=2 --gtest_shuffle: FAILED"
        cat "$logs/$name.log"
        touch "$logs/$name.failed"
      fi
    ) &
    running=$((running + 1))
    if [ "$running" -ge $(((jobs + 1) / 2)) ]; then
      wait -n || true
      running=$((running - 1))
    fi
  done
  wait
}
repeat_pass &
repeat_pid=$!
# ctest's limit too only stops a hang: beside the repeat pass on a loaded
# machine one whole-game test took more than 15 minutes.
ctest --output-on-failure -j "$jobs" --timeout 3600 || failed+=("ctest")
wait "$repeat_pid"
for f in "$logs"/*.failed; do
  [ -f "$f" ] || continue
  failed+=("tests/$(basename "$f" .failed) (repeated and shuffled)")
done
rm -rf "$logs"
for r in "$reports"/*; do
  [ -f "$r" ] || continue
  echo "[test] sanitizer report $r:" >&2
  cat "$r" >&2
  failed+=("report $(basename "$r")")
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "[test] failed: ${failed[*]}" >&2
  exit 1
fi
echo "[test] every sanitizer run passed"
