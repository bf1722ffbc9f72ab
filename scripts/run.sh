#!/usr/bin/env bash
# Installs what is missing, builds tessel and runs it with the given options.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >&2
exec ./build/tessel "$@"
