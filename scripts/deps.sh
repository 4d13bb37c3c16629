#!/usr/bin/env bash
# Installs what building needs and is not there yet: Debian packages by name, then the page's
# npm packages from the lock file. With --test, also the servers and tools the tests start (sound
# servers, X, a browser): those stay off a machine that only builds and runs the program, where
# a second sound server would compete with the desktop's own.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config git clang-14 libclang-rt-14-dev
  # libraries
  libopus-dev libsodium-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libexpected-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libpulse-dev
  libx11-dev libxi-dev libxtst-dev libxfixes-dev libpng-dev libbrotli-dev brotli
  # the test and benchmark programs are built with the rest
  googletest libgtest-dev libgmock-dev libbenchmark-dev
)
TEST_PACKAGES=(
  xvfb x11-utils xauth xdotool xclip imagemagick dbus
  pulseaudio pulseaudio-utils sox iproute2 nftables curl python3 chromium fonts-liberation
  pipewire pipewire-pulse wireplumber
)
if [ "${1:-}" = "--test" ]; then PACKAGES+=("${TEST_PACKAGES[@]}"); fi
# The page is built with Node; Debian 12's own Node 18 is enough.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ -f ui/package-lock.json ]; then
  stamp=ui/node_modules/.package-lock.json
  if [ ! -f "$stamp" ] || [ ui/package-lock.json -nt "$stamp" ]; then
    (cd ui && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
