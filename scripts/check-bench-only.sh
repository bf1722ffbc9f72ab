#!/usr/bin/env bash
# Checks that the benchmarks build on their own (`scripts/build.sh
# --benchmarks`, without --tests), cheaply: the benchmarks-only
# configuration is made in build-bench-only/ and every benchmark source is
# run through the preprocessor with that configuration's own flags, so a
# header that only a build with the tests provides fails here without
# building the libraries a second time.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-bench-only
TESSEL_BUILD_DIR=$dir bash scripts/build.sh --benchmarks --configure-only
objects=$(ninja -C "$dir" -t targets all | grep -o '^bench/[^:]*\.o' || true)
if [ -z "$objects" ]; then
  echo "[bench-check] the benchmarks-only configuration has no benchmark sources" >&2
  exit 1
fi
failed=0
for object in $objects; do
  command=$(ninja -C "$dir" -t commands "$object" | tail -n 1)
  # The compile, preprocessing only, its object and dependency files left out.
  command=$(printf '%s' "$command" | sed -e 's/ -MD -MT [^ ]* -MF [^ ]*//' -e 's/ -o [^ ]* -c / -E -o \/dev\/null /')
  if ! (cd "$dir" && eval "$command"); then
    echo "[bench-check] $object does not build without the tests" >&2
    failed=1
  fi
done
[ "$failed" = 0 ] && echo "[bench-check] every benchmark source builds without the tests"
exit "$failed"
