#!/usr/bin/env bash
# Compile-only check of the Windows side of the launcher stub with Debian's
# mingw-w64 cross compiler (packages g++-mingw-w64-x86-64-posix and
# binutils-mingw-w64-x86-64): the sources that are built only on Windows
# (WinMain, the process layer's Windows calls) and its resources (icon
# group, manifest). Nothing is linked or run. Run by hand.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cxx=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
windres=${MINGW_WINDRES:-x86_64-w64-mingw32-windres}
for tool in "$cxx" "$windres"; do
  if ! command -v "$tool" >/dev/null; then
    echo "cross-check-windows: $tool not found (install g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64)" >&2
    exit 2
  fi
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for src in launcher/main.cpp launcher/starter.cpp launcher/process.cpp launcher/process_quoting.cpp \
           launcher/launch_plan.cpp; do
  "$cxx" -std=c++20 -Wall -Wextra -Werror -I"$root" -c "$root/$src" -o "$out/$(basename "$src").o"
done
"$windres" -I"$root/launcher/resources" "$root/launcher/resources/starter.rc" -O coff -o "$out/starter.res.o"
echo "cross-check-windows: launcher sources and resources compile for Windows"
