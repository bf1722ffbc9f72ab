#!/usr/bin/env bash
# Installs what is missing, builds tessel and runs it with the given options.
# The guest images' build settings (TESSEL_GAME_IMAGE_SIZE, ...) are taken
# from the environment, as scripts/build.sh takes them.
set -euo pipefail
here=$(pwd)
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/build.sh" >&2
cd "$here"
exec "$root/${TESSEL_BUILD_DIR:-build}/tessel" "$@"
