#!/usr/bin/env bash
# Installs what is missing, builds everything (the benchmarks too) and runs
# every test.
#   --sanitize  the same build and tests under AddressSanitizer and
#               UndefinedBehaviorSanitizer (float-cast-overflow included; the
#               first report stops the test) in build-sanitize/, then every
#               test binary once more with each test run twice in a shuffled
#               order, so a test that leans on state another test left (or
#               that it left itself) fails.
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=0
for a in "$@"; do
  case "$a" in
    --sanitize) sanitize=1 ;;
    *) echo "usage: scripts/test.sh [--sanitize]" >&2; exit 2 ;;
  esac
done
jobs=$(nproc 2>/dev/null || echo 2)

if [ "$sanitize" = 0 ]; then
  # The benchmarks are built too (not run), so a change that breaks them
  # fails here; compiling them adds about a minute on two cores to a build
  # without the compiler cache.
  bash scripts/build.sh --tests --benchmarks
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
# purpose (the host skips static teardown then).
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# Fixture programs run several times slower under the sanitizers.
export TESSEL_TEST_TIMEOUT=${TESSEL_TEST_TIMEOUT:-300}
cd build-sanitize
ctest --output-on-failure -j "$jobs" --timeout 900

# The repeat-and-shuffle pass: each binary as one process, every test twice.
failed=()
for t in tests/test_*; do
  [ -x "$t" ] || continue
  echo "[test] $t --gtest_repeat=2 --gtest_shuffle"
  if ! SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy timeout 3600 "$t" --gtest_repeat=2 --gtest_shuffle \
      --gtest_brief=1; then
    failed+=("$t")
  fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "[test] failed when repeated and shuffled: ${failed[*]}" >&2
  exit 1
fi
