#!/usr/bin/env bash
# Configures and builds tessel (and, with --tests, its test binaries) in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
tests=OFF
benches=OFF
for a in "$@"; do
  case "$a" in
    --tests) tests=ON ;;
    --benchmarks) benches=ON ;;
  esac
done
bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=${TESSEL_BUILD_TYPE:-Release} \
  -DTESSEL_BUILD_TESTS=$tests -DTESSEL_BUILD_BENCHMARKS=$benches >/dev/null
cmake --build build -j "$jobs"
