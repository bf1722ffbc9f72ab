#!/usr/bin/env bash
# Brings every build and test dependency of tessel from Debian's packages.
# Idempotent: packages already present are not reinstalled, and SDL3 is built
# only once per machine into a cached prefix.
#
# SDL3 is not packaged for this Debian release, so it is built from Debian's
# own source package of the next release (fetched with `apt-get source` from a
# deb-src entry; never a binary entry, which would pull in a newer C library).
set -euo pipefail

PREFIX_ROOT="${TESSEL_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tessel-deps}"
SDL3_PREFIX="$PREFIX_ROOT/sdl3"

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake ninja-build ccache lld pkg-config dpkg-dev
  libavcodec-dev libavutil-dev libstb-dev nettle-dev
  libgl-dev libegl-dev libgles-dev libgl1-mesa-dri libegl-mesa0 mesa-utils-bin
  libx11-dev libxext-dev libxrandr-dev libxcursor-dev libxfixes-dev libxi-dev
  libxss-dev libxtst-dev libxkbcommon-dev libwayland-dev libdrm-dev libgbm-dev
  libasound2-dev libpulse-dev libudev-dev libdbus-1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth
  sound-theme-freedesktop sox pachi-data
)
# The test suite of Debian's Python ships AIFF and AIFF-C files the sound
# player's tests play at their own sizes; its name carries the version.
python_version="$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || echo 3.11)"
PACKAGES+=("libpython${python_version}-testsuite")

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "[deps] installing: ${missing[*]}"
  $SUDO apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# SDL3 is configured with only what tessel opens: video for X11, Wayland and
# offscreen (with OpenGL and EGL), audio for ALSA, PulseAudio, dummy and disk,
# joysticks (HIDAPI and virtual ones included) and events. The GPU and 2D
# renderers, camera, haptics, power, sensors, dialogs, KMS/DRM, OSS, tests and
# examples are left out. A prefix built with other settings is built again.
SDL3_OPTIONS=(
  -DSDL_SHARED=ON -DSDL_STATIC=OFF -DSDL_TESTS=OFF -DSDL_TEST_LIBRARY=OFF
  -DSDL_EXAMPLES=OFF -DSDL_INSTALL_DOCS=OFF -DSDL_VULKAN=OFF -DSDL_JACK=OFF
  -DSDL_PIPEWIRE=OFF -DSDL_SNDIO=OFF -DSDL_IBUS=OFF -DSDL_HIDAPI_LIBUSB=OFF
  -DSDL_GPU=OFF -DSDL_RENDER=OFF -DSDL_CAMERA=OFF -DSDL_DUMMYCAMERA=OFF -DSDL_HAPTIC=OFF
  -DSDL_POWER=OFF -DSDL_SENSOR=OFF -DSDL_DIALOG=OFF -DSDL_KMSDRM=OFF -DSDL_DUMMYVIDEO=OFF
  -DSDL_OSS=OFF -DSDL_OPENVR=OFF -DSDL_LIBURING=OFF
)
sdl3_settings="${SDL3_OPTIONS[*]}"
if [ -f "$SDL3_PREFIX/.built" ] && [ "$(cat "$SDL3_PREFIX/.built")" = "$sdl3_settings" ]; then
  exit 0
fi

# Archive address of the machine's existing Debian sources.
mirror=""
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  mirror=$(awk '/^URIs:/ && $2 ~ /debian\/?$/ && $2 !~ /security/ {print $2; exit}' "$f")
  [ -n "$mirror" ] && break
done
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror=$(awk '$1=="deb" && $0 !~ /security/ {for(i=2;i<=NF;i++) if ($i ~ /^https?:/) {print $i; exit}}' /etc/apt/sources.list)
fi
if [ -z "$mirror" ]; then
  echo "[deps] no Debian archive address found in /etc/apt/sources.list or /etc/apt/sources.list.d/*.sources;" >&2
  echo "[deps] add the machine's Debian archive to its apt sources, then run this again" >&2
  exit 1
fi

src_list=/etc/apt/sources.list.d/tessel-trixie-src.sources
if [ ! -f "$src_list" ]; then
  echo "[deps] adding deb-src entry for trixie from $mirror"
  $SUDO tee "$src_list" >/dev/null <<SRC
Types: deb-src
URIs: $mirror
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  $SUDO apt-get update -qq
fi

work="$PREFIX_ROOT/sdl3-src"
rm -rf "$work"
mkdir -p "$work"
(
  cd "$work"
  apt-get source --download-only -qq libsdl3 >/dev/null
  dsc=$(ls libsdl3_*.dsc | head -n 1)
  dpkg-source -x --no-check "$dsc" src >/dev/null
  cmake -S src -B build -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$SDL3_PREFIX" "${SDL3_OPTIONS[@]}" >/dev/null
  cmake --build build >/dev/null
  rm -rf "$SDL3_PREFIX"
  cmake --install build >/dev/null
)
rm -rf "$work"
echo "$sdl3_settings" > "$SDL3_PREFIX/.built"
echo "[deps] SDL3 installed in $SDL3_PREFIX"
