#!/usr/bin/env bash
# Configures and builds tessel (and, with --tests, its test binaries) in build/
# (or in $TESSEL_BUILD_DIR).
#   --tests           also build the test binaries
#   --benchmarks      also build the benchmarks
#   --configure-only  configure, then stop (to check the settings below)
#   -- ARGS           further arguments for CMake's configure step, such as
#                     -DTESSEL_GAME_IMAGE_SIZE=...
# The guest images' build settings are taken from the environment when set:
# TESSEL_GAME_IMAGE_SIZE, TESSEL_GAME_IMAGE_SHA256, TESSEL_GAME_FIXUPS,
# TESSEL_SHOOTER_IMAGE_SIZE, TESSEL_SHOOTER_IMAGE_SHA256,
# TESSEL_BOOT_IMAGE_SIZE and TESSEL_BOOT_IMAGE_SHA256 (see the README).
set -euo pipefail
here=$(pwd)
cd "$(dirname "$0")/.."
tests=OFF
benches=OFF
configure_only=0
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --tests) tests=ON ;;
    --benchmarks) benches=ON ;;
    --configure-only) configure_only=1 ;;
    --) shift; extra=("$@"); break ;;
    *) echo "usage: scripts/build.sh [--tests] [--benchmarks] [--configure-only] [-- CMAKE-ARGS...]" >&2; exit 2 ;;
  esac
  shift
done
settings=()
for name in TESSEL_GAME_IMAGE_SIZE TESSEL_GAME_IMAGE_SHA256 TESSEL_GAME_FIXUPS TESSEL_SHOOTER_IMAGE_SIZE \
            TESSEL_SHOOTER_IMAGE_SHA256 TESSEL_BOOT_IMAGE_SIZE TESSEL_BOOT_IMAGE_SHA256; do
  if [ -n "${!name+set}" ]; then
    value=${!name}
    # A relative fix-up file is taken from the folder the script was run in.
    if [ "$name" = TESSEL_GAME_FIXUPS ] && [ -n "$value" ] && [ "${value#/}" = "$value" ]; then
      value="$here/$value"
    fi
    settings+=("-D$name=$value")
  fi
done
build_dir=${TESSEL_BUILD_DIR:-build}
bash scripts/install-deps.sh
# A cache size asked for through the environment is written into the
# cache's own settings: a later compile without it (a plain `ninja -C build`)
# then keeps to it too, instead of shrinking the cache to ccache's default
# of 5 GB.
if [ -n "${CCACHE_MAXSIZE:-}" ] && command -v ccache >/dev/null; then
  ccache --max-size "$CCACHE_MAXSIZE" >/dev/null
fi
# The compiler cache hashes paths inside the clone relative to it, so a clone
# in another folder (a CI checkout at a new path) finds its objects cached.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(pwd)}
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${TESSEL_BUILD_TYPE:-Release} \
  -DTESSEL_BUILD_TESTS=$tests -DTESSEL_BUILD_BENCHMARKS=$benches ${settings[@]+"${settings[@]}"} \
  ${extra[@]+"${extra[@]}"} >/dev/null
if [ "$configure_only" = 1 ]; then exit 0; fi
cmake --build "$build_dir" -j "$jobs"
